/*
 * Turns a recorded trace in one of four formats into rows of doubles laid out as the date, then
 * the propositions, then the signals. The calls go in order: open() settles the format and builds
 * the source, bind() gives each declared input one channel, and next() then yields the rows. Each
 * row is read into incoming_ and checked against the last major date before it reaches the caller.
 * When held_ exists, output runs one row behind input, so that rows sharing a date can be merged
 * before they are handed out.
 */
#include "trace/reader.hpp"

#include "trace/cells.hpp"
#include "trace/source.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace pelidor::trace {

// Serves both as incoming_, where the source writes its values, and as held_, the row waiting to
// be handed out. The date text is an owned string, because SourceRow carries it as a view.
struct TraceReader::Held {
    std::vector<double> values;
    double time = 0.0;
    double minor = 0.0;
    std::string time_text;
    PlainDecimal time_plain;
    bool time_is_plain = false;
    long line = 0;
};

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    // The size test comes first because the unsigned subtraction would wrap for a tail longer than
    // s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Changes ASCII letters only, whatever the locale; other bytes, UTF-8 sequences included, pass
// through.
std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// The format a file's first bytes show, or automatic when they show none.
Format sniff(std::string_view head) {
    // A head shorter than ten bytes gives a shorter substr, which matches neither signature.
    if (head.substr(0, 10) == "MATLAB 5.0" || head.substr(0, 10) == "MATLAB 7.3")
        return Format::mat;
    std::size_t i = 0;
    // A UTF-8 byte order mark would otherwise hide the first significant character.
    if (head.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    while (i < head.size() &&
           (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
        ++i;
    if (i < head.size() && head[i] == '{') return Format::jsonl;
    if (i < head.size() && head[i] == '$') return Format::vcd;
    return Format::automatic;
}

// Never returns automatic: an unknown extension counts as csv, which is what lets open() end with
// a definite format. "Run.JSONL.GZ" becomes "run.jsonl" and gives jsonl.
Format by_name(std::string_view path) {
    std::string p = lower(path);
    if (ends_with(p, ".gz")) p.resize(p.size() - 3);
    if (ends_with(p, ".jsonl") || ends_with(p, ".ndjson")) return Format::jsonl;
    if (ends_with(p, ".mat")) return Format::mat;
    if (ends_with(p, ".vcd")) return Format::vcd;
    return Format::csv;
}

bool is_time_name(std::string_view name) {
    const std::string l = lower(name);
    return l == "time" || l == "t" || l == "timestamp" || l == "ts";
}

std::string number_text(double v) {
    return shortest_text(v);
}

} // namespace

std::string quoted(std::string_view text) {
    std::string s = "\"";
    s += text;
    s += '"';
    return s;
}

// The same text can pass for one kind and fail for another: 2 is ok for a proposition but
// not_binary for minor, and "nan" is not_truth for a proposition but not_finite for a signal. v
// may have been written even when the result is not ok, so the result has to be checked before v
// is used.
Cell read_cell(Target::Kind kind, const char* p, const char* e, double& v) {
    if (p == e) return Cell::empty;
    // true/false first: no number starts with t or f, and they are most propositions' cells.
    if (kind == Target::proposition && parse_truth(p, e, v)) return Cell::ok;
    if (parse_number(p, e, v)) {
        if (std::isfinite(v)) {
            if (kind == Target::minor && v != 0.0 && v != 1.0) return Cell::not_binary;
            return Cell::ok;
        }
        return kind == Target::proposition ? Cell::not_truth : Cell::not_finite;
    }
    if (kind == Target::minor) return Cell::not_binary;
    return kind == Target::proposition ? Cell::not_truth : Cell::not_number;
}

std::string cell_problem(Cell c, Target::Kind, std::string_view text) {
    switch (c) {
    case Cell::ok:
        return {};
    case Cell::empty:
        return "empty cell";
    case Cell::not_number:
        return quoted(text) + " is not a number";
    // The text is parsed again to choose the wording: "nan" parses as a number and is called not a
    // truth value, while "maybe" is called neither a number nor true/false.
    case Cell::not_truth: {
        double v = 0.0;
        if (parse_number(text.data(), text.data() + text.size(), v))
            return quoted(text) + " is not a truth value";
        return quoted(text) + " is neither a number nor true/false";
    }
    case Cell::not_finite:
        return quoted(text) + " is not a finite number";
    case Cell::not_binary:
        return quoted(text) + " is neither 0 nor 1";
    }
    return {};
}

// Matches lower-case words exactly and leaves format untouched on failure. "automatic" is refused
// here, although format_name() can return it.
bool parse_format(std::string_view word, Format& format) {
    if (word == "csv")
        format = Format::csv;
    else if (word == "jsonl")
        format = Format::jsonl;
    else if (word == "mat")
        format = Format::mat;
    else if (word == "vcd")
        format = Format::vcd;
    else
        return false;
    return true;
}

const char* format_name(Format format) {
    switch (format) {
    case Format::automatic:
        return "automatic";
    case Format::csv:
        return "csv";
    case Format::jsonl:
        return "jsonl";
    case Format::mat:
        return "mat";
    case Format::vcd:
        return "vcd";
    }
    return "?";
}

TraceReader::TraceReader() = default;
// Both are defined here because the header only declares ByteStream, Source and Held, and
// unique_ptr needs the complete types to delete them. Members go in reverse order of declaration,
// so source_ is destroyed before the stream it was built on.
TraceReader::~TraceReader() = default;

const std::vector<std::string>& TraceReader::columns() const {
    // Gives the returned reference something to refer to before open() has made a source.
    static const std::vector<std::string> none;
    return source_ ? source_->channels : none;
}

bool TraceReader::open(const std::string& path, const ReadOptions& options, std::string& error) {
    options_ = options;
    display_name_ = path == "-" ? "<stdin>" : path;
    Format format = options.format;
    // A file named as a MAT-file skips the stream, since its source is built from the path.
    // Standard input has no name to go by.
    if (format == Format::automatic && path != "-" && by_name(path) == Format::mat)
        format = Format::mat;
    if (format != Format::mat) {
        stream_ = std::make_unique<ByteStream>();
        if (!stream_->open(path, error)) return false;
        if (format == Format::automatic) {
            format = sniff(stream_->head());
            // Content wins over the name: a file called log.csv that starts with { is read as
            // jsonl. The name decides when the first bytes show nothing, and standard input then
            // falls back to csv.
            if (format == Format::automatic) format = path == "-" ? Format::csv : by_name(path);
        }
    }
    // Placed after sniffing so that it catches both an explicit mat format and MAT content
    // arriving on standard input.
    if (format == Format::mat && path == "-") {
        error = display_name_ + ": a MAT-file cannot be read from standard input";
        return false;
    }
    format_ = format;
    switch (format) {
    case Format::jsonl:
        source_ = make_jsonl_source(*stream_, display_name_, options);
        break;
    case Format::vcd:
        source_ = make_vcd_source(*stream_, display_name_);
        break;
    case Format::mat:
        // A stream may have been opened just to sniff the content. Dropping it also makes
        // position() return false for MAT-files.
        stream_.reset();
        source_ = make_mat_source(path, options);
        break;
    default:
        source_ = make_csv_source(*stream_, display_name_, options);
        break;
    }
    return source_->start(error);
}

bool TraceReader::position(long long& done, long long& total) const {
    // There is no stream before open() or for a MAT-file, and a size of zero or less gives no
    // usable total; done and total are then left unset.
    if (!stream_ || stream_->size() <= 0) return false;
    done = stream_->consumed();
    total = stream_->size();
    return true;
}

std::string TraceReader::note() const {
    if (ignored_.empty()) return {};
    std::string s = display_name_ + ": ignoring " + std::to_string(ignored_.size()) + " " +
                    source_->noun + (ignored_.size() == 1 ? " that names" : "s that name") +
                    " no declared proposition or signal: ";
    // Up to 12 names are listed in full; beyond that, 10 are listed and the rest counted. With 13
    // names the tail reads "and 3 more", so the tail never stands for fewer than three.
    const std::size_t shown = ignored_.size() <= 12 ? ignored_.size() : 10;
    for (std::size_t i = 0; i < shown; ++i) s += (i ? ", " : "") + ignored_[i];
    if (shown < ignored_.size()) s += " and " + std::to_string(ignored_.size() - shown) + " more";
    return s;
}

// Needs a successful open(), since source_ is dereferenced at once. Channels are settled in
// passes: exact names, scoped names, the time, the minor flag, then the leftovers. A channel
// settled by one pass is marked in decided and skipped by the later ones.
bool TraceReader::bind(const InputNames& names, bool variable_step, std::string& error) {
    Source& src = *source_;
    // Bound again to the same declarations (rows may have been read since): nothing changes.
    if (bound_ && variable_step == variable_step_ &&
        names.propositions == bound_names_.propositions && names.signals == bound_names_.signals)
        return true;
    variable_step_ = variable_step;
    const std::size_t p = names.propositions.size();
    const std::size_t s = names.signals.size();
    // Slot 0 is the date. With 2 propositions and 1 signal the width is 4: the propositions take
    // slots 1 and 2 and the signal takes slot 3.
    width_ = 1 + p + s;
    event_.assign(width_, 0);
    ignored_.clear();
    const std::string& where = src.header_where;

    // Declared name -> (kind, slot); an event proposition also answers to its name without "^".
    std::unordered_map<std::string, Target> declared;
    declared.reserve(2 * (p + s));
    for (std::size_t i = 0; i < p; ++i) {
        const std::string& n = names.propositions[i];
        // An empty name is an index nobody reads: it keeps its slot, so later indices do not
        // shift, but needs no channel. Skipping it also keeps n.back() valid below.
        if (n.empty()) continue;
        Target t{Target::proposition, static_cast<uint32_t>(1 + i)};
        declared.emplace(n, t);
        if (n.back() == '^') {
            event_[1 + i] = 1;
            declared.emplace(n.substr(0, n.size() - 1), t);
        }
    }
    for (std::size_t i = 0; i < s; ++i) {
        if (names.signals[i].empty()) continue;
        declared.emplace(names.signals[i],
                         Target{Target::signal, static_cast<uint32_t>(1 + p + i)});
    }

    const std::vector<std::string>& ch = src.channels;
    std::vector<Target> targets(ch.size());
    std::vector<long> feeder(width_, -1); // channel feeding each slot
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(ch.size());
    // Keeps the rule of one channel per slot. For a declared "go^", channels "go^" and "go" both
    // lead to the same slot, so the second one is refused.
    auto take = [&](std::size_t c, Target t) -> bool {
        if (feeder[t.slot] >= 0) {
            error = where + src.noun + " " + quoted(ch[c]) + " feeds an input that another " +
                    src.noun + " already feeds";
            return false;
        }
        feeder[t.slot] = static_cast<long>(c);
        targets[c] = t;
        return true;
    };
    std::vector<uint8_t> decided(ch.size(), 0);
    for (std::size_t c = 0; c < ch.size(); ++c) {
        if (ch[c].empty()) {
            if (c == 0 && src.index_column) {
                decided[c] = 1; // a data frame's row index
                continue;
            }
            error = where + src.noun + " " + std::to_string(c + 1) + " has no name";
            return false;
        }
        // The keys are views into the channel names, which must stay unchanged while seen is in
        // use.
        auto [it, fresh] = seen.emplace(ch[c], c);
        if (!fresh) {
            auto d = declared.find(ch[c]);
            // A repeated name matters only if it could be an input or the time, as it would be
            // unclear which channel to read. Other repeats are settled here, so the name is
            // reported as ignored at most once.
            if (d != declared.end() || is_time_name(ch[c]) || ch[c] == options_.time_column) {
                error = where + src.noun + " " + quoted(ch[c]) + " appears twice";
                return false;
            }
            decided[c] = 1;
            continue;
        }
        auto d = declared.find(ch[c]);
        if (d != declared.end()) {
            if (!take(c, d->second)) return false;
            decided[c] = 1;
        }
    }
    // Scoped names: a declared input without an exact match takes the shallowest channel whose
    // last part is its name.
    if (src.scoped) {
        std::unordered_map<std::string_view, std::vector<std::size_t>> by_leaf;
        for (std::size_t c = 0; c < ch.size(); ++c) {
            if (decided[c]) continue;
            std::string_view n = ch[c];
            std::size_t dot = n.rfind('.');
            // The leaf is what follows the last dot: "top.u1.clk" is filed under "clk". A name
            // without a dot has no scope to strip and already had its chance in the exact pass.
            if (dot != std::string_view::npos) by_leaf[n.substr(dot + 1)].push_back(c);
        }
        for (auto& [leaf, list] : by_leaf) {
            auto d = declared.find(std::string(leaf));
            // An input that an exact name already feeds keeps that channel; its scoped namesakes
            // are left for the ignored or strict handling below.
            if (d == declared.end() || feeder[d->second.slot] >= 0) continue;
            auto depth = [&](std::size_t c) { return std::count(ch[c].begin(), ch[c].end(), '.'); };
            std::size_t best = list[0];
            bool tie = false;
            for (std::size_t c : list) {
                if (c == best) continue;
                // A shallower channel clears a tie found among deeper ones. For "a.b.x", "a.c.x"
                // and "top.x" the depths are 2, 2 and 1: the second sets tie, the third becomes
                // best and resets it.
                if (depth(c) < depth(best)) {
                    best = c;
                    tie = false;
                } else if (depth(c) == depth(best)) {
                    tie = true;
                }
            }
            if (tie) {
                std::string both;
                for (std::size_t c : list)
                    if (depth(c) == depth(best)) both += (both.empty() ? "" : ", ") + ch[c];
                error = where + "declared input " + quoted(leaf) + " matches several " + src.noun +
                        "s: " + both + " (name one with its scope)";
                return false;
            }
            if (!take(best, d->second)) return false;
            decided[best] = 1;
        }
    }
    // The time column.
    long time_channel = -1;
    if (!src.time_channel) {
        // The format carries the date.
    } else if (!options_.time_column.empty()) {
        // Stopping at the first match is enough, because a second channel with this name was
        // refused in the exact pass.
        for (std::size_t c = 0; c < ch.size() && time_channel < 0; ++c)
            if (ch[c] == options_.time_column) time_channel = static_cast<long>(c);
        if (time_channel < 0) {
            error = where + "no " + src.noun + " named " + quoted(options_.time_column) +
                    " (--time-column)";
            return false;
        }
        if (targets[time_channel].kind != Target::ignore) {
            error = where + src.noun + " " + quoted(options_.time_column) +
                    " is a declared input, it cannot also be the time";
            return false;
        }
    } else {
        for (std::size_t c = 0; c < ch.size(); ++c) {
            // Decided channels are passed over, so a declared input called "t" stays an input and
            // a column called "time" can still supply the date.
            if (decided[c] || !is_time_name(ch[c])) continue;
            if (time_channel >= 0) {
                error = where + src.noun + "s " + quoted(ch[time_channel]) + " and " +
                        quoted(ch[c]) + " could both be the time: pick one with --time-column";
                return false;
            }
            time_channel = static_cast<long>(c);
        }
        if (time_channel < 0) {
            error = where + "no time " + src.noun + " (one named time, t, timestamp or ts, " +
                    "or give its name with --time-column)";
            return false;
        }
    }
    if (time_channel >= 0) {
        targets[time_channel].kind = Target::time;
        decided[time_channel] = 1;
        // Columns are counted from 1 in messages, so index 0 reads "column 1"; other kinds of
        // channel are given by name.
        time_place_ = src.noun == "column" ? "column " + std::to_string(time_channel + 1)
                                           : src.noun + " " + quoted(ch[time_channel]);
    } else {
        time_place_ = "time stamp";
    }

    bool have_minor = false;
    for (std::size_t c = 0; c < ch.size(); ++c) {
        if (decided[c]) continue;
        // Reached only when no declared input claimed the name: a declared "minor" is read as an
        // ordinary input and does not mark minor steps.
        if (ch[c] == "minor" && !have_minor) {
            have_minor = true;
            targets[c].kind = Target::minor;
            continue;
        }
        if (options_.strict_columns) {
            error =
                where + src.noun + " " + quoted(ch[c]) + " names no declared proposition or signal";
            return false;
        }
        ignored_.push_back(ch[c]);
    }
    for (std::size_t i = 0; i < p + s; ++i) {
        const std::string& n = i < p ? names.propositions[i] : names.signals[i - p];
        // Propositions and signals share one run of slots after the date, so slot 1 + i serves
        // both. This catches an input that none of the passes could feed.
        if (!n.empty() && feeder[1 + i] < 0) {
            error = src.missing_where + "declared " +
                    std::string(i < p ? "proposition " : "signal ") + quoted(n) + " has no " +
                    src.noun;
            return false;
        }
    }
    // Handed over only after all the checks have passed; targets is moved from and must not be
    // used afterwards.
    src.bind(std::move(targets));
    bound_ = true;
    bound_names_ = names;
    incoming_ = std::make_unique<Held>();
    // Inputs start at 0.0 and later rows overwrite them in place, which is how an input missing
    // from a row keeps its last value.
    incoming_->values.assign(width_, 0.0);
    // The existence of held_ is what read_row() and next() test to choose between merging and
    // handing rows straight on.
    if (options_.same_date == SameDate::last) {
        held_ = std::make_unique<Held>();
        held_->values.assign(width_, 0.0);
    }
    return true;
}

namespace {

// A row's date, step kind and line into a held row (from the row just read or another held one).
template <class To, class From>
void take_date(To& to, const From& from) {
    to.time = from.time;
    to.minor = from.minor;
    to.line = from.line;
    to.time_text.assign(from.time_text);
    to.time_plain = from.time_plain;
    to.time_is_plain = from.time_is_plain;
}

} // namespace

// Reads one row from the source (its values into incoming_) and checks it on its own; with
// rows held back, its date and line go to incoming_ too. Returns 2 for a major row on the date
// of the previous major row when merge is allowed.
[[gnu::always_inline]] inline int TraceReader::read_row(SourceRow& row, std::string& error,
                                                        bool merge) {
    // Set on each call, because next() hands in a fresh or cleared SourceRow whose pointer would
    // not lead to incoming_.
    row.values = incoming_->values.data();
    const int got = source_->next(row, error);
    if (got <= 0) {
        // An end before any row is an error. rows_ alone cannot tell, since it counts rows handed
        // out: in a one-row trace with merging, rows_ is still 0 when the end comes, but the held
        // row shows that a step was read.
        if (got == 0 && rows_ == 0 && !held_valid_) return refuse(row, Refusal::no_step, error);
        return got;
    }
    line_ = row.line;
    if (row.minor != 0.0 && !variable_step_) return refuse(row, Refusal::minor_step, error);
    if (held_) {
        // time_text_ must go on describing the row last handed out, so the text of a row read
        // ahead is kept in incoming_.
        take_date(*incoming_, row);
    } else {
        time_text_ = row.time_text;
    }
    const bool major = row.minor == 0.0;
    // Minor rows are checked too, but only against the last major date, since they do not update
    // it. With a fixed step dates are not compared, so no rows are merged either.
    if (variable_step_ && have_major_ && !(row.time > last_major_)) {
        // Dates that round to one double: read as written, their written values decide.
        const int order = row.time != last_major_ ? -1
                          : options_.exact_dates  ? written_order(row)
                                                  : 0;
        if (order == 0 && merge && major) {
            // Moves on with each merged row, so a later message points at the last line of the run
            // rather than its first.
            last_major_line_ = row.line;
            return 2;
        }
        if (order <= 0)
            return refuse(row, order == 0 ? Refusal::repeated_date : Refusal::earlier_date, error);
    }
    if (major) {
        have_major_ = true;
        last_major_ = row.time;
        last_major_line_ = row.line;
        // The written form is stored only when written_order() will need it, sparing a text copy
        // per major row otherwise.
        if (options_.exact_dates) {
            last_major_is_plain_ = row.time_is_plain;
            if (row.time_is_plain)
                last_major_plain_ = row.time_plain;
            else
                last_major_text_.assign(row.time_text);
        }
    }
    return 1;
}

// The order of the row's written date against the last major one's (-1, 0, 1); 0 when either
// is not a decimal number as written (the doubles, equal, decide then).
int TraceReader::written_order(const SourceRow& row) const {
    // Called when the two doubles are equal. 0.1 and 0.10000000000000000001 round to one double,
    // yet compare as 1 here, so the row is accepted as later; 0.1 and 0.10 give 0 and count as one
    // date.
    Decimal now, before;
    if (row.time_is_plain)
        now = decimal_of_plain(row.time_plain);
    else if (decimal_parse(row.time_text, now) != DecimalStatus::ok)
        return 0;
    if (last_major_is_plain_)
        before = decimal_of_plain(last_major_plain_);
    else if (decimal_parse(last_major_text_, before) != DecimalStatus::ok)
        return 0;
    return decimal_compare(now, before);
}

// Why read_row refuses the row (or the trace, when it ends before its first row): -1. Messages
// are built here only, so that a good row allocates nothing.
int TraceReader::refuse(const SourceRow& row, Refusal why, std::string& error) const {
    const std::string at = display_name_ + ":" + std::to_string(row.line) + ": ";
    if (why == Refusal::no_step) {
        error = at + "the trace holds no step after its header";
    } else if (why == Refusal::minor_step) {
        error = at + "a minor time step needs a variable-step solver (--solver variable)";
    } else if (why == Refusal::repeated_date) {
        // With exact dates the text is quoted as written, since that is what was compared;
        // otherwise the shortest text of the double is enough.
        const std::string time =
            options_.exact_dates ? std::string(row.time_text) : number_text(row.time);
        error = at + "time " + time + " repeats the date of line " +
                std::to_string(last_major_line_) +
                " (--same-date last keeps the last row of equal dates)";
    } else if (row.time == last_major_) {
        // Apart only beyond a double's digits: the written values tell the order.
        std::string before = last_major_text_;
        // A plain date was stored as digits and last_major_text_ was not updated for it, so the
        // text is rebuilt from the digits.
        if (last_major_is_plain_) {
            char text[DECIMAL_TEXT_MAX];
            before.assign(text, decimal_text(decimal_of_plain(last_major_plain_), text));
        }
        error = at + "time " + std::string(row.time_text) +
                " does not increase: the previous major step was at " + before + " (line " +
                std::to_string(last_major_line_) + ")";
    } else {
        error = at + "time " + number_text(row.time) +
                " does not increase: the previous major step was at " + number_text(last_major_) +
                " (line " + std::to_string(last_major_line_) + ")";
    }
    return -1;
}

// The date, digits, step kind and line of a row handed on (a row just read or a held one).
template <class Row>
[[gnu::always_inline]] inline int TraceReader::hand_on(double* values, bool& minor,
                                                       const Row& row) {
    values[0] = row.time;
    // Copied into the reader so that the pointer time_plain() returns does not depend on the row,
    // which may be a local of next().
    time_plain_ = row.time_plain;
    time_is_plain_ = row.time_is_plain;
    minor = row.minor != 0.0;
    // With held rows, read_row() has already moved line_ to the row read ahead; this sets it back
    // to the row being returned.
    line_ = row.line;
    ++rows_;
    return 1;
}

[[gnu::always_inline]] inline int TraceReader::emit_row(double* values, bool& minor,
                                                        const SourceRow& row) {
    const double* in = incoming_->values.data();
    // Starts at 1 because hand_on() fills slot 0 from the row's time. incoming_ is copied, not
    // given away, since the next row may rely on its values.
    for (std::size_t i = 1; i < width_; ++i) values[i] = in[i];
    return hand_on(values, minor, row);
}

int TraceReader::emit(double* values, bool& minor, const Held& row) {
    std::memcpy(values, row.values.data(), width_ * sizeof(double));
    return hand_on(values, minor, row);
}

// Copies instead of swapping the two rows: incoming_ must keep the values as read for inputs the
// next row omits.
void TraceReader::hold() {
    Held& h = *held_;
    const Held& in = *incoming_;
    std::memcpy(h.values.data(), in.values.data(), width_ * sizeof(double));
    take_date(h, in);
    held_valid_ = true;
}

int TraceReader::emit_held(double* values, bool& minor) {
    emit(values, minor, *held_);
    // The caller's view must outlive the hold() that follows and overwrites held_->time_text.
    // Swapping moves the text to out_text_ without a copy and recycles the old buffer; the view is
    // taken after the swap so that it refers to the right string.
    out_text_.swap(held_->time_text);
    time_text_ = out_text_;
    held_valid_ = false;
    return 1;
}

// Needs a successful bind(). With merging, rows dated 1, 2, 2, 3 come out as follows: the first
// call reads up to the first 2 and returns 1, the second merges both 2s and returns them on
// reading 3, the third meets the end and returns 3, and the fourth returns 0.
int TraceReader::next(double* values, bool& minor, std::string& error) {
    if (!held_) {
        SourceRow row;
        const int got = read_row(row, error, false);
        if (got <= 0) return got;
        return emit_row(values, minor, row);
    }
    // Rows of one date are merged into the held row until a later date ends the run of them.
    // incoming_ keeps the values as read: a row that omits an input keeps the last one read.
    if (ended_) return 0;
    SourceRow row;
    // True until a first row has been held; afterwards each returned row is replaced by the one
    // read ahead.
    if (!held_valid_) {
        int got = read_row(row, error, false);
        if (got <= 0) return got;
        hold();
    }
    for (;;) {
        // Clears what the previous row left behind before the source fills it again.
        row = SourceRow{};
        // A major row may merge only into a major row. After major 1 and minor 1.5, another major
        // 1 is refused as a repeated date instead of being folded into the minor row.
        int got = read_row(row, error, held_->minor == 0.0);
        // A bad row is reported at once, without handing out the held row first.
        if (got < 0) return got;
        if (got == 0) {
            ended_ = true;
            return emit_held(values, minor);
        }
        if (got == 2) {
            Held& h = *held_;
            const Held& in = *incoming_;
            // The later row wins, except that an event already true is not cleared: held 1 then 0
            // stays 1 for an event and becomes 0 for other inputs. The comparison uses h for the
            // merged state and in for the raw one.
            for (std::size_t i = 1; i < width_; ++i)
                if (!(event_[i] && h.values[i] != 0.0 && in.values[i] == 0.0))
                    h.values[i] = in.values[i];
            h.line = in.line;
            // The dates are equal in value but may be written differently: "1.0" followed by
            // "1.00" is reported as "1.00", matching the line number kept above.
            h.time_text.assign(in.time_text);
            h.time_plain = in.time_plain;
            h.time_is_plain = in.time_is_plain;
            continue;
        }
        // The order matters: hold() overwrites held_, so the finished row has to be handed out
        // first.
        emit_held(values, minor);
        hold();
        return 1;
    }
}

} // namespace pelidor::trace
