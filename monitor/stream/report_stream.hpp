// The report stream: the one open output stream that receives the monitor's messages and report
// text. It is the error log until the full report is open, then the full report; the standard
// output serves as the last fall-back and is never closed. This module owns the stream it holds:
// replacing it does not close the old one, closing does (unless it is the standard output).
// Every open or write failure is counted and recorded with the file's path and the system's
// reason, so that the run's caller can report it and tell which files were fully written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pelidor {

// Every file of a run is named relative to this folder (the host process's current folder).
inline constexpr const char* WORKING_FOLDER = ".";
// Composed paths and file-name fields hold at most this many characters.
inline constexpr std::size_t PATH_MAX_CHARS = 255;
inline constexpr const char* ERROR_LOG_NAME = "pelidor_error_log.html";

// Failures seen since the last report_failures_reset (the process start at first).
struct ReportFailures {
    uint32_t open_failures;  // files that could not be created (a fall-back was used)
    uint32_t write_failures; // writes, flushes or closes that reported an error
};

// Current report stream, or null when none is open.
std::FILE* report_stream();
// Makes `stream` the report stream (null forgets it). The previous stream is not closed.
void report_stream_set(std::FILE* stream);
// Closes the report stream unless it is the standard output; the stream is null afterwards.
void report_stream_close();
bool report_stream_is_stdout();

// Opens the error log along its chain: "<working folder>/pelidor_error_log.html", else
// "pelidor_error_log.html" in the current folder, else the standard output. Never null; each
// failed open is counted. Does not touch the report stream.
std::FILE* report_open_error_log_chain(const std::string& working_folder = WORKING_FOLDER);
// Makes the error log the report stream unless a report stream is already open.
void report_open_error_log();

// Creates `path` for writing (truncated). Null when it cannot be created; the failure is counted.
std::FILE* report_open_file(const std::string& path);
// Creates `path` only when no file of that name exists. Null with `exists` set when one does
// (nothing is recorded then); null with the failure recorded for any other reason.
std::FILE* report_create_file(const std::string& path, bool& exists);

// The folder the reports, their dated copies and the hazard description file are written to:
// WORKING_FOLDER unless a front end chose another one. Read at each initialisation.
const std::string& output_folder();
void set_output_folder(const std::string& folder);
// `name` inside the output folder ("name" itself in the working folder).
std::string output_path(const std::string& name);

// Closes the current report stream (unless it is the standard output) and makes `path`, created
// anew, the report stream. When it cannot be created the error log chain takes its place, so the
// report stream is never null afterwards. True when `path` itself was opened.
bool report_stream_open(const std::string& path);

// The report stream, never null: when none is open the error log is opened and becomes it, so a
// message is never written through an absent stream.
std::FILE* report_out();

// Writes into the report stream (see report_out). When a write fails on a file, the failure is
// counted, the file is closed and the standard output becomes the report stream and receives the
// text, so the remaining messages are not lost.
void report_write(const char* text);
void report_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report_flush();

// Writes into any other output stream (the summary, for example); a null stream writes nothing
// and counts a write failure. Failures are counted, the stream is kept.
void stream_write(std::FILE* stream, const char* text);
void stream_printf(std::FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Flushes `stream` (not null); a failing flush is counted and recorded.
void stream_flush(std::FILE* stream);
// Closes `stream` unless it is null or the standard output; a failing close is counted.
void stream_close(std::FILE* stream);

// One file that could not be created, written, closed or copied (the first failure per file).
struct FileFailure {
    std::string path;   // as it was opened; "standard output" for the last fall-back
    std::string reason; // the system's explanation ("No space left on device", ...)
};

ReportFailures report_failures();
// The failures since the last reset, in the order they happened.
const std::vector<FileFailure>& report_file_failures();
// True when `path` met no failure since the last reset.
bool report_file_complete(const std::string& path);
// Records a failure of a file this module does not write itself (a copy); `reason` is the
// system's text for the error.
void report_record_failure(const std::string& path, const std::string& reason);
void report_failures_reset();

} // namespace pelidor
