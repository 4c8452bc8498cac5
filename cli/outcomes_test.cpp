// What a run of the pelidor program tells a pipeline: the verdicts at the end of the trace
// (CLEAN, PENDING, DETECTED), the exit statuses, incomplete runs in every output, verdicts
// printed as the rows arrive, the verdict file on standard output, the JUnit suite, the output
// folder and dated copies that never replace one another.
#include "cli/program_runner.hpp"
#include "testing/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pelidor::cli::program_test;

namespace {

// b holds at 35 only; each s_* proposition holds where its name says; dates 0 to 40.
constexpr const char* ENDS_SPEC = "b\n"
                                  "s_none\n"
                                  "s_early\n"
                                  "s_gap\n"
                                  "s_late\n"
                                  "s_tail\n"
                                  "*\n*\n*\n"
                                  "open_window = b & (! (F[0,10] s_none)) %still open%\n"
                                  "satisfied_early = b & (! (F[0,10] s_early))\n"
                                  "violated_early = b & (! (G[0,10] s_gap))\n"
                                  "not_reached = b & (F[5,10] s_none)\n"
                                  "past_only = b & (P[0,5] s_none)\n"
                                  "nested = b & (! (F[0,10] (G[0,2] s_late)))\n"
                                  "nested_open = b & (! (F[0,10] (G[0,2] s_tail)))\n"
                                  "no_simple_reading = b & (s_none U[0,10] b)\n"
                                  "at_a_step = Top b\n";

// The trace of ENDS_SPEC: s_early holds on [38, 39[, s_gap everywhere but [37, 38[, s_late on
// [37, 41[, s_tail on [39, 41[.
std::string ends_trace(int last = 40) {
    std::string t = "time,b,s_none,s_early,s_gap,s_late,s_tail\n";
    for (int d = 0; d <= last; ++d) {
        auto in = [&](int from, int to) { return d >= from && d < to ? ",1" : ",0"; };
        t += std::to_string(d) + (d == 35 ? ",1" : ",0") + ",0" + in(38, 39) +
             (d == 37 ? ",0" : ",1") + in(37, 41) + in(39, 41) + "\n";
    }
    return t;
}

constexpr const char* CONF = "ends 0 none nogarb ends.spec ends Verbose VS 0 0 0\n"
                             "clean 0 none nogarb clean.spec clean quiet VS 0 0 0\n"
                             "pend 0 none nogarb pend.spec pend quiet VS 0 0 0\n"
                             "late 1000 none nogarb clean.spec late quiet VS 0 0 0\n"
                             "fixed 0 none nogarb clean.spec fixed quiet FS 0 0 0\n";

class OutcomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_.emplace("outcomes", /*enter=*/false);
        dir_ = scratch_->path();
        write_file(dir_ / "pelidor.conf", CONF);
        write_file(dir_ / "ends.spec", ENDS_SPEC);
        // "é" in Latin-1, as a description written in an 8-bit code page.
        write_file(dir_ / "clean.spec", "b\n*\n*\n*\nh = b %caf\xe9 b%\n");
        write_file(dir_ / "pend.spec", "b\n*\n*\n*\nh = (! b) & (! (F[0,10] b))\n");
        write_file(dir_ / "ends.csv", ends_trace());
        write_file(dir_ / "quiet.csv", "time,b\n0,0\n1,0\n2,0\n");
    }
    Outcome run(const std::vector<std::string>& args, const std::string& input = {}) {
        return run_program(dir_, args, input, "-");
    }
    std::string file(const std::string& name) { return read_file(dir_ / name); }
    std::optional<pelidor::testing::ScratchFolder> scratch_;
    fs::path dir_;
};

// Runs python3 with a script on the files (sys.argv[1:]): its exit status (127 when python3
// is missing) and its output.
std::pair<int, std::string> python(const std::string& script, const std::vector<fs::path>& files) {
    std::string command = "python3 -c '" + script + "'";
    for (const fs::path& f : files) command += " '" + f.string() + "'";
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

} // namespace

