#include "cli/run.hpp"

#include "cli/console.hpp"
#include "cli/declared.hpp"
#include "cli/trace.hpp"
#include "monitor/block/block_query.hpp"
#include "monitor/intervals/elem.hpp"
#include "platform/host/host.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#ifndef PELIDOR_BUILD_BLOCK_MODULE
#define PELIDOR_BUILD_BLOCK_MODULE ""
#endif

namespace pelidor::cli {
namespace {

constexpr const char* ERROR_LOG = "./pelidor_error_log.html";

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

// The block module: given on the command line, next to the program, or the one of the build
// tree the program was built in.
std::string find_block_module(const RunOptions& options) {
    if (!options.block_module.empty()) return options.block_module;
    const std::string folder = program_folder();
    for (const char* rel : {"/PELIDOR.so", "/../lib/pelidor/PELIDOR.so"}) {
        if (!folder.empty() && file_exists(folder + rel)) return resolved(folder + rel);
    }
    return PELIDOR_BUILD_BLOCK_MODULE;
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

struct Collector {
    const PelidorBlockQuery* query = nullptr;
    std::vector<Verdict>* verdicts = nullptr;
    std::vector<char> hex; // reused conversion buffer

    Bound bound(const Apf* number) {
        Bound b;
        if (!number) return b;
        b.value = query->number_to_double(number);
        std::size_t n = query->number_to_hex(number, hex.data(), hex.size());
        if (n + 1 > hex.size()) {
            hex.resize(n + 1);
            query->number_to_hex(number, hex.data(), hex.size());
        }
        b.hex.assign(hex.data(), n);
        return b;
    }
    Interval interval(const Elem& e) {
        Interval i;
        i.empty = elem_is_empty(e);
        if (i.empty) return i;
        i.lower_closed = e.lower_state == LOWER_CLOSED;
        i.upper_closed = e.upper_closed != 0;
        i.lower = bound(e.lower);
        i.upper = bound(e.upper);
        return i;
    }
};

void observe(const HazardReport& r, void* user) {
    auto& c = *static_cast<Collector*>(user);
    if (r.position < 0) return;
    auto k = static_cast<std::size_t>(r.position);
    if (k >= c.verdicts->size()) c.verdicts->resize(k + 1);
    Verdict& v = (*c.verdicts)[k];
    v = Verdict{};
    v.reported = true;
    v.name = r.name ? r.name : "";
    v.has_description = r.description != nullptr;
    if (r.description) v.description = r.description;
    v.detected = r.detected;
    if (r.detected) {
        v.first_occurrence = c.bound(r.first_occurrence);
        v.detection_date = c.bound(r.detection_date);
    }
    if (r.calculus_interval) {
        v.calculus_interval = c.interval(*r.calculus_interval);
    } else {
        v.calculus_interval.empty = true;
    }
    if (r.result) {
        for (const Elem* e = r.result->first; e; e = e->next) v.intervals.push_back(c.interval(*e));
    }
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
            std::fprintf(out, "DETECTED %s first_occurrence=%s detection_date=%s\n", v.name.c_str(),
                         shortest(v.first_occurrence.value).c_str(),
                         shortest(v.detection_date.value).c_str());
        } else {
            std::fprintf(out, "CLEAN %s\n", v.name.c_str());
        }
    }
}

void print_reports(std::FILE* out, const RunResult& r) {
    if (!r.full_report.empty()) std::fprintf(out, "full report: %s\n", r.full_report.c_str());
    if (!r.summary.empty()) std::fprintf(out, "summary: %s\n", r.summary.c_str());
    if (file_exists(r.dated_full_report)) {
        std::fprintf(out, "dated copies: %s %s\n", r.dated_full_report.c_str(),
                     r.dated_summary.c_str());
    }
}

void json_string(std::FILE* f, const std::string& s) {
    std::fputc('"', f);
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            std::fputs("\\\"", f);
            break;
        case '\\':
            std::fputs("\\\\", f);
            break;
        case '\n':
            std::fputs("\\n", f);
            break;
        case '\r':
            std::fputs("\\r", f);
            break;
        case '\t':
            std::fputs("\\t", f);
            break;
        default:
            if (c < 0x20)
                std::fprintf(f, "\\u%04x", c);
            else
                std::fputc(c, f);
        }
    }
    std::fputc('"', f);
}

void json_bound(std::FILE* f, const Bound& b) {
    std::fprintf(f, "{\"value\": %s, \"exact\": ", shortest(b.value).c_str());
    json_string(f, b.hex);
    std::fputc('}', f);
}

