// Exact decimal reading and tick arithmetic on 128-bit integers. Every multiplication and
// subtraction is overflow-checked: a quantity that does not fit is out of range, never wrapped.
#include "decimal/decimal.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace pelidor {
namespace {

using i128 = __int128;
using u128 = unsigned __int128;

inline constexpr int DIGITS_MAX = 38;            // 10^38 - 1 < 2^127: fits a signed 128-bit integer
inline constexpr int64_t EXPONENT_CAP = 1000000; // written exponents beyond this saturate
inline constexpr int TEXT_EXPONENT_MAX = 100;    // positional text only within this exponent

// 10^0 .. 10^38: every power a signed 128-bit integer holds.
constexpr auto POW10_128 = [] {
    struct Table {
        i128 p[DIGITS_MAX + 1];
    } t{};
    i128 v = 1;
    for (int i = 0; i <= DIGITS_MAX; ++i) {
        t.p[i] = v;
        if (i < DIGITS_MAX) v *= 10;
    }
    return t;
}();

// value * 10^shift, false on overflow. One checked product: every row's date goes through it.
bool times_pow10(i128 value, int64_t shift, i128& out) {
    if (value == 0) {
        out = 0;
        return true;
    }
    if (shift <= 0) {
        out = value;
        return true;
    }
    if (shift > DIGITS_MAX) return false; // |value| >= 1, 10^39 does not fit
    i128 product;
    if (__builtin_mul_overflow(value, POW10_128.p[shift], &product)) return false;
    out = product;
    return true;
}

i128 signed_digits(const Decimal& d) {
    const i128 v = static_cast<i128>(d.digits);
    return d.negative ? -v : v;
}

// d as an integer count of 10^to_exponent (d.exponent >= to_exponent); false on overflow.
bool scaled(const Decimal& d, int64_t to_exponent, i128& out) {
    return times_pow10(signed_digits(d), int64_t{d.exponent} - to_exponent, out);
}

int digit_count(u128 v) {
    int n = 0;
    while (v != 0) {
        v /= 10;
        ++n;
    }
    return n;
}

// Exact comparison of two read numbers: -1, 0, 1.
int compare(const Decimal& a, const Decimal& b) {
    const int sa = a.digits == 0 ? 0 : a.negative ? -1 : 1;
    const int sb = b.digits == 0 ? 0 : b.negative ? -1 : 1;
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    // Magnitudes: the place of the leading digit first, then the digits aligned on it.
    const int64_t top_a = int64_t{a.exponent} + digit_count(a.digits);
    const int64_t top_b = int64_t{b.exponent} + digit_count(b.digits);
    int magnitude;
    if (top_a != top_b) {
        magnitude = top_a < top_b ? -1 : 1;
    } else {
        // Equal leading places: the one with the larger exponent has fewer digits, so scaling
        // it to the other's exponent stays within 38 digits.
        i128 x = static_cast<i128>(a.digits), y = static_cast<i128>(b.digits);
        if (a.exponent > b.exponent) times_pow10(x, int64_t{a.exponent} - b.exponent, x);
        if (b.exponent > a.exponent) times_pow10(y, int64_t{b.exponent} - a.exponent, y);
        magnitude = x < y ? -1 : x > y ? 1 : 0;
    }
    return sa * magnitude;
}

// (value - origin) / 10^tick_exponent rounded up. not_whole when it was rounded; out_of_range
// when beyond TICKS_EXACT_MAX (then `ticks` is the clamped count, of the right sign).
DecimalStatus ticks_up(const Decimal& value, const Decimal& origin, int tick_exponent,
                       int64_t& ticks) {
    const int64_t m = value.exponent < origin.exponent ? value.exponent : origin.exponent;
    i128 a, b, diff;
    bool fits = scaled(value, m, a) && scaled(origin, m, b) && !__builtin_sub_overflow(a, b, &diff);
    DecimalStatus status = DecimalStatus::ok;
    i128 q = 0;
    if (fits && m >= tick_exponent) {
        fits = times_pow10(diff, m - tick_exponent, q);
    } else if (fits) {
        const int64_t k = tick_exponent - m;
        if (k > DIGITS_MAX) {
            // |diff| < 10^39 <= 10^k: less than one tick away from zero.
            q = diff > 0 ? 1 : 0;
            if (diff != 0) status = DecimalStatus::not_whole;
        } else {
            const i128 p = POW10_128.p[k];
            q = diff / p;
            const i128 r = diff % p;
            if (r != 0) status = DecimalStatus::not_whole;
            if (r > 0) ++q; // truncation rounds negatives up already
        }
    }
    const i128 limit = TICKS_EXACT_MAX;
    if (!fits || q > limit || q < -limit) {
        const int sign = fits ? (q > 0 ? 1 : -1) : compare(value, origin);
        ticks = sign * 2 * TICKS_EXACT_MAX;
        return DecimalStatus::out_of_range;
    }
    ticks = static_cast<int64_t>(q);
    return status;
}

// Positional text of n * 10^exponent without trailing fraction zeros.
std::size_t positional(i128 n, int64_t exponent, char* buffer) {
    char digits[48];
    int count = 0;
    u128 v = n < 0 ? static_cast<u128>(-(n + 1)) + 1 : static_cast<u128>(n);
    // Trailing zeros of the fraction are dropped as the digits are taken. Dates print once per
    // step: the 128-bit division is a library call, so the digits that fit 64 bits are taken
    // with the machine's own.
    while (v > UINT64_MAX) {
        const int d = static_cast<int>(v % 10);
        v /= 10;
        if (d == 0 && count == 0 && exponent < 0) {
            ++exponent;
            continue;
        }
        digits[count++] = static_cast<char>('0' + d);
    }
    uint64_t w = static_cast<uint64_t>(v);
    if (w == 0 && count == 0) {
        digits[count++] = '0';
    } else {
        while (count == 0 && exponent < 0 && w % 10 == 0) {
            w /= 10;
            ++exponent;
        }
        while (w != 0) {
            digits[count++] = static_cast<char>('0' + static_cast<int>(w % 10));
            w /= 10;
        }
    }
    if (count == 1 && digits[0] == '0') exponent = 0;
    std::size_t len = 0;
    if (n < 0) buffer[len++] = '-';
    if (exponent >= 0) {
        for (int i = count - 1; i >= 0; --i) buffer[len++] = digits[i];
        if (!(count == 1 && digits[0] == '0')) {
            for (int64_t i = 0; i < exponent; ++i) buffer[len++] = '0';
        }
    } else {
        const int64_t fraction = -exponent;
        const int64_t whole = count - fraction;
        if (whole <= 0) {
            buffer[len++] = '0';
            buffer[len++] = '.';
            for (int64_t i = 0; i < -whole; ++i) buffer[len++] = '0';
            for (int i = count - 1; i >= 0; --i) buffer[len++] = digits[i];
        } else {
            for (int i = count - 1; i >= 0; --i) {
                buffer[len++] = digits[i];
                if (i == fraction && i != 0) buffer[len++] = '.';
            }
        }
    }
    buffer[len] = '\0';
    return len;
}

} // namespace

