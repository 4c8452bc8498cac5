/*
 * Serialises a run's record and verdicts into the JSON that the timeline page's script parses, and
 * writes the page around it. write_timeline sends the fixed head, the data and the fixed tail to
 * one stdio stream in that order; the data passes through Sink, whose own buffer has to be emptied
 * before the tail is written. Inputs go out as parallel arrays and formulas as flat number
 * triples, so the key names and array layouts are a contract with that script. A value that does
 * not exist, such as the detection date of an undetected hazard, goes out as null.
 */
#include "cli/timeline.hpp"

#include "cli/timeline_page.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace pelidor::cli {
namespace {

// The data goes through a buffer of its own: a sample costs a few instructions, not a call into
// stdio.
class Sink {
public:
    explicit Sink(std::FILE* f) : f_(f) {}
    // A copy would hold the same pending characters and write them a second time from its
    // destructor.
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    // Writes what is still buffered but leaves the FILE open, as the caller owns it. Anything the
    // caller writes to the same stream afterwards must wait until the Sink is gone or flushed.
    ~Sink() { flush(); }
    void put(char c) {
        if (n_ == sizeof buffer_) flush();
        buffer_[n_++] = c;
    }
    void put(std::string_view s) {
        // Text that does not fit in the free space forces a flush first, which keeps the output in
        // order. Text larger than the whole buffer then goes straight to the stream, since no
        // flush could make room for it.
        if (s.size() > sizeof buffer_ - n_) {
            flush();
            if (s.size() > sizeof buffer_) {
                std::fwrite(s.data(), 1, s.size(), f_);
                return;
            }
        }
        std::memcpy(buffer_ + n_, s.data(), s.size());
        n_ += s.size();
    }
    template <class... A>
    void format(const char* pattern, A... a) {
        // Short results are formatted on the stack. snprintf returns the full length even when it
        // truncates, so a longer result is formatted again into a string of exactly that size plus
        // the terminating null.
        char b[256];
        const int k = std::snprintf(b, sizeof b, pattern, a...);
        if (k < 0) return;
        if (static_cast<std::size_t>(k) < sizeof b)
            return put(std::string_view(b, static_cast<std::size_t>(k)));
        std::string long_text(static_cast<std::size_t>(k) + 1, '\0');
        std::snprintf(long_text.data(), long_text.size(), pattern, a...);
        put(std::string_view(long_text.data(), static_cast<std::size_t>(k)));
    }
    // Room for `size` characters at the end; commit(end) keeps those written.
    char* room(std::size_t size) {
        // The size asked for must not exceed the buffer itself, because a flush is all that is
        // done to make room. The pointer is valid only until the next write to the Sink.
        if (size > sizeof buffer_ - n_) flush();
        return buffer_ + n_;
    }
    // The end pointer must come from writing into the area room() returned, with no put in
    // between; the fill level is recomputed from it.
    void commit(const char* end) { n_ = static_cast<std::size_t>(end - buffer_); }
    void flush() {
        if (n_) std::fwrite(buffer_, 1, n_, f_);
        n_ = 0;
    }

private:
    std::FILE* f_;
    std::size_t n_ = 0;
    char buffer_[16384];
};

// A JSON string that may sit inside a script element.
void text(Sink& f, const std::string& s) {
    f.put('"');
    // Read as unsigned so that the bytes of UTF-8 characters, 0x80 and above, are not negative.
    // They would otherwise pass the test for control characters and be escaped.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            f.format("\\%c", c);
        else if (c < 0x20 || c == '<' || c == '>' || c == '&')
            f.format("\\u%04x", c);
        else
            f.put(static_cast<char>(c));
    }
    f.put('"');
}

// Writes NaN and the infinities as null, because JSON has no form for them. Callers use this on
// purpose and pass NAN for a value that is absent.
void number(Sink& f, double v) {
    if (std::isfinite(v)) {
        // Small whole values (truth values, step counts) print as integers: the same text as the
        // shortest form below 1e5, at a fraction of its cost.
        char* buffer = f.room(32);
        // Negative zero is left out because the integer cast would drop its sign: it prints as -0
        // through the double form. The limit matters too: 10000 is the shortest form of its value,
        // but 100000 would be 1e+05.
        const bool whole = v == std::trunc(v) && std::fabs(v) < 1e5 && !(v == 0 && std::signbit(v));
        const auto r = whole ? std::to_chars(buffer, buffer + 32, static_cast<int64_t>(v))
                             : std::to_chars(buffer, buffer + 32, v);
        f.commit(r.ptr);
    } else
        f.put("null");
}

// Writes the brackets and commas and leaves each element to the callback, so one bucket list can
// supply several parallel arrays.
template <class T, class F>
void array(Sink& f, const std::vector<T>& items, F&& each) {
    f.put('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) f.put(',');
        each(items[i]);
    }
    f.put(']');
}

