// The CI functions and evaluators the constructions install in the nodes, and the known-interval
// step they share.
#pragma once

#include "monitor/engine/node.hpp"

namespace pelidor {

// ---- General CI functions -----------------------------------------------------------------------
void ci_present(uint8_t first_time, FormulaNode& node);
void ci_operand(uint8_t first_time, FormulaNode& node);
void ci_window(uint8_t first_time, FormulaNode& node);
void ci_intersection(uint8_t first_time, FormulaNode& node);

// ---- Operator CI functions and evaluators -------------------------------------------------------
// Defined by the operator modules.
void ci_until(uint8_t first_time, FormulaNode& node);
void ci_weak_until(uint8_t first_time, FormulaNode& node);
void ci_since(uint8_t first_time, FormulaNode& node);
void ci_weak_since(uint8_t first_time, FormulaNode& node);
void ci_since_unbounded(uint8_t first_time, FormulaNode& node);
void ci_weak_since_unbounded(uint8_t first_time, FormulaNode& node);
void ci_front(uint8_t first_time, FormulaNode& node);
void ci_before(uint8_t first_time, FormulaNode& node);
void ci_brackets(uint8_t first_time, FormulaNode& node);
void ci_aggregate_void(uint8_t first_time, FormulaNode& node);
void ci_array(uint8_t first_time, FormulaNode& node);

// leaves, applications, immediate arrays
void eval_proposition(FormulaNode& node);
void eval_event_proposition(FormulaNode& node);
void eval_signal(FormulaNode& node);
void eval_valued_constant(FormulaNode& node);
void eval_boolean_constant(FormulaNode& node);
void eval_apply_delayed(FormulaNode& node);
void eval_apply_valued(FormulaNode& node);
void eval_apply_boolean(FormulaNode& node);
void eval_chain_delayed(FormulaNode& node);
void eval_chain_valued(FormulaNode& node);
void eval_chain_boolean(FormulaNode& node);
void eval_array(FormulaNode& node);
// boolean connectives
void eval_not(FormulaNode& node);
void eval_or(FormulaNode& node);
void eval_and(FormulaNode& node);
void eval_implies(FormulaNode& node);
// valued connectives, arrays, selections, placeholder
void eval_guarded_value(FormulaNode& node);         // left immediate, right valued
void eval_guarded_value_delayed(FormulaNode& node); // either operand delayed
void eval_dat(FormulaNode& node);
void eval_array_delayed(FormulaNode& node);
void eval_select(FormulaNode& node); // immediate operand (dispatcher)
void eval_select_delayed(FormulaNode& node);
void eval_placeholder(FormulaNode& node);
// until
void eval_until(FormulaNode& node);
void eval_until_from_zero(FormulaNode& node);
void eval_weak_until(FormulaNode& node);
void eval_weak_until_from_zero(FormulaNode& node);
// since
void eval_since(FormulaNode& node);
void eval_weak_since(FormulaNode& node);
void eval_since_to_zero(FormulaNode& node);
void eval_since_unbounded(FormulaNode& node);
void eval_weak_since_unbounded(FormulaNode& node);
void eval_since_unbounded_zero(FormulaNode& node);
// windows
void eval_window(FormulaNode& node);
void eval_globally(FormulaNode& node);
void eval_before(FormulaNode& node);
// values and aggregations
void eval_value_at(FormulaNode& node);
void eval_aggregate(FormulaNode& node);
void eval_aggregate_past_first(FormulaNode& node);
void eval_aggregate_past(FormulaNode& node);
void eval_x(FormulaNode& node);
// edges
void eval_top(FormulaNode& node);
void eval_top0(FormulaNode& node);
void eval_bot(FormulaNode& node);
void eval_bot1(FormulaNode& node);
void eval_top_immediate(FormulaNode& node);
void eval_top0_immediate(FormulaNode& node);
void eval_bot_immediate(FormulaNode& node);
void eval_bot1_immediate(FormulaNode& node);
// histories
void eval_last(FormulaNode& node);
void eval_hash(FormulaNode& node);
void eval_lc(FormulaNode& node);
void eval_li(FormulaNode& node);
void eval_brackets(FormulaNode& node);
void eval_brackets_immediate(FormulaNode& node);
// counting
void eval_count(FormulaNode& node);
void eval_count_condition(FormulaNode& node);

// ---- Needed marks ------------------------------------------------------------------------------
// Lowers the needed mark of `node` to e (garbage option only; null e ignored).
void note_needed(FormulaNode& node, Elem* e);

// ---- Known-interval step shared by the evaluators ----------------------------------------------
// First evaluation: recompute the CI (first-time 1) when the CI-refresh flag is set; an operand
// (first / second) without a known interval keeps the node unknown; else the candidate
// [origin + CI lower, now + CI upper] with the CI's flags becomes the known interval unless it
// is empty. While the node stays unknown each operand's first element is noted as needed
// (not when an operand is unknown and KSTEP_QUIET_WHEN_OPERAND_UNKNOWN is given).
// Later evaluations: recompute the upper side when refreshing; the window runs from the previous
// upper bound (lower flag 1 - previous upper flag) to now + CI upper (CI upper flag). When that
// window is empty (the upper end did not move on) the known interval is left as it was and the
// operands' first elements are noted as needed.
// Returns 1 when node.known holds this evaluation's window, 0 when there is none (the node
// stays unknown, or no new date was established).
enum : int { KSTEP_DEFAULT = 0, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN = 1 };
int known_interval_step(FormulaNode& node, int flags = KSTEP_DEFAULT);
// Forms the candidate [origin + CI lower, now + CI upper] into node.known; 1 when non-empty,
// else 0 with node.known left unknown (lower state 2).
int known_interval_candidate(FormulaNode& node);

} // namespace pelidor
