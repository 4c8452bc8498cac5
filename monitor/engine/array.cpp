// Arrays whose components are all immediate: the values are the components' current values
// joined in component order, rebuilt whenever a component reports a change. Also the calculus
// interval of arrays: the intersection of the components' intervals, where components whose
// interval moves at every step are re-read at each evaluation.
#include "monitor/engine/atoms.hpp"
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/interval_rules.hpp"

namespace pelidor {

namespace {

// Copies the components' current values, one after another, into `slots` (node.width of them).
// A component without values yet contributes zeros.
void join_components(FormulaNode& node, double* slots) {
    // k counts slots across all components while i restarts for each one. Components of width 2
    // and 1 fill slots 0 and 1, then slot 2. The bound on k keeps writes inside the node's
    // payload.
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

// Appends first and fills afterwards: the values go directly into the payload of the new last
// element, so no scratch is needed.
void append_joined(FormulaNode& node) {
    Elem e = now_interval();
    elem_list_append_valued(e, node.result, node.shape, nullptr);
    join_components(node, node.result.last->values);
}

// Both bounds must exist as well, because the callers go on to compare or assign them.
bool ci_computed(const Elem& ci) {
    return ci.lower_state != LOWER_EMPTY && ci.lower && ci.upper;
}

// Copies only the interval. Assigning the whole Elem would also overwrite dst's payload and list
// pointers, and would bypass apf_assign for the bounds.
void copy_ci(Elem& dst, const Elem& src) {
    dst.lower_state = src.lower_state;
    apf_assign(dst.lower, src.lower);
    apf_assign(dst.upper, src.upper);
    dst.upper_closed = src.upper_closed;
}

} // namespace

// The form is fixed at the first evaluation; node.eval then points directly to it.
void eval_array(FormulaNode& node) {
    node.eval = compact_form(node) ? eval_array_compact : eval_array_full;
    node.eval(node);
}

void eval_array_full(FormulaNode& node) {
    if (node.known->lower_state == LOWER_EMPTY || !node.result.last) {
        immediate_step(node);
        // Code 2 marks the first values, as the signal evaluators do.
        node.change_state = 2;
        append_joined(node);
        return;
    }
    immediate_step(node);
    node.change_state = 0;
    ElemList& list = node.result;
    // The first component reporting a change passes its code on to the array. The components must
    // already have been evaluated for this step, otherwise their change_state would still describe
    // the previous one.
    for (mitl_ldc_elem* c = node.components->first; c; c = c->next) {
        if (c->node->change_state != 0) {
            node.change_state = c->node->change_state;
            break;
        }
    }
    // The last element extends to the current date either way; a change leaves that date out,
    // since the new element starts there.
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
        // Two separate elements are needed because later steps use list.first for the previous
        // values and list.last for the current ones.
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
        // Unlike the full form, which passes the component's code on, this one reports 1 for
        // whatever change it finds.
        if (comp.change_state != 0) node.change_state = 1;
        const Elem* last = comp.result.last;
        for (int i = 0; i < comp.width && k < node.width; ++i, ++k) {
            // The old value is saved before the new one replaces it, at every step and for
            // unchanged components too, so the first element holds the previous step's values.
            slot_copy(node.shape, k, previous + k, current + k);
            if (last) slot_copy(node.shape, k, current + k, last->values + i);
        }
    }
}

// Starts from the span, which add_array_component has built from the components with fixed
// intervals, and narrows it by those in refresh_components. If the span is empty, the first
// refreshed component is the starting point.
void ci_array(uint8_t first_time, FormulaNode& node) {
    Elem& ci = *node.ci;
    mitl_ldc_elem* rest = node.refresh_components ? node.refresh_components->first : nullptr;
    if (node.span && node.span->lower_state != LOWER_EMPTY) {
        copy_ci(ci, *node.span);
    } else if (rest) {
        const Elem& start = *rest->node->ci;
        rest = rest->next;
        // Without a usable starting interval the node keeps the one it has.
        if (!ci_computed(start)) return;
        copy_ci(ci, start);
    } else {
        return;
    }
    for (; rest; rest = rest->next) {
        const Elem& c = *rest->node->ci;
        // A component whose interval is not there yet puts no limit on the result.
        if (!ci_computed(c)) continue;
        // Lower ends are compared only on the first call, upper ends on every call.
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

// ---- construction ----------------------------------------------------------------------------

FormulaNode* create_array() {
    FormulaNode* n = create_node();
    n->kind = KIND_ARRAY;
    n->components = new mitl_ldc{};
    // Holds the subset of components that ci_array must read again; the components list holds them
    // all and fixes the slot order.
    n->refresh_components = new mitl_ldc{};
    n->span = new_interval_elem();
    n->ci_function = ci_array;
    n->eval = eval_array;
    set_print(*n, PRINT_ARRAY);
    return n;
}

namespace {

void copy_interval(Elem& dst, const Elem& src) {
    dst.lower_state = src.lower_state;
    apf_assign(dst.lower, src.lower);
    apf_assign(dst.upper, src.upper);
    dst.upper_closed = src.upper_closed;
}

} // namespace

// Returns 1 once the component is joined and 0 when it is refused. The check comes before any
// change, so a refused component leaves the array as it was.
int add_array_component(FormulaNode* array, FormulaNode* component) {
    if (!component->value_types || component->shape.ntypes <= 0) {
        engine_fail("\n<BR>\n<BR>Dimension of an array component must be > 0 !! \n<BR>\n<BR>",
                    FAILURE_STOP_MONITOR);
        return 0;
    }
    FormulaNode& a = *array;
    // Once the array is delayed, each component added later must keep its list.
    if (a.delayed) component->list_required = 1;
    if (component->delayed) {
        // Components added before the first delayed one were not marked at the time, so they are
        // marked now. The new component is not yet in this list.
        if (!a.delayed)
            for (mitl_ldc_elem* c = a.components->first; c; c = c->next) c->node->list_required = 1;
        a.delayed = 1;
        // Replaces the immediate evaluator set by create_array, and no later component switches it
        // back.
        a.eval = eval_array_delayed;
    }
    mitl_ldc_append(component, *a.components);
    if (component->ci_refresh) {
        a.ci_refresh = 1;
        mitl_ldc_append(component, *a.refresh_components);
    }
    // Adds one closed element at date zero to aux per component. The elements are all alike, so
    // prepending does not disturb any order.
    Elem zero{LOWER_CLOSED, 1, apf_zero, apf_zero, nullptr, nullptr, nullptr};
    elem_list_prepend_copy(a.aux, zero);
    // A fixed interval can be folded into the span once, here; moving ones are left to ci_array.
    if (!component->ci_refresh) {
        Elem& span = *a.span;
        const Elem& c = *component->ci;
        if (span.lower_state == LOWER_EMPTY) {
            copy_interval(span, c);
        } else if (c.lower_state != LOWER_EMPTY) {
            // Same rule as in ci_array: the later lower end and the earlier upper end win, and at
            // equal bounds the open end does.
            int lo = apf_compare(span.lower, c.lower);
            if (lo == APF_LESS) {
                apf_assign(span.lower, c.lower);
                span.lower_state = c.lower_state;
            } else if (lo == APF_EQUAL && c.lower_state < span.lower_state) {
                span.lower_state = c.lower_state;
            }
            int hi = apf_compare(span.upper, c.upper);
            if (hi == APF_GREATER) {
                apf_assign(span.upper, c.upper);
                span.upper_closed = c.upper_closed;
            } else if (hi == APF_EQUAL && c.upper_closed < span.upper_closed) {
                span.upper_closed = c.upper_closed;
            }
        }
        // The node's own interval follows the span at once, so it is up to date before ci_array
        // has run.
        copy_interval(*a.ci, span);
    }
    // Keeps the array above all its components: levels 0, 3 and 1 give at least 4.
    uint32_t next = component->level + 1;
    if (next > a.level) a.level = next;
    int ntypes = a.shape.ntypes + component->shape.ntypes;
    const TypeRecord** types = new const TypeRecord*[ntypes];
    // Earlier types keep their positions and the new ones follow, matching the order in which
    // join_components fills the slots.
    for (int i = 0; i < a.shape.ntypes; ++i) types[i] = a.value_types[i];
    for (int i = 0; i < component->shape.ntypes; ++i)
        types[a.shape.ntypes + i] = component->value_types[i];
    // Width and types grow together. The old width is read before the call replaces it, and the
    // temporary table lives only until the call returns.
    set_values(a, a.width + component->width, types, ntypes);
    delete[] types;
    return 1;
}

} // namespace pelidor
