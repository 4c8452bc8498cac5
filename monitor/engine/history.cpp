// History operators over one operand: Last (each valued piece holds until the next one begins),
// # (1.0 where a boolean operand holds, 0.0 elsewhere), LC and LI (the length of each interval
// of the operand, reported at its upper bound) and the brackets, which force the closedness of
// the ends of the operand's intervals.
// Delayed forms read the operand's list from the first cursor on and append at the end of the
// result list; immediate forms (# and the brackets over an operand known at the current date)
// follow the operand's value step by step and cost constant time per step.
#include "monitor/engine/atoms.hpp"
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/cycle.hpp"
#include "monitor/engine/interval_rules.hpp"
#include "monitor/exact/time_scale.hpp"

namespace pelidor {

namespace {

// A bracket mark: 0 forces an open end, 1 a closed end, 2 keeps the operand's own.
enum : uint8_t { MARK_OPEN = 0, MARK_CLOSED = 1, MARK_KEEP = 2 };

// [lower, upper] with the given flags, clipped to w; empty when nothing of it lies in w.
Elem clipped(Apf* lower, int lower_closed, Apf* upper, int upper_closed, const Elem& w) {
    Elem raw{};
    make_interval(upper, lower, raw, lower_closed, upper_closed);
    Elem out{};
    elem_intersect(w, out, raw);
    return out;
}

// Appends a piece carrying `values` at the end of the result list; a piece that continues the
// last element exactly with equal values extends it instead. Empty pieces are ignored.
inline void append_piece(FormulaNode& node, const Elem& piece, const double* values) {
    elem_list_append_valued_merge(node.result, node.shape, piece, values);
}

// Extends the result list's last element up to now, closed or open.
void end_last_at_now(FormulaNode& node, uint8_t upper_closed) {
    Elem* last = node.result.last;
    if (!last) return;
    apf_assign(last->upper, engine_now());
    last->upper_closed = upper_closed;
}

// ---- Last --------------------------------------------------------------------------------------

// The node's window: the operand's newly known dates. An operand whose known interval did not
// move on since the previous evaluation gives nothing new (returns false): taking its window
// again would append the same dates twice.
bool last_window(FormulaNode& node) {
    const Elem& ok = *node.first->known;
    Elem& w = *node.known;
    if (w.lower_state == LOWER_EMPTY) {
        apf_assign(w.lower, ok.lower);
        apf_assign(w.upper, ok.upper);
        w.lower_state = ok.lower_state;
        w.upper_closed = ok.upper_closed;
        return true;
    }
    Apf* lower = w.upper;
    uint8_t lower_state = static_cast<uint8_t>(1 - w.upper_closed);
    const int c = apf_compare(ok.lower, lower);
    if (c == APF_GREATER || (c == APF_EQUAL && ok.lower_state == LOWER_OPEN)) {
        lower = ok.lower;
        lower_state = ok.lower_state;
    }
    if (!is_proper(lower, closed(lower_state), ok.upper, ok.upper_closed)) return false;
    apf_assign(w.lower, lower);
    w.lower_state = lower_state;
    apf_assign(w.upper, ok.upper);
    w.upper_closed = ok.upper_closed;
    return true;
}

// ---- # ------------------------------------------------------------------------------------------

// Immediate operand: the last element grows while the operand keeps its value and a change
// closes it, open, at now. The node's own current value records the operand's truth at the
// previous evaluation (2 before the first): an operand that never updates its previous value
// (a constant) then still yields one growing element.
void hash_immediate(FormulaNode& node) {
    const uint8_t truth = node.first->current_value != 0 ? 1 : 0;
    const uint8_t before = node.current_value;
    node.previous_value = before;
    node.current_value = truth;
    if (before != 2 && node.result.last) {
        if (before == truth) {
            end_last_at_now(node, 1);
            node.change_state = 0;
            return;
        }
        end_last_at_now(node, 0);
    }
    node.change_state = node.result.last ? 1 : 2;
    const double v = truth ? 1.0 : 0.0;
    elem_list_append_signal_value(node, point(engine_now()), v);
}

// Delayed operand: over the known interval W, 1.0 on the operand's intervals and 0.0 on the
// gaps between them (and before the first, after the last).
void hash_delayed(FormulaNode& node) {
    FormulaNode& op = *node.first;
    const Elem& w = *node.known;
    const double one = 1.0, zero = 0.0;
    Elem* i = node.first_cursor ? node.first_cursor : op.result.first;
    while (i && ends_before(*i, w)) i = i->next;
    if (!i || starts_after(*i, w)) {
        node.first_cursor = i ? i : op.result.last;
        append_piece(node, w, &zero);
        note_needed(op, node.first_cursor);
        return;
    }
    node.first_cursor = i;
    // The gap before i, when W starts outside it.
    const int c = apf_compare(w.lower, i->lower);
    if (c == APF_LESS || (c == APF_EQUAL && closed(w.lower_state) && !closed(i->lower_state)))
        append_piece(
            node, clipped(w.lower, closed(w.lower_state), i->lower, 1 - closed(i->lower_state), w),
            &zero);
    for (Elem* g = i; g; g = g->next) {
        const int e = apf_compare(g->upper, w.upper);
        if (e == APF_GREATER || (e == APF_EQUAL && !w.upper_closed && g->upper_closed)) {
            // g goes on after W: what follows it is decided later.
            Elem in_w{};
            elem_intersect(w, in_w, *g);
            append_piece(node, in_w, &one);
            break;
        }
        node.first_cursor = g;
        Elem in_w{};
        elem_intersect(w, in_w, *g);
        append_piece(node, in_w, &one);
        const Elem* next = g->next;
        Elem gap = next ? clipped(g->upper, 1 - g->upper_closed, next->lower,
                                  1 - closed(next->lower_state), w)
                        : clipped(g->upper, 1 - g->upper_closed, w.upper, w.upper_closed, w);
        append_piece(node, gap, &zero);
    }
    note_needed(op, node.first_cursor);
}

// ---- LC and LI ----------------------------------------------------------------------------------

// One single-date element [I.hi, I.hi] per interval I of the operand, carrying the length and
// I's values. The operand's last element is visited again at the next evaluation since it may
// still grow; it is reported again only when its upper bound moved on (an element that stopped
// growing would otherwise be repeated at every evaluation, and for LI with a meaningless length
// once it lies before the known interval).
void report_lengths(FormulaNode& node, bool within_known) {
    if (!known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN)) return;
    FormulaNode& op = *node.first;
    const Elem& w = *node.known;
    for (Elem* i = node.first_cursor ? node.first_cursor : op.result.first; i; i = i->next) {
        node.first_cursor = i;
        if (apf_compare(i->lower, i->upper) == APF_EQUAL) continue; // a single date
        const Elem* last = node.result.last;
        if (last && apf_compare(last->lower, i->upper) == APF_EQUAL) continue; // reported
        Apf* lo = i->lower;
        Apf* hi = i->upper;
        if (within_known) {
            // The part of I inside W (bounds only: the lengths of open and closed ends agree).
            if (apf_compare(w.lower, lo) == APF_GREATER) lo = w.lower;
            if (apf_compare(w.upper, hi) == APF_LESS) hi = w.upper;
        }
        const double length = time_span_value(apf_to_double(apf_sub(hi, lo)));
        elem_list_append_with_first_value(node, point(i->upper), &length, i->values);
    }
    note_needed(op, node.first_cursor);
}

// ---- brackets -----------------------------------------------------------------------------------

// Immediate operand: the run element R (kept in the first cursor, counted bounds) follows the
// current run of truth; the node's current value flags that an element of the current run is
// already in the result list (lower mark "]" only); its previous value records the operand's
// truth at the previous evaluation (2 before the first).
void brackets_rise(FormulaNode& node, Elem& r, uint8_t ml) {
    Apf* now = engine_now();
    apf_assign(r.lower, now);
    apf_assign(r.upper, now);
    r.lower_state = LOWER_CLOSED;
    r.upper_closed = 1;
    if (ml != MARK_OPEN)
        elem_list_append_copy(node.result, r);
    else
        node.current_value = 0; // the start date itself is excluded
}

void brackets_hold(FormulaNode& node, Elem& r, uint8_t ml) {
    apf_assign(r.upper, engine_now());
    r.upper_closed = 1;
    if (ml == MARK_OPEN) {
        if (apf_compare(r.lower, r.upper) != APF_LESS) return;
        if (node.current_value != 1) {
            Elem opened = r;
            opened.lower_state = LOWER_OPEN;
            elem_list_append_copy(node.result, opened);
            node.current_value = 1;
            return;
        }
    }
    end_last_at_now(node, 1);
}

void brackets_fall(FormulaNode& node, Elem& r, uint8_t ml, uint8_t mu) {
    apf_assign(r.upper, engine_now());
    r.upper_closed = 0;
    if (ml != MARK_OPEN || node.current_value == 1) {
        node.current_value = 0;
        end_last_at_now(node, 0);
    } else {
        elem_list_append_copy(node.result, r);
        node.result.last->lower_state = LOWER_OPEN;
    }
    node.result.last->upper_closed = mu == MARK_CLOSED ? 1 : 0;
}

} // namespace

