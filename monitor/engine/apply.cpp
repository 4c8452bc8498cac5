// User-function applications and application chains. Immediate forms compute on the operand's
// current values at every step; the delayed form walks the operand's result list over the newly
// known span, piece by piece, and collects the results in the pending list before splicing them.
// Scratch payloads come from the element pool of the node's width and go back at once.
#include "monitor/engine/atoms.hpp"
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/interval_rules.hpp"
#include "monitor/intervals/list_ops.hpp"

namespace pelidor {

namespace {

// The same number goes in as slot count and as type count, just as the construction code does when
// it calls set_values.
ValueShape result_shape(const UserFunction& f) {
    return ValueShape{f.result_width, f.result_width, f.result_types};
}

// Recurses to the end of the chain first and applies the functions while unwinding, each one
// writing into its own link's buffer. For a chain written f, g, h, h reads the operand slots, g
// reads h's buffer and f reads g's. The returned pointer is therefore either `values` itself or
// some link's buffer.
const double* run_from(const ChainLink* link, const ChainLink* stop, const double* values,
                       const ValueShape* types, ValueShape* out_types, bool& stopped) {
    if (!link) {
        *out_types = types ? *types : ValueShape{};
        return values;
    }
    // Written order is outermost first: the innermost (last written) function runs first.
    const double* in = run_from(link->next, stop, values, types, out_types, stopped);
    // The stop link is not run. Setting the flag makes the links written before it hand the same
    // pointer back unchanged.
    if (stopped || link == stop) {
        stopped = true;
        return in;
    }
    const UserFunction* f = link->function;
    // A link with nothing to call passes its input on, and the shape in *out_types stays that of
    // the input.
    if (!f || !f->impl) return in;
    ValueShape in_types = *out_types;
    // The function must see the shape of its input, so *out_types takes the result's shape only
    // after the call.
    f->impl(link->buffer, in, f->nary ? &in_types : nullptr);
    *out_types = result_shape(*f);
    return link->buffer;
}

// The node's new values from the operand slots `in`, written into `out` (node.width slots).
void compute_values(FormulaNode& node, const FormulaNode& operand, const double* in, double* out) {
    // Zeros remain the result when the chain is empty or the function has no implementation.
    for (int k = 0; k < node.width; ++k) out[k] = 0.0;
    if (node.chain) {
        ValueShape types;
        run_chain(node, in, &operand.shape, nullptr, &types);
        // The outermost function runs last, so the chain's result is in the first link's buffer.
        // create_apply_chain took the node's width from this same function.
        const ChainLink* first = node.chain->first;
        if (!first) return;
        for (int k = 0; k < node.width; ++k) slot_copy(node.shape, k, out + k, first->buffer + k);
        return;
    }
    const UserFunction* f = node.declaration;
    if (f && f->impl) f->impl(out, in, f->nary ? &operand.shape : nullptr);
}

// The predicate's answer on the operand slots `in`: non-zero for true.
int compute_truth(FormulaNode& node, const FormulaNode& operand, const double* in) {
    // A double slot is only the storage here: a predicate leaves an int in its first bytes, which
    // the memcpy at the end reads back.
    double buffer[1] = {0.0};
    int truth = 0;
    if (node.chain) {
        const ChainLink* first = node.chain->first;
        if (!first || !first->function || !first->function->impl) return 0;
        ValueShape types;
        // Passing the first link as the stop yields the input of the outermost function without
        // running it. For p, f, g this runs g and then f, and p is then called on f's buffer with
        // the answer going to the local one.
        const double* before = run_chain(node, in, &operand.shape, first, &types);
        first->function->impl(buffer, before, first->function->nary ? &types : nullptr);
    } else {
        const UserFunction* f = node.declaration;
        if (!f || !f->impl) return 0;
        f->impl(buffer, in, f->nary ? &operand.shape : nullptr);
    }
    std::memcpy(&truth, buffer, sizeof truth);
    return truth;
}

// Null means the operand has no element yet; the immediate forms then leave their result
// untouched.
const double* current_values(const FormulaNode& operand) {
    return operand.result.last ? operand.result.last->values : nullptr;
}

void apply_boolean(FormulaNode& node) {
    // The known interval advances even when the operand has no values yet; in that case no truth
    // is recorded for the step.
    immediate_apply_step(node);
    const FormulaNode& operand = *node.first;
    const double* in = current_values(operand);
    if (!in) return;
    record_truth(node, compute_truth(node, operand, in));
}

// Keeps one element per stretch of equal values. With values 3, 3, 5 at dates 0, 1, 2, the element
// for 3 grows to date 1, then is closed open at 2, where a new element for 5 begins.
void apply_valued_full(FormulaNode& node) {
    immediate_apply_step(node);
    node.change_state = 0;
    const FormulaNode& operand = *node.first;
    const double* in = current_values(operand);
    if (!in) return;
    // The new values stay apart from the list until they have been compared with those of the last
    // element.
    Elem* scratch = elem_new(node.width);
    compute_values(node, operand, in, scratch->values);
    ElemList& list = node.result;
    Elem e = now_interval();
    if (!list.last) {
        node.change_state = 1;
        elem_list_append_valued(e, list, node.shape, scratch->values);
    } else {
        bool same = true;
        for (int k = 0; k < node.width && same; ++k)
            same = slot_same(node.shape, k, scratch->values + k, list.last->values + k);
        // The last element reaches the current date in both cases; only whether it includes that
        // date depends on the comparison.
        apf_assign(list.last->upper, engine.current_date);
        if (same) {
            list.last->upper_closed = 1;
        } else {
            node.change_state = 1;
            list.last->upper_closed = 0;
            elem_list_append_valued(e, list, node.shape, scratch->values);
        }
    }
    free_elem(scratch, node.width);
}

// Two elements for the whole run: the values of the previous step, then the current ones.
void apply_valued_compact(FormulaNode& node) {
    const FormulaNode& operand = *node.first;
    const double* in = current_values(operand);
    ElemList& list = node.result;
    // Later steps write through both list.first and list.last, so the first evaluation has to
    // append the same values twice to get two distinct elements.
    if (node.known->lower_state == LOWER_EMPTY || !list.last) {
        // Returning before the known step leaves the interval as it was, so the next evaluation
        // takes this branch again.
        if (!in) return;
        immediate_apply_step(node);
        Elem* scratch = elem_new(node.width);
        compute_values(node, operand, in, scratch->values);
        Elem e = now_interval();
        elem_list_append_valued(e, list, node.shape, scratch->values);
        elem_list_append_valued(e, list, node.shape, scratch->values);
        free_elem(scratch, node.width);
        node.change_state = 1;
        return;
    }
    immediate_apply_step(node);
    // immediate_apply_step derives the lower end from how the previous upper end was closed; here
    // it is open regardless.
    node.known->lower_state = LOWER_OPEN;
    node.change_state = 0;
    if (!in) return;
    Elem* scratch = elem_new(node.width);
    compute_values(node, operand, in, scratch->values);
    double* previous = list.first->values;
    double* current = list.last->values;
    for (int k = 0; k < node.width; ++k) {
        // The shift must come before the overwrite, and it happens even without a change. For 4,
        // 7, 7 the pair is (4, 7) after the second step and (7, 7) after the third.
        slot_copy(node.shape, k, previous + k, current + k);
        if (!slot_same(node.shape, k, scratch->values + k, current + k)) {
            node.change_state = 1;
            slot_copy(node.shape, k, current + k, scratch->values + k);
        }
    }
    free_elem(scratch, node.width);
    // Without a change the dates stay put, so the current element keeps the date of the latest
    // change.
    if (node.change_state) {
        apf_assign(list.last->lower, engine.current_date);
        apf_assign(list.last->upper, engine.current_date);
        list.last->lower_state = LOWER_CLOSED;
        list.last->upper_closed = 1;
    }
}

// Piece by piece over the operand's list within the newly known span.
void apply_delayed(FormulaNode& node) {
    if (!known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN)) return;
    FormulaNode& operand = *node.first;
    const Elem& w = *node.known;
    // Resumes at the element where the previous step stopped instead of walking the whole list
    // again.
    Elem* e = node.first_cursor ? node.first_cursor : operand.result.first;
    while (e && ends_before(*e, w)) e = e->next;
    // No element reaches the known span. The cursor stays on the last one, from which elements
    // added later can be reached.
    if (!e) {
        node.first_cursor = operand.result.last;
        note_needed(operand, node.first_cursor);
        return;
    }
    node.first_cursor = e;
    // The span lies entirely in a gap before this element, so there is nothing to compute, but the
    // element may matter to a later span.
    if (starts_after(*e, w)) {
        note_needed(operand, e);
        return;
    }
    ElemList& pending = pending_list();
    const bool valued = node.width > 0;
    Elem* scratch = valued ? elem_new(node.width) : nullptr;
    // The operand is constant on each element, so one call per element is enough. With the span
    // (2, 6] and elements [0, 3) and [3, 9], the pieces are (2, 3) and [3, 6], and the cursor ends
    // on the second element, which the next span may still overlap.
    for (; e; e = e->next) {
        Elem clip{};
        elem_intersect(w, clip, *e);
        // The list is in date order, so the first empty intersection ends the walk; the cursor has
        // not moved to that element.
        if (clip.lower_state == LOWER_EMPTY) break;
        node.first_cursor = e;
        if (valued) {
            compute_values(node, operand, e->values, scratch->values);
            elem_list_append_valued_merge(pending, node.shape, clip, scratch->values);
        } else if (compute_truth(node, operand, e->values)) {
            pending_append_merge(clip);
        }
    }
    if (valued) {
        free_elem(scratch, node.width);
        pending_splice_valued(node.result, node.shape);
    } else {
        pending_splice(node.result);
    }
    note_needed(operand, node.first_cursor);
}

} // namespace