// The exact text of a bound when its double is not the bound itself.
bool inexact(const Bound& b) {
    if (b.hex.empty()) return false;
    if (b.hex.find_first_of("xX") == std::string::npos) return b.hex != shortest(b.value);
    const std::size_t dot = b.hex.find('.'), p = b.hex.find('p');
    return dot != std::string::npos && p != std::string::npos && dot < p && p - dot - 1 > 13;
}

// At most `cap` intervals: neighbours closer than a growing gap are merged.
std::vector<Interval> merged(const std::vector<Interval>& in, std::size_t cap, double span) {
    std::vector<Interval> out = in;
    double gap = span > 0 ? span / 8192 : 1.0;
    while (out.size() > cap) {
        std::vector<Interval> next;
        for (const Interval& i : out) {
            if (!next.empty() && i.lower.value - next.back().upper.value <= gap) {
                // The merged interval keeps the lower bound of its first part and takes the upper
                // bound of the latest, together with whether that bound is closed.
                next.back().upper = i.upper;
                next.back().upper_closed = i.upper_closed;
            } else {
                next.push_back(i);
            }
        }
        out.swap(next);
        gap *= 2;
    }
    return out;
}

const char* kind_name(InputKind k) {
    switch (k) {
    case InputKind::proposition:
        return "proposition";
    case InputKind::event:
        return "event";
    case InputKind::signal:
        return "signal";
    }
    return "proposition";
}

// Writes one input either as its exact samples or as buckets. The mode key tells the script which
// arrays to expect, and arrays of one mode have equal length because they come from the same
// samples or buckets.
void write_input(Sink& f, const InputTrack& t) {
    f.put("{\"name\":");
    text(f, t.name());
    f.format(",\"kind\":\"%s\",\"any\":%s,\"min\":", kind_name(t.kind()),
             t.any() ? "true" : "false");
    // An input that never had a value has no range, so both limits become null and the any key is
    // false.
    number(f, t.any() ? t.lowest() : NAN);
    f.put(",\"max\":");
    number(f, t.any() ? t.highest() : NAN);
    auto num = [&f](double v) { number(f, v); };
    if (!t.reduced()) {
        f.put(",\"mode\":\"exact\",\"t\":");
        array(f, t.dates(), num);
        f.put(",\"v\":");
        array(f, t.values(), num);
    } else {
        f.put(",\"mode\":\"reduced\",\"width\":");
        number(f, t.width());
        const auto& b = t.buckets();
        f.put(",\"start\":");
        array(f, b, [&](const InputTrack::Bucket& x) {
            // A bucket stores an index rather than a date. With origin 10 and width 0.5, index 4
            // starts at 12. The starts are written one by one, so indices may skip stretches
            // without samples.
            number(f, t.origin() + static_cast<double>(x.index) * t.width());
        });
        f.put(",\"lo\":");
        array(f, b, [&](const InputTrack::Bucket& x) { number(f, x.lo); });
        f.put(",\"hi\":");
        array(f, b, [&](const InputTrack::Bucket& x) { number(f, x.hi); });
        f.put(",\"last\":");
        array(f, b, [&](const InputTrack::Bucket& x) { number(f, x.last); });
    }
    f.put('}');
}

// Writes one lane. Traced aliases come with a null verdict, which gives them an empty verdict text
// and null dates. The span serves only to choose the first gap when the intervals have to be
// merged.
void write_formula(Sink& f, const FormulaTrack& t, const Verdict* v, double span) {
    f.put("{\"name\":");
    text(f, t.name);
    // The order of the tests matters: an unreported hazard shows "none" whatever its other flags
    // say, and detected wins over pending.
    f.format(",\"alias\":%s,\"hazard\":%d,\"verdict\":\"%s\",\"description\":",
             t.alias ? "true" : "false", t.hazard,
             !v             ? ""
             : !v->reported ? "none"
             : v->detected  ? "detected"
             : v->pending   ? "pending"
                            : "clean");
    if (v && v->has_description)
        text(f, v->description);
    else
        f.put("null");
    f.put(",\"first\":");
    number(f, v && v->detected ? v->first_occurrence.value : NAN);
    f.put(",\"detection\":");
    number(f, v && v->detected ? v->detection_date.value : NAN);
    f.put(",\"decided\":");
    // The upper end of the decided range is the date after which the page hatches the lane; null
    // means that nothing was decided.
    number(f, t.decided.empty ? NAN : t.decided.upper.value);
    const bool reduced = t.intervals.size() > TIMELINE_INTERVAL_CAP;
    const std::vector<Interval> shown =
        reduced ? merged(t.intervals, TIMELINE_INTERVAL_CAP, span) : t.intervals;
    // The count is that of the original intervals, so the page can still tell how many there were
    // when it draws merged ones.
    f.format(",\"reduced\":%s,\"count\":%zu,\"iv\":[", reduced ? "true" : "false",
             t.intervals.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i) f.put(',');
        number(f, shown[i].lower.value);
        f.put(',');
        number(f, shown[i].upper.value);
        f.put(',');
        // The third number of each triple packs the closed ends: 1 for the lower, 2 for the upper.
        // An interval closed below and open above gives 1; one closed at both ends gives 3.
        f.put(static_cast<char>(
            '0' + ((shown[i].lower_closed ? 1 : 0) | (shown[i].upper_closed ? 2 : 0))));
    }
    f.put("],\"ex\":{");
    bool any = false;
    // Exact texts are keyed by interval position and written only for bounds whose double is not
    // exact, which keeps the object small. Merged intervals get none, as they are an approximation
    // already.
    for (std::size_t i = 0; i < shown.size() && !reduced; ++i) {
        const bool lo = inexact(shown[i].lower), hi = inexact(shown[i].upper);
        if (!lo && !hi) continue;
        f.format("%s\"%zu\":[", any ? "," : "", i);
        // Tracks whether an entry was written, because the loop index cannot place the commas when
        // intervals are skipped.
        any = true;
        if (lo)
            text(f, shown[i].lower.hex);
        else
            f.put("null");
        f.put(',');
        if (hi)
            text(f, shown[i].upper.hex);
        else
            f.put("null");
        f.put(']');
    }
    f.put("}}");
}

} // namespace

