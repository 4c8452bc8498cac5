// The decimal reading of time through whole runs: window ends that fall exactly on a sample give
// the same verdicts and dates wherever the time axis starts and in whatever unit it is written,
// configured dates and bounds that ticks cannot hold are refused, and the reports show dates as
// they were written.
#include "monitor/lifecycle/monitor.hpp"

#include "monitor/exact/apf.hpp"
#include "monitor/exact/time_scale.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelidor {
namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

Decimal decimal(const std::string& text) {
    Decimal d;
    EXPECT_EQ(decimal_parse(text, d), DecimalStatus::ok) << text;
    return d;
}

// The decimal `text` times 10^k, as text.
std::string scaled(const std::string& text, int k) {
    Decimal d = decimal(text);
    if (d.digits != 0) d.exponent += k;
    char buffer[DECIMAL_TEXT_MAX];
    decimal_text(d, buffer);
    return buffer;
}

// What a run said of its one hazard.
struct Outcome {
    bool detected = false;
    std::string first, detection; // dates as the report writes them

    bool operator==(const Outcome& o) const {
        return detected == o.detected && first == o.first && detection == o.detection;
    }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.detected ? "DETECTED " + o.first + " at " + o.detection : "CLEAN");
}

void observe(const HazardReport& r, void* user) {
    Outcome& o = *static_cast<Outcome*>(user);
    o.detected = r.detected;
    if (!r.detected) return;
    o.first = time_date_text(time_number(r.first_occurrence)).text;
    o.detection = time_date_text(time_number(r.detection_date)).text;
}

// The trace of every case: rows every 0.1 from 13.0 (row i at 13.0 + 0.1 i), propositions
// `over` and `alarm` true on the rows of their ranges.
constexpr int ROWS = 17;
struct Range {
    int from, to; // rows, inclusive; from > to: never
    bool has(int i) const { return i >= from && i <= to; }
};

class TimeReading : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        dir_ = fs::temp_directory_path() /
               ("pelidor_time_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "install");
        fs::current_path(dir_);
        write_file(dir_ / "install" / "pelidor.jpg", "");
        ::setenv("PELIDOR", (dir_ / "install").c_str(), 1);
    }
    void TearDown() override {
        monitor_closure();
        monitor_set_observer(nullptr, nullptr);
        monitor_set_time_setting(0, 0, nullptr);
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }

    static uint32_t quiet_init() {
        std::fflush(stdout);
        const int saved = ::dup(1);
        FILE* null = std::fopen("/dev/null", "w");
        ::dup2(::fileno(null), 1);
        std::fclose(null);
        const uint32_t status = monitor_init("m", 1);
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        return status;
    }

    // One run of `formula` over the dates given as texts. Decimal: dates become ticks of
    // 10^tick_exponent from the first one, as a front end hands them over; otherwise each date
    // is the double of its text.
    Outcome run(const std::string& formula, const std::vector<std::string>& dates, Range over,
                Range alarm, bool decimal_reading, int tick_exponent = -9,
                const std::string& fields = "0 none nogarb m.spec r Verbose VS 0 0 0") {
        write_file("pelidor.conf", "m " + fields + "\n");
        write_file("m.spec", "over\nalarm\n*\n*\n*\nh = " + formula + "\n");
        EXPECT_TRUE(monitor_set_time_setting(decimal_reading ? 1 : 0, tick_exponent,
                                             dates.front().c_str()));
        Outcome outcome;
        monitor_set_observer(observe, &outcome);
        EXPECT_EQ(quiet_init(), 0u) << formula << "\n" << read_file("r_full.html");
        const Decimal origin = decimal(dates.front());
        for (std::size_t i = 0; i < dates.size(); ++i) {
            monitor_set_proposition(0, over.has(static_cast<int>(i)));
            monitor_set_proposition(1, alarm.has(static_cast<int>(i)));
            double date = std::strtod(dates[i].c_str(), nullptr);
            if (decimal_reading) {
                int64_t ticks = 0;
                EXPECT_EQ(decimal_date_ticks(decimal(dates[i]), origin, tick_exponent, ticks),
                          DecimalStatus::ok);
                date = static_cast<double>(ticks);
            }
            monitor_step(date);
        }
        monitor_closure();
        monitor_set_observer(nullptr, nullptr);
        return outcome;
    }

    fs::path dir_, old_cwd_;
};

