// Value and aggregation operators: V[x] reads its operand at a fixed offset; A{f}[a,b] and its
// slashed-O form fold, with the aggregation step f, the values of every operand piece that meets
// the window t + [a, b]; A{f} over ]-oo, x] folds every piece met up to t + x; X{f}[m,n] folds a
// window of consecutive samples recorded by its placeholder.
// A piece counts once whatever its length. The folds are built in the pending list, where each
// operand piece is combined into the dates whose window meets it (aggregate_merge), and then
// moved to the result list with the equal-values merge.
#include "monitor/engine/aggregate.hpp"

#include "monitor/engine/atoms.hpp"
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/cycle.hpp"
#include "monitor/engine/interval_rules.hpp"

#include <cmath>

namespace pelidor {

namespace {

// The known-interval step of a one-operand node. On a later evaluation that establishes no new
// date, `keep` (or the operand's first element) is still noted, so that trimming keeps what the
// next evaluation reads.
bool operand_step(FormulaNode& node, Elem* keep) {
    const bool was_known = node.known->lower_state != LOWER_EMPTY;
    if (known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN) && is_proper(*node.known))
        return true;
    if (was_known) {
        FormulaNode& op = *node.first;
        note_needed(op, keep ? keep : op.result.first);
    }
    return false;
}

inline bool has_step(const FormulaNode& node) {
    return node.declaration && node.declaration->impl && node.width > 0;
}

// One aggregation step: no accumulator initialises `out` from `element`; no element copies the
// accumulator; both combine in place (out is then the accumulator).
inline void run_step(const FormulaNode& node, double* out, double* accumulator,
                     const double* element) {
    AggregationPair pair{accumulator, element};
    node.declaration->impl(out, &pair, nullptr);
}

// A piece of the node's width with counted bounds, not linked yet; its values are left to the
// caller.
Elem* new_piece(int width, uint8_t lower_state, Apf* lower, Apf* upper, uint8_t upper_closed) {
    Elem* e = elem_new(width);
    e->lower_state = lower_state;
    apf_assign(e->lower, lower);
    apf_assign(e->upper, upper);
    e->upper_closed = upper_closed;
    return e;
}

// Integer reading of a sample offset; far beyond any list length when huge.
long sample_offset(const Apf* bound) {
    double d = apf_to_double(bound);
    if (!(d > -1e9)) return -1000000000L;
    if (d > 1e9) return 1000000000L;
    return static_cast<long>(d);
}

// The element `index` places after `first`, or null when the list is shorter.
Elem* sample_at(Elem* first, long index) {
    Elem* e = first;
    for (long i = 0; e && i < index; ++i) e = e->next;
    return e;
}

// The A over ]-oo, x] fold of one evaluation. The pieces combined so far live in the last
// result element, which seeds the pending list over W; then every operand piece after the last
// one combined (the third cursor) that begins no later than W.hi + x counts from the first date
// t with piece.lo <= t + x (< when x is open) to the end of W. Returns whether some piece was
// found.
bool aggregate_past_pieces(FormulaNode& node) {
    FormulaNode& op = *node.first;
    const Elem& w = *node.known;
    const Elem& bounds = *node.bounds;
    bool found = false;
    if (has_step(node)) {
        if (Elem* last = node.result.last) {
            // The combination so far carries over unchanged.
            Elem* seed = new_piece(node.width, w.lower_state, w.lower, w.upper, w.upper_closed);
            run_step(node, seed->values, last->values, nullptr);
            link_last(pending_list(), seed);
        }
        Elem r{};
        operand_span(r, w, bounds);
        Elem* e = node.third_cursor ? node.third_cursor->next : op.result.first;
        for (; e && !starts_after(*e, r); e = e->next) {
            found = true;
            Elem from{};
            make_interval(w.upper, apf_sub(e->lower, bounds.lower), from,
                          closed(e->lower_state) & closed(bounds.lower_state), w.upper_closed);
            Elem u{};
            elem_intersect(w, u, from);
            if (u.lower_state != LOWER_EMPTY) aggregate_merge(node, u, e->values);
            node.third_cursor = e;
        }
        aggregate_flush(node);
    }
    node.first_cursor = node.third_cursor;
    note_needed(op, node.third_cursor ? node.third_cursor : op.result.first);
    return found;
}

bool past_step(FormulaNode& node) {
    return operand_step(node, node.third_cursor);
}

} // namespace