// The result points into the operand's slots or a link's buffer, and the next run of the chain
// overwrites those buffers, so callers must copy or use it at once.
const double* run_chain(FormulaNode& node, const double* values, const ValueShape* types,
                        const ChainLink* stop, ValueShape* out_types) {
    ValueShape scratch;
    // run_from writes a shape unconditionally, so a local one stands in when the caller wants
    // none.
    ValueShape* out = out_types ? out_types : &scratch;
    bool stopped = false;
    if (!node.chain) {
        *out = types ? *types : ValueShape{};
        return values;
    }
    return run_from(node.chain->first, stop, values, types, out, stopped);
}

// Shares its body with eval_chain_boolean, because compute_truth itself tells a chain from a
// single function.
void eval_apply_boolean(FormulaNode& node) {
    apply_boolean(node);
}

void eval_chain_boolean(FormulaNode& node) {
    apply_boolean(node);
}

// Chooses the form at the first evaluation and replaces node.eval, so later steps go straight to
// the chosen evaluator.
void eval_apply_valued(FormulaNode& node) {
    node.eval = compact_form(node) ? eval_apply_valued_compact : eval_apply_valued_full;
    node.eval(node);
}

void eval_chain_valued(FormulaNode& node) {
    node.eval = compact_form(node) ? eval_chain_valued_compact : eval_chain_valued_full;
    node.eval(node);
}