// Row dates 13.0 + 0.1 i moved by `offset` and written in units of 10^-unit seconds (unit 3:
// milliseconds), exactly.
std::vector<std::string> dates(const std::string& offset, int unit = 0) {
    std::vector<std::string> out;
    const Decimal o = decimal(scaled(offset, unit));
    for (int i = 0; i < ROWS; ++i) {
        char buffer[DECIMAL_TEXT_MAX];
        decimal_tick_text(130 + i, unit - 1, &o, buffer);
        out.push_back(buffer);
    }
    return out;
}

// A formula with its time bounds ("$" stands for the next bound) written in units of 10^-unit.
std::string formula(const char* pattern, const std::vector<std::string>& bounds, int unit) {
    std::string out;
    std::size_t next = 0;
    for (const char* c = pattern; *c; ++c) {
        if (*c == '$')
            out += scaled(bounds[next++], unit);
        else
            out += *c;
    }
    return out;
}

struct Case {
    const char* name;
    const char* formula;
    std::vector<std::string> bounds; // seconds
    Range over, alarm;
    bool detected;
    int first, detection; // rows, when detected
};

// Window ends exactly on a sample, closed and open, for every windowed operator and the edges.
// Over rises at 13.4; the alarm rises at 13.8, 0.4 later.
const std::vector<Case>& boundary_cases() {
    static const std::vector<Case> cases = {
        {"F closed", "(Top over) & (! (F[0,$] alarm))", {"0.4"}, {4, 99}, {8, 99}, false, 0, 0},
        {"F open", "(Top over) & (! (F[0,$[ alarm))", {"0.4"}, {4, 99}, {8, 99}, true, 4, 8},
        {"G closed", "(Top over) & (G[0,$] over)", {"0.4"}, {4, 7}, {8, 99}, false, 0, 0},
        {"G open", "(Top over) & (G[0,$[ over)", {"0.4"}, {4, 7}, {8, 99}, true, 4, 8},
        {"E on the sample",
         "(Top over) & (E[$,$] (Top alarm))",
         {"0.4", "0.4"},
         {4, 99},
         {8, 99},
         true,
         4,
         9},
        {"E open",
         "(Top over) & (E]$,$[ (Top alarm))",
         {"0.3", "0.4"},
         {4, 99},
         {8, 99},
         false,
         0,
         0},
        {"P on the sample",
         "(Top alarm) & (P[$,$] (Top over))",
         {"0.4", "0.4"},
         {4, 99},
         {8, 99},
         true,
         8,
         9},
        {"P open", "(Top alarm) & (P[0,$[ (Top over))", {"0.4"}, {4, 99}, {8, 99}, false, 0, 0},
        {"B closed", "(Top over) & (B[$,<=] (Top alarm))", {"0.4"}, {4, 99}, {8, 99}, true, 4, 9},
        {"B open", "(Top over) & (B[$,<] (Top alarm))", {"0.4"}, {4, 99}, {8, 99}, false, 0, 0},
        {"U closed", "(Top over) & (over U[0,$] alarm)", {"0.4"}, {4, 99}, {8, 99}, true, 4, 8},
        {"U open", "(Top over) & (over U[0,$[ alarm)", {"0.4"}, {4, 99}, {8, 99}, false, 0, 0},
        {"WU closed",
         "(Top over) & (! ((! alarm) WU[0,$] alarm))",
         {"0.4"},
         {4, 99},
         {8, 99},
         false,
         0,
         0},
        {"WU open",
         "(Top over) & (! ((! alarm) WU[0,$[ alarm))",
         {"0.4"},
         {4, 99},
         {8, 99},
         true,
         4,
         8},
        {"S closed",
         "(Top alarm) & (over S[$,$] (Top over))",
         {"0.4", "0.4"},
         {4, 99},
         {8, 99},
         true,
         8,
         9},
        {"S open",
         "(Top alarm) & (over S[0,$[ (Top over))",
         {"0.4"},
         {4, 99},
         {8, 99},
         false,
         0,
         0},
        {"WS closed",
         "(Top alarm) & (over WS[$,$] (Top over))",
         {"0.4", "0.4"},
         {4, 99},
         {8, 99},
         true,
         8,
         9},
        {"WS open",
         "(Top alarm) & (over WS]0,$[ (Top over))",
         {"0.4"},
         {4, 99},
         {8, 99},
         false,
         0,
         0},
        {"N closed",
         "(Top over) & (N{>0}[0,$] (Top alarm))",
         {"0.4"},
         {4, 99},
         {8, 99},
         true,
         4,
         9},
        {"N open", "(Top over) & (N{>0}[0,$[ (Top alarm))", {"0.4"}, {4, 99}, {8, 99}, false, 0, 0},
        {"Bot on the sample",
         "(Top over) & (F[$,$] (Bot over))",
         {"0.4", "0.4"},
         {4, 7},
         {99, 0},
         true,
         4,
         9},
        {"Top0 and Bot1",
         "(Top0 over) & (F[$,$] (Bot1 over))",
         {"1.3", "1.3"},
         {0, 12},
         {99, 0},
         true,
         0,
         13},
        {"Bot1 open", "(Top0 over) & (F[0,$[ (Bot1 over))", {"1.3"}, {0, 12}, {99, 0}, false, 0, 0},
    };
    return cases;
}