TEST_F(OutcomeTest, EndOfTraceGivesCleanPendingOrDetected) {
    Outcome o = run({"run", "ends", "ends.csv", "--json", "v.json"});
    EXPECT_EQ(o.status, 1) << o.err;
    // The detection at a step comes first, the others follow in declaration order.
    EXPECT_EQ(o.out.substr(0, o.out.find("full report:")),
              "DETECTED at_a_step first_occurrence=35 detection_date=35\n"
              "PENDING open_window from=35\n"
              "CLEAN satisfied_early\n"
              "DETECTED violated_early first_occurrence=35 detection_date=40\n"
              "PENDING not_reached from=35\n"
              "CLEAN past_only\n"
              "CLEAN nested\n"
              "PENDING nested_open from=35\n"
              "PENDING no_simple_reading from=35\n");
    const std::string json = file("v.json");
    EXPECT_TRUE(contains(json, "\"complete\": true,\n  \"end\": \"end_of_trace\",")) << json;
    EXPECT_TRUE(contains(json, "\"name\": \"open_window\",\n      \"description\": \" still "
                               "open \",\n      \"verdict\": \"pending\","))
        << json;
    EXPECT_TRUE(contains(json, "\"pending_from\": {\"value\": 35, \"exact\": \"35\", "
                               "\"closed\": true},"))
        << json;
    // Every hazard says how far it was decided.
    std::size_t decided = 0;
    for (std::size_t at = json.find("\"decided_until\": {"); at != std::string::npos;
         at = json.find("\"decided_until\": {", at + 1))
        ++decided;
    EXPECT_EQ(decided, 9u) << json;
    // The summary shows the pending ones in their own word.
    const std::string summary = file("ends.html");
    EXPECT_TRUE(contains(summary, "&nbsp PENDING &nbsp")) << summary;
    EXPECT_FALSE(contains(summary, "Incomplete run"));
    // The timeline badge says pending too.
    EXPECT_TRUE(contains(file("ends_timeline.html"), "\"name\":\"open_window\",\"alias\":false,"
                                                     "\"hazard\":0,\"verdict\":\"pending\""));
}

TEST_F(OutcomeTest, ExitStatusSaysWhatHappened) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* out; // a line of standard output ("" none expected)
        const char* err; // part of standard error
    };
    const Case cases[] = {
        {"every hazard clean", {"run", "clean", "quiet.csv"}, 0, "CLEAN h\n", ""},
        {"a hazard detected", {"run", "ends", "ends.csv"}, 1, "DETECTED at_a_step", ""},
        {"bad usage", {"run", "clean"}, 2, "", "run takes a model name and a trace file"},
        {"bad trace row", {"run", "clean", "-"}, 2, "INCOMPLETE <stdin>:3: column \"b\"", ""},
        {"solver against the record",
         {"run", "clean", "quiet.csv", "--solver", "fixed"},
         2,
         "",
         "--solver fixed contradicts the record for clean (./pelidor.conf, line 2), whose time "
         "mode VS selects variable-step mode"},
        {"the record's mode when --solver is left out",
         {"run", "fixed", "quiet.csv", "--json", "-"},
         0,
         "\"solver\": \"fixed\"",
         ""},
        {"no record: the monitor cannot start", {"run", "none", "quiet.csv"}, 3, "", "0x008"},
        {"pending at the end", {"run", "pend", "quiet.csv"}, 4, "PENDING h from=0\n", ""},
        {"every row before the start date", {"run", "late", "quiet.csv"}, 4, "NO VERDICT h\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(c.args, "time,b\n0,0\n1,maybe\n");
        EXPECT_EQ(o.status, c.status) << o.err << o.out;
        EXPECT_TRUE(contains(o.out, c.out)) << o.out;
        EXPECT_TRUE(contains(o.err, c.err)) << o.err;
    }
    // The statuses are documented.
    const std::string help = run({"run", "--help"}).out;
    EXPECT_TRUE(contains(help, "4 nothing detected but at least one hazard\npending")) << help;
    EXPECT_TRUE(contains(help, "128+N stopped by signal N")) << help;
    EXPECT_EQ(run({"--version"}).out.rfind("pelidor ", 0), 0u);
}

