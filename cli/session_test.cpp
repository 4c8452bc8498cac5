// In-process sessions on the tram example: a whole trace file, the same rows stepped one by one
// (each detection at its step), one session per process, refused dates, the parse check.
#include "cli/session.hpp"
#include "testing/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pelidor::cli;

namespace {

// Gives the tests a scratch folder of their own with the tram model files and trace in it, plus
// the options to open a session there. The tests name those files without a path, so they depend
// on the scratch folder being the working directory while they run.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_.emplace("session");
        scratch_->install("install");
        for (const char* f : {"pelidor.conf", "tram.spec", "trace.csv"})
            fs::copy_file(fs::path(PELIDOR_EXAMPLES) / "tram" / f, scratch_->path() / f);
        options_.model = "tram";
        options_.block_module = PELIDOR_BLOCK;
    }
    // Resetting the optional destroys the scratch folder after each test, so files such as a
    // generated report do not carry over to the next one.
    void TearDown() override { scratch_.reset(); }
    std::optional<pelidor::testing::ScratchFolder> scratch_;
    SessionOptions options_;
};

// One row of the expected outcome of a hazard. The dates are text and are compared with the text
// kept in the verdict, not with a rounded double; they stay empty unless the verdict is
// "detected".
struct Expected {
    const char* name;
    const char* verdict; // detected, clean, pending
    const char* first_occurrence;
    const char* detection_date;
};

// What `pelidor run tram trace.csv` decides, with dates as written.
const Expected TRAM[] = {
    {"doors_open_while_moving", "clean", "", ""},
    {"overspeed_without_alarm", "detected", "32", "32"},
    {"emergency_button_while_moving", "detected", "41", "41"},
    {"cabin_overheat", "clean", "", ""},
    {"alarm_too_late", "detected", "32", "32.4"},
    {"doors_opened_too_soon", "detected", "50.5", "50.5"},
    {"doors_held_open", "detected", "50.5", "55.5"},
    {"door_opened_while_rolling", "pending", "", ""},
    {"moving_after_emergency", "detected", "41", "41"},
};

// Compares a session's result with TRAM position by position, so the table must keep the order of
// the verdicts. Callers close the session first, because the end of the run is part of what is
// being judged.
void expect_tram(const Session& s) {
    const RunResult& r = s.result();
    // A failed ASSERT returns from this helper only, which is enough to keep the loop from
    // indexing TRAM past its end.
    ASSERT_EQ(r.verdicts.size(), std::size(TRAM));
    for (std::size_t k = 0; k < r.verdicts.size(); ++k) {
        const Verdict& v = r.verdicts[k];
        SCOPED_TRACE(TRAM[k].name);
        EXPECT_EQ(v.name, TRAM[k].name);
        // Detection is tested before pending, so a verdict with both flags set would read as
        // "detected".
        const std::string verdict = v.detected ? "detected" : v.pending ? "pending" : "clean";
        EXPECT_EQ(verdict, TRAM[k].verdict);
        if (v.detected) {
            EXPECT_EQ(v.first_occurrence.hex, TRAM[k].first_occurrence);
            EXPECT_EQ(v.detection_date.hex, TRAM[k].detection_date);
        }
    }
    EXPECT_EQ(r.steps, 6000);
}

// The rows of the tram trace: date text and the six inputs.
struct Row {
    // Kept as text because step() takes the written date beside its double.
    std::string date;
    std::vector<double> values;
};

