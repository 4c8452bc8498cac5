// `pelidor batch` (see batch.hpp): a pool of worker processes, each one `pelidor run`, and the
// merged index of their results.
#include "cli/batch.hpp"

#include "cli/junit.hpp"
#include "cli/run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs one child process per trace through a bounded pool and turns what each child leaves in its
// folder into BatchRun records. batch_main parses the words into BatchOptions; batch_command
// gathers the traces, gives each a unique folder name, starts and reaps the workers, and then
// writes three index files from the finished records. Results travel through files: start_run
// redirects a child's output into its folder, and finish_run parses it once waitpid has reported
// the child's end. The signal handler shares one flag with the pool loop, which stops new starts
// but still waits for the workers already running.
extern char** environ;

namespace pelidor::cli {
namespace {

// Zero until a signal arrives, then the signal's number, which batch_command adds to 128 for its
// exit status. The type is one that a handler may write while normal code reads it, and volatile
// makes the loop read it afresh.
volatile std::sig_atomic_t interrupted = 0;

// Only stores the number, since little else is allowed inside a signal handler; the pool loop does
// the reacting.
void on_signal(int signal) {
    interrupted = signal;
}

// The size test comes first because the unsigned subtraction would wrap around for a string
// shorter than the tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// compare clamps the count to the length of s, so a line shorter than the head simply compares
// unequal.
bool starts_with(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

// Shared by trace_stem and traces_in, so a file picked up from a folder also loses its extension
// in its run name. Matching is case-sensitive.
const char* const TRACE_EXTENSIONS[] = {".csv",    ".tsv", ".txt", ".jsonl",
                                        ".ndjson", ".mat", ".vcd"};

// The file name without its folder, ".gz" and trace extension.
std::string trace_stem(const std::string& path) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // path.
    std::string name = path.substr(path.find_last_of('/') + 1);
    // The ".gz" must go first so that the trace extension is at the end: "logs/a.csv.gz" becomes
    // "a.csv.gz", then "a.csv", then "a".
    if (ends_with(name, ".gz")) name.resize(name.size() - 3);
    for (const char* ext : TRACE_EXTENSIONS) {
        // A name that is nothing but an extension is kept, so ".csv" does not shrink to an empty
        // string; the leading dot is replaced further down and the result is "_csv".
        if (ends_with(name, ext) && name.size() > std::strlen(ext)) {
            name.resize(name.size() - std::strlen(ext));
            break;
        }
    }
    // The stem becomes a folder name and part of the links in the HTML index, so anything but
    // ASCII letters, digits, '_', '-' and '.' turns into '_', byte by byte: "run 1" gives "run_1",
    // and a two-byte UTF-8 letter gives two underscores.
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!plain) c = '_';
    }
    // "." and ".." would name the output folder itself or its parent. This also guarantees a
    // non-empty name for the access to name[0] that follows.
    if (name.empty() || name == "." || name == "..") name = "trace";
    if (name[0] == '.') name[0] = '_'; // no hidden folders
    return name;
}

// Creates each missing parent in turn, like mkdir -p: "/a/b" tries "/a" and then "/a/b", while
// doubled slashes are skipped as empty parts. On failure `why` holds the reason; on success it is
// left untouched.
bool make_folder(const std::string& path, std::string& why) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') partial = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += part;
        // A folder that is already there is no error, which lets a batch reuse an output folder.
        if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            why = "cannot create " + partial + ": " + std::strerror(errno);
            return false;
        }
        partial += "/";
    }
    struct stat st;
    // EEXIST is also what mkdir reports when a plain file has that name, so the final path is
    // checked to be a folder. An empty path creates nothing in the loop and fails here.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = path + " is not a folder";
        return false;
    }
    return true;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Callers count on
// this: a run without junit.xml gets an error suite, and a missing console.txt yields no hazards.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Tests only that the path is there, not its type or whether it can be read.
bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Returns the string with its quotes, so callers print it with a bare %s.
std::string json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", c);
                out += u;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// The value of attribute `name` in the start tag `tag` ("" when absent).
