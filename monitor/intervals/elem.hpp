// Interval elements with exact bounds, ordered lists of them, the per-width element pools and
// the small node lists used by the node graph. Elements, payloads and cells are pooled and
// never returned to the system during a run.
#pragma once

#include "monitor/exact/apf.hpp"
#include "monitor/intervals/value_type.hpp"

#include <cstdint>

namespace pelidor {

enum : uint8_t { LOWER_OPEN = 0, LOWER_CLOSED = 1, LOWER_EMPTY = 2 };

struct Elem {
    uint8_t lower_state;  // LOWER_OPEN, LOWER_CLOSED or LOWER_EMPTY (no interval)
    uint8_t upper_closed; // 0 open, 1 closed
    Apf* lower;           // counted for list elements, borrowed for temporaries
    Apf* upper;
    double* values;       // width >= 1: slice of the pool's payload block; width 0: null
    Elem* prev;
    Elem* next;
};

// Ordered by date, earliest first; elements non-empty and pairwise disjoint. Owns its elements.
struct ElemList {
    Elem* first = nullptr;
    Elem* last = nullptr;
};

struct FormulaNode;

struct mitl_ldc_elem {
    FormulaNode* node;
    mitl_ldc_elem* prev;
    mitl_ldc_elem* next;
};

struct mitl_ldc {
    int32_t count = 0;
    mitl_ldc_elem* first = nullptr;
    mitl_ldc_elem* last = nullptr;
};

} // namespace pelidor
