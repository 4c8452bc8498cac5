// Until and weak until over a bounded window of future dates.
//
// p U[a,b] q holds at t when some t' >= t with t' - t within the bounds has q(t') and p on every
// date of [t, t'); p WU[a,b] q asks p only on ]t, t'[. A witness t' = t (closed lower bound 0)
// needs q at t alone. Reading each true span P of p by its upper closure (U) or its closure (WU),
// t and a later t' lie in the same read span exactly when p carries from t to t', so the result
// is the union over pairs (P, Q) of shift(Q ∩ E) ∩ W ∩ E, E the read span and W the new window.
// A closed lower bound 0 has its own evaluator: there the witness may be t itself, so q alone
// makes the node hold, and p only widens each span of q backwards.
//
// Each evaluation covers only the newly known window W; the cursors keep the first operand
// elements that can still matter, so earlier elements are never visited again. The
// constructions create_until and create_weak_until close the file.
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/cycle.hpp"
#include "monitor/engine/interval_rules.hpp"

namespace pelidor {

namespace {

// The dates of q that can make the node hold somewhere in w: [w.lo + lo, w.hi + b].
Elem operand_span(const Elem& w, Apf* lo, int lo_closed, const Elem& bounds) {
    Elem r{};
    r.lower = apf_add(w.lower, lo);
    r.upper = apf_add(w.upper, bounds.upper);
    r.lower_state = static_cast<uint8_t>(lo_closed & lower_closed(w));
    r.upper_closed = static_cast<uint8_t>(bounds.upper_closed & w.upper_closed);
    return r;
}

// The first p element whose upper closure reaches r's start (first cursor moved there).
Elem* position_p(FormulaNode& node, const Elem& r) {
    return position(*node.first, node.first_cursor,
                    [&](const Elem& e) { return !reaches_closed(e, r); });
}

// ---- general window -------------------------------------------------------------------------

void until_general(FormulaNode& node, bool weak) {
    if (!known_interval_step(node)) return;
    const Elem& w = *node.known;
    const Elem& bounds = *node.bounds;
    if (!evaluable(w, bounds)) {
        note_cursors(node);
        return;
    }
    Elem r = operand_span(w, bounds.lower, lower_closed(bounds), bounds);
    bool q_silent = false;
    Elem* q = position_q(node, r, q_silent);
    Elem* p = position_p(node, r);
    if (!p || q_silent) {
        note_cursors(node);
        return;
    }
    const int p_lc = weak ? 1 : lower_closed(*p);
    if (begins_after(p->lower, p_lc, r) || begins_after(p->lower, p_lc, w)) {
        note_cursors(node);
        return;
    }

    // U reads p by its upper closure, WU by its closure.
    sweep_witnesses(
        node, w, r, p, q, SpanReading{weak, true}, false,
        [&](const Elem& f, const Elem& e, Elem& h) { window_piece(f, e, w, bounds, h); });
    pending_splice(node.result);
    note_cursors(node);
}

// ---- window starting at a closed 0 ------------------------------------------------------------

void until_from_zero(FormulaNode& node, bool weak) {
    if (!known_interval_step(node)) return;
    const Elem& w = *node.known;
    const Elem& bounds = *node.bounds;
    if (!evaluable(w, bounds)) {
        note_cursors(node);
        return;
    }
    Elem r = operand_span(w, apf_zero, 1, bounds);
    bool q_silent = false;
    Elem* q = position_q(node, r, q_silent);
    Elem* p = position_p(node, r);
    if (q_silent) {
        note_cursors(node);
        return;
    }
    const int bc = bounds.upper_closed;
    for (; q && !begins_after(q->lower, lower_closed(*q), r); q = q->next) {
        const int q_lc = lower_closed(*q);
        Elem g = *q;
        g.prev = g.next = nullptr;
        // Skip p elements that end before q starts (or at its open start): they cannot carry
        // p up to q. The one reached stays current for the next q element.
        while (p && bound_before(p->upper, q->lower, 1 - q_lc)) p = p->next;
        if (p) {
            const int p_lc = weak ? 1 : lower_closed(*p);
            bool carries = weak ? apf_compare(p->lower, q->lower) != APF_GREATER
                                : bound_before(p->lower, q->lower, (1 - q_lc) | p_lc);
            if (carries) {
                Apf* reach = apf_sub(q->lower, bounds.upper);
                int c = apf_compare(p->lower, reach);
                if (c == APF_LESS) {
                    g.lower = reach;
                    g.lower_state = static_cast<uint8_t>(bc & q_lc);
                } else if (c == APF_EQUAL) {
                    g.lower = reach;
                    g.lower_state = static_cast<uint8_t>(p_lc & bc & q_lc);
                } else {
                    g.lower = p->lower;
                    g.lower_state = static_cast<uint8_t>(p_lc);
                }
            }
        }
        Elem h{};
        elem_intersect(g, h, w);
        if (!empty(h)) {
            pending_append_merge(h);
            if (ends_with(h, w)) break;
        }
    }
    pending_splice(node.result);
    note_cursors(node);
}

// ---- calculus interval --------------------------------------------------------------------------

// The later of two lower bounds; at equal bounds closed only when both are.
void later_lower(Apf* x, int xc, Apf* y, int yc, Apf*& out, int& out_c) {
    int c = apf_compare(x, y);
    if (c == APF_LESS) {
        out = y;
        out_c = yc;
    } else if (c == APF_EQUAL) {
        out = y;
        out_c = xc & yc;
    } else {
        out = x;
        out_c = xc;
    }
}

void ci_until_common(uint8_t first_time, FormulaNode& node, bool weak) {
    if (!node.first || !node.second || !node.bounds) return;
    const Elem& p = *node.first->ci;
    const Elem& q = *node.second->ci;
    const Elem& bounds = *node.bounds;
    if (!computed(p) || !computed(q) || !computed(bounds)) return;
    Elem& ci = *node.ci;
    if (first_time) {
        // Weak until does not need p at the date itself.
        const int p_lc = weak ? 1 : lower_closed(p);
        Apf* l1 = nullptr;
        int l1c = 0;
        later_lower(p.lower, p_lc, q.lower, lower_closed(q), l1, l1c);
        Apf* l2 = apf_sub(l1, bounds.lower);
        int l2c = l1c | (1 - lower_closed(bounds));
        Apf* lo = nullptr;
        int loc = 0;
        later_lower(p.lower, p_lc, l2, l2c, lo, loc);
        apf_assign(ci.lower, lo);
        ci.lower_state = static_cast<uint8_t>(loc);
    }
    Apf* u1;
    int u1c;
    if (apf_compare(q.upper, p.upper) != APF_GREATER) {
        u1 = q.upper;
        u1c = q.upper_closed;
    } else {
        u1 = p.upper;
        u1c = 1;
    }
    Apf* u2 = apf_sub(u1, bounds.upper);
    int u2c = u1c | (1 - bounds.upper_closed);
    if (apf_compare(p.upper, u2) == APF_LESS) {
        apf_assign(ci.upper, p.upper);
        ci.upper_closed = 1;
    } else {
        apf_assign(ci.upper, u2);
        ci.upper_closed = static_cast<uint8_t>(u2c);
    }
}

} // namespace

void eval_until(FormulaNode& node) {
    until_general(node, false);
}

void eval_weak_until(FormulaNode& node) {
    until_general(node, true);
}

void eval_until_from_zero(FormulaNode& node) {
    until_from_zero(node, false);
}

void eval_weak_until_from_zero(FormulaNode& node) {
    until_from_zero(node, true);
}

void ci_until(uint8_t first_time, FormulaNode& node) {
    ci_until_common(first_time, node, false);
}

void ci_weak_until(uint8_t first_time, FormulaNode& node) {
    ci_until_common(first_time, node, true);
}

// ---- construction ----------------------------------------------------------------------------

namespace {

FormulaNode* make_until(bool weak, uint8_t lower_closed, uint8_t upper_closed, FormulaNode* left,
                        FormulaNode* right, double lower, double upper) {
    FormulaNode* n = create_node();
    n->kind = KIND_UNTIL;
    set_binary(*n, left, right);
    n->bounds = make_bounds(lower_closed, upper_closed, lower, upper, true);
    n->delayed = 1;
    n->ci_refresh = refresh_of(left, right);
    listed(left, right);
    install_ci(*n, weak ? ci_weak_until : ci_until);
    bool from_zero = lower == 0.0 && lower_closed;
    if (weak)
        n->eval = from_zero ? eval_weak_until_from_zero : eval_weak_until;
    else
        n->eval = from_zero ? eval_until_from_zero : eval_until;
    set_print(*n, weak ? PRINT_WEAK_UNTIL : PRINT_UNTIL);
    return n;
}

} // namespace

FormulaNode* create_until(uint8_t lower_closed, uint8_t upper_closed, FormulaNode* left,
                          FormulaNode* right, double lower, double upper) {
    return make_until(false, lower_closed, upper_closed, left, right, lower, upper);
}

FormulaNode* create_weak_until(uint8_t lower_closed, uint8_t upper_closed, FormulaNode* left,
                               FormulaNode* right, double lower, double upper) {
    return make_until(true, lower_closed, upper_closed, left, right, lower, upper);
}

} // namespace pelidor