std::string attribute(const std::string& tag, const std::string& name) {
    // The leading space keeps a search for "name" from matching the end of a longer attribute such
    // as "classname".
    const std::string key = " " + name + "=\"";
    const std::size_t at = tag.find(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size(), to = tag.find('"', from);
    return to == std::string::npos ? std::string() : tag.substr(from, to - from);
}

// Replaces the attribute's value or adds the attribute when it is absent. The value goes in as it
// stands, so the caller must have escaped it for XML.
std::string with_attribute(std::string tag, const std::string& name, const std::string& value) {
    const std::string key = " " + name + "=\"";
    const std::size_t at = tag.find(key);
    // The first space or '>' ends the element name, so a new attribute lands directly behind it:
    // "<testsuite>" becomes "<testsuite name="x">".
    if (at == std::string::npos) return tag.insert(tag.find_first_of(" >"), key + value + "\"");
    const std::size_t from = at + key.size(), to = tag.find('"', from);
    return tag.replace(from, to - from, value);
}

// The word serves as the outcome in the JSON index, as the CSS class in the HTML table and, in
// capitals, on standard output. The hazards must already be read from the console, because the
// default case depends on them.
std::string outcome_of(const BatchRun& r) {
    if (r.signal != 0) return "failed";
    switch (r.exit_status) {
    case EXIT_CLEAN:
        return "clean";
    case EXIT_DETECTED:
        return "detected";
    case EXIT_UNDECIDED:
        return "pending";
    case EXIT_INIT_FAILED:
        return "failed";
    default:
        // A run that read part of its trace says INCOMPLETE; one refused at once failed.
        return r.hazards.empty() ? "failed" : "incomplete";
    }
}

// The merged JUnit file: the suite each run wrote, named after its trace, or an error suite for
// a run that wrote none.
void write_junit_index(std::FILE* f, const BatchOptions& options, const std::vector<BatchRun>& runs,
                       const std::string& out_dir) {
    // The suites are collected in memory because the totals belong in the opening tag, which has
    // to be written before them.
    std::string suites;
    long tests = 0, failures = 0, errors = 0, skipped = 0;
    for (const BatchRun& r : runs) {
        const std::string text = read_text(out_dir + "/" + r.name + "/junit.xml");
        // The space after "testsuite" makes the search pass over an enclosing "<testsuites"
        // element. The last closing tag is taken below, so everything between the two is carried
        // over as the body.
        const std::size_t open = text.find("<testsuite ");
        const std::size_t close = text.rfind("</testsuite>");
        const std::size_t tag_end = open == std::string::npos ? open : text.find('>', open);
        // A missing start tag, a missing '>' or a missing closing tag all lead to the error suite:
        // tag_end is then npos, which is never below close, or close itself is npos.
        if (open != std::string::npos && close != std::string::npos && tag_end < close) {
            const std::string tag = text.substr(open, tag_end - open + 1);
            // An absent attribute gives an empty string, which atol turns into 0, so a suite
            // without a "skipped" count adds nothing to that total.
            tests += std::atol(attribute(tag, "tests").c_str());
            failures += std::atol(attribute(tag, "failures").c_str());
            errors += std::atol(attribute(tag, "errors").c_str());
            skipped += std::atol(attribute(tag, "skipped").c_str());
            suites += "  " + with_attribute(tag, "name", xml_text(r.name)) +
                      text.substr(tag_end + 1, close - tag_end - 1) + "</testsuite>\n";
            continue;
        }
        // The replacement suite holds one test case in error, and the totals must count it to
        // agree with the suites below.
        ++tests;
        ++errors;
        suites += "  <testsuite name=\"" + xml_text(r.name) +
                  "\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\">\n"
                  "    <testcase name=\"run\" classname=\"" +
                  xml_text(options.model) + "\">\n      <error type=\"" + xml_text(r.outcome) +
                  "\" message=\"" + xml_text(r.message) + "\"/>\n    </testcase>\n  </testsuite>\n";
    }
    std::fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    std::fprintf(f,
                 "<testsuites name=\"pelidor batch %s\" tests=\"%ld\" failures=\"%ld\" "
                 "errors=\"%ld\" skipped=\"%ld\">\n",
                 xml_text(options.model).c_str(), tests, failures, errors, skipped);
    std::fputs(suites.c_str(), f);
    std::fputs("</testsuites>\n", f);
}

void write_json_index(std::FILE* f, const BatchOptions& options, const std::vector<BatchRun>& runs,
                      int status, bool complete) {
    std::fprintf(f, "{\n  \"model\": %s,\n  \"exit_status\": %d,\n  \"complete\": %s,\n",
                 json(options.model).c_str(), status, complete ? "true" : "false");
    std::fputs("  \"runs\": [", f);
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const BatchRun& r = runs[k];
        std::fprintf(f,
                     "%s\n    {\n      \"trace\": %s,\n      \"folder\": %s,\n      "
                     "\"exit_status\": %d,\n      \"outcome\": %s,\n      \"message\": %s,\n      "
                     "\"seconds\": %.3f,\n      \"files\": {",
                     k ? "," : "", json(r.trace).c_str(), json(r.name).c_str(), r.exit_status,
                     json(r.outcome).c_str(), json(r.message).c_str(), r.seconds);
        for (std::size_t i = 0; i < r.files.size(); ++i)
            std::fprintf(f, "%s%s: %s", i ? ", " : "", json(r.files[i].first).c_str(),
                         json(r.name + "/" + r.files[i].second).c_str());
        std::fputs("},\n      \"hazards\": [", f);
        for (std::size_t i = 0; i < r.hazards.size(); ++i) {
            const BatchHazard& h = r.hazards[i];
            // A date the console line did not give is written as null rather than as an empty
            // string.
            auto date = [](const std::string& d) { return d.empty() ? "null" : json(d); };
            std::fprintf(f,
                         "%s\n        {\"name\": %s, \"verdict\": %s, \"first_occurrence\": %s, "
                         "\"detection_date\": %s, \"pending_from\": %s}",
                         i ? "," : "", json(h.name).c_str(), json(h.verdict).c_str(),
                         date(h.first_occurrence).c_str(), date(h.detection_date).c_str(),
                         date(h.pending_from).c_str());
        }
        std::fputs(r.hazards.empty() ? "]\n    }" : "\n      ]\n    }", f);
    }
    std::fputs(runs.empty() ? "]\n}\n" : "\n  ]\n}\n", f);
}