// Skips the header, then splits each line at its commas: the first cell becomes the date and the
// others become doubles. std::stod throws on a cell that does not start with a number. A file that
// cannot be opened gives no rows, which the later step count exposes.
std::vector<Row> tram_rows() {
    std::ifstream f("trace.csv");
    std::string line;
    std::getline(f, line); // header
    std::vector<Row> rows;
    while (std::getline(f, line)) {
        std::stringstream cells(line);
        Row row;
        std::getline(cells, row.date, ',');
        std::string cell;
        while (std::getline(cells, cell, ',')) row.values.push_back(std::stod(cell));
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

TEST_F(SessionTest, TraceFileGivesTheProgramsVerdicts) {
    Session s;
    SessionError e;
    ASSERT_TRUE(s.open(options_, e)) << e.message;
    pelidor::trace::TraceReader reader;
    std::string error;
    ASSERT_TRUE(reader.open("trace.csv", error)) << error;
    ASSERT_TRUE(s.run_trace(reader, e)) << e.message;
    s.close();
    expect_tram(s);
    EXPECT_EQ(s.run_status().end_reason, PELIDOR_END_CLOSURE);
    EXPECT_TRUE(fs::exists("tram_report_full.html"));
}

TEST_F(SessionTest, LiveStepsDetectAtTheirStep) {
    Session s;
    SessionError e;
    ASSERT_TRUE(s.open(options_, e)) << e.message;
    // Must match the number of values in a row, since step() receives a bare pointer with no
    // length.
    ASSERT_EQ(s.input_width(), 6u);
    std::vector<std::pair<std::string, std::string>> seen; // hazard, date of the step
    std::string why;
    for (const Row& row : tram_rows()) {
        ASSERT_TRUE(s.step(row.date, std::stod(row.date), row.values.data(), false, why)) << why;
        // detected_now() is read after each step and holds hazard positions, which index TRAM
        // directly. For example, alarm_too_late occurs first at 32 but has to be seen here at the
        // row dated 32.4.
        for (int32_t k : s.detected_now()) seen.emplace_back(TRAM[k].name, row.date);
    }
    s.close();
    expect_tram(s);
    // Every hazard detected during the run was reported at the step of its detection date.
    std::size_t detected = 0;
    for (const Expected& x : TRAM) {
        if (std::string(x.verdict) != "detected") continue;
        ++detected;
        bool found = false;
        // Dates are compared as numbers, so a row written 32.40 would still match 32.4.
        for (const auto& [name, date] : seen)
            if (name == x.name) found = std::stod(date) == std::stod(x.detection_date);
        EXPECT_TRUE(found) << x.name;
    }
    // The loop above proves that no detection is missing; equal counts prove there are no extra or
    // repeated ones. TRAM has six detected hazards, so exactly six reports are expected.
    EXPECT_EQ(seen.size(), detected);
}

TEST_F(SessionTest, OnePerProcessAndRefusedDates) {
    Session first, second;
    SessionError e;
    ASSERT_TRUE(first.open(options_, e)) << e.message;
    EXPECT_FALSE(second.open(options_, e));
    EXPECT_NE(e.message.find("already open"), std::string::npos) << e.message;

    const double quiet[6] = {0, 0, 0, 0, 0, 20};
    std::string why;
    ASSERT_TRUE(first.step("1.5", 1.5, quiet, false, why)) << why;
    // A date equal to the previous one is refused as well, so dates must increase strictly.
    EXPECT_FALSE(first.step("1.5", 1.5, quiet, false, why));
    EXPECT_EQ(why, "the date 1.5 does not increase (the step before has 1.5)");
    // The double 1.6 alone would be a valid increase over 1.5. The refusal comes from the text,
    // which has ten decimals.
    EXPECT_FALSE(first.step("1.6000000001", 1.6, quiet, false, why)); // finer than 1e-9
    EXPECT_NE(why.find("1.6000000001"), std::string::npos) << why;
    EXPECT_TRUE(first.step("1.7", 1.7, quiet, false, why)) << why; // the run is still open
    first.close("stopped by the test");
    EXPECT_EQ(first.run_status().incomplete, 1);
    // Only the steps at 1.5 and 1.7 count; the two refused calls leave the count unchanged.
    EXPECT_EQ(first.result().steps, 2);

    // The model is hosted once per process and serves the next session.
    ASSERT_TRUE(second.open(options_, e)) << e.message;
    // Date 0 is accepted although the first session reached 1.7, so the rule of increasing dates
    // starts afresh with each session.
    ASSERT_TRUE(second.step("0", 0, quiet, false, why)) << why;
    second.close();
    EXPECT_EQ(second.result().steps, 1);
}

TEST_F(SessionTest, CheckGivesTheParsersLines) {
    // The sixth line is the formula, and its second & stands at column 9 with no operand before
    // it. That is the position the message must give.
    scratch_->write("bad.spec", "a\n*\nx\n*\n*\nh = a & & %d%\n");
    std::vector<std::string> lines;
    SessionError e;
    EXPECT_FALSE(Session::check("bad.spec", PELIDOR_BLOCK, lines, e));
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_NE(all.find("Line 6 Column 9"), std::string::npos) << all;
    // Emptied so that the messages of the bad file are not mixed with those of the next check.
    lines.clear();
    EXPECT_TRUE(Session::check("tram.spec", PELIDOR_BLOCK, lines, e));
}
