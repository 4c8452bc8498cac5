// Recorded input traces for `pelidor run`: a CSV file whose header names the columns and whose
// rows are simulation steps, read one row at a time into a fixed input vector so that a trace
// of any length runs in constant memory.
//
//   time,door_open,moving,button,speed,minor
//   0.00,1,0,false,0.0,0
//
// The first column is the date. Other columns name declared inputs: propositions (an event
// proposition with or without its "^") and signals. An optional column "minor" (1 = minor
// time step, 0 = major) is recognised unless an input is declared under that name. Cells are
// numbers; proposition cells may also be true/false in any case. Blank lines are skipped;
// a trailing carriage return is dropped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pelidor::cli {

// The declared inputs a trace is bound to, by input index (an empty name: no declaration reads
// that entry). Event propositions carry their trailing "^".
struct InputNames {
    std::vector<std::string> propositions;
    std::vector<std::string> signals;
};

class TraceReader {
public:
    TraceReader() = default;
    ~TraceReader();
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;

    // Opens the file, or standard input for "-". Reads and checks the header line: not empty,
    // first column "time", no empty or repeated column names.
    bool open(const std::string& path, std::string& error);

    // Maps the columns onto the input vector [date, P propositions, S signals]. Fails on a column
    // that names no declared input, on a declared input without a column, and on a "minor"
    // column when variable_step is false and minor rows are impossible (checked per row).
    bool bind(const InputNames& names, bool variable_step, std::string& error);

    // Width of the input vector bound above: 1 + P + S.
    std::size_t width() const { return width_; }

    // Reads the next row into values (width() doubles; entries no column feeds stay 0).
    // Returns 1 for a row, 0 at the end of the trace, -1 on a bad row (error names the line).
    int next(double* values, bool& minor, std::string& error);

    // The time cell of the last row returned, as written (valid until the next call), and its
    // column (from 1).
    const char* time_text() const { return time_text_; }
    std::size_t time_column() const { return 1; }
    // Line number of the last line read (the header is line 1).
    long line() const { return line_; }
    // Rows returned so far.
    long rows() const { return rows_; }
    const std::vector<std::string>& columns() const { return columns_; }
    const std::string& name() const { return display_name_; }

private:
    enum class Kind : uint8_t { time, minor, proposition, signal };
    struct Column {
        Kind kind;
        std::size_t slot; // index into the input vector
    };

    bool read_line();
    std::string where() const;

    std::FILE* file_ = nullptr;
    bool owns_file_ = false;
    std::string display_name_;
    char* buffer_ = nullptr; // reused line buffer (getline)
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
    long line_ = 0;
    long rows_ = 0;
    std::vector<std::string> columns_;
    std::vector<Column> bound_;
    std::vector<char*> cells_; // reused cell starts of the current row
    std::size_t width_ = 0;
    bool variable_step_ = true;
    bool have_major_ = false;
    double last_major_ = 0.0;
    const char* time_text_ = "";
};

} // namespace pelidor::cli