// Builds a table with one row per run and one column per hazard name found in any run. Outcome and
// verdict words are also the class names in the style block, so a new word needs a colour rule
// there.
void write_html_index(std::FILE* f, const BatchOptions& options, const std::vector<BatchRun>& runs,
                      int status, bool complete) {
    // Hazards in the order the runs give them.
    std::vector<std::string> hazards;
    // The set only filters out repeats; the vector keeps the order of first appearance, which a
    // set alone would lose by sorting.
    std::set<std::string> known;
    for (const BatchRun& r : runs)
        for (const BatchHazard& h : r.hazards)
            if (known.insert(h.name).second) hazards.push_back(h.name);
    std::map<std::string, int> counts;
    for (const BatchRun& r : runs) ++counts[r.outcome];

    std::fprintf(f,
                 "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>pelidor batch "
                 "%s</title>\n<style>\nbody { font-family: sans-serif; }\n"
                 "table { border-collapse: collapse; }\n"
                 "td, th { border: 1px solid #bbb; padding: 2px 6px; }\n"
                 "th.h { writing-mode: vertical-rl; transform: rotate(180deg); }\n"
                 ".clean { background: #c8f0c8; }\n.detected { background: #f4b0b0; }\n"
                 ".pending, .none { background: #f0c040; }\n"
                 ".incomplete, .failed { background: #d0a0f0; }\n</style></head><body>\n",
                 xml_text(options.model).c_str());
    std::fprintf(f, "<h1>pelidor batch %s</h1>\n<p>%zu traces", xml_text(options.model).c_str(),
                 runs.size());
    // The map is ordered by key, so the outcome counts come out alphabetically, for example "5
    // traces, 3 clean, 2 detected".
    for (const auto& [word, n] : counts) std::fprintf(f, ", %d %s", n, word.c_str());
    std::fprintf(f, "; exit status %d%s.</p>\n", status,
                 complete ? "" : " (interrupted: not every trace was run)");
    std::fputs("<table>\n<tr><th>trace</th><th>outcome</th><th>exit</th><th>reports</th>", f);
    for (const std::string& h : hazards)
        std::fprintf(f, "<th class=\"h\">%s</th>", xml_text(h).c_str());
    std::fputs("</tr>\n", f);
    for (const BatchRun& r : runs) {
        std::fprintf(f, "<tr><td title=\"%s\">%s</td><td class=\"%s\" title=\"%s\">%s</td>",
                     xml_text(r.trace).c_str(), xml_text(r.name).c_str(), r.outcome.c_str(),
                     xml_text(r.message).c_str(), r.outcome.c_str());
        std::fprintf(f, "<td>%d</td><td>", r.exit_status);
        for (const auto& [kind, path] : r.files)
            std::fprintf(f, "<a href=\"%s/%s\">%s</a> ", xml_text(r.name).c_str(),
                         xml_text(path).c_str(), xml_text(kind).c_str());
        std::fputs("</td>", f);
        for (const std::string& name : hazards) {
            const auto h = std::find_if(r.hazards.begin(), r.hazards.end(),
                                        [&](const BatchHazard& x) { return x.name == name; });
            // Runs need not report the same hazards, for instance when one failed early. The empty
            // cell keeps the later columns aligned with their headings.
            if (h == r.hazards.end()) {
                std::fputs("<td></td>", f);
                continue;
            }
            std::string title = h->verdict;
            if (!h->first_occurrence.empty())
                title += " first_occurrence=" + h->first_occurrence +
                         " detection_date=" + h->detection_date;
            if (!h->pending_from.empty()) title += " from=" + h->pending_from;
            // The cell shows the verdict's first letter, D, C, P or N, and the title carries the
            // dates. Reading the first character relies on read_console giving each hazard a
            // non-empty verdict.
            std::fprintf(f, "<td class=\"%s\" title=\"%s\">%c</td>", h->verdict.c_str(),
                         xml_text(title).c_str(), static_cast<char>(std::toupper(h->verdict[0])));
        }
        std::fputs("</tr>\n", f);
    }
    std::fputs("</table>\n</body></html>\n", f);
}