void eval_apply_valued_full(FormulaNode& node) {
    apply_valued_full(node);
}

void eval_chain_valued_full(FormulaNode& node) {
    apply_valued_full(node);
}

void eval_apply_valued_compact(FormulaNode& node) {
    apply_valued_compact(node);
}

void eval_chain_valued_compact(FormulaNode& node) {
    apply_valued_compact(node);
}

void eval_apply_delayed(FormulaNode& node) {
    apply_delayed(node);
}

void eval_chain_delayed(FormulaNode& node) {
    apply_delayed(node);
}

// ---- construction ----------------------------------------------------------------------------

FormulaNode* create_apply(FormulaNode* operand, const UserFunction* f) {
    FormulaNode* n = create_node();
    n->kind = KIND_APPLY;
    set_unary(*n, operand);
    n->declaration = f;
    // A result width of zero marks a predicate and leads to the boolean evaluator below.
    if (f) set_values(*n, f->result_width, f->result_types, f->result_width);
    n->delayed = operand->delayed;
    n->ci_refresh = refresh_of(operand);
    install_ci(*n, ci_operand);
    // One delayed evaluator serves both kinds, since apply_delayed checks the width itself.
    if (operand->delayed)
        n->eval = eval_apply_delayed;
    else
        n->eval = n->width > 0 ? eval_apply_valued : eval_apply_boolean;
    set_print(*n, PRINT_APPLY);
    return n;
}

FormulaNode* create_apply_chain(ApplicationChain* chain, FormulaNode* operand) {
    FormulaNode* n = create_node();
    n->kind = KIND_APPLY;
    set_unary(*n, operand);
    n->chain = chain;
    // The first link is the outermost function, so it alone decides the width and types of the
    // node.
    const UserFunction* f = chain && chain->first ? chain->first->function : nullptr;
    if (f) set_values(*n, f->result_width, f->result_types, f->result_width);
    n->delayed = operand->delayed;
    n->ci_refresh = refresh_of(operand);
    install_ci(*n, ci_operand);
    if (operand->delayed)
        n->eval = eval_chain_delayed;
    else
        n->eval = n->width > 0 ? eval_chain_valued : eval_chain_boolean;
    set_print(*n, PRINT_CHAIN);
    return n;
}

} // namespace pelidor
