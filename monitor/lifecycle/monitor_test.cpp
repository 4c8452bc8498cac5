// Whole runs through the monitor's entry points, with real configuration and specification
// files in a scratch folder: status words of every initialisation failure, the run's state
// machine in both time modes, verdict positions, report contents, and the equivalence of the
// garbage and compact options on the same traces.
#include "monitor/lifecycle/monitor.hpp"

#include "monitor/engine/node.hpp"
#include "monitor/exact/apf.hpp"
#include "monitor/intervals/elem.hpp"
#include "monitor/report/report.hpp"
#include "monitor/stream/report_stream.hpp"

#include "testing/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a search for expected text fails on a
// missing report, while a check that some text is absent passes.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The stream closes on return, so the text is on disk before monitor_init
// reads it.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The search resumes one character after the last match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Gives each test its own scratch folder and a monitor that is closed again afterwards. The
// helpers write and the monitor reads relative paths, while report() and summary() go through
// dir_, so the tests depend on the scratch folder being the current directory.
class MonitorRun : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_.emplace("monitor");
        scratch_->install("install");
        dir_ = scratch_->path();
    }
    void TearDown() override {
        // Monitor state is module-wide and would outlive the fixture. The run is closed while its
        // folder still exists, because closing writes to the report files; after a run that has
        // already ended this does nothing.
        monitor_closure();
        scratch_.reset();
    }

    // One configuration record "m" with the given fields after the name.
    uint32_t start(const std::string& spec,
                   const std::string& fields = "0 none nogarb m.spec r "
                                               "Verbose VS 0 0 0",
                   int solver_variable_step = 1) {
        // The fields start with the start date, the stop date ("none" for no stop), the garbage
        // option, the specification file and the report name. After the verbosity word come the
        // time mode (VS or FS) and three numbers, the last of which is the compact option.
        write_file("pelidor.conf", "m " + fields + "\n");
        write_file("m.spec", spec);
        return quiet_init("m", solver_variable_step);
    }
    // The library listing and description echoes go to standard output: keep test logs
    // readable (and gtest's own messages visible).
    static uint32_t quiet_init(const char* name, int solver_variable_step) {
        // Flushed before descriptor 1 is redirected, otherwise text already buffered by the test
        // program would end up in /dev/null.
        std::fflush(stdout);
        const int saved = ::dup(1);
        FILE* null = std::fopen("/dev/null", "w");
        ::dup2(::fileno(null), 1);
        // Closing the stream leaves the redirection in place, since dup2 made descriptor 1 an
        // independent reference to /dev/null.
        std::fclose(null);
        const uint32_t status = monitor_init(name, solver_variable_step);
        // Pushes what monitor_init printed into /dev/null. Without this flush it would stay in the
        // buffer and appear once the real output is restored.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        return status;
    }
    // The full report and the summary are named after the report field of the record, so these two
    // readers only fit runs whose report name is "r".
    std::string report() const { return read_file(dir_ / "r_full.html"); }
    std::string summary() const { return read_file(dir_ / "r.html"); }
    // Copies the values, because the monitor's array is valid only until the next monitor_init and
    // some tests compare results across runs.
    std::vector<double> verdicts() const {
        const double* v = monitor_verdicts();
        return std::vector<double>(v, v + monitor_hazard_count());
    }
    // Assigns the listed values to proposition indices 0, 1, 2 and so on, in declaration order,
    // then steps. Propositions beyond the list are not set here.
    double step(double date, std::initializer_list<int> props) {
        int32_t i = 0;
        for (int p : props) monitor_set_proposition(i++, p);
        return monitor_step(date);
    }

    // Optional so that the folder is created in SetUp and removed in TearDown at a chosen moment,
    // after the monitor has closed, and not whenever the fixture is destroyed.
    std::optional<pelidor::testing::ScratchFolder> scratch_;
    fs::path dir_;
};

// A specification has four sections separated by "*" lines: propositions, signals, named
// definitions and hazards. Here the middle two are empty. Text between percent signs is the
// hazard's description.
const char* const TWO_PROPS = "p\nq\n*\n*\n*\nhp = p %p holds%\nhq = q\n";