// Opens the file, lets `body` print into it and reports whether everything reached it; the print
// functions themselves check no errors.
bool write_file(const std::string& path, const std::function<void(std::FILE*)>& body,
                std::FILE* err) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(err, "pelidor: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    body(f);
    const bool ok = std::ferror(f) == 0;
    // Buffered data may only be written at fclose, so a full disk can show up first here. fclose
    // stands on the left of the || so that the file is closed even after an earlier write error.
    if (std::fclose(f) != 0 || !ok) {
        std::fprintf(err, "pelidor: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Asks Linux for the path of the running executable, so that the workers are started from the same
// binary whatever folder or name the batch was called by.
std::string this_program() {
    char path[4096];
    // readlink adds no terminator, so one byte of the buffer is held back for the one set below.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "pelidor";
    path[n] = '\0';
    return path;
}

// Ties a running child to its record: `pid` is what waitpid reports, `run` is the index into the
// runs vector, and `started` uses the steady clock so that changes to the system time do not
// distort the duration.
struct Worker {
    pid_t pid = -1;
    std::size_t run = 0;
    std::chrono::steady_clock::time_point started;
};

// Starts `pelidor run` for one trace, its output into the run's folder; -1 with why.
pid_t start_run(const BatchOptions& options, const std::string& program, const BatchRun& run,
                const std::string& folder, std::string& why) {
    std::vector<std::string> args = {program,     "run",       options.model,  run.trace,
                                     "--out-dir", folder,      "--json",       "verdicts.json",
                                     "--junit",   "junit.xml", "--no-progress"};
    // The user's run options follow the fixed arguments and are passed on unchanged, in the order
    // they were given.
    args.insert(args.end(), options.run_args.begin(), options.run_args.end());
    std::vector<char*> argv;
    // argv points into the strings of `args`, so `args` must not change or go out of scope before
    // posix_spawn returns. The null pointer that ends the list is required.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = folder + "/console.txt", err = folder + "/errors.txt";
    // Standard input comes from /dev/null, so a worker that reads it gets end of file instead of
    // competing for the terminal. The other two streams go to the files finish_run reads, emptied
    // first so that nothing from an earlier batch remains in them.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int e = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, hence strerror(e).
    if (e != 0) {
        why = "cannot start " + program + ": " + std::strerror(e);
        return -1;
    }
    return pid;
}

// Reads back what a finished run left in its folder.
void finish_run(BatchRun& r, const std::string& folder) {
    // This must come before outcome_of, which tells "incomplete" from "failed" by the hazards read
    // here. The caller has already set the signal and exit status.
    read_console(read_text(folder + "/console.txt"), r);
    const std::string errors = read_text(folder + "/errors.txt");
    r.outcome = outcome_of(r);
    // A message taken from an INCOMPLETE line is kept; otherwise a killed worker is described by
    // its signal, and any other stopped run by its last "pelidor: " line without that prefix.
    // Normal outcomes get no message.
    if (r.message.empty() && r.outcome != "clean" && r.outcome != "detected" &&
        r.outcome != "pending") {
        // The last message of the run says why it stopped.
        std::string last;
        std::stringstream lines(errors);
        for (std::string line; std::getline(lines, line);)
            if (starts_with(line, "pelidor: ")) last = line.substr(9);
        r.message = r.signal ? "the worker died of signal " + std::to_string(r.signal) : last;
    }
    // The console file is always listed, the error file only when it has content, so an errors
    // link in the index means there is something to read.
    for (const auto& [kind, file] : std::vector<std::pair<std::string, std::string>>{
             {"console", "console.txt"}, {"errors", "errors.txt"}})
        if (kind == "console" || !errors.empty()) r.files.emplace_back(kind, file);
    // Keep the files that are there.
    std::vector<std::pair<std::string, std::string>> kept;
    // The console may name a report that is not in the folder, and keeping only existing files
    // avoids dead links in the index.
    for (const auto& f : r.files)
        if (exists(folder + "/" + f.second)) kept.push_back(f);
    r.files = kept;
}

} // namespace

// Ranks the statuses because their numbers are not in order of severity: pending is 4 and detected
// is 1, yet detected wins over pending. A status outside the four named ones has rank 3 and comes
// back as EXIT_USAGE, so 137 from a killed run never becomes the status of the batch.
int worst_status(int a, int b) {
    auto rank = [](int s) {
        switch (s) {
        case EXIT_CLEAN:
            return 0;
        case EXIT_UNDECIDED:
            return 1;
        case EXIT_DETECTED:
            return 2;
        case EXIT_INIT_FAILED:
            return 4;
        default:
            return 3; // usage, bad trace, incomplete, killed
        }
    };
    const int worst = rank(a) >= rank(b) ? a : b;
    return worst == EXIT_CLEAN || worst == EXIT_UNDECIDED || worst == EXIT_DETECTED ||
                   worst == EXIT_INIT_FAILED
               ? worst
               : EXIT_USAGE;
}

// Appends the trace files directly inside the folder to `traces`, leaving those already there in
// front. Finding none counts as an error, and `traces` is changed only on success.
bool traces_in(const std::string& folder, std::vector<std::string>& traces, std::string& error) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) {
        error = "cannot read the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> found;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Skips "." and ".." along with hidden files.
        if (name.empty() || name[0] == '.') continue;
        std::string plain = ends_with(name, ".gz") ? name.substr(0, name.size() - 3) : name;
        bool trace = false;
        for (const char* ext : TRACE_EXTENSIONS) trace = trace || ends_with(plain, ext);
        // For the current folder the bare name is used, giving "a.csv" rather than "./a.csv".
        const std::string path = (folder == "." ? std::string() : folder + "/") + name;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file counts, while a folder that
        // happens to be called "x.csv" does not.
        if (trace && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(path);
    }
    ::closedir(d);
    // readdir returns entries in no particular order; sorting makes run names and index rows
    // repeatable. The comparison is by bytes, so "run10.csv" comes before "run2.csv".
    std::sort(found.begin(), found.end());
    if (found.empty()) {
        error = "no trace file (.csv, .tsv, .txt, .jsonl, .ndjson, .mat, .vcd, plain or .gz) in " +
                folder;
        return false;
    }
    traces.insert(traces.end(), found.begin(), found.end());
    return true;
}

// Gives one folder name per trace, in the same order, with no two alike, so that parallel workers
// never write into the same folder.
std::vector<std::string> run_names(const std::vector<std::string>& traces) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const std::string& t : traces) {
        const std::string stem = trace_stem(t);
        std::string name = stem;
        // insert reports whether the name was still free, and the loop counts up from 2 until it
        // is. "a/x.csv" and "b/x.csv" give "x" and "x_2"; a later "x_2.csv" then finds its stem
        // taken and becomes "x_2_2".
        for (int n = 2; !taken.insert(name).second; ++n) name = stem + "_" + std::to_string(n);
        names.push_back(name);
    }
    return names;
}

