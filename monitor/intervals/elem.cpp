// Element pools, element lists and node-list cells. All pool state lives in one process-wide
// record; blocks are never returned to the system (they stay reachable from the block registry),
// so elements, payloads and cells circulate without system allocation once warmed up.
#include "monitor/intervals/elem.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pelidor {

namespace {

constexpr size_t ELEM_POOL_FIRST_GROWTH = 512;

struct ElemPool {
    Elem* first; // free elements; taken from and returned to the last end
    Elem* last;
    size_t growth;   // size of the next block
    int growths;     // blocks allocated so far
    size_t capacity; // elements ever allocated for this width
};

struct PoolState {
    ElemPool* pools = nullptr; // indexed by width
    int npools = 0;            // widths covered
    void** blocks = nullptr;   // every block ever allocated (elements and payloads)
    size_t nblocks = 0;
    size_t blocks_cap = 0;
    internal_failure_fn on_failure = nullptr; // null: write to standard output
    mitl_ldc cell_free;                       // freed cells; its count is not maintained
    size_t cells_allocated = 0;               // cells obtained from the system and not returned
    size_t cells_free = 0;                    // cells on cell_free
};

PoolState g;

void report_failure(const char* message) {
    if (g.on_failure) {
        g.on_failure(message);
    } else {
        std::fputs(message, stdout);
        std::fflush(stdout);
    }
}

void remember_block(void* block) {
    if (g.nblocks == g.blocks_cap) {
        size_t cap = g.blocks_cap ? g.blocks_cap * 2 : 64;
        void** grown = static_cast<void**>(std::realloc(g.blocks, cap * sizeof(void*)));
        g.blocks = grown;
        g.blocks_cap = cap;
    }
    g.blocks[g.nblocks++] = block;
}

void pool_grow(ElemPool& pool, int width) {
    size_t count = pool.growth;
    Elem* block = static_cast<Elem*>(std::calloc(count, sizeof(Elem)));
    remember_block(block);
    double* payload = nullptr;
    if (width > 0) {
        payload =
            static_cast<double*>(std::calloc(count * static_cast<size_t>(width), sizeof(double)));
        remember_block(payload);
    }
    for (size_t i = 0; i < count; ++i) {
        Elem& e = block[i];
        e.values = payload ? payload + i * static_cast<size_t>(width) : nullptr;
        e.prev = i > 0 ? &block[i - 1] : pool.last;
        e.next = i + 1 < count ? &block[i + 1] : nullptr;
    }
    if (pool.last)
        pool.last->next = &block[0];
    else
        pool.first = &block[0];
    pool.last = &block[count - 1];
    pool.capacity += count;
    pool.growths += 1;
    pool.growth *= 2;
}

ElemPool& pool_for(int width) {
    if (width >= g.npools) elem_pools_reserve(width);
    return g.pools[width];
}

// Takes the pool's last element without touching its bounds.
Elem* elem_take(int width) {
    ElemPool& pool = pool_for(width);
    if (!pool.last) pool_grow(pool, width);
    Elem* e = pool.last;
    unlink(pool, e);
    e->prev = nullptr;
    e->next = nullptr;
    e->lower_state = LOWER_EMPTY;
    if (width == 0) e->values = nullptr;
    return e;
}

// Counted store of both bounds of a freshly taken element. The new bounds are retained before
// the old ones (left over from the element's previous life) are released, so a bound that is
// held only by the recycled element itself survives being copied into it.
void store_bounds(Elem* e, Apf* lower, Apf* upper) {
    Apf* new_lower = nullptr;
    Apf* new_upper = nullptr;
    apf_assign(new_lower, lower);
    apf_assign(new_upper, upper);
    if (e->lower) apf_release(e->lower);
    if (e->upper) apf_release(e->upper);
    e->lower = new_lower;
    e->upper = new_upper;
}

} // namespace

internal_failure_fn set_internal_failure_handler(internal_failure_fn fn) {
    internal_failure_fn old = g.on_failure;
    g.on_failure = fn;
    return old;
}

void elem_pools_init() {
    if (!g.pools) elem_pools_reserve(0);
    apf_init();
}

void elem_pools_reserve(int largest_width) {
    if (largest_width < 0) largest_width = 0;
    int wanted = largest_width + 1;
    if (g.npools >= wanted) return;
    ElemPool* table = new ElemPool[static_cast<size_t>(wanted)];
    for (int w = 0; w < wanted; ++w) {
        if (w < g.npools)
            table[w] = g.pools[w];
        else
            table[w] = ElemPool{nullptr, nullptr, ELEM_POOL_FIRST_GROWTH, 0, 0};
    }
    delete[] g.pools;
    g.pools = table;
    g.npools = wanted;
}

