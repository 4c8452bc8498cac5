// The report stream and the failure record. One stream at a time; the standard output is the
// end of every fall-back chain and is never closed.
#include "monitor/report/report_stream.hpp"

#include <cstdarg>

namespace pelidor {
namespace {

struct ReportStreamState {
    std::FILE* stream = nullptr; // current report stream; null when none is open
    ReportFailures failures{};   // counted since the last reset
};

ReportStreamState state;

// Closes a failed report file and moves the report stream to the standard output.
void fall_back_to_stdout() {
    // The pointer is saved first so that the state already names the standard output when the old
    // file is closed, and no later write can reach a closed stream.
    std::FILE* failed = state.stream;
    state.stream = stdout;
    if (failed != nullptr && failed != stdout) {
        std::fclose(failed); // its error was already counted
    }
}

bool write_failed(std::FILE* stream, int result) {
    // The error flag stays set once raised, so a stream that failed earlier counts as failed again
    // even when the present call succeeds.
    return result < 0 || std::ferror(stream);
}

} // namespace

std::FILE* report_stream() {
    return state.stream;
}

// The stream it replaces is not closed; whoever installed that one still has to close it.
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

// Each attempt that fails adds one to open_failures, so ending on the standard output costs two.
std::FILE* report_open_error_log_chain(const std::string& working_folder) {
    if (std::FILE* log = report_open_file(working_folder + "/" + ERROR_LOG_NAME)) return log;
    if (std::FILE* log = report_open_file(ERROR_LOG_NAME)) return log;
    return stdout;
}

void report_open_error_log() {
    if (state.stream == nullptr) state.stream = report_open_error_log_chain();
}

std::FILE* report_open_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) ++state.failures.open_failures;
    return file;
}

// False means that the path could not be opened, not that there is no stream: writing can go on in
// the error log or on the standard output.
bool report_stream_open(const std::string& path) {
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
    if (!write_failed(out, std::fputs(text, out))) return;
    ++state.failures.write_failures;
    // The standard output has no further fall-back, so text that fails there is counted and lost.
    if (out == stdout) return;
    fall_back_to_stdout();
    std::fputs(text, stdout);
}

void report_printf(const char* format, ...) {
    std::FILE* out = report_out();
    va_list args;
    va_start(args, format);
    // The first vfprintf uses up args, so the second attempt on the standard output needs its own
    // copy, taken before that call.
    va_list again;
    va_copy(again, args);
    const bool failed = write_failed(out, std::vfprintf(out, format, args));
    va_end(args);
    if (failed) {
        ++state.failures.write_failures;
        if (out != stdout) {
            fall_back_to_stdout();
            std::vfprintf(stdout, format, again);
        }
    }
    va_end(again);
}

void report_flush() {
    std::FILE* out = state.stream;
    if (out == nullptr) return;
    // Buffered text may fail only here. It is counted and the stream is replaced, but text already
    // handed over is not written again.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        ++state.failures.write_failures;
        if (out != stdout) fall_back_to_stdout();
    }
}

// Unlike report_write, this has no fall-back: a null or failing stream only raises the count.
void stream_write(std::FILE* stream, const char* text) {
    if (stream == nullptr || write_failed(stream, std::fputs(text, stream))) {
        ++state.failures.write_failures;
    }
}

void stream_printf(std::FILE* stream, const char* format, ...) {
    if (stream == nullptr) {
        ++state.failures.write_failures;
        return;
    }
    va_list args;
    va_start(args, format);
    if (write_failed(stream, std::vfprintf(stream, format, args))) {
        ++state.failures.write_failures;
    }
    va_end(args);
}

void stream_close(std::FILE* stream) {
    if (stream == nullptr || stream == stdout) return;
    // An error flag set before closing is taken as already counted by the write that raised it, so
    // only a failure that first appears in fclose adds one.
    const bool had_error = std::ferror(stream) != 0;
    if (std::fclose(stream) != 0 && !had_error) ++state.failures.write_failures;
}

ReportFailures report_failures() {
    return state.failures;
}

void report_failures_reset() {
    state.failures = ReportFailures{};
}

} // namespace pelidor