TEST_F(MonitorRun, InitialisationFailuresSetTheirBits) {
    // No installation folder.
    ::unsetenv("PELIDOR");
    // The record and the specification are both valid here, so the missing environment variable
    // alone accounts for the status.
    EXPECT_EQ(start(TWO_PROPS), MONITOR_NO_INSTALLATION_FOLDER);
    EXPECT_NE(read_file("pelidor_error_log.html").find("PELIDOR environment variable is not"),
              std::string::npos);
    EXPECT_EQ(monitor_step(0.0), 0.0); // idle step
    ::setenv("PELIDOR", (dir_ / "install").c_str(), 1);

    // No name.
    EXPECT_EQ(quiet_init(nullptr, 1), MONITOR_NO_NAME);
    EXPECT_NE(read_file("pelidor_error_log.html").find("No configuration name transmitted"),
              std::string::npos);
    EXPECT_EQ(monitor_step(0.0), 1.0); // inactive, waiting for nothing

    // No configuration file at all, then a file without the record.
    fs::remove("pelidor.conf");
    EXPECT_EQ(quiet_init("m", 1), MONITOR_NO_CONFIGURATION);
    // The file now exists but its only record has another name, which adds the missing-record bit
    // to the no-configuration bit.
    write_file("pelidor.conf", "other 0 none g o.spec o V VS 0 0 0\n");
    EXPECT_EQ(quiet_init("m", 1), MONITOR_NO_CONFIGURATION | MONITOR_NO_RECORD);
    EXPECT_NE(read_file("pelidor_error_log.html")
                  .find("No \"pelidor.conf\" file found or no definition found for m"),
              std::string::npos);

    // Missing specification, parse failure, no inputs.
    write_file("pelidor.conf", "m 0 none nogarb missing.spec r Verbose VS 0 0 0\n");
    // From here on a record is found, so the report name is known and messages go to the full
    // report instead of pelidor_error_log.html.
    EXPECT_EQ(quiet_init("m", 1), MONITOR_PARSE_FAILED);
    EXPECT_NE(report().find("File ./missing.spec not found !"), std::string::npos);
    // The conjunction lacks its right operand, which makes the hazard line unparsable.
    EXPECT_EQ(start("p\n*\n*\n*\nh = p &\n"), MONITOR_PARSE_FAILED);
    EXPECT_NE(report().find("Fatal parsing error in ./m.spec"), std::string::npos);
    // Three separators with nothing between them parse, but leave the run without a proposition or
    // a signal to observe.
    EXPECT_EQ(start("*\n*\n*\n"), MONITOR_NO_INPUTS);
    EXPECT_NE(report().find("at least one proposition or one signal should be declared"),
              std::string::npos);
    EXPECT_EQ(monitor_step(1.0), 1.0);
    monitor_closure(); // nothing to close
}

// Accepts two outcomes for each formula, so the test need not change when an evaluator is added:
// status 0 with a usable run, or a refusal that names the cause.
TEST_F(MonitorRun, OperatorsWithoutEvaluatorAreRefusedCleanly) {
    // Whichever of these operators has no evaluator in this build is refused at initialisation
    // with a message naming it, and leaves an inactive monitor behind. A hazard is a truth
    // value: the valued ones are compared.
    for (const char* formula :
         {"Ls p", "(N[0,1] p) > 0", "(# p) > 0", "(LC p) > 0", "[ p ]", "Top p"}) {
        SCOPED_TRACE(formula);
        const uint32_t status = start(std::string("p\n*\n*\n*\nh = ") + formula + "\n");
        if (status == 0) {
            // An accepted formula is also stepped once and closed, so that its evaluator really
            // runs.
            step(0.0, {1});
            monitor_closure();
            continue;
        }
        EXPECT_EQ(status, MONITOR_PARSE_FAILED);
        EXPECT_NE(report().find("is not built yet !!"), std::string::npos);
        EXPECT_EQ(monitor_step(1.0), 1.0);
        monitor_closure();
    }
}

// With no hazard left to detect, the run ends on its first observation. That step still returns
// 0.0; the end shows in the result of the next one.
TEST_F(MonitorRun, EmptyHazardSectionEndsAtTheFirstObservation) {
    ASSERT_EQ(start("p\n*\n*\n*\n"), 0u);
    EXPECT_EQ(monitor_hazard_count(), 0);
    EXPECT_EQ(step(0.0, {1}), 0.0);
    EXPECT_EQ(step(1.0, {1}), 1.0);
    const std::string r = report();
    // The report is read after the second step, so a match at the very end also shows that this
    // step appended nothing.
    EXPECT_TRUE(r.ends_with("<BR><BR><BR><BR><BR><BR><BR><BR><BR><BR><BR><BR><BR><BR><BR><BR><BR>"
                            "<BR><BR><BR><BR><BR><BR><BR><BR><BR><BR>End."));
}

TEST_F(MonitorRun, EqualVariableStepDatesStopTheRunWithClosure) {
    ASSERT_EQ(start(TWO_PROPS), 0u);
    EXPECT_EQ(step(1.0, {0, 0}), 0.0);
    // In variable-step mode a date must be strictly greater than the previous one. The repeated
    // 1.0 is refused, and its own step returns 1.0.
    EXPECT_EQ(step(1.0, {1, 0}), 1.0);
    EXPECT_EQ(step(2.0, {1, 1}), 1.0);
    const std::string r = report();
    EXPECT_NE(r.find("<FONT color=\"red\">Invalid date (1 is not strictly greater than 1).</FONT>"
                     "\n<BR>\n<BR>Pelidor stopped !!"),
              std::string::npos);
    EXPECT_NE(r.find("Behaviour(s) not detected"), std::string::npos);
    EXPECT_EQ(count_of(r, "no occurency detected"), 2u);
    EXPECT_EQ(count_of(summary(), "CLEAN"), 2u);
    // p was 1 only at the refused date and afterwards, so neither value was observed and hp stays
    // at 0.0.
    EXPECT_EQ(verdicts(), (std::vector<double>{0.0, 0.0}));
}

