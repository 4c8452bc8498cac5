// `pelidor run`: drives the PELIDOR block module through the simulation host, exactly as a
// simulator would (dlopen, one-block model named after the configuration, size initialisation,
// one outputs call per trace row, termination), feeding it a recorded trace, and collects the
// verdicts through the module's query table (monitor/block/pelidor_query.h), the program's only
// view of the monitor.
#pragma once

#include "cli/dates.hpp"
#include "monitor/block/pelidor_query.h"
#include "trace/reader.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pelidor::cli {

// Exit statuses of the program. A run stopped by a signal exits with 128 + the signal number.
enum : int {
    EXIT_CLEAN = 0,       // every hazard clean
    EXIT_DETECTED = 1,    // at least one hazard detected
    EXIT_USAGE = 2,       // bad usage, bad trace, or an incomplete run (a file not written)
    EXIT_INIT_FAILED = 3, // the monitor could not start
    EXIT_UNDECIDED = 4,   // nothing detected, at least one hazard pending or without verdict
};

// The program's version.
const char* program_version();

struct RunOptions {
    std::string model;                // configuration (model) name
    std::string trace;                // trace path, "-" for standard input
    trace::ReadOptions read;          // format, time column, separator, column and date rules
    std::string json;                 // verdict file; empty: none; "-": standard output
    std::string junit;                // JUnit XML file; empty: none
    std::string out_dir;              // folder of the reports and files; empty: the current one
    bool variable_step = true;        // solver of the host's model
    bool solver_given = false;        // --solver was given (else the record's mode is used)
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
    bool pending = false;                   // not decided on the dates the run saw
    bool detected_at_end = false;           // found by the reading at the end of the run
    Bound first_occurrence, detection_date; // detected only
    Interval calculus_interval;
    std::vector<Interval> intervals;
    bool has_decided_until = false; // how far the monitor decided the formula
    bool decided_closed = false;
    Bound decided_until;
    bool pending_from_closed = false; // pending only: the first date not decided
    Bound pending_from;
};

// How a run ended. Complete: "end_of_trace", "stop_date", "all_detected". Incomplete (the run
// stopped before its input ended or a file of the run was not written whole): "bad_trace",
// "interrupted", "write_failure", "invalid_date", "monitor_failure".
struct RunEnd {
    bool complete = true;
    std::string end = "end_of_trace";
    std::string reason; // incomplete: what happened, naming the file and line
    int signal = 0;     // interrupted: the signal number
};

// Where the verdicts came from.
struct Provenance {
    std::string specification_path, specification_sha256; // sha256 "" when unreadable
    std::string configuration_path;
    int record_line = 0;
    std::vector<std::string> record_fields; // the ten fields after the model name
    std::string trace_path;
    long trace_rows = 0;               // rows read (major and minor)
    std::string first_date, last_date; // as written ("" without a row)
    long last_line = 0;                // line of the last row read
};

struct RunResult {
    std::vector<Verdict> verdicts; // declaration order
    long steps = 0;                // major rows
    long minor_steps = 0;
    std::string full_report, summary, dated_full_report, dated_summary;
    bool decimal_dates = false; // dates are exact decimal texts in the trace's units
    RunEnd ended;
    Provenance provenance;
};

// The text of a date as the console shows it: as written in the decimal reading, the shortest
// double text otherwise.
std::string date_text(const Bound& b, bool decimal_dates);

// The names a trace binds to, by input index (event propositions with their "^").
trace::InputNames input_names(const PelidorDeclarations& d);

// A bound and an interval of the module's records, as the program keeps them.
Bound bound_of(const PelidorBound& b);
Interval interval_of(const PelidorInterval& i);

// The verdict record the module's observer hands over, as the program keeps it.
void read_verdict(const PelidorVerdict& r, Verdict& v);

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
