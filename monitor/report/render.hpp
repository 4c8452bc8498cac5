// Rendering of formulas, intervals and validity listings into the HTML reports.
// Every formula node prints itself through the two printers its construction copied from
// printer_table: the formula printer (the node with its operands, in one of a few layouts) and
// the operator printer (the operator with its parameters). report_install_printers fills the
// table; it runs once by static initialisation of this module and may be called again at will.
//
// Streams: every function taking a stream accepts the report stream itself or null for it;
// text for the report stream goes through report_write, so that a failing report file falls
// back to the standard output instead of being written after it was closed. Any other stream
// is written as given (failures are counted, see report_stream.hpp).
#pragma once

#include "monitor/engine/node.hpp"

#include <cstdio>

namespace pelidor {

// Fills printer_table with the formula and operator printers of every construct. Idempotent.
void report_install_printers();

// Writes text into `out` (null or the report stream: the report stream with its fall-back).
void render_write(std::FILE* out, const char* text);
void render_printf(std::FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The node's reference text: its name (a link to its verbose anchor while the listing counter
// is positive, else plain), or its whole formula when it has no name.
void write_reference(std::FILE* out, const FormulaNode& node);
// The node with its operands (its formula printer).
void write_formula(std::FILE* out, const FormulaNode& node);
// The operator with its parameters (its operator printer); nothing for atoms and arrays.
void write_operator(std::FILE* out, const FormulaNode& node);

// One interval element, with its values when `shape` carries value types.
void write_interval(std::FILE* out, const Elem& element, const ValueShape& shape);
// The node's result list, or "No intervals for this formula".
void write_element_list(std::FILE* out, const FormulaNode& node);

// The validity paragraph of one formula, into the report stream. Sets the node's visited mark.
void write_formula_validity(FormulaNode* node);
// The verbose listing of a formula and every sub-formula below it, with anchors. Sets visited
// marks; `root_hazard_name` names the root's anchor when the root has no name of its own (null:
// the node's hazard name).
void write_subformula_listing(std::FILE* out, FormulaNode* node,
                              const char* root_hazard_name = nullptr);
// Clears the visited marks left by the two walks above, below and including `node`.
void clear_report_marks(FormulaNode* node);

} // namespace pelidor
