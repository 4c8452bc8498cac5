// Arrays whose components are all immediate: the values are the components' current values
// joined in component order, rebuilt whenever a component reports a change. Also the calculus
// interval of arrays: the intersection of the components' intervals, where components whose
// interval moves at every step are re-read at each evaluation.
#include "monitor/engine/atoms.hpp"
#include "monitor/engine/interval_rules.hpp"

namespace pelidor {

namespace {

// Copies the components' current values, one after another, into `slots` (node.width of them).
// A component without values yet contributes zeros.
void join_components(FormulaNode& node, double* slots) {
    int k = 0;
    for (mitl_ldc_elem* c = node.components->first; c && k < node.width; c = c->next) {
        const FormulaNode& comp = *c->node;
        const Elem* last = comp.result.last;
        for (int i = 0; i < comp.width && k < node.width; ++i, ++k) {
            if (last)
                slot_copy(node.shape, k, slots + k, last->values + i);
            else
                slots[k] = 0.0;
        }
    }
}

void append_joined(FormulaNode& node) {
    Elem e = now_interval();
    elem_list_append_valued(e, node.result, node.shape, nullptr);
    join_components(node, node.result.last->values);
}

bool ci_computed(const Elem& ci) {
    return ci.lower_state != LOWER_EMPTY && ci.lower && ci.upper;
}

void copy_ci(Elem& dst, const Elem& src) {
    dst.lower_state = src.lower_state;
    apf_assign(dst.lower, src.lower);
    apf_assign(dst.upper, src.upper);
    dst.upper_closed = src.upper_closed;
}

} // namespace

void eval_array(FormulaNode& node) {
    node.eval = compact_form(node) ? eval_array_compact : eval_array_full;
    node.eval(node);
}

void eval_array_full(FormulaNode& node) {
    if (node.known->lower_state == LOWER_EMPTY || !node.result.last) {
        immediate_step(node);
        node.change_state = 2;
        append_joined(node);
        return;
    }
    immediate_step(node);
    node.change_state = 0;
    ElemList& list = node.result;
    for (mitl_ldc_elem* c = node.components->first; c; c = c->next) {
        if (c->node->change_state != 0) {
            node.change_state = c->node->change_state;
            break;
        }
    }
    apf_assign(list.last->upper, engine.current_date);
    if (node.change_state == 0) {
        list.last->upper_closed = 1;
        return;
    }
    list.last->upper_closed = 0;
    append_joined(node);
}

// Two elements for the whole run: the joined values of the previous step, then the current ones.
void eval_array_compact(FormulaNode& node) {
    ElemList& list = node.result;
    if (node.known->lower_state == LOWER_EMPTY || !list.last) {
        immediate_step(node);
        append_joined(node);
        append_joined(node);
        node.change_state = 2;
        return;
    }
    immediate_step(node);
    node.change_state = 0;
    double* previous = list.first->values;
    double* current = list.last->values;
    int k = 0;
    for (mitl_ldc_elem* c = node.components->first; c && k < node.width; c = c->next) {
        const FormulaNode& comp = *c->node;
        if (comp.change_state != 0) node.change_state = 1;
        const Elem* last = comp.result.last;
        for (int i = 0; i < comp.width && k < node.width; ++i, ++k) {
            slot_copy(node.shape, k, previous + k, current + k);
            if (last) slot_copy(node.shape, k, current + k, last->values + i);
        }
    }
}

void ci_array(uint8_t first_time, FormulaNode& node) {
    Elem& ci = *node.ci;
    mitl_ldc_elem* rest = node.refresh_components ? node.refresh_components->first : nullptr;
    if (node.span && node.span->lower_state != LOWER_EMPTY) {
        copy_ci(ci, *node.span);
    } else if (rest) {
        const Elem& start = *rest->node->ci;
        rest = rest->next;
        if (!ci_computed(start)) return;
        copy_ci(ci, start);
    } else {
        return;
    }
    for (; rest; rest = rest->next) {
        const Elem& c = *rest->node->ci;
        if (!ci_computed(c)) continue;
        if (first_time) {
            int lo = apf_compare(ci.lower, c.lower);
            if (lo == APF_LESS) {
                apf_assign(ci.lower, c.lower);
                ci.lower_state = c.lower_state;
            } else if (lo == APF_EQUAL && c.lower_state < ci.lower_state) {
                ci.lower_state = c.lower_state;
            }
        }
        int hi = apf_compare(ci.upper, c.upper);
        if (hi == APF_GREATER) {
            apf_assign(ci.upper, c.upper);
            ci.upper_closed = c.upper_closed;
        } else if (hi == APF_EQUAL && c.upper_closed < ci.upper_closed) {
            ci.upper_closed = c.upper_closed;
        }
    }
}

} // namespace pelidor