void json_interval(std::FILE* f, const Interval& i) {
    if (i.empty) {
        std::fputs("{\"empty\": true}", f);
        return;
    }
    std::fputs("{\"lower\": ", f);
    json_bound(f, i.lower);
    std::fprintf(f, ", \"lower_closed\": %s, \"upper\": ", i.lower_closed ? "true" : "false");
    json_bound(f, i.upper);
    std::fprintf(f, ", \"upper_closed\": %s}", i.upper_closed ? "true" : "false");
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
        {MONITOR_NO_INSTALLATION_FOLDER,
         "the installation folder is not defined (environment variable PELIDOR)"},
        {MONITOR_NO_CONFIGURATION, "no pelidor.conf found, or no record for \"" + model + "\""},
        {MONITOR_NO_RECORD, "pelidor.conf holds no usable record for \"" + model + "\""},
        {MONITOR_PARSE_FAILED, "the specification file is missing or does not parse"},
        {MONITOR_NO_INPUTS, "the specification declares neither a proposition nor a signal"},
        {MONITOR_NO_NAME, "no configuration name was given"},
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

bool write_json(const std::string& path, const RunOptions& options, const RunResult& result) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fputs("{\n  \"model\": ", f);
    json_string(f, options.model);
    std::fprintf(f, ",\n  \"solver\": \"%s\",\n  \"steps\": %ld,\n  \"minor_steps\": %ld,\n",
                 options.variable_step ? "variable" : "fixed", result.steps, result.minor_steps);
    std::fputs("  \"full_report\": ", f);
    json_string(f, result.full_report);
    std::fputs(",\n  \"summary\": ", f);
    json_string(f, result.summary);
    std::fputs(",\n  \"hazards\": [", f);
    for (std::size_t k = 0; k < result.verdicts.size(); ++k) {
        const Verdict& v = result.verdicts[k];
        std::fputs(k ? ",\n    {" : "\n    {", f);
        std::fputs("\n      \"name\": ", f);
        json_string(f, v.name);
        std::fputs(",\n      \"description\": ", f);
        if (v.has_description)
            json_string(f, v.description);
        else
            std::fputs("null", f);
        std::fprintf(f, ",\n      \"verdict\": \"%s\",\n      \"detected\": %s",
                     !v.reported  ? "none"
                     : v.detected ? "detected"
                                  : "clean",
                     v.detected ? "true" : "false");
        std::fputs(",\n      \"first_occurrence\": ", f);
        if (v.detected)
            json_bound(f, v.first_occurrence);
        else
            std::fputs("null", f);
        std::fputs(",\n      \"detection_date\": ", f);
        if (v.detected)
            json_bound(f, v.detection_date);
        else
            std::fputs("null", f);
        std::fputs(",\n      \"calculus_interval\": ", f);
        if (v.reported)
            json_interval(f, v.calculus_interval);
        else
            std::fputs("null", f);
        std::fputs(",\n      \"intervals\": [", f);
        for (std::size_t i = 0; i < v.intervals.size(); ++i) {
            std::fputs(i ? ",\n        " : "\n        ", f);
            json_interval(f, v.intervals[i]);
        }
        std::fputs(v.intervals.empty() ? "]\n    }" : "\n      ]\n    }", f);
    }
    std::fputs(result.verdicts.empty() ? "]\n}\n" : "\n  ]\n}\n", f);
    const bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}

