// The counting operators: N[a,b] φ yields a count as a double, N{< k}, N{> k}, N{= k} and
// N{[i,j]} hold where that count satisfies their condition.
//
// The count is computed afresh over each new known interval W: every interval I of φ whose
// window image shift(I) meets W adds one from the start of shift(I) ∩ W to the end of W. It is
// cumulative within W (an image ending inside W does not take its one back) and starts again at
// 0 with the next known interval. The pending list holds the partition of W into pieces with
// their counts while φ's intervals are read from the first cursor on.
#include "monitor/engine/count.hpp"

#include "monitor/engine/atoms.hpp"
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/cycle.hpp"
#include "monitor/engine/interval_rules.hpp"

namespace pelidor {

namespace {

// Calls count(v) for v = shift(I) ∩ W of every operand interval I whose image meets W, in date
// order, and moves the first cursor on past the intervals no later window can meet. A window no
// offset satisfies (such as [4, 2] or [2, 2[) has no image at all: the count stays 0.
template <typename Count>
void count_images(FormulaNode& node, Count count) {
    FormulaNode& op = *node.first;
    const Elem& w = *node.known;
    const Elem& bounds = *node.bounds;
    if (!is_proper(bounds)) {
        node.first_cursor = op.result.last;
        return;
    }
    // r = [W.lo + a, W.hi + b]: the dates of φ whose image can meet W.
    Elem r{};
    r.lower = apf_add(w.lower, bounds.lower);
    r.upper = apf_add(w.upper, bounds.upper);
    r.lower_state = static_cast<uint8_t>(closed(w.lower_state) & closed(bounds.lower_state));
    r.upper_closed = static_cast<uint8_t>(w.upper_closed & bounds.upper_closed);

    Elem* e = node.first_cursor ? node.first_cursor : op.result.first;
    while (e && ends_before(*e, r)) e = e->next;
    if (!e) {
        node.first_cursor = op.result.last;
        return;
    }
    node.first_cursor = e;
    // Only what lies in the run is counted.
    const bool clip = reads_before_run(r, node);
    for (; e && !starts_after(*e, r); e = e->next) {
        Elem in_run{};
        if (clip && !within_run(*e, node, in_run)) continue;
        Elem v{};
        const int within = elem_shift_clip(v, clip ? in_run : *e, w, bounds);
        if (v.lower_state == LOWER_EMPTY) continue;
        count(v);
        // An image that ends within W meets no later known interval.
        if (within) node.first_cursor = e;
    }
}

// The walk shared by both forms of count_merge. Slot knows where a piece keeps its count.
template <typename Slot>
void merge_count(ElemList& pending, const Elem& v, Slot slot) {
    const int vlc = closed(v.lower_state);
    Elem* piece = pending.last;
    // Pieces starting at or after v's lower bound count v in full.
    while (piece && starts_no_earlier(*piece, v)) {
        slot.add_one(*piece);
        piece = piece->prev;
    }
    if (!piece) return;
    // The piece holding v's lower bound is split there when it starts before it.
    const int plc = closed(piece->lower_state);
    if (!bound_before(v.lower, piece->upper, vlc & piece->upper_closed)) return;
    if (!bound_before(piece->lower, v.lower, plc | (1 - vlc))) return;
    Elem head{};
    make_interval(v.lower, piece->lower, head, plc, 1 - vlc);
    if (head.lower_state == LOWER_EMPTY) return;
    Elem* before = elem_new(Slot::width);
    before->lower_state = head.lower_state;
    before->upper_closed = head.upper_closed;
    apf_assign(before->lower, piece->lower);
    apf_assign(before->upper, v.lower);
    slot.copy(*before, *piece);
    link_before(pending, piece, before);
    apf_assign(piece->lower, v.lower);
    piece->lower_state = v.lower_state;
    slot.add_one(*piece);
}

struct DoubleSlot {
    static constexpr int width = 1;
    static void add_one(Elem& e) { e.values[0] += 1.0; }
    static void copy(Elem& dst, const Elem& src) { dst.values[0] = src.values[0]; }
};

struct IntegerSlot {
    static constexpr int width = 0;
    static void add_one(Elem& e) { set_count_piece_value(e, count_piece_value(e) + 1u); }
    static void copy(Elem& dst, const Elem& src) {
        set_count_piece_value(dst, count_piece_value(src));
    }
};

bool satisfies(const CountCondition& c, uint32_t count) {
    if (c.range_form)
        return static_cast<uint32_t>(c.i) <= count && count <= static_cast<uint32_t>(c.j);
    const int n = static_cast<int>(count);
    if (c.test) return c.test(n, c.k) != 0;
    switch (c.comparison) {
    case COUNT_LESS:
        return count_less(n, c.k);
    case COUNT_GREATER:
        return count_greater(n, c.k);
    default:
        return count_equal(n, c.k);
    }
}

} // namespace

// A width-0 element carries no payload, so its payload pointer holds the count itself; it is
// cleared before the piece leaves the pending list (elements taken from the pool start at 0).
uint32_t count_piece_value(const Elem& piece) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(piece.values));
}

void set_count_piece_value(Elem& piece, uint32_t count) {
    piece.values = reinterpret_cast<double*>(static_cast<uintptr_t>(count));
}

void count_merge(FormulaNode& node, const Elem& v) {
    ElemList& pending = pending_list();
    if (!pending.first) {
        const double zero = 0.0;
        elem_list_append_valued(*node.known, pending, node, &zero);
    }
    merge_count(pending, v, DoubleSlot{});
}