TEST_F(MonitorRun, AFailureDuringAStepStopsTheRunAndThatStepSaysSo) {
    // The caller learns from the step's own result that the run stopped (a driver reads the run
    // status only then), as it does for a rejected date.
    ASSERT_EQ(start(TWO_PROPS), 0u);
    EXPECT_EQ(step(1.0, {0, 0}), 0.0);
    // The evaluation list is built by monitor_init, so the evaluators can be swapped only after
    // start. The first step has already passed with the real ones, which places the failure in the
    // middle of a running run.
    for (pelidor::mitl_ldc_elem* c = pelidor::engine.evaluation->first; c; c = c->next)
        c->node->eval = [](pelidor::FormulaNode&) {
            pelidor::engine_fail("\n<BR>failing evaluator\n<BR>", pelidor::FAILURE_STOP_MONITOR);
        };
    // A failure differs from a normal end here: a step that ends the run by detection or stop date
    // returns 0.0 and only the following one returns 1.0, whereas the failing step itself returns
    // 1.0.
    EXPECT_EQ(step(2.0, {1, 0}), 1.0);
    EXPECT_EQ(step(3.0, {1, 1}), 1.0);
    EXPECT_NE(report().find("failing evaluator"), std::string::npos);
}

TEST_F(MonitorRun, StepsBeforeTheStartDateLeaveNoTrace) {
    ASSERT_EQ(start(TWO_PROPS, "5 none nogarb m.spec r Verbose VS 0 0 0"), 0u);
    // Both propositions are true at 1.0 and 4.9, so any observation before the start date would
    // show up as a detection in the verdicts below.
    EXPECT_EQ(step(1.0, {1, 1}), 0.0);
    EXPECT_EQ(step(4.9, {1, 1}), 0.0);
    EXPECT_EQ(report().find("Date of the first observation"), std::string::npos);
    EXPECT_EQ(verdicts(), (std::vector<double>{0.0, 0.0}));
    // The start date is inclusive: 5.0 is the first observation, and the first occurrence is
    // reported as 5, not as the earlier 1.
    EXPECT_EQ(step(5.0, {1, 0}), 0.0);
    EXPECT_NE(report().find("Date of the first observation : 5<BR>"), std::string::npos);
    EXPECT_EQ(verdicts(), (std::vector<double>{1.0, 0.0}));
    EXPECT_NE(report().find("Date of the first occurrence : <FONT color=\"red\"><B>5</B>"),
              std::string::npos);
}

TEST_F(MonitorRun, ClosureBeforeTheStartDateGivesNoVerdicts) {
    ASSERT_EQ(start(TWO_PROPS, "5 none nogarb m.spec r Verbose VS 0 0 0"), 0u);
    step(1.0, {1, 1});
    monitor_closure();
    monitor_closure(); // second call does nothing
    const std::string r = report();
    // A count of exactly one shows that the second closure did not write the message again.
    EXPECT_EQ(count_of(r, "No verdicts ! Pelidor closure function has been called before the "
                          "start date !"),
              1u);
    EXPECT_EQ(r.find("Behaviour(s) not detected"), std::string::npos);
    EXPECT_EQ(monitor_step(6.0), 1.0);
}

