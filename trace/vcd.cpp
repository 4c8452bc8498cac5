// Value change dumps: the declarations ($timescale, $scope, $var) name the channels, each
// "#<time>" opens a row, and the row holds every value as it stands once all the changes of
// its time are read. 1-bit variables give 0/1, vectors their unsigned value, reals their
// number. Dates are composed as decimal text from the integer time and the timescale, so they
// are exact.
#include "trace/cells.hpp"
#include "trace/source.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>

namespace pelidor::trace {
namespace {

// Parses a value change dump in a single forward pass. start() reads the declarations and fills
// the channel list, bind() receives one target per channel and sizes the value store, and each
// next() call then applies changes until a time stamp or the end of the dump closes a row. They
// must run in that order, because next() writes into the store that bind() sizes from what start()
// found. Values persist from row to row, so a variable that does not change keeps its last value.
// All reading goes through token(), which keeps its place in the current line between calls.
class VcdSource final : public Source {
public:
    VcdSource(ByteStream& stream, const std::string& name) : stream_(stream), name_(name) {
        noun = "variable";
        scoped = true;
        time_channel = false;
    }

    bool start(std::string& error) override {
        std::vector<std::string> scope;
        std::string_view tok;
        while (token(tok)) {
            if (tok == "$enddefinitions") {
                if (!skip_to_end(error)) return false;
                header_where = missing_where = name_ + ": ";
                if (channels.empty()) {
                    error = name_ + ": the dump declares no variable";
                    return false;
                }
                return true;
            }
            if (tok == "$scope") {
                std::string_view kind, name;
                if (!token(kind) || !token(name)) return early_end(error);
                scope.emplace_back(name);
                if (!skip_to_end(error)) return false;
            } else if (tok == "$upscope") {
                // A surplus $upscope is ignored; the scope simply stays at the top level.
                if (!scope.empty()) scope.pop_back();
                if (!skip_to_end(error)) return false;
            } else if (tok == "$timescale") {
                if (!timescale(error)) return false;
            } else if (tok == "$var") {
                std::string_view type, size, id, ref;
                if (!token(type) || !token(size) || !token(id) || !token(ref))
                    return early_end(error);
                std::string full;
                // Scopes are joined with dots, so reference data inside scopes top and cpu becomes
                // top.cpu.data. Whatever follows the reference, such as a separate [7:0] token, is
                // dropped by skip_to_end() below.
                for (const std::string& s : scope) full += s + ".";
                full += ref;
                Var v;
                v.real = type == "real" || type == "realtime";
                v.width = std::atoi(std::string(size).c_str());
                v.line = line_;
                // emplace() leaves an existing entry alone, so aliases share the index of the
                // first variable declared with the code. If variables 0 and 3 both use code "!",
                // both get id 0, and one change to "!" updates value_[0] for both.
                auto [it, fresh] = ids_.emplace(std::string(id), vars_.size());
                (void)fresh;
                v.id = it->second;
                // vars_ and channels grow together, so one index names the same variable in both;
                // bind() and row_out() rely on this.
                vars_.push_back(v);
                channels.push_back(full);
                if (!skip_to_end(error)) return false;
            } else if (tok[0] == '$') {
                if (!skip_to_end(error)) return false; // $date, $version, $comment ...
            } else {
                error = where() + "unexpected " + quoted(tok) + " in the declarations";
                return false;
            }
        }
        return early_end(error);
    }

    // Needs one target per channel, in channel order, since targets_ is indexed by variable. The
    // values start as NaN, so a bound variable that has had no change yet is reported by row_out()
    // instead of being read as 0.
    void bind(std::vector<Target> targets) override {
        targets_ = std::move(targets);
        // Each identifier code's value goes to every channel declared with it.
        value_.assign(vars_.size(), NAN);
        bound_.clear();
        for (std::size_t c = 0; c < vars_.size(); ++c) {
            const Target t = targets_[c];
            // Only channels feeding an input are listed, so an x, z or missing value in another
            // variable never stops a row.
            if (t.kind == Target::proposition || t.kind == Target::signal)
                bound_.push_back({vars_[c].id, static_cast<uint32_t>(c)});
        }
    }

