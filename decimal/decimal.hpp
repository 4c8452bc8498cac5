// Decimal numbers read exactly as they are written, and whole numbers of ticks of a power-of-ten
// time resolution. A time quantity written in decimal ("13.4", "0.4", "1e-3") becomes an integer
// count of ticks; integers up to 2^53 are exact doubles and exact binary numbers, so sums and
// comparisons of ticks never round. Dates count their ticks from an origin (a date written in the
// same way), so that large time stamps keep their fine digits. Pure functions, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelidor {

// value = (negative ? -1 : 1) * digits * 10^exponent. Read numbers are normalised: no trailing
// zero in digits, and zero is digits 0, exponent 0, not negative.
struct Decimal {
    bool negative = false;
    unsigned __int128 digits = 0;
    int32_t exponent = 0;
};

enum class DecimalStatus : int {
    ok = 0,
    not_a_number,    // not a plain decimal number (sign, digits, point, exponent)
    too_many_digits, // more significant digits than can be held exactly (38)
    not_whole,       // not a whole number of ticks
    out_of_range,    // more ticks than a double holds exactly (beyond 2^53)
};

// Largest tick count read: every count up to it, and the sum of two of them, is exact.
inline constexpr int64_t TICKS_EXACT_MAX = int64_t{1} << 53;
// Resolutions accepted: 10^-18 s up to 10^9 s per tick.
inline constexpr int TICK_EXPONENT_MIN = -18;
inline constexpr int TICK_EXPONENT_MAX = 9;
// Room for the text of any date or span written by decimal_tick_text, with its NUL.
inline constexpr std::size_t DECIMAL_TEXT_MAX = 160;

// Reads a whole text: optional sign, digits with an optional point (".5" and "5." too), an
// optional exponent ("e-3"). Nothing else, no spaces.
DecimalStatus decimal_parse(std::string_view text, Decimal& out);

// 10^0 .. 10^19: every power a 64-bit unsigned integer holds.
inline constexpr uint64_t POW10_U64[] = {1ull,
                                         10ull,
                                         100ull,
                                         1000ull,
                                         10000ull,
                                         100000ull,
                                         1000000ull,
                                         10000000ull,
                                         100000000ull,
                                         1000000000ull,
                                         10000000000ull,
                                         100000000000ull,
                                         1000000000000ull,
                                         10000000000000ull,
                                         100000000000000ull,
                                         1000000000000000ull,
                                         10000000000000000ull,
                                         100000000000000000ull,
                                         1000000000000000000ull,
                                         10000000000000000000ull};

// A number written plainly, as most trace dates are: an optional sign, 1 to 19 digits and at
// most one point ("13.4", "-0.5", "+7", ".5", "5."). Its value is
// (negative ? -1 : 1) * digits / 10^decimals, digits as written (trailing zeros kept).
struct PlainDecimal {
    uint64_t digits = 0;
    int32_t decimals = 0; // digits after the point
    bool negative = false;
};

// Reads the plainly written number that starts [p, e), in one pass and 64-bit arithmetic:
// where it stops (the first character not part of it), or null when none starts there or it
// has more than 19 digits.
[[gnu::always_inline]] inline const char* decimal_scan_plain(const char* p, const char* e,
                                                             PlainDecimal& out) {
    bool negative = false;
    if (p != e && (*p == '-' || *p == '+')) negative = *p++ == '-';
    const char* const first = p;
    uint64_t digits = 0; // wraps only beyond 19 digits, refused below
    for (; p != e; ++p) {
        const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (d >= 10) break;
        digits = digits * 10 + d;
    }
    std::ptrdiff_t count = p - first;
    int32_t decimals = 0;
    if (p != e && *p == '.') {
        const char* const fraction = ++p;
        for (; p != e; ++p) {
            const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
            if (d >= 10) break;
            digits = digits * 10 + d;
        }
        decimals = static_cast<int32_t>(p - fraction);
        count += decimals;
    }
    if (count == 0 || count > 19) return nullptr;
    out.digits = digits;
    out.decimals = decimals;
    out.negative = negative;
    return p;
}

// Reads the whole of [p, e) when it is written plainly; false for any other text (which
// decimal_parse reads or refuses).
inline bool decimal_read_plain(const char* p, const char* e, PlainDecimal& out) {
    PlainDecimal plain;
    const char* const stop = decimal_scan_plain(p, e, plain);
    if (!stop || stop != e) return false;
    out = plain;
    return true;
}

inline bool decimal_read_plain(std::string_view text, PlainDecimal& out) {
    return decimal_read_plain(text.data(), text.data() + text.size(), out);
}

// Exact order of two read numbers: -1, 0 or 1.
int decimal_compare(const Decimal& a, const Decimal& b);

// The value of a plainly written number.
inline Decimal decimal_of_plain(const PlainDecimal& p) {
    Decimal d;
    d.digits = p.digits;
    d.exponent = -p.decimals;
    while (d.digits != 0 && d.digits % 10 == 0) {
        d.digits /= 10;
        ++d.exponent;
    }
    if (d.digits == 0)
        d.exponent = 0;
    else
        d.negative = p.negative;
    return d;
}

