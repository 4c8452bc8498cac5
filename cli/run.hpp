// `pelidor run`: drives the PELIDOR block module through the simulation host, exactly as a
// simulator would (dlopen, one-block model named after the configuration, size initialisation,
// one outputs call per trace row, termination), feeding it a recorded trace, and collects the
// verdicts through the module's query table (monitor/block/pelidor_query.h), the program's only
// view of the monitor.
#pragma once

#include "cli/dates.hpp"
#include "trace/reader.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pelidor::cli {

// Exit statuses of the program.
enum : int { EXIT_CLEAN = 0, EXIT_DETECTED = 1, EXIT_USAGE = 2, EXIT_INIT_FAILED = 3 };

struct RunOptions {
    std::string model;                // configuration (model) name
    std::string trace;                // trace path, "-" for standard input
    trace::ReadOptions read;          // format, time column, separator, column and date rules
    std::string json;                 // verdict file; empty: none
    bool variable_step = true;        // solver of the host's model
    bool show_monitor_output = false; // the monitor's own console output goes to stderr
    int progress = -1;                // -1: when stderr is a terminal; 0 off; 1 on
    std::string block_module;         // path of PELIDOR.so; empty: the default search
    DateReading dates;                // how the trace's dates and the time bounds are read
    std::string timeline;             // timeline page; empty: next to the reports; "-": none
    std::string vcd;                  // waveform export; empty: none
};

// One bound as a double and exactly: the decimal text in the trace's units ("13.4") in the
// decimal reading of dates, the hexadecimal binary fraction with --binary-time.
struct Bound {
    double value = 0.0;
    std::string hex;
};

struct Interval {
    bool empty = false;
    bool lower_closed = false;
    bool upper_closed = false;
    Bound lower, upper;
};

// What the monitor said about one hazard.
struct Verdict {
    bool reported = false; // the observer saw it (a run closed before its start date reports none)
    std::string name;
    bool has_description = false;
    std::string description;
    bool detected = false;
    Bound first_occurrence, detection_date; // detected only
    Interval calculus_interval;
    std::vector<Interval> intervals;
};

struct RunResult {
    std::vector<Verdict> verdicts; // declaration order
    long steps = 0;                // major rows
    long minor_steps = 0;
    std::string full_report, summary, dated_full_report, dated_summary;
    bool decimal_dates = false; // dates are exact decimal texts in the trace's units
};

// Runs the command; messages for the user go to err, results to out. Returns the exit status.
int run_command(const RunOptions& options, std::FILE* out, std::FILE* err);

// Shortest text that reads back as the same double.
std::string shortest(double v);

// Text of the status bits of a failed initialisation, one line per bit.
std::vector<std::string> describe_status(uint32_t status, const std::string& model);

// Folder holding the running program (from /proc/self/exe); "" when unknown.
std::string program_folder();

// The block module: given on the command line, next to the program, or the one of the build
// tree the program was built in ("" when none is known).
std::string find_block_module(const std::string& given);

// `pelidor check`: parses the file with the block module's own parser and prints its messages.
int check_command(const std::string& path, const std::string& block_module, std::FILE* out,
                  std::FILE* err);

// `pelidor functions`: the library of the specification language, from the block module.
int functions_command(const std::string& block_module, std::FILE* out, std::FILE* err);

} // namespace pelidor::cli
