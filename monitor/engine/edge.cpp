// Edge operators: Top and Top0 hold at the dates where the operand starts to hold (for a valued
// operand, where a new piece begins, with its values), Bot and Bot1 where it stops (the end of
// a piece, with the values of the piece that ends). Every edge is a single date, appended
// without merging. Top and Bot1 differ from Top0 and Bot only at the first known date: Top
// treats the operand as unknown before it, Bot1 as true before it; both install their
// successor after their first evaluation.
// A delayed operand is read from its result list over the node's known interval, from the
// first cursor on; an immediate operand is compared with its value at the previous step.
// create_front_op, which picks the form, closes the file.
#include "monitor/engine/atoms.hpp"
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/cycle.hpp"
#include "monitor/engine/interval_rules.hpp"

namespace pelidor {

namespace {

inline bool single_date(const Elem& e) {
    return apf_compare(e.lower, e.upper) == APF_EQUAL;
}

// Appends the single date e to the result list, carrying `values` on a valued node.
void append_point(FormulaNode& node, const Elem& e, const double* values) {
    if (node.width > 0)
        elem_list_append_valued(e, node.result, node, values);
    else
        elem_list_append_copy(node.result, e);
}

// The edge [t, t] when it lies in the known interval.
void append_edge(FormulaNode& node, Apf* t, const double* values) {
    Elem edge = point(t);
    Elem in_w{};
    elem_intersect(*node.known, in_w, edge);
    if (in_w.lower_state != LOWER_EMPTY) append_point(node, in_w, values);
}

// Top0 over the known interval W (first: Top's first evaluation, where a piece that starts at
// W's closed lower end is not an edge). Pieces that start before W were handled earlier.
void scan_starts(FormulaNode& node, bool first) {
    FormulaNode& op = *node.first;
    const Elem& w = *node.known;
    Elem* i = node.first_cursor ? node.first_cursor : op.result.first;
    while (i && apf_compare(i->lower, w.lower) == APF_LESS) i = i->next;
    if (!i) {
        node.first_cursor = op.result.last;
        note_needed(op, node.first_cursor);
        return;
    }
    node.first_cursor = i;
    const bool valued = node.width > 0;
    for (; i && apf_compare(w.upper, i->lower) != APF_LESS; i = i->next) {
        node.first_cursor = i;
        if (valued && single_date(*i)) continue;
        if (first && apf_compare(w.lower, i->lower) == APF_EQUAL &&
            (closed(i->lower_state) || !closed(node.ci->lower_state)))
            continue; // the operand already held when observation started
        append_edge(node, i->lower, i->values);
    }
    note_needed(op, node.first_cursor);
}

// Bot over the known interval W. A piece whose end lies after W (or at W's end, unless the
// piece is open there and W closed) is left for a later evaluation: it may still go on.
void scan_ends(FormulaNode& node) {
    FormulaNode& op = *node.first;
    const Elem& w = *node.known;
    Elem* i = node.first_cursor ? node.first_cursor : op.result.first;
    while (i && apf_compare(i->upper, w.lower) == APF_LESS) i = i->next;
    if (!i) {
        node.first_cursor = op.result.last;
        note_needed(op, node.first_cursor);
        return;
    }
    node.first_cursor = i;
    const bool valued = node.width > 0;
    for (; i; i = i->next) {
        const int c = apf_compare(i->upper, w.upper);
        if (c == APF_GREATER || (c == APF_EQUAL && !(!i->upper_closed && w.upper_closed))) break;
        node.first_cursor = i;
        if (valued && single_date(*i)) continue;
        append_edge(node, i->upper, i->values);
    }
    note_needed(op, node.first_cursor);
}

// ---- immediate operands ----------------------------------------------------------------------
// The node's own previous value records what the operand was at the node's previous evaluation
// (2 before the first): a boolean operand's 0/1/2, or 1 once a valued operand has been seen.
// Reading the operand's own previous value instead would miss operands that never update it
// (constants), and a valued operand's first value is flagged differently by each evaluator.

// A boolean operand turned true at this step.
bool rose(const FormulaNode& node) {
    return node.previous_value != 1 && node.first->current_value == 1;
}

void remember(FormulaNode& node) {
    node.previous_value = node.width > 0 ? 1 : node.first->current_value;
}

} // namespace

// ---- delayed operands ------------------------------------------------------------------------

void eval_top0(FormulaNode& node) {
    if (!known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN)) return;
    scan_starts(node, false);
}

// First evaluation of Top. While the node stays unknown the operand's first element is kept
// (noted as needed), so that trimming for another consumer cannot drop an edge read later.
void eval_top(FormulaNode& node) {
    if (!known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN)) return;
    node.eval = eval_top0;
    scan_starts(node, true);
}

