// The create_* constructions of the formula node graph, called by the parser bottom-up.
#pragma once

#include "monitor/engine/node.hpp"

namespace pelidor {

// ---- Constructions ------------------------------------------------------------------------------
// Bounds arrive as doubles as written (past operators already reflected by the parser);
// closedness flags are bytes, 1 closed and 0 open. A construction that fails writes its
// message, reports it through the failure handler and returns null (the node it started stays
// on the all-nodes list for the teardown).
FormulaNode* create_node();
FormulaNode* create_proposition(const char* name, int32_t index, const char* marker); // "^"
FormulaNode* create_signal(int32_t index, const char* name, const TypeRecord* type);
FormulaNode* create_constant(const char* literal, const UserFunction* type);
FormulaNode* create_not(FormulaNode* operand);
FormulaNode* create_bool(FormulaNode* left, FormulaNode* right, int32_t code);
FormulaNode* create_offset(FormulaNode* operand, int32_t code, uint8_t lower_closed,
                           uint8_t upper_closed, double lower, double upper);
FormulaNode* create_front_op(int32_t code, FormulaNode* operand);
FormulaNode* create_until(uint8_t lower_closed, uint8_t upper_closed, FormulaNode* left,
                          FormulaNode* right, double lower, double upper);
FormulaNode* create_weak_until(uint8_t lower_closed, uint8_t upper_closed, FormulaNode* left,
                               FormulaNode* right, double lower, double upper);
// Window [b, c] of the past as written; stored negated and swapped: [-c, -b].
FormulaNode* create_since_bounded(int32_t kind, uint8_t opening_closed, uint8_t closing_closed,
                                  FormulaNode* left, FormulaNode* right, double b, double c);
FormulaNode* create_since_unbounded(int32_t kind, FormulaNode* left, uint8_t bound_closed,
                                    FormulaNode* right, double x);
FormulaNode* create_before(uint8_t closed, FormulaNode* operand, double x);
FormulaNode* create_value_at(FormulaNode* operand, double x);
FormulaNode* create_n(FormulaNode* operand, uint8_t lower_closed, uint8_t upper_closed,
                      double lower, double upper);
FormulaNode* create_n_cond(FormulaNode* operand, int32_t k, int32_t comparison,
                           uint8_t lower_closed, uint8_t upper_closed, double lower, double upper);
FormulaNode* create_n_range(FormulaNode* operand, uint8_t lower_closed, uint8_t upper_closed,
                            double i, double j, double lower, double upper);
FormulaNode* create_aggregate(FormulaNode* operand, uint8_t void_form, const UserFunction* f,
                              uint8_t lower_closed, uint8_t upper_closed, double lower,
                              double upper);
FormulaNode* create_aggregate_past(FormulaNode* operand, const UserFunction* f, uint8_t closed,
                                   double x);
FormulaNode* create_x(const UserFunction* f, FormulaNode* operand, double a, double b);
FormulaNode* create_placeholder(FormulaNode* operand);
FormulaNode* create_hash(FormulaNode* operand, const TypeRecord* type);
FormulaNode* create_lc_li(FormulaNode* operand, int32_t kind, const TypeRecord* type);
// Bits 0..31 of the mask select operand slots; bits beyond the operand's slots are ignored.
FormulaNode* create_select(FormulaNode* operand, uint32_t mask);
FormulaNode* create_apply(FormulaNode* operand, const UserFunction* f);
FormulaNode* create_apply_chain(ApplicationChain* chain, FormulaNode* operand);
FormulaNode* create_brackets(FormulaNode* operand, uint8_t lower_flag, uint8_t upper_flag);
FormulaNode* create_last(FormulaNode* operand);
FormulaNode* create_array();
// 1 when added; 0 (message written, monitor to stop) for a component without value types.
int add_array_component(FormulaNode* array, FormulaNode* component);

} // namespace pelidor
