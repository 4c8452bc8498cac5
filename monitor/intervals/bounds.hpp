// The vocabulary of interval bounds: every closedness predicate and tie rule of the elements,
// written once. An interval runs from its lower to its upper bound, each end closed or open;
// at equal bounds the flags decide. Every rule is a flag added to an apf_compare code (2 less,
// 1 equal, 0 greater): "x before y, ties decided by f" is code + f > 1.
#pragma once

#include "monitor/intervals/elem.hpp"

namespace pelidor {

// ---- closedness ---------------------------------------------------------------------------------

// 1 when a lower state is closed, else 0 (open or empty).
inline int closed(uint8_t lower_state) {
    return lower_state == LOWER_CLOSED ? 1 : 0;
}
inline int lower_closed(const Elem& e) {
    return closed(e.lower_state);
}

// Both bounds hold numbers.
inline bool computed(const Elem& e) {
    return e.lower && e.upper;
}

inline bool empty(const Elem& e) {
    return e.lower_state == LOWER_EMPTY;
}

// ---- bounds -------------------------------------------------------------------------------------

// x < y, or x = y and f = 1.
inline bool bound_before(const Apf* x, const Apf* y, int f) {
    return apf_compare(x, y) + f > 1;
}

// From lo to hi with these flags is an interval: lo < hi, or lo = hi with both ends closed.
inline bool is_proper(const Apf* lo, int lc, const Apf* hi, int uc) {
    return bound_before(lo, hi, lc & uc);
}
// The same for an element whose bounds hold numbers (its lower state is not checked for empty).
inline bool is_proper(const Elem& e) {
    return is_proper(e.lower, lower_closed(e), e.upper, e.upper_closed);
}

// ---- two intervals ------------------------------------------------------------------------------

// x is not wholly before the start of y (touching counts only when both ends are closed).
inline bool reaches(const Elem& x, const Elem& y) {
    return bound_before(y.lower, x.upper, lower_closed(y) & x.upper_closed);
}

// x, read with its upper end closed, is not wholly before the start of y.
inline bool reaches_closed(const Elem& x, const Elem& y) {
    return bound_before(y.lower, x.upper, lower_closed(y));
}

// x ends before the start of y: the negation of reaches.
inline bool ends_before(const Elem& x, const Elem& y) {
    return !reaches(x, y);
}

// An interval starting at lo (closed when lc) lies wholly after the end of y.
inline bool begins_after(const Apf* lo, int lc, const Elem& y) {
    return bound_before(y.upper, lo, (y.upper_closed && lc) ? 0 : 1);
}
// x lies wholly after the end of y.
inline bool starts_after(const Elem& x, const Elem& y) {
    return begins_after(x.lower, lower_closed(x), y);
}

// x starts no earlier than y: y's start is before x's, or at the same bound unless y is open
// there and x closed.
inline bool starts_no_earlier(const Elem& x, const Elem& y) {
    return bound_before(y.lower, x.lower, lower_closed(y) | (1 - lower_closed(x)));
}

// x and y end at the same bound with the same closedness.
inline bool ends_with(const Elem& x, const Elem& y) {
    return apf_compare(x.upper, y.upper) == APF_EQUAL && x.upper_closed == y.upper_closed;
}

// b covers a's end: b ends after a, or at the same bound closed while a is open.
inline bool ends_no_later(const Elem& a, const Elem& b) {
    return bound_before(a.upper, b.upper, (1 - a.upper_closed) & b.upper_closed);
}

// b follows a with no date between them and none in both: a ends exactly where b starts, one
// of the two ends closed. Such neighbours are one interval (lists keep them merged).
inline bool touches(const Elem& a, const Elem& b) {
    return apf_compare(a.upper, b.lower) == APF_EQUAL && (a.upper_closed || lower_closed(b));
}

} // namespace pelidor