void aggregate_merge(FormulaNode& node, const Elem& v, const double* values) {
    if (!has_step(node) || v.lower_state == LOWER_EMPTY) return;
    ElemList& pending = pending_list();
    const int width = node.width;
    Elem* last = pending.last;
    if (!last || starts_after(v, *last)) {
        Elem* e = new_piece(width, v.lower_state, v.lower, v.upper, v.upper_closed);
        run_step(node, e->values, nullptr, values);
        link_last(pending, e);
        return;
    }
    // v overlaps the pending pieces. Its part after the last piece, if any, becomes a new piece
    // once the others have been combined.
    const bool tail = bound_before(last->upper, v.upper, (!last->upper_closed && v.upper_closed));
    Apf* tail_lower = last->upper;
    const uint8_t tail_lower_state = static_cast<uint8_t>(1 - last->upper_closed);
    // (the last piece keeps counting tail_lower: only lower bounds change below)
    Elem* piece = last;
    while (piece && starts_no_earlier(*piece, v)) {
        run_step(node, piece->values, piece->values, values);
        piece = piece->prev;
    }
    if (piece) {
        const int c = apf_compare(v.lower, piece->upper);
        const bool inside =
            c == APF_LESS || (c == APF_EQUAL && piece->upper_closed && closed(v.lower_state));
        const int s = apf_compare(piece->lower, v.lower);
        const bool starts_before =
            s == APF_LESS ||
            (s == APF_EQUAL && (closed(piece->lower_state) || v.lower_state == LOWER_OPEN));
        const uint8_t head_upper_closed = static_cast<uint8_t>(1 - closed(v.lower_state));
        const bool head_valid =
            s == APF_LESS || (s == APF_EQUAL && closed(piece->lower_state) && head_upper_closed);
        if (inside && starts_before && head_valid) {
            Elem* head =
                new_piece(width, piece->lower_state, piece->lower, v.lower, head_upper_closed);
            run_step(node, head->values, piece->values, nullptr);
            link_before(pending, piece, head);
            apf_assign(piece->lower, v.lower);
            piece->lower_state = v.lower_state;
            run_step(node, piece->values, piece->values, values);
        }
    }
    if (tail) {
        Elem* e = new_piece(width, tail_lower_state, tail_lower, v.upper, v.upper_closed);
        run_step(node, e->values, nullptr, values);
        link_last(pending, e);
    }
}

void aggregate_flush(FormulaNode& node) {
    ElemList& pending = pending_list();
    for (const Elem* e = pending.first; e; e = e->next)
        elem_list_append_valued_merge(node.result, node.shape, *e, e->values);
    elem_list_release(pending, node.width);
}

// V[x]: the operand's pieces moved back by x, each with its own values (boolean: its truth).
void eval_value_at(FormulaNode& node) {
    if (!operand_step(node, node.first_cursor)) return;
    const Elem& w = *node.known;
    const Elem& bounds = *node.bounds;
    Elem r{};
    operand_span(r, w, bounds);
    Elem* e = position_on_operand(node, r);
    if (!e) return;
    ElemList& pending = pending_list();
    for (; e && !starts_after(*e, r); e = e->next) {
        Elem u{};
        elem_shift_clip(u, *e, w, bounds);
        if (u.lower_state == LOWER_EMPTY) continue;
        node.first_cursor = e;
        if (node.width > 0)
            elem_list_append_valued(u, pending, node.shape, e->values);
        else
            elem_list_append_copy(pending, u);
    }
    if (node.width > 0)
        pending_splice_valued(node.result, node.shape);
    else
        pending_splice(node.result);
    note_needed(*node.first, node.first_cursor);
}

