// The pelidor console program: the trace reader on its own, then the program as a user runs it
// (a child process in a scratch folder holding the tram example), checking its output, its
// verdict file and its exit status.
#include "cli/dates.hpp"
#include "cli/program_runner.hpp"
#include "cli/run.hpp"
#include "testing/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace pelidor::cli;
using namespace pelidor::cli::program_test;

TEST(Status, DecodesEveryBit) {
    // The value is 0x1104, and its bits are described from the lowest up. The model name is put
    // into the text of 0x004, and 0x1000, which has no text of its own, still gets a line instead
    // of being dropped.
    auto lines = describe_status(0x104 | 0x1000, "tram");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "0x004 no pelidor.conf found, or no record for \"tram\"");
    EXPECT_EQ(lines[1], "0x100 the specification file is missing or does not parse");
    EXPECT_EQ(lines[2], "0x1000 unknown status bits");
}

TEST(Dates, DigitsReadOnceGiveTheTicksAndRefusalsOfTheText) {
    // A date handed on with its digits reads as its text does: the same ticks, the same refusal.
    struct Setting {
        const char* resolution;
        const char* origin;
    };
    // The origins cover a whole number of ticks (3000 at 1e3 is 3), a single tick
    // (0.000000000000000001 at 1e-18), and places between ticks, such as 0.05 at 0.1, 1e-30 at
    // 1e-18 and 0.5 at 1.
    const Setting settings[] = {
        {"1e-9", "0"},   {"1e-9", "1700000000.123456789"},  {"0.1", "0.05"},    {"1e-3", "-2.5"},
        {"1e3", "3000"}, {"1e-18", "0.000000000000000001"}, {"1e-18", "1e-30"}, {"1", "0.5"}};
    // The texts cover signs, a missing digit on either side of the point, an exponent and lengths
    // a double cannot hold: 9007199254740993 is 2^53 + 1, the first whole number that has no
    // double. With the origin 1700000000.123456789 at 1e-9, the text ending in 790 lies one tick
    // after it.
    const char* const texts[] = {"0",
                                 "13.4",
                                 "-0",
                                 "+7",
                                 ".5",
                                 "5.",
                                 "0.0000000004",
                                 "1700000000.123456790",
                                 "9007199",
                                 "9007199254740993",
                                 "2500",
                                 "1e3",
                                 "3000.5",
                                 "12345678901234567890",
                                 "-0.000000000000000001"};
    for (const Setting& setting : settings) {
        for (const bool origin_first : {false, true}) {
            // A fresh reading for each setting and order, so that nothing set by the round before
            // can hide a dependence on the order of the two calls.
            DateReading reading;
            std::string why;
            // Either order: the origin's ticks follow the resolution.
            if (origin_first) {
                ASSERT_TRUE(set_date_origin(setting.origin, reading, why)) << why;
            }
            // A setting that is refused ends the test here, since dates read against a half-set
            // reading would compare nothing useful.
            ASSERT_TRUE(read_time_resolution(setting.resolution, reading, why)) << why;
            if (!origin_first) {
                ASSERT_TRUE(set_date_origin(setting.origin, reading, why)) << why;
            }
            for (const char* text : texts) {
                SCOPED_TRACE(std::string(text) + " from " + setting.origin + " at " +
                             setting.resolution);
                pelidor::PlainDecimal digits;
                const bool plain = pelidor::decimal_read_plain(std::string_view(text), digits);
                double once = -1, twice = -1;
                std::string why_once, why_twice;
                // The first call gets the digits already read, the second gets a null pointer and
                // has only the text. Where the text does not read as a plain decimal both calls
                // get null, and the comparison holds by itself.
                const bool ok_once =
                    date_ticks(text, plain ? &digits : nullptr, 0.0, reading, once, why_once);
                const bool ok_twice = date_ticks(text, nullptr, 0.0, reading, twice, why_twice);
                EXPECT_EQ(ok_once, ok_twice);
                EXPECT_EQ(why_once, why_twice);
                // The ticks are compared only when the date was accepted; for a refusal, the
                // reason compared above is the result. The comparison is exact, because both ways
                // must land on the same double.
                if (ok_once) {
                    EXPECT_EQ(once, twice);
                }
            }
        }
    }
}

TEST(Numbers, ShortestTextReadsBack) {
    // The sum 0.1 + 0.2 is the hard value: it is not the double nearest to 0.3 and needs 17
    // significant digits (0.30000000000000004) to read back unchanged. A fixed shorter precision
    // would fail on it.
    for (double v : {0.0, 0.01, 1e300, -2.5, 0.1 + 0.2}) {
        EXPECT_EQ(std::strtod(shortest(v).c_str(), nullptr), v);
    }
    EXPECT_EQ(shortest(0.5), "0.5");
}

// ---- The program ---------------------------------------------------------------------------

namespace {

// A scratch copy of the tram example.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is held in an optional because it is made here, at the start of each test,
        // and not with the fixture. Every test therefore starts from unchanged copies and may
        // overwrite them freely.
        scratch_.emplace("cli", /*enter=*/false); // the program runs in it, not the test
        dir_ = scratch_->path();
        for (const char* f : {"pelidor.conf", "tram.spec", "trace.csv"}) {
            fs::copy_file(fs::path(PELIDOR_EXAMPLES) / "tram" / f, dir_ / f);
        }
    }
    void TearDown() override { scratch_.reset(); }
    // The text in input becomes the program's standard input, which is what a trace named "-"
    // reads. The last argument is the installation; the one test that needs another value calls
    // run_program directly.
    Outcome run(const std::vector<std::string>& args, const std::string& input = {}) {
        return run_program(dir_, args, input, "-");
    }
    std::optional<pelidor::testing::ScratchFolder> scratch_;
    fs::path dir_;
};

// The six inputs of the tram example, all quiet.
constexpr const char* TRAM_HEADER = "time,door_open,moving,alarm,button,speed,cabin_temp\n";

} // namespace

