// The evaluation cycle: preparation (hazard sets, evaluation list in level order, active hazard
// set), one evaluation per step of every node a pending hazard depends on, removal of detected
// hazards, needed marks and trimming of consumed elements, and the teardown of a run.
// Invariants: operands precede their parents in the evaluation list; an active entry's skip
// leads to the next entry that may hold bits (0 on the last one); the pending list is empty
// between evaluations.
#include "monitor/engine/cycle.hpp"
#include "monitor/intervals/bounds.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

namespace pelidor {

namespace {

void release_interval(Elem*& e) {
    if (!e) return;
    apf_assign(e->lower, nullptr);
    apf_assign(e->upper, nullptr);
    free_elem(e, 0);
    e = nullptr;
}

void delete_list(mitl_ldc*& list) {
    if (!list) return;
    mitl_ldc_release(*list);
    delete list;
    list = nullptr;
}

void free_node(FormulaNode* n) {
    elem_list_release(n->result, n->width);
    if (n->eval == eval_brackets_immediate && n->first_cursor) {
        // The immediate bracket evaluator owns its run element (counted bounds).
        recycle_elem(n->first_cursor, 0);
        n->first_cursor = nullptr;
    }
    apf_assign(n->origin, nullptr);
    for (Apf*& m : n->memo) apf_assign(m, nullptr);
    release_interval(n->ci);
    release_interval(n->span);
    release_interval(n->known);
    release_interval(n->bounds);
    delete[] n->name;
    delete[] n->hazard_name;
    delete[] n->description;
    delete n->count_condition;
    delete n->print;
    delete[] n->value_types;
    chain_free(n->chain);
    delete_list(n->components);
    delete_list(n->components_written);
    delete_list(n->refresh_components);
    if (n->evaluated_for != n->hazard_set) delete[] n->evaluated_for;
    delete[] n->hazard_set;
    delete[] n->selection;
    elem_list_release(n->aux, 0);
    delete n;
}

void free_nodes() {
    if (!engine.all_nodes) return;
    for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next) free_node(c->node);
    delete_list(engine.all_nodes);
}

void describe(const FormulaNode& n, char* buf, size_t size) {
    if (n.name)
        std::snprintf(buf, size, "%s", n.name);
    else if (n.hazard_name)
        std::snprintf(buf, size, "%s", n.hazard_name);
    else
        std::snprintf(buf, size, "of kind %d", static_cast<int>(n.kind));
}

// Names every node of the evaluation list that has no evaluator (a construction that failed to
// install one). Returns the number of such nodes.
int refuse_unbuilt() {
    int refused = 0;
    char who[160];
    char message[512];
    for (mitl_ldc_elem* c = engine.written_order->first; c; c = c->next) {
        const FormulaNode& n = *c->node;
        if (n.eval) continue;
        describe(n, who, sizeof who);
        std::snprintf(message, sizeof message,
                      "\n<BR>\n<BR>Evaluator (none) of node %s is not built yet !!\n<BR>\n<BR>",
                      who);
        engine_fail(message, FAILURE_STOP_MONITOR);
        ++refused;
    }
    return refused;
}

// Children of a node in walk order: first operand, second operand, components.
struct Frame {
    FormulaNode* node;
    int phase;           // 0 first, 1 second, 2 components
    mitl_ldc_elem* cell; // next component in phase 2
};

FormulaNode* next_child(Frame& f) {
    if (f.phase == 0) {
        f.phase = 1;
        if (f.node->first) return f.node->first;
    }
    if (f.phase == 1) {
        f.phase = 2;
        f.cell = f.node->components ? f.node->components->first : nullptr;
        if (f.node->second) return f.node->second;
    }
    if (f.cell) {
        FormulaNode* n = f.cell->node;
        f.cell = f.cell->next;
        return n;
    }
    return nullptr;
}

// Post-order walk from root: each unvisited node after its operands goes to its level list.
void visit(FormulaNode* root, std::vector<Frame>& stack) {
    if (!root || root->visited) return;
    stack.clear();
    stack.push_back(Frame{root, 0, nullptr});
    while (!stack.empty()) {
        FormulaNode* child = next_child(stack.back());
        if (child) {
            if (!child->visited) stack.push_back(Frame{child, 0, nullptr});
            continue;
        }
        FormulaNode* n = stack.back().node;
        stack.pop_back();
        if (n->visited) continue; // reached twice through a shared operand on the stack
        n->visited = 1;
        mitl_ldc_append(n, *engine.levels[n->level]);
    }
}

// Frees what engine_prepare built: input tables, active set, level and evaluation lists and
// the second scratch list. Node hazard sets go with the nodes.
void release_prepared_state() {
    delete[] engine.propositions;
    engine.propositions = nullptr;
    delete[] engine.signals;
    engine.signals = nullptr;
    delete[] engine.active;
    engine.active = nullptr;
    delete_list(engine.evaluation);
    delete_list(engine.written_order);
    if (engine.levels) {
        for (uint32_t i = 0; i < engine.level_count; ++i) delete_list(engine.levels[i]);
        delete[] engine.levels;
        engine.levels = nullptr;
    }
    engine.level_count = 0;
    delete engine.scratch;
    engine.scratch = nullptr;
    engine.prepared = 0;
}

} // namespace