// A stop date that the first observation already reaches closes the run right after that
// observation's pass, with verdicts: the run was running, not waiting.
TEST_F(MonitorRun, StopDateReachedByTheFirstObservationClosesWithVerdicts) {
    struct Case {
        const char* name;
        const char* fields;
        std::vector<double> dates; // the last one is the first observation
    };
    // Fixed-step dates are counted in steps from the first observation. In the last case 0.5 lies
    // before the start date 1, the step at 1.0 becomes step 0, and the stop value 0 is reached at
    // once. In the third case the stop date 2 has already passed at 3.5, yet that observation is
    // still evaluated.
    const Case cases[] = {
        {"start and stop 0", "0 0 nogarb m.spec r Verbose VS 0 0 0", {0.0}},
        {"stop equal to a later start", "5 5 nogarb m.spec r Verbose VS 0 0 0", {1.0, 5.0}},
        {"stop before the first observation", "0 2 nogarb m.spec r Verbose VS 0 0 0", {3.5}},
        {"fixed step, stop at step 0", "1 0 nogarb m.spec r Verbose FS 0 0 0", {0.5, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(TWO_PROPS, c.fields), 0u);
        // The step that closes the run returns 0.0 as well, so the end has to be read from
        // monitor_running.
        for (double date : c.dates) EXPECT_EQ(step(date, {1, 0}), 0.0);
        EXPECT_FALSE(pelidor::monitor_running());
        EXPECT_EQ(verdicts(), (std::vector<double>{1.0, 0.0}));
        const std::string r = report();
        EXPECT_EQ(r.find("No verdicts"), std::string::npos) << r;
        EXPECT_EQ(count_of(r, "Behaviour(s) not detected"), 1u);
        EXPECT_NE(r.find("<B>hq</B></FONT> : no occurency detected"), std::string::npos);
        EXPECT_NE(summary().find(">&nbsp hq &nbsp</A></TD> <TD> <FONT color=\"green\"><B>&nbsp "
                                 "CLEAN &nbsp</B></FONT> </TD>"),
                  std::string::npos);
        EXPECT_EQ(monitor_step(9.0), 1.0);
        monitor_closure(); // nothing more is written
        // Comparing the whole text shows that neither the late step nor the second closure touched
        // the report.
        EXPECT_EQ(report(), r);
    }
}

TEST_F(MonitorRun, FixedStepModeStopsAfterTheStepAtTheStopDate) {
    ASSERT_EQ(start("p\n*\n*\n*\nh = p\n", "0 3 nogarb m.spec r Verbose FS 0 0 0", 1), 0u);
    // The dates 100, 100.5, 101 and 101.5 count as steps 0 to 3. The stop value 3 therefore refers
    // to the fourth call, not to a date.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(step(100.0 + i * 0.5, {0}), 0.0) << i;
    EXPECT_EQ(step(200.0, {1}), 1.0); // closed after the pass at step 3
    const std::string r = report();
    EXPECT_NE(r.find("Fixed Step Mode! This observation is taken as the zero step."),
              std::string::npos);
    EXPECT_NE(r.find("Time Mode : Fixed-Step <FONT color=\"red\">(Warning : the system runs in "
                     "Variable-Step mode)</FONT>"),
              std::string::npos);
    EXPECT_NE(r.find("Calculus Interval : [0, 3]"), std::string::npos);
    // p becomes true only in the fifth call, after the run has closed, so it leaves no verdict.
    EXPECT_EQ(verdicts(), (std::vector<double>{0.0}));
}

// The record and the solver argument agree on fixed step here. Dates 0.25, 0.5 and 0.75 become
// steps 0, 1 and 2, and the reports give the step number 2 in place of the date 0.75.
TEST_F(MonitorRun, FixedStepDetectionSpeaksOfSteps) {
    ASSERT_EQ(start("p\n*\n*\n*\nh = p\n", "0 none nogarb m.spec r Verbose FS 0 0 0", 0), 0u);
    step(0.25, {0});
    step(0.5, {0});
    step(0.75, {1});
    const std::string r = report();
    EXPECT_NE(r.find("Step of the first occurrence : <FONT color=\"red\"><B>2</B>"),
              std::string::npos);
    EXPECT_NE(r.find("Detected at Step : 2 "), std::string::npos);
    EXPECT_EQ(monitor_step(1.0), 1.0); // every hazard detected: run ended
}

TEST_F(MonitorRun, DetectionAtTheFirstObservationAndVerdictsKeptAfterTheStop) {
    ASSERT_EQ(start(TWO_PROPS), 0u);
    EXPECT_EQ(step(0.5, {1, 0}), 0.0);
    EXPECT_EQ(verdicts(), (std::vector<double>{1.0, 0.0}));
    EXPECT_NE(report().find("Date of the first occurrence : <FONT color=\"red\"><B>0.5</B>"),
              std::string::npos);
    EXPECT_EQ(step(1.0, {0, 1}), 0.0); // detects hq and ends the run
    EXPECT_EQ(step(2.0, {0, 0}), 1.0);
    monitor_closure();
    // A verdict is kept once set: p is 0 again at 1.0, where hq is detected, and hp still reads
    // 1.0 after the run has ended.
    EXPECT_EQ(verdicts(), (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(count_of(summary(), "DETECTED"), 2u);
    EXPECT_EQ(report().find("Behaviour(s) not detected"), std::string::npos);
}

TEST_F(MonitorRun, VerdictPositionsBeyondThirtyTwoHazards) {
    // Seventy positions exceed both 32 and 64, so verdicts packed into a single machine word would
    // be caught out.
    const int n = 70;
    std::string spec;
    for (int i = 0; i < n; ++i) spec += "p" + std::to_string(i) + "\n";
    spec += "*\n*\n*\n";
    for (int i = 0; i < n; ++i) spec += "h" + std::to_string(i) + " = p" + std::to_string(i) + "\n";
    ASSERT_EQ(start(spec), 0u);
    ASSERT_EQ(monitor_hazard_count(), n);
    // Hazard k holds from step k on, in a scrambled order of positions.
    std::vector<int> order(n);
    // 37 and 70 share no factor, so this visits each position exactly once: 0, 37, 4, 41 and so
    // on.
    for (int i = 0; i < n; ++i) order[i] = (i * 37) % n;
    std::vector<int> on(n, 0);
    for (int s = 0; s < n; ++s) {
        // Values stay on once set, so after step s exactly s + 1 verdicts must be 1.0, at the
        // positions visited so far.
        on[order[s]] = 1;
        for (int i = 0; i < n; ++i) monitor_set_proposition(i, on[i]);
        EXPECT_EQ(monitor_step(s), 0.0);
        const double* v = monitor_verdicts();
        for (int i = 0; i < n; ++i) ASSERT_EQ(v[i], on[i] ? 1.0 : 0.0) << "step " << s;
    }
    EXPECT_EQ(monitor_step(n), 1.0); // all detected
}

TEST_F(MonitorRun, TwoHazardPositionsOnOneNodeEachGetTheirVerdict) {
    // h1 goes through the definition a, h2 through h1, and h3 names p directly, so all three come
    // down to the same proposition while keeping separate positions, names and descriptions.
    ASSERT_EQ(start("p\n*\n*\na = p\n*\nh1 = a %first%\nh2 = h1 %second%\nh3 = p\n"), 0u);
    ASSERT_EQ(monitor_hazard_count(), 3);
    step(0.0, {0});
    step(1.0, {1});
    EXPECT_EQ(verdicts(), (std::vector<double>{1.0, 1.0, 1.0}));
    const std::string r = report();
    EXPECT_NE(r.find("hazard <FONT color=\"red\" size=\"+1\"><B>h1</B>"), std::string::npos);
    EXPECT_NE(r.find("hazard <FONT color=\"red\" size=\"+1\"><B>h2</B>"), std::string::npos);
    EXPECT_NE(r.find("hazard <FONT color=\"red\" size=\"+1\"><B>h3</B>"), std::string::npos);
    const std::string s = summary();
    EXPECT_EQ(count_of(s, "DETECTED"), 3u);
    EXPECT_NE(s.find("<i> &nbsp  second  &nbsp </i>"), std::string::npos);
    EXPECT_EQ(monitor_step(2.0), 1.0); // every position detected: the run ended
}

TEST_F(MonitorRun, ReinitialisingAnOpenRunClosesItsFilesFirst) {
    ASSERT_EQ(start(TWO_PROPS), 0u);
    step(0.0, {0, 0});
    // No closure precedes this second start, so monitor_init has to end the open run itself and
    // still return 0.
    ASSERT_EQ(start(TWO_PROPS), 0u);
    step(0.0, {1, 0});
    EXPECT_EQ(verdicts(), (std::vector<double>{1.0, 0.0}));
    monitor_closure();
    // The report holds one header only: the second run started a new file and the first run's text
    // is gone.
    EXPECT_EQ(count_of(report(), "Model Name : m"), 1u);
}

// ---- garbage and compact options ----------------------------------------------------------------

struct Outcome {
    std::vector<double> verdicts;
    std::string first_occurrences; // the detection lines of the report
    // Compares the verdicts and the kept report lines together, which lets EXPECT_EQ work on whole
    // outcomes.
    bool operator==(const Outcome&) const = default;
};

// Keeps the lines about occurrences and detections, in report order, and drops the rest, so two
// runs compare equal when they found the same things at the same dates.
std::string detection_lines(const std::string& report) {
    std::string out;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.find("first occurrence") != std::string::npos ||
            line.find("Detection date") != std::string::npos ||
            line.find("detected !") != std::string::npos)
            out += line + "\n";
    }
    return out;
}

TEST_F(MonitorRun, GarbageAndCompactOptionsGiveTheSameVerdicts) {
    // The first specification uses propositions alone, including the event e. The second adds a
    // signal x and a hazard condition built by comparing a value derived from it.
    const std::vector<std::string> specs = {
        "a\nb\nc\ne^\n*\n*\n*\nh1 = a & b\nh2 = (a | c) & (! b)\nh3 = e\nh4 = e & a\n"
        "h5 = a -> b\nh6 = (! a) & (! c)\n",
        "a\nb\nc\ne^\n*\nx\n*\nw [2] x 'double_cst' 3\nbig = '>' w\n*\nh1 = big & a\n"
        "h2 = (! big) & (c | e)\nh3 = big -> b\n",
    };
    // A fixed seed with plain remainders gives the same traces on each platform, since the output
    // of this generator is set by the standard. A failing combination can thus be replayed.
    std::mt19937 rng(7);
    for (size_t si = 0; si < specs.size(); ++si) {
        for (int trial = 0; trial < 4; ++trial) {
            // One random trace, replayed under the four option combinations.
            std::vector<std::vector<int>> props;
            std::vector<double> xs;
            for (int s = 0; s < 60; ++s) {
                // Elements of a braced list are evaluated from left to right, so the order of the
                // random draws is fixed. b is true about four times in five, the others only
                // rarely.
                props.push_back({int(rng() % 7 == 0), int(rng() % 5 != 0), int(rng() % 9 == 0),
                                 int(rng() % 13 == 0)});
                xs.push_back(double(rng() % 5));
            }
            std::vector<Outcome> outcomes;
            for (const char* options : {"nogarb", "garb"}) {
                // The outcomes are stored as nogarb 0, nogarb 1, garb 0, garb 1. Index 0, with
                // both options off, is the reference for the others.
                for (int compact : {0, 1}) {
                    const std::string fields = std::string("0 none ") + options +
                                               " m.spec r Verbose VS 0 0 " +
                                               std::to_string(compact);
                    ASSERT_EQ(start(specs[si], fields), 0u);
                    for (int s = 0; s < 60; ++s) {
                        for (int i = 0; i < 4; ++i) monitor_set_proposition(i, props[s][i]);
                        // The first specification declares no signal. The address stays valid
                        // during the replay because xs is complete before the first run starts.
                        if (monitor_signal_count() > 0) monitor_set_signal(0, &xs[s]);
                        // The result is ignored on purpose: a run whose hazards are all detected
                        // ends early and answers 1.0 to the remaining steps.
                        monitor_step(s * 0.25);
                    }
                    // The report is read after closure and before the next start, which writes to
                    // the same report name.
                    monitor_closure();
                    outcomes.push_back(Outcome{verdicts(), detection_lines(report())});
                }
            }
            for (size_t k = 1; k < outcomes.size(); ++k) {
                EXPECT_EQ(outcomes[k], outcomes[0])
                    << "spec " << si << " trial " << trial << " combination " << k;
            }
        }
    }
}

TEST_F(MonitorRun, NegatedEventPropositionKeepsItsEventsInCompactMode) {
    // a and e fire together: (! e) & a never holds, whatever the options.
    for (int compact : {0, 1}) {
        SCOPED_TRACE(compact);
        ASSERT_EQ(start("a^\ne^\n*\n*\n*\nh = (! e) & a\n",
                        "0 none garb m.spec r Verbose VS 0 0 " + std::to_string(compact)),
                  0u);
        // Both events occur at steps 1, 3 and 5. If the compact option lost e's events, (! e) & a
        // would hold at step 1 and the hazard would be detected.
        for (int s = 0; s < 6; ++s) step(s, {s % 2, s % 2});
        monitor_closure();
        EXPECT_EQ(verdicts(), (std::vector<double>{0.0}));
    }
}

TEST_F(MonitorRun, EventPropositionHazardIsDetectedInCompactMode) {
    ASSERT_EQ(start("e^\n*\n*\n*\nh = e\n", "0 none garb m.spec r Verbose VS 0 0 1"), 0u);
    step(0.0, {0});
    step(1.0, {1});
    EXPECT_EQ(verdicts(), (std::vector<double>{1.0}));
    EXPECT_NE(report().find("Date of the first occurrence : <FONT color=\"red\"><B>1</B>"),
              std::string::npos);
}

// ---- observer -----------------------------------------------------------------------------------

struct Seen {
    std::vector<std::string> lines;
};

// Turns a report into text at once, because the pointers in it are valid only during the call.
void record(const pelidor::HazardReport& r, void* user) {
    auto* seen = static_cast<Seen*>(user);
    std::string line =
        std::to_string(r.position) + " " + r.name + " " + (r.detected ? "detected " : "clean ");
    // The two dates are meaningful for a detected hazard only, so they are not read otherwise.
    if (r.detected) {
        line +=
            pelidor::apf_to_hex(r.first_occurrence) + " " + pelidor::apf_to_hex(r.detection_date);
    }
    // Writes the exact bounds in hexadecimal, with a bracket facing inwards for a closed bound and
    // outwards for an open one. An empty list adds nothing, which leaves the trailing blank after
    // "clean".
    for (const pelidor::Elem* e = r.result->first; e; e = e->next) {
        line += std::string(" ") + (e->lower_state == 1 ? "[" : "]") +
                pelidor::apf_to_hex(e->lower) + "," + pelidor::apf_to_hex(e->upper) +
                (e->upper_closed ? "]" : "[");
    }
    seen->lines.push_back(line);
}

TEST_F(MonitorRun, ObserverSeesDetectionsAndClosureVerdicts) {
    Seen seen;
    pelidor::monitor_set_observer(record, &seen);
    ASSERT_EQ(start(TWO_PROPS), 0u);
    EXPECT_STREQ(pelidor::monitor_proposition_name(0), "p");
    EXPECT_STREQ(pelidor::monitor_proposition_name(1), "q");
    EXPECT_EQ(pelidor::monitor_proposition_name(2), nullptr);
    step(0.5, {0, 0});
    step(1.5, {1, 0});
    monitor_closure();
    // The observer survives the run, so it is removed before the local `seen` it points to goes
    // out of scope.
    pelidor::monitor_set_observer(nullptr, nullptr);
    ASSERT_EQ(seen.lines.size(), 2u);
    // 0x1.8p+0 is 1.5, the date of the second step. p was true at that observation alone, so the
    // interval is the single point [1.5, 1.5]. The line for hq comes second, as it is reported at
    // closure.
    EXPECT_EQ(seen.lines[0], "0 hp detected 0x1.8p+0 0x1.8p+0 [0x1.8p+0,0x1.8p+0]");
    EXPECT_EQ(seen.lines[1], "1 hq clean ");
}

} // namespace