TEST(Program, HelpAndUsage) {
    const pelidor::testing::ScratchFolder scratch("cli_usage", /*enter=*/false);
    const fs::path& dir = scratch.path();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    };
    // Help exits with 0 and prints on standard output, while a misuse exits with 2 and is
    // explained on standard error. The file t.csv is never written here, so the option errors also
    // show that arguments are judged before the trace is looked for.
    const Case cases[] = {
        {{"--help"}, 0, "Usage: pelidor <command>", ""},
        {{"run", "--help"}, 0, "Usage: pelidor run MODEL TRACE.csv", ""},
        {{"check", "-h"}, 0, "Usage: pelidor check SPECFILE", ""},
        {{}, 2, "", "pelidor: no command given"},
        {{"frob"}, 2, "", "pelidor: unknown command frob"},
        {{"run", "tram"}, 2, "", "pelidor: run takes a model name and a trace file"},
        {{"run", "tram", "t.csv", "--solver", "sideways"},
         2,
         "",
         "pelidor: --solver takes variable or fixed"},
        {{"run", "tram", "t.csv", "--fast"}, 2, "", "pelidor: unknown option --fast"},
    };
    for (const Case& c : cases) {
        Outcome o = run_program(dir, c.args);
        EXPECT_EQ(o.status, c.status) << c.err;
        EXPECT_TRUE(contains(o.out, c.out)) << o.out;
        EXPECT_TRUE(contains(o.err, c.err)) << o.err;
    }
}

// The summary after a successful check names every input with its index and kind, the aliases
// and the hazards; the warnings point at what a run would not use.
TEST(Program, CheckSummarisesAndWarns) {
    const pelidor::testing::ScratchFolder scratch("cli_summary", /*enter=*/false);
    const fs::path& dir = scratch.path();
    // The blank second line takes up proposition number 1, which is why three propositions are
    // counted and button is number 2. The alias slow is used by unused, so only pair and unused,
    // which nothing refers to, earn a warning.
    write_file(dir / "w.spec", "door\n\nbutton^\n*\nspeed\n*\nslow = speed < 5\n"
                               "pair [2] speed 'double_cst' 1\nunused = door & slow\n*\n");
    Outcome o = run_program(dir, {"check", "w.spec"});
    EXPECT_EQ(o.status, 0) << o.err;
    for (const char* line :
         {"Inputs: 3 proposition(s), 1 signal(s)\n", "  proposition 0: door\n",
          "  proposition 2: button (event)\n", "  signal 0: speed\n",
          "Aliases: 3: slow, pair (array), unused\n", "Hazards: 0\n",
          "Warning: no hazard is declared: a run of this file reports nothing.\n",
          "Warning: alias pair is never used.\n", "Warning: alias unused is never used.\n"})
        EXPECT_TRUE(contains(o.out, line)) << line << "\n" << o.out;
    // Being used by an alias counts as use, even when that alias is itself unused.
    EXPECT_FALSE(contains(o.out, "alias slow is never used")) << o.out;
}

