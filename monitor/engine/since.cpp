// Since and weak since, over a bounded window of past dates or an unbounded one.
//
// p S[a,b] q holds at t when some t' <= t with t - t' within the window has q(t') and p on every
// date of ]t', t]; p WS[a,b] q asks p only on ]t', t[. Reading each true span P of p by its lower
// closure (S) or its closure (WS), t' < t lie in the same read span exactly when p carries from
// t' to t, so the bounded result is the union over pairs (P, Q) of shift(Q ∩ E) ∩ W ∩ E, E the
// read span and W the new window. A window opening with a closed 0 admits t' = t: q alone makes
// the node hold and p only carries each span of q forward (both kinds read p as S does there).
//
// The node stores the past window negated and swapped: [-b, -a], the lower flag b's and the
// upper flag a's (an unbounded window: -x twice, both flags x's). With these bounds the range of
// witnesses of q for the window W is [W.lo - b, W.hi - a], and the shift of the list operations
// moves a span of witnesses forward by [a, b].
//
// Nothing happens before the first observation: witnesses of q are read from the origin on, so
// a since over operands known from the origin is known from the origin too.
//
// An unbounded since keeps holding as long as p does once a witness lies far enough back. Each
// evaluation first carries a result that reached the end of the previous window across the
// boundary while p keeps holding (the latch), so only witnesses near the new window are read and
// the operand elements behind the cursors can be trimmed. The constructions
// create_since_bounded and create_since_unbounded close the file.
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/cycle.hpp"
#include "monitor/engine/interval_rules.hpp"

