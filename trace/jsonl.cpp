// JSON Lines traces: one object per line, the time under a time key and one key per input.
// Values are numbers or true/false (a number keeps its text, so a date reads exactly); a key a
// line leaves out keeps its previous value; keys no declaration names are skipped whatever they
// hold. The first object fixes the keys the trace is bound by.
#include "trace/source.hpp"

#include <cstring>
#include <deque>
#include <unordered_map>

namespace pelidor::trace {
namespace {

// Parses a byte stream line by line with one cursor, where p_ moves between begin_ and e_, and
// turns each line's object into the list members_. start must come first: it parses the first
// object, offers its keys as channels and leaves the object pending. bind then ties those keys to
// targets, and next hands out the pending object before it reads further lines. Keys and values
// are views into the current line or into keys_, so reading the next line ends their validity.
// Malformed input comes back as false or -1 with a message that gives the line.
class JsonlSource final : public Source {
public:
    JsonlSource(ByteStream& stream, const std::string& name, const ReadOptions& options)
        : stream_(stream), name_(name), strict_(options.strict_columns) {
        noun = "key";
    }

    bool start(std::string& error) override {
        // False with an empty error means that no object was found, so only then is the message
        // chosen here: a stream failure or an empty trace. A syntax error keeps its own text.
        if (!read_object(error, true)) {
            if (error.empty())
                error = stream_.failed() ? name_ + ": " + stream_.failure()
                                         : name_ + ": the trace is empty (no object)";
            return false;
        }
        header_where = where();
        missing_where = where() + "the first object: ";
        for (const Member& m : members_) channels.emplace_back(m.key);
        // The object just parsed is also the first row. members_ still holds it, so next must use
        // it before anything else is read.
        first_pending_ = true;
        return true;
    }

    void bind(std::vector<Target> targets) override {
        // Needs one target per channel in the order start listed them, because both are indexed by
        // c.
        targets_ = std::move(targets);
        for (std::size_t c = 0; c < channels.size(); ++c) {
            by_key_.emplace(channels[c], targets_[c]);
            if (targets_[c].kind == Target::time) time_key_ = channels[c];
        }
    }

    int next(SourceRow& row, std::string& error) override {
        // The first call finds its object already in members_, so reading here would lose the
        // first row.
        if (first_pending_) {
            first_pending_ = false;
        } else if (!read_object(error, false)) {
            // Set before the outcome is known, so that a caller also gets the last line number on
            // an error or at the end.
            row.line = line_;
            if (!error.empty()) return -1;
            // The line reader gives the same false for a broken stream and for its end; a damaged
            // file must not pass for a short one.
            if (stream_.failed()) {
                error = name_ + ": read error: " + stream_.failure();
                return -1;
            }
            return 0;
        }
        row.line = line_;
        bool have_time = false;
        // Only grows: a shorter line leaves the later slots filled for the next long one.
        if (cache_.size() < members_.size()) cache_.resize(members_.size());
        for (std::size_t i = 0; i < members_.size(); ++i) {
            const Member& m = members_[i];
            // Lines usually repeat the key order of the one before: look up by position first.
            Cached& slot = cache_[i];
            // A hit costs one comparison, while a miss builds a string and hashes it. If a line
            // swaps keys 0 and 1, both slots miss once and then hold the new order.
            if (slot.key != m.key) {
                auto it = by_key_.find(std::string(m.key));
                if (it == by_key_.end()) {
                    // by_key_ holds every key of the first object, ignored ones included, so this
                    // is reached only by a key which that object did not have.
                    if (strict_) {
                        error = where() + "key " + quoted(m.key) +
                                " names no declared proposition or signal";
                        return -1;
                    }
                    slot.target = Target{};
                } else {
                    slot.target = it->second;
                }
                slot.key.assign(m.key);
            }
            const Target t = slot.target;
            // Skipped before the value is looked at, so an ignored key may hold a string, an array
            // or null.
            if (t.kind == Target::ignore) continue;
            double v = 0.0;
            Cell got = Cell::ok;
            if (m.kind == Value::number) {
                // A proposition's number is read under the signal rules, and a non-finite result
                // is then renamed so that the message speaks of a truth value.
                got = read_cell(t.kind == Target::proposition ? Target::signal : t.kind,
                                m.text.data(), m.text.data() + m.text.size(), v);
                if (got == Cell::not_finite && t.kind == Target::proposition) got = Cell::not_truth;
            } else if (m.kind == Value::truth && t.kind == Target::proposition) {
                v = m.text[0] == 't' ? 1.0 : 0.0;
            } else {
                // Strings, null and nested values end here for a bound key, as does true/false for
                // the time or a signal. null therefore does not mean "unchanged"; only leaving the
                // key out does.
                error = where() + "key " + quoted(m.key) + ": " + quoted(m.text) +
                        (t.kind == Target::proposition ? " is neither a number nor true/false"
                                                       : " is not a number");
                return -1;
            }
            if (got != Cell::ok) {
                error = where() + "key " + quoted(m.key) + ": " + cell_problem(got, t.kind, m.text);
                return -1;
            }
            // Reached only for keys present on the line. Nothing is written for the others, so
            // their old values last as long as the caller passes the same row again.
            row.put(t, v, m.text);
            if (t.kind == Target::time) have_time = true;
        }
        // The time is the one key that cannot be carried over from the line before.
        if (!have_time) {
            error = where() + "the object has no time key " + quoted(time_key_);
            return -1;
        }
        return 1;
    }

private:
    enum class Value : uint8_t { number, truth, other };
    struct Member {
        std::string_view key;
        std::string_view text; // the value as written
        Value kind;
    };
    // What one position in the object held last time: the key and the target it led to.
    struct Cached {
        std::string key;
        Target target;
    };