// The outcome a case must have, with dates moved by `offset` and written in 10^-unit.
Outcome expected(const Case& c, const std::string& offset, int unit) {
    Outcome o;
    o.detected = c.detected;
    if (c.detected) {
        const std::vector<std::string> d = dates(offset, unit);
        o.first = d[static_cast<std::size_t>(c.first)];
        o.detection = d[static_cast<std::size_t>(c.detection)];
    }
    return o;
}

TEST_F(TimeReading, VerdictsDoNotDependOnWhereTimeStartsOrItsUnit) {
    struct Axis {
        const char* offset;
        int unit; // 0 seconds, 3 milliseconds
    };
    const Axis axes[] = {{"0", 0}, {"0.1", 0}, {"100", 0}, {"1000.37", 0},
                         {"0", 3}, {"0.1", 3}, {"100", 3}, {"1000.37", 3}};
    int binary_differs = 0;
    for (const Case& c : boundary_cases()) {
        for (const Axis& a : axes) {
            SCOPED_TRACE(std::string(c.name) + ", offset " + a.offset + ", unit 1e-" +
                         std::to_string(a.unit));
            const std::string f = formula(c.formula, c.bounds, a.unit);
            const std::vector<std::string> d = dates(a.offset, a.unit);
            EXPECT_EQ(run(f, d, c.over, c.alarm, true), expected(c, a.offset, a.unit));
            if (!(run(f, d, c.over, c.alarm, false) == expected(c, a.offset, a.unit)))
                ++binary_differs;
        }
    }
    // The table does reach the rounding of binary doubles: some verdict or date differs there.
    EXPECT_GT(binary_differs, 0);
}

TEST_F(TimeReading, DecimalReadingAgreesWithWholeNumberDates) {
    // Dates and bounds in tenths are whole numbers, exact in either reading: both must agree
    // with the table.
    for (const Case& c : boundary_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> tenths;
        for (int i = 0; i < ROWS; ++i) tenths.push_back(std::to_string(130 + i));
        Outcome o = expected(c, "0", 1);
        EXPECT_EQ(run(formula(c.formula, c.bounds, 1), tenths, c.over, c.alarm, false), o);
        EXPECT_EQ(run(formula(c.formula, c.bounds, 1), tenths, c.over, c.alarm, true, 0), o);
    }
}