std::size_t decimal_parse_leading(std::string_view text, Decimal& out) {
    out = Decimal{};
    std::size_t i = 0;
    const std::size_t n = text.size();
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    u128 digits = 0;
    int kept = 0;         // significant digits in `digits`
    int64_t exponent = 0; // of the last digit read
    int64_t zeros = 0;    // zeros read after the last non-zero digit, not yet in `digits`
    bool any = false, overflow = false;
    auto digit = [&](int d, bool fraction) {
        any = true;
        if (fraction) --exponent;
        if (d == 0) {
            if (kept != 0) ++zeros;
            return;
        }
        if (kept + zeros + 1 > DIGITS_MAX) {
            overflow = true;
            return;
        }
        for (int64_t z = 0; z <= zeros; ++z) digits *= 10;
        digits += static_cast<unsigned>(d);
        kept += static_cast<int>(zeros) + 1;
        zeros = 0;
    };
    while (i < n && text[i] >= '0' && text[i] <= '9') digit(text[i++] - '0', false);
    std::size_t end = i;
    if (i < n && text[i] == '.') {
        std::size_t j = i + 1;
        while (j < n && text[j] >= '0' && text[j] <= '9') digit(text[j++] - '0', true);
        if (any) end = j;
    }
    if (!any) return 0;
    i = end;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        bool exponent_negative = false;
        if (j < n && (text[j] == '+' || text[j] == '-')) exponent_negative = text[j++] == '-';
        int64_t written = 0;
        bool exponent_digits = false;
        while (j < n && text[j] >= '0' && text[j] <= '9') {
            exponent_digits = true;
            if (written < EXPONENT_CAP) written = written * 10 + (text[j] - '0');
            ++j;
        }
        if (exponent_digits) {
            exponent += exponent_negative ? -written : written;
            end = j;
        }
    }
    if (overflow) {
        // Marks the number as unreadable; decimal_parse reports it.
        out.digits = 0;
        out.exponent = INT32_MIN;
        return end;
    }
    // Zeros after the last non-zero digit of the integer part stay in the exponent; fraction
    // zeros were counted in it already.
    exponent += zeros;
    if (digits == 0) return end;
    if (exponent > EXPONENT_CAP) exponent = EXPONENT_CAP;
    if (exponent < -EXPONENT_CAP) exponent = -EXPONENT_CAP;
    out.negative = negative;
    out.digits = digits;
    out.exponent = static_cast<int32_t>(exponent);
    return end;
}

