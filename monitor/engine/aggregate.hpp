// Combining valued pieces with a node's aggregation function, shared by the operators that fold
// the values of an operand's pieces over windows of dates (A, A0, A over ]-oo, x]) and usable
// by the counting and history operators.
#pragma once

#include "monitor/engine/evaluators.hpp"
#include "monitor/engine/node.hpp"

namespace pelidor {

// Combines one piece into the pending list with the node's aggregation step. `piece` gives the
// dates (its payload is not read), `values` the operand piece's slots. The pending list holds
// disjoint pieces of the node's width in date order; pieces must arrive with lower and upper
// bounds not before those already there. Afterwards every date carries the combination, in
// arrival order, of the values of exactly the pieces that covered it. Does nothing when the
// node has no aggregation function.
void aggregate_merge(FormulaNode& node, const Elem& piece, const double* values);

// Moves the pending pieces, in order, to the end of the node's result list: a piece extends the
// last result element when it starts exactly where that one ends (one side closed) with equal
// values, otherwise a copy is appended. The pending pieces go back to the pool of the node's
// width; the pending list is empty afterwards.
void aggregate_flush(FormulaNode& node);

} // namespace pelidor
