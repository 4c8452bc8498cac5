// Interval elements with exact bounds, ordered lists of them, the per-width element pools and
// the small node lists used by the node graph. Elements, payloads and cells are pooled and
// never returned to the system during a run.
#pragma once

#include "monitor/exact/apf.hpp"
#include "monitor/intervals/value_type.hpp"

#include <cstddef>
#include <cstdint>

namespace pelidor {

enum : uint8_t { LOWER_OPEN = 0, LOWER_CLOSED = 1, LOWER_EMPTY = 2 };

struct Elem {
    uint8_t lower_state;  // LOWER_OPEN, LOWER_CLOSED or LOWER_EMPTY (no interval)
    uint8_t upper_closed; // 0 open, 1 closed
    Apf* lower;           // counted for list elements, borrowed for temporaries
    Apf* upper;
    double* values; // width >= 1: slice of the pool's payload block; width 0: null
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

// ---- Intrusive links ------------------------------------------------------------------------
// Every doubly linked list here (element lists, pools' free lists, node lists and their free
// cells) is a record with first and last over nodes with prev and next: one link and unlink.

template <class List, class Node>
inline void link_last(List& list, Node* n) {
    n->prev = list.last;
    n->next = nullptr;
    if (list.last)
        list.last->next = n;
    else
        list.first = n;
    list.last = n;
}

template <class List, class Node>
inline void link_first(List& list, Node* n) {
    n->prev = nullptr;
    n->next = list.first;
    if (list.first)
        list.first->prev = n;
    else
        list.last = n;
    list.first = n;
}

// Links n just before at, a node of the list.
template <class List, class Node>
inline void link_before(List& list, Node* at, Node* n) {
    n->next = at;
    n->prev = at->prev;
    if (at->prev)
        at->prev->next = n;
    else
        list.first = n;
    at->prev = n;
}

// Unlinks n from the list; n's own links are left as they were.
template <class List, class Node>
inline void unlink(List& list, Node* n) {
    if (n->prev)
        n->prev->next = n->next;
    else
        list.first = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        list.last = n->prev;
}

// Moves every node of `from` to the end of `to` in one splice; `from` is left empty.
template <class To, class From>
inline void splice_last(To& to, From& from) {
    if (!from.first) return;
    from.first->prev = to.last;
    if (to.last)
        to.last->next = from.first;
    else
        to.first = from.first;
    to.last = from.last;
    from.first = nullptr;
    from.last = nullptr;
}

inline bool elem_is_empty(const Elem& e) {
    return e.lower_state == LOWER_EMPTY;
}
inline bool elem_list_is_empty(const ElemList& l) {
    return l.first == nullptr;
}

// ---- Failure reporting ----------------------------------------------------------------------
// Internal inconsistencies (freeing a missing element or cell) are handed to this handler with
// the exact message; the lifecycle installs one that writes the report stream and stops the
// monitor. The default writes the message to standard output. A null handler restores the
// default. Returns the previous handler.
using internal_failure_fn = void (*)(const char* message);
internal_failure_fn set_internal_failure_handler(internal_failure_fn fn);

// ---- Element pools --------------------------------------------------------------------------
// One pool per width (payload doubles). Elements are taken from and returned to the pool's last
// end; a growth allocates a zero-filled block of `growth` elements (and their payloads) and
// doubles `growth`, from 512. The pool table is process-wide and only ever grows.

// Creates the table (width 0) and the exact-number module; later calls do nothing.
void elem_pools_init();
// Makes sure widths 0..largest_width have a pool; existing pools keep their elements and counts.
void elem_pools_reserve(int largest_width);
// Hands out an element of that width: links cleared, lower state LOWER_EMPTY, bounds left over
// from its previous life released (counted elements are only released here). The upper closed
// flag and the payload values are not reset.
Elem* elem_new(int width);
// Gives back a temporary (borrowed bounds): the bound pointers are forgotten, not released.
void free_elem(Elem* e, int width);
// Gives back a counted element taken off a list: bounds stay counted until its next elem_new.
void recycle_elem(Elem* e, int width);

// Pool figures for tests and benchmarks. Walks the free list: not for the hot path.
struct ElemPoolStats {
    size_t capacity;    // elements ever allocated for this width
    size_t free;        // elements on the free list
    size_t live;        // capacity - free: handed out and not given back
    int growths;        // block allocations so far
    size_t next_growth; // size of the next block
};
ElemPoolStats elem_pool_stats(int width); // all zero for a width without a pool
int elem_pools_widths();                  // number of widths the table covers
// Returns the element pools, the cells and the exact numbers' pools to the system; the next
// elem_pools_init starts afresh. Only once no run holds an element: for a module about to be
// unloaded after its last run's teardown.
void elem_pools_free_all();

// ---- Lists of elements ----------------------------------------------------------------------
// Appends (or prepends) a width-0 copy of e: lower state, upper closed flag, counted bounds.
void elem_list_append_copy(ElemList& list, const Elem& e);
void elem_list_prepend_copy(ElemList& list, const Elem& e);
// Appends a copy of e of the shape's width whose slots are copied from `values` (a row of
// 8-byte slots) by the shape's value types (a raw copy where a slot has no type).
ElemList& elem_list_append_valued(const Elem& e, ElemList& list, const ValueShape& shape,
                                  const double* values);
// Gives every element of the list back to the pool of that width in one splice (no walk: the
// bounds stay counted until each element is taken again) and empties the list.
ElemList& elem_list_release(ElemList& list, int width);

// ---- Node lists -----------------------------------------------------------------------------
// Appends a cell holding the node; a null node is not appended. Cells come from the cell free
// list's last end, or from the system when it is empty.
void mitl_ldc_append(FormulaNode* node, mitl_ldc& list);
// Puts a cell (already taken off its list) at the last end of the cell free list.
void free_mitl_ldc_elem(mitl_ldc_elem* cell);
// Unlinks a cell from its list (count - 1) and frees it.
void mitl_ldc_remove(mitl_ldc& list, mitl_ldc_elem* cell);
// Moves every cell of the list to the cell free list in one splice and empties the list.
void mitl_ldc_release(mitl_ldc& list);
// Teardown: returns every cell of the cell free list to the system.
void mitl_ldc_free_cells();

struct MitlLdcStats {
    size_t allocated; // cells obtained from the system and not yet returned to it
    size_t free;      // cells on the cell free list
};
MitlLdcStats mitl_ldc_stats();

} // namespace pelidor