// Writes the hazards in verdict order, then the aliases. An alias is tied to its hazard by number,
// so the page can group the two although they are apart in the list. The Sink is flushed when it
// goes out of scope at the end, so all the data is in the stream before the caller adds to it.
void write_timeline_data(std::FILE* out, const std::string& model, const RunRecord& record,
                         const RunResult& result, const std::string& report_link) {
    Sink f(out);
    const double span = record.last_date() - record.first_date();
    f.put("{\"model\":");
    text(f, model);
    f.format(",\"fixed_step\":%s,\"first\":", record.fixed_step() ? "true" : "false");
    // A run without any date gives 0 for both ends, so the page always receives numbers for its
    // axis.
    number(f, record.any_date() ? record.first_date() : 0.0);
    f.put(",\"last\":");
    number(f, record.any_date() ? record.last_date() : 0.0);
    bool reduced = false;
    for (const InputTrack& t : record.inputs()) reduced = reduced || t.reduced();
    f.format(",\"rows\":%ld,\"reduced\":%s,\"report\":", record.rows(), reduced ? "true" : "false");
    text(f, report_link);
    f.put(",\n\"inputs\":[");
    for (std::size_t i = 0; i < record.inputs().size(); ++i) {
        f.put(i ? ",\n" : "\n");
        write_input(f, record.inputs()[i]);
    }
    f.put("],\n\"formulas\":[");
    // Every hazard has a lane, traced or not (a run closed before its start traces none).
    bool first = true;
    for (std::size_t k = 0; k < result.verdicts.size(); ++k) {
        const Verdict& v = result.verdicts[k];
        // Stands in for a hazard with no trace of its own. It has to outlive the write_formula
        // call below, which reads it through the pointer.
        FormulaTrack untraced;
        const FormulaTrack* t = &untraced;
        for (const FormulaTrack& x : record.formulas())
            if (!x.alias && x.hazard == static_cast<int>(k)) t = &x;
        if (t == &untraced) {
            untraced.name = v.name;
            untraced.hazard = static_cast<int>(k);
            // An empty decided range makes the lane read as never decided instead of as a formula
            // that did not hold.
            untraced.decided.empty = true;
        }
        f.put(first ? "\n" : ",\n");
        first = false;
        write_formula(f, *t, &v, span);
    }
    for (const FormulaTrack& x : record.formulas()) {
        if (!x.alias) continue;
        f.put(first ? "\n" : ",\n");
        first = false;
        write_formula(f, x, nullptr, span);
    }
    f.put("]}");
}

bool write_timeline(const std::string& path, const std::string& model, const RunRecord& record,
                    const RunResult& result) {
    namespace fs = std::filesystem;
    std::string link;
    if (!result.full_report.empty()) {
        std::error_code ec;
        const fs::path page = fs::absolute(path, ec);
        const fs::path report = fs::absolute(result.full_report, ec);
        fs::path rel = fs::relative(report, page.parent_path(), ec);
        // The link is relative to the page's folder, so the two files can be moved together: with
        // out/t.html and out/r_full.html it is just r_full.html. When no relative path can be
        // formed, the absolute one is used.
        link = ec || rel.empty() ? report.string() : rel.string();
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fputs(TIMELINE_HEAD, f);
    write_timeline_data(f, model, record, result, link);
    std::fputs(TIMELINE_TAIL, f);
    const bool ok = std::ferror(f) == 0;
    // fclose runs first so that the file is closed even after an earlier write error. It can fail
    // itself, because the last buffered bytes are written only then.
    return std::fclose(f) == 0 && ok;
}

// Replaces a final .html, so tram_report.html gives tram_report_timeline.html. A name without that
// ending is kept whole and only extended. The comparison is case-sensitive.
std::string default_timeline_path(const std::string& summary_path) {
    std::string base = summary_path;
    const std::string ext = ".html";
    if (base.size() >= ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
        base.resize(base.size() - ext.size());
    return base + "_timeline.html";
}

} // namespace pelidor::cli
