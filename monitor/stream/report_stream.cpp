// The report stream and the failure record. One stream at a time; the standard output is the
// end of every fall-back chain and is never closed.
#include "monitor/stream/report_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace pelidor {
namespace {

// A file opened by report_open_file and not closed yet.
struct OpenFile {
    std::FILE* file;
    std::string path;
};

// Everything below works on this one object. `stream` and `open_files` change independently: a
// stream handed in through report_stream_set need not have an entry in `open_files`.
struct ReportStreamState {
    std::FILE* stream = nullptr;       // current report stream; null when none is open
    ReportFailures failures{};         // counted since the last reset
    std::vector<OpenFile> open_files;  // to name a failing stream by its path
    std::vector<FileFailure> recorded; // since the last reset; one entry per path
    std::string output_folder = WORKING_FOLDER;
};

ReportStreamState state;

// Must run before forget() drops the entry. Streams not opened here share one generic name, and so
// one entry in `recorded`.
std::string path_of(std::FILE* stream) {
    if (stream == stdout) return "standard output";
    for (const OpenFile& f : state.open_files) {
        if (f.file == stream) return f.path;
    }
    return "an output stream";
}

// Records a failure of `stream` with the reason errno gives now.
void record_stream_failure(std::FILE* stream, int error) {
    // An errno of 0 is possible because a stream's error flag can be left from an earlier write
    // while the latest call set no errno.
    report_record_failure(stream ? path_of(stream) : "a file that could not be opened",
                          error != 0 ? std::strerror(error) : "write error");
}

// Needed whenever a stream is closed: the C library may reuse the address for a later file, and
// path_of would then find the old path.
void forget(std::FILE* stream) {
    state.open_files.erase(std::remove_if(state.open_files.begin(), state.open_files.end(),
                                          [&](const OpenFile& f) { return f.file == stream; }),
                           state.open_files.end());
}

// Closes a failed report file and moves the report stream to the standard output.
void fall_back_to_stdout() {
    // Callers record the failure first, since the path can't be found once the entry is forgotten.
    std::FILE* failed = state.stream;
    state.stream = stdout;
    if (failed != nullptr && failed != stdout) {
        forget(failed);
        std::fclose(failed); // its error was already counted and recorded
    }
}

// The error flag stays set once a write has failed, so later writes to a kept stream count as
// failures too: three more stream_write calls add 3 to write_failures but no second entry for the
// path.
bool write_failed(std::FILE* stream, int result) {
    return result < 0 || std::ferror(stream);
}

} // namespace

std::FILE* report_stream() {
    return state.stream;
}

void report_stream_set(std::FILE* stream) {
    state.stream = stream;
}

void report_stream_close() {
    stream_close(state.stream);
    state.stream = nullptr;
}

bool report_stream_is_stdout() {
    return state.stream == stdout;
}

std::FILE* report_open_error_log_chain(const std::string& working_folder) {
    // With the default folder this tries "./pelidor_error_log.html" and then
    // "pelidor_error_log.html". If both fail, open_failures grows by 2 and two paths are recorded,
    // because paths are compared as text.
    if (std::FILE* log = report_open_file(working_folder + "/" + ERROR_LOG_NAME)) return log;
    if (std::FILE* log = report_open_file(ERROR_LOG_NAME)) return log;
    return stdout;
}

void report_open_error_log() {
    if (state.stream == nullptr) state.stream = report_open_error_log_chain();
}

std::FILE* report_create_file(const std::string& path, bool& exists) {
    exists = false;
    // O_EXCL makes the existence check and the creation one step, so a file that appears in
    // between is not overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        // Saved before close(), which may change errno. The descriptor is closed by hand because
        // no FILE took it over.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        if (error == EEXIST) {
            exists = true;
            return nullptr;
        }
        ++state.failures.open_failures;
        report_record_failure(path, std::strerror(error));
        return nullptr;
    }
    state.open_files.push_back(OpenFile{file, path});
    return file;
}

const std::string& output_folder() {
    return state.output_folder;
}

void set_output_folder(const std::string& folder) {
    state.output_folder = folder.empty() ? WORKING_FOLDER : folder;
}

std::string output_path(const std::string& name) {
    // Folder "out" turns "a.html" into "out/a.html"; the working folder adds no "./".
    if (state.output_folder == WORKING_FOLDER) return name;
    return state.output_folder + "/" + name;
}