    std::string where() const { return name_ + ":" + std::to_string(line_) + ": "; }

    // Reads the next non-blank line as one flat object into members_. False at the end (error
    // empty) or on a malformed line (error set).
    bool read_object(std::string& error, bool first) {
        std::string_view line;
        for (;;) {
            // False here leaves error untouched, which is how callers tell the end of the input
            // from a malformed line.
            if (!stream_.next_line(line)) return false;
            ++line_;
            // A byte order mark can only open the file. It is cut before begin_ is set, so columns
            // count from the character after it.
            if (first && line_ == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
            p_ = begin_ = line.data();
            e_ = p_ + line.size();
            skip_blanks();
            // Blank lines are skipped but counted, so messages match the numbering of an editor.
            if (p_ < e_) break;
        }
        // Must precede the parsing: std::strchr in value finds the terminator when asked for '\0',
        // so a NUL would count as part of a number.
        if (std::memchr(line.data(), '\0', line.size())) {
            error = where() + "a NUL byte in the line";
            return false;
        }
        // Cleared together, because keys in members_ may be views into keys_.
        members_.clear();
        keys_.clear();
        if (*p_ != '{') return fail(error, "expected an object \"{...}\" on the line");
        ++p_;
        skip_blanks();
        // An empty object is well formed here; as a row, it fails later in next for want of a
        // time.
        if (p_ < e_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                skip_blanks();
                std::string_view key;
                if (!string(key)) return fail(error, "expected a key in double quotes");
                skip_blanks();
                if (p_ >= e_ || *p_ != ':') return fail(error, "expected \":\" after a key");
                ++p_;
                skip_blanks();
                Member m{key, {}, Value::other};
                const char* v = p_;
                if (!value(m.kind)) return fail(error, "expected a value");
                // The raw token, from the first character of the value up to where value stopped;
                // a string keeps its quotes.
                m.text = std::string_view(v, p_ - v);
                members_.push_back(m);
                skip_blanks();
                if (p_ < e_ && *p_ == ',') {
                    ++p_;
                    // Back to the key, not to the closing brace, so {"a":1,} is refused with
                    // "expected a key".
                    continue;
                }
                if (p_ < e_ && *p_ == '}') {
                    ++p_;
                    break;
                }
                return fail(error, "expected \",\" or \"}\"");
            }
        }
        skip_blanks();
        // Also refuses two objects on one line.
        if (p_ != e_) return fail(error, "text after the object");
        if (first) {
            // Key names as the bind sees them, each once.
            std::unordered_map<std::string_view, int> seen;
            for (const Member& m : members_) {
                if (!seen.emplace(m.key, 0).second) {
                    error = where() + "key " + quoted(m.key) + " appears twice";
                    return false;
                }
            }
        }
        return true;
    }

    // Returns false so that a caller can report and leave in one statement. The column is where
    // the cursor stopped: for {"a" 1} that is the 1, at offset 5, hence column 6.
    bool fail(std::string& error, const char* what) {
        error = where() + what + " (column " + std::to_string(column()) + ")";
        return false;
    }
    long column() const { return static_cast<long>(p_ - begin_) + 1; }

    void skip_blanks() {
        while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r')) ++p_;
    }

