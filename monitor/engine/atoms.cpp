// Leaf evaluators: propositions, event propositions, signals and constants, with the truth
// recorder shared by every immediate boolean node and the known-interval steps of immediate
// nodes. Inputs are sampled: a value read at a step holds until the step at which it changes, so
// a list element grows while its value stays and a change closes it, open, at the new date.
#include "monitor/engine/atoms.hpp"
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/interval_rules.hpp"

namespace pelidor {

namespace {

void set_known(Elem& k, Apf* lower, uint8_t lower_state, Apf* upper, uint8_t upper_closed) {
    apf_assign(k.lower, lower);
    apf_assign(k.upper, upper);
    k.lower_state = lower_state;
    k.upper_closed = upper_closed;
}

// The new span starts where the previous one ended, open (its upper bound was closed).
void advance_to_now(Elem& k) {
    // The upper end's reference moves to the lower end.
    Apf* previous_lower = k.lower;
    k.lower = k.upper;
    k.upper = nullptr;
    apf_assign(k.upper, engine.current_date);
    if (previous_lower) apf_release(previous_lower);
    k.lower_state = LOWER_OPEN;
}

double signal_input(const FormulaNode& node) {
    return engine.signals ? engine.signals[node.input_index] : 0.0;
}

int proposition_input(const FormulaNode& node) {
    return engine.propositions ? engine.propositions[node.input_index] : 0;
}

} // namespace

// ---- known-interval steps ---------------------------------------------------------------------

int leaf_step(FormulaNode& node) {
    Elem& k = *node.known;
    Apf* now = engine.current_date;
    if (k.lower_state == LOWER_EMPTY) {
        Apf* origin = node.origin ? node.origin : now;
        if (apf_compare(origin, now) == APF_GREATER) return 0;
        set_known(k, origin, LOWER_CLOSED, now, 1);
        return 1;
    }
    advance_to_now(k);
    return 1;
}

int immediate_step(FormulaNode& node) {
    Elem& k = *node.known;
    if (k.lower_state == LOWER_EMPTY) {
        set_known(k, engine.current_date, LOWER_CLOSED, engine.current_date, 1);
        return 1;
    }
    advance_to_now(k);
    return 1;
}

int immediate_apply_step(FormulaNode& node) {
    Elem& k = *node.known;
    Apf* now = engine.current_date;
    if (k.lower_state == LOWER_EMPTY) {
        set_known(k, now, LOWER_CLOSED, now, 1);
        return 1;
    }
    const Elem& ci = *node.ci;
    apf_assign(k.lower, k.upper);
    k.lower_state = static_cast<uint8_t>(1 - k.upper_closed);
    // An immediate node's CI upper bound is 0: skip the addition (no temporary per step).
    Apf* upper = (!ci.upper || apf_is_zero(ci.upper)) ? now : apf_add(now, ci.upper);
    apf_assign(k.upper, upper);
    return 1;
}

// ---- truth recorder -----------------------------------------------------------------------------

void record_truth(FormulaNode& node, int truth) {
    const uint8_t v = truth != 0 ? 1 : 0;
    if (compact_form(node)) {
        node.previous_value = node.current_value;
        node.current_value = v;
        return;
    }
    node.previous_value = node.current_value;
    const bool was_true = node.current_value == 1; // unknown counts as false
    if (v) {
        if (was_true && node.result.last) {
            end_last_at_now(node.result, 1);
        } else {
            Elem e = now_interval();
            elem_list_append_copy(node.result, e);
        }
    } else if (was_true && node.result.last) {
        end_last_at_now(node.result, 0);
    }
    node.current_value = v;
}

// ---- propositions -----------------------------------------------------------------------------

void eval_proposition(FormulaNode& node) {
    if (!leaf_step(node)) return;
    record_truth(node, proposition_input(node));
}

// True only at the step dates where the input is set: each one is a single-date element.
void eval_event_proposition(FormulaNode& node) {
    if (!leaf_step(node)) return;
    const uint8_t v = proposition_input(node) != 0 ? 1 : 0;
    node.previous_value = v;
    node.current_value = v;
    if (v && !compact_form(node)) {
        Elem e = now_interval();
        elem_list_append_copy(node.result, e);
    }
}

// ---- signals ------------------------------------------------------------------------------------

void eval_signal(FormulaNode& node) {
    node.eval = compact_form(node) ? eval_signal_compact : eval_signal_full;
    node.eval(node);
}

void eval_signal_full(FormulaNode& node) {
    immediate_step(node);
    const double x = signal_input(node);
    ElemList& list = node.result;
    if (list.last) {
        if (slot_same(node.shape, 0, list.last->values, &x)) {
            end_last_at_now(list, 1);
            node.change_state = 0;
            return;
        }
        end_last_at_now(list, 0);
        node.change_state = 1;
    } else {
        node.change_state = 2;
    }
    Elem e = now_interval();
    elem_list_append_signal_value(node.result, node.shape, e, x);
}

// Two elements for the whole run: the value before the latest change, then the current one.
void eval_signal_compact(FormulaNode& node) {
    const double x = signal_input(node);
    ElemList& list = node.result;
    if (node.known->lower_state == LOWER_EMPTY || !list.last) {
        immediate_step(node);
        Elem e = now_interval();
        elem_list_append_signal_value(node.result, node.shape, e, x);
        elem_list_append_signal_value(node.result, node.shape, e, x);
        node.change_state = 2;
        return;
    }
    immediate_step(node);
    Elem* last = list.last;
    if (slot_same(node.shape, 0, last->values, &x)) {
        node.change_state = 0;
        return;
    }
    slot_copy(node.shape, 0, list.first->values, last->values);
    slot_copy(node.shape, 0, last->values, &x);
    apf_assign(last->lower, engine.current_date);
    apf_assign(last->upper, engine.current_date);
    last->lower_state = LOWER_CLOSED;
    last->upper_closed = 1;
    node.change_state = 1;
}

// ---- constants --------------------------------------------------------------------------------

void eval_valued_constant(FormulaNode& node) {
    immediate_step(node);
    ElemList& list = node.result;
    if (list.last) {
        end_last_at_now(list, 1);
        return;
    }
    Elem e = now_interval();
    elem_list_append_valued(e, list, node.shape, nullptr);
    double* slots = list.last->values;
    for (int k = 0; k < node.width; ++k) slots[k] = 0.0;
    const UserFunction* f = node.declaration;
    if (f && f->impl) f->impl(slots, node.name ? node.name : "", nullptr);
}

void eval_boolean_constant(FormulaNode& node) {
    immediate_step(node);
    if (node.current_value != 1) return;
    ElemList& list = node.result;
    if (list.last) {
        end_last_at_now(list, 1);
    } else {
        Elem e = now_interval();
        elem_list_append_copy(list, e);
    }
}

// ---- construction ----------------------------------------------------------------------------

FormulaNode* create_proposition(const char* name, int32_t index, const char* marker) {
    FormulaNode* n = create_node();
    n->kind = KIND_ATOM;
    n->input_index = index;
    bool event = marker && std::strcmp(marker, "^") == 0;
    if (event) {
        char buf[NODE_NAME_CHARS];
        std::snprintf(buf, sizeof buf, "%s^", name ? name : "");
        node_set_name(*n, buf);
        n->delayed = 1;
        n->eval = eval_event_proposition;
    } else {
        node_set_name(*n, name);
        n->eval = eval_proposition;
    }
    install_ci(*n, ci_present);
    if (index + 1 > engine.proposition_count) engine.proposition_count = index + 1;
    set_print(*n, PRINT_ATOM);
    return n;
}

FormulaNode* create_signal(int32_t index, const char* name, const TypeRecord* type) {
    FormulaNode* n = create_node();
    n->kind = KIND_ATOM;
    n->input_index = index;
    node_set_name(*n, name);
    const TypeRecord* types[1] = {type};
    set_values(*n, 1, types, type ? 1 : 0);
    install_ci(*n, ci_present);
    n->eval = eval_signal;
    if (index + 1 > engine.signal_count) engine.signal_count = index + 1;
    set_print(*n, PRINT_ATOM);
    return n;
}

FormulaNode* create_constant(const char* literal, const UserFunction* type) {
    FormulaNode* n = create_node();
    n->kind = KIND_ATOM;
    n->declaration = type;
    if (type) set_values(*n, type->result_width, type->result_types, type->result_width);
    install_ci(*n, ci_present);
    if (n->width > 0) {
        n->eval = eval_valued_constant;
        node_set_name(*n, literal);
    } else {
        // True when the low byte of the literal's integer is non-zero; stored as 0 or 1 so that
        // it never reads as the "unknown" code 2.
        long long v = literal ? std::strtoll(literal, nullptr, 10) : 0;
        uint8_t truth = (static_cast<unsigned long long>(v) & 0xFFu) != 0 ? 1 : 0;
        n->current_value = truth;
        node_set_name(*n, truth ? "true" : "false");
        n->eval = eval_boolean_constant;
    }
    set_print(*n, PRINT_ATOM);
    return n;
}

} // namespace pelidor
