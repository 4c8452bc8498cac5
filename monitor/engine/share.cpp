// Structurally identical sub-formulas are evaluated once. The same formula written in several
// hazards or aliases gives several nodes with the same operator, bounds and operands; all but
// the first met (in the written order, operands first) become twins: they are left out of the
// evaluation list and read the first one's lists, intervals and values. A node's identity is
// what it evaluates: kind, evaluator, CI function, printers' construct, bounds, value types,
// declaration and the nodes evaluated in place of its operands. Names, hazard names,
// descriptions and the operands as written stay with every node, so reports are unchanged.
//
// A shared node serves every reader of each twin: its hazard set for the evaluation cycle is
// the union of theirs, and the needed marks of all readers land on it, so trimming keeps what
// the slowest reader still needs. That is why a verbose listing with trimming (where each
// sub-formula shows the list its own readers left) is run without sharing (monitor.cpp).
// Sharing is decided once the graph is whole, at engine_prepare: parents set flags on their
// operands and arrays take components after construction.
#include "monitor/engine/cycle.hpp"
#include "monitor/engine/node.hpp"

#include <cstring>
#include <unordered_map>

namespace pelidor {
namespace {

uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

uint64_t bits_of(const void* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

uint64_t bits_of(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

uint64_t hash_number(const Apf* a) {
    return a ? bits_of(apf_to_double(a)) : 1;
}

// X drives its own placeholder: both are evaluated as written.
bool shareable(const FormulaNode& n) {
    return n.eval && n.kind != KIND_X && n.kind != KIND_PLACEHOLDER;
}

uint64_t hash_of(const FormulaNode& n) {
    uint64_t h = static_cast<uint64_t>(n.kind);
    h = mix(h, bits_of(reinterpret_cast<const void*>(n.eval)));
    h = mix(h, bits_of(reinterpret_cast<const void*>(n.ci_function)));
    h = mix(h, bits_of(n.first));
    h = mix(h, bits_of(n.second));
    h = mix(h, static_cast<uint64_t>(n.width));
    h = mix(h, bits_of(n.declaration));
    h = mix(h, static_cast<uint64_t>(n.input_index));
    if (n.components)
        for (const mitl_ldc_elem* c = n.components->first; c; c = c->next)
            h = mix(h, bits_of(c->node));
    if (n.bounds) {
        h = mix(h, static_cast<uint64_t>(n.bounds->lower_state) << 8 | n.bounds->upper_closed);
        h = mix(h, hash_number(n.bounds->lower));
        h = mix(h, hash_number(n.bounds->upper));
    }
    return h;
}

bool same_number(const Apf* a, const Apf* b) {
    if (!a || !b) return a == b;
    return a == b || apf_compare(a, b) == APF_EQUAL;
}

bool same_interval(const Elem* a, const Elem* b) {
    if (!a || !b) return a == b;
    return a->lower_state == b->lower_state && a->upper_closed == b->upper_closed &&
           same_number(a->lower, b->lower) && same_number(a->upper, b->upper);
}

bool same_text(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

bool same_chain(const ApplicationChain* a, const ApplicationChain* b) {
    if (!a || !b) return a == b;
    if (a->count != b->count) return false;
    const ChainLink* x = a->first;
    const ChainLink* y = b->first;
    for (; x && y; x = x->next, y = y->next)
        if (x->function != y->function) return false;
    return !x && !y;
}

bool same_components(const mitl_ldc* a, const mitl_ldc* b) {
    if (!a || !b) return a == b;
    if (a->count != b->count) return false;
    const mitl_ldc_elem* x = a->first;
    const mitl_ldc_elem* y = b->first;
    for (; x && y; x = x->next, y = y->next)
        if (x->node != y->node) return false;
    return !x && !y;
}

bool same_condition(const CountCondition* a, const CountCondition* b) {
    if (!a || !b) return a == b;
    return a->k == b->k && a->i == b->i && a->j == b->j && a->zero_satisfies == b->zero_satisfies &&
           a->range_form == b->range_form && a->comparison == b->comparison && a->test == b->test;
}

// Operands compared as evaluated: both nodes' operands were already replaced by the nodes
// evaluated in their place.
bool same_construct(const FormulaNode& a, const FormulaNode& b) {
    if (a.kind != b.kind || a.eval != b.eval || a.ci_function != b.ci_function ||
        a.first != b.first || a.second != b.second || a.width != b.width ||
        a.shape.ntypes != b.shape.ntypes || a.declaration != b.declaration ||
        a.input_index != b.input_index || a.delayed != b.delayed || a.ci_refresh != b.ci_refresh ||
        a.current_value != b.current_value || a.selection_count != b.selection_count)
        return false;
    if ((a.print ? a.print->form : PRINT_NONE) != (b.print ? b.print->form : PRINT_NONE))
        return false;
    // Compact mode keeps no list for a node no delayed parent reads: that is evaluation too.
    if (engine.compact_mode && a.list_required != b.list_required) return false;
    for (int i = 0; i < a.shape.ntypes; ++i)
        if (a.value_types[i] != b.value_types[i]) return false;
    if (a.selection_count > 0 &&
        std::memcmp(a.selection, b.selection, static_cast<size_t>(a.selection_count)) != 0)
        return false;
    // Atoms are told apart by what they read: the input, or the constant's literal.
    if (a.kind == KIND_ATOM && !same_text(a.name, b.name)) return false;
    return same_interval(a.bounds, b.bounds) && same_interval(a.ci, b.ci) &&
           same_interval(a.span, b.span) && same_components(a.components, b.components) &&
           same_chain(a.chain, b.chain) && same_condition(a.count_condition, b.count_condition);
}

void give_back_union(FormulaNode& n) {
    if (n.evaluated_for && n.evaluated_for != n.hazard_set) delete[] n.evaluated_for;
    n.evaluated_for = n.hazard_set;
}

// The components whose CI-refresh flag is set, in order.
void list_refreshing(FormulaNode& n) {
    if (!n.refresh_components) return;
    mitl_ldc_release(*n.refresh_components);
    for (mitl_ldc_elem* c = n.components->first; c; c = c->next)
        if (c->node->ci_refresh) mitl_ldc_append(c->node, *n.refresh_components);
}

// An array reads its components through its own list: one of the nodes evaluated in their
// place, beside the list as written.
void evaluate_components_shared(FormulaNode& n) {
    bool any = false;
    for (mitl_ldc_elem* c = n.components->first; c && !any; c = c->next) any = c->node->same;
    if (!any) return;
    n.components_written = n.components;
    n.components = new mitl_ldc{};
    for (mitl_ldc_elem* c = n.components_written->first; c; c = c->next)
        mitl_ldc_append(&evaluated(*c->node), *n.components);
    list_refreshing(n);
}

} // namespace

void unshare_nodes() {
    if (!engine.all_nodes) return;
    for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next) {
        FormulaNode& n = *c->node;
        n.same = nullptr;
        if (n.first_written) n.first = n.first_written;
        if (n.second_written) n.second = n.second_written;
        n.first_written = n.second_written = nullptr;
        if (n.components_written) {
            mitl_ldc_release(*n.components);
            delete n.components;
            n.components = n.components_written;
            n.components_written = nullptr;
            list_refreshing(n);
        }
        give_back_union(n);
    }
}

void share_identical_nodes() {
    if (!engine.written_order) return;
    std::unordered_multimap<uint64_t, FormulaNode*> met;
    met.reserve(static_cast<size_t>(engine.written_order->count));
    for (mitl_ldc_elem* c = engine.written_order->first; c; c = c->next) {
        FormulaNode& n = *c->node;
        // Operands precede the node: theirs are settled.
        if (n.first && n.first->same) {
            n.first_written = n.first;
            n.first = n.first->same;
        }
        if (n.second && n.second->same) {
            n.second_written = n.second;
            n.second = n.second->same;
        }
        if (n.components) evaluate_components_shared(n);
        if (!shareable(n)) continue;
        const uint64_t h = hash_of(n);
        FormulaNode* twin = nullptr;
        auto range = met.equal_range(h);
        for (auto it = range.first; it != range.second && !twin; ++it)
            if (same_construct(*it->second, n)) twin = it->second;
        if (twin)
            n.same = twin;
        else
            met.emplace(h, &n);
    }

    // Each shared node is evaluated while any hazard of its twins is pending.
    const auto words = static_cast<size_t>(engine.hazard_words);
    for (mitl_ldc_elem* c = engine.written_order->first; c; c = c->next) {
        FormulaNode& n = *c->node;
        if (!n.same || !n.hazard_set) continue;
        FormulaNode& s = *n.same;
        if (s.evaluated_for == s.hazard_set) {
            s.evaluated_for = new uint32_t[words];
            std::memcpy(s.evaluated_for, s.hazard_set, words * sizeof(uint32_t));
        }
        for (size_t w = 0; w < words; ++w) s.evaluated_for[w] |= n.hazard_set[w];
    }
}

} // namespace pelidor
