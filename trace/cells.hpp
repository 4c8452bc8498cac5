// Text cells of a trace row to doubles. Most cells of a recorded trace are 0, 1, a truth word
// or a short decimal: those are read without a general conversion; everything else goes to
// std::from_chars, which rounds correctly. The shortest text of a double is its inverse.
#pragma once

#include "decimal/decimal.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace pelidor::trace {

// Exact powers of ten: m / 10^k with m <= 2^53 and k <= 22 is then correctly rounded.
inline constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The double a plainly written number reads as, when one division gives it: digits and
// 10^decimals are then exact doubles and the quotient is correctly rounded. False otherwise.
inline bool plain_value(const PlainDecimal& d, double& v) {
    if (d.digits > (uint64_t{1} << 53)) return false;
    double x = static_cast<double>(d.digits);
    if (d.decimals > 0) x /= POW10[d.decimals]; // at most 19 decimals
    v = d.negative ? -x : x;                    // "-0" is -0.0, as strtod reads it
    return true;
}

// Reads the whole of [p, e) as a number (an optional sign, decimal or 0x-hexadecimal,
// exponent, inf, nan). False when it is not one.
inline bool parse_number(const char* p, const char* e, double& v) {
    if (e - p == 1) {
        const unsigned d = static_cast<unsigned char>(*p) - '0';
        v = d;
        return d < 10;
    }
    PlainDecimal plain;
    if (decimal_read_plain(p, e, plain) && plain_value(plain, v)) return true;
    const char* s = p;
    bool negative = false;
    if (s < e && (*s == '-' || *s == '+')) {
        negative = *s == '-';
        ++s;
    }
    if (s == e || *s == '+' || *s == '-') return false;
    std::from_chars_result r;
    if (e - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        r = std::from_chars(s + 2, e, v, std::chars_format::hex);
    else
        r = std::from_chars(s, e, v);
    if (r.ptr != e) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: what the value rounds to (infinity or zero).
        v = std::strtod(std::string(s, e).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return false;
    }
    if (negative) v = -v;
    return true;
}

// "true" or "false" in any case.
inline bool parse_truth(const char* p, const char* e, double& v) {
    // The last four letters compared at once, case folded: "true" or "alse".
    auto folded = [](const char* four) {
        uint32_t w;
        std::memcpy(&w, four, 4);
        return w | 0x20202020u;
    };
    const std::ptrdiff_t n = e - p;
    if (n == 4 && folded(p) == folded("true")) {
        v = 1.0;
        return true;
    }
    if (n == 5 && (*p | 0x20) == 'f' && folded(p + 1) == folded("alse")) {
        v = 0.0;
        return true;
    }
    return false;
}

// Shortest text that reads back as the same double.
inline std::string shortest_text(double v) {
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

} // namespace pelidor::trace