// ---- evaluators ---------------------------------------------------------------------------------

void eval_last(FormulaNode& node) {
    node.change_state = 0;
    FormulaNode& op = *node.first;
    if (op.known->lower_state == LOWER_EMPTY) return;
    if (!last_window(node)) {
        note_needed(op, node.first_cursor ? node.first_cursor : op.result.first);
        return;
    }
    const Elem& w = *node.known;
    Elem* i = node.first_cursor ? node.first_cursor : op.result.first;
    // Over an operand read at the current date, consumers of the latest value (immediate
    // arrays, edges) learn from the change state whether it moved: equal values extend the
    // last element, a new value appends one.
    const Elem* had = node.result.last;
    if (!i) return;
    for (;;) {
        node.first_cursor = i;
        const int c = apf_compare(w.upper, i->upper);
        if (c == APF_LESS || (c == APF_EQUAL && (!w.upper_closed || i->upper_closed))) {
            // i covers the end of W.
            Elem in_w{};
            elem_intersect(w, in_w, *i);
            append_piece(node, in_w, i->values);
            break;
        }
        Elem* j = i->next;
        if (!j) {
            append_piece(node,
                         clipped(i->lower, closed(i->lower_state), w.upper, w.upper_closed, w),
                         i->values);
            break;
        }
        // i's values fill the gap up to the start of j.
        append_piece(
            node,
            clipped(i->lower, closed(i->lower_state), j->lower, 1 - closed(j->lower_state), w),
            i->values);
        i = j;
    }
    if (node.result.last != had) node.change_state = had ? 1 : 2;
    note_needed(op, node.first_cursor);
}

