// Helpers of the since and until tests: operand spans written in bracket notation, bounds
// printed as the node lists print them, and the grid on which the point-set models of the
// operators are sampled, with the canonical list of a model's set over a known span.
#pragma once

#include "monitor/engine/atoms_test_support.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pelidor::test {

// "[0, 5[ ]6, 7]" -> spans.
inline std::vector<Span> spans_of(const char* text) {
    std::vector<Span> out;
    const char* s = text;
    while (*s) {
        if (*s == ' ') {
            ++s;
            continue;
        }
        Span sp{};
        sp.lo_closed = *s == '[';
        char* end = nullptr;
        sp.lo = std::strtod(s + 1, &end);
        s = end + 1; // the comma
        sp.hi = std::strtod(s, &end);
        sp.hi_closed = *end == ']';
        s = end + 1;
        out.push_back(sp);
    }
    return out;
}

inline std::string fmt_bound(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", x);
    return buf;
}

// The dates the models cover, and their finest grid (cells of 1/kFine).
constexpr double kLow = -2.0;
constexpr double kHigh = 30.0;
constexpr int kFine = 32;
constexpr int kCells = static_cast<int>((kHigh - kLow) * kFine) + 1;

// The canonical list of the set m.holds samples within [lo, hi] (flags as given): every bound
// lies on the 1/4 grid, so the set is read at every multiple of 1/8.
template <class Model>
std::string expected_list(const Model& m, double lo, bool lo_closed, double hi, bool hi_closed) {
    std::string out;
    bool in = false;
    double run_lo = 0;
    bool run_lo_closed = false;
    double prev = 0;
    for (double x = kLow; x <= kHigh; x += 0.125) {
        bool known = (lo_closed ? x >= lo : x > lo) && (hi_closed ? x <= hi : x < hi);
        bool v = known && m.holds(x);
        bool on_grid = std::fmod(x * 4, 1.0) == 0;
        if (v && !in) {
            in = true;
            run_lo = on_grid ? x : x - 0.125;
            run_lo_closed = on_grid;
        } else if (!v && in) {
            in = false;
            if (!out.empty()) out += ' ';
            bool prev_on_grid = std::fmod(prev * 4, 1.0) == 0;
            out += (run_lo_closed ? "[" : "]") + fmt_bound(run_lo) + ", " +
                   fmt_bound(prev_on_grid ? prev : prev + 0.125) + (prev_on_grid ? "]" : "[");
        }
        prev = x;
    }
    return out;
}

} // namespace pelidor::test
