#include "cli/timeline.hpp"

#include "cli/timeline_page.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>

namespace pelidor::cli {
namespace {

// A JSON string that may sit inside a script element.
void text(std::FILE* f, const std::string& s) {
    std::fputc('"', f);
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            std::fprintf(f, "\\%c", c);
        else if (c < 0x20 || c == '<' || c == '>' || c == '&')
            std::fprintf(f, "\\u%04x", c);
        else
            std::fputc(c, f);
    }
    std::fputc('"', f);
}

void number(std::FILE* f, double v) {
    if (std::isfinite(v)) {
        // One sample per input and row: written straight from a stack buffer.
        // Small whole values (truth values, step counts) print as integers: the same text as the
        // shortest form below 1e5, at a fraction of its cost.
        char buffer[32];
        const bool whole = v == std::trunc(v) && std::fabs(v) < 1e5 && !(v == 0 && std::signbit(v));
        const auto r = whole
                           ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(v))
                           : std::to_chars(buffer, buffer + sizeof buffer, v);
        std::fwrite(buffer, 1, static_cast<std::size_t>(r.ptr - buffer), f);
    } else
        std::fputs("null", f);
}

template <class T, class F>
void array(std::FILE* f, const std::vector<T>& items, F&& each) {
    std::fputc('[', f);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) std::fputc(',', f);
        each(items[i]);
    }
    std::fputc(']', f);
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

void write_input(std::FILE* f, const InputTrack& t) {
    std::fputs("{\"name\":", f);
    text(f, t.name());
    std::fprintf(f, ",\"kind\":\"%s\",\"any\":%s,\"min\":", kind_name(t.kind()),
                 t.any() ? "true" : "false");
    number(f, t.any() ? t.lowest() : NAN);
    std::fputs(",\"max\":", f);
    number(f, t.any() ? t.highest() : NAN);
    auto num = [f](double v) { number(f, v); };
    if (!t.reduced()) {
        std::fputs(",\"mode\":\"exact\",\"t\":", f);
        array(f, t.dates(), num);
        std::fputs(",\"v\":", f);
        array(f, t.values(), num);
    } else {
        std::fputs(",\"mode\":\"reduced\",\"width\":", f);
        number(f, t.width());
        const auto& b = t.buckets();
        std::fputs(",\"start\":", f);
        array(f, b, [&](const InputTrack::Bucket& x) {
            number(f, t.origin() + static_cast<double>(x.index) * t.width());
        });
        std::fputs(",\"lo\":", f);
        array(f, b, [&](const InputTrack::Bucket& x) { number(f, x.lo); });
        std::fputs(",\"hi\":", f);
        array(f, b, [&](const InputTrack::Bucket& x) { number(f, x.hi); });
        std::fputs(",\"last\":", f);
        array(f, b, [&](const InputTrack::Bucket& x) { number(f, x.last); });
    }
    std::fputc('}', f);
}