// Reads the longest leading decimal number of a text, as the C library's atof does (0 when there
// is none). Returns the count of characters read; 0 leaves `out` zero.
std::size_t decimal_parse_leading(std::string_view text, Decimal& out);

// Ticks of a span (a duration): value / 10^tick_exponent, which must be whole and at most
// TICKS_EXACT_MAX in magnitude.
DecimalStatus decimal_span_ticks(const Decimal& value, int tick_exponent, int64_t& ticks);

// Ticks of a date from an origin: (value - origin) / 10^tick_exponent, whole and in range.
DecimalStatus decimal_date_ticks(const Decimal& value, const Decimal& origin, int tick_exponent,
                                 int64_t& ticks);

// value / 10^tick_exponent when that is a whole number within 64 bits: an origin in ticks for
// decimal_plain_date_ticks. False otherwise.
bool decimal_whole_ticks(const Decimal& value, int tick_exponent, int64_t& ticks);

// The ticks decimal_date_ticks gives for a plainly written date from an origin of
// origin_ticks whole ticks, on 64-bit integers and without a Decimal: true when the date is a
// whole number of ticks and the count lies within TICKS_EXACT_MAX, the common case. False
// otherwise, leaving the verdict (and its reason) to decimal_date_ticks.
inline bool decimal_plain_date_ticks(const PlainDecimal& value, int64_t origin_ticks,
                                     int tick_exponent, int64_t& ticks) {
    // value = digits * 10^shift ticks
    const int shift = -tick_exponent - value.decimals;
    uint64_t magnitude = 0;
    if (value.digits == 0) {
        magnitude = 0;
    } else if (shift >= 0) {
        if (shift > 19 || __builtin_mul_overflow(value.digits, POW10_U64[shift], &magnitude))
            return false;
    } else {
        if (shift < -19) return false;
        const uint64_t unit = POW10_U64[-shift];
        if (value.digits % unit != 0) return false; // not whole
        magnitude = value.digits / unit;
    }
    if (magnitude > uint64_t{INT64_MAX}) return false;
    const int64_t own =
        value.negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    int64_t diff = 0;
    if (__builtin_sub_overflow(own, origin_ticks, &diff)) return false;
    if (diff > TICKS_EXACT_MAX || diff < -TICKS_EXACT_MAX) return false;
    ticks = diff;
    return true;
}

// The smallest whole tick count t with origin + t * 10^tick_exponent >= value. A count beyond
// the exact range is clamped to +-(2 * TICKS_EXACT_MAX): every date in range compares with the
// clamped count as it does with the value itself.
int64_t decimal_date_ceil_ticks(const Decimal& value, const Decimal& origin, int tick_exponent);

// Exact positional text of origin + ticks * 10^tick_exponent (origin null: zero), without
// trailing zeros: "13.4", "-0.5", "1700000000.000000001", "0". Writes at most DECIMAL_TEXT_MAX
// characters with the NUL; returns the length. Exact for an origin accepted by
// decimal_origin_fits and counts up to 4 * TICKS_EXACT_MAX in magnitude.
std::size_t decimal_tick_text(int64_t ticks, int tick_exponent, const Decimal* origin,
                              char* buffer);
// The same text, and in `value` the double nearest to it (without reading the text back when
// the exact sum fits a double's mantissa).
std::size_t decimal_tick_text(int64_t ticks, int tick_exponent, const Decimal* origin, char* buffer,
                              double& value);
// The double nearest to that text, without writing it when the exact sum fits a double's mantissa.
double decimal_tick_value(int64_t ticks, int tick_exponent, const Decimal* origin);

// Exact positional text of a read number (same form as decimal_tick_text).
std::size_t decimal_text(const Decimal& value, char* buffer);

// True when dates written from this origin at this resolution can be rendered exactly.
bool decimal_origin_fits(const Decimal& origin, int tick_exponent);

// The double nearest to ticks * 10^tick_exponent (correctly rounded for |ticks| <= 2^53).
double decimal_ticks_to_double(double ticks, int tick_exponent);

// Reads a resolution written as a power of ten ("1e-9", "0.001", "1", "1e3"): its exponent.
// False for any other number or an exponent outside the accepted range.
bool decimal_resolution(std::string_view text, int& tick_exponent);

// "1e-9", "1", "1e3": the resolution written back.
std::size_t decimal_resolution_text(int tick_exponent, char* buffer);

// Why a time quantity written as `text` was refused with `status`, and the option that reads it:
// "time bound 0.0000000004 is not a whole number of ticks of the time resolution 1e-9: run with
// --time-resolution 1e-10 or --binary-time". `what` names the quantity; dates give their origin.
std::string decimal_refusal(const char* what, std::string_view text, DecimalStatus status,
                            const Decimal* origin, int tick_exponent);

} // namespace pelidor
