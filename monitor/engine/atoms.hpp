// Leaves of the formula graph (propositions, signals, constants), user-function applications and
// chains, immediate arrays and the boolean connectives: the forms the selectors of node.hpp
// install, the shared truth recorder and the known-interval steps of these evaluators.
// Valued immediate nodes report through change_state whether their value moved at this step;
// boolean immediate nodes keep current/previous values and, unless compact, a list of true spans.
#pragma once

#include "monitor/engine/evaluators.hpp"
#include "monitor/engine/node.hpp"
#include "monitor/intervals/bounds.hpp"
#include "monitor/intervals/list_ops.hpp"

namespace pelidor {

// Records a boolean sampled at the current date: compact nodes (compact mode, not list-required)
// only shift current -> previous; others also extend or close their last true span.
void record_truth(FormulaNode& node, int truth);

// Known-interval steps. Each returns 1 when node.known holds this evaluation's span.
// Leaf: [origin, now] the first time (0 when origin is after now), then ]previous upper, now].
int leaf_step(FormulaNode& node);
// Immediate: [now, now] the first time, then ]previous upper, now].
int immediate_step(FormulaNode& node);
// Immediate application: [now, now] the first time, then from the previous upper bound (lower
// state 1 - its closedness) to now + CI upper.
int immediate_apply_step(FormulaNode& node);

// Whether the node keeps the compact form (compact mode on and no delayed parent reads its list).
inline bool compact_form(const FormulaNode& node) {
    return engine.compact_mode != 0 && !node.list_required;
}

// The forms installed by the selectors eval_signal, eval_apply_valued, eval_chain_valued and
// eval_array at their first call.
void eval_signal_full(FormulaNode& node);
void eval_signal_compact(FormulaNode& node);
void eval_apply_valued_full(FormulaNode& node);
void eval_apply_valued_compact(FormulaNode& node);
void eval_chain_valued_full(FormulaNode& node);
void eval_chain_valued_compact(FormulaNode& node);
void eval_array_full(FormulaNode& node);
void eval_array_compact(FormulaNode& node);

// Runs the node's application chain on `values` (the operand's slots, typed by `types` for n-ary
// functions) from the last written function back to, not including, the link `stop` (null: all
// of them). Returns the slots the next function reads: the buffer of the last function run, or
// `values` when none ran; *out_types receives their types (for an n-ary stop function).
const double* run_chain(FormulaNode& node, const double* values, const ValueShape* types,
                        const ChainLink* stop, ValueShape* out_types);

} // namespace pelidor