// Each cause of an incomplete run: reports closed with the notice, the verdict file with
// "complete": false, INCOMPLETE on the console, exit 2.
TEST_F(OutcomeTest, IncompleteRunsSaySoEverywhere) {
    struct Case {
        const char* what;
        std::string trace;
        std::vector<std::string> options;
        void (*prepare)(const fs::path& dir);
        const char* end;    // in the verdict file
        const char* reason; // INCOMPLETE line and notice
        bool summary_notice;
    };
    const std::string head = "time,b\n0,0\n1,0\n";
    const Case cases[] = {
        {"bad row",
         head + "2,maybe\n3,0\n",
         {},
         [](const fs::path&) {},
         "bad_trace",
         "t.csv:4: column \"b\": \"maybe\" is neither",
         true},
        // Read as 0 by the monitor's exact dates, so not after the date before: refused at its
        // row instead of stopping the monitor behind the program's back.
        {"subnormal date",
         "time,b\n0,0\n1e-320,0\n1,0\n",
         {"--binary-time"},
         [](const fs::path&) {},
         "bad_trace",
         "t.csv:3: column 1: time 1e-320 is too close to 0",
         true},
        {"summary on a full disk",
         head,
         {},
         [](const fs::path& dir) { fs::create_symlink("/dev/full", dir / "clean.html"); },
         "write_failure",
         "cannot write ./clean.html: No space left on device; last line read: t.csv:3",
         false},
        {"result file in a missing folder",
         head,
         {"--junit", "nofolder/j.xml"},
         [](const fs::path&) {},
         "write_failure",
         "cannot write nofolder/j.xml: No such file or directory; last line read: t.csv:3",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f : {"clean.html", "clean_full.html", "v.json"}) fs::remove(dir_ / f);
        c.prepare(dir_);
        write_file(dir_ / "t.csv", c.trace);
        std::vector<std::string> args = {"run", "clean", "t.csv", "--json", "v.json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome o = run(args);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_TRUE(contains(o.out, std::string("INCOMPLETE ") + c.reason)) << o.out;
        const std::string notice = "Incomplete run: ";
        const std::string full = file("clean_full.html");
        EXPECT_TRUE(contains(full, notice)) << full;
        EXPECT_TRUE(contains(full, "End.")) << "the report is closed";
        if (c.summary_notice) {
            EXPECT_TRUE(contains(file("clean.html"), notice));
        }
        const std::string json = file("v.json");
        EXPECT_TRUE(contains(json, "\"complete\": false,")) << json;
        EXPECT_TRUE(contains(json, std::string("\"end\": \"") + c.end + "\"")) << json;
        fs::remove(dir_ / "clean.html");
    }
}

TEST_F(OutcomeTest, ProgressShowsTheShareReadAndTheTimeLeft) {
    std::string trace = "time,b\n";
    for (int i = 0; i < 20000; ++i) trace += std::to_string(i) + ",0\n";
    write_file(dir_ / "long.csv", trace);
    Outcome o = run({"run", "clean", "long.csv", "--progress"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(contains(o.err, "%, 16384 steps, time 16383, about ")) << o.err;
    EXPECT_TRUE(contains(o.err, " s left")) << o.err;
    // A pipe has no size: steps and time only.
    o = run({"run", "clean", "-", "--progress"}, trace);
    EXPECT_TRUE(contains(o.err, "pelidor: 16384 steps, time 16383")) << o.err;
    EXPECT_FALSE(contains(o.err, "left")) << o.err;
}

namespace {

// The program running with its standard input and output on pipes.
class LiveRun {
public:
    LiveRun(const fs::path& folder, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(folder.c_str()) != 0) ::_exit(127);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int err =
                ::open((folder / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            for (int fd : {in[0], in[1], out[0], out[1], err}) ::close(fd);
            std::vector<char*> argv{const_cast<char*>(PELIDOR_PROGRAM)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(PELIDOR_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~LiveRun() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    void write(const std::string& text) {
        ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        ::close(to_);
        to_ = -1;
    }
    // The next line of standard output; "" when none came (the program ended, or nothing
    // within a minute: a safety net against a hang, not a measure of speed).
    std::string line() {
        for (;;) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string l = pending_.substr(0, end + 1);
                pending_.erase(0, end + 1);
                return l;
            }
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return {};
            char buffer[4096];
            const ssize_t n = ::read(from_, buffer, sizeof buffer);
            if (n <= 0) return {};
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void close_output() {
        ::close(from_);
        from_ = -1;
    }
    void signal(int s) { ::kill(pid_, s); }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
};

} // namespace

TEST_F(OutcomeTest, DetectionsShowAtTheirRowOnALiveFeed) {
    LiveRun live(dir_, {"run", "ends", "-"});
    const std::string trace = ends_trace(40);
    const std::size_t row36 = trace.find("\n36,") + 1; // the row after the detecting one
    live.write(trace.substr(0, row36));
    // The feed has not ended (rows 36 to 40 are still to come): the detection is out already.
    EXPECT_EQ(live.line(), "DETECTED at_a_step first_occurrence=35 detection_date=35\n");
    live.write(trace.substr(row36));
    live.close_input();
    EXPECT_EQ(live.line(), "PENDING open_window from=35\n");
    EXPECT_EQ(live.wait(), 1);

    // A reader that goes away after the first line (| head -1) does not cut the run short.
    fs::remove(dir_ / "ends_full.html");
    LiveRun gone(dir_, {"run", "ends", "-"});
    gone.write(trace.substr(0, row36));
    EXPECT_EQ(gone.line().rfind("DETECTED at_a_step", 0), 0u);
    gone.close_output();
    gone.write(trace.substr(row36));
    gone.close_input();
    EXPECT_EQ(gone.wait(), 1);
    EXPECT_TRUE(contains(file("ends_full.html"), "End.")) << "the reports are closed";
}

TEST_F(OutcomeTest, SignalsEndTheRunAsIncomplete) {
    for (int s : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(s);
        LiveRun live(dir_, {"run", "ends", "-", "--json", "v.json"});
        const std::string trace = ends_trace(40);
        live.write(trace.substr(0, trace.find("\n36,") + 1));
        // Once a verdict is out the run is being driven: the signal meets the program's handler.
        ASSERT_EQ(live.line().rfind("DETECTED at_a_step", 0), 0u);
        live.signal(s);
        const char* name = s == SIGINT ? "SIGINT" : "SIGTERM";
        const std::string reason =
            std::string("interrupted by ") + name + "; last line read: <stdin>:37";
        std::string out;
        for (std::string l = live.line(); !l.empty(); l = live.line()) out += l;
        EXPECT_EQ(live.wait(), 128 + s);
        EXPECT_TRUE(contains(out, "INCOMPLETE " + reason + "\n")) << out;
        const std::string notice = "Incomplete run: interrupted by " + std::string(name) +
                                   "; last line read: &lt;stdin&gt;:37";
        EXPECT_TRUE(contains(file("ends.html"), notice));
        EXPECT_TRUE(contains(file("ends_full.html"), notice));
        const std::string json = file("v.json");
        EXPECT_TRUE(contains(json, "\"complete\": false,\n  \"end\": \"interrupted\",")) << json;
    }
}

TEST_F(OutcomeTest, VerdictFileOnStandardOutputAndJUnitParse) {
    write_file(dir_ / "bad.csv", ends_trace(36) + "37,0,0,0,zero,0,0\n");
    // The verdict file's outline, then the suite's: per test case in declaration order
    // F failure, S skipped, E error, . passed, then the suite's counts.
    const char* const outline =
        "import json, sys, xml.etree.ElementTree as E\n"
        "d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
        "print(d[\"complete\"], d[\"end\"], d[\"trace\"][\"rows\"], "
        "len(d[\"specification\"][\"sha256\"]), d[\"version\"] != \"\")\n"
        "s = E.parse(sys.argv[2]).getroot().find(\"testsuite\")\n"
        "kinds = \"\"\n"
        "for c in s.findall(\"testcase\"):\n"
        "    k = [x.tag for x in c if x.tag != \"system-out\"]\n"
        "    kinds += {\"failure\": \"F\", \"skipped\": \"S\", \"error\": \"E\"}[k[0]] if k else "
        "\".\"\n"
        "print(kinds, s.get(\"tests\"), s.get(\"failures\"), s.get(\"errors\"), "
        "s.get(\"skipped\"))\n";
    struct Case {
        const char* trace;
        const char* expected;
    };
    // Declaration order: open_window, satisfied_early, violated_early, not_reached, past_only,
    // nested, nested_open, no_simple_reading, at_a_step.
    const Case cases[] = {{"ends.csv", "True end_of_trace 41 64 True\nS.FS..SSF 9 2 0 4\n"},
                          {"bad.csv", "False bad_trace 37 64 True\nEEEEEEEEF 9 1 8 0\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        Outcome o = run({"run", "ends", c.trace, "--json", "-", "--junit", "j.xml"});
        // Standard output holds the verdict file alone; the console lines went to stderr.
        write_file(dir_ / "v.json", o.out);
        EXPECT_TRUE(contains(o.err, "PENDING open_window from=35\n") ||
                    contains(o.err, "INCOMPLETE"))
            << o.err;
        const auto [status, parsed] = python(outline, {dir_ / "v.json", dir_ / "j.xml"});
        if (status == 127) GTEST_SKIP() << "python3 is needed to parse the files";
        EXPECT_EQ(status, 0) << parsed;
        EXPECT_EQ(parsed, c.expected);
    }
    // Descriptions that are not UTF-8 are read as Latin-1: both files stay valid UTF-8.
    Outcome o = run({"run", "clean", "quiet.csv", "--json", "c.json", "--junit", "c.xml"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python("import json, sys, xml.etree.ElementTree as E\n"
                     "print(json.load(open(sys.argv[1], encoding=\"utf-8\"))[\"hazards\"][0]"
                     "[\"description\"].strip())\n"
                     "print(E.parse(sys.argv[2]).getroot().find(\".//system-out\").text.strip())",
                     {dir_ / "c.json", dir_ / "c.xml"})
                  .second,
              "caf\xc3\xa9 b\ncaf\xc3\xa9 b\n");
}

namespace {

// The date stamp of dated copies for a local time.
std::string stamp_at(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char s[64];
    std::snprintf(s, sizeof s, "%d_%02d_%02d_%dh_%dmin_%ds", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return s;
}

std::set<std::string> dated_copies(const fs::path& dir, const std::string& report) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(report + "_2", 0) == 0) names.insert(n);
    }
    return names;
}

} // namespace

TEST_F(OutcomeTest, OutputFolderAndDatedCopiesThatNeverCollide) {
    // Everything in the output folder, created with its parents.
    Outcome o = run({"run", "clean", "quiet.csv", "--out-dir", "out/a", "--json", "v.json"});
    EXPECT_EQ(o.status, 0) << o.err;
    const fs::path out = dir_ / "out" / "a";
    for (const char* f : {"clean.html", "clean_full.html", "clean_timeline.html", "v.json",
                          "alias_description_map.txt"})
        EXPECT_TRUE(fs::exists(out / f)) << f;
    EXPECT_EQ(dated_copies(out, "clean").size(), 2u);
    EXPECT_FALSE(fs::exists(dir_ / "clean.html"));
    // The summary links to the full report beside it.
    EXPECT_TRUE(contains(read_file(out / "clean.html"), "href=\"./clean_full.html#form_0\""));
    EXPECT_TRUE(contains(o.out, "verdicts: out/a/v.json\n")) << o.out;

    // Names taken for the seconds to come: the copies take a suffix and leave them alone.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 30; ++t) {
        write_file(dir_ / ("clean_" + stamp_at(t) + ".html"), "taken");
        write_file(dir_ / ("clean_" + stamp_at(t) + "_full.html"), "taken");
    }
    o = run({"run", "clean", "quiet.csv"});
    EXPECT_EQ(o.status, 0) << o.err;
    const std::size_t at = o.out.find("dated copies: ");
    ASSERT_NE(at, std::string::npos) << o.out;
    const std::string listed = o.out.substr(at, o.out.find('\n', at) - at);
    EXPECT_TRUE(contains(listed, "_2_full.html ") && contains(listed, "_2.html")) << listed;
    std::size_t untouched = 0;
    for (const std::string& n : dated_copies(dir_, "clean"))
        untouched += read_file(dir_ / n) == "taken";
    EXPECT_EQ(untouched, 60u);

    // Two runs at once into one folder keep both pairs.
    const fs::path shared = dir_ / "shared";
    pid_t pids[2];
    for (pid_t& pid : pids) {
        pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (::chdir(dir_.c_str()) != 0 || null < 0) ::_exit(127);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(PELIDOR_PROGRAM, PELIDOR_PROGRAM, "run", "clean", "quiet.csv", "--out-dir",
                    "shared", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(dated_copies(shared, "clean").size(), 4u);
}
