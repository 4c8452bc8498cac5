// Inline comparisons, chains of one connective and "!" before an operand are shorthands for
// what a specification writes by hand (an array and a library predicate, nested parentheses,
// a negated alias). Each shorthand and its hand-written form are declared as two hazards of one
// run over a random trace: both must report the same verdicts, dates and intervals.
#include "monitor/lifecycle/monitor.hpp"

#include "monitor/exact/apf.hpp"
#include "monitor/intervals/elem.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Propositions brake (input 0) and door (input 1); signals speed and limit.
const char* const kInputs = "brake\ndoor\n*\nspeed\nlimit\n*\n";

// One row of the comparison: the same property in its short form and written by hand. The test
// splices both into one specification, so each alias text must end with a newline to keep the
// section mark after it on its own line.
struct Form {
    const char* inline_form;
    const char* aliases; // what the hand-written form needs, declared before it
    const char* by_hand;
};

// The hand-written side has no alias for "greater or equal", so that row swaps the operands: speed
// >= limit becomes '<=' over the array limit, speed. Likewise != becomes the negation of '=='.
const std::vector<Form> kForms = {
    {"speed < 5", "a [2] speed 'double_cst' 5\n", "'<' a"},
    {"speed <= limit", "a [2] speed limit\n", "'<=' a"},
    {"speed > 'double_cst' 4.5", "a [2] speed 'double_cst' 4.5\n", "'>' a"},
    {"speed >= limit", "a [2] limit speed\n", "'<=' a"},
    {"speed == 3", "a [2] speed 'double_cst' 3\n", "'==' a"},
    {"speed != 3", "a [2] speed 'double_cst' 3\n", "!('==' a)"},
    {"speed!=limit", "a [2] speed limit\n", "!('==' a)"},
    {"2.5 < speed", "a [2] 'double_cst' 2.5 speed\n", "'<' a"},
    {"brake & speed < 5 & door", "a [2] speed 'double_cst' 5\nslow = '<' a\n",
     "(brake & slow) & door"},
    {"brake | door | !brake", "nb = ! brake\n", "(brake | door) | nb"},
    {"brake & !(F[0,2] door)", "nf = !(F[0,2] door)\n", "brake & nf"},
    // A "!" that opens a formula still covers the whole until or since, as it always did.
    {"!(speed > limit) U[0,1] door", "a [2] speed limit\nfast = '>' a\n", "!(fast U[0,1] door)"},
    {"!!brake S[0,2] (speed >= 4)", "a [2] 'double_cst' 4 speed\nhigh = '<=' a\nnb = ! brake\n",
     "!(nb S[0,2] high)"},
    {"door & !brake & !door", "nb = ! brake\nnd = ! door\n", "(door & nb) & nd"},
};

// Holds plain numbers and text instead of the report's pointers, because the notices are compared
// after closure has released the node graph. An undetected hazard keeps both dates at 0.
struct Notice {
    int position;
    bool detected;
    double first = 0, detection = 0;
    std::string intervals;
};

