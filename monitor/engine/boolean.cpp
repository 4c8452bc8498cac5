// Boolean connectives: negation, disjunction, conjunction and implication. Immediate nodes record
// the connective of their operands' current values; delayed nodes read their operands' lists of
// true spans from the cursors on and append what holds within the new window. Cursors only move
// forward; each evaluation marks the operand elements it will read again as needed.
#include "monitor/engine/atoms.hpp"
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/interval_rules.hpp"

namespace pelidor {

namespace {

inline int truth(uint8_t value) {
    return value == 1 ? 1 : 0;
}

// g reaches the window's end: it ends after it, or at it while the window is open there or g
// is closed.
bool covers_end(const Elem& g, const Elem& w) {
    return bound_before(w.upper, g.upper, (1 - w.upper_closed) | g.upper_closed);
}

// Appends [lower, upper] with the given closedness to the node's result (nothing when empty).
void append_gap(FormulaNode& node, Apf* lower, int lower_closed, Apf* upper, int upper_closed) {
    Elem gap{};
    make_interval(upper, lower, gap, lower_closed, upper_closed);
    result_append(node, gap);
}

// ---- negation -----------------------------------------------------------------------------------

void not_delayed(FormulaNode& node) {
    FormulaNode& op = *node.first;
    const Elem& w = *node.known;
    if (!is_proper(w)) {
        note_needed(op, node.first_cursor ? node.first_cursor : op.result.first);
        return;
    }
    Elem* e = node.first_cursor ? node.first_cursor : op.result.first;
    while (e && ends_before(*e, w)) e = e->next;
    if (!e) {
        node.first_cursor = op.result.last;
        note_needed(op, node.first_cursor);
        elem_list_append_merge(node.result, w);
        return;
    }
    node.first_cursor = e;
    if (starts_after(*e, w)) {
        note_needed(op, e);
        elem_list_append_merge(node.result, w);
        return;
    }
    // Gap walk. When the window's first instant is not in e, the first gap starts at the
    // window's lower bound with the window's closedness (as after a sentinel ending there).
    // (e reaches w, so w's first instant lies in e exactly when e starts no later than w.)
    Elem* g = starts_no_earlier(w, *e) ? e : nullptr;
    Elem* next = e;
    Apf* lo = w.lower;
    int lo_closed = closed(w.lower_state);
    for (;;) {
        if (g) {
            if (covers_end(*g, w)) break;
            lo = g->upper;
            lo_closed = 1 - g->upper_closed;
            next = g->next;
        }
        if (next && !starts_after(*next, w)) {
            append_gap(node, lo, lo_closed, next->lower, 1 - closed(next->lower_state));
            g = next;
            continue;
        }
        append_gap(node, lo, lo_closed, w.upper, w.upper_closed);
        break;
    }
    if (g) node.first_cursor = g;
    note_needed(op, node.first_cursor);
}

// ---- disjunction --------------------------------------------------------------------------------

void or_delayed(FormulaNode& node) {
    FormulaNode& left = *node.first;
    FormulaNode& right = *node.second;
    const Elem& w = *node.known;
    bool ex_a = false, ex_b = false;
    Elem* a = advance_cursor(left, node.first_cursor, w, ex_a);
    Elem* b = advance_cursor(right, node.second_cursor, w, ex_b);
    if ((ex_a && ex_b) || !is_proper(w)) {
        note_cursors(node);
        return;
    }
    while (a || b) {
        Elem* m = elem_earliest(a, b);
        if (!m || starts_after(*m, w)) break;
        Elem piece{};
        elem_intersect(w, piece, *m);
        if (piece.lower_state != LOWER_EMPTY) {
            result_append(node, piece);
            if (ends_with(piece, w)) break;
        }
        if (m == a) {
            if (elem_starts_within(*a, w)) node.first_cursor = a;
            a = a->next;
            while (b && ends_no_later(*b, *m)) b = b->next;
        } else {
            if (elem_starts_within(*b, w)) node.second_cursor = b;
            b = b->next;
            while (a && ends_no_later(*a, *m)) a = a->next;
        }
    }
    note_cursors(node);
}

// ---- conjunction --------------------------------------------------------------------------------

void and_delayed(FormulaNode& node) {
    FormulaNode& left = *node.first;
    FormulaNode& right = *node.second;
    const Elem& w = *node.known;
    bool ex_a = false, ex_b = false;
    Elem* p = advance_cursor(left, node.first_cursor, w, ex_a);
    Elem* q = advance_cursor(right, node.second_cursor, w, ex_b);
    if (ex_a || ex_b || !is_proper(w)) {
        note_cursors(node);
        return;
    }
    intersect_operands(node, w, p, q,
                       [&](const Elem& piece, const Elem&) { result_append(node, piece); });
    note_cursors(node);
}

// ---- implication --------------------------------------------------------------------------------

// The gaps between the left operand's true spans, clipped to the window, in date order. The
// first gap follows `g` (null: it starts at the window's lower bound).
struct GapStream {
    const Elem* w;
    Elem gap;    // current gap (valid while has)
    bool has;    // a gap is current
    Elem* owner; // left element the current gap follows (null for the window's start)
    Elem* next;  // left element that ends the current gap; null: the gap runs to the window end
};

void gap_load(GapStream& s, Elem* g, Elem* next) {
    const Elem& w = *s.w;
    Apf* lo = w.lower;
    int lo_closed = closed(w.lower_state);
    if (g) {
        if (covers_end(*g, w)) {
            s.has = false;
            return;
        }
        lo = g->upper;
        lo_closed = 1 - g->upper_closed;
    }
    Elem raw{};
    if (next && !starts_after(*next, w)) {
        make_interval(next->lower, lo, raw, lo_closed, 1 - closed(next->lower_state));
    } else {
        make_interval(w.upper, lo, raw, lo_closed, w.upper_closed);
        next = nullptr;
    }
    s.owner = g;
    s.next = next;
    s.has = true;
    elem_intersect(w, s.gap, raw);
}

void gap_advance(GapStream& s) {
    do {
        if (!s.next) {
            s.has = false;
            return;
        }
        gap_load(s, s.next, s.next->next);
    } while (s.has && s.gap.lower_state == LOWER_EMPTY);
}

void gap_start(GapStream& s, Elem* g, Elem* next) {
    gap_load(s, g, next);
    if (s.has && s.gap.lower_state == LOWER_EMPTY) gap_advance(s);
}

void implies_delayed(FormulaNode& node) {
    FormulaNode& left = *node.first;
    FormulaNode& right = *node.second;
    const Elem& w = *node.known;
    bool ex_a = false, ex_b = false;
    Elem* p = advance_cursor(left, node.first_cursor, w, ex_a);
    Elem* q = advance_cursor(right, node.second_cursor, w, ex_b);
    note_cursors(node);
    if (!is_proper(w)) return;
    if (ex_a) {
        elem_list_append_merge(node.result, w);
        return;
    }
    // p reaches w: w's first instant lies in p exactly when p starts no later than w.
    const bool from_window_start = !starts_no_earlier(w, *p);
    if (!from_window_start && covers_end(*p, w)) {
        // The left operand holds on the whole window: the result is the right operand there.
        for (; !ex_b && q && !starts_after(*q, w); q = q->next) {
            Elem piece{};
            elem_intersect(w, piece, *q);
            result_append(node, piece);
            if (piece.lower_state != LOWER_EMPTY && ends_with(piece, w)) break;
        }
        return;
    }
    GapStream s{&w, Elem{}, false, nullptr, nullptr};
    if (from_window_start)
        gap_start(s, nullptr, p);
    else
        gap_start(s, p, p->next);
    while (s.has || q) {
        Elem* gp = s.has ? &s.gap : nullptr;
        Elem* m = elem_earliest(gp, q);
        if (!m || starts_after(*m, w)) break;
        Elem piece{};
        elem_intersect(w, piece, *m);
        if (piece.lower_state != LOWER_EMPTY) {
            result_append(node, piece);
            if (ends_with(piece, w)) break;
        }
        if (m == gp) {
            if (s.owner) node.first_cursor = s.owner;
            Elem used = s.gap;
            gap_advance(s);
            while (q && ends_no_later(*q, used)) q = q->next;
        } else {
            if (elem_starts_within(*q, w)) node.second_cursor = q;
            Elem* used = q;
            q = q->next;
            while (s.has && ends_no_later(s.gap, *used)) gap_advance(s);
        }
    }
}

} // namespace

void eval_not(FormulaNode& node) {
    if (!known_interval_step(node, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN)) return;
    if (!node.delayed) {
        record_truth(node, node.first->current_value == 0 ? 1 : 0);
        return;
    }
    not_delayed(node);
}

void eval_or(FormulaNode& node) {
    if (!binary_window(node)) return;
    if (!node.delayed) {
        record_truth(node, truth(node.first->current_value) | truth(node.second->current_value));
        return;
    }
    or_delayed(node);
}

void eval_and(FormulaNode& node) {
    if (!binary_window(node)) return;
    if (!node.delayed) {
        record_truth(node, truth(node.first->current_value) & truth(node.second->current_value));
        return;
    }
    and_delayed(node);
}

void eval_implies(FormulaNode& node) {
    if (!known_interval_step(node)) return;
    if (!node.delayed) {
        record_truth(node,
                     (1 - truth(node.first->current_value)) | truth(node.second->current_value));
        return;
    }
    implies_delayed(node);
}

// ---- construction ----------------------------------------------------------------------------

FormulaNode* create_not(FormulaNode* operand) {
    FormulaNode* n = create_node();
    n->kind = KIND_NOT;
    set_unary(*n, operand);
    n->delayed = operand->delayed;
    // A delayed negation walks its operand's list, which an operand in compact form (an event
    // proposition) would not keep.
    if (operand->delayed) listed(operand);
    install_ci(*n, ci_operand);
    n->eval = eval_not;
    set_print(*n, PRINT_NOT);
    return n;
}

FormulaNode* create_bool(FormulaNode* left, FormulaNode* right, int32_t code) {
    FormulaNode* n = create_node();
    if (code < KIND_OR || code > KIND_IMPLIES) {
        engine_fail("\n<BR>\n<BR>In create_bool : Unknown operator !!\n<BR>\n<BR>",
                    FAILURE_STOP_MONITOR);
        return nullptr;
    }
    n->kind = static_cast<NodeKind>(code);
    set_binary(*n, left, right);
    bool either_delayed = left->delayed || right->delayed;
    n->ci_refresh = refresh_of(left, right);
    switch (code) {
    case KIND_OR:
        n->eval = eval_or;
        set_print(*n, PRINT_OR);
        break;
    case KIND_AND:
        if (right->width > 0) {
            copy_values_of(*n, *right);
            n->delayed = 1;
            n->eval = either_delayed ? eval_guarded_value_delayed : eval_guarded_value;
        } else {
            n->eval = eval_and;
        }
        set_print(*n, PRINT_AND);
        break;
    case KIND_DAT: {
        const TypeRecord* dbl = find_double();
        const TypeRecord* types[1] = {dbl};
        set_values(*n, 1, types, dbl ? 1 : 0);
        n->delayed = 1;
        // D@ reads both operands' lists even when they are immediate.
        listed(left, right);
        n->eval = eval_dat;
        set_print(*n, PRINT_DAT);
        break;
    }
    default:
        n->eval = eval_implies;
        set_print(*n, PRINT_IMPLIES);
        break;
    }
    if (either_delayed) {
        n->delayed = 1;
        listed(left, right);
        install_ci(*n, ci_intersection);
    } else {
        install_ci(*n, ci_present);
    }
    return n;
}

} // namespace pelidor
