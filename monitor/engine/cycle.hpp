// The evaluation cycle (preparation, one evaluation per step, detection bookkeeping, trimming,
// teardown), and node-taking forms of the list operations for the evaluators: they read the
// node's result list and value shape so that an evaluator never passes a mismatched width.
#pragma once

#include "monitor/engine/evaluators.hpp"
#include "monitor/engine/node.hpp"
#include "monitor/intervals/list_ops.hpp"

namespace pelidor {

// ---- Evaluation cycle ---------------------------------------------------------------------------
// Prepares the run after a successful parse: pools, hazard sets, evaluation list, active set,
// input tables, current date := start_date (counted; null means zero). Returns 1, or 0 after
// writing a message naming every node without an evaluator.
int engine_prepare(Apf* start_date);
// Sets bit k of every node reachable from the root (explicit stack).
void mark_hazard_dependencies(FormulaNode* root, int32_t k);
// Level lists, the written order and the evaluation list (operands first; with the sharing
// setting, twins share one evaluation), then clears the visited marks.
void build_evaluation_list();
// Sharing of structurally identical nodes over the written order (share.cpp): sets `same`,
// replaces operands by the nodes evaluated in their place and widens evaluated_for.
void share_identical_nodes();
// Undoes share_identical_nodes: every node evaluated itself, with its operands as written.
void unshare_nodes();
// First observation: every node of the evaluation list gets `origin` (counted) as its origin
// date, and the current date becomes it.
void engine_set_origin(Apf* origin);
// The current date becomes `date` (a variable-step observation), or the next step number.
void engine_advance_to(Apf* date);
void engine_next_step();
// Hazard k is detected: it leaves the active set and the pending count. Its state is kept by
// the caller (a root may serve several hazards, so nodes hold no detection state).
void engine_hazard_detected(int32_t k);
// After the detection pass: trims the lists, compacts the active set after removals and
// recycles the numbers released during the step.
void engine_end_step();
// Evaluates, in order, every node that some pending hazard depends on.
void evaluation_cycle();
// Takes hazard k out of the active set; sets engine.active_emptied when its entry empties.
void remove_hazard(int32_t k);
// Repairs skips and the first active entry after removals.
void compact_active_set();
// Removes the elements no consumer needs any more (garbage option only).
void trim_lists();
// Frees the run's data: input tables, every node and its lists, the active set, the node lists,
// the scratch lists, the current date; then apf_collect. Pools survive. Safe to call twice.
void engine_teardown();

// now + offset. Within the evaluation cycle each offset value is added once and its sum handed
// out again (the nodes of a formula share most of their calculus intervals' ends).
Apf* date_plus(Apf* offset);

// The current date of the evaluation ("now").
inline Apf* engine_now() {
    return engine.current_date;
}

// pending list -> node's result list, merging the junction only on equal values.
inline void pending_splice_valued(FormulaNode& node) {
    pending_splice_valued(node.result, node.shape);
}

// Valued copy of e with the node's width appended to `list` (slots copied by its value types).
inline ElemList& elem_list_append_valued(const Elem& e, ElemList& list, const FormulaNode& node,
                                         const double* values) {
    return elem_list_append_valued(e, list, node.shape, values);
}

inline void elem_list_append_valued_merge(ElemList& list, const FormulaNode& node, const Elem& e,
                                          const double* values) {
    elem_list_append_valued_merge(list, node.shape, e, values);
}

inline void elem_list_append_joined_values(const Elem& e, const FormulaNode& node, ElemList& list,
                                           const double* values_a, int count_a,
                                           const double* values_b, int count_b) {
    elem_list_append_joined_values(e, node.shape, list, values_a, count_a, values_b, count_b);
}

// Into the node's result list.
inline void elem_list_append_with_first_value(FormulaNode& node, const Elem& e,
                                              const double* new_value, const double* others) {
    elem_list_append_with_first_value(node.result, node.shape, e, new_value, others);
}

inline void elem_list_append_signal_value(FormulaNode& node, const Elem& e, double value) {
    elem_list_append_signal_value(node.result, node.shape, e, value);
}

// Gives every element of the node's result list back to the pool of its width.
inline void node_release_result(FormulaNode& node) {
    elem_list_release(node.result, node.width);
    node.needed = nullptr;
}

} // namespace pelidor