void write_formula(std::FILE* f, const FormulaTrack& t, const Verdict* v, double span) {
    std::fputs("{\"name\":", f);
    text(f, t.name);
    std::fprintf(f, ",\"alias\":%s,\"hazard\":%d,\"verdict\":\"%s\",\"description\":",
                 t.alias ? "true" : "false", t.hazard,
                 !v             ? ""
                 : !v->reported ? "none"
                 : v->detected  ? "detected"
                 : v->pending   ? "pending"
                                : "clean");
    if (v && v->has_description)
        text(f, v->description);
    else
        std::fputs("null", f);
    std::fputs(",\"first\":", f);
    number(f, v && v->detected ? v->first_occurrence.value : NAN);
    std::fputs(",\"detection\":", f);
    number(f, v && v->detected ? v->detection_date.value : NAN);
    std::fputs(",\"decided\":", f);
    number(f, t.decided.empty ? NAN : t.decided.upper.value);
    const bool reduced = t.intervals.size() > TIMELINE_INTERVAL_CAP;
    const std::vector<Interval> shown =
        reduced ? merged(t.intervals, TIMELINE_INTERVAL_CAP, span) : t.intervals;
    std::fprintf(f, ",\"reduced\":%s,\"count\":%zu,\"iv\":[", reduced ? "true" : "false",
                 t.intervals.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i) std::fputc(',', f);
        number(f, shown[i].lower.value);
        std::fputc(',', f);
        number(f, shown[i].upper.value);
        std::fprintf(f, ",%d", (shown[i].lower_closed ? 1 : 0) | (shown[i].upper_closed ? 2 : 0));
    }
    std::fputs("],\"ex\":{", f);
    bool any = false;
    for (std::size_t i = 0; i < shown.size() && !reduced; ++i) {
        const bool lo = inexact(shown[i].lower), hi = inexact(shown[i].upper);
        if (!lo && !hi) continue;
        std::fprintf(f, "%s\"%zu\":[", any ? "," : "", i);
        any = true;
        if (lo)
            text(f, shown[i].lower.hex);
        else
            std::fputs("null", f);
        std::fputc(',', f);
        if (hi)
            text(f, shown[i].upper.hex);
        else
            std::fputs("null", f);
        std::fputc(']', f);
    }
    std::fputs("}}", f);
}

} // namespace

void write_timeline_data(std::FILE* f, const std::string& model, const RunRecord& record,
                         const RunResult& result, const std::string& report_link) {
    const double span = record.last_date() - record.first_date();
    std::fputs("{\"model\":", f);
    text(f, model);
    std::fprintf(f, ",\"fixed_step\":%s,\"first\":", record.fixed_step() ? "true" : "false");
    number(f, record.any_date() ? record.first_date() : 0.0);
    std::fputs(",\"last\":", f);
    number(f, record.any_date() ? record.last_date() : 0.0);
    bool reduced = false;
    for (const InputTrack& t : record.inputs()) reduced = reduced || t.reduced();
    std::fprintf(f, ",\"rows\":%ld,\"reduced\":%s,\"report\":", record.rows(),
                 reduced ? "true" : "false");
    text(f, report_link);
    std::fputs(",\n\"inputs\":[", f);
    for (std::size_t i = 0; i < record.inputs().size(); ++i) {
        std::fputs(i ? ",\n" : "\n", f);
        write_input(f, record.inputs()[i]);
    }
    std::fputs("],\n\"formulas\":[", f);
    // Every hazard has a lane, traced or not (a run closed before its start traces none).
    bool first = true;
    for (std::size_t k = 0; k < result.verdicts.size(); ++k) {
        const Verdict& v = result.verdicts[k];
        FormulaTrack untraced;
        const FormulaTrack* t = &untraced;
        for (const FormulaTrack& x : record.formulas())
            if (!x.alias && x.hazard == static_cast<int>(k)) t = &x;
        if (t == &untraced) {
            untraced.name = v.name;
            untraced.hazard = static_cast<int>(k);
            untraced.decided.empty = true;
        }
        std::fputs(first ? "\n" : ",\n", f);
        first = false;
        write_formula(f, *t, &v, span);
    }
    for (const FormulaTrack& x : record.formulas()) {
        if (!x.alias) continue;
        std::fputs(first ? "\n" : ",\n", f);
        first = false;
        write_formula(f, x, nullptr, span);
    }
    std::fputs("]}", f);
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
        link = ec || rel.empty() ? report.string() : rel.string();
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fputs(TIMELINE_HEAD, f);
    write_timeline_data(f, model, record, result, link);
    std::fputs(TIMELINE_TAIL, f);
    const bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}

std::string default_timeline_path(const std::string& summary_path) {
    std::string base = summary_path;
    const std::string ext = ".html";
    if (base.size() >= ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
        base.resize(base.size() - ext.size());
    return base + "_timeline.html";
}

} // namespace pelidor::cli
