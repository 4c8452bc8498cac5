/*
 * Writes a recorded run as a value change dump. A first pass over the input changes picks the time
 * unit; formula intervals then become a sorted list of transitions in whole ticks, which a second
 * pass merges with the input changes while writing. Dates reach ticks through a decimal form,
 * because scaling the double itself would bring in binary rounding. Variables are numbered inputs
 * first, then formulas, and that number is both the array index and the source of the identifier
 * in the dump.
 */
#include "cli/vcd_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace pelidor::cli {
namespace {

constexpr int MAX_PLACES = 15; // 1 fs
constexpr int64_t TICK_LIMIT = int64_t{1} << 62;

// "[-]d.ddde[+-]x" or "[-]ddd.ddd" (no exponent) into a decimal; false when it does not parse
// or holds more digits than 64 bits keep.
bool parse_decimal(const char* s, Decimal& out) {
    // The value is digits * 10^exponent: "1.50e-3" collects 150 with exponent -2, the written
    // exponent makes it -5, and dropping the trailing zero gives 15 and -4. out is assigned only
    // on success.
    Decimal d;
    if (*s == '-' || *s == '+') d.negative = *s++ == '-';
    unsigned __int128 digits = 0;
    int exponent = 0, count = 0;
    bool point = false, any = false;
    for (;; ++s) {
        if (*s >= '0' && *s <= '9') {
            any = true;
            // Leading zeros do not count towards the digit limit, but after the point they still
            // move the exponent, so "0.002" gives 2 and -3.
            if (digits == 0 && *s == '0') {
                if (point) --exponent;
                continue;
            }
            if (++count > 19) return false;
            digits = digits * 10 + static_cast<unsigned>(*s - '0');
            if (point) --exponent;
        } else if (*s == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any) return false;
    if (*s == 'e' || *s == 'E') {
        int e = 0;
        auto r = std::from_chars(s + 1 + (s[1] == '+'), s + std::strlen(s), e);
        if (r.ec != std::errc() || *r.ptr != '\0') return false;
        exponent += e;
    } else if (*s != '\0') {
        return false;
    }
    while (digits != 0 && digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    if (digits == 0) exponent = 0, d.negative = false;
    d.digits = static_cast<uint64_t>(digits);
    d.exponent = exponent;
    out = d;
    return true;
}

// Exact when the hexadecimal fraction holds at most the 52 bits of a double.
bool hex_fits_double(const std::string& hex) {
    const std::size_t dot = hex.find('.'), p = hex.find('p');
    if (p == std::string::npos) return false;
    if (dot == std::string::npos || dot > p) return true;
    return p - dot - 1 <= 13;
}

// Writes k in base 94 with the lowest digit first, using the printable characters '!' to '~': 0
// gives "!", 93 gives "~" and 94 gives "!" followed by a double quote. Different k give different
// identifiers.
std::string identifier(std::size_t k) {
    std::string id;
    do {
        id += static_cast<char>('!' + k % 94);
        k /= 94;
    } while (k != 0);
    return id;
}

struct Transition {
    int64_t tick;
    uint32_t var;
    char value; // '0', '1', 'x'
};

} // namespace

// to_chars without a precision gives the shortest text that reads back as v: 0.1 becomes "1e-01",
// then digits 1 and exponent -1.
Decimal decimal_of(double v) {
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer - 1, v, std::chars_format::scientific);
    *r.ptr = '\0';
    Decimal d;
    parse_decimal(buffer, d);
    return d;
}

Decimal decimal_of(const Bound& b, bool& exact) {
    exact = true;
    Decimal d;
    const std::string& t = b.hex;
    // Decimal text is taken as written, so a bound of 0.1 is not moved to its nearest double;
    // hexadecimal text falls through to b.value.
    if (!t.empty() && t.find_first_of("xX") == std::string::npos && parse_decimal(t.c_str(), d))
        return d;
    if (!t.empty()) exact = hex_fits_double(t);
    return decimal_of(b.value);
}

const char* TimeScale::text() const {
    static const char* const texts[MAX_PLACES + 1] = {
        "1 s",   "100 ms", "10 ms",  "1 ms",  "100 us", "10 us",  "1 us",  "100 ns",
        "10 ns", "1 ns",   "100 ps", "10 ps", "1 ps",   "100 fs", "10 fs", "1 fs"};
    return texts[std::clamp(places, 0, MAX_PLACES)];
}

// Adding scale.places to the exponent turns seconds into units. 0.0015 s is 15 and -4; at 3 places
// shift is -1, and 15 / 10 leaves 1 with remainder 5, a tie that goes up to 2 ms with rounded set.
// When the result is false, ticks is not written.
bool ticks_of(const Decimal& d, TimeScale scale, int64_t& ticks, bool& rounded) {
    rounded = false;
    const int shift = d.exponent + scale.places;
    unsigned __int128 t = d.digits;
    if (shift >= 0) {
        for (int i = 0; i < shift; ++i) {
            t *= 10;
            if (t >= static_cast<unsigned __int128>(TICK_LIMIT)) return false;
        }
    } else if (-shift > 20) {
        // digits is below 2^64, about 1.8e19, so divided by 10^21 or more it is far under half a
        // unit and becomes 0.
        rounded = t != 0;
        t = 0;
    } else {
        unsigned __int128 p = 1;
        for (int i = 0; i < -shift; ++i) p *= 10;
        const unsigned __int128 r = t % p;
        t /= p;
        rounded = r != 0;
        if (2 * r >= p) ++t;
    }
    if (t >= static_cast<unsigned __int128>(TICK_LIMIT)) return false;
    ticks = d.negative ? -static_cast<int64_t>(t) : static_cast<int64_t>(t);
    return true;
}

bool write_vcd(const std::string& path, const std::string& model, const RunRecord& record,
               VcdSummary& summary, std::string& error) {
    const std::vector<InputTrack>& inputs = record.inputs();
    const std::vector<FormulaTrack>& formulas = record.formulas();

    // The time unit is the finest decimal place the trace's dates use.
    auto formula_dates = [&](auto&& f) {
        for (const FormulaTrack& t : formulas) {
            for (const Interval& i : t.intervals) {
                f(i.lower);
                f(i.upper);
            }
            if (!t.decided.empty) f(t.decided.upper);
        }
    };
    int places = 0;
    double largest = std::max(std::fabs(record.first_date()), std::fabs(record.last_date()));
    auto need = [&](const Decimal& d) {
        if (d.digits != 0) places = std::max(places, std::min(MAX_PLACES, -d.exponent));
    };
    need(decimal_of(record.first_date()));
    if (!record.each_change([&](const InputChange& c) { need(decimal_of(c.date)); })) {
        error = "cannot read back the recorded inputs";
        return false;
    }
    // Bounds that fall between two units of the trace's own resolution are rounded to it.
    formula_dates([&](const Bound& b) { largest = std::max(largest, std::fabs(b.value)); });
    // The finest scale that still holds the largest date in 62 bits.
    TimeScale scale{places};
    while (scale.places > 0 && largest * std::pow(10.0, scale.places) >= 0x1p61) --scale.places;
    summary = VcdSummary{scale, 0};

    auto to_ticks = [&](const Decimal& d, bool exact) {
        int64_t t = 0;
        bool rounded = false;
        // A date out of range is pinned to the limit instead of failing the whole dump.
        if (!ticks_of(d, scale, t, rounded)) t = d.negative ? -TICK_LIMIT : TICK_LIMIT;
        if (rounded || !exact) ++summary.rounded;
        return t;
    };
    auto bound_ticks = [&](const Bound& b) {
        bool exact;
        const Decimal d = decimal_of(b, exact);
        return to_ticks(d, exact);
    };

    const int64_t first = to_ticks(decimal_of(record.first_date()), true);
    const int64_t last = to_ticks(decimal_of(record.last_date()), true);
    std::vector<Transition> changes;
    for (std::size_t f = 0; f < formulas.size(); ++f) {
        const FormulaTrack& t = formulas[f];
        const auto var = static_cast<uint32_t>(inputs.size() + f);
        const bool decided = !t.decided.empty || !t.intervals.empty();
        changes.push_back(Transition{first, var, decided ? '0' : 'x'});
        for (const Interval& i : t.intervals) {
            // The value shown from a unit's date to the next is the truth at that date; an
            // interval that holds at no unit's date shows as a pulse one unit wide.
            const int64_t lo = bound_ticks(i.lower), hi = bound_ticks(i.upper);
            // The formula is shown true over the ticks [start, end). In units, [3, 5] runs from 3
            // to 6, (3, 5) from 4 to 5, and (3, 4) holds at no tick, so it becomes a pulse from 3
            // to 4.
            int64_t start = i.lower_closed ? lo : lo + 1, end = i.upper_closed ? hi + 1 : hi;
            if (end <= start) start = lo, end = lo + 1;
            changes.push_back(Transition{start, var, '1'});
            changes.push_back(Transition{end, var, '0'});
        }
        if (!t.decided.empty) {
            // Undecided from the first unit after the last decided date.
            const int64_t until = bound_ticks(t.decided.upper) + (t.decided.upper_closed ? 1 : 0);
            if (until < last) changes.push_back(Transition{until, var, 'x'});
        }
    }
    // Stability matters at equal ticks: when [1, 2) is followed by [2, 3], the 0 that ends the
    // first is pushed before the 1 that starts the second, and the later entry wins in put.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Transition& a, const Transition& b) { return a.tick < b.tick; });
    // Timestamps in a dump cannot be negative, so a run whose first tick is -5 is shifted to begin
    // at 0; a positive start is left as it is.
    const int64_t offset = std::min<int64_t>(0, changes.empty() ? first : changes.front().tick);

    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    char date[64] = "";
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::fprintf(out, "$date %s $end\n$version pelidor $end\n", date);
    std::fprintf(out, "$comment model %s: one time unit is %s of the run's dates", model.c_str(),
                 scale.text());
    if (offset != 0) std::fprintf(out, "; time 0 is date -%lld units", -(long long)offset);
    std::fputs("; x: not decided $end\n", out);
    std::fprintf(out, "$timescale %s $end\n$scope module %s $end\n", scale.text(),
                 model.empty() ? "run" : model.c_str());
    std::fputs("$scope module inputs $end\n", out);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::fprintf(out, "$var %s %s %s $end\n",
                     inputs[i].kind() == InputKind::signal ? "real 64" : "wire 1",
                     identifier(i).c_str(), inputs[i].name().c_str());
    }
    std::fputs("$upscope $end\n", out);
    // Two passes separate plain formulas from aliases. The scope line waits for the first match,
    // so an empty scope is not written.
    for (int alias = 0; alias < 2; ++alias) {
        bool any = false;
        for (std::size_t f = 0; f < formulas.size(); ++f) {
            if (formulas[f].alias != (alias == 1)) continue;
            if (!any) std::fprintf(out, "$scope module %s $end\n", alias ? "aliases" : "hazards");
            any = true;
            std::fprintf(out, "$var wire 1 %s %s $end\n", identifier(inputs.size() + f).c_str(),
                         formulas[f].name.c_str());
        }
        if (any) std::fputs("$upscope $end\n", out);
    }
    std::fputs("$upscope $end\n$enddefinitions $end\n", out);