// Parses the output of a run line by line: a verdict line adds a hazard, an INCOMPLETE line sets
// the message, a report line adds a file, and other lines are ignored. Results are appended, so
// the record should start out empty.
void read_console(const std::string& text, BatchRun& run) {
    std::stringstream lines(text);
    auto field = [](const std::string& line, const std::string& key) {
        const std::size_t at = line.find(" " + key + "=");
        if (at == std::string::npos) return std::string();
        // The 2 covers the space before the key and the '=' behind it. When the value ends the
        // line, find gives npos and substr clamps the huge count to the rest of the line; the same
        // holds in name_after.
        const std::size_t from = at + key.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
    };
    auto name_after = [](const std::string& line, std::size_t skip) {
        return line.substr(skip, line.find(' ', skip) - skip);
    };
    for (std::string line; std::getline(lines, line);) {
        BatchHazard h;
        if (starts_with(line, "DETECTED ")) {
            h = {name_after(line, 9), "detected", field(line, "first_occurrence"),
                 field(line, "detection_date"), ""};
        } else if (starts_with(line, "CLEAN ")) {
            h = {name_after(line, 6), "clean", "", "", ""};
        } else if (starts_with(line, "PENDING ")) {
            h = {name_after(line, 8), "pending", "", "", field(line, "from")};
        } else if (starts_with(line, "NO VERDICT ")) {
            h = {name_after(line, 11), "none", "", "", ""};
        } else {
            if (starts_with(line, "INCOMPLETE ")) run.message = line.substr(11);
            for (const char* kind : {"summary", "full report", "timeline", "verdicts", "junit"}) {
                const std::string head = std::string(kind) + ": ";
                if (starts_with(line, head)) {
                    const std::string path = line.substr(head.size());
                    // Only the file name is kept, since the run's folder is added again when the
                    // index is written: "summary: out/x/s.txt" gives the pair "summary" and
                    // "s.txt".
                    run.files.emplace_back(kind, path.substr(path.find_last_of('/') + 1));
                }
            }
            continue;
        }
        run.hazards.push_back(h);
    }
}