void observe(const pelidor::HazardReport& r, void* user) {
    auto* notices = static_cast<std::vector<Notice>*>(user);
    Notice n{r.position, r.detected, 0, 0, ""};
    if (r.detected) {
        n.first = pelidor::apf_to_double(r.first_occurrence);
        n.detection = pelidor::apf_to_double(r.detection_date);
    }
    // A list element closed at 0 and open at 2.5 is recorded as "[0,2.5[ ", so a difference in a
    // bound or in its closedness changes the text.
    for (const pelidor::Elem* e = r.result ? r.result->first : nullptr; e; e = e->next) {
        char b[96];
        std::snprintf(b, sizeof b, "%s%g,%g%s ", e->lower_state == 1 ? "[" : "]",
                      pelidor::apf_to_double(e->lower), pelidor::apf_to_double(e->upper),
                      e->upper_closed ? "]" : "[");
        n.intervals += b;
    }
    notices->push_back(n);
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// monitor opens the file.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class InlineForms : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        // The process id keeps test processes running side by side out of each other's folder.
        dir_ = fs::temp_directory_path() / ("pelidor_inline_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "install");
        fs::current_path(dir_);
        write_file(dir_ / "install" / "pelidor.jpg", "");
        ::setenv("PELIDOR", (dir_ / "install").c_str(), 1);
        // The record name m is the one run() passes to monitor_init, and m.pel is the
        // specification run() writes.
        write_file("pelidor.conf", "m 0 none garb m.pel r Quiet VS 0 0 0\n");
    }
    void TearDown() override {
        // Returns at once if run() already ended its run; otherwise it closes the reports before
        // their folder is deleted.
        monitor_closure();
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }

    // Runs the specification over the trace; the notices in arrival order.
    std::vector<Notice> run(const std::string& spec, std::mt19937& rng) {
        write_file("m.pel", spec);
        std::vector<Notice> notices;
        pelidor::monitor_set_observer(observe, &notices);
        // Flushed before the switch so earlier output still reaches the real stdout, and again
        // after monitor_init so its buffered output goes to /dev/null.
        std::fflush(stdout);
        const int saved = ::dup(1);
        std::FILE* null = std::fopen("/dev/null", "w");
        ::dup2(::fileno(null), 1);
        std::fclose(null);
        const uint32_t status = monitor_init("m", 1);
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        EXPECT_EQ(status, 0u) << spec;
        double date = 0;
        for (int k = 0; k < 200 && status == 0; ++k) {
            monitor_set_proposition(0, rng() % 3 == 0);
            monitor_set_proposition(1, rng() % 4 == 0);
            // Speed takes 0 to 6 in halves and limit 1 to 5 in whole numbers, so the constants
            // 2.5, 3, 4, 4.5 and 5 are all hit exactly, which exercises the edge between strict
            // and non-strict comparisons.
            const double speed = double(rng() % 13) / 2, limit = double(rng() % 5) + 1;
            monitor_set_signal(0, &speed);
            monitor_set_signal(1, &limit);
            monitor_step(date);
            // Steps of 0.25 to 1 keep dates strictly increasing, as a variable-step run demands,
            // and exact in binary.
            date += double(1 + rng() % 4) / 4;
        }
        // Closure must precede clearing the observer: it reports the hazards still undetected, and
        // without those notices the caller would find a position empty. The observer is then
        // cleared because it points at a local vector.
        monitor_closure();
        pelidor::monitor_set_observer(nullptr, nullptr);
        return notices;
    }

    fs::path dir_, old_cwd_;
};

TEST_F(InlineForms, SameVerdictsAsTheHandWrittenForm) {
    int found_later = 0; // detections after the first date: the trace exercises the forms
    for (const Form& f : kForms) {
        SCOPED_TRACE(f.inline_form);
        // The inline hazard is declared first and so gets position 0, the hand-written one
        // position 1.
        const std::string spec = std::string(kInputs) + f.aliases + "*\ninline = " + f.inline_form +
                                 "\nhand = " + f.by_hand + "\n";
        for (unsigned seed = 1; seed <= 3; ++seed) {
            std::mt19937 rng(seed);
            const std::vector<Notice> notices = run(spec, rng);
            const Notice* by_position[2] = {nullptr, nullptr};
            for (const Notice& n : notices)
                if (n.position >= 0 && n.position < 2) by_position[n.position] = &n;
            ASSERT_TRUE(by_position[0] && by_position[1]) << "seed " << seed;
            const Notice& a = *by_position[0];
            const Notice& b = *by_position[1];
            EXPECT_EQ(a.detected, b.detected) << "seed " << seed;
            EXPECT_EQ(a.first, b.first) << "seed " << seed;
            EXPECT_EQ(a.detection, b.detection) << "seed " << seed;
            EXPECT_EQ(a.intervals, b.intervals) << "seed " << seed;
            found_later += a.detected && a.first > 0;
        }
    }
    // Of the 42 runs (14 forms, 3 seeds), more than 10 must detect after date 0, so agreement
    // cannot come merely from hazards that never hold or hold at once.
    EXPECT_GT(found_later, 10);
}

// Reports show an inline comparison as it was written.
TEST_F(InlineForms, ReportsPrintTheFormWritten) {
    // Replaces the quiet record from SetUp; monitor_init reads the file again on each run.
    write_file("pelidor.conf", "m 0 none garb m.pel r Verbose VS 0 0 0\n");
    std::mt19937 rng(7);
    run(std::string(kInputs) + "*\nh1 = speed >= limit\nh2 = brake & speed != 3\nh3 = 2 < speed\n",
        rng);
    std::ifstream in("r_full.html", std::ios::binary);
    const std::string report((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    for (const char* shown : {"speed &gt;= limit", "speed != 3", "2 &lt; speed"})
        EXPECT_NE(report.find(shown), std::string::npos) << shown;
}

} // namespace