void elem_pools_free_all() {
    mitl_ldc_free_cells();
    for (size_t i = 0; i < g.nblocks; ++i) std::free(g.blocks[i]);
    std::free(g.blocks);
    delete[] g.pools;
    const internal_failure_fn handler = g.on_failure;
    const size_t cells = g.cells_allocated; // cells still on some list stay counted
    g = PoolState{};
    g.on_failure = handler;
    g.cells_allocated = cells;
    apf_free_pools();
}

Elem* elem_new(int width) {
    Elem* e = elem_take(width);
    // Bounds of recycled list elements are released only now, so giving back a list is O(1).
    if (e->lower) {
        apf_release(e->lower);
        e->lower = nullptr;
    }
    if (e->upper) {
        apf_release(e->upper);
        e->upper = nullptr;
    }
    return e;
}

void free_elem(Elem* e, int width) {
    if (!e) {
        report_failure("\n<BR>Bug in free_elem ! try to free a NULL element!\n<BR>");
        return;
    }
    e->lower = nullptr;
    e->upper = nullptr;
    link_last(pool_for(width), e);
}

void recycle_elem(Elem* e, int width) {
    if (!e) {
        report_failure("\n<BR>Bug in free_elem ! try to free a NULL element!\n<BR>");
        return;
    }
    link_last(pool_for(width), e);
}

ElemPoolStats elem_pool_stats(int width) {
    ElemPoolStats s{0, 0, 0, 0, 0};
    if (width < 0 || width >= g.npools) return s;
    const ElemPool& pool = g.pools[width];
    for (const Elem* e = pool.first; e; e = e->next) ++s.free;
    s.capacity = pool.capacity;
    s.live = s.capacity - s.free;
    s.growths = pool.growths;
    s.next_growth = pool.growth;
    return s;
}

int elem_pools_widths() {
    return g.npools;
}

void elem_list_append_copy(ElemList& list, const Elem& e) {
    Elem* c = elem_take(0);
    c->lower_state = e.lower_state;
    store_bounds(c, e.lower, e.upper);
    c->upper_closed = e.upper_closed;
    link_last(list, c);
}

void elem_list_prepend_copy(ElemList& list, const Elem& e) {
    Elem* c = elem_take(0);
    c->lower_state = e.lower_state;
    store_bounds(c, e.lower, e.upper);
    c->upper_closed = e.upper_closed;
    link_first(list, c);
}

ElemList& elem_list_append_valued(const Elem& e, ElemList& list, const ValueShape& shape,
                                  const double* values) {
    Elem* c = elem_take(shape.width);
    c->lower_state = e.lower_state;
    store_bounds(c, e.lower, e.upper);
    c->upper_closed = e.upper_closed;
    if (values)
        for (int k = 0; k < shape.width; ++k) slot_copy(shape, k, c->values + k, values + k);
    link_last(list, c);
    return list;
}

ElemList& elem_list_release(ElemList& list, int width) {
    if (!list.first) return list;
    splice_last(pool_for(width), list);
    return list;
}

void mitl_ldc_append(FormulaNode* node, mitl_ldc& list) {
    if (!node) return;
    mitl_ldc_elem* cell = g.cell_free.last;
    if (cell) {
        unlink(g.cell_free, cell);
        --g.cells_free;
    } else {
        cell = new mitl_ldc_elem;
        ++g.cells_allocated;
    }
    cell->node = node;
    link_last(list, cell);
    list.count += 1;
}

void free_mitl_ldc_elem(mitl_ldc_elem* cell) {
    if (!cell) {
        report_failure("\n<BR>Bug in free_mitl_ldc_elem ! try to free a NULL element!\n<BR>");
        return;
    }
    link_last(g.cell_free, cell);
    ++g.cells_free;
}

void mitl_ldc_remove(mitl_ldc& list, mitl_ldc_elem* cell) {
    if (!cell) {
        free_mitl_ldc_elem(cell); // reports the bug
        return;
    }
    unlink(list, cell);
    list.count -= 1;
    free_mitl_ldc_elem(cell);
}

void mitl_ldc_release(mitl_ldc& list) {
    if (!list.first) return;
    size_t n = 0;
    for (mitl_ldc_elem* c = list.first; c; c = c->next) ++n;
    splice_last(g.cell_free, list);
    g.cells_free += n;
    list.count = 0;
}

void mitl_ldc_free_cells() {
    mitl_ldc_elem* c = g.cell_free.first;
    while (c) {
        mitl_ldc_elem* next = c->next;
        delete c;
        --g.cells_allocated;
        c = next;
    }
    g.cell_free = mitl_ldc{};
    g.cells_free = 0;
}

MitlLdcStats mitl_ldc_stats() {
    return MitlLdcStats{g.cells_allocated, g.cells_free};
}

} // namespace pelidor