void mark_hazard_dependencies(FormulaNode* root, int32_t k) {
    if (!root) return;
    const uint32_t word = static_cast<uint32_t>(k) / 32;
    const uint32_t bit = uint32_t{1} << (k % 32);
    mitl_ldc stack;
    mitl_ldc_append(root, stack);
    while (stack.last) {
        mitl_ldc_elem* cell = stack.last;
        FormulaNode* n = cell->node;
        stack.last = cell->prev;
        if (stack.last)
            stack.last->next = nullptr;
        else
            stack.first = nullptr;
        stack.count -= 1;
        free_mitl_ldc_elem(cell);
        // A node already marked for k had its operands pushed then: shared sub-graphs are
        // walked once per hazard, not once per path.
        if (n->hazard_set[word] & bit) continue;
        n->hazard_set[word] |= bit;
        mitl_ldc_append(n->first, stack);
        mitl_ldc_append(n->second, stack);
        if (n->components)
            for (mitl_ldc_elem* c = n->components->first; c; c = c->next)
                mitl_ldc_append(c->node, stack);
    }
}

void build_evaluation_list() {
    uint32_t top = 0;
    if (engine.all_nodes)
        for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next)
            if (c->node->level > top) top = c->node->level;
    engine.level_count = top + 1;
    engine.levels = new mitl_ldc*[engine.level_count];
    for (uint32_t i = 0; i < engine.level_count; ++i) engine.levels[i] = new mitl_ldc{};
    std::vector<Frame> stack;
    for (mitl_ldc_elem* h = engine.hazards.first; h; h = h->next) visit(h->node, stack);
    engine.written_order = new mitl_ldc{};
    for (uint32_t i = 0; i < engine.level_count; ++i)
        for (mitl_ldc_elem* c = engine.levels[i]->first; c; c = c->next)
            mitl_ldc_append(c->node, *engine.written_order);
    if (engine.sharing) share_identical_nodes();
    // Twins come after the node evaluated in their place, so the order stays operands first.
    engine.evaluation = new mitl_ldc{};
    for (mitl_ldc_elem* c = engine.written_order->first; c; c = c->next)
        if (!c->node->same) mitl_ldc_append(c->node, *engine.evaluation);
    // The visited set is exactly the written order.
    for (mitl_ldc_elem* c = engine.written_order->first; c; c = c->next) c->node->visited = 0;
}

int engine_prepare(Apf* start_date) {
    release_prepared_state();
    unshare_nodes(); // hazard sets and walks below follow the operands as written
    elem_pools_reserve(engine.largest_width);
    engine.first_active = 1;
    engine.hazard_count = engine.hazards.count;
    engine.hazard_words = engine.hazard_count / 32 + 1;
    engine.pending = &pending_list();
    engine.scratch = new ElemList{};
    engine.pending_hazards = engine.hazard_count;
    engine.active_emptied = 0;

    uint32_t mask = 1;
    for (int i = 0; i < 32; ++i) {
        engine.masks[i][0] = mask;
        engine.masks[i][1] = ~mask;
        mask = (mask << 1) | (mask >> 31);
    }
    const int words = engine.hazard_words;
    if (engine.all_nodes)
        for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next) {
            delete[] c->node->hazard_set;
            c->node->hazard_set = new uint32_t[words]();
            c->node->evaluated_for = c->node->hazard_set;
        }

    int32_t k = 0;
    for (mitl_ldc_elem* h = engine.hazards.first; h; h = h->next, ++k)
        mark_hazard_dependencies(h->node, k);
    build_evaluation_list();

    if (engine.proposition_count > 0) engine.propositions = new int32_t[engine.proposition_count]();
    if (engine.signal_count > 0) engine.signals = new double[engine.signal_count]();
    apf_assign(engine.current_date, start_date ? start_date : apf_zero);

    engine.active = new ActiveEntry[words]();
    for (int32_t h = 0; h < engine.hazard_count; ++h) {
        ActiveEntry& e = engine.active[h / 32];
        e.bits |= engine.masks[h % 32][0];
        e.skip = 1;
    }
    engine.active[words - 1].skip = 0;
    engine.prepared = 1;

    return refuse_unbuilt() == 0 ? 1 : 0;
}