int run_command(const RunOptions& options, std::FILE* out, std::FILE* err) {
    TraceReader trace;
    std::string error;
    if (!trace.open(options.trace, error)) {
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return EXIT_USAGE;
    }

    default_installation_folder();
    StdoutDiversion diversion(options.show_monitor_output);
    if (out == stdout) out = diversion.results(out);

    // The header is checked against the declarations before the run starts, so that a trace
    // the run would refuse leaves the reports of an earlier run alone.
    InputNames declared;
    bool have_declared = false;
    {
        StdoutDiversion quiet(false); // the run prints the library listing itself
        have_declared = read_declared_inputs(options.model, declared);
    }
    if (have_declared && !trace.bind(declared, options.variable_step, error)) {
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return EXIT_USAGE;
    }

    const std::string module_path = find_block_module(options);
    if (module_path.empty() || !file_exists(module_path)) {
        std::fprintf(err, "pelidor: block module PELIDOR.so not found%s%s\n",
                     module_path.empty() ? "" : ": ", module_path.c_str());
        return EXIT_INIT_FAILED;
    }

    host::Model model(options.model, options.variable_step ? host::SolverMode::variable_step
                                                           : host::SolverMode::fixed_step);
    const int block = model.add_block(module_path, "PELIDOR");
    if (block < 0) {
        std::fprintf(err, "pelidor: %s\n", model.error().c_str());
        return EXIT_INIT_FAILED;
    }
    // A second handle on the module the host loaded, for its query entry.
    void* handle = ::dlopen(module_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto query_fn =
        handle
            ? reinterpret_cast<pelidor_block_query_fn>(::dlsym(handle, PELIDOR_BLOCK_QUERY_SYMBOL))
            : nullptr;
    const PelidorBlockQuery* query = query_fn ? query_fn() : nullptr;
    // The handle is kept: the module stays loaded until the program exits, so that what the
    // monitor keeps for the process (its pools) is still referenced at exit.
    if (!query || query->version != PELIDOR_BLOCK_QUERY_VERSION) {
        std::fprintf(err, "pelidor: %s is not a PELIDOR block module (no %s entry)\n",
                     module_path.c_str(), PELIDOR_BLOCK_QUERY_SYMBOL);
        return EXIT_INIT_FAILED;
    }

    RunResult result;
    Collector collector{query, &result.verdicts, std::vector<char>(64)};
    query->set_observer(observe, &collector);
    struct ObserverReset {
        const PelidorBlockQuery* q;
        ~ObserverReset() { q->set_observer(nullptr, nullptr); }
    } observer_reset{query};

    auto finish = [&](int status) {
        std::fflush(out);
        return status;
    };

    if (!model.initialize()) {
        std::fprintf(err, "pelidor: the model could not be initialised: %s\n",
                     model.error().c_str());
        model.terminate();
        return finish(EXIT_INIT_FAILED);
    }
    const uint32_t status = query->last_status();
    if (status != 0) {
        model.terminate();
        std::fprintf(err, "pelidor: the monitor could not start (status 0x%03x):\n", status);
        for (const std::string& line : describe_status(status, options.model)) {
            std::fprintf(err, "  %s\n", line.c_str());
        }
        // Failures before the full report opens go to the error log, later ones to the report.
        const bool in_report = (status & (MONITOR_PARSE_FAILED | MONITOR_NO_INPUTS)) != 0 &&
                               *query->full_report_path() != '\0';
        const std::string details = in_report ? query->full_report_path() : ERROR_LOG;
        if (file_exists(details)) {
            std::fprintf(err, "pelidor: details in %s\n", details.c_str());
        } else {
            // The monitor fell back to its standard output when it could not create the file.
            std::fprintf(err,
                         "pelidor: %s could not be written; run again with --monitor-output to "
                         "see the details\n",
                         details.c_str());
        }
        return finish(EXIT_INIT_FAILED);
    }

    // Bind the trace to the declared inputs before the first step.
    InputNames names;
    for (int32_t i = 0; i < query->proposition_count(); ++i) {
        const char* n = query->proposition_name(i);
        names.propositions.emplace_back(n ? n : "");
    }
    for (int32_t i = 0; i < query->signal_count(); ++i) {
        const char* n = query->signal_name(i);
        names.signals.emplace_back(n ? n : "");
    }
    const int32_t hazards = query->hazard_count();
    result.verdicts.resize(static_cast<std::size_t>(hazards));
    for (int32_t k = 0; k < hazards; ++k) {
        const char* n = query->hazard_name(k);
        result.verdicts[static_cast<std::size_t>(k)].name = n ? n : "";
    }
    result.full_report = query->full_report_path();
    result.summary = query->summary_path();

    if (!trace.bind(names, options.variable_step, error) ||
        model.input_width(block, 0) != static_cast<int>(trace.width())) {
        if (error.empty()) error = "the block's input width does not match its declarations";
        model.terminate(); // closes the run: the reports stay consistent
        std::fprintf(err, "pelidor: %s\n", error.c_str());
        return finish(EXIT_USAGE);
    }

    std::vector<double> values(trace.width(), 0.0);
    const bool progress_on = options.progress > 0 ||
                             (options.progress < 0 && ::isatty(2) && !options.show_monitor_output);
    {
        Progress progress(progress_on);
        bool minor = false;
        int got;
        while ((got = trace.next(values.data(), minor, error)) > 0) {
            if (!model.set_input(block, 0, values) || !model.step(values[0], !minor)) {
                error = trace.name() + ":" + std::to_string(trace.line()) +
                        ": the simulation failed: " + model.error();
                got = -1;
                break;
            }
            ++(minor ? result.minor_steps : result.steps);
            progress.tick(trace.rows(), values[0]);
        }
        if (got < 0) {
            model.terminate();
            std::fprintf(err, "pelidor: %s\n", error.c_str());
            return finish(EXIT_USAGE);
        }
    }
    model.terminate();
    result.dated_full_report = query->dated_full_report_path();
    result.dated_summary = query->dated_summary_path();

    print_verdicts(out, result);
    print_reports(out, result);
    if (!options.json.empty()) {
        if (!write_json(options.json, options, result)) {
            std::fprintf(err, "pelidor: cannot write %s: %s\n", options.json.c_str(),
                         std::strerror(errno));
            return finish(EXIT_USAGE);
        }
        std::fprintf(out, "verdicts: %s\n", options.json.c_str());
    }
    bool any = false;
    for (const Verdict& v : result.verdicts) any = any || (v.reported && v.detected);
    return finish(any ? EXIT_DETECTED : EXIT_CLEAN);
}

} // namespace pelidor::cli
