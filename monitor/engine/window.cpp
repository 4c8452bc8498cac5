// Window operators over one boolean operand: F, E and P (some date of the window holds), G (every
// date of the window holds) and B (some date up to a bound, unbounded in the past). P arrives
// with its window already reflected to non-positive offsets, so it is F over that window.
// P and B read only the dates of the run (from the origin on).
// Each evaluation extends the node over its new known interval W from the operand's list, read
// from the first cursor on; the cursor only moves forward and is noted as needed at the end.
// The constructions create_offset and create_before close the file.
#include "monitor/engine/atoms.hpp"
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/cycle.hpp"
#include "monitor/engine/interval_rules.hpp"

namespace pelidor {

namespace {

// A window no offset satisfies: F never holds and G holds on all of W. Only the operand's
// latest element is kept for trimming (nothing of it is ever read).
void empty_window(FormulaNode& node, bool holds) {
    if (holds) result_append(node, *node.known);
    note_needed(*node.first, node.first->result.last);
}

// The value of op() for `key`, kept in the node's memo slots (slot: key, slot + 1: value) and
// computed again only when another number comes. The bounds of an operand element stay the
// same over many steps, so what is derived from them is computed once per element.
template <class Op>
Apf* memo(FormulaNode& node, int slot, Apf* key, Op op) {
    if (node.memo[slot] != key) {
        apf_assign(node.memo[slot + 1], op());
        apf_assign(node.memo[slot], key);
    }
    return node.memo[slot + 1];
}

// r = [W.lo + a, W.hi + b] (operand_span). W.hi is now plus the calculus interval's upper end,
// so W.hi + b is now plus a number that stays the same from step to step: for an operand known
// up to now it is now itself, with no addition.
void window_span(FormulaNode& node, Elem& r, const Elem& w, const Elem& bounds) {
    Apf* reach =
        memo(node, 4, node.ci->upper, [&] { return apf_add(node.ci->upper, bounds.upper); });
    r.lower = apf_add(w.lower, bounds.lower);
    r.upper = date_plus(reach);
    r.lower_state = static_cast<uint8_t>(closed(w.lower_state) & closed(bounds.lower_state));
    r.upper_closed = static_cast<uint8_t>(w.upper_closed & bounds.upper_closed);
}

// shift(x) = [x.lo - b, x.hi - a] (the dates that see some date of x through the bounds), with
// the shifted bounds kept from one step to the next.
void shifted(FormulaNode& node, Elem& moved, const Elem& x, const Elem& bounds) {
    make_interval(memo(node, 2, x.upper, [&] { return apf_sub(x.upper, bounds.lower); }),
                  memo(node, 0, x.lower, [&] { return apf_sub(x.lower, bounds.upper); }), moved,
                  closed(x.lower_state) & (bounds.upper_closed ? 1 : 0),
                  (x.upper_closed ? 1 : 0) & closed(bounds.lower_state));
}

// elem_shift_clip for F, E and P, with the shifted bounds kept.
void shift_clip(FormulaNode& node, Elem& out, const Elem& x, const Elem& w, const Elem& bounds) {
    Elem moved{};
    shifted(node, moved, x, bounds);
    if (empty(moved)) {
        out.lower_state = LOWER_EMPTY;
        return;
    }
    elem_intersect(w, out, moved);
}

// F and E (no clipping to the run): the positioning and the walk of eval_window read through
// each element's shift instead of the operand span r. An element ends before r exactly when its
// shift ends before W, and starts after r exactly when its shift starts after W (the bounds moved
// to the other side), so no span needs to be added up at each step. Under proper bounds the shift
// of an element is never empty.
void future_window(FormulaNode& node, const Elem& w, const Elem& bounds) {
    FormulaNode& op = *node.first;
    Elem* e = node.first_cursor ? node.first_cursor : op.result.first;
    Elem moved{};
    for (; e; e = e->next) {
        shifted(node, moved, *e, bounds);
        if (!empty(moved) && !ends_before(moved, w)) break;
    }
    if (!e) {
        node.first_cursor = op.result.last;
        note_needed(op, node.first_cursor);
        return;
    }
    node.first_cursor = e;
    if (starts_after(moved, w)) {
        note_needed(op, e);
        return;
    }
    for (;;) {
        // Most steps: the shift holds all of W.
        if (bound_before(moved.lower, w.lower, lower_closed(moved) | (1 - lower_closed(w))) &&
            bound_before(w.upper, moved.upper, moved.upper_closed | (1 - w.upper_closed))) {
            result_append(node, w);
            node.first_cursor = e;
            break;
        }
        Elem u{};
        elem_intersect(w, u, moved);
        if (!empty(u)) {
            result_append(node, u);
            node.first_cursor = e;
            if (ends_with(u, w)) break;
        }
        if (!(e = e->next)) break;
        shifted(node, moved, *e, bounds);
        if (!empty(moved) && starts_after(moved, w)) break;
    }
    note_needed(op, node.first_cursor);
}

} // namespace

// F, E and P: the union of shift(I) ∩ W over the operand's intervals I.
void eval_window(FormulaNode& node) {
    if (!one_operand_step(node)) return;
    const Elem& w = *node.known;
    const Elem& bounds = *node.bounds;
    if (!is_proper(bounds)) {
        empty_window(node, false);
        return;
    }
    if (node.kind != KIND_PAST) {
        future_window(node, w, bounds);
        return;
    }
    Elem r{};
    window_span(node, r, w, bounds);
    Elem* e = position_on_operand(node, r);
    if (!e) return;
    // P sees only the dates of the run.
    const bool clip = node.kind == KIND_PAST && reads_before_run(r, node);
    for (; e && !starts_after(*e, r); e = e->next) {
        Elem in_run{};
        if (clip && !within_run(*e, node, in_run)) continue;
        Elem u{};
        shift_clip(node, u, clip ? in_run : *e, w, bounds);
        if (u.lower_state == LOWER_EMPTY) continue;
        result_append(node, u);
        node.first_cursor = e;
        if (ends_with(u, w)) break;
    }
    note_needed(*node.first, node.first_cursor);
}

// G: the dates t whose whole window t + [a, b] lies inside one operand interval I, i.e.
// [I.lo - a, I.hi - b]; an open window end lets the date reach the matching end of I.
void eval_globally(FormulaNode& node) {
    if (!one_operand_step(node)) return;
    const Elem& w = *node.known;
    const Elem& bounds = *node.bounds;
    if (!is_proper(bounds)) {
        empty_window(node, true);
        return;
    }
    Elem r{};
    window_span(node, r, w, bounds);
    Elem* e = position_on_operand(node, r);
    if (!e) return;
    const int a_open = 1 - closed(bounds.lower_state);
    const int b_open = 1 - bounds.upper_closed;
    for (; e && !starts_after(*e, r); e = e->next) {
        // Most steps: e holds on every window of W, i.e. W lies inside [e.lo - a, e.hi - b].
        // Compared through r = [W.lo + a, W.hi + b], which needs no new numbers.
        if (bound_before(e->lower, r.lower,
                         closed(e->lower_state) | a_open | (1 - lower_closed(w))) &&
            bound_before(r.upper, e->upper, e->upper_closed | b_open | (1 - w.upper_closed))) {
            result_append(node, w);
            node.first_cursor = e;
            break;
        }
        const int lc = closed(e->lower_state) | a_open;
        const int uc = e->upper_closed | b_open;
        Apf* lo = memo(node, 0, e->lower, [&] { return apf_sub(e->lower, bounds.lower); });
        // [lo, e.hi - b] is empty exactly when lo + b comes after e.hi: no subtraction per step
        // while e keeps growing.
        Apf* reach = memo(node, 2, lo, [&] { return apf_add(lo, bounds.upper); });
        Elem inside{};
        if (is_proper(reach, lc, e->upper, uc))
            make_interval(apf_sub(e->upper, bounds.upper), lo, inside, lc, uc);
        else
            inside.lower_state = LOWER_EMPTY;
        if (inside.lower_state == LOWER_EMPTY) {
            node.first_cursor = e; // shorter than the window: never read again
            continue;
        }
        Elem v{};
        elem_intersect(w, v, inside);
        if (v.lower_state == LOWER_EMPTY) continue;
        result_append(node, v);
        if (ends_with(v, w)) {
            node.first_cursor = e;
            break;
        }
    }
    note_needed(*node.first, node.first_cursor);
}

// B: once the operand holds at f, B holds from f.lo - x on, for ever after; its single element
// then only grows with each known interval.
void eval_before(FormulaNode& node) {
    if (!known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN)) return;
    const Elem& w = *node.known;
    if (Elem* held = node.result.first) {
        apf_assign(held->upper, w.upper);
        held->upper_closed = w.upper_closed;
        return;
    }
    FormulaNode& op = *node.first;
    // The first operand date of the run.
    Elem* f = op.result.first;
    Elem first{};
    while (f && !within_run(*f, node, first)) f = f->next;
    if (!f) return;
    const Elem& bounds = *node.bounds;
    Elem from{};
    make_interval(w.upper, apf_sub(first.lower, bounds.lower), from,
                  closed(bounds.lower_state) & closed(first.lower_state), w.upper_closed);
    if (from.lower_state == LOWER_EMPTY) {
        // f starts exactly where the known dates end: the next evaluation uses it.
        note_needed(op, f);
        return;
    }
    elem_list_append_copy(node.result, from);
}