    // Input changes and formula transitions merged by time; at one time only the last value of
    // each variable is written, and only when it differs from the one before.
    const std::size_t vars = inputs.size() + formulas.size();
    // Both start as empty strings, which differ from any value put stores, so the first value of
    // each variable is written.
    std::vector<std::string> shown(vars), pending(vars);
    std::vector<std::size_t> touched;
    int64_t current = 0;
    bool open = false;
    auto flush = [&]() {
        bool stamped = false;
        for (std::size_t v : touched) {
            if (pending[v] == shown[v]) continue;
            if (!stamped) std::fprintf(out, "#%lld\n", (long long)(current - offset));
            stamped = true;
            shown[v] = pending[v];
            if (v < inputs.size() && inputs[v].kind() == InputKind::signal)
                std::fprintf(out, "r%s %s\n", pending[v].c_str(), identifier(v).c_str());
            else
                std::fprintf(out, "%s%s\n", pending[v].c_str(), identifier(v).c_str());
        }
        touched.clear();
    };
    // Ticks must arrive in non-decreasing order, because a new tick writes out the previous one
    // for good. open tells whether current holds a real tick, since 0 is a valid one.
    auto put = [&](int64_t tick, std::size_t v, std::string value) {
        if (!open || tick != current) {
            flush();
            current = tick;
            open = true;
        }
        if (std::find(touched.begin(), touched.end(), v) == touched.end()) touched.push_back(v);
        pending[v] = std::move(value);
    };
    std::size_t next = 0;
    auto formulas_until = [&](int64_t tick) {
        for (; next < changes.size() && changes[next].tick <= tick; ++next)
            put(changes[next].tick, changes[next].var, std::string(1, changes[next].value));
    };
    const bool read = record.each_change([&](const InputChange& c) {
        const int64_t tick = to_ticks(decimal_of(c.date), true);
        formulas_until(tick - 1);
        std::string value;
        // A proposition counts as true from magnitude 1 up: 0.5 is written as 0 and -1 as 1.
        if (inputs[c.input].kind() == InputKind::signal)
            value = shortest(c.value);
        else
            value = std::fabs(c.value) >= 1.0 ? "1" : "0";
        put(tick, c.input, std::move(value));
    });
    formulas_until(INT64_MAX);
    // put flushes only when the tick changes, so the last block is still pending here.
    flush();
    if (open && last - offset > current - offset)
        std::fprintf(out, "#%lld\n", (long long)(last - offset));
    const bool ok = read && std::ferror(out) == 0;
    // fclose comes first in the condition so that the file is closed even after an earlier
    // failure, and its result counts because buffered output may fail to reach the file only then.
    if (std::fclose(out) != 0 || !ok) {
        error = read ? "cannot write " + path : "cannot read back the recorded inputs";
        return false;
    }
    return true;
}

} // namespace pelidor::cli
