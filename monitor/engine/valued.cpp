// Valued connectives, arrays and selections: the value guarded by a condition (p & x), the
// duration D@, arrays with delayed components, the selection J of value slots and the sample
// placeholder inside X. Every result element carries its slots in its payload, copied slot by
// slot by the value types. Delayed forms read their operands' lists from cursors that only move
// forward and mark the elements they will read again as needed; immediate forms read the
// operands' latest values (the payload of their last element).
#include "monitor/engine/atoms.hpp"
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/interval_rules.hpp"
#include "monitor/exact/time_scale.hpp"

namespace pelidor {

namespace {

// Selections name at most 32 slots (one bit of the mask each).
constexpr int MAX_SELECTED = 32;

bool window_valid(const Elem& w) {
    return !empty(w) && is_proper(w);
}

// Moves both cursors onto the window w; false (the needed marks noted) when either operand has
// nothing in it, or w holds no date.
bool meet_window(FormulaNode& node, const Elem& w, Elem*& p, Elem*& q) {
    bool ex_p = false, ex_q = false;
    p = advance_cursor(*node.first, node.first_cursor, w, ex_p);
    q = advance_cursor(*node.second, node.second_cursor, w, ex_q);
    if (ex_p || ex_q || !window_valid(w)) {
        note_cursors(node);
        return false;
    }
    return true;
}

bool unknown(const FormulaNode& n) {
    return n.known->lower_state == LOWER_EMPTY;
}

// Slots of a and b all equal by the node's value types.
bool values_equal(const FormulaNode& node, const double* a, const double* b) {
    for (int k = 0; k < node.width; ++k)
        if (!slot_same(node.shape, k, a + k, b + k)) return false;
    return true;
}

// ---- guarded value -----------------------------------------------------------------------------

// Immediate form: the right operand's value at the dates where the condition holds. The node's
// own current value records whether its last element is still open-ended (the condition held at
// the previous evaluation with a value to carry), so a condition that never reports a previous
// value (a true constant) still yields one growing element.
void guarded_immediate(FormulaNode& node) {
    FormulaNode& left = *node.first;
    FormulaNode& right = *node.second;
    if (unknown(node) && (unknown(left) || unknown(right))) return;
    immediate_step(node);
    const Elem* source = right.result.last;
    const bool holds = left.current_value == 1 && source;
    const bool held = node.current_value == 1 && node.result.last;
    ElemList& list = node.result;
    Elem now = now_interval();
    node.change_state = 0;
    if (holds && !held) {
        node.change_state = list.last ? 1 : 2;
        elem_list_append_valued(now, list, node.shape, source->values);
    } else if (holds) {
        // A new value starts a new element at now; an unchanged one extends the last.
        if (values_equal(node, list.last->values, source->values)) {
            end_last_at_now(list, 1);
        } else {
            node.change_state = 1;
            end_last_at_now(list, 0);
            elem_list_append_valued(now, list, node.shape, source->values);
        }
    } else if (held) {
        node.change_state = 1;
        end_last_at_now(list, 0);
    }
    node.previous_value = node.current_value;
    node.current_value = holds ? 1 : 0;
}

// Delayed form: the conjunction's merge-join, each piece carrying the right element's values.
void guarded_delayed(FormulaNode& node) {
    if (!binary_window(node)) return;
    const Elem& w = *node.known;
    Elem *p, *q;
    if (!meet_window(node, w, p, q)) return;
    ElemList& pending = pending_list();
    intersect_operands(node, w, p, q, [&](const Elem& piece, const Elem& carrier) {
        elem_list_append_valued(piece, pending, node.shape, carrier.values);
    });
    pending_splice_valued(node.result, node.shape);
    note_cursors(node);
}

// ---- D@ ----------------------------------------------------------------------------------------

// Appends r's part within the window as one piece carrying `duration`. A piece never reaches
// back into what the list already holds: a right element that keeps growing over several steps
// (or that meets several left elements) continues the list instead of overlapping it.
void dat_append(FormulaNode& node, const Elem& rw, double duration) {
    ElemList& list = node.result;
    Elem piece = rw;
    if (const Elem* last = list.last) {
        if (bound_before(piece.lower, last->upper,
                         closed(piece.lower_state) & last->upper_closed)) {
            Elem after{};
            make_interval(piece.upper, last->upper, after, 1 - last->upper_closed,
                          piece.upper_closed);
            piece = after;
        }
    }
    elem_list_append_valued_merge(list, node.shape, piece, &duration);
}

void dat(FormulaNode& node) {
    if (!known_interval_step(node)) return;
    const Elem& w = *node.known;
    Elem *l, *r;
    if (!meet_window(node, w, l, r)) return;
    // Right elements lead: each piece is a right element's part within the window. A right
    // element reaching beyond a left one (or to the same bound, closed) may meet the next left one
    // too; the left cursor follows the elements that yielded a piece.
    const WalkRules rules{.b_cursor_on_piece = true, .open_tie_moves_a = true};
    intersect_walk(w, r, l, node.second_cursor, node.first_cursor, rules,
                   [&](const Elem&, const Elem& rw, const Elem& re, const Elem& le) {
                       dat_append(node, rw,
                                  time_span_value(apf_to_double(apf_sub(re.upper, le.lower))));
                   });
    note_cursors(node);
}

// ---- delayed arrays ----------------------------------------------------------------------------

// The auxiliary list holds one element per component (added at its front, so the last one
// belongs to the first component); each keeps its component's cursor in its payload pointer,
// which width-0 elements do not otherwise use.
Elem* aux_cursor(const Elem* slot) {
    return slot ? reinterpret_cast<Elem*>(slot->values) : nullptr;
}
void set_aux_cursor(Elem* slot, Elem* cursor) {
    if (slot) slot->values = reinterpret_cast<double*>(cursor);
}

// Joins the pieces from `a` (count_a slots each) with the elements of `b` from its cursor
// (count_b slots each), within the window, into the pending list: for every overlapping pair
// the intersection carries a's values followed by b's. Returns the last b element used, or null.
Elem* join_into_pending(FormulaNode& node, const Elem& w, Elem* a, int count_a, Elem* b,
                        int count_b) {
    ElemList& pending = pending_list();
    Elem* a_used = nullptr;
    Elem* used = nullptr;
    intersect_walk(w, a, b, a_used, used, WalkRules{.b_cursor_on_piece = true},
                   [&](const Elem& piece, const Elem&, const Elem& ae, const Elem& be) {
                       elem_list_append_joined_values(piece, node.shape, pending, ae.values,
                                                      count_a, be.values, count_b);
                   });
    return used;
}

void mark_components(FormulaNode& node, bool reset) {
    Elem* slot = node.aux.last;
    for (mitl_ldc_elem* c = node.components->first; c; c = c->next) {
        FormulaNode& comp = *c->node;
        if (reset) set_aux_cursor(slot, nullptr);
        Elem* cursor = aux_cursor(slot);
        note_needed(comp, cursor ? cursor : comp.result.first);
        if (slot) slot = slot->prev;
    }
}

void array_delayed(FormulaNode& node) {
    if (!node.components || !node.components->first) return;
    if (unknown(node)) {
        for (mitl_ldc_elem* c = node.components->first; c; c = c->next) {
            if (unknown(*c->node)) {
                mark_components(node, true);
                return;
            }
        }
    }
    if (!known_interval_step(node) || !window_valid(*node.known)) {
        mark_components(node, unknown(node));
        return;
    }
    const Elem& w = *node.known;

    // Every component positions its cursor; one with nothing in the window empties the join.
    bool empty_join = false;
    Elem* slot = node.aux.last;
    for (mitl_ldc_elem* c = node.components->first; c; c = c->next) {
        Elem* cursor = aux_cursor(slot);
        bool exhausted = false;
        advance_cursor(*c->node, cursor, w, exhausted);
        set_aux_cursor(slot, cursor);
        if (exhausted) empty_join = true;
        if (slot) slot = slot->prev;
    }

    if (!empty_join) {
        ElemList local{};
        ElemList& scratch = engine.scratch ? *engine.scratch : local;
        ElemList& pending = pending_list();
        mitl_ldc_elem* c = node.components->first;
        slot = node.aux.last;
        // The first component seeds the join; alone, it is the array.
        FormulaNode& first = *c->node;
        Elem* first_slot = slot;
        int accumulated = first.width;
        c = c->next;
        slot = slot ? slot->prev : nullptr;
        if (!c) {
            Elem* used = nullptr;
            for (Elem* e = aux_cursor(first_slot) ? aux_cursor(first_slot) : first.result.first;
                 e && !starts_after(*e, w); e = e->next) {
                Elem piece{};
                elem_intersect(w, piece, *e);
                if (piece.lower_state == LOWER_EMPTY) continue;
                elem_list_append_joined_values(piece, node.shape, pending, e->values, first.width,
                                               nullptr, 0);
                used = e;
            }
            if (used) set_aux_cursor(first_slot, used);
        } else {
            FormulaNode& second = *c->node;
            Elem* a0 = aux_cursor(first_slot) ? aux_cursor(first_slot) : first.result.first;
            Elem* b0 = aux_cursor(slot) ? aux_cursor(slot) : second.result.first;
            Elem* used_b = join_into_pending(node, w, a0, first.width, b0, second.width);
            if (used_b) set_aux_cursor(slot, used_b);
            // The first component's cursor: its last element meeting the window.
            Elem* used_a = nullptr;
            for (Elem* e = a0; e && !starts_after(*e, w); e = e->next) {
                Elem piece{};
                elem_intersect(w, piece, *e);
                if (piece.lower_state != LOWER_EMPTY) used_a = e;
            }
            if (used_a) set_aux_cursor(first_slot, used_a);
            accumulated += second.width;
            c = c->next;
            slot = slot ? slot->prev : nullptr;
            for (; c; c = c->next, slot = slot ? slot->prev : nullptr) {
                FormulaNode& comp = *c->node;
                scratch = pending;
                pending = ElemList{};
                Elem* b = aux_cursor(slot) ? aux_cursor(slot) : comp.result.first;
                Elem* used = join_into_pending(node, w, scratch.first, accumulated, b, comp.width);
                if (used) set_aux_cursor(slot, used);
                accumulated += comp.width;
                elem_list_release(scratch, node.width);
            }
        }
        pending_splice_valued(node.result, node.shape);
    }
    mark_components(node, false);
}

// ---- selection ---------------------------------------------------------------------------------

// Slot i of the result is slot selection[i] of `source` (a slot the operand lacks reads 0).
void select_slots(const FormulaNode& node, const double* source, int source_width, double* out) {
    for (int i = 0; i < node.selection_count && i < MAX_SELECTED; ++i) {
        const int k = node.selection[i];
        if (k < source_width)
            slot_copy(node.shape, i, out + i, source + k);
        else
            out[i] = 0.0;
    }
}

// List form over an immediate operand: a selected value holds from the step at which it is read
// until the step at which it changes, as the operand's own values do.
void eval_select_list(FormulaNode& node) {
    FormulaNode& op = *node.first;
    const Elem* source = op.result.last;
    ElemList& list = node.result;
    double values[MAX_SELECTED];
    if (unknown(node) || !list.last) {
        if (!source) return;
        immediate_step(node);
        select_slots(node, source->values, op.width, values);
        Elem now = now_interval();
        elem_list_append_valued(now, list, node.shape, values);
        node.change_state = 2;
        return;
    }
    immediate_step(node);
    node.change_state = 0;
    if (source) {
        select_slots(node, source->values, op.width, values);
        if (!values_equal(node, list.last->values, values)) node.change_state = 1;
    }
    if (node.change_state == 0) {
        end_last_at_now(list, 1);
        return;
    }
    end_last_at_now(list, 0);
    Elem now = now_interval();
    elem_list_append_valued(now, list, node.shape, values);
}

// Compact form: two elements for the whole run, the value before the latest change and the
// current one (both bounds of the current one at the date of that change).
void eval_select_compact(FormulaNode& node) {
    FormulaNode& op = *node.first;
    const Elem* source = op.result.last;
    ElemList& list = node.result;
    double values[MAX_SELECTED];
    if (unknown(node) || !list.last) {
        if (!source) return;
        immediate_step(node);
        select_slots(node, source->values, op.width, values);
        Elem now = now_interval();
        elem_list_append_valued(now, list, node.shape, values);
        elem_list_append_valued(now, list, node.shape, values);
        node.change_state = 2;
        return;
    }
    immediate_step(node);
    node.change_state = 0;
    if (!source) return;
    select_slots(node, source->values, op.width, values);
    Elem& current = *list.last;
    if (values_equal(node, current.values, values)) return;
    node.change_state = 1;
    Elem& previous = *list.first;
    for (int k = 0; k < node.width; ++k) {
        slot_copy(node.shape, k, previous.values + k, current.values + k);
        slot_copy(node.shape, k, current.values + k, values + k);
    }
    apf_assign(current.lower, engine.current_date);
    apf_assign(current.upper, engine.current_date);
}

// Delayed form: the selected slots of each operand piece within the new window.
void select_delayed(FormulaNode& node) {
    if (!known_interval_step(node)) return;
    FormulaNode& op = *node.first;
    const Elem& w = *node.known;
    Elem* e = node.first_cursor ? node.first_cursor : op.result.first;
    while (e && ends_before(*e, w)) e = e->next;
    if (!e) {
        node.first_cursor = op.result.last;
        note_needed(op, node.first_cursor);
        return;
    }
    node.first_cursor = e;
    if (starts_after(*e, w)) {
        note_needed(op, e);
        return;
    }
    ElemList& pending = pending_list();
    double values[MAX_SELECTED];
    for (; e; e = e->next) {
        Elem clip{};
        elem_intersect(w, clip, *e);
        if (clip.lower_state == LOWER_EMPTY) break;
        node.first_cursor = e;
        select_slots(node, e->values, op.width, values);
        elem_list_append_valued_merge(pending, node.shape, clip, values);
    }
    pending_splice_valued(node.result, node.shape);
    note_needed(op, node.first_cursor);
}

// ---- placeholder -------------------------------------------------------------------------------

// One sample per evaluation: the previous sample ends at now (open) and [now, now] carries the
// operand's latest values.
void placeholder(FormulaNode& node) {
    FormulaNode& op = *node.first;
    ElemList& list = node.result;
    if (!list.last && unknown(op)) return;
    immediate_step(node);
    if (list.last && apf_compare(list.last->lower, engine.current_date) == APF_LESS)
        end_last_at_now(list, 0);
    const Elem* source = op.result.last;
    if (!source) return;
    if (list.last && apf_compare(list.last->upper, engine.current_date) == APF_EQUAL &&
        list.last->upper_closed)
        return; // already sampled at this date
    Elem now = now_interval();
    elem_list_append_valued(now, list, node.shape, source->values);
}

} // namespace

void eval_guarded_value(FormulaNode& node) {
    guarded_immediate(node);
}

void eval_guarded_value_delayed(FormulaNode& node) {
    guarded_delayed(node);
}

void eval_dat(FormulaNode& node) {
    dat(node);
}

void eval_array_delayed(FormulaNode& node) {
    array_delayed(node);
}

void eval_select(FormulaNode& node) {
    node.eval = compact_form(node) ? eval_select_compact : eval_select_list;
    node.eval(node);
}

void eval_select_delayed(FormulaNode& node) {
    select_delayed(node);
}

void eval_placeholder(FormulaNode& node) {
    placeholder(node);
}

// ---- construction ----------------------------------------------------------------------------

FormulaNode* create_select(FormulaNode* operand, uint32_t mask) {
    FormulaNode* n = create_node();
    n->kind = KIND_SELECT;
    set_unary(*n, operand);
    // Only slots the operand carries can be selected: a bit beyond them is ignored.
    const TypeRecord* types[32];
    uint8_t picked[32];
    int count = 0;
    for (int k = 0; k < 32; ++k) {
        if (!(mask & (uint32_t{1} << k))) continue;
        if (k >= operand->shape.ntypes) continue;
        types[count] = operand->value_types[k];
        picked[count] = static_cast<uint8_t>(k);
        ++count;
    }
    set_values(*n, count, types, count);
    if (count > 0) {
        n->selection = new uint8_t[count];
        std::memcpy(n->selection, picked, static_cast<size_t>(count));
    }
    n->selection_count = count;
    n->delayed = operand->delayed;
    n->ci_refresh = refresh_of(operand);
    install_ci(*n, ci_operand);
    n->eval = operand->delayed ? eval_select_delayed : eval_select;
    set_print(*n, PRINT_SELECT);
    return n;
}

FormulaNode* create_placeholder(FormulaNode* operand) {
    FormulaNode* n = create_node();
    n->kind = KIND_PLACEHOLDER;
    n->first = operand;
    n->level = operand->level;
    copy_values_of(*n, *operand);
    node_set_name(*n, operand->name);
    apf_assign(n->ci->lower, apf_zero);
    apf_assign(n->ci->upper, apf_zero);
    n->ci->lower_state = LOWER_CLOSED;
    n->ci->upper_closed = 1;
    n->eval = eval_placeholder;
    set_print(*n, PRINT_PLACEHOLDER);
    return n;
}

} // namespace pelidor
