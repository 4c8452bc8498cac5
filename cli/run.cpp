#include "cli/run.hpp"

#include "cli/console.hpp"
#include "cli/json.hpp"
#include "cli/pictures.hpp"
#include "cli/trace.hpp"
#include "monitor/block/pelidor_query.h"
#include "platform/host/host.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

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

// The names a trace binds to, by input index (event propositions with their "^").
InputNames input_names(const PelidorDeclarations& d) {
    InputNames names;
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

// The one channel verdicts arrive by.
void observe(const PelidorVerdict* r, void* user) {
    auto& verdicts = *static_cast<std::vector<Verdict>*>(user);
    if (r->position < 0) return;
    const auto k = static_cast<std::size_t>(r->position);
    if (k >= verdicts.size()) verdicts.resize(k + 1);
    Verdict& v = verdicts[k];
    v = Verdict{};
    v.reported = true;
    v.name = r->name ? r->name : "";
    v.has_description = r->description != nullptr;
    if (r->description) v.description = r->description;
    v.detected = r->verdict == PELIDOR_VERDICT_DETECTED;
    if (v.detected) {
        v.first_occurrence = bound_of(r->first_occurrence);
        v.detection_date = bound_of(r->detection_date);
    }
    v.calculus_interval = interval_of(r->calculus_interval);
    v.intervals.reserve(static_cast<std::size_t>(r->interval_count));
    for (int32_t i = 0; i < r->interval_count; ++i)
        v.intervals.push_back(interval_of(r->intervals[i]));
}

// Progress on standard error for long runs, when it is a terminal.
class Progress {
public:
    explicit Progress(bool on) : on_(on), last_(std::chrono::steady_clock::now()) {}
    void tick(long rows, double t) {
        if (!on_ || (rows & 0x3fff) != 0) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        shown_ = true;
        std::fprintf(stderr, "\rpelidor: %ld steps, time %g ", rows, t);
        std::fflush(stderr);
    }
    ~Progress() {
        if (shown_) std::fprintf(stderr, "\r\033[K");
    }

private:
    bool on_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_;
};

void print_verdicts(std::FILE* out, const RunResult& result) {
    for (std::size_t k = 0; k < result.verdicts.size(); ++k) {
        const Verdict& v = result.verdicts[k];
        if (!v.reported) {
            std::fprintf(out, "NO VERDICT %s\n", v.name.c_str());
        } else if (v.detected) {
            // Decimal dates print as written; binary ones as the shortest double text.
            const bool exact = result.decimal_dates;
            std::fprintf(
                out, "DETECTED %s first_occurrence=%s detection_date=%s\n", v.name.c_str(),
                exact ? v.first_occurrence.hex.c_str() : shortest(v.first_occurrence.value).c_str(),
                exact ? v.detection_date.hex.c_str() : shortest(v.detection_date.value).c_str());
        } else {
            std::fprintf(out, "CLEAN %s\n", v.name.c_str());
        }
    }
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
bool row_date(const TraceReader& trace, double value, const DateReading& dates, double& date,
              std::string& error) {
    std::string why;
    if (date_ticks(trace.time_text(), value, dates, date, why)) return true;
    error =
        trace.name() + ":" + std::to_string(trace.line()) + ": " + trace.time_place() + ": " + why;
    return false;
}

// One trace row per step until the trace ends or a row is refused; false with the message.
// `first` holds the first row when it was read before the run started (values and minor).
bool drive(BlockRun& run, TraceReader& trace, const RunOptions& options, const DateReading& dates,
           std::vector<double>& values, bool first, bool minor, RunResult& result,
           RunRecord& record, std::string& error) {
    host::Model& model = run.model();
    const int block = run.block();
    // The date reaches the block through the host's clock; the rows give the other inputs.
    const std::size_t inputs = trace.width() - 1;
    const bool progress_on = options.progress > 0 ||
                             (options.progress < 0 && ::isatty(2) && !options.show_monitor_output);
    Progress progress(progress_on);
    int got;
    while ((got = first ? 1 : trace.next(values.data(), minor, error)) > 0) {
        first = false;
        double date = values[0];
        if (!row_date(trace, values[0], dates, date, error)) return false;
        if (!minor) record.begin_row(values[0], values.data() + 1);
        if (!model.set_input_from(block, 0, 1, values.data() + 1, inputs) ||
            !model.step(date, !minor)) {
            error = trace.name() + ":" + std::to_string(trace.line()) +
                    ": the simulation failed: " + model.error();
            return false;
        }
        if (!minor) record.end_row();
        ++(minor ? result.minor_steps : result.steps);
        progress.tick(trace.rows(), values[0]);
    }
    return got == 0;
}

} // namespace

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

int run_command(const RunOptions& options, std::FILE* out, std::FILE* err) {
    TraceReader trace;
    std::string error;
    if (!trace.open(options.trace, options.read, error)) {
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return EXIT_USAGE;
    }

    default_installation_folder();
    StdoutDiversion diversion(options.show_monitor_output);
    if (out == stdout) out = diversion.results(out);

    BlockRun run;
    if (!run.load(options, error)) {
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return EXIT_INIT_FAILED;
    }
    const PelidorQuery& query = run.query();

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
    query.set_observer(observe, &result.verdicts);
    host::Model& model = run.model();
    auto finish = [&](int status) {
        std::fflush(out);
        return status;
    };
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
        model.terminate(); // closes the run: the reports stay consistent
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return finish(EXIT_USAGE);
    }
    if (!noted && !trace.ignored().empty())
        std::fprintf(err, "pelidor: %s\n", trace.note().c_str());

    values.resize(trace.width(), 0.0);
    result.decimal_dates = dates.decimal;
    RunRecord record;
    if (!pictures_begin(record, query, declared, options, error)) {
        model.terminate();
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return finish(EXIT_USAGE);
    }
    const bool driven =
        drive(run, trace, options, dates, values, first, minor, result, record, error);
    model.terminate();
    if (!driven) {
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        report_unwritten_files(query, err);
        return finish(EXIT_USAGE);
    }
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

    print_verdicts(out, result);
    print_reports(out, result);
    if (!pictures_write(record, options, result, out, err)) return finish(EXIT_USAGE);
    if (!options.json.empty()) {
        if (!write_json(options.json, options, result)) {
            std::fprintf(err, "pelidor: cannot write %s: %s\n", options.json.c_str(),
                         std::strerror(errno));
            return finish(EXIT_USAGE);
        }
        std::fprintf(out, "verdicts: %s\n", options.json.c_str());
    }
    if (!unwritten.empty()) return finish(EXIT_USAGE);
    bool any = false;
    for (const Verdict& v : result.verdicts) any = any || (v.reported && v.detected);
    return finish(any ? EXIT_DETECTED : EXIT_CLEAN);
}

namespace {
void print_line(const char* line, void* user) {
    std::fprintf(static_cast<std::FILE*>(user), "%s\n", line);
}
} // namespace

int check_command(const std::string& path, const std::string& block_module, std::FILE* out,
                  std::FILE* err) {
    // The parser's library registration prints a listing: only the messages are shown.
    StdoutDiversion diversion(false);
    if (out == stdout) out = diversion.results(out);
    RunOptions options;
    options.model = "check";
    options.block_module = block_module;
    BlockRun run;
    std::string error;
    if (!run.load(options, error)) {
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return EXIT_INIT_FAILED;
    }
    const bool ok = run.query().check(path.c_str(), print_line, out) == 1;
    std::fflush(out);
    return ok ? EXIT_CLEAN : EXIT_USAGE;
}

int functions_command(const std::string& block_module, std::FILE* out, std::FILE* err) {
    StdoutDiversion diversion(false);
    if (out == stdout) out = diversion.results(out);
    RunOptions options;
    options.model = "functions";
    options.block_module = block_module;
    BlockRun run;
    std::string error;
    if (!run.load(options, error)) {
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return EXIT_INIT_FAILED;
    }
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