// B's calculus interval: the operand's [l, u] moved back by x, and known from the origin on.
// The lower end is closed only when x and l both are; an open x makes the upper end closed
// (dates before t + x suffice). B's value at any date depends on every earlier date of the run:
// over an operand known only after the origin it is never known.
void ci_before(uint8_t first_time, FormulaNode& node) {
    if (!node.first || !node.bounds) return;
    const Elem& op = *node.first->ci;
    if (!op.lower || !op.upper) return;
    if (!known_from_origin(op)) return;
    const Elem& bounds = *node.bounds;
    Elem& ci = *node.ci;
    const int x_closed = closed(bounds.lower_state);
    if (first_time) {
        apf_assign(ci.lower, apf_sub(op.lower, bounds.lower));
        ci.lower_state = static_cast<uint8_t>(x_closed & closed(op.lower_state));
        start_at_origin(ci);
    }
    apf_assign(ci.upper, apf_sub(op.upper, bounds.lower));
    ci.upper_closed = static_cast<uint8_t>((1 - x_closed) | op.upper_closed);
}

// ---- construction ----------------------------------------------------------------------------

FormulaNode* create_offset(FormulaNode* operand, int32_t code, uint8_t lower_closed,
                           uint8_t upper_closed, double lower, double upper) {
    FormulaNode* n = create_node();
    if (code != KIND_F && code != KIND_G && code != KIND_E && code != KIND_PAST) {
        engine_fail("\n<BR>\n<BR>In create_offset : Unknown operator !!\n<BR>\n<BR>",
                    FAILURE_STOP_MONITOR);
        return nullptr;
    }
    n->kind = static_cast<NodeKind>(code);
    set_unary(*n, operand);
    n->bounds = make_bounds(lower_closed, upper_closed, lower, upper, true);
    n->delayed = 1;
    n->ci_refresh = refresh_of(operand);
    listed(operand);
    install_ci(*n, ci_window);
    n->eval = code == KIND_G ? eval_globally : eval_window;
    set_print(*n, code == KIND_F   ? PRINT_F
                  : code == KIND_G ? PRINT_G
                  : code == KIND_E ? PRINT_E
                                   : PRINT_P);
    return n;
}

FormulaNode* create_before(uint8_t closed, FormulaNode* operand, double x) {
    FormulaNode* n = create_node();
    n->kind = KIND_PAST;
    set_unary(*n, operand);
    n->bounds = make_bounds(closed, closed, x, x, false);
    n->delayed = 1;
    listed(operand);
    install_ci(*n, ci_before);
    n->eval = eval_before;
    set_print(*n, PRINT_B);
    return n;
}

} // namespace pelidor