    // Returns 1 with a row filled in, 0 at the end of the dump and -1 on an error. A row can be
    // given out only once the following time stamp or the end is seen, because changes of its time
    // may still come before that.
    int next(SourceRow& row, std::string& error) override {
        std::string_view tok;
        for (;;) {
            const bool more = token(tok);
            if (!more || tok[0] == '#') {
                // token() returns false both at the end and on a failed read. Checking for failure
                // first keeps a row that may be incomplete from being given out as the last one.
                if (!more && stream_.failed()) {
                    error = name_ + ": read error: " + stream_.failure();
                    return -1;
                }
                // A time stamp closes the row of the previous one.
                const bool had = have_time_;
                // The pending time and its line are saved before the new stamp overwrites them, as
                // the row to give out belongs to the old stamp.
                uint64_t closed_time = time_;
                const long closed_line = time_line_;
                if (more) {
                    uint64_t t = 0;
                    // At most 20 characters means "#" plus 19 digits. The largest such number,
                    // 9999999999999999999, fits in 64 bits, so digits() cannot overflow here.
                    if (tok.size() < 2 || tok.size() > 20 || !digits(tok.substr(1), t)) {
                        error = where() + quoted(tok) + " is not a time stamp";
                        return -1;
                    }
                    time_ = t;
                    time_line_ = line_;
                    have_time_ = true;
                }
                if (!more) have_time_ = false; // the last row is out once
                if (had) return row_out(row, closed_time, closed_line, error);
                if (!more) {
                    row.line = line_;
                    return 0;
                }
                // The first stamp has no row before it to close. Changes read ahead of it are
                // already in value_ and count towards the first row.
                continue;
            }
            if (!change(tok, error)) return -1;
        }
    }

private:
    struct Var {
        std::size_t id = 0; // index of the identifier code's first variable
        int width = 1;
        bool real = false;
        long line = 0;
    };

    std::string where() const { return name_ + ":" + std::to_string(line_) + ": "; }

    bool early_end(std::string& error) {
        error = stream_.failed() ? name_ + ": " + stream_.failure()
                                 : name_ + ": the dump ends inside its declarations";
        return false;
    }

    // The next blank-separated token, across lines.
    bool token(std::string_view& tok) {
        for (;;) {
            while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r')) ++p_;
            if (p_ < e_) break;
            std::string_view line;
            if (!stream_.next_line(line)) return false;
            ++line_;
            // A line holding a NUL is dropped whole and replaced by a one-byte token. That token
            // matches no keyword, so start() rejects it as unexpected, and change() refuses it
            // through nul_.
            if (std::memchr(line.data(), '\0', line.size())) {
                nul_ = true;
                p_ = e_ = nullptr;
                tok = std::string_view("\0", 1);
                return true;
            }
            p_ = line.data();
            e_ = p_ + line.size();
        }
        const char* s = p_;
        while (p_ < e_ && *p_ != ' ' && *p_ != '\t' && *p_ != '\r') ++p_;
        // The token is a view into the stream's line, not a copy, and is never empty, so callers
        // may read tok[0] without a check.
        tok = std::string_view(s, p_ - s);
        return true;
    }

    bool skip_to_end(std::string& error) {
        std::string_view tok;
        while (token(tok))
            if (tok == "$end") return true;
        return early_end(error);
    }

    // Does not check for overflow; the caller has to limit the length of the text.
    static bool digits(std::string_view s, uint64_t& v) {
        v = 0;
        if (s.empty()) return false;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        return true;
    }

    // The tokens up to $end are joined without blanks, so "1 ns" and "1ns" are read alike.
    bool timescale(std::string& error) {
        std::string text;
        std::string_view tok;
        while (token(tok) && tok != "$end") text += tok;
        std::size_t i = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        const std::string number = text.substr(0, i), unit = text.substr(i);
        const char* units[] = {"s", "ms", "us", "ns", "ps", "fs"};
        // 1 marks an unknown unit, since the valid exponents run from 0 for s down to -15 for fs.
        // For example ns is at k = 3 and gives -9.
        int exponent = 1;
        for (int k = 0; k < 6; ++k)
            if (unit == units[k]) exponent = -3 * k;
        if ((number != "1" && number != "10" && number != "100") || exponent > 0) {
            error = where() + "timescale " + quoted(text) +
                    " is not 1, 10 or 100 followed by s, ms, us, ns, ps or fs";
            return false;
        }
        scale_zeros_ = static_cast<int>(number.size()) - 1;
        scale_exponent_ = exponent;
        return true;
    }