namespace pelidor {

namespace {

// p extends beyond the end of q.
bool extends_beyond(const Elem& p, const Elem& q) {
    return bound_before(q.upper, p.upper, p.upper_closed & (1 - q.upper_closed));
}

Elem span_of(Apf* lower, int lower_closed_flag, Apf* upper, int upper_closed_flag) {
    Elem e{};
    e.lower = lower;
    e.upper = upper;
    e.lower_state = static_cast<uint8_t>(lower_closed_flag);
    e.upper_closed = static_cast<uint8_t>(upper_closed_flag);
    return e;
}

// The first p element that reaches y, read with its own flags or with its upper end closed.
Elem* position_p(FormulaNode& node, const Elem& y, bool upper_read_closed) {
    return position(*node.first, node.first_cursor, [&](const Elem& e) {
        return upper_read_closed ? !reaches_closed(e, y) : !reaches(e, y);
    });
}

// Raises r's lower end to lo (closed when lc): r ∩ [lo, ∞[.
void raise_lower(Elem& r, Apf* lo, int lc) {
    const int c = apf_compare(lo, r.lower);
    if (c == APF_LESS) return;
    if (c == APF_GREATER) {
        r.lower = lo;
        r.lower_state = static_cast<uint8_t>(lc);
        return;
    }
    r.lower_state = static_cast<uint8_t>(lower_closed(r) & lc);
}

// The read span of p: lower closure (S) or closure (WS).
SpanReading since_reading(bool weak) {
    return SpanReading{true, weak};
}

// A window that admits no offset: nothing is ever read, so only the latest operand elements are
// kept for trimming.
void holds_nowhere(FormulaNode& node) {
    node.first_cursor = node.first->result.last;
    node.second_cursor = node.second->result.last;
    note_cursors(node);
}

// ---- bounded window -------------------------------------------------------------------------

void since_bounded(FormulaNode& node, bool weak) {
    if (!known_interval_step(node)) return;
    const Elem& w = *node.known;
    const Elem& bounds = *node.bounds;
    if (!evaluable(w, bounds)) {
        holds_nowhere(node);
        return;
    }
    // Witnesses of q for some date of w: [w.lo - b, w.hi - a].
    Elem r = span_of(apf_add(w.lower, bounds.lower), lower_closed(bounds) & lower_closed(w),
                     apf_add(w.upper, bounds.upper), bounds.upper_closed & w.upper_closed);
    // A date of w and its witness lie in the read span of one p element, so only the spans that
    // reach w matter (WS reads the upper end closed), and only the witnesses from the first such
    // span on: the cursors never come back, whatever the window's length.
    Elem* p = position_p(node, w, weak);
    if (p) raise_lower(r, p->lower, 1);
    bool q_silent = false;
    Elem* q = position_q(node, r, q_silent);
    if (!p || q_silent || begins_after(p->lower, 1, r)) {
        note_cursors(node);
        return;
    }

    // Witnesses lie in the run.
    const bool clip = reads_before_run(r, node);
    sweep_witnesses(
        node, w, r, p, q, since_reading(weak), clip,
        [&](const Elem& f, const Elem& e, Elem& h) { window_piece(f, e, w, bounds, h); });
    pending_splice(node.result);
    note_cursors(node);
}

// ---- bounded window opening with a closed 0 -----------------------------------------------------

void since_to_zero(FormulaNode& node) {
    if (!known_interval_step(node)) return;
    const Elem& w = *node.known;
    const Elem& bounds = *node.bounds;
    if (!evaluable(w, bounds)) {
        holds_nowhere(node);
        return;
    }
    Elem r = span_of(apf_add(w.lower, bounds.lower), lower_closed(bounds) & lower_closed(w),
                     w.upper, w.upper_closed);
    // Only a p element reaching w carries a witness into it; a witness ending before both that
    // element and w produces nothing, now or later.
    Elem* p = position_p(node, w, false);
    if (!p)
        raise_lower(r, w.lower, lower_closed(w));
    else if (apf_compare(p->lower, w.lower) == APF_GREATER)
        raise_lower(r, w.lower, lower_closed(w));
    else
        raise_lower(r, p->lower, 1);
    bool q_silent = false;
    Elem* q = position_q(node, r, q_silent);
    if (q_silent) {
        note_cursors(node);
        return;
    }
    const int bc = lower_closed(bounds);
    const bool clip = reads_before_run(r, node); // witnesses lie in the run
    for (; q && !begins_after(q->lower, lower_closed(*q), r); q = q->next) {
        Elem e = span_of(q->lower, lower_closed(*q), q->upper, q->upper_closed);
        if (clip && !within_run(*q, node, e)) continue;
        // Only a p element running past the end of q carries it on. The one reached stays
        // current for the next q element.
        while (p && !extends_beyond(*p, *q)) p = p->next;
        // p holds right after the last witness.
        if (p && bound_before(p->lower, q->upper, q->upper_closed)) {
            Apf* reach = apf_sub(q->upper, bounds.lower); // Q.hi + b
            const int reach_closed = bc & q->upper_closed;
            int c = apf_compare(reach, p->upper);
            if (c == APF_LESS) {
                e.upper = reach;
                e.upper_closed = static_cast<uint8_t>(reach_closed);
            } else if (c == APF_EQUAL) {
                e.upper = reach;
                e.upper_closed = static_cast<uint8_t>(reach_closed & p->upper_closed);
            } else {
                e.upper = p->upper;
                e.upper_closed = p->upper_closed;
            }
        }
        Elem h{};
        elem_intersect(e, h, w);
        if (!empty(h)) {
            pending_append_merge(h);
            if (ends_with(h, w)) break;
        }
    }
    pending_splice(node.result);
    note_cursors(node);
}

// ---- unbounded window ---------------------------------------------------------------------------

enum LatchReading { LATCH_SINCE, LATCH_WEAK, LATCH_ZERO };

// Carries a result that held right up to the start of w across it while p keeps holding: the
// last result element grows by the covering p element within w, and w shrinks to what remains
// after it. Returns false when nothing of w remains. Leaves the first cursor on the p element
// it found, the starting point of the positioning that follows.
bool latch(FormulaNode& node, Elem& w, LatchReading reading) {
    Elem* last = node.result.last;
    if (!last || elem_list_is_empty(node.first->result)) return true;
    if (apf_compare(last->upper, w.lower) != APF_EQUAL || last->upper_closed != 1 - lower_closed(w))
        return true;
    const bool weak = reading == LATCH_WEAK;
    Elem* p = position_p(node, w, weak);
    if (!p) return true;
    // p must carry the result over the boundary. Under S the result held only where p did, so the
    // element that held before the boundary carries it on (one starting exactly at the boundary
    // can only be the continuation of that span). Under WS the result says nothing about p at the
    // boundary: the element must hold there itself. With a closed 0 the result may have held by q
    // alone, so p must start before the boundary, or at a boundary that was itself established
    // before.
    int flag;
    switch (reading) {
    case LATCH_SINCE:
        flag = (1 - lower_closed(w)) | lower_closed(*p);
        break;
    case LATCH_WEAK:
        flag = lower_closed(*p);
        break;
    default:
        flag = 1 - lower_closed(w);
        break;
    }
    if (!bound_before(p->lower, w.lower, flag)) return true;
    Elem read = span_of(p->lower, lower_closed(*p), p->upper, weak ? 1 : p->upper_closed);
    Elem n{};
    elem_intersect(read, n, w);
    if (empty(n)) return true;
    elem_list_append_merge(node.result, n);
    Elem rest{};
    make_interval(w.upper, n.upper, rest, 1 - n.upper_closed, w.upper_closed);
    if (empty(rest)) return false;
    w = rest;
    return true;
}

// The latch established the whole window: no witness was read, but the q elements that end before
// the next window's witnesses will never be read again. Moving the second cursor past them lets
// trimming give them back while p keeps the result alive.
void skip_q_consumed(FormulaNode& node) {
    const Elem& k = *node.known;
    Elem next{};
    next.lower = apf_add(k.upper, node.bounds->lower);
    next.lower_state = static_cast<uint8_t>((1 - node.bounds->upper_closed) | (1 - k.upper_closed));
    position(*node.second, node.second_cursor, [&](const Elem& e) { return !reaches(e, next); });
    note_cursors(node);
}

void since_unbounded(FormulaNode& node, bool weak) {
    if (!known_interval_step(node)) return;
    Elem w = *node.known;
    w.prev = w.next = nullptr;
    const Elem& bounds = *node.bounds; // [-x, -x]
    const int xc = bounds.upper_closed;
    if (!latch(node, w, weak ? LATCH_WEAK : LATCH_SINCE)) {
        skip_q_consumed(node);
        return;
    }
    // Witnesses of q not carried by the latch: from w.lo - x to w.hi - x. With an open x the
    // witness w.lo - x itself serves the dates just after w.lo and none before it, so it is
    // read even when w is open at its start.
    Elem r = span_of(apf_add(w.lower, bounds.lower), (1 - xc) | lower_closed(w),
                     apf_add(w.upper, bounds.upper), xc & w.upper_closed);
    bool q_silent = false;
    Elem* q = position_q(node, r, q_silent);
    Elem* p = position_p(node, w, weak);
    if (!p || q_silent || begins_after(p->lower, 1, w)) {
        note_cursors(node);
        return;
    }

    const bool clip = reads_before_run(r, node); // witnesses lie in the run
    sweep_witnesses(node, w, r, p, q, since_reading(weak), clip,
                    [&](const Elem& f, const Elem& e, Elem& h) {
                        // From the earliest witness in E on, every date of E at least x later.
                        Elem k{};
                        make_interval(e.upper, apf_sub(f.lower, bounds.lower), k,
                                      xc & lower_closed(f), e.upper_closed);
                        if (empty(k)) return;
                        Elem k1{};
                        elem_intersect(k, k1, e);
                        if (!empty(k1)) elem_intersect(k1, h, w);
                    });
    pending_splice(node.result);
    note_cursors(node);
}

void since_unbounded_zero(FormulaNode& node) {
    if (!known_interval_step(node)) return;
    Elem w = *node.known;
    w.prev = w.next = nullptr;
    if (!latch(node, w, LATCH_ZERO)) {
        skip_q_consumed(node);
        return;
    }
    bool q_silent = false;
    Elem* q = position_q(node, w, q_silent);
    Elem* p = position_p(node, w, false);
    // A p element that begins after w carries no q element of it.
    if (p && !bound_before(p->lower, w.upper, w.upper_closed)) p = nullptr;
    if (q_silent) {
        note_cursors(node);
        return;
    }
    const bool clip = reads_before_run(w, node); // witnesses lie in the run
    for (; q && !begins_after(q->lower, lower_closed(*q), w); q = q->next) {
        Elem e = span_of(q->lower, lower_closed(*q), q->upper, q->upper_closed);
        if (clip && !within_run(*q, node, e)) continue;
        while (p && !extends_beyond(*p, *q)) p = p->next;
        if (p && bound_before(p->lower, q->upper, q->upper_closed)) {
            e.upper = p->upper;
            e.upper_closed = p->upper_closed;
        }
        Elem h{};
        elem_intersect(e, h, w);
        if (!empty(h)) {
            pending_append_merge(h);
            if (ends_with(h, w)) break;
        }
    }
    pending_splice(node.result);
    note_cursors(node);
}

// ---- calculus intervals -------------------------------------------------------------------------

struct Operands {
    const Elem* p;
    const Elem* q;
    const Elem* bounds;
};

bool operands_of(const FormulaNode& node, Operands& out) {
    if (!node.first || !node.second || !node.bounds) return false;
    out = {node.first->ci, node.second->ci, node.bounds};
    return computed(*out.p) && computed(*out.q) && computed(*out.bounds);
}

void set_lower(FormulaNode& node, Apf* lo, int closed) {
    apf_assign(node.ci->lower, lo);
    node.ci->lower_state = static_cast<uint8_t>(closed ? LOWER_CLOSED : LOWER_OPEN);
}

void set_upper(FormulaNode& node, Apf* hi, int closed) {
    apf_assign(node.ci->upper, hi);
    node.ci->upper_closed = static_cast<uint8_t>(closed ? 1 : 0);
}

// Bounded: the whole window of witnesses must lie where both operands are known.
void ci_since_lower(FormulaNode& node, const Operands& o) {
    const Elem& p = *o.p;
    const Elem& q = *o.q;
    Apf* l1;
    int l1c;
    if (apf_compare(p.lower, q.lower) != APF_GREATER) {
        l1 = q.lower;
        l1c = lower_closed(q);
    } else {
        l1 = p.lower;
        l1c = 1;
    }
    // + b; the bounds keep -b as their lower end
    Apf* l2 = apf_sub(l1, o.bounds->lower);
    int l2c = l1c | (1 - lower_closed(*o.bounds));
    if (apf_compare(p.lower, l2) != APF_GREATER)
        set_lower(node, l2, l2c);
    else
        set_lower(node, p.lower, 1);
    // Witnesses lie in the run: with both operands known from the origin, so is the node.
    if (known_from_origin(p) && known_from_origin(q)) start_at_origin(*node.ci);
}

// Unbounded: from the later operand start on, x later.
void ci_since_unbounded_lower(FormulaNode& node, const Operands& o) {
    const Elem& p = *o.p;
    const Elem& q = *o.q;
    Apf* m;
    int mc;
    if (apf_compare(p.lower, q.lower) != APF_GREATER) {
        m = q.lower;
        mc = lower_closed(q);
    } else {
        m = p.lower;
        mc = 1;
    }
    Apf* m2 = apf_sub(m, o.bounds->lower);
    int m2c = mc & o.bounds->upper_closed;
    if (apf_compare(p.lower, m2) != APF_GREATER)
        set_lower(node, m2, m2c);
    else
        set_lower(node, p.lower, 1);
    start_at_origin(*node.ci);
}

// Every earlier date of the run may hold the witness: an operand known only after the origin
// leaves the node unknown for good (its calculus interval stays uncomputed). False when the
// node is not known.
bool lower_side(uint8_t first_time, FormulaNode& node, const Operands& o) {
    if (!first_time) return node.ci->lower_state != LOWER_EMPTY;
    if (!known_from_origin(*o.p) || !known_from_origin(*o.q)) return false;
    ci_since_unbounded_lower(node, o);
    return true;
}

// A window opening with a closed 0 is evaluated reading p as S does, whatever the kind: the date
// itself then needs p, so WS takes the upper side of S there.
bool opens_with_closed_zero(const Operands& o) {
    return apf_is_zero(o.bounds->upper) && o.bounds->upper_closed;
}

void ci_since_upper(FormulaNode& node, const Operands& o) {
    const Elem& p = *o.p;
    const Elem& q = *o.q;
    Apf* u1;
    int u1c;
    int c = apf_compare(p.upper, q.upper);
    if (c == APF_GREATER) {
        u1 = q.upper;
        u1c = q.upper_closed;
    } else if (c == APF_LESS) {
        u1 = p.upper;
        u1c = p.upper_closed;
    } else {
        u1 = p.upper;
        u1c = p.upper_closed & q.upper_closed;
    }
    // + a; the bounds keep -a as their upper end
    Apf* u2 = apf_sub(u1, o.bounds->upper);
    int cu = apf_compare(p.upper, u2);
    if (cu == APF_LESS) {
        set_upper(node, p.upper, p.upper_closed);
        return;
    }
    int u2c = u1c | (1 - o.bounds->upper_closed);
    if (cu == APF_EQUAL) u2c &= p.upper_closed;
    set_upper(node, u2, u2c);
}

void ci_since_unbounded_upper(FormulaNode& node, const Operands& o) {
    const Elem& p = *o.p;
    const Elem& q = *o.q;
    const int xc = o.bounds->upper_closed;
    Apf* v;
    int vc;
    int c = apf_compare(p.upper, q.upper);
    if (c == APF_LESS) {
        v = p.upper;
        vc = p.upper_closed;
    } else if (c == APF_EQUAL) {
        v = p.upper;
        vc = p.upper_closed & q.upper_closed;
    } else {
        v = q.upper;
        vc = q.upper_closed;
    }
    Apf* v2 = apf_sub(v, o.bounds->upper); // + x
    int v2c = vc | (1 - xc);
    int cu = apf_compare(p.upper, v2);
    if (cu == APF_LESS)
        set_upper(node, p.upper, p.upper_closed);
    else if (cu == APF_EQUAL)
        set_upper(node, p.upper, p.upper_closed & v2c);
    else
        set_upper(node, v2, v2c);
}

} // namespace

void eval_since(FormulaNode& node) {
    since_bounded(node, false);
}

void eval_weak_since(FormulaNode& node) {
    since_bounded(node, true);
}

void eval_since_to_zero(FormulaNode& node) {
    since_to_zero(node);
}

void eval_since_unbounded(FormulaNode& node) {
    since_unbounded(node, false);
}

void eval_weak_since_unbounded(FormulaNode& node) {
    since_unbounded(node, true);
}

void eval_since_unbounded_zero(FormulaNode& node) {
    since_unbounded_zero(node);
}

void ci_since(uint8_t first_time, FormulaNode& node) {
    Operands o{};
    if (!operands_of(node, o)) return;
    if (first_time) ci_since_lower(node, o);
    ci_since_upper(node, o);
}

void ci_weak_since(uint8_t first_time, FormulaNode& node) {
    Operands o{};
    if (!operands_of(node, o)) return;
    if (first_time) ci_since_lower(node, o);
    if (opens_with_closed_zero(o)) {
        ci_since_upper(node, o);
        return;
    }
    const Elem& p = *o.p;
    const Elem& q = *o.q;
    const Elem& v = apf_compare(p.upper, q.upper) == APF_LESS ? p : q;
    Apf* sum = apf_sub(v.upper, o.bounds->upper); // + a
    int sc = v.upper_closed | (1 - o.bounds->upper_closed);
    // WS does not need p at the date itself.
    if (apf_compare(p.upper, sum) == APF_LESS)
        set_upper(node, p.upper, 1);
    else
        set_upper(node, sum, sc);
}

void ci_since_unbounded(uint8_t first_time, FormulaNode& node) {
    Operands o{};
    if (!operands_of(node, o) || !lower_side(first_time, node, o)) return;
    ci_since_unbounded_upper(node, o);
}

void ci_weak_since_unbounded(uint8_t first_time, FormulaNode& node) {
    Operands o{};
    if (!operands_of(node, o) || !lower_side(first_time, node, o)) return;
    if (opens_with_closed_zero(o)) {
        ci_since_unbounded_upper(node, o);
        return;
    }
    const Elem& p = *o.p;
    const Elem& q = *o.q;
    Apf* v;
    int vc;
    if (apf_compare(p.upper, q.upper) == APF_LESS) {
        v = p.upper;
        vc = 1;
    } else {
        v = q.upper;
        vc = q.upper_closed;
    }
    Apf* v2 = apf_sub(v, o.bounds->upper); // + x
    int v2c = vc | (1 - o.bounds->upper_closed);
    if (apf_compare(p.upper, v2) == APF_LESS)
        set_upper(node, p.upper, 1);
    else
        set_upper(node, v2, v2c);
}

// ---- construction ----------------------------------------------------------------------------

FormulaNode* create_since_bounded(int32_t kind, uint8_t opening_closed, uint8_t closing_closed,
                                  FormulaNode* left, FormulaNode* right, double b, double c) {
    FormulaNode* n = create_node();
    bool weak = kind == KIND_WS;
    n->kind = weak ? KIND_WS : KIND_S;
    set_binary(*n, left, right);
    // Past window [b, c] stored as offsets [-c, -b], each flag staying with its bound.
    n->bounds = make_bounds(closing_closed, opening_closed, -c, -b, true);
    n->delayed = 1;
    n->ci_refresh = refresh_of(left, right);
    listed(left, right);
    install_ci(*n, weak ? ci_weak_since : ci_since);
    if (b == 0.0 && opening_closed)
        n->eval = eval_since_to_zero;
    else
        n->eval = weak ? eval_weak_since : eval_since;
    set_print(*n, weak ? PRINT_WEAK_SINCE : PRINT_SINCE);
    return n;
}

FormulaNode* create_since_unbounded(int32_t kind, FormulaNode* left, uint8_t bound_closed,
                                    FormulaNode* right, double x) {
    FormulaNode* n = create_node();
    bool weak = kind == KIND_WS;
    n->kind = weak ? KIND_WS : KIND_S;
    set_binary(*n, left, right);
    n->bounds = make_bounds(bound_closed, bound_closed, -x, -x, true);
    n->delayed = 1;
    n->ci_refresh = refresh_of(left, right);
    listed(left, right);
    install_ci(*n, weak ? ci_weak_since_unbounded : ci_since_unbounded);
    if (x == 0.0 && bound_closed)
        n->eval = eval_since_unbounded_zero;
    else
        n->eval = weak ? eval_weak_since_unbounded : eval_since_unbounded;
    set_print(*n, weak ? PRINT_WEAK_SINCE_UNBOUNDED : PRINT_SINCE_UNBOUNDED);
    return n;
}

} // namespace pelidor
