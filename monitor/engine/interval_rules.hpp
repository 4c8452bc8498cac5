// Cursor steps and window helpers shared by the evaluators of temporal and boolean nodes, over
// the interval vocabulary of bounds.hpp. Internal to the engine: include it from evaluator
// sources only.
#pragma once

#include "monitor/engine/atoms.hpp"

namespace pelidor {

// A window w under operator bounds such as [2, 2[ admits no offset: the node holds nowhere,
// although shifting by the bounds would yield a non-empty span.
inline bool evaluable(const Elem& w, const Elem& bounds) {
    return is_proper(w) && is_proper(bounds);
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

// The first q element that reaches r (second cursor moved there); q_silent when there is none
// or it begins after r.
inline Elem* position_q(FormulaNode& node, const Elem& r, bool& q_silent) {
    Elem* q =
        position(*node.second, node.second_cursor, [&](const Elem& e) { return !reaches(e, r); });
    q_silent = !q || begins_after(q->lower, lower_closed(*q), r);
    return q;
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
    while (e && ends_before(*e, w)) e = e->next;
    if (!e) {
        cursor = operand.result.last;
        exhausted = true;
        return nullptr;
    }
    cursor = e;
    exhausted = starts_after(*e, w);
    return e;
}

// How a two-cursor walk moves its cursors and settles a tie of ends.
struct WalkRules {
    // The b cursor follows only the b elements that yield a piece (else every b element that
    // reaches the a element in hand).
    bool b_cursor_on_piece = false;
    // When a and b end at the same bound, both open, a moves on (else b does).
    bool open_tie_moves_a = false;
};

// The two-cursor intersection of two lists within w, from a and b on: every non-empty
// a ∩ b ∩ w, in date order, is handed to emit(piece, a ∩ w, a element, b element), until one
// ends with w. a_cursor follows the a elements meeting w, b_cursor the b elements used (see
// WalkRules); of the two elements in hand the one ending first moves on, so an element reaching
// beyond the other serves its successor too.
template <class Emit>
void intersect_walk(const Elem& w, Elem* a, Elem* b, Elem*& a_cursor, Elem*& b_cursor,
                    WalkRules rules, Emit emit) {
    while (a && b) {
        if (starts_after(*a, w) || starts_after(*b, w)) break;
        Elem t{};
        elem_intersect(w, t, *a);
        if (empty(t)) {
            a = a->next;
            continue;
        }
        a_cursor = a;
        if (!ends_before(*b, *a)) {
            if (!rules.b_cursor_on_piece) b_cursor = b;
            Elem piece{};
            elem_intersect(t, piece, *b);
            if (!empty(piece)) {
                b_cursor = b;
                emit(piece, t, *a, *b);
                if (ends_with(piece, w)) break;
            }
        }
        const int tie = (1 - a->upper_closed) & (b->upper_closed | int{rules.open_tie_moves_a});
        if (bound_before(a->upper, b->upper, tie))
            a = a->next;
        else
            b = b->next;
    }
}

// The walk over a node's operands, p from the first cursor's side and q from the second's:
// emit(piece, q element) for every non-empty p ∩ q ∩ w.
template <class Emit>
void intersect_operands(FormulaNode& node, const Elem& w, Elem* p, Elem* q, Emit emit) {
    intersect_walk(w, p, q, node.first_cursor, node.second_cursor, WalkRules{},
                   [&](const Elem& piece, const Elem&, const Elem&, const Elem& carrier) {
                       emit(piece, carrier);
                   });
}

// Appends a piece of the new window to a boolean node's result list, merging it with the last
// element when they touch. Pieces lie in the window, after everything the list holds, so this is
// what collecting them in the pending list and splicing it would give, without the copies.
inline void result_append(FormulaNode& node, const Elem& piece) {
    elem_list_append_merge(node.result, piece);
}

// r = [W.lo + a, W.hi + b], each end closed when both W's and the bound's are: the operand
// dates that matter for the window W under the bounds [a, b].
inline void operand_span(Elem& r, const Elem& w, const Elem& bounds) {
    r.lower = apf_add(w.lower, bounds.lower);
    r.upper = apf_add(w.upper, bounds.upper);
    r.lower_state = static_cast<uint8_t>(closed(w.lower_state) & closed(bounds.lower_state));
    r.upper_closed = static_cast<uint8_t>(w.upper_closed & bounds.upper_closed);
}

// Moves the first cursor to the first operand element that reaches r and returns it; null when
// nothing of the operand meets r in this evaluation (the needed mark is then noted).
inline Elem* position_on_operand(FormulaNode& node, const Elem& r) {
    FormulaNode& op = *node.first;
    Elem* e = node.first_cursor ? node.first_cursor : op.result.first;
    while (e && ends_before(*e, r)) e = e->next;
    if (!e) {
        node.first_cursor = op.result.last;
        note_needed(op, node.first_cursor);
        return nullptr;
    }
    node.first_cursor = e;
    if (starts_after(*e, r)) {
        note_needed(op, e);
        return nullptr;
    }
    return e;
}

// The known-interval step of a one-operand node read through its first cursor. A later
// evaluation that establishes no new date still notes the cursor, so that trimming keeps what
// the next evaluation reads.
inline bool one_operand_step(FormulaNode& node) {
    const bool was_known = node.known->lower_state != LOWER_EMPTY;
    if (known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN) && is_proper(*node.known))
        return true;
    if (was_known) {
        FormulaNode& op = *node.first;
        note_needed(op, node.first_cursor ? node.first_cursor : op.result.first);
    }
    return false;
}

// ---- The run's start -------------------------------------------------------------------------
// Nothing happens before the first observation (the origin). Past operators read their operands
// only from the origin on, so they are known from the origin whenever their operands are; a
// value that depends on dates before the run (a valued operand known only later) stays unknown.

// A calculus interval whose node is known at the origin (its lower end is before it, or at it
// closed).
inline bool known_from_origin(const Elem& ci) {
    return bound_before(ci.lower, apf_zero, lower_closed(ci));
}

// Lowers a past operator's calculus interval to start at the origin when it started later.
inline void start_at_origin(Elem& ci) {
    if (known_from_origin(ci)) return;
    apf_assign(ci.lower, apf_zero);
    ci.lower_state = LOWER_CLOSED;
}

// The operand dates r an evaluation reads begin before the origin: elements must be clipped.
inline bool reads_before_run(const Elem& r, const FormulaNode& node) {
    return node.origin && apf_compare(r.lower, node.origin) == APF_LESS;
}

// out = the part of e from the origin on (bounds borrowed); false when e ends before it.
inline bool within_run(const Elem& e, const FormulaNode& node, Elem& out) {
    out = e;
    out.prev = out.next = nullptr;
    if (apf_compare(e.lower, node.origin) != APF_LESS) return true;
    out.lower = node.origin;
    out.lower_state = LOWER_CLOSED;
    return is_proper(out);
}

// The single date [t, t].
inline Elem point(Apf* t) {
    Elem e{};
    e.lower_state = LOWER_CLOSED;
    e.upper_closed = 1;
    e.lower = t;
    e.upper = t;
    return e;
}

// [now, now]: the current date alone.
inline Elem now_interval() {
    return point(engine.current_date);
}

// The last element of a list ends at now, closed (extend) or open (close).
inline void end_last_at_now(ElemList& list, uint8_t upper_closed) {
    apf_assign(list.last->upper, engine.current_date);
    list.last->upper_closed = upper_closed;
}

// The known-interval step of a two-operand node whose first evaluation marks both operands'
// starts in any case.
inline int binary_window(FormulaNode& node) {
    if (node.known->lower_state == LOWER_EMPTY) {
        note_needed(*node.first, node.first->result.first);
        note_needed(*node.second, node.second->result.first);
    }
    return known_interval_step(node);
}

// How a sweep of witnesses reads each true span of p: the ends it reads closed whatever their
// own flags.
struct SpanReading {
    bool lower_closed;
    bool upper_closed;
};

inline Elem read_span(const Elem& p, SpanReading reading) {
    Elem e{};
    e.lower = p.lower;
    e.upper = p.upper;
    e.lower_state = reading.lower_closed ? uint8_t{LOWER_CLOSED} : p.lower_state;
    e.upper_closed = reading.upper_closed ? uint8_t{1} : p.upper_closed;
    return e;
}

// The sweep shared by until and since: q elements from q while they begin no later than r, p
// elements from p. A date and its witness lie in the read span E of one p element, so each
// witness span f = Q ∩ E (Q clipped to the run when `clip`) is turned into the dates it makes
// hold by piece(f, E, out) (out left empty when none); pieces are appended to the pending list
// in date order until one ends with w.
template <class Piece>
void sweep_witnesses(const FormulaNode& node, const Elem& w, const Elem& r, Elem* p, Elem* q,
                     SpanReading reading, bool clip, Piece piece) {
    for (; q && p && !begins_after(q->lower, lower_closed(*q), r); q = q->next) {
        Elem q_run{};
        if (clip && !within_run(*q, node, q_run)) continue;
        const Elem& witnesses = clip ? q_run : *q;
        for (;;) {
            Elem e = read_span(*p, reading);
            // Q ends before E: the next q element may still meet this p element.
            if (ends_before(*q, e)) break;
            // E ends before Q: this p element serves no later q element either.
            if (!ends_before(e, *q)) {
                Elem f{};
                elem_intersect(witnesses, f, e);
                if (!empty(f)) {
                    Elem h{};
                    h.lower_state = LOWER_EMPTY;
                    piece(f, e, h);
                    if (!empty(h)) {
                        pending_append_merge(h);
                        if (ends_with(h, w)) return;
                    }
                }
                // P reaches beyond Q (by its own flags): the next q element may meet the same p
                // element.
                if (bound_before(q->upper, p->upper, p->upper_closed & (1 - q->upper_closed)))
                    break;
            }
            p = p->next;
            if (!p) return;
        }
    }
}

// The piece of a bounded window: the dates f makes hold through the bounds, within w and the
// read span e.
inline void window_piece(const Elem& f, const Elem& e, const Elem& w, const Elem& bounds,
                         Elem& out) {
    Elem g{};
    elem_shift_clip(g, f, w, bounds);
    if (!empty(g)) elem_intersect(g, out, e);
}

} // namespace pelidor