namespace {

// A report file that cannot be created or written is recorded with its path and the system's
// reason; a report not fully written is never copied, and a report that is not a regular file
// is not copied either (a device can be endless).
TEST_F(MonitorRun, ReportFileFailuresAreRecordedAndNothingPartialIsCopied) {
    // A fixed clock makes the names of the dated copies predictable. Months count from 0 in
    // std::tm, so 11 appears as 12 in the stamp, and the numbers carry no leading zeros.
    pelidor::set_report_clock([] {
        std::tm t{};
        t.tm_year = 2026 - 1900;
        t.tm_mon = 11;
        t.tm_mday = 16;
        t.tm_hour = 8;
        return t;
    });
    const std::string stamp = "2026_12_16_8h_0min_0s";
    using Failures = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        const char* report_name;
        // Runs after the folder has been emptied and before the run starts, to put an obstacle
        // where a file will be written. A plain function pointer suffices because the lambdas
        // capture nothing.
        void (*prepare)();
        Failures failures;
    };
    // A failed report also costs its dated copy, hence the paired entries. The other report is
    // unaffected: when r_full.html is a folder, only the full report and its copy are listed.
    // /dev/full refuses the written data, while /dev/null accepts it and only the copy is refused.
    const Case cases[] = {
        {"missing folder",
         "nofolder/r",
         [] {},
         {{"./nofolder/r_full.html", "No such file or directory"},
          {"./nofolder/r.html", "No such file or directory"},
          {"nofolder/r_" + stamp + ".html", "not made: ./nofolder/r.html was not fully written"},
          {"nofolder/r_" + stamp + "_full.html",
           "not made: ./nofolder/r_full.html was not fully written"}}},
        {"full report path is a folder",
         "r",
         [] { fs::create_directory("r_full.html"); },
         {{"./r_full.html", "Is a directory"},
          {"r_" + stamp + "_full.html", "not made: ./r_full.html was not fully written"}}},
        {"description file path is a folder",
         "r",
         [] { fs::create_directory("alias_description_map.txt"); },
         {{"alias_description_map.txt", "Is a directory"}}},
        {"summary on a full disk",
         "r",
         [] { fs::create_symlink("/dev/full", "r.html"); },
         {{"./r.html", "No space left on device"},
          {"r_" + stamp + ".html", "not made: ./r.html was not fully written"}}},
        {"summary on a device",
         "r",
         [] { fs::create_symlink("/dev/null", "r.html"); },
         {{"r_" + stamp + ".html", "r.html is not a regular file"}}},
        {"everything written", "r", [] {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers such as a linked r.html or a folder named r_full.html would alter the next
        // case. The installation folder stays, since each run needs it.
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename() != "install") fs::remove_all(entry.path());
        }
        c.prepare();
        // Initialisation succeeds in all these cases: a report file that cannot be written is
        // recorded, not turned into a status bit.
        ASSERT_EQ(start(TWO_PROPS,
                        std::string("0 none nogarb m.spec ") + c.report_name + " Verbose VS 0 0 0"),
                  0u);
        std::fflush(stdout);
        const int saved = ::dup(1); // the reports' last fall-back
        FILE* null = std::fopen("/dev/null", "w");
        ::dup2(::fileno(null), 1);
        std::fclose(null);
        step(0, {1, 0});
        monitor_closure();
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);

