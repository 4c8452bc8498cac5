// Counting pieces of the N operators. During one evaluation the pending list holds a partition
// of the node's new known interval W into disjoint pieces in date order, each with a count:
// N keeps it as a double in the one slot of width-1 pieces, the conditional forms as an
// unsigned integer in width-0 pieces (read and written with count_piece_value and
// set_count_piece_value only). Counts live for one evaluation.
#pragma once

#include "monitor/engine/evaluators.hpp"
#include "monitor/engine/node.hpp"

#include <cstdint>

namespace pelidor {

// Counts one window image v (a non-empty part of W): adds 1.0 to every pending piece from v's
// lower bound to the end of the pending list, splitting the piece that contains v's lower bound.
// v's upper bound is not read: a count only grows towards the end of W. An empty pending list
// first receives a copy of the node's known interval carrying 0.0.
void count_merge(FormulaNode& node, const Elem& v);
// The same with integer counts in width-0 pieces; an empty pending list first receives a copy
// of w carrying 0.
void count_merge(const Elem& w, const Elem& v);
// Removes from the pending list every (width-0) piece whose count fails the condition: the
// unsigned range i <= count <= j for the range form, else the record's test against k.
void count_filter(const CountCondition& condition);
// Moves the pending (width-0) pieces one by one to the end of the result list; a piece that
// starts exactly where the last result element ends, one of the two ends closed there, extends
// that element instead and goes back to the pool. The pending list is left empty.
void splice_merging(ElemList& result);

// The integer count a width-0 pending piece carries.
uint32_t count_piece_value(const Elem& piece);
void set_count_piece_value(Elem& piece, uint32_t count);

} // namespace pelidor
