// Element and list operations. Every tie rule is a closedness flag added to an apf_compare code
// (2 less, 1 equal, 0 greater): "before" is code + f > 1. No operation allocates except the
// elements it appends, which come from the pools.
#include "monitor/intervals/list_ops.hpp"

#include <cstring>

namespace pelidor {

namespace {

// One list serves both plain and valued elements and nothing in it records their width, so the
// splice that empties it must match the appends that filled it.
ElemList g_pending;

int slots_equal(const ValueShape& shape, const double* a, const double* b) {
    // Slots beyond the typed ones are not compared: width 3 with 2 types tests slots 0 and 1 only,
    // and a shape without types counts as equal.
    int n = shape.ntypes < shape.width ? shape.ntypes : shape.width;
    for (int k = 0; k < n; ++k)
        if (!slot_same(shape, k, a + k, b + k)) return 0;
    return 1;
}

// A fresh element of the shape's width with e's bounds (counted) and flags, payload untouched.
Elem* valued_copy(const Elem& e, const ValueShape& shape, ElemList& list) {
    elem_list_append_valued(e, list, shape, nullptr);
    return list.last;
}

// Moves the pending list to the end of `list`. When the two touch exactly and `may_merge`
// agrees, the pending first element is absorbed into the list's last element and goes back
// to the pool of `width` (its bounds stay counted until it is taken again).
void splice_pending(ElemList& list, bool (*may_merge)(const Elem&, const Elem&, const void*),
                    const void* ctx, int width) {
    ElemList& p = g_pending;
    if (!p.first) return;
    if (!list.first) {
        // An empty destination takes over the whole chain. The reset that follows keeps two lists
        // from owning the same elements.
        list = p;
        p = ElemList{};
        return;
    }
    Elem* last = list.last;
    Elem* head = p.first;
    if (touches(*last, *head) && may_merge(*last, *head, ctx)) {
        last->upper_closed = head->upper_closed;
        apf_assign(last->upper, head->upper);
        Elem* rest = head->next;
        // Without a rest, `last` is still the tail. p.last is then `head` itself, which goes back
        // to the pool and must not become list.last.
        if (rest) {
            last->next = rest;
            rest->prev = last;
            list.last = p.last;
        }
        recycle_elem(head, width);
    } else {
        last->next = head;
        head->prev = last;
        list.last = p.last;
    }
    p = ElemList{};
}

bool merge_on_touch(const Elem&, const Elem&, const void*) {
    return true;
}

bool merge_on_equal_values(const Elem& a, const Elem& b, const void* ctx) {
    const ValueShape& shape = *static_cast<const ValueShape*>(ctx);
    // Tested before the payloads are read, since a width of 0 has none to compare.
    if (shape.ntypes == 0 || shape.width == 0) return true;
    return slots_equal(shape, a.values, b.values) != 0;
}

} // namespace

Elem* elem_earliest(Elem* a, Elem* b) {
    bool a_absent = !a || a->lower_state == LOWER_EMPTY;
    bool b_absent = !b || b->lower_state == LOWER_EMPTY;
    if (a_absent) return b_absent ? nullptr : b;
    if (b_absent) return a;
    int c = apf_compare(a->lower, b->lower);
    if (c == APF_LESS) return a;
    if (c == APF_GREATER) return b;
    // On equal dates a closed bound starts earlier because it includes the date itself: [3, 9]
    // comes before (3, 9].
    if (a->lower_state != b->lower_state) return a->lower_state == LOWER_CLOSED ? a : b;
    c = apf_compare(a->upper, b->upper);
    if (c == APF_GREATER) return a;
    if (c == APF_LESS) return b;
    if (a->upper_closed == b->upper_closed) return a;
    return a->upper_closed ? a : b;
}

int elem_starts_within(const Elem& a, const Elem& b) {
    int ac = closed(a.lower_state);
    // With b = [1, 3], a = [3, 5] passes (equal gives 1, plus flag 1) but a = (3, 5] fails, as the
    // instants just after 3 lie outside b. In the second test an open a may share b's lower bound
    // whatever b's closedness, while a closed a needs b closed there.
    return bound_before(a.lower, b.upper, ac & b.upper_closed) &&
           bound_before(b.lower, a.lower, (1 - ac) | closed(b.lower_state));
}

void make_interval(Apf* upper, Apf* lower, Elem& out, int lower_closed, int upper_closed) {
    if (is_proper(lower, lower_closed, upper, upper_closed)) {
        out.lower_state = lower_closed ? LOWER_CLOSED : LOWER_OPEN;
        out.upper_closed = upper_closed ? 1 : 0;
        out.lower = lower;
        out.upper = upper;
    } else {
        // Only the state is written, so the other fields of `out` keep their old contents. Test
        // lower_state before reading any bound.
        out.lower_state = LOWER_EMPTY;
    }
}

int elem_intersect(const Elem& a, Elem& out, const Elem& b) {
    if (a.lower_state == LOWER_EMPTY || b.lower_state == LOWER_EMPTY) {
        out.lower_state = LOWER_EMPTY;
        return 0;
    }
    // Everything is read before out is written: out may be a or b.
    Apf* lo;
    uint8_t lo_state;
    int c = apf_compare(a.lower, b.lower);
    if (c == APF_LESS) {
        lo = b.lower;
        lo_state = b.lower_state;
    } else if (c == APF_EQUAL) {
        lo = b.lower;
        // The smaller state wins, which makes the result open if either side is open. This depends
        // on LOWER_OPEN ordering below LOWER_CLOSED.
        lo_state = a.lower_state < b.lower_state ? a.lower_state : b.lower_state;
    } else {
        lo = a.lower;
        lo_state = a.lower_state;
    }
    Apf* hi;
    uint8_t hi_closed;
    int result;
    c = apf_compare(b.upper, a.upper);
    if (c == APF_LESS) {
        hi = b.upper;
        hi_closed = b.upper_closed;
        result = 1;
    } else if (c == APF_EQUAL) {
        hi = b.upper;
        hi_closed = a.upper_closed < b.upper_closed ? a.upper_closed : b.upper_closed;
        // At a shared end b outlasts a only when a is open and b closed: [0, 5) with [2, 5] gives
        // 0, [0, 5] with [2, 5) gives 1.
        result = a.upper_closed < b.upper_closed ? 0 : 1;
    } else {
        hi = a.upper;
        hi_closed = a.upper_closed;
        result = 0;
    }
    // Disjoint inputs return 0 even when b ends first: [4, 9] with [1, 2] has set result to 1 by
    // now.
    if (!is_proper(lo, closed(lo_state), hi, hi_closed)) {
        out.lower_state = LOWER_EMPTY;
        return 0;
    }
    out.lower_state = lo_state;
    out.lower = lo;
    out.upper = hi;
    out.upper_closed = hi_closed;
    return result;
}

int elem_shift_clip(Elem& out, const Elem& x, const Elem& window, const Elem& bounds) {
    if (x.lower_state == LOWER_EMPTY) {
        out.lower_state = LOWER_EMPTY;
        return 0;
    }
    // A stack temporary: same contents as a pooled one, without touching the pool.
    Elem moved{};
    // The bounds cross over: the earliest date pairs x's start with the largest shift. x = [10,
    // 12] with bounds [2, 5] gives [5, 10], and with [2, 5) it gives (5, 10]. An end is closed
    // only when both bounds that form it are closed.
    make_interval(apf_sub(x.upper, bounds.lower), apf_sub(x.lower, bounds.upper), moved,
                  closed(x.lower_state) & (bounds.upper_closed ? 1 : 0),
                  (x.upper_closed ? 1 : 0) & closed(bounds.lower_state));
    if (moved.lower_state == LOWER_EMPTY) {
        out.lower_state = LOWER_EMPTY;
        return 0;
    }
    return elem_intersect(window, out, moved);
}

ElemList& pending_list() {
    return g_pending;
}

void elem_list_append_merge(ElemList& list, const Elem& e) {
    if (e.lower_state == LOWER_EMPTY) return;
    Elem* last = list.last;
    // [1, 4) followed by [4, 6) becomes [1, 6). Followed by (4, 6) it stays separate, because 4
    // belongs to neither.
    if (last && bound_before(e.lower, last->upper, last->upper_closed | closed(e.lower_state))) {
        // The new end is taken without comparing, so e must not end before the last element: [2,
        // 5] after [1, 9] would shorten it to [1, 5].
        last->upper_closed = e.upper_closed;
        apf_assign(last->upper, e.upper);
    } else {
        elem_list_append_copy(list, e);
    }
}

void pending_append_merge(const Elem& e) {
    elem_list_append_merge(g_pending, e);
}

void pending_splice(ElemList& list) {
    splice_pending(list, merge_on_touch, nullptr, 0);
}

void pending_splice_valued(ElemList& result, const ValueShape& shape) {
    splice_pending(result, merge_on_equal_values, &shape, shape.width);
}

void elem_list_append_valued_merge(ElemList& list, const ValueShape& shape, const Elem& e,
                                   const double* values) {
    if (e.lower_state == LOWER_EMPTY) return;
    Elem* last = list.last;
    // On a merge the last element keeps its own payload and `values` is dropped, including any
    // untyped slots that differ. Overlapping elements are appended separately.
    if (last && touches(*last, e) &&
        (shape.width == 0 || slots_equal(shape, last->values, values))) {
        last->upper_closed = e.upper_closed;
        apf_assign(last->upper, e.upper);
        return;
    }
    elem_list_append_valued(e, list, shape, values);
}

void elem_list_append_joined_values(const Elem& e, const ValueShape& shape, ElemList& list,
                                    const double* values_a, int count_a, const double* values_b,
                                    int count_b) {
    Elem* c = valued_copy(e, shape, list);
    // k is the destination slot and runs on through both loops, so types follow the joined layout.
    // With width 3 and counts 2 and 2, slot 2 gets values_b[0] and values_b[1] is left out. Counts
    // that fall short of the width leave the remaining slots unset.
    int k = 0;
    for (int i = 0; i < count_a && k < shape.width; ++i, ++k)
        slot_copy(shape, k, c->values + k, values_a + i);
    for (int i = 0; i < count_b && k < shape.width; ++i, ++k)
        slot_copy(shape, k, c->values + k, values_b + i);
}

void elem_list_append_with_first_value(ElemList& result, const ValueShape& shape, const Elem& e,
                                       const double* new_value, const double* others) {
    Elem* c = valued_copy(e, shape, result);
    // A shape of width 0 still gets its element, just without a payload, and neither value pointer
    // is read.
    if (shape.width < 1) return;
    slot_copy(shape, 0, c->values, new_value);
    for (int k = 1; k < shape.width; ++k) slot_copy(shape, k, c->values + k, others + (k - 1));
}

void elem_list_append_signal_value(ElemList& result, const ValueShape& shape, const Elem& e,
                                   double value) {
    // The width is forced to 1 whatever the shape's own, so `result` must be handled as a width-1
    // list afterwards. Without types the value is copied as raw bytes.
    ValueShape one{1, shape.ntypes > 0 ? 1 : 0, shape.types};
    Elem* c = valued_copy(e, one, result);
    slot_copy(one, 0, c->values, &value);
}

} // namespace pelidor