// Checks all input before starting anything, so a mistyped trace name ends the batch with
// EXIT_USAGE before any folder is made. After that, a failing run only affects its own record and
// the overall status, and the other traces still run.
int batch_command(const BatchOptions& options, std::FILE* out, std::FILE* err) {
    std::vector<std::string> traces = options.traces;
    std::string why;
    if (!options.from_dir.empty() && !traces_in(options.from_dir, traces, why)) {
        std::fprintf(err, "pelidor: %s\n", why.c_str());
        return EXIT_USAGE;
    }
    if (traces.empty()) {
        std::fprintf(err, "pelidor: batch has no trace to run\n");
        return EXIT_USAGE;
    }
    for (const std::string& t : traces) {
        if (!exists(t)) {
            std::fprintf(err, "pelidor: %s: no such trace file\n", t.c_str());
            return EXIT_USAGE;
        }
    }
    if (!make_folder(options.out_dir, why)) {
        std::fprintf(err, "pelidor: %s\n", why.c_str());
        return EXIT_USAGE;
    }
    const std::string program = options.program.empty() ? this_program() : options.program;
    const std::vector<std::string> names = run_names(traces);
    // Sized once and never resized, so the references to its elements and the indexes kept in
    // Worker stay valid throughout the pool loop.
    std::vector<BatchRun> runs(traces.size());
    for (std::size_t k = 0; k < traces.size(); ++k) {
        runs[k].trace = traces[k];
        runs[k].name = names[k];
    }
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // A job count of 0 or less means one worker per online processor, and one worker if sysconf
    // cannot tell.
    const std::size_t jobs = static_cast<std::size_t>(
        std::max(1, options.jobs > 0 ? options.jobs : static_cast<int>(cpus > 0 ? cpus : 1)));
    std::fprintf(err, "pelidor batch: %zu traces, %zu worker%s\n", runs.size(), jobs,
                 jobs == 1 ? "" : "s");

    // The flags are zero, so SA_RESTART is off and a signal makes a blocked waitpid return with
    // EINTR. The previous handlers are saved and put back after the loop.
    struct sigaction action {};
    action.sa_handler = on_signal;
    struct sigaction old_int, old_term;
    ::sigaction(SIGINT, &action, &old_int);
    ::sigaction(SIGTERM, &action, &old_term);

    std::vector<Worker> busy;
    std::size_t next = 0, done = 0;
    int status = EXIT_CLEAN;
    std::vector<bool> ran(runs.size(), false);
    // `next` counts traces handed out and `done` those settled, so done < next means workers are
    // still running. After an interrupt nothing new starts, but the loop goes on until those
    // workers have been collected.
    while (done < next || (next < runs.size() && !interrupted)) {
        // Fills every free slot before waiting. With three traces and two jobs, the first two
        // start at once and the third when either of them ends.
        while (busy.size() < jobs && next < runs.size() && !interrupted) {
            BatchRun& r = runs[next];
            const std::string folder = options.out_dir + "/" + r.name;
            Worker w{-1, next, std::chrono::steady_clock::now()};
            // If the folder cannot be made, the pid stays -1 and `why` is already set, so both
            // kinds of failed start share the branch below.
            if (make_folder(folder, why)) w.pid = start_run(options, program, r, folder, why);
            ++next;
            if (w.pid < 0) {
                r.exit_status = EXIT_INIT_FAILED;
                r.outcome = "failed";
                r.message = why;
                status = worst_status(status, r.exit_status);
                ran[w.run] = true;
                // A start that failed is settled at once: no child exists for waitpid to report,
                // and without this count the outer loop would never end.
                ++done;
                std::fprintf(err, "pelidor batch: [%zu/%zu] %s: failed: %s\n", done, runs.size(),
                             r.name.c_str(), why.c_str());
                continue;
            }
            busy.push_back(w);
        }
        // When every start in this round failed, there is no child to wait for, so the loop
        // condition is tested again.
        if (busy.empty()) continue;
        int wstatus = 0;
        const pid_t pid = ::waitpid(-1, &wstatus, 0);
        if (pid < 0) {
            // An interrupted wait is no failure; going round again lets the loop see the flag. Any
            // other error ends the loop, and runs not yet collected stay out of the index.
            if (errno == EINTR) continue;
            break;
        }
        const auto w =
            std::find_if(busy.begin(), busy.end(), [&](const Worker& x) { return x.pid == pid; });
        // waitpid(-1) reports any child of this process, so a pid the pool did not start is
        // ignored.
        if (w == busy.end()) continue;
        BatchRun& r = runs[w->run];
        r.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - w->started).count();
        if (WIFEXITED(wstatus)) {
            r.exit_status = WEXITSTATUS(wstatus);
        } else {
            r.signal = WTERMSIG(wstatus);
            // Follows the shell convention, so a worker ended by SIGKILL, signal 9, is shown with
            // exit status 137.
            r.exit_status = 128 + r.signal;
        }
        finish_run(r, options.out_dir + "/" + r.name);
        status = worst_status(status, r.signal ? EXIT_USAGE : r.exit_status);
        ran[w->run] = true;
        // This comes after the last use of w, because erasing invalidates the iterator.
        busy.erase(w);
        ++done;
        std::fprintf(err, "pelidor batch: [%zu/%zu] %s: %s (exit %d, %.2f s)%s%s\n", done,
                     runs.size(), r.name.c_str(), r.outcome.c_str(), r.exit_status, r.seconds,
                     r.message.empty() ? "" : ": ", r.message.c_str());
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);

    // Runs never started (interrupted) stay out of the index.
    std::vector<BatchRun> finished;
    for (std::size_t k = 0; k < runs.size(); ++k)
        if (ran[k]) finished.push_back(runs[k]);
    const bool complete = finished.size() == runs.size();

    const std::string base = options.out_dir + "/";
    bool written = write_file(
        base + "index.json",
        [&](std::FILE* f) { write_json_index(f, options, finished, status, complete); }, err);
    // write_file stands on the left of && so that each index is attempted even when an earlier one
    // could not be written.
    written =
        write_file(
            base + "junit.xml",
            [&](std::FILE* f) { write_junit_index(f, options, finished, options.out_dir); }, err) &&
        written;
    written =
        write_file(
            base + "index.html",
            [&](std::FILE* f) { write_html_index(f, options, finished, status, complete); }, err) &&
        written;
    for (const BatchRun& r : finished) {
        std::string word = r.outcome;
        for (char& c : word) c = static_cast<char>(std::toupper(c));
        std::fprintf(out, "%s %s exit=%d\n", word.c_str(), r.trace.c_str(), r.exit_status);
    }
    std::fprintf(out, "index: %sindex.html\nindex json: %sindex.json\njunit: %sjunit.xml\n",
                 base.c_str(), base.c_str(), base.c_str());
    std::fflush(out);
    // An interrupt takes precedence over the results, even if every trace had finished: SIGINT,
    // signal 2, gives 130. The index files have been written by then.
    if (interrupted) return 128 + interrupted;
    // An index that could not be written raises a clean, pending or detected status to EXIT_USAGE,
    // while EXIT_INIT_FAILED ranks higher and stays.
    if (!written) return worst_status(status, EXIT_USAGE);
    return status;
}

