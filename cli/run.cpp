#include "cli/run.hpp"

#include "cli/console.hpp"
#include "cli/json.hpp"
#include "cli/junit.hpp"
#include "cli/pictures.hpp"
#include "cli/sha256.hpp"
#include "cli/trace.hpp"
#include "monitor/block/pelidor_query.h"
#include "platform/host/host.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PELIDOR_VERSION
#define PELIDOR_VERSION "0.9"
#endif

#ifndef PELIDOR_BUILD_BLOCK_MODULE
#define PELIDOR_BUILD_BLOCK_MODULE ""
#endif

namespace pelidor::cli {
namespace {

bool file_exists(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

// The path without "." and ".." steps (as given when it cannot be resolved).
std::string resolved(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return path;
    std::string s = r;
    std::free(r);
    return s;
}

// Without PELIDOR, the program's own data folder is the installation folder.
void default_installation_folder() {
    if (std::getenv("PELIDOR") != nullptr) return;
    const std::string folder = program_folder();
    if (folder.empty()) return;
    for (const char* rel : {"/data", "/../share/pelidor"}) {
        if (file_exists(folder + rel + "/pelidor.jpg")) {
            ::setenv("PELIDOR", resolved(folder + rel).c_str(), 1);
            return;
        }
    }
}

// Models kept for the whole process (see BlockRun::load), reachable to the end.
std::vector<host::Model*>& kept_models() {
    static std::vector<host::Model*>* models = new std::vector<host::Model*>;
    return *models;
}

// The PELIDOR block in a one-block model named after the configuration, and the query table of
// the module the host loaded it from.
class BlockRun {
public:
    // Loads the module; false with the message in error.
    bool load(const RunOptions& options, std::string& error) {
        const std::string path = find_block_module(options.block_module);
        if (path.empty() || !file_exists(path)) {
            error = "block module PELIDOR.so not found" + (path.empty() ? "" : ": " + path);
            return false;
        }
        // The model stays for the whole process: what the monitor keeps for the process (its
        // pools) stays referenced by the loaded module until the program exits.
        model_ =
            new host::Model(options.model, options.variable_step ? host::SolverMode::variable_step
                                                                 : host::SolverMode::fixed_step);
        kept_models().push_back(model_);
        block_ = model_->add_block(path, "PELIDOR");
        if (block_ < 0) {
            error = model_->error();
            return false;
        }
        auto entry =
            reinterpret_cast<pelidor_query_fn>(model_->symbol(block_, PELIDOR_QUERY_SYMBOL));
        query_ = entry ? entry() : nullptr;
        if (!query_ || query_->version != PELIDOR_QUERY_VERSION ||
            query_->size < sizeof(PelidorQuery)) {
            error = path + " is not a PELIDOR block module (no " + PELIDOR_QUERY_SYMBOL +
                    " entry of version " + std::to_string(PELIDOR_QUERY_VERSION) + ")";
            query_ = nullptr;
            return false;
        }
        return true;
    }
    ~BlockRun() {
        if (query_) query_->set_observer(nullptr, nullptr);
        if (query_) pictures_end(*query_);
    }

    const PelidorQuery& query() const { return *query_; }
    host::Model& model() { return *model_; }
    int block() const { return block_; }

private:
    host::Model* model_ = nullptr; // deliberately kept (see load)
    int block_ = -1;
    const PelidorQuery* query_ = nullptr;
};

// What the verdict observer fills, and where it says a detection as it happens.
struct Observed {
    std::vector<Verdict>* verdicts = nullptr;
    std::FILE* live = nullptr; // DETECTED lines at the step that detects
    bool decimal = false;
};

void print_detected(std::FILE* out, const Verdict& v, bool decimal) {
    std::fprintf(out, "DETECTED %s first_occurrence=%s detection_date=%s\n", v.name.c_str(),
                 date_text(v.first_occurrence, decimal).c_str(),
                 date_text(v.detection_date, decimal).c_str());
}

// Detected at a step, so its line was printed then.
bool shown_live(const Verdict& v) {
    return v.reported && v.detected && !v.detected_at_end;
}

// The one channel verdicts arrive by.
void observe(const PelidorVerdict* r, void* user) {
    Observed& o = *static_cast<Observed*>(user);
    auto& verdicts = *o.verdicts;
    if (r->position < 0) return;
    const auto k = static_cast<std::size_t>(r->position);
    if (k >= verdicts.size()) verdicts.resize(k + 1);
    Verdict& v = verdicts[k];
    read_verdict(*r, v);
    if (o.live && shown_live(v)) {
        print_detected(o.live, v, o.decimal);
        std::fflush(o.live);
    }
}

// Progress on standard error for long runs, when it is a terminal or asked for: with a regular
// file, the share read and the time left.
class Progress {
public:
    // The first check shows at once; later ones at most four times a second.
    explicit Progress(bool on)
        : on_(on), start_(std::chrono::steady_clock::now()),
          last_(start_ - std::chrono::seconds(1)) {}
    void tick(const TraceReader& trace, double t) {
        if (!on_ || (trace.rows() & 0x3fff) != 0) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        shown_ = true;
        long long done = 0, total = 0;
        if (trace.position(done, total) && done > 0) {
            const double elapsed = std::chrono::duration<double>(now - start_).count();
            const double left = elapsed * static_cast<double>(total - done) / done;
            std::fprintf(stderr, "\rpelidor: %3d%%, %ld steps, time %g, about %.0f s left \033[K",
                         static_cast<int>(100.0 * done / total), trace.rows(), t, left);
        } else {
            std::fprintf(stderr, "\rpelidor: %ld steps, time %g ", trace.rows(), t);
        }
        std::fflush(stderr);
    }
    ~Progress() {
        if (shown_) std::fprintf(stderr, "\r\033[K");
    }

private:
    bool on_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

// The verdicts not shown while the run went (DETECTED lines came at their steps), in
// declaration order, then how an incomplete run ended.
void print_verdicts(std::FILE* out, const RunResult& result) {
    for (const Verdict& v : result.verdicts) {
        if (shown_live(v)) continue;
        if (!v.reported)
            std::fprintf(out, "NO VERDICT %s\n", v.name.c_str());
        else if (v.detected)
            print_detected(out, v, result.decimal_dates);
        else if (v.pending)
            std::fprintf(out, "PENDING %s from=%s\n", v.name.c_str(),
                         date_text(v.pending_from, result.decimal_dates).c_str());
        else
            std::fprintf(out, "CLEAN %s\n", v.name.c_str());
    }
    if (!result.ended.complete) std::fprintf(out, "INCOMPLETE %s\n", result.ended.reason.c_str());
}

// Lists the reports of the run (an empty path: not written whole, not listed).
void print_reports(std::FILE* out, const RunResult& r) {
    if (!r.full_report.empty()) std::fprintf(out, "full report: %s\n", r.full_report.c_str());
    if (!r.summary.empty()) std::fprintf(out, "summary: %s\n", r.summary.c_str());
    std::string copies;
    for (const std::string* copy : {&r.dated_full_report, &r.dated_summary}) {
        if (!copy->empty() && file_exists(*copy)) copies += " " + *copy;
    }
    if (!copies.empty()) std::fprintf(out, "dated copies:%s\n", copies.c_str());
}

// Says on err which files of the run were not written whole, and why; returns their paths.
std::vector<std::string> report_unwritten_files(const PelidorQuery& query, std::FILE* err) {
    PelidorFileFailures failures;
    query.file_failures(&failures);
    std::vector<std::string> paths;
    for (int32_t i = 0; i < failures.count; ++i) {
        const PelidorFileFailure& f = failures.failures[i];
        std::fprintf(err, "pelidor: cannot write %s: %s\n", f.path, f.reason);
        paths.emplace_back(f.path);
    }
    if (!paths.empty()) {
        std::fprintf(err,
                     "pelidor: incomplete run: %zu file(s) of the run were not written "
                     "whole\n",
                     paths.size());
    }
    return paths;
}

// The first file of the run not written whole so far, as a reason ("" when none).
std::string first_unwritten_file(const PelidorQuery& query) {
    PelidorFileFailures failures;
    query.file_failures(&failures);
    if (failures.count <= 0) return {};
    return std::string("cannot write ") + failures.failures[0].path + ": " +
           failures.failures[0].reason;
}

// Explains a failed initialisation on err; returns the exit status.
int report_failed_start(const PelidorQuery& query, uint32_t status, const RunOptions& options,
                        std::FILE* err) {
    std::fprintf(err, "pelidor: the monitor could not start (status 0x%03x):\n", status);
    for (const std::string& line : describe_status(status, options.model)) {
        std::fprintf(err, "  %s\n", line.c_str());
    }
    PelidorReportPaths paths;
    query.report_paths(&paths);
    // Failures before the full report opens go to the error log, later ones to the report.
    const bool in_report =
        (status & (PELIDOR_STATUS_PARSE_FAILED | PELIDOR_STATUS_NO_INPUTS)) != 0 &&
        *paths.full_report != '\0';
    const std::string details = in_report ? paths.full_report : paths.error_log;
    if (file_exists(details)) {
        std::fprintf(err, "pelidor: details in %s\n", details.c_str());
    } else {
        // The monitor fell back to its standard output when it could not create the file.
        std::fprintf(err,
                     "pelidor: %s could not be written; run again with --monitor-output to "
                     "see the details\n",
                     details.c_str());
    }
    return EXIT_INIT_FAILED;
}

// The date of the row just read, as the block takes it; false with the message.
bool row_date(const TraceReader& trace, double value, const DateReading& dates, bool variable_step,
              double& date, std::string& error) {
    std::string why;
    if (date_ticks(trace.time_text(), trace.time_plain(), value, dates, date, why)) {
        // The monitor's exact dates hold no subnormal double: it would read this one as 0, not
        // after the date before.
        if (!variable_step || std::fpclassify(date) != FP_SUBNORMAL) return true;
        why = "time " + std::string(trace.time_text()) +
              " is too close to 0 for the monitor's dates (a subnormal double reads as 0)";
    }
    error =
        trace.name() + ":" + std::to_string(trace.line()) + ": " + trace.time_place() + ": " + why;
    return false;
}

// The signal that stopped the run (0: none). The handler only sets it; a read waiting for
// input gives up (trace::set_interrupt_flag), every other wait ends at the next row.
volatile std::sig_atomic_t caught_signal = 0;

extern "C" void on_stop_signal(int signal) {
    if (caught_signal != 0) { // asked twice: stop at once
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    caught_signal = signal;
}

// SIGINT and SIGTERM end the run as an incomplete one while it is driven.
class StopSignals {
public:
    StopSignals() {
        caught_signal = 0;
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: a read waiting on a pipe returns
        ::sigaction(SIGINT, &sa, &old_int_);
        ::sigaction(SIGTERM, &sa, &old_term_);
        // A reader of the console lines that goes away (| head) must not kill the run before
        // its reports are closed: the lines are lost, the run goes on.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &old_pipe_);
        trace::set_interrupt_flag(&caught_signal);
    }
    ~StopSignals() {
        trace::set_interrupt_flag(nullptr);
        ::sigaction(SIGINT, &old_int_, nullptr);
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    // The dispositions in place before the run.
    struct sigaction old_int_ = {};
    struct sigaction old_term_ = {};
    struct sigaction old_pipe_ = {};
};

void stop_run(RunEnd& ended, const char* end, std::string reason, int signal = 0) {
    if (!ended.complete) return; // the first cause stands
    ended.complete = false;
    ended.end = end;
    ended.reason = std::move(reason);
    ended.signal = signal;
}

void stop_by_signal(RunEnd& ended, const TraceReader& trace) {
    const int s = caught_signal;
    const char* name = s == SIGINT ? "SIGINT" : s == SIGTERM ? "SIGTERM" : "a signal";
    stop_run(ended, "interrupted",
             std::string("interrupted by ") + name + "; last line read: " + trace.name() + ":" +
                 std::to_string(trace.line()),
             s);
}

// Keeps the dates of the rows read, for the provenance of the verdicts.
void note_row(Provenance& p, const TraceReader& trace) {
    if (p.first_date.empty()) p.first_date.assign(trace.time_text());
    // Dates of a trace mostly keep their length from row to row: a plain copy then.
    const std::string_view text = trace.time_text();
    if (text.size() == p.last_date.size())
        std::memcpy(p.last_date.data(), text.data(), text.size());
    else
        p.last_date.assign(text); // within its capacity: no allocation per row
}

// One trace row per step until the trace ends, a row is refused, a signal comes or the monitor
// stops the run on its own; every stop but the end of the trace is written into result.ended.
// `first` holds the first row when it was read before the run started (values and minor).
void drive(BlockRun& run, TraceReader& trace, const RunOptions& options, const DateReading& dates,
           std::vector<double>& values, bool first, bool minor, RunResult& result,
           RunRecord& record) {
    host::Model& model = run.model();
    const PelidorQuery& query = run.query();
    const int block = run.block();
    // The date reaches the block through the host's clock; the rows give the other inputs.
    const std::size_t inputs = trace.width() - 1;
    const bool progress_on = options.progress > 0 ||
                             (options.progress < 0 && ::isatty(2) && !options.show_monitor_output);
    Progress progress(progress_on);
    std::string error;
    error.reserve(256);
    // The block's input storage and first output stay put while the model runs: after the first
    // row has been checked through the host, rows are copied straight in, and the run's status is
    // asked for only when the block's first output says the step did not run (1: not running).
    auto* const port = static_cast<double*>(model.external_input(block, 0));
    const double* const ran = model.output(block, 0);
    bool port_checked = false;
    for (;;) {
        if (caught_signal != 0) return stop_by_signal(result.ended, trace);
        const int got = first ? 1 : trace.next(values.data(), minor, error);
        first = false;
        if (got == 0) return;
        if (got < 0) {
            if (caught_signal != 0) return stop_by_signal(result.ended, trace);
            return stop_run(result.ended, "bad_trace", error);
        }
        double date = values[0];
        if (!row_date(trace, values[0], dates, options.variable_step, date, error))
            return stop_run(result.ended, "bad_trace", error);
        if (!minor) note_row(result.provenance, trace);
        bool fed = true;
        if (port_checked && port) {
            std::memcpy(port + 1, values.data() + 1, inputs * sizeof(double));
        } else {
            fed = model.set_input_from(block, 0, 1, values.data() + 1, inputs);
            port_checked = fed;
        }
        if (!fed || !model.step(date, !minor)) {
            return stop_run(result.ended, "monitor_failure",
                            trace.name() + ":" + std::to_string(trace.line()) +
                                ": the simulation failed: " + model.error());
        }
        if (!minor) record.end_row(values[0], values.data() + 1);
        ++(minor ? result.minor_steps : result.steps);
        // A monitor that stops the run by itself leaves the rest of the trace unchecked.
        PelidorRunStatus status{};
        if (!ran || *ran != 0.0) query.run_status(&status);
        if (status.state == PELIDOR_RUN_STOPPED && (status.end_reason == PELIDOR_END_INVALID_DATE ||
                                                    status.end_reason == PELIDOR_END_FAILURE)) {
            const bool invalid = status.end_reason == PELIDOR_END_INVALID_DATE;
            return stop_run(result.ended, invalid ? "invalid_date" : "monitor_failure",
                            trace.name() + ":" + std::to_string(trace.line()) +
                                (invalid ? ": the monitor stopped the run: time " +
                                               std::string(trace.time_text()) +
                                               " is not after the date before as it reads them"
                                         : ": the monitor stopped the run on an internal "
                                           "failure (see the full report)"));
        }
        progress.tick(trace, values[0]);
    }
}

} // namespace

// The names a trace binds to, by input index (event propositions with their "^").
trace::InputNames input_names(const PelidorDeclarations& d) {
    trace::InputNames names;
    names.propositions.assign(static_cast<std::size_t>(d.proposition_count), {});
    names.signals.assign(static_cast<std::size_t>(d.signal_count), {});
    for (int32_t i = 0; i < d.input_count; ++i) {
        const PelidorInput& in = d.inputs[i];
        auto& list = in.kind == PELIDOR_INPUT_SIGNAL ? names.signals : names.propositions;
        const auto index = static_cast<std::size_t>(in.index);
        if (in.index < 0 || index >= list.size() || !list[index].empty()) continue;
        list[index] = std::string(in.name ? in.name : "") + (in.event ? "^" : "");
    }
    return names;
}

Bound bound_of(const PelidorBound& b) {
    return Bound{b.value, b.exact ? b.exact : ""};
}

Interval interval_of(const PelidorInterval& i) {
    Interval out;
    out.empty = i.empty != 0;
    if (out.empty) return out;
    out.lower_closed = i.lower_closed != 0;
    out.upper_closed = i.upper_closed != 0;
    out.lower = bound_of(i.lower);
    out.upper = bound_of(i.upper);
    return out;
}

void read_verdict(const PelidorVerdict& r, Verdict& v) {
    v = Verdict{};
    v.reported = true;
    v.name = r.name ? r.name : "";
    v.has_description = r.description != nullptr;
    if (r.description) v.description = r.description;
    v.detected = r.verdict == PELIDOR_VERDICT_DETECTED;
    v.pending = r.verdict == PELIDOR_VERDICT_PENDING;
    v.detected_at_end = v.detected && r.detected_at_end != 0;
    if (v.detected) {
        v.first_occurrence = bound_of(r.first_occurrence);
        v.detection_date = bound_of(r.detection_date);
    }
    v.calculus_interval = interval_of(r.calculus_interval);
    v.intervals.reserve(static_cast<std::size_t>(r.interval_count));
    for (int32_t i = 0; i < r.interval_count; ++i)
        v.intervals.push_back(interval_of(r.intervals[i]));
    v.has_decided_until = r.has_decided_until != 0;
    if (v.has_decided_until) {
        v.decided_closed = r.decided_closed != 0;
        v.decided_until = bound_of(r.decided_until);
    }
    if (v.pending) {
        v.pending_from_closed = r.pending_from_closed != 0;
        v.pending_from = bound_of(r.pending_from);
    }
}

std::string shortest(double v) {
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

std::string program_folder() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (!slash) return {};
    *slash = '\0';
    return path;
}

std::vector<std::string> describe_status(uint32_t status, const std::string& model) {
    struct Bit {
        uint32_t bit;
        std::string text;
    };
    const Bit bits[] = {
        {PELIDOR_STATUS_NO_INSTALLATION_FOLDER,
         "the installation folder is not defined (environment variable PELIDOR)"},
        {PELIDOR_STATUS_NO_CONFIGURATION,
         "no pelidor.conf found, or no record for \"" + model + "\""},
        {PELIDOR_STATUS_NO_RECORD, "pelidor.conf holds no usable record for \"" + model + "\""},
        {PELIDOR_STATUS_PARSE_FAILED, "the specification file is missing or does not parse"},
        {PELIDOR_STATUS_NO_INPUTS, "the specification declares neither a proposition nor a signal"},
        {PELIDOR_STATUS_NO_NAME, "no configuration name was given"},
    };
    std::vector<std::string> lines;
    uint32_t known = 0;
    for (const Bit& b : bits) {
        known |= b.bit;
        if (status & b.bit) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%03x", b.bit);
            lines.push_back(std::string(code) + " " + b.text);
        }
    }
    if (status & ~known) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%03x", status & ~known);
        lines.push_back(std::string(code) + " unknown status bits");
    }
    return lines;
}

std::string find_block_module(const std::string& given) {
    if (!given.empty()) return given;
    const std::string folder = program_folder();
    for (const char* rel : {"/PELIDOR.so", "/../lib/pelidor/PELIDOR.so"}) {
        if (!folder.empty() && file_exists(folder + rel)) return resolved(folder + rel);
    }
    return PELIDOR_BUILD_BLOCK_MODULE;
}

namespace {

// A file name given on the command line, inside the output folder when it is relative.
std::string in_out_dir(const RunOptions& options, const std::string& path) {
    if (options.out_dir.empty() || path.empty() || path == "-" || path[0] == '/') return path;
    return options.out_dir + "/" + path;
}

// Creates the folder and its parents; false with the reason.
bool make_folders(const std::string& path, std::string& why) {
    std::string partial;
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        partial = path.substr(0, at);
        if (partial.empty() || ::mkdir(partial.c_str(), 0777) == 0 || errno == EEXIST) continue;
        why = partial + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = path + ": not a folder";
        return false;
    }
    return true;
}

// A result file opened before the run, so that a path that cannot be written is known while
// the reports can still say so. Standard output for "-".
struct ResultFile {
    std::string path;
    std::FILE* file = nullptr;
    std::string failure; // why it could not be opened or written
    bool open(const std::string& p, std::FILE* stdout_stream) {
        path = p;
        if (p.empty()) return true;
        file = p == "-" ? stdout_stream : std::fopen(p.c_str(), "w");
        if (!file) failure = "cannot write " + p + ": " + std::strerror(errno);
        return file != nullptr;
    }
    // Closes it; false (with the failure) when it was not written whole.
    bool close(bool written) {
        if (!file) return failure.empty();
        const bool to_stdout = path == "-";
        bool ok = written && std::fflush(file) == 0 && std::ferror(file) == 0;
        if (!to_stdout) ok = std::fclose(file) == 0 && ok;
        if (!ok && failure.empty())
            failure = "cannot write " + (to_stdout ? std::string("standard output") : path) + ": " +
                      std::strerror(errno ? errno : EIO);
        file = nullptr;
        return ok;
    }
    ~ResultFile() {
        if (file && path != "-") std::fclose(file);
    }
};

// The run's exit status from its verdicts and how it ended.
int exit_status(const RunResult& result) {
    if (!result.ended.complete) return result.ended.signal ? 128 + result.ended.signal : EXIT_USAGE;
    bool detected = false, undecided = false;
    for (const Verdict& v : result.verdicts) {
        detected = detected || (v.reported && v.detected);
        undecided = undecided || !v.reported || v.pending;
    }
    return detected ? EXIT_DETECTED : undecided ? EXIT_UNDECIDED : EXIT_CLEAN;
}

// The configuration record's fields, when the module gives them.
bool has_record(const PelidorDeclarations& d) {
    return d.size >= offsetof(PelidorDeclarations, record_fields) + sizeof d.record_fields;
}

void keep_record(const PelidorDeclarations& d, Provenance& p) {
    if (!has_record(d)) return;
    p.configuration_path = d.configuration_path ? d.configuration_path : "";
    p.record_line = d.record_line;
    p.record_fields.clear();
    for (int32_t i = 0; i < d.record_field_count; ++i)
        p.record_fields.emplace_back(d.record_fields[i] ? d.record_fields[i] : "");
    p.specification_path = d.specification_path ? d.specification_path : "";
}

} // namespace

std::string date_text(const Bound& b, bool decimal_dates) {
    return decimal_dates ? b.hex : shortest(b.value);
}

const char* program_version() {
    return PELIDOR_VERSION;
}

int run_command(const RunOptions& given, std::FILE* out, std::FILE* err) {
    RunOptions options = given;
    TraceReader trace;
    std::string error;
    options.read.exact_dates = options.dates.decimal;
    if (!trace.open(options.trace, options.read, error)) {
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    if (!options.out_dir.empty()) {
        std::string why;
        if (!make_folders(options.out_dir, why)) {
            std::fprintf(err, "pelidor: cannot make the output folder %s\n", why.c_str());
            return EXIT_USAGE;
        }
        options.json = in_out_dir(options, options.json);
        options.junit = in_out_dir(options, options.junit);
        if (options.timeline != "-") options.timeline = in_out_dir(options, options.timeline);
        options.vcd = in_out_dir(options, options.vcd);
    }

    default_installation_folder();
    StdoutDiversion diversion(options.show_monitor_output);
    std::FILE* results = out == stdout ? diversion.results(out) : out;
    // With the verdict file or the suite on standard output, the console lines go to standard
    // error.
    out = options.json == "-" || options.junit == "-" ? err : results;

    BlockRun run;
    if (!run.load(options, error)) {
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return EXIT_INIT_FAILED;
    }
    const PelidorQuery& query = run.query();
    if (query.size < offsetof(PelidorQuery, set_output_folder) + sizeof query.set_output_folder) {
        std::fprintf(err, "pelidor: the block module is older than this program\n");
        return EXIT_INIT_FAILED;
    }
    if (query.set_output_folder(options.out_dir.c_str()) != 1) {
        std::fprintf(err, "pelidor: the output folder name is too long: %s\n",
                     options.out_dir.c_str());
        return EXIT_USAGE;
    }

    // The time bounds of the specification and the configured sampling period are checked in
    // the reading of dates asked for before anything is written; the origin follows from the
    // first row.
    DateReading dates = options.dates;
    PelidorTimeReading reading{sizeof reading, dates.decimal ? 1 : 0, dates.tick_exponent, "0"};
    if (query.set_time_reading(&reading) != 1) {
        std::fprintf(err, "pelidor: the block module refused the reading of dates\n");
        return EXIT_INIT_FAILED;
    }

    // The header is checked against the declarations before the run starts, so that a trace
    // the run would refuse leaves the reports of an earlier run alone. A model the module cannot
    // declare is left to the run, which reports why.
    PelidorDeclarations declared;
    {
        StdoutDiversion quiet(false); // the run prints the library listing itself
        query.declare(options.model.c_str(), &declared);
    }
    if (declared.time_refusal && *declared.time_refusal) {
        std::fprintf(err, "pelidor: %s\n", declared.time_refusal);
        return EXIT_USAGE;
    }
    // The record's time mode is the one the monitor runs: --solver may only repeat it.
    if (declared.status == 0 && has_record(declared)) {
        const bool record_variable = declared.fixed_step == 0;
        if (options.solver_given && options.variable_step != record_variable) {
            std::fprintf(err,
                         "pelidor: --solver %s contradicts the record for %s (%s, line %d), "
                         "whose time mode %s selects %s mode, the mode the monitor runs: "
                         "leave out --solver or change the record\n",
                         options.variable_step ? "variable" : "fixed", options.model.c_str(),
                         declared.configuration_path, declared.record_line,
                         declared.record_field_count > 6 ? declared.record_fields[6] : "?",
                         record_variable ? "variable-step" : "fixed-step");
            return EXIT_USAGE;
        }
        options.variable_step = record_variable;
        run.model().set_solver(record_variable ? host::SolverMode::variable_step
                                               : host::SolverMode::fixed_step);
    }
    bool noted = false; // the note on ignored columns is printed once
    if (declared.status == 0) {
        if (!trace.bind(input_names(declared), options.variable_step, error)) {
            std::fprintf(err, "pelidor: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        if (!trace.ignored().empty()) std::fprintf(err, "pelidor: %s\n", trace.note().c_str());
        noted = true;
    }
    // The first row, read before the run starts: its date is the origin of the ticks.
    std::vector<double> values;
    bool first = false, minor = false;
    if (declared.status == 0) {
        values.assign(trace.width(), 0.0);
        std::string why;
        if (trace.next(values.data(), minor, error) < 0) {
            std::fprintf(err, "pelidor: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        if (!set_date_origin(trace.time_text(), dates, why)) {
            std::fprintf(err, "pelidor: %s:%ld: %s: %s\n", trace.name().c_str(), trace.line(),
                         trace.time_place().c_str(), why.c_str());
            return EXIT_USAGE;
        }
        first = true;
        reading.origin = dates.origin_text.c_str();
        query.set_time_reading(&reading);
    }

    RunResult result;
    result.decimal_dates = dates.decimal;
    result.provenance.trace_path = options.trace;
    Observed observed{&result.verdicts, out, dates.decimal};
    query.set_observer(observe, &observed);
    host::Model& model = run.model();
    auto finish = [&](int status) {
        std::fflush(out);
        std::fflush(results);
        return status;
    };
    ResultFile json, junit;
    StopSignals signals;
    model.feed_clock(run.block(), 0);
    if (!model.initialize()) {
        std::fprintf(err, "pelidor: the model could not be initialised: %s\n",
                     model.error().c_str());
        model.terminate();
        return finish(EXIT_INIT_FAILED);
    }
    PelidorRunStatus status;
    query.run_status(&status);
    if (status.init_status != 0) {
        model.terminate();
        return finish(report_failed_start(query, status.init_status, options, err));
    }

    // Bind the trace to the run's own declarations before the first step.
    query.run_declarations(&declared);
    keep_record(declared, result.provenance);
    result.verdicts.resize(static_cast<std::size_t>(declared.hazard_count));
    for (int32_t k = 0; k < declared.hazard_count; ++k) {
        const char* n = declared.hazard_names[k];
        result.verdicts[static_cast<std::size_t>(k)].name = n ? n : "";
    }
    PelidorReportPaths paths;
    query.report_paths(&paths);
    result.full_report = paths.full_report;
    result.summary = paths.summary;

    if (!trace.bind(input_names(declared), options.variable_step, error) ||
        model.input_width(run.block(), 0) != static_cast<int>(trace.width())) {
        if (error.empty()) error = "the block's input width does not match its declarations";
        query.mark_incomplete(error.c_str());
        model.terminate(); // closes the run: the reports stay consistent
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return finish(EXIT_USAGE);
    }
    if (!noted && !trace.ignored().empty())
        std::fprintf(err, "pelidor: %s\n", trace.note().c_str());

    values.resize(trace.width(), 0.0);
    RunRecord record;
    if (!pictures_begin(record, query, declared, options, error)) {
        query.mark_incomplete(error.c_str());
        model.terminate();
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return finish(EXIT_USAGE);
    }
    // Result files are opened before the first step: one that cannot be written makes the run
    // incomplete, and the reports say so.
    json.open(options.json, results);
    junit.open(options.junit, results);
    drive(run, trace, options, dates, values, first, minor, result, record);
    if (result.ended.complete && caught_signal != 0) stop_by_signal(result.ended, trace);
    Provenance& prov = result.provenance;
    prov.trace_rows = trace.rows();
    prov.last_line = trace.line();
    if (!result.ended.complete) std::fprintf(err, "pelidor: %s\n", result.ended.reason.c_str());
    // A file that could not be opened or written so far is said in the reports still open.
    const std::string last_read =
        "; last line read: " + trace.name() + ":" + std::to_string(trace.line());
    for (const ResultFile* f : {&json, &junit}) {
        if (f->failure.empty()) continue;
        std::fprintf(err, "pelidor: %s\n", f->failure.c_str());
        stop_run(result.ended, "write_failure", f->failure + last_read);
    }
    const std::string unwritten_so_far = first_unwritten_file(query);
    if (!unwritten_so_far.empty())
        stop_run(result.ended, "write_failure", unwritten_so_far + last_read);
    if (!result.ended.complete) query.mark_incomplete(result.ended.reason.c_str());
    model.terminate();
    query.set_observer(nullptr, nullptr);
    query.run_status(&status);
    if (result.ended.complete) {
        result.ended.end = status.end_reason == PELIDOR_END_ALL_DETECTED ? "all_detected"
                           : status.end_reason == PELIDOR_END_STOP_DATE  ? "stop_date"
                                                                         : "end_of_trace";
    }
    prov.specification_sha256 = sha256_file(prov.specification_path);

    query.report_paths(&paths);
    result.dated_full_report = paths.dated_full_report;
    result.dated_summary = paths.dated_summary;
    // A report that could not be written whole makes the run incomplete: the verdicts are still
    // shown, the file is not listed, and the exit status says so.
    const std::vector<std::string> unwritten = report_unwritten_files(query, err);
    for (std::string* path :
         {&result.full_report, &result.summary, &result.dated_full_report, &result.dated_summary}) {
        if (std::find(unwritten.begin(), unwritten.end(), *path) != unwritten.end()) path->clear();
    }
    if (!unwritten.empty()) stop_run(result.ended, "write_failure", first_unwritten_file(query));

    std::vector<std::string> listed; // result files written whole
    if (!pictures_write(record, options, result, listed, err))
        stop_run(result.ended, "write_failure", "the pictures of the run were not written");
    // Written last, the verdict file tells how every other file fared.
    const struct {
        ResultFile& file;
        bool (*write)(std::FILE*, const RunOptions&, const RunResult&);
        const char* listed_as;
    } writes[] = {{junit, write_junit, "junit: "}, {json, write_json, "verdicts: "}};
    for (const auto& w : writes) {
        if (!w.file.file) continue;
        if (w.file.close(w.write(w.file.file, options, result))) {
            if (w.file.path != "-") listed.push_back(w.listed_as + w.file.path);
        } else {
            std::fprintf(err, "pelidor: %s\n", w.file.failure.c_str());
            stop_run(result.ended, "write_failure", w.file.failure);
        }
    }

    print_verdicts(out, result);
    print_reports(out, result);
    for (const std::string& line : listed) std::fprintf(out, "%s\n", line.c_str());
    return finish(exit_status(result));
}

namespace {
void print_line(const char* line, void* user) {
    std::fprintf(static_cast<std::FILE*>(user), "%s\n", line);
}
} // namespace

namespace {

// Loads the block module for a command that opens no run (the model name only labels it).
bool load_alone(BlockRun& run, const char* model, const std::string& block_module, std::FILE* err) {
    RunOptions options;
    options.model = model;
    options.block_module = block_module;
    std::string error;
    if (run.load(options, error)) return true;
    std::fprintf(err, "pelidor: %s\n", error.c_str());
    return false;
}

} // namespace

int check_command(const std::string& path, const std::string& block_module, std::FILE* out,
                  std::FILE* err) {
    // The parser's library registration prints a listing: only the messages are shown.
    StdoutDiversion diversion(false);
    if (out == stdout) out = diversion.results(out);
    BlockRun run;
    if (!load_alone(run, "check", block_module, err)) return EXIT_INIT_FAILED;
    const bool ok = run.query().check(path.c_str(), print_line, out) == 1;
    std::fflush(out);
    return ok ? EXIT_CLEAN : EXIT_USAGE;
}

int functions_command(const std::string& block_module, std::FILE* out, std::FILE* err) {
    StdoutDiversion diversion(false);
    if (out == stdout) out = diversion.results(out);
    BlockRun run;
    if (!load_alone(run, "functions", block_module, err)) return EXIT_INIT_FAILED;
    const PelidorQuery& q = run.query();
    if (q.size < offsetof(PelidorQuery, functions) + sizeof q.functions || !q.functions) {
        std::fprintf(err, "pelidor: the block module is too old to list its functions\n");
        return EXIT_INIT_FAILED;
    }
    q.functions(print_line, out);
    std::fflush(out);
    return EXIT_CLEAN;
}

} // namespace pelidor::cli
