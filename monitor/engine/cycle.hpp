// Node-taking forms of the list operations, for the evaluators: they read the node's result list
// and value shape so that an evaluator never passes a mismatched width. The evaluation cycle
// itself is declared with the node record (node.hpp).
#pragma once

#include "monitor/engine/node.hpp"
#include "monitor/intervals/list_ops.hpp"

namespace pelidor {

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
