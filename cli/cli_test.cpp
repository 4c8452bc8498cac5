// The pelidor console program: the trace reader on its own, then the program as a user runs it
// (a child process in a scratch folder holding the tram example), checking its output, its
// verdict file and its exit status.
#include "cli/run.hpp"
#include "cli/trace.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace pelidor::cli;

namespace {

fs::path scratch_folder(const std::string& tag) {
    fs::path p =
        fs::temp_directory_path() / ("pelidor_cli_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Declarations of a small specification: two propositions (the second an event), one
// unnamed entry, two signals.
InputNames small_names() {
    InputNames n;
    n.propositions = {"door", "", "button^"};
    n.signals = {"speed", "temp"};
    return n;
}

struct ReadOutcome {
    bool opened = false, bound = false;
    std::string error;
    std::vector<std::vector<double>> rows;
    std::vector<bool> minor;
};

ReadOutcome read_trace(const std::string& text, bool variable_step = true) {
    static int counter = 0;
    fs::path dir = scratch_folder("reader");
    fs::path file = dir / ("t" + std::to_string(counter++) + ".csv");
    write_file(file, text);
    ReadOutcome r;
    TraceReader reader;
    r.opened = reader.open(file.string(), r.error);
    if (r.opened) r.bound = reader.bind(small_names(), variable_step, r.error);
    if (r.bound) {
        std::vector<double> values(reader.width(), 0.0);
        bool minor = false;
        int got;
        while ((got = reader.next(values.data(), minor, r.error)) > 0) {
            r.rows.push_back(values);
            r.minor.push_back(minor);
        }
        if (got < 0) r.bound = false;
    }
    // Messages name the file; tests compare what follows it.
    const std::string prefix = file.string();
    if (r.error.compare(0, prefix.size(), prefix) == 0) r.error = r.error.substr(prefix.size());
    fs::remove_all(dir);
    return r;
}

} // namespace

TEST(TraceReader, MapsColumnsByNameInAnyOrder) {
    ReadOutcome r = read_trace("time, temp ,button,door,speed,minor\r\n"
                               "0,20,TRUE,false,1.5,0\r\n"
                               "\n"
                               "0.5,21,0.7,-1,2,1\n"
                               "1e0,22,False,True,3,0\n");
    ASSERT_TRUE(r.bound) << r.error;
    ASSERT_EQ(r.rows.size(), 3u);
    // [time, door, (unnamed), button^, speed, temp]
    EXPECT_EQ(r.rows[0], (std::vector<double>{0, 0, 0, 1, 1.5, 20}));
    EXPECT_EQ(r.rows[1], (std::vector<double>{0.5, -1, 0, 0.7, 2, 21})); // the block truncates
    EXPECT_EQ(r.rows[2], (std::vector<double>{1, 1, 0, 0, 3, 22}));
    EXPECT_EQ(r.minor, (std::vector<bool>{false, true, false}));
}

TEST(TraceReader, EventPropositionColumnMayCarryItsCaret) {
    ReadOutcome r = read_trace("time,door,button^,speed,temp\n0,1,1,0,0\n");
    ASSERT_TRUE(r.bound) << r.error;
    EXPECT_EQ(r.rows.at(0)[3], 1.0);
}

TEST(TraceReader, RejectsBadTracesWithTheLine) {
    struct Case {
        const char* text;
        bool variable_step;
        const char* error; // after the file name
    };
    const Case cases[] = {
        {"", true, ": the trace is empty (no header line)"},
        {"time,door,button,speed,temp\n", true, ":1: the trace holds no step after its header"},
        {" \n", true, ":1: the header line is empty (expected time,<input>,...)"},
        {"date,door,button,speed,temp\n0,0,0,0,0\n", true,
         ":1: the first column must be \"time\", not \"date\""},
        {"time,door,,speed,temp\n", true, ":1: column 3 has no name"},
        {"time,door,door,speed,temp\n", true, ":1: column \"door\" appears twice"},
        {"time,door,button,button^,speed,temp\n", true,
         ":1: column \"button^\" feeds an input that another column already feeds"},
        {"time,door,button,speed,temp,wheel\n", true,
         ":1: column \"wheel\" names no declared proposition or signal"},
        {"time,door^,button,speed,temp\n", true,
         ":1: column \"door^\" names no declared proposition or signal"},
        {"time,door,button,speed\n", true, ":1: declared signal \"temp\" has no column"},
        {"time,button,speed,temp\n", true, ":1: declared proposition \"door\" has no column"},
        {"time,door,button,speed,temp\n0,0,0,0,0\n1,0,0,0\n", true,
         ":3: 4 cells, the header names 5 columns"},
        {"time,door,button,speed,temp\n0,0,0,fast,0\n", true,
         ":2: column \"speed\": \"fast\" is not a number"},
        {"time,door,button,speed,temp\n0,0,0,true,0\n", true,
         ":2: column \"speed\": \"true\" is not a number"},
        {"time,door,button,speed,temp\n0,maybe,0,0,0\n", true,
         ":2: column \"door\": \"maybe\" is neither a number nor true/false"},
        {"time,door,button,speed,temp\n0,nan,0,0,0\n", true,
         ":2: column \"door\": \"nan\" is not a truth value"},
        {"time,door,button,speed,temp\n0,0,,0,0\n", true, ":2: column \"button\": empty cell"},
        {"time,door,button,speed,temp\n0,0,0,1.5x,0\n", true,
         ":2: column \"speed\": \"1.5x\" is not a number"},
        {"time,door,button,speed,temp\ninf,0,0,0,0\n", true,
         ":2: time \"inf\" is not a finite number"},
        {"time,door,button,speed,temp\n0,0,0,0,0\n1,0,0,0,0\n1,0,0,0,0\n", true,
         ":4: time 1 does not increase: the previous major step was at 1"},
        {"time,door,button,speed,temp\n0,0,0,0,0\n2,0,0,0,0\n1,0,0,0,0\n", true,
         ":4: time 1 does not increase: the previous major step was at 2"},
        {"time,door,button,speed,temp,minor\n0,0,0,0,0,0\n0,0,0,0,0,1\n", true,
         ":3: time 0 does not increase: the previous major step was at 0"},
        {"time,door,button,speed,temp,minor\n0,0,0,0,0,2\n", true,
         ":2: column \"minor\": \"2\" is neither 0 nor 1"},
        {"time,door,button,speed,temp,minor\n0,0,0,0,0,1\n", false,
         ":2: a minor time step needs a variable-step solver (--solver variable)"},
    };
    for (const Case& c : cases) {
        ReadOutcome r = read_trace(c.text, c.variable_step);
        EXPECT_FALSE(r.bound) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
    }
}

TEST(TraceReader, TimeChecksFollowTheSolver) {
    // A minor step between two major steps may lie anywhere after the last major one; a fixed
    // step solver does not look at the dates at all.
    ReadOutcome v = read_trace("time,door,button,speed,temp,minor\n"
                               "0,0,0,0,0,0\n0.4,0,0,0,0,1\n0.2,0,0,0,0,1\n0.4,0,0,0,0,0\n");
    EXPECT_TRUE(v.bound) << v.error;
    ReadOutcome f =
        read_trace("time,door,button,speed,temp\n0,0,0,0,0\n0,0,0,0,0\n-1,0,0,0,0\n", false);
    EXPECT_TRUE(f.bound) << f.error;
    EXPECT_EQ(f.rows.size(), 3u);
}

TEST(TraceReader, AnInputDeclaredAsMinorIsAnInput) {
    InputNames n;
    n.propositions = {"minor"};
    fs::path dir = scratch_folder("minor");
    write_file(dir / "t.csv", "time,minor\n0,1\n");
    TraceReader reader;
    std::string error;
    ASSERT_TRUE(reader.open((dir / "t.csv").string(), error));
    ASSERT_TRUE(reader.bind(n, true, error)) << error;
    double values[2] = {0, 0};
    bool minor = true;
    EXPECT_EQ(reader.next(values, minor, error), 1);
    EXPECT_FALSE(minor);
    EXPECT_EQ(values[1], 1.0);
    fs::remove_all(dir);
}

TEST(Status, DecodesEveryBit) {
    auto lines = describe_status(0x104 | 0x1000, "tram");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "0x004 no pelidor.conf found, or no record for \"tram\"");
    EXPECT_EQ(lines[1], "0x100 the specification file is missing or does not parse");
    EXPECT_EQ(lines[2], "0x1000 unknown status bits");
}

TEST(Numbers, ShortestTextReadsBack) {
    for (double v : {0.0, 0.01, 1e300, -2.5, 0.1 + 0.2}) {
        EXPECT_EQ(std::strtod(shortest(v).c_str(), nullptr), v);
    }
    EXPECT_EQ(shortest(0.5), "0.5");
}
