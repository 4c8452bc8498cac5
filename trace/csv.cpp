// CSV traces: a header naming the columns, one row per step. The separator is ",", ";" or a
// tab (the one the header uses most, or the one given); fields may be quoted as RFC 4180 says
// (doubled quotes inside, separators and line ends inside quotes). The usual row (no quote,
// plain numbers and truth words) is read in one pass straight from the read buffer; any other
// row is cut in place (quoted ones into unquoted copies) and read cell by cell.
#include "trace/cells.hpp"
#include "trace/source.hpp"

#include <cmath>
#include <cstring>

namespace pelidor::trace {
namespace {

std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Cuts a line holding quotes into fields (unquoted, trimmed outside the quotes). False when
// the line ends inside a quoted field: the caller appends the next line and tries again.
bool split_quoted(std::string_view line, char sep, std::vector<std::string>& fields) {
    fields.clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    for (;;) {
        std::string field;
        while (i < n && (line[i] == ' ' || (line[i] == '\t' && sep != '\t'))) ++i;
        if (i < n && line[i] == '"') {
            ++i;
            for (;;) {
                if (i >= n) return false;
                if (line[i] == '"') {
                    if (i + 1 < n && line[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += line[i++];
            }
            // Text after the closing quote belongs to the field, as written.
            std::size_t e = i;
            while (e < n && line[e] != sep) ++e;
            field += trim(line.substr(i, e - i));
            i = e;
        } else {
            std::size_t e = i;
            while (e < n && line[e] != sep) ++e;
            field = std::string(trim(line.substr(i, e - i)));
            i = e;
        }
        fields.push_back(std::move(field));
        if (i >= n) return true;
        ++i; // the separator
    }
}

class CsvSource final : public Source {
public:
    CsvSource(ByteStream& stream, const std::string& name, const ReadOptions& options)
        : stream_(stream), name_(name), sep_(options.separator) {
        index_column = true;
    }

    bool start(std::string& error) override {
        std::string_view header;
        if (!stream_.next_line(header)) {
            error = stream_.failed() ? name_ + ": " + stream_.failure()
                                     : name_ + ": the trace is empty (no header line)";
            return false;
        }
        line_ = 1;
        header_where = missing_where = where();
        if (header.substr(0, 3) == "\xEF\xBB\xBF") header.remove_prefix(3); // byte order mark
        if (std::memchr(header.data(), '\0', header.size())) {
            error = where() + "the header holds a NUL byte: this is not a CSV trace";
            return false;
        }
        if (trim(header).empty()) {
            error = where() + "the header line is empty (expected time,<input>,...)";
            return false;
        }
        std::string joined;
        if (sep_ == 0) sep_ = detect(header);
        stop_[static_cast<unsigned char>(sep_)] = 1;
        stop_[static_cast<unsigned char>('"')] = 1;
        stop_[0] = 1;
        stop_[static_cast<unsigned char>('\n')] = stop_[static_cast<unsigned char>('\r')] = 1;
        ends_[static_cast<unsigned char>(sep_)] = 1;
        ends_[static_cast<unsigned char>('\n')] = ends_[static_cast<unsigned char>('\r')] = 1;
        // The short readers stop at any of these, never inside a cell.
        plain_rows_ = sep_ == ',' || sep_ == ';' || sep_ == '\t';
        while (!split_quoted(header, sep_, fields_)) {
            std::string_view more;
            if (!stream_.next_line(more)) {
                error = where() + "a quoted column name is not closed";
                return false;
            }
            ++line_;
            joined.assign(header).append("\n").append(more);
            header = joined;
        }
        channels = fields_;
        cells_.resize(channels.size());
        return true;
    }

    int next(SourceRow& row, std::string& error) override {
        if (plain_rows_) {
            // The usual row is read straight from the buffer, its line end found on the way.
            if (const std::size_t used = read_plain_row(stream_.buffered(), row)) {
                stream_.skip(used);
                row.line = ++line_;
                return 1;
            }
        }
        std::string_view line;
        for (;;) {
            if (!stream_.next_line(line)) {
                row.line = line_;
                if (stream_.failed()) {
                    error = name_ + ": read error: " + stream_.failure();
                    return -1;
                }
                return 0;
            }
            ++line_;
            std::size_t k = 0;
            while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
            if (k < line.size()) break; // blank lines are skipped
        }
        row.line = line_;
        return read_row(line, row, error);
    }

private:
    // The usual row, read in one pass from the buffered content: no quote, no NUL, as many
    // cells as columns, each a number or truth word the short readers take (blanks around a
    // cell are trimmed as below), up to a line end ("\n" or "\r\n") within the buffer. The
    // length of the line with its end, or 0 as soon as anything else shows: the row is then
    // read (or refused) from the start by read_row, which puts every cell put here again.
    std::size_t read_plain_row(std::string_view data, SourceRow& row) {
        const char* p = data.data();
        const char* const end = p + data.size();
        const std::size_t columns = targets_.size();
        for (std::size_t c = 0;; ++c) {
            if (c == columns) return 0; // more cells than columns
            const Target t = targets_[c];
            // The common cells are read where they stand, up to their end: a plainly written
            // date or signal, a truth word or 0/1 of a proposition.
            const char* q = nullptr;
            PlainDecimal plain;
            double v = 0.0;
            if (t.kind == Target::time) {
                q = decimal_scan_plain(p, end, row.time_plain);
                if (q && ends_cell(q, end) &&
                    (plain_value(row.time_plain, v) || number_cell(p, q, v))) {
                    row.time_is_plain = true;
                    row.time = v;
                    row.time_text = std::string_view(p, static_cast<std::size_t>(q - p));
                } else {
                    q = nullptr;
                }
            } else if (t.kind == Target::signal) {
                q = decimal_scan_plain(p, end, plain);
                if (q && ends_cell(q, end) && plain_value(plain, v))
                    row.values[t.slot] = v;
                else
                    q = nullptr;
            } else if (t.kind == Target::proposition) {
                q = truth_cell(p, end, v);
                if (q) row.values[t.slot] = v;
            }
            if (!q) {
                // Any other cell: cut at its end, trimmed, read as read_row reads it.
                q = p;
                while (q != end && !stop_[static_cast<unsigned char>(*q)]) ++q;
                if (!ends_cell(q, end)) return 0; // a quote, a NUL or the end of the buffer
                if (t.kind != Target::ignore) {
                    std::string_view text(p, static_cast<std::size_t>(q - p));
                    if (!text.empty() && (is_blank(text.front()) || is_blank(text.back())))
                        text = trim(text);
                    if (!read_plain_cell(t, text, row)) return 0;
                }
            }
            if (*q != sep_) {
                // The line ends here: with every column read, at "\n" or "\r\n".
                if (c + 1 != columns) return 0;
                const char* next = q + 1;
                if (*q == '\r') {
                    if (next == end || *next != '\n') return 0;
                    ++next;
                }
                return static_cast<std::size_t>(next - data.data());
            }
            p = q + 1;
        }
    }

    // True when a cell read up to q ends there: at the separator or a line end.
    bool ends_cell(const char* q, const char* end) const {
        return q != end && ends_[static_cast<unsigned char>(*q)];
    }

    // A proposition's usual cell at p: a truth word, 0 or 1 read by its first character,
    // ending at the separator or the line's end. Where it stops, or null for any other cell.
    const char* truth_cell(const char* p, const char* end, double& v) const {
        const std::ptrdiff_t room = end - p;
        if (room <= 0) return nullptr;
        const char* q;
        const char c = static_cast<char>(*p | 0x20); // '0' and '1' stay themselves
        if (c == '0' || c == '1') {
            v = c - '0';
            q = p + 1;
        } else if (c == 't' && room >= 4 && parse_truth(p, p + 4, v)) {
            q = p + 4;
        } else if (c == 'f' && room >= 5 && parse_truth(p, p + 5, v)) {
            q = p + 5;
        } else {
            return nullptr;
        }
        return ends_cell(q, end) ? q : nullptr;
    }

    // A finite number, as read_cell takes it for a date or a signal.
    static bool number_cell(const char* b, const char* e, double& v) {
        return parse_number(b, e, v) && std::isfinite(v);
    }

    // A cell of the usual row: its value put where its channel feeds. False for a cell that
    // read_cell refuses.
    static bool read_plain_cell(const Target& t, std::string_view text, SourceRow& row) {
        const char* b = text.data();
        const char* e = b + text.size();
        double v = 0.0;
        switch (t.kind) {
        case Target::time:
            row.time_is_plain = decimal_read_plain(b, e, row.time_plain);
            if (!number_cell(b, e, v)) return false;
            row.time = v;
            row.time_text = text;
            return true;
        case Target::proposition:
            // As read_cell takes them: a truth word, else a finite number.
            if (!parse_truth(b, e, v) && !number_cell(b, e, v)) return false;
            row.values[t.slot] = v;
            return true;
        case Target::signal:
            if (!number_cell(b, e, v)) return false;
            row.values[t.slot] = v;
            return true;
        default:
            if (read_cell(t.kind, b, e, v) != Cell::ok) return false;
            row.put(t, v, text);
            return true;
        }
    }

    static bool is_blank(char c) { return c == ' ' || c == '\t'; }

    // Any row: quoted cells, cells the short readers do not take, and every refusal.
    int read_row(std::string_view line, SourceRow& row, std::string& error) {
        row.time_is_plain = false;
        if (const void* nul = std::memchr(line.data(), '\0', line.size())) {
            error = where() + "a NUL byte at character " +
                    std::to_string(static_cast<const char*>(nul) - line.data() + 1) +
                    " (the row is refused, not read past it)";
            return -1;
        }
        std::size_t count = 0;
        if (std::memchr(line.data(), '"', line.size())) {
            if (!cut_quoted(line, error)) return -1;
            count = fields_.size();
            for (std::size_t c = 0; c < count && c < cells_.size(); ++c) cells_[c] = fields_[c];
        } else {
            const char* p = line.data();
            const char* end = p + line.size();
            for (;;) {
                const char* s = static_cast<const char*>(std::memchr(p, sep_, end - p));
                const char* e = s ? s : end;
                if (count < cells_.size()) cells_[count] = std::string_view(p, e - p);
                ++count;
                if (!s) break;
                p = s + 1;
            }
        }
        if (count != cells_.size()) {
            error = where() + std::to_string(count) + (count == 1 ? " cell" : " cells") +
                    ", the header names " + std::to_string(cells_.size()) + " columns";
            return -1;
        }
        for (std::size_t c = 0; c < count; ++c) {
            const Target t = targets_[c];
            if (t.kind == Target::ignore) continue;
            const std::string_view text = trim(cells_[c]);
            double v = 0.0;
            const Cell got = read_cell(t.kind, text.data(), text.data() + text.size(), v);
            if (got != Cell::ok) {
                if (t.kind == Target::time && got == Cell::not_finite)
                    error = where() + "time " + cell_problem(got, t.kind, text);
                else
                    error = where() + "column " + quoted(channels[c]) + ": " +
                            cell_problem(got, t.kind, text);
                return -1;
            }
            row.put(t, v, text);
        }
        return 1;
    }

    std::string where() const { return name_ + ":" + std::to_string(line_) + ": "; }

    // The separator the header uses most outside quotes (a comma on a tie).
    static char detect(std::string_view header) {
        std::size_t comma = 0, semicolon = 0, tab = 0;
        bool in_quotes = false;
        for (char c : header) {
            if (c == '"') in_quotes = !in_quotes;
            if (in_quotes) continue;
            comma += c == ',';
            semicolon += c == ';';
            tab += c == '\t';
        }
        if (semicolon > comma && semicolon >= tab) return ';';
        if (tab > comma && tab > semicolon) return '\t';
        return ',';
    }

    bool cut_quoted(std::string_view line, std::string& error) {
        if (split_quoted(line, sep_, fields_)) return true;
        joined_.assign(line);
        const long first = line_;
        for (;;) {
            std::string_view more;
            if (!stream_.next_line(more)) {
                error = name_ + ":" + std::to_string(first) + ": a quoted cell is not closed";
                return false;
            }
            ++line_;
            joined_.append("\n").append(more);
            if (split_quoted(joined_, sep_, fields_)) return true;
        }
    }

    ByteStream& stream_;
    std::string name_;
    char sep_;
    // The bytes that end a cell of the usual row (separator, line end) and that stop reading
    // it (those, a quote and NUL).
    bool ends_[256] = {};
    bool stop_[256] = {};
    bool plain_rows_ = false; // the usual rows are read in one pass (read_plain_row)
    long line_ = 0;
    std::vector<std::string_view> cells_; // cells of the current row
    std::vector<std::string> fields_;     // unquoted fields of a quoted row
    std::string joined_;                  // a quoted row spanning several lines
};

} // namespace

std::unique_ptr<Source> make_csv_source(ByteStream& stream, const std::string& name,
                                        const ReadOptions& options) {
    return std::make_unique<CsvSource>(stream, name, options);
}

} // namespace pelidor::trace