        Failures seen;
        for (const pelidor::FileFailure& f : pelidor::report_file_failures())
            seen.emplace_back(f.path, f.reason);
        // Compares paths, reasons and their order, so an extra failure or a missing one is caught
        // too.
        EXPECT_EQ(seen, c.failures);
        for (const auto& [path, reason] : c.failures) {
            EXPECT_FALSE(pelidor::report_file_complete(path));
            // Only refused copies must be absent. The other listed paths may exist, as the folder
            // or device link that caused the failure.
            if (reason.rfind("not made", 0) == 0) {
                EXPECT_FALSE(fs::exists(path));
            }
        }
        if (c.failures.empty()) {
            // With nothing in the way, the dated copies equal the two reports byte for byte.
            EXPECT_EQ(read_file("r_" + stamp + "_full.html"), report());
            EXPECT_EQ(read_file("r_" + stamp + ".html"), summary());
        }
    }
    // The clock setting is module-wide, so it is withdrawn before other tests run.
    pelidor::set_report_clock(nullptr);
}

} // namespace

// ---- the reading at the end of a run ------------------------------------------------------------

struct EndVerdict {
    std::string name, kind;
    // -1 means that the report gave no such date. It cannot be mistaken for a real one, as the
    // runs using this type start at date 0.
    double first = -1, detection = -1, pending_from = -1, decided_until = -1;
};

