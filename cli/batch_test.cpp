// pelidor batch: the order of exit statuses, folder names, reading a run's console output, and
// the program on a few traces of the tram example (one per folder, the merged index, the worst
// status).
#include "cli/batch.hpp"
#include "testing/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;
using namespace pelidor::cli;

// The order is not the numeric one, so the table holds each neighbouring pair of it: 0 and 4, 4
// and 1, 1 and 2, 2 and 3. The statuses 130 and 137 follow the shell's 128 plus signal number, and
// come back as 2, not as themselves.
TEST(Batch, WorstStatus) {
    struct Case {
        int a, b, worst;
    };
    const Case cases[] = {
        {0, 0, 0}, {0, 4, 4}, {4, 1, 1},   {1, 0, 1},   {1, 2, 2},
        {2, 3, 3}, {3, 1, 3}, {130, 1, 2}, {0, 137, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
        // Both argument orders must give the same answer, so the worst status of a batch cannot
        // depend on the order in which its runs are combined.
        EXPECT_EQ(worst_status(c.a, c.b), c.worst);
        EXPECT_EQ(worst_status(c.b, c.a), c.worst);
    }
}

TEST(Batch, RunNamesAreUniqueFolderNames) {
    // Three traces share the stem run1 once folders and extensions are gone, so the later ones get
    // _2 and _3 in the order given. Characters such as a space or a semicolon become underscores.
    // The name ".." would lead out of the output folder and is replaced by "trace", while ".csv"
    // keeps its text because stripping it would leave no name.
    const std::vector<std::string> names =
        run_names({"a/run1.csv", "b/run1.csv.gz", "run1.jsonl", "x y;z.vcd", "..", "c/.csv"});
    const std::vector<std::string> expected = {"run1",  "run1_2", "run1_3",
                                               "x_y_z", "trace",  "_csv"};
    EXPECT_EQ(names, expected);
}

TEST(Batch, ReadsTheConsoleOfARun) {
    BatchRun r;
    // One line of each kind, in the order a run could print them. Hazards must keep the order of
    // their lines, and "NO VERDICT early" has its name after two words, not one.
    read_console("DETECTED late first_occurrence=13.4 detection_date=13.8\n"
                 "CLEAN quiet\n"
                 "PENDING open from=59.99\n"
                 "NO VERDICT early\n"
                 "INCOMPLETE bad row at line 101\n"
                 "full report: out/t/tram_report_full.html\n"
                 "summary: out/t/tram_report.html\n",
                 r);
    // The size is asserted, not just expected, because the indexing below would run past the end
    // of a shorter vector.
    ASSERT_EQ(r.hazards.size(), 4u);
    EXPECT_EQ(r.hazards[0].name, "late");
    EXPECT_EQ(r.hazards[0].verdict, "detected");
    EXPECT_EQ(r.hazards[0].first_occurrence, "13.4");
    EXPECT_EQ(r.hazards[0].detection_date, "13.8");
    EXPECT_EQ(r.hazards[1].verdict, "clean");
    EXPECT_EQ(r.hazards[2].verdict, "pending");
    EXPECT_EQ(r.hazards[2].pending_from, "59.99");
    EXPECT_EQ(r.hazards[3].name, "early");
    EXPECT_EQ(r.hazards[3].verdict, "none");
    EXPECT_EQ(r.message, "bad row at line 101");
    ASSERT_EQ(r.files.size(), 2u);
    // The console gives out/t/tram_report_full.html, and the entry keeps the part inside the run's
    // folder.
    EXPECT_EQ(r.files[0].second, "tram_report_full.html");
}

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// Runs `pelidor <args>` in `folder`.
Outcome program(const fs::path& folder, const std::string& args) {
    // The folder and the program are quoted for the shell, but args is pasted as it is so that the
    // shell splits it into words. Both streams go to files in the folder, which are read once the
    // command has ended.
    const std::string command =
        "cd '" + folder.string() + "' && '" PELIDOR_PROGRAM "' " + args + " > .out 2> .err";
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, so the exit code has to be unpacked from it. A command
    // that did not exit normally gives -1, which matches no status expected here.
    Outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, {}, {}};
    std::ifstream out(folder / ".out"), err(folder / ".err");
    o.out.assign(std::istreambuf_iterator<char>(out), {});
    o.err.assign(std::istreambuf_iterator<char>(err), {});
    return o;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(Batch, RunsEachTraceInItsFolderAndMergesTheIndex) {
    const pelidor::testing::ScratchFolder scratch("batch", /*enter=*/false);
    const fs::path& dir = scratch.path();
    const fs::path tram = fs::path(PELIDOR_EXAMPLES) / "tram";
    for (const char* f : {"pelidor.conf", "tram.spec"}) fs::copy_file(tram / f, dir / f);
    fs::create_directories(dir / "traces");
    fs::copy_file(tram / "trace.csv", dir / "traces" / "full.csv");
    std::ifstream in(tram / "trace.csv");
    std::ofstream half(dir / "traces" / "half.csv"), bad(dir / "traces" / "zbad.csv");
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
        if (n <= 3000) half << line << "\n";
        if (n <= 100) bad << line << "\n";
    }
    bad << "100.5,1,0\n";
    // Both files must be closed before the program starts, or rows still in the stream buffers
    // would be missing from what the child process reads.
    half.close();
    bad.close();
    // This file lies among the traces and must be passed over: the progress line below still
    // counts 3.
    scratch.write("traces/notes.md", "not a trace\n");

    const Outcome o = program(dir, "batch tram --from-dir traces --out-dir out -j 2");
    EXPECT_EQ(o.status, 2) << o.err; // the worst: a bad row
    EXPECT_NE(o.err.find("pelidor batch: 3 traces, 2 workers"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("[3/3]"), std::string::npos) << o.err;
    // The whole output is compared, so the runs must be listed in name order even though two
    // workers may finish in another order.
    EXPECT_EQ(o.out, "DETECTED traces/full.csv exit=1\nPENDING traces/half.csv exit=4\n"
                     "INCOMPLETE traces/zbad.csv exit=2\nindex: out/index.html\n"
                     "index json: out/index.json\njunit: out/junit.xml\n");
    for (const char* run : {"full", "half", "zbad"}) {
        SCOPED_TRACE(run);
        for (const char* f : {"tram_report.html", "tram_report_full.html", "verdicts.json",
                              "junit.xml", "console.txt"})
            EXPECT_TRUE(fs::exists(dir / "out" / run / f)) << f;
    }
    const std::string index = scratch.read("out/index.json");
    EXPECT_NE(index.find("\"exit_status\": 2"), std::string::npos);
    EXPECT_NE(index.find("{\"name\": \"alarm_too_late\", \"verdict\": \"detected\", "
                         "\"first_occurrence\": \"32\", \"detection_date\": \"32.4\""),
              std::string::npos)
        << index;
    EXPECT_NE(index.find("zbad.csv:102"), std::string::npos) << index;
    const std::string junit = scratch.read("out/junit.xml");
    // The space after the tag name keeps an enclosing <testsuites> element out of the count.
    EXPECT_EQ(count(junit, "<testsuite "), 3u);
    for (const char* run : {"full", "half", "zbad"})
        EXPECT_NE(junit.find("<testsuite name=\"" + std::string(run) + "\""), std::string::npos);
    const std::string html = scratch.read("out/index.html");
    EXPECT_NE(html.find("<a href=\"full/tram_report.html\">summary</a>"), std::string::npos);

    // Without the bad trace the worst is a detection; a missing trace is refused up front.
    EXPECT_EQ(program(dir, "batch tram traces/half.csv traces/full.csv --out-dir out2").status, 1);
    const Outcome missing = program(dir, "batch tram traces/none.csv --out-dir out3");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("traces/none.csv: no such trace file"), std::string::npos);
    // The output folder must not exist: the missing trace is found before anything is created.
    EXPECT_FALSE(fs::exists(dir / "out3"));
}

