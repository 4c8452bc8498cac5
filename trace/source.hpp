// What each file format's reader gives the trace reader: named channels (columns, keys,
// variables) and rows of them. The trace reader decides what each channel feeds and checks
// the rows; a source only turns its format into values.
#pragma once

#include "trace/reader.hpp"
#include "trace/stream.hpp"

#include "decimal/decimal.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelidor::trace {

// What one channel feeds.
struct Target {
    enum Kind : uint8_t { ignore, time, minor, proposition, signal };
    Kind kind = ignore;
    uint32_t slot = 0; // index into the input vector (proposition, signal)
};

// One row as a source hands it over.
struct SourceRow {
    double* values = nullptr; // the input vector; a source writes only the slots it reads
    double time = 0.0;
    std::string_view time_text;
    PlainDecimal time_plain;    // the date's digits, when time_is_plain
    bool time_is_plain = false; // the date was read from a plainly written text (CSV)
    double minor = 0.0;         // the minor column's value, 0 without one
    long line = 0;

    // Puts a read cell where its channel feeds: the date with its text, the minor column, or
    // an input slot.
    void put(const Target& t, double v, std::string_view text) {
        switch (t.kind) {
        case Target::time:
            time = v;
            time_text = text;
            break;
        case Target::minor:
            minor = v;
            break;
        default:
            values[t.slot] = v;
            break;
        }
    }
};

class Source {
public:
    virtual ~Source() = default;
    // Reads up to the first row: fills channels. error names the file and line.
    virtual bool start(std::string& error) = 0;
    // Receives one target per channel, after start().
    virtual void bind(std::vector<Target> targets) { targets_ = std::move(targets); }
    // Reads the next row: 1, 0 at the end, -1 on an error naming the file and line.
    virtual int next(SourceRow& row, std::string& error) = 0;

    std::vector<std::string> channels;
    // Names may carry a scope ("tb.dut.speed") and match a declared input by their last part.
    bool scoped = false;
    // The date is a channel (CSV, JSON Lines, MAT); false when the format carries it (VCD).
    bool time_channel = true;
    // The first channel, when unnamed, is a row index written by a data frame export.
    bool index_column = false;
    std::string noun = "column"; // what a channel is called in messages
    std::string header_where;    // "file:1: " or "file: variable "x": "
    std::string missing_where;   // where a declared input was looked for ("has no column")

protected:
    std::vector<Target> targets_;
};

// Message text of a refused cell (after "column "x": "), or empty when the cell is good.
// kind proposition also takes true/false; minor takes 0 or 1.
enum class Cell : uint8_t { ok, empty, not_number, not_truth, not_finite, not_binary };
Cell read_cell(Target::Kind kind, const char* p, const char* e, double& v);
std::string cell_problem(Cell c, Target::Kind kind, std::string_view text);

std::unique_ptr<Source> make_csv_source(ByteStream& stream, const std::string& name,
                                        const ReadOptions& options);
std::unique_ptr<Source> make_jsonl_source(ByteStream& stream, const std::string& name,
                                          const ReadOptions& options);
std::unique_ptr<Source> make_vcd_source(ByteStream& stream, const std::string& name);
std::unique_ptr<Source> make_mat_source(const std::string& path, const ReadOptions& options);

std::string quoted(std::string_view text);

} // namespace pelidor::trace
