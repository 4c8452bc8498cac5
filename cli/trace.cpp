/*
 * Reads a comma-separated trace line by line and turns each row into doubles, with the time in
 * slot 0. open must succeed first, since it reads the header into columns_; bind then maps the
 * columns to slots, and next fills the caller's array one row per call. open and next cut cells in
 * place in the one buffer that read_line refills, so cell pointers last only until the next line
 * is read. Failures come back as a message that names the trace.
 */
#include "cli/trace.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace pelidor::cli {
namespace {

// Trims blanks in place; returns the new start (the end is cut with a NUL).
char* trim(char* begin, char* end) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
    *end = '\0';
    return begin;
}

// strtod must consume the whole text, so "1.5s" fails. It also reads nan, inf and hexadecimal, and
// a number too large comes back as infinity with a true result; a caller that needs a finite value
// has to test for it.
bool parse_number(const char* text, double& value) {
    if (*text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

std::string quoted(const char* text) {
    std::string s = "\"";
    s += text;
    s += '"';
    return s;
}

std::string number_text(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

} // namespace

// Standard input is left open because the reader did not open it. buffer_ was allocated by
// getline, hence free rather than delete.
TraceReader::~TraceReader() {
    if (owns_file_ && file_) std::fclose(file_);
    std::free(buffer_);
}

std::string TraceReader::where() const {
    return display_name_ + ":" + std::to_string(line_) + ": ";
}

// Reads one line into buffer_ without its line end. False at end of file.
bool TraceReader::read_line() {
    // getline grows the buffer as needed and counts the line end in n. It returns a negative value
    // for a read error as well as for end of file; next tells them apart with ferror.
    ssize_t n = ::getline(&buffer_, &capacity_, file_);
    if (n < 0) return false;
    ++line_;
    std::size_t len = static_cast<std::size_t>(n);
    if (len > 0 && buffer_[len - 1] == '\n') --len;
    if (len > 0 && buffer_[len - 1] == '\r') --len;
    buffer_[len] = '\0';
    length_ = len;
    return true;
}

bool TraceReader::open(const std::string& path, std::string& error) {
    if (path == "-") {
        file_ = stdin;
        owns_file_ = false;
        display_name_ = "<stdin>";
    } else {
        file_ = std::fopen(path.c_str(), "r");
        if (!file_) {
            error = path + ": cannot open the trace: " + std::strerror(errno);
            return false;
        }
        owns_file_ = true;
        display_name_ = path;
    }
    // Static because the stream goes on using this buffer after open returns. setvbuf has to come
    // before the first read.
    static char stream_buffer[1 << 16];
    if (file_ != stdin) std::setvbuf(file_, stream_buffer, _IOFBF, sizeof stream_buffer);

    if (!read_line()) {
        error = display_name_ + ": the trace is empty (no header line)";
        return false;
    }
    char* text = buffer_;
    if (length_ >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3; // byte order mark
    char* end = buffer_ + length_;
    if (trim(text, end)[0] == '\0') {
        error = where() + "the header line is empty (expected time,<input>,...)";
        return false;
    }
    columns_.clear();
    // Trimming cuts each cell with a NUL at or before its comma, so the next start comes from the
    // saved pointer. A trailing comma leaves an empty last cell: "time,a," fails because column 3
    // has no name.
    char* cell = text;
    for (;;) {
        char* comma = std::strchr(cell, ',');
        char* cell_end = comma ? comma : cell + std::strlen(cell);
        std::string name = trim(cell, cell_end);
        if (name.empty()) {
            error = where() + "column " + std::to_string(columns_.size() + 1) + " has no name";
            return false;
        }
        columns_.push_back(name);
        if (!comma) break;
        cell = comma + 1;
    }
    // bind relies on this: it makes column 0 the time without looking at its name.
    if (columns_[0] != "time") {
        error = where() + "the first column must be \"time\", not " + quoted(columns_[0].c_str());
        return false;
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (columns_[i] == columns_[j]) {
                error = where() + "column " + quoted(columns_[i].c_str()) + " appears twice";
                return false;
            }
        }
    }
    return true;
}

// Maps columns to slots of the values array: time in 0, then propositions, then signals. With 2
// propositions and 1 signal, width_ is 4 and the signal has slot 3. An input with an empty name is
// neither matched nor required, and next does not write its slot.
bool TraceReader::bind(const InputNames& names, bool variable_step, std::string& error) {
    variable_step_ = variable_step;
    const std::size_t p = names.propositions.size();
    const std::size_t s = names.signals.size();
    width_ = 1 + p + s;

    // Declared name of each input slot; "minor" is the step-kind column unless declared.
    auto find = [&](const std::string& column, Kind& kind, std::size_t& slot) {
        for (std::size_t i = 0; i < p; ++i) {
            const std::string& n = names.propositions[i];
            if (n.empty()) continue;
            const bool event = n.back() == '^';
            // An input declared as "go^" takes a column headed "go^" or just "go": 2 + 1 equals 3
            // and the first two characters agree.
            if (column == n || (event && column.size() + 1 == n.size() &&
                                n.compare(0, column.size(), column) == 0)) {
                kind = Kind::proposition;
                slot = 1 + i;
                return true;
            }
        }
        for (std::size_t i = 0; i < s; ++i) {
            if (!names.signals[i].empty() && column == names.signals[i]) {
                kind = Kind::signal;
                slot = 1 + p + i;
                return true;
            }
        }
        return false;
    };

    bound_.clear();
    std::vector<int> fed(width_, 0);
    bool have_minor = false;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        Column col{Kind::time, 0};
        if (c == 0) {
            bound_.push_back(col);
            continue;
        }
        if (!find(columns_[c], col.kind, col.slot)) {
            if (columns_[c] == "minor" && !have_minor) {
                have_minor = true;
                bound_.push_back(Column{Kind::minor, 0});
                continue;
            }
            error = display_name_ + ":1: column " + quoted(columns_[c].c_str()) +
                    " names no declared proposition or signal";
            return false;
        }
        // Catches two spellings of one event, such as "go" and "go^", which pass the duplicate
        // check in open but lead to the same slot.
        if (fed[col.slot]++) {
            error = display_name_ + ":1: column " + quoted(columns_[c].c_str()) +
                    " feeds an input that another column already feeds";
            return false;
        }
        bound_.push_back(col);
    }
    // The reverse check: without a column, next would leave the input's slot unset. A name
    // declared twice also fails here, because find returns only the first match.
    for (std::size_t i = 0; i < p + s; ++i) {
        const std::string& n = i < p ? names.propositions[i] : names.signals[i - p];
        if (!n.empty() && !fed[1 + i]) {
            error = display_name_ + ":1: declared " +
                    std::string(i < p ? "proposition " : "signal ") + quoted(n.c_str()) +
                    " has no column";
            return false;
        }
    }
    cells_.assign(columns_.size(), nullptr);
    return true;
}

// Returns 1 for a row, 0 at the end and -1 on failure. A row is stored cell by cell, so after -1
// values may hold part of it.
int TraceReader::next(double* values, bool& minor, std::string& error) {
    for (;;) {
        if (!read_line()) {
            if (std::ferror(file_)) {
                error = display_name_ + ": read error: " + std::strerror(errno);
                return -1;
            }
            if (rows_ == 0) {
                error = display_name_ + ":" + std::to_string(line_) +
                        ": the trace holds no step after its header";
                return -1;
            }
            return 0;
        }
        // Blank lines are skipped.
        const char* q = buffer_;
        while (*q == ' ' || *q == '\t') ++q;
        if (*q != '\0') break;
    }

    // Cut the line into cells.
    std::size_t count = 0;
    char* cell = buffer_;
    for (;;) {
        char* comma = std::strchr(cell, ',');
        // Surplus cells are counted but not stored, which keeps the write inside cells_ and lets
        // the message give the true count.
        if (count < cells_.size()) {
            char* cell_end = comma ? comma : cell + std::strlen(cell);
            cells_[count] = trim(cell, cell_end);
        }
        ++count;
        if (!comma) break;
        cell = comma + 1;
    }
    if (count != columns_.size()) {
        error = where() + std::to_string(count) + (count == 1 ? " cell" : " cells") +
                ", the header names " + std::to_string(columns_.size()) + " columns";
        return -1;
    }

    minor = false;
    for (std::size_t c = 0; c < count; ++c) {
        const char* text = cells_[c];
        const Column& col = bound_[c];
        double v = 0.0;
        // Numbers are tried before the words true and false. NaN is refused for a proposition but
        // accepted for a signal; infinity passes for both.
        if (parse_number(text, v)) {
            if (col.kind == Kind::proposition && std::isnan(v)) {
                error = where() + "column " + quoted(columns_[c].c_str()) + ": " + quoted(text) +
                        " is not a truth value";
                return -1;
            }
        } else if (col.kind == Kind::proposition && strcasecmp(text, "true") == 0) {
            v = 1.0;
        } else if (col.kind == Kind::proposition && strcasecmp(text, "false") == 0) {
            v = 0.0;
        } else {
            error = where() + "column " + quoted(columns_[c].c_str()) + ": ";
            if (text[0] == '\0') {
                error += "empty cell";
            } else {
                error += quoted(text) + (col.kind == Kind::proposition
                                             ? " is neither a number nor true/false"
                                             : " is not a number");
            }
            return -1;
        }
        switch (col.kind) {
        case Kind::time:
            if (!std::isfinite(v)) {
                error = where() + "time " + quoted(text) + " is not a finite number";
                return -1;
            }
            values[0] = v;
            time_text_ = text;
            break;
        case Kind::minor:
            if (v != 0.0 && v != 1.0) {
                error = where() + "column \"minor\": " + quoted(text) + " is neither 0 nor 1";
                return -1;
            }
            minor = v == 1.0;
            break;
        case Kind::proposition:
        case Kind::signal:
            values[col.slot] = v;
            break;
        }
    }
    if (minor && !variable_step_) {
        error = where() + "a minor time step needs a variable-step solver (--solver variable)";
        return -1;
    }
    // Each row, minor or major, must lie after the last major step, but minor steps are not
    // compared with each other. After a major step at 1.0, minor steps at 1.5 and then 1.2 pass,
    // and so does a major step at 1.1; another row at 1.0 fails.
    if (variable_step_ && have_major_ && !(values[0] > last_major_)) {
        error = where() + "time " + number_text(values[0]) +
                " does not increase: the previous major step was at " + number_text(last_major_);
        return -1;
    }
    if (!minor) {
        have_major_ = true;
        last_major_ = values[0];
    }
    ++rows_;
    return 1;
}

} // namespace pelidor::cli