void eval_bot(FormulaNode& node) {
    if (!known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN)) return;
    scan_ends(node);
}

// First evaluation of Bot1: a boolean operand false at the first known date falls there.
void eval_bot1(FormulaNode& node) {
    if (!known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN)) return;
    node.eval = eval_bot;
    const Elem& w = *node.known;
    const Elem* f = node.first->result.first;
    if (node.width == 0) {
        // The edge at the first known date exists only when that date belongs to the known
        // interval: a window open at its start would report a date the node does not know
        // (possibly before the first observation).
        const int c = f ? apf_compare(w.lower, f->lower) : APF_LESS;
        if (closed(w.lower_state) &&
            (c == APF_LESS || (c == APF_EQUAL && !closed(f->lower_state)))) {
            append_point(node, point(w.lower), nullptr);
        }
        if (!f) return;
    }
    scan_ends(node);
}

// ---- immediate operands ----------------------------------------------------------------------

void eval_top0_immediate(FormulaNode& node) {
    immediate_step(node);
    const FormulaNode& op = *node.first;
    if (node.width > 0) {
        const Elem* last = op.result.last;
        if (last && (op.change_state != 0 || node.previous_value == 2))
            append_point(node, point(engine_now()), last->values);
    } else if (rose(node)) {
        append_point(node, point(engine_now()), nullptr);
    }
    remember(node);
}

// First evaluation of Top: no edge at the first date; the known interval starts with the next.
void eval_top_immediate(FormulaNode& node) {
    remember(node);
    node.eval = eval_top0_immediate;
}

void eval_bot_immediate(FormulaNode& node) {
    immediate_step(node);
    const FormulaNode& op = *node.first;
    if (node.width > 0) {
        // The piece that ends is the one before the operand's new last element; nothing ends
        // at the operand's first value.
        const Elem* last = op.result.last;
        if (op.change_state == 1 && node.previous_value != 2 && last && last->prev)
            append_point(node, point(engine_now()), last->prev->values);
    } else if (node.previous_value == 1 && op.current_value == 0) {
        append_point(node, point(engine_now()), nullptr);
    }
    remember(node);
}

// First evaluation of Bot1: a boolean operand false at the first date falls there.
void eval_bot1_immediate(FormulaNode& node) {
    immediate_step(node);
    if (node.width == 0 && node.first->current_value == 0) append_point(node, *node.known, nullptr);
    remember(node);
    node.eval = eval_bot_immediate;
}

// The operand's calculus interval with its upper end open: whether the operand starts or stops
// at the last date it is known for depends on what follows that date.
void ci_front(uint8_t first_time, FormulaNode& node) {
    if (!node.first) return;
    const Elem& op = *node.first->ci;
    if (!op.lower || !op.upper) return;
    Elem& ci = *node.ci;
    if (first_time) {
        apf_assign(ci.lower, op.lower);
        ci.lower_state = op.lower_state;
    }
    apf_assign(ci.upper, op.upper);
    ci.upper_closed = 0;
}

// ---- construction ----------------------------------------------------------------------------

FormulaNode* create_front_op(int32_t code, FormulaNode* operand) {
    FormulaNode* n = create_node();
    if (code < KIND_TOP || code > KIND_BOT1) {
        engine_fail("\n<BR>\n<BR>In create_front_op : Unknown operator !!\n<BR>\n<BR>",
                    FAILURE_STOP_MONITOR);
        return nullptr;
    }
    n->kind = static_cast<NodeKind>(code);
    set_unary(*n, operand);
    copy_values_of(*n, *operand);
    n->delayed = 1;
    n->ci_refresh = refresh_of(operand);
    bool d = operand->delayed;
    // A delayed operand is read from its list: it must keep one even in compact mode.
    if (d) listed(operand);
    switch (code) {
    case KIND_TOP:
        install_ci(*n, ci_front);
        n->eval = d ? eval_top : eval_top_immediate;
        set_print(*n, PRINT_TOP);
        break;
    case KIND_TOP0:
        // Over a delayed operand an edge at its last known date depends on what follows.
        install_ci(*n, d ? ci_front : ci_operand);
        n->eval = d ? eval_top0 : eval_top0_immediate;
        set_print(*n, PRINT_TOP0);
        break;
    case KIND_BOT:
        install_ci(*n, ci_front);
        n->eval = d ? eval_bot : eval_bot_immediate;
        set_print(*n, PRINT_BOT);
        break;
    default:
        install_ci(*n, d ? ci_front : ci_operand);
        n->eval = d ? eval_bot1 : eval_bot1_immediate;
        set_print(*n, PRINT_BOT1);
        break;
    }
    return n;
}

} // namespace pelidor