void engine_set_origin(Apf* origin) {
    if (engine.evaluation)
        for (mitl_ldc_elem* c = engine.evaluation->first; c; c = c->next)
            apf_assign(c->node->origin, origin);
    apf_assign(engine.current_date, origin);
}

void engine_advance_to(Apf* date) {
    apf_assign(engine.current_date, date);
}

void engine_next_step() {
    apf_assign(engine.current_date, apf_add(engine.current_date, apf_one));
}

void engine_hazard_detected(int32_t k) {
    remove_hazard(k);
    --engine.pending_hazards;
}

void engine_end_step() {
    trim_lists();
    if (engine.active_emptied) {
        compact_active_set();
        engine.active_emptied = 0;
    }
    apf_collect();
}

namespace {

// The nodes of one formula mostly share the upper end of their calculus intervals, so each
// evaluation would add the same offset to the current date. Within one evaluation cycle the
// sums are kept by the offset's value and handed out again: nothing is recycled before the end
// of the step, and an inline number keeps its value even when its last reference goes (a word
// list does not, so such numbers are not kept).
struct DateSum {
    const Apf* offset;
    Apf* sum;
};
struct DateSums {
    bool active = false; // only inside evaluation_cycle
    int count = 0;
    DateSum entries[4];
} g_date_sums;

} // namespace

Apf* date_plus(Apf* offset) {
    if (apf_is_zero(offset)) return engine.current_date;
    if (!g_date_sums.active) return apf_add(engine.current_date, offset);
    for (int i = 0; i < g_date_sums.count; ++i) {
        const DateSum& d = g_date_sums.entries[i];
        if (apf_compare(d.offset, offset) == APF_EQUAL) return d.sum;
    }
    Apf* sum = apf_add(engine.current_date, offset);
    if (g_date_sums.count < 4 && apf_is_inline(offset) && apf_is_inline(sum))
        g_date_sums.entries[g_date_sums.count++] = DateSum{offset, sum};
    return sum;
}

void evaluation_cycle() {
    if (!engine.evaluation || !engine.active || engine.first_active <= 0) return;
    g_date_sums.active = true;
    g_date_sums.count = 0;
    const int32_t start = engine.first_active - 1;
    for (mitl_ldc_elem* c = engine.evaluation->first; c; c = c->next) {
        FormulaNode& n = *c->node;
        int32_t e = start;
        for (;;) {
            if (n.evaluated_for[e] & engine.active[e].bits) {
                if (n.eval) n.eval(n);
                break;
            }
            if (engine.active[e].skip == 0) break;
            e += static_cast<int32_t>(engine.active[e].skip);
        }
    }
    g_date_sums.active = false;
}

void remove_hazard(int32_t k) {
    if (!engine.active || k < 0 || k >= engine.hazard_count) return;
    ActiveEntry& e = engine.active[k / 32];
    e.bits &= engine.masks[k % 32][1];
    if (e.bits == 0) engine.active_emptied = 1;
}

void compact_active_set() {
    engine.active_emptied = 0;
    if (!engine.active || engine.first_active == 0) return;
    ActiveEntry* a = engine.active;
    int32_t p = engine.first_active - 1;
    while (a[p].bits == 0 && a[p].skip != 0) p += static_cast<int32_t>(a[p].skip);
    engine.first_active = p + 1;
    while (a[p].skip != 0) {
        int32_t q = p + static_cast<int32_t>(a[p].skip);
        if (a[q].bits != 0) {
            p = q;
        } else if (a[q].skip == 0) {
            a[p].skip = 0;
            break;
        } else {
            a[p].skip += a[q].skip;
        }
    }
}

