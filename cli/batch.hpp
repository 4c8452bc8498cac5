// `pelidor batch`: many traces against one configuration record. Each trace runs as its own
// `pelidor run` in a worker process (the monitor's state is process-wide), with its reports,
// verdicts, JUnit file and console output in its own folder of the output folder; the batch
// then writes one index of every run (HTML table, JSON, JUnit XML with one suite per trace) and
// exits with the worst status of the runs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace pelidor::cli {

struct BatchOptions {
    std::string model;
    std::vector<std::string> traces;   // as given
    std::string from_dir;              // traces: the trace files of this folder
    std::string out_dir;               // required
    int jobs = 0;                      // worker processes; 0: one per processor
    std::vector<std::string> run_args; // options handed to every `pelidor run`
    std::string program;               // the pelidor program; empty: this one
};

// What one run left, read back from its console output and exit status.
struct BatchHazard {
    std::string name, verdict; // detected, clean, pending, none
    std::string first_occurrence, detection_date, pending_from;
};

struct BatchRun {
    std::string trace; // as given
    std::string name;  // its folder in the output folder
    int exit_status = -1;
    int signal = 0;      // the worker died of this signal
    std::string outcome; // clean, detected, pending, incomplete, failed
    std::string message; // why it failed or is incomplete
    double seconds = 0.0;
    std::vector<BatchHazard> hazards;
    std::vector<std::pair<std::string, std::string>> files; // kind, path in the folder
};

// Severity order of exit statuses: 0 < 4 < 1 < 2 < 3; a worker killed by a signal counts as 2.
int worst_status(int a, int b);

// The trace files of a folder (CSV, JSON Lines, MAT, VCD, plain or gzip), sorted by name.
bool traces_in(const std::string& folder, std::vector<std::string>& traces, std::string& error);

// A folder name for each trace: its file name without the trace extensions, made unique.
std::vector<std::string> run_names(const std::vector<std::string>& traces);

// Reads a run's console output into `run` (verdict lines, INCOMPLETE, listed files).
void read_console(const std::string& text, BatchRun& run);

// Runs the batch; messages and progress go to err, the summary to out. Exit status.
int batch_command(const BatchOptions& options, std::FILE* out, std::FILE* err);

// `pelidor batch ...` from the command line (arguments after the command word).
int batch_main(int argc, char** argv);

} // namespace pelidor::cli