void count_merge(const Elem& w, const Elem& v) {
    ElemList& pending = pending_list();
    if (!pending.first) {
        elem_list_append_copy(pending, w);
        set_count_piece_value(*pending.last, 0);
    }
    merge_count(pending, v, IntegerSlot{});
}

void count_filter(const CountCondition& condition) {
    ElemList& pending = pending_list();
    for (Elem* e = pending.first; e;) {
        Elem* next = e->next;
        if (!satisfies(condition, count_piece_value(*e))) {
            if (e->prev)
                e->prev->next = next;
            else
                pending.first = next;
            if (next)
                next->prev = e->prev;
            else
                pending.last = e->prev;
            e->values = nullptr;
            recycle_elem(e, 0);
        }
        e = next;
    }
}

void splice_merging(ElemList& result) {
    ElemList& pending = pending_list();
    while (Elem* e = pending.first) {
        pending.first = e->next;
        e->values = nullptr;
        Elem* last = result.last;
        if (last && touches(*last, *e)) {
            last->upper_closed = e->upper_closed;
            apf_assign(last->upper, e->upper);
            recycle_elem(e, 0);
            continue;
        }
        e->prev = last;
        e->next = nullptr;
        if (last)
            last->next = e;
        else
            result.first = e;
        result.last = e;
    }
    pending.last = nullptr;
}

// N[a,b] φ: the count as a double on every date of W, merged with the previous known interval's
// last piece where the counts are equal.
void eval_count(FormulaNode& node) {
    if (!one_operand_step(node)) return;
    count_images(node, [&node](const Elem& v) { count_merge(node, v); });
    ElemList& pending = pending_list();
    if (!pending.first) {
        const double zero = 0.0;
        elem_list_append_valued(*node.known, pending, node, &zero);
    }
    pending_splice_valued(node);
    note_needed(*node.first, node.first_cursor);
}

// N{...}[a,b] φ: the dates of W whose count satisfies the node's condition.
void eval_count_condition(FormulaNode& node) {
    if (!one_operand_step(node)) return;
    const Elem& w = *node.known;
    count_images(node, [&w](const Elem& v) { count_merge(w, v); });
    ElemList& pending = pending_list();
    if (!pending.first) {
        elem_list_append_copy(pending, w);
        set_count_piece_value(*pending.last, 0);
    }
    if (node.count_condition) count_filter(*node.count_condition);
    splice_merging(node.result);
    note_needed(*node.first, node.first_cursor);
}

// ---- construction ----------------------------------------------------------------------------

namespace {

// Shared part of the three N constructions.
void setup_count(FormulaNode& n, FormulaNode* operand, uint8_t lower_closed, uint8_t upper_closed,
                 double lower, double upper) {
    set_unary(n, operand);
    n.bounds = make_bounds(lower_closed, upper_closed, lower, upper, true);
    n.delayed = 1;
    n.ci_refresh = refresh_of(operand);
    listed(operand);
    install_ci(n, ci_window);
    set_print(n, PRINT_N);
}

} // namespace

FormulaNode* create_n(FormulaNode* operand, uint8_t lower_closed, uint8_t upper_closed,
                      double lower, double upper) {
    const TypeRecord* dbl = find_double();
    if (!dbl) {
        engine_fail(
            " \n<BR>\n<BR>Fatal error : basic type double should be declared for N operator "
            "usage !!\n<BR>\n<BR>",
            FAILURE_PARSE);
        return nullptr;
    }
    FormulaNode* n = create_node();
    n->kind = KIND_N;
    const TypeRecord* types[1] = {dbl};
    set_values(*n, 1, types, 1);
    setup_count(*n, operand, lower_closed, upper_closed, lower, upper);
    n->eval = eval_count;
    return n;
}

FormulaNode* create_n_cond(FormulaNode* operand, int32_t k, int32_t comparison,
                           uint8_t lower_closed, uint8_t upper_closed, double lower, double upper) {
    FormulaNode* n = create_node();
    n->kind = KIND_N_COND;
    CountCondition* c = new CountCondition{};
    c->k = k;
    c->comparison = comparison;
    c->range_form = 0;
    switch (comparison) {
    case COUNT_LESS:
        c->test = count_less;
        break;
    case COUNT_GREATER:
        c->test = count_greater;
        break;
    default:
        c->test = count_equal;
        break;
    }
    c->zero_satisfies = static_cast<uint8_t>(c->test(0, k));
    n->count_condition = c;
    setup_count(*n, operand, lower_closed, upper_closed, lower, upper);
    n->eval = eval_count_condition;
    return n;
}

FormulaNode* create_n_range(FormulaNode* operand, uint8_t lower_closed, uint8_t upper_closed,
                            double i, double j, double lower, double upper) {
    FormulaNode* n = create_node();
    n->kind = KIND_N_COND;
    CountCondition* c = new CountCondition{};
    c->i = truncate_to_int(i);
    c->j = truncate_to_int(j);
    c->range_form = 1;
    c->test = nullptr;
    // The range compares unsigned counts: 0 satisfies it only when i is 0.
    c->zero_satisfies = static_cast<uint8_t>(static_cast<uint32_t>(c->i) == 0u);
    n->count_condition = c;
    setup_count(*n, operand, lower_closed, upper_closed, lower, upper);
    n->eval = eval_count_condition;
    return n;
}

} // namespace pelidor