void note_needed(FormulaNode& node, Elem* e) {
    if (!engine.garbage || !e || e->lower_state == LOWER_EMPTY) return;
    Elem* m = node.needed;
    if (m == e) return;
    if (!m) {
        node.needed = e;
        return;
    }
    int c = apf_compare(e->lower, m->lower);
    if (c == APF_LESS ||
        (c == APF_EQUAL && !(m->lower_state == LOWER_CLOSED && e->lower_state == LOWER_OPEN)))
        node.needed = e;
}

void trim_lists() {
    if (!engine.garbage || !engine.evaluation) return;
    for (mitl_ldc_elem* c = engine.evaluation->first; c; c = c->next) {
        FormulaNode& n = *c->node;
        if (!n.delayed) {
            if (engine.compact_mode && !n.list_required) {
                n.needed = nullptr;
                continue;
            }
            if (!n.needed) n.needed = n.result.last;
        }
        Elem* m = n.needed;
        if (!m) continue;
        n.needed = nullptr;
        if (!m->prev) continue;
        ElemList cut{n.result.first, m->prev};
        m->prev->next = nullptr;
        m->prev = nullptr;
        n.result.first = m;
        elem_list_release(cut, n.width);
    }
}

void engine_teardown() {
    free_nodes();
    release_prepared_state();
    mitl_ldc_release(engine.hazards);
    mitl_ldc_free_cells();
    // The pending list is empty between evaluations; whatever an interrupted evaluation left in
    // it is width-0 material.
    if (engine.pending) elem_list_release(*engine.pending, 0);
    engine.pending = nullptr;

    apf_assign(engine.current_date, nullptr);
    apf_collect();
    engine_begin_run();
}

// ---- known-interval step --------------------------------------------------------------------

int known_interval_candidate(FormulaNode& node) {
    Elem& k = *node.known;
    const Elem& ci = *node.ci;
    k.lower_state = LOWER_EMPTY;
    if (!node.origin || !engine.current_date || ci.lower_state == LOWER_EMPTY || !ci.lower ||
        !ci.upper)
        return 0;
    Apf* lower = apf_add(node.origin, ci.lower);
    Apf* upper = apf_add(engine.current_date, ci.upper);
    if (!is_proper(lower, lower_closed(ci), upper, ci.upper_closed)) return 0;
    apf_assign(k.lower, lower);
    apf_assign(k.upper, upper);
    k.lower_state = ci.lower_state;
    k.upper_closed = ci.upper_closed;
    return 1;
}

namespace {

void mark_operand_starts(FormulaNode& node) {
    if (node.first) note_needed(*node.first, node.first->result.first);
    if (node.second) note_needed(*node.second, node.second->result.first);
}

bool unknown(const FormulaNode* n) {
    return n && n->known->lower_state == LOWER_EMPTY;
}

} // namespace

int known_interval_step(FormulaNode& node, int flags) {
    Elem& k = *node.known;
    if (k.lower_state == LOWER_EMPTY) {
        if (unknown(node.first) || unknown(node.second)) {
            if (!(flags & KSTEP_QUIET_WHEN_OPERAND_UNKNOWN)) mark_operand_starts(node);
            return 0;
        }
        if (node.ci_refresh && node.ci_function) node.ci_function(1, node);
        if (!known_interval_candidate(node)) {
            mark_operand_starts(node);
            return 0;
        }
        return 1;
    }
    if (node.ci_refresh && node.ci_function) node.ci_function(0, node);
    // The new window starts exactly where the previous one ended. A step that establishes no
    // new date (the upper end did not move on) keeps the previous window: taking the empty one
    // would let the next window start before dates already established.
    Apf* upper = date_plus(node.ci->upper);
    const uint8_t lower_state = static_cast<uint8_t>(1 - k.upper_closed);
    if (!is_proper(k.upper, closed(lower_state), upper, node.ci->upper_closed)) {
        // The evaluator returns at once: keep the operands whole for this step.
        mark_operand_starts(node);
        return 0;
    }
    // The previous upper end's reference moves to the lower end.
    Apf* previous_lower = k.lower;
    k.lower = k.upper;
    k.upper = nullptr;
    apf_assign(k.upper, upper);
    if (previous_lower) apf_release(previous_lower);
    k.lower_state = lower_state;
    k.upper_closed = node.ci->upper_closed;
    return 1;
}

} // namespace pelidor