    // One value change: 0/1/x/z<id>, b<bits> <id>, r<number> <id>.
    bool change(std::string_view tok, std::string& error) {
        if (nul_) {
            error = where() + "a NUL byte in the line";
            return false;
        }
        if (tok[0] == '$') {
            // $dumpvars, $dumpall, $dumpon, $dumpoff and their $end: markers around changes;
            // a $comment is skipped whole.
            if (tok == "$comment") return skip_to_end(error);
            return true;
        }
        // Stays NaN for a scalar x or z, which then replaces the earlier value: the variable has
        // no value until its next change.
        double v = NAN;
        std::string_view id;
        const char c = tok[0];
        if (c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z') {
            id = tok.substr(1);
            if (c == '0' || c == '1') v = c - '0';
        } else if (c == 'b' || c == 'B') {
            // Bits are taken from the most significant down, so b101 goes 1, 2, 5. Leading zeros
            // may be left out without changing the result.
            v = 0.0;
            for (char bit : tok.substr(1)) {
                if (bit == '0' || bit == '1') {
                    v = v * 2 + (bit - '0');
                } else {
                    v = NAN; // x or z in any bit: no value
                    break;
                }
            }
            // Vectors and reals have their code in a separate token, whereas a scalar has it
            // attached, as in "1!".
            if (!token(id)) return early_value(error);
        } else if (c == 'r' || c == 'R') {
            const std::string_view text = tok.substr(1);
            if (!parse_number(text.data(), text.data() + text.size(), v)) {
                error = where() + quoted(text) + " is not a real value";
                return false;
            }
            // A non-finite real is refused when a declared input reads it.
            if (!token(id)) return early_value(error);
        } else {
            error = where() + quoted(tok) + " is not a value change";
            return false;
        }
        // A scalar change without a code, such as a lone "1", gives an empty id and ends up here
        // as not declared, because declared codes are never empty.
        auto it = ids_.find(std::string(id));
        if (it == ids_.end()) {
            error = where() + "identifier code " + quoted(id) + " is not declared";
            return false;
        }
        value_[it->second] = v;
        return true;
    }

    bool early_value(std::string& error) {
        error = where() + "a value change lacks its identifier code";
        return false;
    }

    // The decimal text of time × timescale, written exactly.
    void compose_time(uint64_t t) {
        std::string d = std::to_string(t);
        // Zero gets no extra zeros, so it stays "0" when the unit is s and no trimming follows.
        if (t != 0) d.append(static_cast<std::size_t>(scale_zeros_), '0');
        const int shift = -scale_exponent_;
        if (shift > 0) {
            // Pads to shift + 1 digits, so that at least one digit stands before the point.
            if (static_cast<int>(d.size()) <= shift)
                d.insert(0, static_cast<std::size_t>(shift - static_cast<int>(d.size()) + 1), '0');
            // The zeros are trimmed only after the point is in, which stops the loop there and
            // protects the zeros of the whole part. Time 0 thus shrinks from "0.000" to "0".
            d.insert(d.size() - static_cast<std::size_t>(shift), ".");
            while (d.back() == '0') d.pop_back();
            if (d.back() == '.') d.pop_back();
        }
        time_text_ = std::move(d);
    }

    int row_out(SourceRow& row, uint64_t t, long line, std::string& error) {
        compose_time(t);
        row.line = line;
        row.time_text = time_text_;
        // The number is parsed from the composed text, so both forms of the time in the row come
        // from the same digits.
        parse_number(time_text_.data(), time_text_.data() + time_text_.size(), row.time);
        for (const Bound& b : bound_) {
            const double v = value_[b.id];
            // Catches NaN as well as infinity; the message below tells the two apart. The line it
            // names is that of the row's time stamp, not that of the change.
            if (!std::isfinite(v)) {
                error = name_ + ":" + std::to_string(line) + ": variable " +
                        quoted(channels[b.channel]) + " has no value at time " + time_text_ +
                        (std::isnan(v) ? " (unknown, x or z)" : " (not finite)");
                return -1;
            }
            row.values[targets_[b.channel].slot] = v;
        }
        return 1;
    }

    ByteStream& stream_;
    std::string name_;
    long line_ = 0;
    const char* p_ = nullptr;
    const char* e_ = nullptr;
    bool nul_ = false;
    std::vector<Var> vars_;
    std::unordered_map<std::string, std::size_t> ids_;
    std::vector<double> value_; // by identifier code's first variable
    struct Bound {
        std::size_t id;   // identifier code (its first variable)
        uint32_t channel; // a channel that feeds an input
    };
    std::vector<Bound> bound_;
    // Without a $timescale both stay 0, and the times are taken as whole seconds.
    int scale_zeros_ = 0, scale_exponent_ = 0; // timescale: 10^zeros × 10^exponent s
    bool have_time_ = false;
    uint64_t time_ = 0;
    long time_line_ = 0;
    std::string time_text_;
};

} // namespace

// The source keeps a reference to the stream but its own copy of the name, so the stream must
// outlive the returned object.
std::unique_ptr<Source> make_vcd_source(ByteStream& stream, const std::string& name) {
    return std::make_unique<VcdSource>(stream, name);
}

} // namespace pelidor::trace
