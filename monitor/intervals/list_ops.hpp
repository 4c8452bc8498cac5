// Operations on elements and lists shared by the evaluators: bound comparisons with closedness,
// intersection, shifting back by an operator's bounds, and appending while merging what touches.
// Elements produced by make_interval, elem_intersect and elem_shift_clip are temporaries with
// borrowed bounds (valid until the end of the step); elements appended to lists count theirs.
// Evaluators collect one evaluation's pieces in the pending list and splice it into their
// result list at the end, so that the junction with the previous step is merged once.
#pragma once

#include "monitor/intervals/bounds.hpp"
#include "monitor/intervals/elem.hpp"

namespace pelidor {

// The element that starts first; an absent (null or empty) element loses, null when both are.
// Equal starts: the closed lower bound wins, then the larger upper bound, then the closed upper
// bound, then a.
Elem* elem_earliest(Elem* a, Elem* b);
// 1 when the first instant of a lies in b (for an open a: the instants just after its lower).
int elem_starts_within(const Elem& a, const Elem& b);
// out = [lower, upper] with the given closedness (bounds borrowed), or empty when that is no
// interval (lower after upper, or equal without both bounds closed).
void make_interval(Apf* upper, Apf* lower, Elem& out, int lower_closed, int upper_closed);
// out = a ∩ b (bounds borrowed; out may be a or b). Returns 1 when the intersection is
// non-empty and b does not end after a, else 0.
int elem_intersect(const Elem& a, Elem& out, const Elem& b);
// out = (x moved back by [bounds.lower, bounds.upper]) ∩ window, i.e. the dates t for which
// some d in the bounds has t + d in x. The bounds' closedness is their element's. Returns as
// elem_intersect with the window as a.
int elem_shift_clip(Elem& out, const Elem& x, const Elem& window, const Elem& bounds);

// The process-wide scratch list of one evaluation.
ElemList& pending_list();

// Appends e at the end of the list; when e starts before the last element's end (or at it with
// either side closed) the last element takes e's upper bound and closedness instead. An empty e
// is ignored. Callers append in date order.
void elem_list_append_merge(ElemList& list, const Elem& e);
void pending_append_merge(const Elem& e);
// Moves the pending list (width 0) to the end of the list, merging the junction when the two
// touch exactly at a bound closed on at least one side. An overlap is not merged.
void pending_splice(ElemList& list);
// The same for a valued list of the shape's width: the junction also needs every typed slot
// to be equal (a shape without types merges on the touch alone).
void pending_splice_valued(ElemList& result, const ValueShape& shape);
// Extends the last element when e touches it exactly (one side closed) and the typed slots of
// the last element equal `values`; otherwise appends a valued copy. An empty e is ignored.
void elem_list_append_valued_merge(ElemList& list, const ValueShape& shape, const Elem& e,
                                   const double* values);
// Appends a valued copy of e whose first count_a slots come from values_a and the next count_b
// from values_b (array terms joining their components).
void elem_list_append_joined_values(const Elem& e, const ValueShape& shape, ElemList& list,
                                    const double* values_a, int count_a, const double* values_b,
                                    int count_b);
// Appends a valued copy of e: slot 0 from new_value, slot k from others[k - 1].
void elem_list_append_with_first_value(ElemList& result, const ValueShape& shape, const Elem& e,
                                       const double* new_value, const double* others);
// Appends a width-1 copy of e carrying value (copied by the shape's first type).
void elem_list_append_signal_value(ElemList& result, const ValueShape& shape, const Elem& e,
                                   double value);

inline int count_less(int a, int b) {
    return a < b;
}
inline int count_greater(int a, int b) {
    return a > b;
}
inline int count_equal(int a, int b) {
    return a == b;
}

} // namespace pelidor