namespace {

const char* const BATCH_USAGE =
    "Usage: pelidor batch MODEL TRACE... | --from-dir DIR  --out-dir DIR [-j N]\n"
    "                     [run options]\n"
    "\n"
    "Runs every trace against the record MODEL of pelidor.conf in the current folder, each as\n"
    "its own `pelidor run` in one of N worker processes (default: one per processor). Each\n"
    "run writes its reports, verdicts.json, junit.xml and console output into DIR/<trace>/;\n"
    "the batch writes DIR/index.html (a table linking every run), DIR/index.json and\n"
    "DIR/junit.xml (one test suite per trace). Progress goes to standard error, one line per\n"
    "trace to standard output.\n"
    "\n"
    "Options:\n"
    "  --from-dir DIR        run every trace file of DIR (.csv .tsv .txt .jsonl .ndjson .mat\n"
    "                        .vcd, plain or .gz), in name order\n"
    "  --out-dir DIR         the output folder (created if missing)\n"
    "  -j, --jobs N          worker processes\n"
    "  run options handed to every run: --solver, --format, --time-column, --sep,\n"
    "  --strict-columns, --same-date, --mat-var, --time-resolution, --binary-time,\n"
    "  --no-timeline, --block\n"
    "  -h, --help            show this help\n"
    "\n"
    "Exit status: the worst of the runs, in the order 0 clean, 4 pending or no verdict,\n"
    "1 detected, 2 bad usage, bad trace, incomplete or failed run, 3 the monitor could not\n"
    "start; 128+signal when the batch was interrupted.\n";

int batch_usage_error(const std::string& message) {
    std::fprintf(stderr, "pelidor: %s\n\n%s", message.c_str(), BATCH_USAGE);
    return EXIT_USAGE;
}

} // namespace

