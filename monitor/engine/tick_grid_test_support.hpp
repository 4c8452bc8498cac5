// Helpers of the randomized comparisons that read dates in ticks of 1/8: a span of ticks with
// its closedness, membership, the conversion of bounds and elements, and the union of known
// intervals that follow each other.
#pragma once

#include "monitor/engine/engine_test_support.hpp"

#include <cmath>

namespace pelidor::test {

struct Ticks {
    int lo, hi;
    bool lc, uc;
};

inline bool in(const Ticks& s, int p) {
    return (p > s.lo || (p == s.lo && s.lc)) && (p < s.hi || (p == s.hi && s.uc));
}

inline int ticks(const Apf* a) {
    return static_cast<int>(std::lround(apf_to_double(a) * 8));
}

inline Ticks ticks_of(const Elem& e) {
    return {ticks(e.lower), ticks(e.upper), e.lower_state == LOWER_CLOSED, e.upper_closed != 0};
}

// Grows `span` to the union of the known intervals seen so far.
inline void extend(Ticks& span, bool& has, const Elem& known) {
    if (known.lower_state == LOWER_EMPTY) return;
    Ticks k = ticks_of(known);
    if (!has) span = k;
    span.hi = k.hi;
    span.uc = k.uc;
    has = true;
}

} // namespace pelidor::test