TEST_F(TimeReading, QuantitiesTicksCannotHoldAreRefusedWithTheOptionToUse) {
    struct Refusal {
        const char* name;
        const char* formula;
        const char* fields;
        int tick_exponent;
        uint32_t status;
        const char* message;
    };
    const Refusal refusals[] = {
        {"bound finer than the resolution", "F[0,0.0000000004] alarm",
         "0 none nogarb m.spec r Verbose VS 0 0 0", -9, MONITOR_PARSE_FAILED,
         "./m.spec, line 6, column 9: time bound 0.0000000004 is not a whole number of ticks of "
         "the time resolution 1e-9: run with --time-resolution 1e-10 or --binary-time"},
        {"bound beyond the exact range", "over U[0,100000000] alarm",
         "0 none nogarb m.spec r Verbose VS 0 0 0", -9, MONITOR_PARSE_FAILED,
         "./m.spec, line 6, column 14: time bound 100000000 lies beyond the 2^53 ticks of 1e-9 "
         "read exactly: run with --time-resolution 1e-7 or --binary-time"},
        {"bound in full double digits", "P[0,0.30000000000000004] over",
         "0 none nogarb m.spec r Verbose VS 0 0 0", -9, MONITOR_PARSE_FAILED,
         "time bound 0.30000000000000004 is not a whole number of ticks of the time resolution "
         "1e-9: run with --binary-time"},
        {"sampling period finer than the resolution", "over",
         "0 none nogarb m.spec r Verbose VS 0 0.0001 0", -3,
         MONITOR_NO_CONFIGURATION | MONITOR_NO_RECORD,
         "File ./pelidor.conf, line 1: sampling period 0.0001 is not a whole number of ticks of "
         "the time resolution 1e-3: run with --time-resolution 1e-4 or --binary-time"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        write_file("pelidor.conf", std::string("m ") + r.fields + "\n");
        write_file("m.spec", std::string("over\nalarm\n*\n*\n*\nh = ") + r.formula + "\n");
        ASSERT_TRUE(monitor_set_time_setting(1, r.tick_exponent, "0"));
        EXPECT_EQ(quiet_init(), r.status);
        const std::string where = (r.status & MONITOR_PARSE_FAILED) ? std::string("r_full.html")
                                                                    : "pelidor_error_log.html";
        EXPECT_NE(read_file(where).find(r.message), std::string::npos) << read_file(where);
        // The binary reading takes the same files as it always did.
        ASSERT_TRUE(monitor_set_time_setting(0, 0, nullptr));
        EXPECT_EQ(quiet_init(), 0u);
        monitor_closure();
    }
    // Settings that no run could use are refused and leave the previous one.
    EXPECT_FALSE(monitor_set_time_setting(1, -19, "0"));
    EXPECT_FALSE(monitor_set_time_setting(1, -9, "13.4s"));
    EXPECT_FALSE(monitor_set_time_setting(1, -9, "1e40"));
}

TEST_F(TimeReading, ReportsShowDatesAndBoundsAsWritten) {
    // Epoch-style dates with nanoseconds, a configured start and stop, and the 13.4/13.8 case.
    std::vector<std::string> d;
    for (int i = 0; i < ROWS; ++i) d.push_back(dates("1700000000.000000001")[i]);
    const Outcome o = run("(Top over) & (! (F[0,0.4[ alarm))", d, {4, 99}, {8, 99}, true, -9,
                          "0.5 1700000013.9 nogarb m.spec r Verbose VS 0 0.01 0");
    EXPECT_TRUE(o.detected);
    EXPECT_EQ(o.first, "1700000013.400000001");
    const std::string report = read_file("r_full.html");
    for (const char* text : {"Specified start date : 0.5", "Stop date : 1700000013.9",
                             "Date of the first observation : 1700000013.000000001",
                             "Date of the first occurrence : <FONT color=\"red\"><B>"
                             "1700000013.400000001</B>",
                             "Detection date : 1700000013.800000001 ", "F<SUB>[0, 0.4[</SUB>",
                             "[1700000013.400000001, 1700000013.400000001]"}) {
        EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
    }
}

} // namespace
} // namespace pelidor