// The library listing is plain UTF-8 text, one function per line with its use.
TEST(Program, FunctionsListTheLibraryInUtf8) {
    const pelidor::testing::ScratchFolder scratch("cli_functions", /*enter=*/false);
    const fs::path& dir = scratch.path();
    Outcome o = run_program(dir, {"functions"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The bytes C3 97 are the multiplication sign in UTF-8. The space after them also ends the
    // hexadecimal escape, which would otherwise take in any hex digits that followed.
    for (const char* part : {"'within' a", "A{'sum'}[0,10] x", "'double_cst' 45", "'bool_cst' 1",
                             "'fset_in' a", "x0 \xC3\x97 x1"})
        EXPECT_TRUE(contains(o.out, part)) << part << "\n" << o.out;
    // The byte E9 is an accented e in Latin-1, which UTF-8 writes as C3 A9, so finding it means
    // that text was left unconverted. The cast matters: where char is signed the byte reads as
    // -23, and without the cast the check could never fail.
    for (char c : o.out) EXPECT_TRUE(static_cast<unsigned char>(c) != 0xE9) << "Latin-1 byte";
    EXPECT_FALSE(contains(o.out, "<BR>")) << o.out;
    Outcome extra = run_program(dir, {"functions", "x"});
    EXPECT_EQ(extra.status, 2);
}

TEST(Program, CheckReportsLineAndColumn) {
    const pelidor::testing::ScratchFolder scratch("cli_check", /*enter=*/false);
    const fs::path& dir = scratch.path();
    write_file(dir / "good.spec", "a\n*\nspeed\n*\n*\nh = a %first%\n");
    write_file(dir / "bad.spec", "a\n*\n*\n*\nh a\n");
    Outcome good = run_program(dir, {"check", "good.spec"});
    EXPECT_EQ(good.status, 0) << good.err;
    // The whole text is compared, so a file without faults must give no warning and no extra line.
    EXPECT_EQ(good.out,
              "good.spec file parsed successfully !!\nEnd of this file : Line 7, Column 1\n"
              "Inputs: 1 proposition(s), 1 signal(s)\n"
              "  proposition 0: a\n"
              "  signal 0: speed\n"
              "Aliases: 0\n"
              "Hazards: 1\n"
              "  h: first\n");
    Outcome bad = run_program(dir, {"check", "bad.spec"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(contains(bad.out, "Fatal parsing error in bad.spec !!")) << bad.out;
    EXPECT_TRUE(contains(bad.out, "Line 5")) << bad.out;
    EXPECT_TRUE(contains(bad.out, "\"=\" expected after the hazard name h, found \"a\" at line 5, "
                                  "column 3."))
        << bad.out;
    EXPECT_FALSE(contains(bad.out, "<BR>")) << bad.out;
    Outcome missing = run_program(dir, {"check", "none.spec"});
    EXPECT_EQ(missing.status, 2);
    // A missing file is reported on standard output, like the other results of check, and not on
    // standard error.
    EXPECT_EQ(missing.out, "File none.spec not found !\n");
}

TEST_F(ProgramTest, ExampleMatchesItsGoldenVerdicts) {
    // Both readings of dates: the decimal one (dates as written) and the binary one, whose
    // verdicts are those the program always gave.
    struct Reading {
        std::vector<std::string> options;
        const char* golden;
    };
    const Reading readings[] = {{{}, "tram_verdicts_decimal.json"},
                                {{"--binary-time"}, "tram_verdicts.json"}};
    for (const Reading& r : readings) {
        SCOPED_TRACE(r.golden);
        // Both readings write the same verdicts.json, one after the other, and each result is
        // compared before the next run replaces it.
        std::vector<std::string> args = {"run", "tram", "trace.csv", "--json", "verdicts.json"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        Outcome o = run(args);
        EXPECT_EQ(o.status, 1) << o.err;
        const std::string expected =
            read_file(fs::path(PELIDOR_SOURCE) / "cli" / "testdata" / r.golden);
        // The files are compared byte for byte, so a change in spacing, in the order of members or
        // in the way a number is written fails as much as a changed verdict does.
        EXPECT_EQ(read_file(dir_ / "verdicts.json"), expected);
    }
    Outcome o = run({"run", "tram", "trace.csv"});
    // Standard output holds the results only, one line per hazard first.
    std::istringstream lines(o.out);
    std::string line;
    int hazards = 0;
    while (std::getline(lines, line)) {
        // Calling rfind with position 0 tries a match at the start of the line only, so this is a
        // prefix test.
        const bool verdict = line.rfind("DETECTED ", 0) == 0 || line.rfind("CLEAN ", 0) == 0 ||
                             line.rfind("PENDING ", 0) == 0;
        const bool file = line.rfind("full report: ", 0) == 0 || line.rfind("summary: ", 0) == 0 ||
                          line.rfind("dated copies: ", 0) == 0 ||
                          line.rfind("verdicts: ", 0) == 0 || line.rfind("timeline: ", 0) == 0;
        // A line of any other kind fails, including NO VERDICT and INCOMPLETE, which this trace
        // must not give.
        EXPECT_TRUE(verdict || file) << line;
        // The bool adds 1 for each verdict line, and the total must be the nine hazards of the
        // example.
        hazards += verdict;
    }
    EXPECT_EQ(hazards, 9);
    EXPECT_TRUE(contains(o.out, "full report: ./tram_report_full.html\n"));
    EXPECT_TRUE(fs::exists(dir_ / "tram_report.html"));
}

TEST_F(ProgramTest, ExitStatusFollowsTheVerdicts) {
    // Quiet trace read from standard input: nothing detected, but the windows still open at
    // its end leave hazards pending.
    std::string quiet = TRAM_HEADER;
    // Fifty rows dated 0 to 49: the tram moves at 30 with its doors shut and no alarm.
    for (int i = 0; i < 50; ++i) quiet += std::to_string(i) + ",0,1,0,0,30,20\n";
    Outcome clean = run({"run", "tram", "-", "--json", "v.json"}, quiet);
    EXPECT_EQ(clean.status, 4) << clean.err;
    // The pending date 44 lies 5 before the last row, 49. What happened earlier is already
    // decided, so only the end of the trace is still open, and that alone turns the status from 0
    // into 4.
    EXPECT_TRUE(contains(clean.out, "PENDING doors_held_open from=44\n")) << clean.out;
    EXPECT_TRUE(contains(clean.out, "CLEAN doors_open_while_moving\n")) << clean.out;
    EXPECT_TRUE(contains(read_file(dir_ / "v.json"), "\"steps\": 50,"));

    // The same with the doors opening at 10 while moving.
    std::string open = TRAM_HEADER;
    // The same rows, cut to 20, with door_open going to 1 at date 10 and staying there.
    for (int i = 0; i < 20; ++i)
        open += std::to_string(i) + (i >= 10 ? ",1" : ",0") + ",1,0,0,30,20\n";
    Outcome detected = run({"run", "tram", "-"}, open);
    EXPECT_EQ(detected.status, 1) << detected.err;
    // The space after 10 belongs to the check: without it, a first occurrence of 100 or 10.5 would
    // match as well.
    EXPECT_TRUE(contains(detected.out, "DETECTED doors_open_while_moving first_occurrence=10 "))
        << detected.out;

    // Every row before the start date: the run closes without verdicts, nothing is detected.
    std::ofstream(dir_ / "pelidor.conf", std::ios::app)
        << "late 1000 none garb tram.spec late_report Verbose VS 0 0.01 0\n";
    Outcome none = run({"run", "late", "-", "--json", "late.json"}, quiet);
    // A run that ends without verdicts counts as undecided, not as clean, so it exits with 4.
    EXPECT_EQ(none.status, 4) << none.err;
    EXPECT_TRUE(contains(none.out, "NO VERDICT cabin_overheat\n")) << none.out;
    EXPECT_TRUE(contains(read_file(dir_ / "late.json"), "\"verdict\": \"none\""));
}

TEST_F(ProgramTest, FailedInitialisationExitsWithThree) {
    struct Case {
        const char* conf;
        const char* spec;
        const char* status;
        const char* where;
    };
    // In the first case 0x00c is 0x004 and 0x008 together, and each bit gets its own line. The
    // record belongs to another model, so no report name is known for tram and the details go to
    // the error log. In the other two the record is good, so the details are in the full report it
    // names.
    const Case cases[] = {
        {"other 0 none garb tram.spec r Verbose VS 0 0.01 0\n", nullptr,
         "(status 0x00c):\n  0x004 no pelidor.conf found, or no record for \"tram\"\n"
         "  0x008 pelidor.conf holds no usable record for \"tram\"\n",
         "details in ./pelidor_error_log.html"},
        {nullptr, "a\n*\n*\n*\nh a\n", "(status 0x100):\n  0x100 the specification",
         "details in ./tram_report_full.html"},
        {nullptr, "*\n*\n*\n", "(status 0x200)", "details in ./tram_report_full.html"},
    };
    for (const Case& c : cases) {
        // A null pointer leaves the example's own file in place, so each case spoils exactly one
        // of the two.
        if (c.conf) write_file(dir_ / "pelidor.conf", c.conf);
        if (c.spec) write_file(dir_ / "tram.spec", c.spec);
        Outcome o = run({"run", "tram", "trace.csv", "--json", "v.json"});
        EXPECT_EQ(o.status, 3) << o.err;
        EXPECT_TRUE(contains(o.err, c.status)) << o.err;
        EXPECT_TRUE(contains(o.err, c.where)) << o.err;
        // Standard output stays empty and no verdict file appears, so a script reading either
        // cannot take a failed start for a run without findings.
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(dir_ / "v.json"));
        // Both files are put back after each case, because the next one relies on the file it does
        // not replace being the example's.
        fs::copy_file(fs::path(PELIDOR_EXAMPLES) / "tram" / "pelidor.conf", dir_ / "pelidor.conf",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(PELIDOR_EXAMPLES) / "tram" / "tram.spec", dir_ / "tram.spec",
                      fs::copy_options::overwrite_existing);
    }
}

TEST_F(ProgramTest, BadTracesExitWithTwoAndLeaveConsistentReports) {
    struct Case {
        std::string trace;
        bool before_run; // refused before the run starts: earlier reports stay as they were
        const char* message;
        std::vector<std::string> options;
    };
    const std::string h = TRAM_HEADER;
    const Case cases[] = {
        {"", true, "pelidor: t.csv: the trace is empty (no header line)\n", {}},
        {"time,door_open,moving,alarm,button,speed,cabin_temp,wheel\n0,0,0,0,0,0,0,0\n",
         true,
         "pelidor: t.csv:1: column \"wheel\" names no declared proposition or signal\n",
         {"--strict-columns"}},
        {"time,door_open,moving,alarm,button,speed\n0,0,0,0,0,0\n",
         true,
         "pelidor: t.csv:1: declared signal \"cabin_temp\" has no column\n",
         {}},
        // The first row gives the origin of the dates: without one the run does not start.
        {"time,door_open,moving,alarm,button,speed,cabin_temp\n",
         true,
         "pelidor: t.csv:1: the trace holds no step after its header\n",
         {}},
        {h + "0,0,1,0,0,30,20\n1,0,1,0,0,fast,20\n",
         false,
         "pelidor: t.csv:3: column \"speed\": \"fast\" is not a number\n",
         {}},
        {h + "0,0,1,0,0,30,20\n1,0,1,0,0,nan,20\n",
         false,
         "pelidor: t.csv:3: column \"speed\": \"nan\" is not a finite number\n",
         {}},
        {h + "0,0,1,0,0,30,20\n1,0,1,0,0,30,20\n1,0,1,0,0,30,20\n",
         false,
         "pelidor: t.csv:4: time 1 repeats the date of line 3 (--same-date last keeps the last "
         "row of equal dates)\n",
         {}},
    };
    for (const Case& c : cases) {
        write_file(dir_ / "t.csv", c.trace);
        // This marker shows whether the report was touched: a trace refused before the run must
        // leave it exactly as it is.
        write_file(dir_ / "tram_report.html", "earlier run");
        std::vector<std::string> args = {"run", "tram", "t.csv", "--json", "v.json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // A verdict file left by an earlier case would otherwise be taken for one written by this
        // run.
        fs::remove(dir_ / "v.json");
        Outcome o = run(args);
        EXPECT_EQ(o.status, 2) << c.message;
        // The comparison is exact, so the one message must be all that is written on standard
        // error.
        EXPECT_EQ(o.err, c.message);
        const std::string summary = read_file(dir_ / "tram_report.html");
        if (c.before_run) {
            EXPECT_EQ(o.out, "");
            EXPECT_FALSE(fs::exists(dir_ / "v.json"));
            EXPECT_EQ(summary, "earlier run") << c.message;
        } else {
            // The run was closed as incomplete: every output says so.
            const std::string reason = std::string(c.message).substr(9); // after "pelidor: "
            // The reason keeps the newline that ends the message, so the INCOMPLETE line must stop
            // where the message does. The prefix "pelidor: " is 9 characters long and belongs to
            // standard error only.
            EXPECT_TRUE(contains(o.out, "INCOMPLETE " + reason)) << o.out;
            // The closing tag shows that the summary was finished properly and not cut off at the
            // bad row.
            EXPECT_TRUE(contains(summary, "</TABLE>")) << c.message;
            EXPECT_TRUE(contains(summary, "Incomplete run: ")) << c.message;
            EXPECT_TRUE(contains(read_file(dir_ / "v.json"),
                                 "\"complete\": false,\n  \"end\": \"bad_trace\""));
        }
    }
}

TEST_F(ProgramTest, WithoutPelidorTheProgramsDataFolderIsTheInstallation) {
    Outcome o = run_program(dir_, {"run", "tram", "trace.csv"}, {}, /*installation=*/"");
    EXPECT_EQ(o.status, 1) << o.err;
    // The expected folder is worked out from the place of the program file itself, not from the
    // folder it runs in, which is the scratch folder here.
    const fs::path data = fs::path(PELIDOR_PROGRAM).parent_path() / "data" / "pelidor.jpg";
    EXPECT_TRUE(contains(read_file(dir_ / "tram_report_full.html"), "file://" + data.string()));
}

TEST_F(ProgramTest, MinorRowsAreIgnoredAndFixedStepsCountSteps) {
    // Major rows every 0.5 with the doors opening while moving from row 10; minor rows in
    // between always show the hazard, which the block must not see.
    std::string with_minor = "time,door_open,moving,alarm,button,speed,cabin_temp,minor\n";
    std::string major_only = TRAM_HEADER;
    // Row i is dated i * 0.5 and its minor row 0.25 later. The minor row always has the doors open
    // while moving, so taking in even the first one would move the occurrence from 5 to 0.25.
    for (int i = 0; i < 20; ++i) {
        const std::string t = shortest(i * 0.5);
        // One side of the addition has to be a std::string, because two character pointers cannot
        // be added.
        const std::string row = (i >= 10 ? ",1" : ",0") + std::string(",1,0,0,30,20");
        with_minor += t + row + ",0\n" + shortest(i * 0.5 + 0.25) + ",1,1,0,0,30,20,1\n";
        major_only += t + row + "\n";
    }
    Outcome variable = run({"run", "tram", "-", "--json", "v.json"}, with_minor);
    EXPECT_EQ(variable.status, 1) << variable.err;
    EXPECT_TRUE(contains(variable.out,
                         "DETECTED doors_open_while_moving first_occurrence=5 detection_date=5\n"))
        << variable.out;
    // Ignored rows are still counted, separately: 20 steps and 20 minor steps.
    EXPECT_TRUE(contains(read_file(dir_ / "v.json"), "\"steps\": 20,\n  \"minor_steps\": 20,"));

    // Fixed-step mode: dates are step numbers.
    Outcome fixed = run({"run", "tram_fixed", "-", "--solver", "fixed"}, major_only);
    EXPECT_EQ(fixed.status, 1) << fixed.err;
    EXPECT_TRUE(contains(
        fixed.out, "DETECTED doors_open_while_moving first_occurrence=10 detection_date=10\n"))
        << fixed.out;
}

namespace {
// A short quiet stretch of the tram example: the door opens while the tram stands.
constexpr const char* SHORT_TRACE = "time,door_open,moving,alarm,button,speed,cabin_temp\n"
                                    "0,0,0,0,0,0,20\n"
                                    "1,1,0,0,0,0,20\n";
} // namespace

// A report that cannot be created or written whole is named on standard error with the
// reason, left out of the listing, and the run exits with 2 (incomplete).
TEST_F(ProgramTest, ReportFilesThatCannotBeWrittenMakeTheRunIncomplete) {
    struct Case {
        const char* name;
        const char* report_name; // field 5 of the record
        // A plain function pointer is enough here, because lambdas without captures convert to it.
        // Each one sets up the obstacle that its case needs in the scratch folder.
        void (*prepare)(const fs::path& dir);
        std::vector<std::string> err; // lines expected on standard error
        std::vector<std::string> listed, not_listed;
        int status;
    };
    // The obstacles fail at different moments. A missing folder or a folder in the file's place
    // already fails at opening. The device /dev/full opens normally but refuses every write for
    // lack of space, so the failure shows only when data go out. The device /dev/null accepts
    // everything and keeps nothing, so the summary stays listed, yet the run exits with 2 because
    // the target is not a regular file.
    const Case cases[] = {
        {"missing folder",
         "nofolder/r",
         [](const fs::path&) {},
         {"pelidor: cannot write ./nofolder/r_full.html: No such file or directory\n",
          "pelidor: cannot write ./nofolder/r.html: No such file or directory\n",
          "pelidor: incomplete run: 4 file(s) of the run were not written whole\n"},
         {},
         {"full report:", "summary:", "dated copies:"},
         2},
        {"full report path is a folder",
         "r",
         [](const fs::path& dir) { fs::create_directory(dir / "r_full.html"); },
         {"pelidor: cannot write ./r_full.html: Is a directory\n"},
         {"summary: ./r.html\n"},
         {"full report:", "_full.html\n"},
         2},
        {"summary on a full disk",
         "r",
         [](const fs::path& dir) { fs::create_symlink("/dev/full", dir / "r.html"); },
         {"pelidor: cannot write ./r.html: No space left on device\n"},
         {"full report: ./r_full.html\n"},
         {"summary:"},
         2},
        {"summary on a device",
         "r",
         [](const fs::path& dir) { fs::create_symlink("/dev/null", dir / "r.html"); },
         {"html: r.html is not a regular file\n"},
         {"full report: ./r_full.html\n", "summary: ./r.html\n"},
         {},
         2},
        // Nothing detected, hazards pending at the end of the short trace: 4.
        {"every file written", "r", [](const fs::path&) {}, {}, {"summary: ./r.html\n"}, {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything but the specification is cleared, which also removes dated copies whatever
        // their names are. A symbolic link is removed itself, not the device it points to.
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename() != "tram.spec") fs::remove_all(e.path());
        }
        // The obstacle has to be in place before the program starts, since it must meet it when it
        // opens its reports.
        c.prepare(dir_);
        write_file(dir_ / "pelidor.conf", std::string("tram 0 none garb tram.spec ") +
                                              c.report_name + " Verbose VS 0 0.01 0\n");
        write_file(dir_ / "t.csv", SHORT_TRACE);
        Outcome o = run({"run", "tram", "t.csv", "--json", "v.json"});
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_TRUE(contains(o.out, "CLEAN doors_open_while_moving\n")) << "verdicts still shown";
        // No file named as not written whole is named as a report in the JSON either.
        const std::string json = read_file(dir_ / "v.json");
        std::istringstream lines(o.err);
        const std::string lead = "pelidor: cannot write ";
        // Each path that standard error calls unwritable is picked out and looked up in the JSON,
        // so the two outputs cannot contradict each other.
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(lead, 0) != 0) continue;
            // The search for ": " starts after the lead, which has one of its own after "pelidor".
            // From "pelidor: cannot write ./r.html: No space left on device" this takes
            // "./r.html".
            const std::string path =
                line.substr(lead.size(), line.find(": ", lead.size()) - lead.size());
            // The quotes around the path make it match a whole JSON string and not a part of a
            // longer one.
            EXPECT_FALSE(contains(json, "\"" + path + "\"")) << path << " in " << json;
        }
        for (const std::string& line : c.err) EXPECT_TRUE(contains(o.err, line)) << o.err;
        if (c.err.empty()) {
            EXPECT_FALSE(contains(o.err, "cannot write")) << o.err;
        }
        for (const std::string& text : c.listed) EXPECT_TRUE(contains(o.out, text)) << o.out;
        for (const std::string& text : c.not_listed) EXPECT_FALSE(contains(o.out, text)) << o.out;
    }
}

// Configuration records that are refused: the monitor does not start (exit 3) and the error log
// names the file, the line and the problem. A stop date at the first observed date gives
// verdicts.
TEST_F(ProgramTest, RefusedConfigurationRecordsStopTheStart) {
    // This is one character more than the 131 that a model name may have.
    const std::string long_name(132, 'm');
    struct Case {
        const char* name;
        std::string conf;
        std::string model;
        std::string logged; // in the error log; empty: the run starts
        int status;
    };
    const Case cases[] = {
        {"stop date never", "tram 0 never garb tram.spec r Verbose VS 0 0.01 0\n", "tram",
         "File ./pelidor.conf, line 1: the stop date of the record for tram is neither none nor "
         "a finite number: never",
         3},
        {"start date NONE", "tram NONE none garb tram.spec r Verbose VS 0 0.01 0\n", "tram",
         "the start date of the record for tram is not a finite number: NONE", 3},
        {"sampling period -", "tram 0 none garb tram.spec r Verbose VS 0 - 0\n", "tram",
         "the sampling period of the record for tram is not a finite number: -", 3},
        {"compact mode nan", "tram 0 none garb tram.spec r Verbose VS 0 0.01 nan\n", "tram",
         "the compact mode of the record for tram is not a whole number within 32 bits: nan", 3},
        {"lower-case verbose", "tram 0 none garb tram.spec r\nverbose VS 0 0.01 0\n", "tram",
         "line 2: the verbosity keyword of the record for tram is verbose", 3},
        {"lower-case vs", "tram 0 none garb tram.spec r Verbose vs 0 0.01 0\n", "tram",
         "the time-mode keyword of the record for tram is vs", 3},
        {"model name longer than the block keeps",
         long_name.substr(0, 131) + " 0 none garb tram.spec r Verbose VS 0 0.01 0\n", long_name,
         "The model name " + long_name + " is longer than 131 characters", 3},
        {"model name only inside another record",
         "other 0 none garb tram.spec tram Verbose VS 0 0.01 0\n", "tram",
         "line 1: tram stands there inside another record", 3},
        {"stop date at the first observed date", "tram 0 0 garb tram.spec r Verbose VS 0 0.01 0\n",
         "tram", "", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a log from the case before could satisfy the check or hide that none was
        // written.
        fs::remove(dir_ / "pelidor_error_log.html");
        write_file(dir_ / "pelidor.conf", c.conf);
        write_file(dir_ / "t.csv", SHORT_TRACE);
        Outcome o = run({"run", c.model, "t.csv"});
        EXPECT_EQ(o.status, c.status) << o.err << o.out;
        if (!c.logged.empty()) {
            EXPECT_TRUE(contains(o.err, "details in ./pelidor_error_log.html")) << o.err;
            const std::string log = read_file(dir_ / "pelidor_error_log.html");
            EXPECT_TRUE(contains(log, c.logged)) << log;
        } else {
            // The accepted record is checked from both sides: some hazard must be reported clean,
            // and neither the console nor the full report may speak of missing verdicts.
            EXPECT_FALSE(contains(o.out, "NO VERDICT")) << o.out;
            EXPECT_TRUE(contains(o.out, "CLEAN ")) << o.out;
            EXPECT_FALSE(contains(read_file(dir_ / "r_full.html"), "No verdicts"));
        }
    }
}

// The 13.4/13.8 case: over rises at 13.4, the alarm 0.4 s later, exactly at the window's end.
// Written with every date moved by an offset and in a unit, the verdict and its dates follow.
TEST_F(ProgramTest, DecimalDatesGiveTheSameVerdictWhereverTimeStarts) {
    write_file(dir_ / "pelidor.conf", "late 0 none nogarb late.spec r Verbose VS 0 0 0\n");
    struct Axis {
        int unit_digits; // 0: seconds; 3: milliseconds
        const char* offset;
        const char* window; // 0.4 s in that unit
        const char* first;
        const char* detection;
    };
    // The expected dates are 13.4 and 13.8 moved by the offset: 1000.37 gives 1013.77 and 1014.17.
    // In milliseconds the window is 400, and the offset 1000370 gives 1013770 and 1014170.
    const Axis axes[] = {
        {0, "0", "0.4", "13.4", "13.8"},     {0, "0.1", "0.4", "13.5", "13.9"},
        {0, "100", "0.4", "113.4", "113.8"}, {0, "1000.37", "0.4", "1013.77", "1014.17"},
        {3, "0", "400", "13400", "13800"},   {3, "1000370", "400", "1013770", "1014170"},
    };
    int binary_differs = 0;
    for (const Axis& a : axes) {
        SCOPED_TRACE(std::string(a.offset) + " in 1e-" + std::to_string(a.unit_digits));
        // The closing bracket decides this test. With "0.4]" the end of the window belongs to it,
        // so an alarm exactly 0.4 after the rise is in time and the hazard is clean.
        write_file(dir_ / "late.spec", std::string("over\nalarm\n*\n*\n*\nlate = (Top over) & (! "
                                                   "(F[0,") +
                                           a.window + "] alarm)) %alarm too late%\n");
        // Rows every 0.1 s from 13 s: over from 13.4, the alarm from 13.8.
        std::string trace = "time,over,alarm\n";
        // Twelve rows, 13.0 to 14.1: row 4 is 13.4, where over rises, and row 8 is 13.8, where the
        // alarm does.
        for (int i = 0; i < 12; ++i) {
            // Dates written as a logger writes them: the decimal of the offset plus the sample.
            const long tenths = 130 + i;
            char date[64];
            if (a.unit_digits)
                std::snprintf(date, sizeof date, "%ld", std::atol(a.offset) + tenths * 100);
            else
                std::snprintf(date, sizeof date, "%.2f", std::atof(a.offset) + tenths / 10.0);
            trace += std::string(date) + (i >= 4 ? ",1" : ",0") + (i >= 8 ? ",1\n" : ",0\n");
        }
        const std::string clean = "CLEAN late\n";
        const std::string detected = std::string("DETECTED late first_occurrence=") + a.first +
                                     " detection_date=" + a.detection + "\n";
        Outcome decimal = run({"run", "late", "-"}, trace);
        EXPECT_EQ(decimal.status, 0) << decimal.err;
        EXPECT_TRUE(contains(decimal.out, clean)) << decimal.out;
        // The open window misses the alarm by exactly nothing: detected, at the exact dates.
        write_file(dir_ / "late.spec", std::string("over\nalarm\n*\n*\n*\nlate = (Top over) & (! "
                                                   "(F[0,") +
                                           a.window + "[ alarm)) %alarm too late%\n");
        Outcome open = run({"run", "late", "-", "--json", "v.json"}, trace);
        EXPECT_EQ(open.status, 1) << open.err;
        EXPECT_TRUE(contains(open.out, detected)) << open.out;
        // The exact date must also reach the JSON and the full report, not only the console line.
        EXPECT_TRUE(
            contains(read_file(dir_ / "v.json"), std::string("\"exact\": \"") + a.first + "\"}"));
        EXPECT_TRUE(
            contains(read_file(dir_ / "r_full.html"), std::string("<B>") + a.first + "</B>"));
        // This run still uses the open window, for which the decimal reading has just given a
        // detection at every offset. As doubles, 13.8 - 13.4 comes out slightly above 0.4 and
        // 113.8 - 113.4 slightly below it.
        Outcome binary = run({"run", "late", "-", "--binary-time"}, trace);
        if (!contains(binary.out, detected)) ++binary_differs;
    }
    // The doubles of the same texts put the alarm on either side of the window's end.
    EXPECT_GT(binary_differs, 0);
}

TEST_F(ProgramTest, TimeQuantitiesTicksCannotHoldAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        const char* spec_window; // the F window of alarm_too_late's place
        const char* conf_period;
        std::string trace;
        std::vector<std::string> options;
        const char* message;
    };
    const std::string h = TRAM_HEADER;
    // The messages name a resolution that would work. The bound 0.0004 is 0.4 of a tick at 1e-3
    // and 4 ticks at 1e-4. The bound 100000000 is 1e17 ticks at 1e-9, beyond 2^53 (about
    // 9.007e15); 1e-8 would still give 1e16, so 1e-7 is proposed. For the date 1e40 the message
    // offers the binary reading only.
    const Case cases[] = {
        {"bound finer than the resolution",
         "[0,0.0004]",
         "0.01",
         "",
         {"--time-resolution", "1e-3"},
         "pelidor: ./late.spec, line 9, column 21: time bound 0.0004 is not a whole number of "
         "ticks of the time resolution 1e-3: run with --time-resolution 1e-4 or "
         "--binary-time\n"},
        {"bound beyond the exact range",
         "[0,100000000]",
         "0.01",
         "",
         {},
         "pelidor: ./late.spec, line 9, column 21: time bound 100000000 lies beyond the 2^53 "
         "ticks of 1e-9 read exactly: run with --time-resolution 1e-7 or --binary-time\n"},
        {"sampling period",
         "[0,0.4]",
         "0.0001",
         "",
         {"--time-resolution", "0.001"},
         "pelidor: ./pelidor.conf, line 1: sampling period 0.0001 is not a whole number of "
         "ticks of the time resolution 1e-3: run with --time-resolution 1e-4 or "
         "--binary-time\n"},
        {"first date beyond what ticks can count from",
         "[0,0.4]",
         "0.01",
         h + "1e40,0,0,0,0,0,0\n",
         {},
         "pelidor: t.csv:2: column 1: time 1e40 lies beyond the 2^53 ticks of 1e-9 read "
         "exactly: run with --binary-time\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_ / "pelidor.conf", std::string("late 0 none nogarb late.spec r Verbose VS "
                                                      "0 ") +
                                              c.conf_period + " 0\n");
        // The position in the messages follows from this text: eight lines come before the alias
        // x, and in "x = (moving) & (F[0," the second bound begins at column 21.
        write_file(dir_ / "late.spec",
                   std::string("door_open\nmoving\nalarm\nbutton^\n*\nspeed\ncabin_temp\n*\nx = "
                               "(moving) & (F") +
                       c.spec_window + " alarm)\n*\nh = x\n");
        // A case without a trace of its own gets one good row, so the refusal can come only from
        // the specification or the configuration.
        write_file(dir_ / "t.csv", c.trace.empty() ? h + "0,0,1,0,0,30,20\n" : c.trace);
        std::vector<std::string> args = {"run", "late", "t.csv"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome o = run(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, c.message);
        EXPECT_EQ(o.out, "");
        // No report may exist yet, which shows that quantities are checked before any output is
        // opened.
        EXPECT_FALSE(fs::exists(dir_ / "r_full.html"));
        // The binary reading takes the same files (verdicts: 0, 1 or 4).
        args.push_back("--binary-time");
        const int status = run(args).status;
        EXPECT_TRUE(status == 0 || status == 1 || status == 4) << status;
        // The binary run has just written this report, and the next case checks that it is absent.
        fs::remove(dir_ / "r_full.html");
    }
    // A date further down ends the run as any bad row does, naming the option.
    write_file(dir_ / "pelidor.conf", "late 0 none nogarb late.spec r Verbose VS 0 0 0\n");
    write_file(dir_ / "t.csv", TRAM_HEADER + std::string("0,0,1,0,0,30,20\n0.25,0,1,0,0,30,20\n"));
    Outcome o = run({"run", "late", "t.csv", "--time-resolution", "0.1"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "pelidor: t.csv:3: column 1: time 0.25 is not a whole number of ticks of the "
                     "time resolution 1e-1: run with --time-resolution 1e-2 or --binary-time\n");
    // A resolution of 0.5 is refused as an option value, whatever dates the trace holds.
    Outcome bad = run({"run", "late", "t.csv", "--time-resolution", "0.5"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(contains(bad.err, "--time-resolution takes a power of ten")) << bad.err;
}

namespace {
// The tram example's trace as a value change dump written by a real simulator: a testbench
// that replays the rows every 10 ms (timescale 1 ms), dumped by iverilog.
bool tram_vcd(const fs::path& dir, const std::string& csv) {
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line); // header
    std::string v = "`timescale 1ms/1ms\nmodule tram;\n  reg door_open, moving, alarm, button;\n"
                    "  real speed, cabin_temp;\n  initial begin\n    $dumpfile(\"trace.vcd\");\n"
                    "    $dumpvars(0, tram);\n";
    bool first = true;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> c;
        std::stringstream cells(line);
        for (std::string x; std::getline(cells, x, ',');) c.push_back(x);
        // The delay stands before every row but the first, so row k is set at k times 10 ms. The
        // time column itself is not used, and the dates agree with the CSV only as long as its
        // rows are 0.01 s apart and start at 0.
        if (!first) v += "    #10;\n";
        first = false;
        v += "    door_open = " + c[1] + "; moving = " + c[2] + "; alarm = " + c[3] +
             "; button = " + c[4] + "; speed = " + c[5] + "; cabin_temp = " + c[6] + ";\n";
    }
    v += "    $finish;\n  end\nendmodule\n";
    write_file(dir / "tram_tb.v", v);
    // The steps are joined with &&, so a failed compilation or simulation gives false. The dump
    // lands in the scratch folder because the simulator runs there.
    const std::string cmd = "cd " + dir.string() + " && iverilog -o tram_tb.vvp tram_tb.v && " +
                            "vvp -n tram_tb.vvp >/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// The same trace saved by Octave as a structure of vectors (-v7).
bool tram_mat(const fs::path& dir) {
    // The header row is skipped when the numbers are read. One column is saved as logical and the
    // others as doubles, so the reader meets both classes in one file.
    const std::string script =
        "d = dlmread('trace.csv', ',', 1, 0);\n"
        "log.time = d(:,1); log.door_open = logical(d(:,2)); log.moving = d(:,3);\n"
        "log.alarm = d(:,4); log.button = d(:,5); log.speed = d(:,6); log.cabin_temp = d(:,7);\n"
        "save('-v7', 'trace.mat', 'log');\n";
    write_file(dir / "write_mat.m", script);
    const std::string cmd = "cd " + dir.string() +
                            " && octave --no-gui --quiet --no-window-system write_mat.m "
                            ">/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The same trace as JSON Lines, each line giving only what changed.
std::string tram_jsonl(const std::string& csv) {
    std::istringstream in(csv);
    std::string line, out;
    std::getline(in, line);
    std::vector<std::string> names;
    std::stringstream header(line);
    for (std::string x; std::getline(header, x, ',');) names.push_back(x);
    std::vector<std::string> previous;
    while (std::getline(in, line)) {
        std::vector<std::string> c;
        std::stringstream cells(line);
        for (std::string x; std::getline(cells, x, ',');) c.push_back(x);
        std::string o = "{\"time\": " + c[0];
        // The time is written on every line, and this loop starts after it. The first row has no
        // predecessor and gives every column; later ones give a column only when its text changed,
        // so the reader must carry the last value forward.
        for (std::size_t i = 1; i < c.size(); ++i)
            if (previous.empty() || previous[i] != c[i]) o += ", \"" + names[i] + "\": " + c[i];
        out += o + "}\n";
        previous = c;
    }
    return out;
}

// The verdict lines of the console output (the report lines name dated copies).
std::string verdict_lines(const std::string& out) {
    std::istringstream in(out);
    std::string line, kept;
    // Pending lines are left out as well. The kept lines stay in order, so two outputs are equal
    // only if the hazards come in the same order with the same dates.
    while (std::getline(in, line))
        if (line.rfind("DETECTED", 0) == 0 || line.rfind("CLEAN", 0) == 0) kept += line + "\n";
    return kept;
}

std::string hazards_of(const std::string& json) {
    // The members before the hazards are cut off, so only the verdicts are compared between trace
    // files. If the key is missing the whole text is returned, which makes a faulty file show up
    // in the comparison instead of passing as an empty one.
    const std::size_t at = json.find("\"hazards\"");
    return at == std::string::npos ? json : json.substr(at);
}

} // namespace

TEST_F(ProgramTest, EveryFormatGivesTheVerdictsOfTheCsv) {
    const std::string csv = read_file(dir_ / "trace.csv");
    Outcome reference = run({"run", "tram", "trace.csv", "--json", "csv.json"});
    ASSERT_EQ(reference.status, 1) << reference.err;
    // Without this check, two outputs that both lack verdict lines would compare as equal.
    ASSERT_NE(verdict_lines(reference.out), "");
    const std::string expected = hazards_of(read_file(dir_ / "csv.json"));

    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    // The option -c writes to standard output and leaves trace.csv in place, which the Octave
    // script still needs further down.
    ASSERT_EQ(std::system(("gzip -c " + (dir_ / "trace.csv").string() + " > " +
                           (dir_ / "trace.csv.gz").string())
                              .c_str()),
              0);
    runs.push_back({"gzip", {"trace.csv.gz"}});
    write_file(dir_ / "trace.jsonl", tram_jsonl(csv));
    runs.push_back({"jsonl", {"trace.jsonl"}});
    // A missing tool fails the test instead of skipping the format, and the message names what has
    // to be installed.
    ASSERT_TRUE(tram_vcd(dir_, csv)) << "iverilog (make deps)";
    runs.push_back({"vcd", {"trace.vcd"}});
    ASSERT_TRUE(tram_mat(dir_)) << "octave (make deps)";
    runs.push_back({"mat", {"trace.mat"}});
    // A semicolon dialect with the time column last, quoted names and an undeclared column.
    std::string dialect;
    {
        std::istringstream in(csv);
        std::string line;
        std::getline(in, line);
        dialect = "\"door_open\";moving;alarm;button;speed;cabin_temp;gear;\"Time\"\n";
        while (std::getline(in, line)) {
            // Each row is cut at its first comma: "0.01,0,1" becomes "0;1;3;0.01", with the
            // constant 3 for the undeclared gear column and the time at the end.
            const std::size_t comma = line.find(',');
            std::string rest = line.substr(comma + 1);
            for (char& ch : rest)
                if (ch == ',') ch = ';';
            dialect += rest + ";3;" + line.substr(0, comma) + "\n";
        }
    }
    write_file(dir_ / "dialect.txt", dialect);
    // The extension .txt does not tell the format, so it is given as an option.
    runs.push_back({"csv dialect", {"dialect.txt", "--format", "csv"}});

    for (const auto& [name, args] : runs) {
        SCOPED_TRACE(name);
        std::vector<std::string> a = {"run", "tram"};
        a.insert(a.end(), args.begin(), args.end());
        a.insert(a.end(), {"--json", "other.json"});
        Outcome o = run(a);
        EXPECT_EQ(o.status, 1) << o.err;
        // Equal console lines and equal hazard members in the JSON together show that the format
        // of the trace has no influence on the result.
        EXPECT_EQ(verdict_lines(o.out), verdict_lines(reference.out));
        EXPECT_EQ(hazards_of(read_file(dir_ / "other.json")), expected);
        if (name == "csv dialect") {
            // The extra column is only reported here, since --strict-columns is not given. The
            // other formats must leave standard error empty.
            EXPECT_EQ(o.err, "pelidor: dialect.txt: ignoring 1 column that names no declared "
                             "proposition or signal: gear\n");
        } else {
            EXPECT_EQ(o.err, "");
        }
    }
}