// Expects only the words after `batch`, since the scan starts at index 0 and the first positional
// word is the model. Options and positional words may be mixed freely; the checks for missing
// parts wait until all words have been read.
int batch_main(int argc, char** argv) {
    BatchOptions options;
    std::vector<std::string> positional;
    // These two sets decide which run options are accepted. Their values are not checked here but
    // handed to each run, so a new run option must be added to the right set or it is refused as
    // unknown.
    const std::set<std::string> with_value = {
        "--solver",    "--format",  "--time-column",     "--sep",
        "--same-date", "--mat-var", "--time-resolution", "--block"};
    const std::set<std::string> flags = {"--strict-columns", "--binary-time", "--no-timeline"};
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next word and moves i past it, so the loop does not read it again as an
        // option; nullptr means that no word is left. The word is taken as it is, even when it
        // begins with '-'.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-h" || a == "--help") {
            std::fputs(BATCH_USAGE, stdout);
            return EXIT_CLEAN;
        } else if (a == "--from-dir") {
            const char* v = value();
            if (!v || !*v) return batch_usage_error("--from-dir needs a folder");
            options.from_dir = v;
        } else if (a == "--out-dir") {
            const char* v = value();
            if (!v || !*v) return batch_usage_error("--out-dir needs a folder");
            options.out_dir = v;
        } else if (a == "-j" || a == "--jobs") {
            const char* v = value();
            char* end = nullptr;
            const long n = v ? std::strtol(v, &end, 10) : 0;
            // The null test comes first because `end` is set only when strtol ran. "8x" fails on
            // the leftover character, and an empty word gives 0 and fails the lower bound.
            if (!v || *end != '\0' || n < 1 || n > 4096)
                return batch_usage_error(a + " takes a number of workers from 1 to 4096");
            options.jobs = static_cast<int>(n);
        } else if (with_value.count(a)) {
            const char* v = value();
            if (!v) return batch_usage_error(a + " needs a value");
            options.run_args.push_back(a);
            options.run_args.emplace_back(v);
        } else if (flags.count(a)) {
            options.run_args.push_back(a);
        } else if (a.size() > 1 && a[0] == '-') {
            return batch_usage_error("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty()) return batch_usage_error("batch takes a model name");
    options.model = positional[0];
    options.traces.assign(positional.begin() + 1, positional.end());
    if (options.model.empty()) return batch_usage_error("the model name is empty");
    if (options.traces.empty() && options.from_dir.empty())
        return batch_usage_error("batch takes trace files or --from-dir DIR");
    if (options.out_dir.empty()) return batch_usage_error("batch needs --out-dir DIR");
    return batch_command(options, stdout, stderr);
}

} // namespace pelidor::cli
