// Recorded traces for the monitor: CSV (any of the usual dialects), JSON Lines, MAT-files and
// value change dumps, plain or gzip-compressed, read one row at a time into a fixed input
// vector [date, P propositions, S signals]. Streamed formats run in constant memory; a MAT-file
// is read whole. Every row also gives its date as the decimal text it was written as (or the
// shortest text of the double, for binary formats) so that dates can be read exactly.
//
// The reader is bound to the declared inputs by name: a column (key, variable) per declared
// input, the time column found by name, undeclared columns ignored (or refused, when strict).
// Every message names the file and the line, key or variable.
#pragma once

#include "decimal/decimal.hpp"

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelidor::trace {

// The declared inputs a trace is bound to, by input index (an empty name: no declaration reads
// that entry). Event propositions carry their trailing "^".
struct InputNames {
    std::vector<std::string> propositions;
    std::vector<std::string> signals;
};

enum class Format : uint8_t { automatic, csv, jsonl, mat, vcd };

// What to do with consecutive major rows of one date.
enum class SameDate : uint8_t {
    error, // refuse the second row
    last,  // keep the last row of the run; an event proposition true in any of them stays true
};

struct ReadOptions {
    Format format = Format::automatic; // automatic: by content, then by file name
    std::string time_column;           // empty: time, t, timestamp or ts in any case
    char separator = 0;                // CSV; 0: detected from the header (, ; or tab)
    bool strict_columns = false;       // refuse columns that name no declared input
    SameDate same_date = SameDate::error;
    std::string mat_variable; // MAT-file variable to read; empty: the only structure
    // Dates read as written (the decimal reading of time): two dates that round to one double
    // are still told apart, or found equal, by their written values.
    bool exact_dates = false;
};

// "csv", "jsonl", "mat", "vcd"; false for another word.
bool parse_format(std::string_view word, Format& format);
const char* format_name(Format format);

// While a read waits for input, a signal whose handler sets *flag (non-zero) ends the wait as a
// failed read ("interrupted") instead of waiting on; null: reads always wait. The handler must be
// installed without SA_RESTART.
void set_interrupt_flag(const volatile std::sig_atomic_t* flag);

class Source;
struct SourceRow;
class ByteStream;

class TraceReader {
public:
    TraceReader();
    ~TraceReader();
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;

    // Opens the file, or standard input for "-", picks its reader and reads its header (the
    // column names, the first object, the declarations or the variables).
    bool open(const std::string& path, std::string& error) { return open(path, {}, error); }
    bool open(const std::string& path, const ReadOptions& options, std::string& error);

    // Maps the columns onto the input vector [date, P propositions, S signals]: finds the time
    // column, fails on a declared input without a column and (strict) on a column that names no
    // declared input. variable_step: dates must increase over major rows, minor rows allowed.
    bool bind(const InputNames& names, bool variable_step, std::string& error);

    // The columns bind() ignored (empty when none); note() says it in one line.
    const std::vector<std::string>& ignored() const { return ignored_; }
    std::string note() const;

    // Width of the input vector bound above: 1 + P + S.
    std::size_t width() const { return width_; }

    // Reads the next row into values (width() doubles; an input keeps its value when the row
    // does not give it). Returns 1 for a row, 0 at the end of the trace, -1 on a bad row (error
    // names the file and line).
    int next(double* values, bool& minor, std::string& error);

    // The date of the row next() returned, as written (valid until the next call).
    std::string_view time_text() const { return time_text_; }
    // Its digits when the reader read it from a plainly written text, else null (valid until
    // the next call): the exact reading of dates then need not read the text again.
    const PlainDecimal* time_plain() const { return time_is_plain_ ? &time_plain_ : nullptr; }

    // Where the date of a row is written, for messages: "column 1", "key "t"", "time stamp".
    const std::string& time_place() const { return time_place_; }

    // Line of the last row returned (or of the header); rows returned so far.
    long line() const { return line_; }
    long rows() const { return rows_; }
    // Column (key, variable) names as the file gives them.
    const std::vector<std::string>& columns() const;
    const std::string& name() const { return display_name_; }
    Format format() const { return format_; }
    // How far a regular file has been read: bytes read so far and its size. False for standard
    // input, pipes and MAT-files (read whole).
    bool position(long long& done, long long& total) const;

private:
    struct Held; // a row kept back while rows of the same date are merged
    int read_row(SourceRow& row, std::string& error, bool merge);
    enum class Refusal : uint8_t { no_step, minor_step, repeated_date, earlier_date };
    int refuse(const SourceRow& row, Refusal why, std::string& error) const;
    int written_order(const SourceRow& row) const;
    template <class Row>
    int hand_on(double* values, bool& minor, const Row& row);
    int emit_row(double* values, bool& minor, const SourceRow& row);
    int emit(double* values, bool& minor, const Held& row);
    void hold();
    int emit_held(double* values, bool& minor);

    std::unique_ptr<ByteStream> stream_;
    std::unique_ptr<Source> source_;
    ReadOptions options_;
    Format format_ = Format::csv;
    std::string display_name_;
    std::vector<std::string> ignored_;
    std::string time_place_;
    InputNames bound_names_; // what bind() last bound, so that binding again changes nothing
    bool bound_ = false;
    std::size_t width_ = 0;
    bool variable_step_ = true;
    std::vector<uint8_t> event_; // per slot: an event proposition
    bool have_major_ = false;
    double last_major_ = 0.0;
    long last_major_line_ = 0;
    // The last major date as written, for exact_dates: its digits when plain, else its text.
    PlainDecimal last_major_plain_;
    bool last_major_is_plain_ = false;
    std::string last_major_text_;
    std::unique_ptr<Held> held_, incoming_;
    bool held_valid_ = false;
    bool ended_ = false;
    std::string out_text_; // date text of the row last returned, when rows are held
    std::string_view time_text_;
    PlainDecimal time_plain_;
    bool time_is_plain_ = false;
    long line_ = 0;
    long rows_ = 0;
};

} // namespace pelidor::trace