    // A string; key receives its text, unescaped when it holds escapes.
    bool string(std::string_view& text) {
        // Expects the cursor on the opening quote and leaves it after the closing one.
        if (p_ >= e_ || *p_ != '"') return false;
        const char* s = ++p_;
        bool escaped = false;
        while (p_ < e_ && *p_ != '"') {
            if (*p_ == '\\') {
                escaped = true;
                // Steps over the escaped character, so that \" does not end the string. A
                // backslash at the end of the line leaves nothing to step to.
                if (++p_ >= e_) return false;
            }
            ++p_;
        }
        if (p_ >= e_) return false;
        text = std::string_view(s, p_ - s);
        ++p_;
        if (escaped) {
            // The view returned points into this string, and short strings keep their characters
            // inside the object itself. A deque does not move its elements when it grows at the
            // end; a vector would.
            keys_.emplace_back();
            if (!unescape(text, keys_.back())) return false;
            text = keys_.back();
        }
        return true;
    }

    // Appends cp in one to four bytes: a lead byte with the top bits, then six bits per byte.
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reads exactly four hex digits from index i. OR with 0x20 folds capitals to small letters, so
    // "00E9" and "00e9" both give 0xE9. On false, v may hold a partial value.
    static bool hex4(std::string_view s, std::size_t i, unsigned& v) {
        if (i + 4 > s.size()) return false;
        v = 0;
        for (std::size_t k = i; k < i + 4; ++k) {
            const char c = s[k];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
                v |= static_cast<unsigned>((c | 0x20) - 'a' + 10);
            else
                return false;
        }
        return true;
    }

    static bool unescape(std::string_view s, std::string& out) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '\\') {
                out += s[i];
                continue;
            }
            if (++i >= s.size()) return false;
            switch (s[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(s, i + 1, cp)) return false;
                // Leaves i on the last digit; the loop's own ++i then moves past it.
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() + 0 && s[i + 1] == '\\' &&
                    s[i + 2] == 'u') {
                    unsigned low = 0;
                    if (hex4(s, i + 3, low) && low >= 0xDC00 && low < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                utf8(out, cp);
                break;
            }
            default:
                return false;
            }
        }
        return true;
    }

    // Any JSON value; numbers and true/false are told apart, the rest skipped whole.
    bool value(Value& kind) {
        if (p_ >= e_) return false;
        const char c = *p_;
        if (c == '"') {
            std::string_view ignored;
            kind = Value::other;
            return string(ignored);
        }
        if (c == '{' || c == '[') {
            kind = Value::other;
            return nested();
        }
        // These letters must spell out their word. NaN with a capital N goes on to the number
        // token instead, and is judged by the cell reader if its key is bound.
        if (c == 't' || c == 'f' || c == 'n') {
            const char* word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            const std::size_t n = std::strlen(word);
            if (static_cast<std::size_t>(e_ - p_) < n || std::memcmp(p_, word, n) != 0)
                return false;
            p_ += n;
            kind = c == 'n' ? Value::other : Value::truth;
            return true;
        }
        // A number token: checked by the cell reader when it is used.
        const char* s = p_;
        while (p_ < e_ && (std::strchr("+-.eE", *p_) || (*p_ >= '0' && *p_ <= '9') ||
                           ((*p_ | 0x20) >= 'a' && (*p_ | 0x20) <= 'z')))
            ++p_;
        kind = Value::number;
        // An empty token means that the character cannot start any value.
        return p_ > s;
    }

    // An array or object, skipped with its nesting; strings inside may hold brackets.
    bool nested() {
        // The cursor stands on the opening bracket, which raises depth to 1. In [1,{"a":"]"}]
        // depth goes 1, 2, 1, 0, and the bracket in the string is not seen. Counting rather than
        // recursing keeps deep nesting off the call stack.
        int depth = 0;
        while (p_ < e_) {
            const char c = *p_;
            if (c == '"') {
                std::string_view ignored;
                if (!string(ignored)) return false;
                // string has already moved the cursor past the closing quote, so the step below
                // must not run.
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) {
                    ++p_;
                    return true;
                }
            }
            ++p_;
        }
        return false;
    }

    // Held by reference: the stream must outlive this source.
    ByteStream& stream_;
    std::string name_;
    bool strict_;
    long line_ = 0;
    bool first_pending_ = false;
    const char* begin_ = nullptr; // the current line
    const char* p_ = nullptr;
    const char* e_ = nullptr;
    std::vector<Member> members_;
    std::deque<std::string> keys_; // unescaped keys of the current line (stable addresses)
    std::vector<Cached> cache_;
    std::unordered_map<std::string, Target> by_key_;
    // Kept for the message about an object without a time.
    std::string time_key_;
};

} // namespace

std::unique_ptr<Source> make_jsonl_source(ByteStream& stream, const std::string& name,
                                          const ReadOptions& options) {
    return std::make_unique<JsonlSource>(stream, name, options);
}

} // namespace pelidor::trace
