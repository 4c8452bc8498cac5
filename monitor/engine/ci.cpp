// The general calculus-interval functions. A calculus interval is relative: its lower bound is
// an offset from the node's origin, its upper bound an offset from the current date. With
// first_time 1 both sides are written, with 0 only the upper side. An operand whose own interval
// was never computed (lower state 2, no numbers) leaves the node's interval uncomputed too.
#include "monitor/engine/evaluators.hpp"
#include "monitor/engine/interval_rules.hpp"
#include "monitor/engine/node.hpp"

namespace pelidor {

namespace {

void set_lower(Elem& ci, Apf* bound, uint8_t state) {
    apf_assign(ci.lower, bound);
    ci.lower_state = state;
}

void set_upper(Elem& ci, Apf* bound, uint8_t closed) {
    apf_assign(ci.upper, bound);
    ci.upper_closed = closed;
}

} // namespace

void ci_present(uint8_t first_time, FormulaNode& node) {
    if (first_time) set_lower(*node.ci, apf_zero, LOWER_CLOSED);
    set_upper(*node.ci, apf_zero, 1);
}

void ci_operand(uint8_t first_time, FormulaNode& node) {
    if (!node.first) return;
    const Elem& op = *node.first->ci;
    if (!computed(op)) return;
    if (first_time) set_lower(*node.ci, op.lower, op.lower_state);
    set_upper(*node.ci, op.upper, op.upper_closed);
}

// A window [a, b] moves the computable range back by its bounds; an open window bound makes the
// corresponding end closed. P and N read only the dates of the run: over an operand known from
// the origin they are known from the origin too (a future reach keeps its upper end).
void ci_window(uint8_t first_time, FormulaNode& node) {
    if (!node.first || !node.bounds) return;
    const Elem& op = *node.first->ci;
    const Elem& w = *node.bounds;
    if (!computed(op)) return;
    if (first_time) {
        uint8_t state = static_cast<uint8_t>((1 - (w.lower_state == LOWER_CLOSED)) ||
                                             op.lower_state == LOWER_CLOSED);
        set_lower(*node.ci, apf_sub(op.lower, w.lower), state);
        const bool past = node.kind == KIND_PAST || node.kind == KIND_N || node.kind == KIND_N_COND;
        if (past && known_from_origin(op)) start_at_origin(*node.ci);
    }
    uint8_t closed = static_cast<uint8_t>((1 - w.upper_closed) || op.upper_closed);
    set_upper(*node.ci, apf_sub(op.upper, w.upper), closed);
}

// The later of the two lower bounds and the earlier of the two upper bounds; at equal bounds the
// smaller state (open before closed).
void ci_intersection(uint8_t first_time, FormulaNode& node) {
    if (!node.first || !node.second) return;
    const Elem& p = *node.first->ci;
    const Elem& q = *node.second->ci;
    if (!computed(p) || !computed(q)) return;
    if (first_time) {
        int c = apf_compare(p.lower, q.lower);
        if (c == APF_LESS)
            set_lower(*node.ci, q.lower, q.lower_state);
        else if (c == APF_EQUAL)
            set_lower(*node.ci, p.lower,
                      p.lower_state < q.lower_state ? p.lower_state : q.lower_state);
        else
            set_lower(*node.ci, p.lower, p.lower_state);
    }
    int c = apf_compare(p.upper, q.upper);
    if (c == APF_LESS)
        set_upper(*node.ci, p.upper, p.upper_closed);
    else if (c == APF_EQUAL)
        set_upper(*node.ci, p.upper,
                  p.upper_closed < q.upper_closed ? p.upper_closed : q.upper_closed);
    else
        set_upper(*node.ci, q.upper, q.upper_closed);
}

} // namespace pelidor