std::FILE* report_open_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        const int error = errno;
        ++state.failures.open_failures;
        report_record_failure(path, std::strerror(error));
        return nullptr;
    }
    state.open_files.push_back(OpenFile{file, path});
    return file;
}

bool report_stream_open(const std::string& path) {
    // Closing comes first so that, when `path` is the file already open, its buffered text is
    // written before the new open truncates it.
    report_stream_close();
    state.stream = report_open_file(path);
    if (state.stream != nullptr) return true;
    state.stream = report_open_error_log_chain();
    return false;
}

std::FILE* report_out() {
    report_open_error_log();
    return state.stream;
}

void report_write(const char* text) {
    std::FILE* out = report_out();
    // Successful calls don't clear errno, so an old value could otherwise be recorded as the
    // reason.
    errno = 0;
    if (!write_failed(out, std::fputs(text, out))) return;
    ++state.failures.write_failures;
    record_stream_failure(out, errno);
    if (out == stdout) return;
    fall_back_to_stdout();
    // The whole text is repeated, so a part that had already reached the file can appear in both
    // places.
    std::fputs(text, stdout);
}

void report_printf(const char* format, ...) {
    std::FILE* out = report_out();
    va_list args;
    va_start(args, format);
    // The first vfprintf uses up `args`; the retry on the standard output needs its own copy,
    // taken beforehand.
    va_list again;
    va_copy(again, args);
    errno = 0;
    const bool failed = write_failed(out, std::vfprintf(out, format, args));
    const int error = errno;
    va_end(args);
    if (failed) {
        ++state.failures.write_failures;
        record_stream_failure(out, error);
        if (out != stdout) {
            fall_back_to_stdout();
            std::vfprintf(stdout, format, again);
        }
    }
    va_end(again);
}

void report_flush() {
    std::FILE* out = state.stream;
    // Unlike report_out, flushing opens no error log.
    if (out == nullptr) return;
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out)) {
        ++state.failures.write_failures;
        record_stream_failure(out, errno);
        // Only later messages move to the standard output; text lost in this flush is not
        // repeated.
        if (out != stdout) fall_back_to_stdout();
    }
}

void stream_flush(std::FILE* stream) {
    errno = 0;
    if (stream != nullptr && (std::fflush(stream) != 0 || std::ferror(stream))) {
        ++state.failures.write_failures;
        record_stream_failure(stream, errno);
    }
}

void stream_write(std::FILE* stream, const char* text) {
    errno = 0;
    if (stream == nullptr || write_failed(stream, std::fputs(text, stream))) {
        ++state.failures.write_failures;
        record_stream_failure(stream, errno);
    }
}

void stream_printf(std::FILE* stream, const char* format, ...) {
    // Checked before any formatting; the error 0 gives the reason "write error".
    if (stream == nullptr) {
        ++state.failures.write_failures;
        record_stream_failure(nullptr, 0);
        return;
    }
    va_list args;
    va_start(args, format);
    errno = 0;
    if (write_failed(stream, std::vfprintf(stream, format, args))) {
        ++state.failures.write_failures;
        record_stream_failure(stream, errno);
    }
    va_end(args);
}

void stream_close(std::FILE* stream) {
    if (stream == nullptr || stream == stdout) return;
    // Both the flag and the path must be read before the stream is closed and forgotten. A stream
    // already marked as failed is not counted again here.
    const bool had_error = std::ferror(stream) != 0;
    const std::string path = path_of(stream);
    forget(stream);
    errno = 0;
    // Buffered text reaches the file only now: a full disk often shows here first.
    if (std::fclose(stream) != 0 && !had_error) {
        ++state.failures.write_failures;
        report_record_failure(path, errno != 0 ? std::strerror(errno) : "write error");
    }
}

ReportFailures report_failures() {
    return state.failures;
}

const std::vector<FileFailure>& report_file_failures() {
    return state.recorded;
}

// Compares the exact text, and is also true for a path that was never opened.
bool report_file_complete(const std::string& path) {
    return std::none_of(state.recorded.begin(), state.recorded.end(),
                        [&](const FileFailure& f) { return f.path == path; });
}

void report_record_failure(const std::string& path, const std::string& reason) {
    // Keeps the first reason per path, while the callers' counters still grow with each failure.
    if (report_file_complete(path)) state.recorded.push_back(FileFailure{path, reason});
}

void report_failures_reset() {
    // The open streams and the output folder survive a reset.
    state.failures = ReportFailures{};
    state.recorded.clear();
}

} // namespace pelidor