void eval_hash(FormulaNode& node) {
    if (!known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN)) return;
    if (node.delayed)
        hash_delayed(node);
    else
        hash_immediate(node);
}

void eval_lc(FormulaNode& node) {
    report_lengths(node, false);
}

void eval_li(FormulaNode& node) {
    report_lengths(node, true);
}

void eval_brackets(FormulaNode& node) {
    const bool was_known = node.known->lower_state != LOWER_EMPTY;
    if (!known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN)) return;
    FormulaNode& op = *node.first;
    // The operand is read from the start of W on, that date included even when the previous
    // window ended closed there: the operand may have shown only now what holds at that date
    // ("[" over an element ]x, ... seen after x was established, or "]" over an operand known up
    // to x open). A date already in the result is merged again without change.
    Elem w = *node.known;
    if (was_known) w.lower_state = LOWER_CLOSED;
    const uint8_t ml = node.bounds->lower_state;
    const uint8_t mu = node.bounds->upper_closed;
    // The first element reaching W, its upper end read as the result will have it.
    Elem* i = node.first_cursor ? node.first_cursor : op.result.first;
    for (; i; i = i->next) {
        const int uc = mu == MARK_KEEP ? i->upper_closed : mu;
        if (!bound_before(i->upper, w.lower, (uc && closed(w.lower_state)) ? 0 : 1)) break;
    }
    if (!i) {
        node.first_cursor = op.result.last;
        note_needed(op, node.first_cursor);
        return;
    }
    node.first_cursor = i;
    const bool valued = node.width > 0;
    for (Elem* e = i; e; e = e->next) {
        const int lc = ml == MARK_KEEP ? closed(e->lower_state) : ml;
        if (begins_after(e->lower, lc, w)) break;
        Elem d = *e;
        d.lower_state = static_cast<uint8_t>(lc);
        if (mu != MARK_KEEP) {
            // An element closed at or beyond W's closed end may go on after it: keep it closed
            // there so that it joins the next piece.
            const bool may_go_on = mu == MARK_OPEN && w.upper_closed && e->upper_closed &&
                                   apf_compare(e->upper, w.upper) != APF_LESS;
            if (!may_go_on) d.upper_closed = mu;
        }
        Elem p{};
        elem_intersect(w, p, d);
        if (p.lower_state == LOWER_EMPTY) continue;
        if (valued) {
            // Valued pieces that touch keep their own values: where a forced closed end meets
            // a closed start at the same date, the earlier piece keeps it.
            const Elem* before = pending_list().last ? pending_list().last : node.result.last;
            if (before && before->upper_closed && p.lower_state == LOWER_CLOSED &&
                apf_compare(before->upper, p.lower) == APF_EQUAL) {
                if (apf_compare(p.lower, p.upper) == APF_EQUAL) continue;
                p.lower_state = LOWER_OPEN;
            }
            elem_list_append_valued_merge(pending_list(), node.shape, p, e->values);
        } else {
            pending_append_merge(p);
        }
    }
    if (valued)
        pending_splice_valued(node);
    else
        pending_splice(node.result);
    note_needed(op, node.first_cursor);
}

