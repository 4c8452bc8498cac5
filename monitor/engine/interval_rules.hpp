// Small interval tests and cursor steps shared by the evaluators of temporal and boolean nodes.
// Internal to the engine: include it from evaluator sources only. Each rule states its tie at
// equal bounds; variants that differ there keep their own local helper.
#pragma once

#include "monitor/engine/atoms.hpp"

namespace pelidor {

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

// lower < upper, or lower = upper with both ends closed. The lower state is not checked for
// LOWER_EMPTY: callers pass spans whose bounds hold numbers.
inline bool span_is_valid(const Elem& w) {
    int c = apf_compare(w.lower, w.upper);
    return c == APF_LESS || (c == APF_EQUAL && w.lower_state == LOWER_CLOSED && w.upper_closed);
}

// A window w under operator bounds such as [2, 2[ admits no offset: the node holds nowhere,
// although shifting by the bounds would yield a non-empty span.
inline bool evaluable(const Elem& w, const Elem& bounds) {
    return span_is_valid(w) && span_is_valid(bounds);
}

// x is not wholly before the start of y (touching counts only when both ends are closed).
inline bool reaches(const Elem& x, const Elem& y) {
    return bound_before(y.lower, x.upper, lower_closed(y) & x.upper_closed);
}

// An interval starting at lo (closed when lc) lies wholly after the end of y.
inline bool begins_after(const Apf* lo, int lc, const Elem& y) {
    return bound_before(y.upper, lo, (y.upper_closed && lc) ? 0 : 1);
}

// x and y end at the same bound with the same closedness.
inline bool ends_with(const Elem& x, const Elem& y) {
    return apf_compare(x.upper, y.upper) == APF_EQUAL && x.upper_closed == y.upper_closed;
}

// b covers a's end: b ends after a, or at the same bound closed while a is open.
inline bool ends_no_later(const Elem& a, const Elem& b) {
    return bound_before(a.upper, b.upper, (1 - a.upper_closed) & b.upper_closed);
}

// From the cursor on, the first element the predicate does not skip. The cursor moves there, or
// to the list's last element when every element is skipped (then null is returned).
template <class Skip>
Elem* position(FormulaNode& operand, Elem*& cursor, Skip skip) {
    Elem* e = cursor ? cursor : operand.result.first;
    while (e && skip(*e)) e = e->next;
    cursor = e ? e : operand.result.last;
    return e;
}

// Marks what both operands' cursors still need, so that trimming keeps it.
inline void note_cursors(FormulaNode& node) {
    note_needed(*node.first, node.first_cursor);
    note_needed(*node.second, node.second_cursor);
}

// Positions the cursor on the first operand element that does not end before the window and
// returns it; null when there is none (the cursor then rests on the operand's last element).
// `exhausted`: nothing of the operand meets the window.
inline Elem* advance_cursor(FormulaNode& operand, Elem*& cursor, const Elem& w, bool& exhausted) {
    Elem* e = cursor ? cursor : operand.result.first;
    while (e && elem_ends_before(*e, w)) e = e->next;
    if (!e) {
        cursor = operand.result.last;
        exhausted = true;
        return nullptr;
    }
    cursor = e;
    exhausted = elem_starts_after(*e, w);
    return e;
}

} // namespace pelidor