TEST(Batch, AWorkerThatDiesIsAFailedRun) {
    const pelidor::testing::ScratchFolder scratch("batch_crash", /*enter=*/false);
    const fs::path& dir = scratch.path();
    // The script stands in for the program and kills itself, so whatever arguments the batch hands
    // over have no effect.
    scratch.write("crash.sh", "#!/bin/sh\nkill -SEGV $$\n");
    fs::permissions(dir / "crash.sh", fs::perms::owner_all);
    scratch.write("a.csv", "time,p\n0,1\n");
    BatchOptions options;
    options.model = "m";
    options.traces = {(dir / "a.csv").string()};
    options.out_dir = (dir / "out").string();
    options.program = (dir / "crash.sh").string();
    options.jobs = 1;
    // The batch is called in this process, not through the shell, and its messages go to temporary
    // files that are dropped unread. What the test checks is the status and the index files.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(batch_command(options, out, err), 2);
    std::fclose(out);
    std::fclose(err);
    const std::string index = scratch.read("out/index.json");
    EXPECT_NE(index.find("\"outcome\": \"failed\""), std::string::npos) << index;
    EXPECT_NE(index.find("the worker died of signal 11"), std::string::npos) << index;
    const std::string junit = scratch.read("out/junit.xml");
    EXPECT_NE(junit.find("<error type=\"failed\" message=\"the worker died of signal 11\"/>"),
              std::string::npos)
        << junit;
}