void eval_brackets_immediate(FormulaNode& node) {
    FormulaNode& op = *node.first;
    if (!known_interval_step(node)) return;
    if (!node.first_cursor) node.first_cursor = elem_new(0);
    Elem& r = *node.first_cursor;
    const uint8_t ml = node.bounds->lower_state;
    const uint8_t mu = node.bounds->upper_closed;
    const uint8_t truth = op.current_value == 1 ? 1 : 0;
    const uint8_t before = node.previous_value;
    node.previous_value = truth;
    if (truth) {
        if (before != 1)
            brackets_rise(node, r, ml);
        else
            brackets_hold(node, r, ml);
    } else if (before == 1) {
        brackets_fall(node, r, ml, mu);
    }
}

// The operand's calculus interval with the marked ends' closedness.
void ci_brackets(uint8_t first_time, FormulaNode& node) {
    if (!node.first || !node.bounds) return;
    const Elem& op = *node.first->ci;
    if (op.lower_state == LOWER_EMPTY || !op.lower || !op.upper) return;
    const uint8_t ml = node.bounds->lower_state;
    const uint8_t mu = node.bounds->upper_closed;
    Elem& ci = *node.ci;
    if (first_time) {
        apf_assign(ci.lower, op.lower);
        ci.lower_state =
            ml == MARK_KEEP ? op.lower_state : static_cast<uint8_t>(ml | closed(op.lower_state));
    }
    apf_assign(ci.upper, op.upper);
    ci.upper_closed = mu == MARK_KEEP ? op.upper_closed : mu;
}

// ---- construction ----------------------------------------------------------------------------

FormulaNode* create_last(FormulaNode* operand) {
    FormulaNode* n = create_node();
    n->kind = KIND_LAST;
    set_unary(*n, operand);
    copy_values_of(*n, *operand);
    n->delayed = operand->delayed;
    listed(operand); // Last walks its operand's list, which a compact operand would not keep
    n->ci_refresh = refresh_of(operand);
    install_ci(*n, ci_operand);
    n->eval = eval_last;
    set_print(*n, PRINT_LAST);
    return n;
}

FormulaNode* create_hash(FormulaNode* operand, const TypeRecord* type) {
    FormulaNode* n = create_node();
    n->kind = KIND_HASH;
    set_unary(*n, operand);
    const TypeRecord* types[1] = {type};
    set_values(*n, 1, types, type ? 1 : 0);
    n->delayed = operand->delayed;
    if (operand->delayed) listed(operand); // the delayed form reads its list
    // Known up to where the operand is: a refreshing operand's upper end moves both ways.
    n->ci_refresh = refresh_of(operand);
    install_ci(*n, ci_operand);
    n->eval = eval_hash;
    set_print(*n, PRINT_HASH);
    return n;
}

FormulaNode* create_lc_li(FormulaNode* operand, int32_t kind, const TypeRecord* type) {
    FormulaNode* n = create_node();
    bool li = kind == KIND_LI;
    n->kind = li ? KIND_LI : KIND_LC;
    set_unary(*n, operand);
    int ntypes = operand->shape.ntypes + 1;
    const TypeRecord** types = new const TypeRecord*[ntypes];
    types[0] = type;
    for (int i = 1; i < ntypes; ++i) types[i] = operand->value_types[i - 1];
    set_values(*n, operand->width + 1, types, ntypes);
    delete[] types;
    n->ci_refresh = refresh_of(operand); // known up to where the operand is
    n->delayed = 1;
    listed(operand);
    install_ci(*n, ci_operand);
    n->eval = li ? eval_li : eval_lc;
    set_print(*n, li ? PRINT_LI : PRINT_LC);
    return n;
}

FormulaNode* create_brackets(FormulaNode* operand, uint8_t lower_flag, uint8_t upper_flag) {
    FormulaNode* n = create_node();
    n->kind = KIND_BRACKETS;
    set_unary(*n, operand);
    copy_values_of(*n, *operand);
    n->ci_refresh = refresh_of(operand); // known up to where the operand is
    n->delayed = 1;
    // Only the two flags (0 open, 1 closed, 2 none) are kept; no numbers.
    n->bounds = new_interval_elem();
    n->bounds->lower_state = lower_flag;
    n->bounds->upper_closed = upper_flag;
    if (operand->delayed) listed(operand); // the delayed form reads its list
    if (operand->delayed) {
        install_ci(*n, ci_brackets);
        n->eval = eval_brackets;
    } else {
        install_ci(*n, ci_operand);
        n->eval = eval_brackets_immediate;
    }
    set_print(*n, PRINT_BRACKETS);
    return n;
}

} // namespace pelidor