void keep_end_verdict(const pelidor::HazardReport& r, void* user) {
    EndVerdict v;
    v.name = r.name;
    // Detection takes precedence, then pending; CLEAN is left for hazards that are decided and did
    // not occur.
    v.kind = r.detected ? "DETECTED" : r.pending ? "PENDING" : "CLEAN";
    if (r.detected) {
        v.first = pelidor::apf_to_double(r.first_occurrence);
        v.detection = pelidor::apf_to_double(r.detection_date);
    }
    if (r.pending) v.pending_from = pelidor::apf_to_double(r.pending_from);
    if (r.decided_until) v.decided_until = pelidor::apf_to_double(r.decided_until);
    static_cast<std::vector<EndVerdict>*>(user)->push_back(v);
}

TEST_F(MonitorRun, HazardsUndecidedAtTheEndAreReadInThreeValues) {
    // Dates 0..40 one apart; b holds from 35 to 36 only. Inputs are unknown after 40.
    struct Case {
        const char* what;
        const char* formula;
        int s_from, s_to; // s holds on [s_from, s_to[ (none when s_from < 0)
        bool s_inverted;  // s holds except there
        const char* kind;
        double first, detection, pending_from;
    };
    // At 35 the window [0,10] reaches to 45, past the last input at 40. An s at 38 already settles
    // F, so that hazard is clean; a gap in s at 37 already refutes G, so that one is detected with
    // first occurrence 35. In the nested cases G[0,2] at 37 needs s up to 39, which is known, but
    // at 39 it needs 41, which is not.
    const Case cases[] = {
        {"future window open at the end", "b & (! (F[0,10] s))", -1, -1, false, "PENDING", -1, -1,
         35},
        {"satisfied early", "b & (! (F[0,10] s))", 38, 39, false, "CLEAN", -1, -1, -1},
        {"violated early", "b & (! (G[0,10] s))", 37, 38, true, "DETECTED", 35, 40, -1},
        {"window not reached at all", "b & (F[5,10] s)", -1, -1, false, "PENDING", -1, -1, 35},
        {"past only", "b & (P[0,5] s)", -1, -1, false, "CLEAN", -1, -1, -1},
        {"nested windows", "b & (! (F[0,10] (G[0,2] s)))", 37, 41, false, "CLEAN", -1, -1, -1},
        {"nested, inner open at the end", "b & (! (F[0,10] (G[0,2] s)))", 39, 41, false, "PENDING",
         -1, -1, 35},
        {"operator without a simple reading", "b & (s U[0,10] b)", -1, -1, false, "PENDING", -1, -1,
         35},
    };
    // Runs each case with both options off and then with both on.
    for (const char* options : {"nogarb m.spec r Verbose VS 0 0 0", "garb m.spec r quiet VS 0 0 1"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ": " + c.formula + " / " + options);
            ASSERT_EQ(start(std::string("b\ns\n*\n*\n*\nh = ") + c.formula + "\n",
                            std::string("0 none ") + options),
                      0u);
            std::vector<EndVerdict> seen;
            pelidor::monitor_set_observer(keep_end_verdict, &seen);
            for (int t = 0; t <= 40; ++t) {
                // s changes at whole dates and keeps its value until the next step, so the range
                // includes s_from and excludes s_to. An s_to of 41 keeps s true up to the last
                // input.
                bool s = c.s_from >= 0 && t >= c.s_from && t < c.s_to;
                if (c.s_inverted) s = !s;
                step(t, {t == 35 ? 1 : 0, s ? 1 : 0});
            }
            monitor_closure();
            pelidor::monitor_set_observer(nullptr, nullptr);
            // There is one hazard, so one report is due; the check also protects the uses of
            // seen[0] below.
            ASSERT_EQ(seen.size(), 1u);
            // The last character of the options is the compact setting, and 0 means the results
            // must match the table exactly.
            const bool precise = std::string(options).back() == '0';
            if (precise || seen[0].kind == c.kind) {
                EXPECT_EQ(seen[0].kind, c.kind);
                EXPECT_EQ(seen[0].first, c.first);
                EXPECT_EQ(seen[0].detection, c.detection);
                if (precise) {
                    // With the compact option the kind may agree while the hazard is undecided
                    // from another date, so this date is compared in the precise runs only.
                    EXPECT_EQ(seen[0].pending_from, c.pending_from);
                }
            } else {
                // Nodes that keep only their current value read as unknown after their
                // decided span: less precise, never wrong.
                EXPECT_EQ(seen[0].kind, "PENDING");
            }
            // The summary must show the same word as the one derived from the observer's report,
            // whichever of the outcomes applied.
            EXPECT_NE(summary().find("&nbsp " + seen[0].kind + " &nbsp"), std::string::npos);
        }
}

TEST_F(MonitorRun, AnIncompleteRunSaysSoInBothReports) {
    ASSERT_EQ(start("b\n*\n*\n*\nh = b\n"), 0u);
    step(0, {0});
    // Given before closure, since the closing reports carry it. The quotes and the less-than sign
    // check that the text is escaped for HTML.
    pelidor::monitor_mark_incomplete("t.csv:3: column \"b\": \"x<y\" is not a truth value");
    monitor_closure();
    const std::string notice = "Incomplete run: t.csv:3: column &quot;b&quot;: &quot;x&lt;y&quot; "
                               "is not a truth value";
    EXPECT_NE(report().find(notice), std::string::npos) << report();
    EXPECT_NE(summary().find(notice), std::string::npos);
    // The next run starts complete.
    ASSERT_EQ(start("b\n*\n*\n*\nh = b\n"), 0u);
    step(0, {0});
    monitor_closure();
    // The second run was not marked and its report replaced the first one, so a notice found here
    // would have been carried over from the earlier run.
    EXPECT_EQ(report().find("Incomplete run"), std::string::npos);
}