// A{f}[a,b] and A0{f}[a,b]: every piece I of the operand counts on shift(I) ∩ W, the dates whose
// window meets it.
void eval_aggregate(FormulaNode& node) {
    if (!operand_step(node, node.first_cursor)) return;
    const Elem& w = *node.known;
    const Elem& bounds = *node.bounds;
    Elem r{};
    operand_span(r, w, bounds);
    Elem* e = position_on_operand(node, r);
    if (!e) return;
    for (; e && !starts_after(*e, r); e = e->next) {
        Elem u{};
        const int inside = elem_shift_clip(u, *e, w, bounds);
        if (u.lower_state == LOWER_EMPTY) continue;
        aggregate_merge(node, u, e->values);
        // A piece whose image ends within W is not met by later windows.
        if (inside) node.first_cursor = e;
    }
    aggregate_flush(node);
    note_needed(*node.first, node.first_cursor);
}

// A{f} over ]-oo, x] until the first operand piece is found.
void eval_aggregate_past_first(FormulaNode& node) {
    const bool first = node.known->lower_state == LOWER_EMPTY;
    if (!past_step(node)) return;
    if (first) node.third_cursor = nullptr;
    if (aggregate_past_pieces(node)) node.eval = eval_aggregate_past;
}

// Later steps: the fold so far, extended with the pieces found since.
void eval_aggregate_past(FormulaNode& node) {
    if (!past_step(node)) return;
    aggregate_past_pieces(node);
}

// X{f}[m,n]: one new element per evaluation, for the current sample, folding the samples from the
// range start to the range end. The three positions live in the cursors: first = range start,
// second = current sample, third = range end.
void eval_x(FormulaNode& node) {
    FormulaNode& holder = *node.first;
    if (!has_step(node)) return;
    const long m = sample_offset(node.bounds->lower);
    const long n = sample_offset(node.bounds->upper);
    if (m > n) return; // no sample lies in the range
    Elem*& start = node.first_cursor;
    Elem*& current = node.second_cursor;
    Elem*& end = node.third_cursor;
    Apf* now = engine_now();
    if (node.known->lower_state == LOWER_EMPTY) {
        Elem* first = holder.result.first;
        if (!first) return;
        note_needed(holder, first);
        long current_index = 0, start_index = m, end_index = n;
        if (m <= 0) {
            start_index = 0;
            current_index = -m;
            end_index = -m + n;
        }
        Elem* s = sample_at(first, start_index);
        Elem* c = sample_at(first, current_index);
        Elem* e = sample_at(first, end_index);
        if (!s || !c || !e) return;
        start = s;
        current = c;
        end = e;
        apf_assign(node.ci->lower, apf_sub(c->lower, node.origin ? node.origin : apf_zero));
        node.ci->lower_state = c->lower_state;
        apf_assign(node.ci->upper, apf_sub(c->upper, now));
        node.ci->upper_closed = c->upper_closed;
    } else {
        // The earlier of the range start and the current sample is read again.
        Elem* keep = m > 0 ? current : start;
        if (!end->next || !current->next) {
            note_needed(holder, keep);
            return;
        }
        start = start->next;
        // The current sample is complete: its element takes the sample's final end.
        if (Elem* last = node.result.last) {
            apf_assign(last->upper, current->upper);
            last->upper_closed = current->upper_closed;
        }
        current = current->next;
        end = end->next;
        note_needed(holder, m > 0 ? current : start);
        apf_assign(node.ci->upper, apf_sub(current->upper, now));
        node.ci->upper_closed = current->upper_closed;
    }
    Elem& known = *node.known;
    apf_assign(known.lower, current->lower);
    apf_assign(known.upper, current->upper);
    known.lower_state = current->lower_state;
    known.upper_closed = current->upper_closed;
    Elem* out = new_piece(node.width, current->lower_state, current->lower, current->upper,
                          current->upper_closed);
    run_step(node, out->values, nullptr, start->values);
    for (Elem* s = start; s != end && s->next; s = s->next)
        run_step(node, out->values, out->values, s->next->values);
    link_last(node.result, out);
}