namespace {

// The common date of a trace, written plainly (decimal_read_plain), normalised. False (out
// untouched) for anything else.
bool parse_plain(std::string_view text, Decimal& out) {
    PlainDecimal plain;
    if (!decimal_read_plain(text, plain)) return false;
    out = Decimal{};
    if (plain.digits == 0) return true;
    uint64_t digits = plain.digits;
    int32_t exponent = -plain.decimals;
    while (digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    out.negative = plain.negative;
    out.digits = digits;
    out.exponent = exponent;
    return true;
}

} // namespace

DecimalStatus decimal_parse(std::string_view text, Decimal& out) {
    if (parse_plain(text, out)) return DecimalStatus::ok;
    const std::size_t used = decimal_parse_leading(text, out);
    if (used == 0 || used != text.size()) {
        out = Decimal{};
        return DecimalStatus::not_a_number;
    }
    if (out.exponent == INT32_MIN) {
        out = Decimal{};
        return DecimalStatus::too_many_digits;
    }
    return DecimalStatus::ok;
}

DecimalStatus decimal_span_ticks(const Decimal& value, int tick_exponent, int64_t& ticks) {
    return decimal_date_ticks(value, Decimal{}, tick_exponent, ticks);
}

DecimalStatus decimal_date_ticks(const Decimal& value, const Decimal& origin, int tick_exponent,
                                 int64_t& ticks) {
    int64_t t = 0;
    const DecimalStatus status = ticks_up(value, origin, tick_exponent, t);
    ticks = status == DecimalStatus::ok ? t : 0;
    return status;
}

bool decimal_whole_ticks(const Decimal& value, int tick_exponent, int64_t& ticks) {
    i128 count;
    if (value.digits != 0 && value.exponent < tick_exponent) return false; // normalised: not whole
    if (!scaled(value, tick_exponent, count) || count > INT64_MAX || count < INT64_MIN)
        return false;
    ticks = static_cast<int64_t>(count);
    return true;
}

int64_t decimal_date_ceil_ticks(const Decimal& value, const Decimal& origin, int tick_exponent) {
    int64_t t = 0;
    ticks_up(value, origin, tick_exponent, t);
    return t;
}

bool decimal_origin_fits(const Decimal& origin, int tick_exponent) {
    const int64_t m = origin.exponent < tick_exponent ? origin.exponent : tick_exponent;
    i128 o, span, sum;
    return scaled(origin, m, o) && times_pow10(4 * TICKS_EXACT_MAX, tick_exponent - m, span) &&
           !__builtin_add_overflow(o < 0 ? -o : o, span, &sum) && m >= -TEXT_EXPONENT_MAX;
}

namespace {

// origin + ticks * 10^tick_exponent as the integer sum * 10^m; false outside what
// decimal_origin_fits accepts.
bool tick_sum(int64_t ticks, int tick_exponent, const Decimal* origin, i128& sum, int64_t& m) {
    const Decimal zero{};
    const Decimal& o = origin ? *origin : zero;
    m = o.exponent < tick_exponent ? o.exponent : tick_exponent;
    i128 a, b;
    return m >= -TEXT_EXPONENT_MAX && scaled(o, m, a) && times_pow10(ticks, tick_exponent - m, b) &&
           !__builtin_add_overflow(a, b, &sum);
}

// sum * 10^m as the nearest double when one operation gives it: sum and 10^|m| are exact
// doubles, so one division or product rounds to the nearest.
bool small_sum_value(i128 sum, int64_t m, double& value) {
    constexpr i128 mantissa = i128{1} << 53;
    if (sum > mantissa || sum < -mantissa || m < -22 || m > 22) return false;
    value = decimal_ticks_to_double(static_cast<double>(sum), static_cast<int>(m));
    return true;
}

// The text, and the nearest double when `value` is not null.
std::size_t tick_text(int64_t ticks, int tick_exponent, const Decimal* origin, char* buffer,
                      double* value) {
    i128 sum;
    int64_t m;
    if (!tick_sum(ticks, tick_exponent, origin, sum, m)) {
        // Outside what decimal_origin_fits accepts: the nearest double is the best left.
        const double nearest = decimal_ticks_to_double(static_cast<double>(ticks), tick_exponent);
        if (value) *value = nearest;
        const int n = std::snprintf(buffer, DECIMAL_TEXT_MAX, "%.17g", nearest);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    const std::size_t length = positional(sum, m, buffer);
    if (value && !small_sum_value(sum, m, *value)) {
        const auto r = std::from_chars(buffer, buffer + length, *value);
        if (r.ec != std::errc()) *value = std::strtod(buffer, nullptr);
    }
    return length;
}

} // namespace

std::size_t decimal_tick_text(int64_t ticks, int tick_exponent, const Decimal* origin,
                              char* buffer) {
    return tick_text(ticks, tick_exponent, origin, buffer, nullptr);
}

std::size_t decimal_tick_text(int64_t ticks, int tick_exponent, const Decimal* origin, char* buffer,
                              double& value) {
    return tick_text(ticks, tick_exponent, origin, buffer, &value);
}

double decimal_tick_value(int64_t ticks, int tick_exponent, const Decimal* origin) {
    i128 sum;
    int64_t m;
    double value;
    if (tick_sum(ticks, tick_exponent, origin, sum, m) && small_sum_value(sum, m, value))
        return value;
    char buffer[DECIMAL_TEXT_MAX];
    tick_text(ticks, tick_exponent, origin, buffer, &value);
    return value;
}

int decimal_compare(const Decimal& a, const Decimal& b) {
    return compare(a, b);
}

std::size_t decimal_text(const Decimal& value, char* buffer) {
    if (value.exponent > TEXT_EXPONENT_MAX || value.exponent < -TEXT_EXPONENT_MAX) {
        char digits[48];
        positional(signed_digits(value), 0, digits);
        const int n = std::snprintf(buffer, DECIMAL_TEXT_MAX, "%se%d", digits, value.exponent);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return positional(signed_digits(value), value.exponent, buffer);
}

double decimal_ticks_to_double(double ticks, int tick_exponent) {
    static constexpr double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Powers of ten up to 1e22 are exact doubles: one rounding, to the nearest.
    if (tick_exponent < 0) return ticks / pow10[-tick_exponent];
    return ticks * pow10[tick_exponent];
}

bool decimal_resolution(std::string_view text, int& tick_exponent) {
    Decimal d;
    if (decimal_parse(text, d) != DecimalStatus::ok || d.negative || d.digits != 1) return false;
    if (d.exponent < TICK_EXPONENT_MIN || d.exponent > TICK_EXPONENT_MAX) return false;
    tick_exponent = d.exponent;
    return true;
}

std::size_t decimal_resolution_text(int tick_exponent, char* buffer) {
    const int n = tick_exponent == 0
                      ? std::snprintf(buffer, DECIMAL_TEXT_MAX, "1")
                      : std::snprintf(buffer, DECIMAL_TEXT_MAX, "1e%d", tick_exponent);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string decimal_refusal(const char* what, std::string_view text, DecimalStatus status,
                            const Decimal* origin, int tick_exponent) {
    const Decimal zero{};
    const Decimal& o = origin ? *origin : zero;
    Decimal value;
    const bool readable = decimal_parse(text, value) == DecimalStatus::ok;
    // The nearest resolution, finer or coarser as the refusal asks, that reads the quantity.
    int suggested = tick_exponent;
    const int step = status == DecimalStatus::out_of_range ? 1 : -1;
    bool found = false;
    for (int e = tick_exponent + step;
         readable && !found && e >= TICK_EXPONENT_MIN && e <= TICK_EXPONENT_MAX; e += step) {
        int64_t ticks = 0;
        if (decimal_date_ticks(value, o, e, ticks) == DecimalStatus::ok) {
            suggested = e;
            found = true;
        }
    }
    char resolution[DECIMAL_TEXT_MAX], better[DECIMAL_TEXT_MAX], from[DECIMAL_TEXT_MAX];
    decimal_resolution_text(tick_exponent, resolution);
    decimal_resolution_text(suggested, better);
    decimal_text(o, from);
    std::string m = std::string(what) + " " + std::string(text);
    switch (status) {
    case DecimalStatus::not_a_number:
        return m + " is not a decimal number";
    case DecimalStatus::too_many_digits:
        return m + " has more significant digits than are read exactly (38): run with " +
               "--binary-time";
    case DecimalStatus::not_whole:
        m += " is not a whole number of ticks of the time resolution " + std::string(resolution);
        break;
    default:
        m += " lies beyond the 2^53 ticks of " + std::string(resolution) + " read exactly";
        if (origin) m += " from the first date " + std::string(from);
        break;
    }
    m += found ? ": run with --time-resolution " + std::string(better) + " or --binary-time"
               : ": run with --binary-time";
    return m;
}

} // namespace pelidor
