// CSV traces: a header naming the columns, one row per step. The separator is ",", ";" or a
// tab (the one the header uses most, or the one given); fields may be quoted as RFC 4180 says
// (doubled quotes inside, separators and line ends inside quotes). Rows without quotes, the
// usual case, are cut in place without copying.
#include "trace/source.hpp"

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

private:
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
