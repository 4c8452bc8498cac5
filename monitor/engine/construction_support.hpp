// Steps every construction shares (node.cpp), for the constructions written next to their
// evaluators.
#pragma once

#include "monitor/engine/node.hpp"

namespace pelidor {

// Width-0 element with both bounds counted; lower state LOWER_EMPTY until given bounds.
Elem* new_interval_elem();
// Replaces the node's width and value types by a copy of `types` (ntypes entries).
void set_values(FormulaNode& n, int width, const TypeRecord* const* types, int ntypes);
// The operand's width and a copy of its value types.
void copy_values_of(FormulaNode& n, const FormulaNode& from);
// One operand; the level is one above it.
void set_unary(FormulaNode& n, FormulaNode* operand);
// Both operands; the level is one above the higher operand's.
void set_binary(FormulaNode& n, FormulaNode* left, FormulaNode* right);
// 1 when either operand recomputes its calculus interval at every evaluation.
uint8_t refresh_of(const FormulaNode* a, const FormulaNode* b = nullptr);
// The operands' result lists are read by this node: they keep them in compact mode.
void listed(FormulaNode* a, FormulaNode* b = nullptr);
// Operator bounds [lower, upper]. With zero_shared a bound written as 0 is apf_zero itself;
// equal bounds share one number.
Elem* make_bounds(uint8_t lower_closed, uint8_t upper_closed, double lower, double upper,
                  bool zero_shared);
// Installs the CI function and runs it once (first time).
void install_ci(FormulaNode& n, ci_fn fn);
// The construct the node prints as, with its printers.
void set_print(FormulaNode& n, PrintForm form);
// The "double" type of the symbol table; null when none is declared.
const TypeRecord* find_double();
// Toward zero, saturated to the 32-bit range; 0 for NaN.
int truncate_to_int(double v);

} // namespace pelidor