// A0's calculus interval: the operand's [l, u] moved back by the far window bound b, so that the
// first windows reach only the start of the operand.
void ci_aggregate_void(uint8_t first_time, FormulaNode& node) {
    if (!node.first || !node.bounds) return;
    const Elem& op = *node.first->ci;
    if (!op.lower || !op.upper) return;
    const Elem& bounds = *node.bounds;
    Elem& ci = *node.ci;
    const int b_closed = bounds.upper_closed ? 1 : 0;
    if (first_time) {
        apf_assign(ci.lower, apf_sub(op.lower, bounds.upper));
        ci.lower_state = static_cast<uint8_t>(b_closed & closed(op.lower_state));
    }
    apf_assign(ci.upper, apf_sub(op.upper, bounds.upper));
    ci.upper_closed = static_cast<uint8_t>((1 - b_closed) | op.upper_closed);
}

// ---- construction ----------------------------------------------------------------------------

FormulaNode* create_value_at(FormulaNode* operand, double x) {
    FormulaNode* n = create_node();
    n->kind = KIND_V;
    set_unary(*n, operand);
    copy_values_of(*n, *operand);
    n->bounds = make_bounds(1, 1, x, x, false);
    n->delayed = 1;
    n->ci_refresh = refresh_of(operand);
    listed(operand);
    install_ci(*n, ci_window);
    n->eval = eval_value_at;
    set_print(*n, PRINT_V);
    return n;
}

FormulaNode* create_aggregate(FormulaNode* operand, uint8_t void_form, const UserFunction* f,
                              uint8_t lower_closed, uint8_t upper_closed, double lower,
                              double upper) {
    FormulaNode* n = create_node();
    n->kind = KIND_A;
    set_unary(*n, operand);
    n->declaration = f;
    if (f) set_values(*n, f->result_width, f->result_types, f->result_width);
    n->bounds = make_bounds(lower_closed, upper_closed, lower, upper, true);
    n->delayed = 1;
    n->ci_refresh = refresh_of(operand);
    listed(operand);
    install_ci(*n, void_form ? ci_aggregate_void : ci_window);
    n->eval = eval_aggregate;
    set_print(*n, void_form ? PRINT_A_VOID : PRINT_A);
    return n;
}

FormulaNode* create_aggregate_past(FormulaNode* operand, const UserFunction* f, uint8_t closed,
                                   double x) {
    FormulaNode* n = create_node();
    n->kind = KIND_A_PAST;
    set_unary(*n, operand);
    n->declaration = f;
    if (f) set_values(*n, f->result_width, f->result_types, f->result_width);
    n->bounds = make_bounds(closed, closed, x, x, true);
    n->delayed = 1;
    n->ci_refresh = refresh_of(operand);
    listed(operand);
    install_ci(*n, ci_window);
    n->eval = eval_aggregate_past_first;
    set_print(*n, PRINT_A_PAST);
    return n;
}

FormulaNode* create_x(const UserFunction* f, FormulaNode* operand, double a, double b) {
    FormulaNode* holder = create_placeholder(operand);
    FormulaNode* n = create_node();
    n->kind = KIND_X;
    set_unary(*n, holder);
    n->declaration = f;
    if (f) set_values(*n, f->result_width, f->result_types, f->result_width);
    n->bounds = make_bounds(1, 1, a, b, false);
    n->delayed = 1;
    n->ci_refresh = 1;
    listed(holder);
    for (int i = 0; i < 3; ++i) {
        Elem zero{LOWER_CLOSED, 1, apf_zero, apf_zero, nullptr, nullptr, nullptr};
        elem_list_append_copy(n->aux, zero);
    }
    // Calculus interval fixed once from the placeholder's and the sampling period; the X
    // evaluator rewrites it from its samples.
    const Elem& op = *holder->ci;
    double d = engine.sampling_period;
    Apf* lower = op.lower;
    Apf* upper = op.upper;
    if (a < 0) lower = apf_add(op.lower, apf_from_double(std::fabs(a) * d));
    if (b >= 0) upper = apf_sub(op.upper, apf_from_double(b * d));
    apf_assign(n->ci->lower, lower);
    apf_assign(n->ci->upper, upper);
    n->ci->lower_state = LOWER_CLOSED;
    n->ci->upper_closed = 1;
    n->eval = eval_x;
    set_print(*n, PRINT_X);
    return n;
}

} // namespace pelidor
