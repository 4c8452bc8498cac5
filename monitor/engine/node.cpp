// Node creation and the steps every construction shares (construction_support.hpp). Each
// create_* construction sits with the evaluators it installs (atoms.cpp, boolean.cpp,
// valued.cpp, apply.cpp, array.cpp, until.cpp, since.cpp, window.cpp, edge.cpp, count.cpp,
// history.cpp, aggregate.cpp): it fills in kind, operands, width and value types, operator
// bounds, flags and level, installs the CI function (and runs it once), the evaluator and the
// printers. Nodes are appended to the all-nodes list, from which engine_teardown frees them.
#include "monitor/engine/node.hpp"
#include "monitor/engine/construction_support.hpp"
#include "monitor/engine/constructions.hpp"
#include "monitor/engine/evaluators.hpp"
#include "monitor/intervals/list_ops.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace pelidor {

PrinterPair printer_table[PRINT_FORM_COUNT] = {};
EngineRun engine = {};

namespace {

void default_failure(const char* message, EngineFailure) {
    std::fputs(message, stdout);
    std::fflush(stdout);
}

engine_failure_fn g_failure = default_failure;
type_lookup_fn g_type_lookup = nullptr;

char* copy_text(const char* text, size_t limit) {
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    if (limit && n > limit - 1) n = limit - 1;
    char* buf = new char[limit && limit > n + 1 ? limit : n + 1];
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

void note_width(int width) {
    if (width > engine.largest_width) engine.largest_width = width;
}

} // namespace

// ---- shared by the constructions (construction_support.hpp) -------------------------------------

// Width-0 element with both bounds counted; lower state LOWER_EMPTY until given bounds.
Elem* new_interval_elem() {
    Elem* e = elem_new(0);
    e->lower_state = LOWER_EMPTY;
    e->upper_closed = 0;
    e->lower = nullptr;
    e->upper = nullptr;
    return e;
}

// Replaces the node's width and value types by a copy of `types` (ntypes entries).
void set_values(FormulaNode& n, int width, const TypeRecord* const* types, int ntypes) {
    delete[] n.value_types;
    n.value_types = nullptr;
    if (types && ntypes > 0) {
        n.value_types = new const TypeRecord*[ntypes];
        for (int i = 0; i < ntypes; ++i) n.value_types[i] = types[i];
    } else {
        ntypes = 0;
    }
    n.width = width;
    n.shape = ValueShape{width, ntypes, n.value_types};
    note_width(width);
}

void copy_values_of(FormulaNode& n, const FormulaNode& from) {
    set_values(n, from.width, from.value_types, from.shape.ntypes);
}

void set_unary(FormulaNode& n, FormulaNode* operand) {
    n.first = operand;
    n.level = operand ? operand->level + 1 : 0;
}

// Operands precede their parents in the evaluation order whatever the sharing.
void set_binary(FormulaNode& n, FormulaNode* left, FormulaNode* right) {
    n.first = left;
    n.second = right;
    uint32_t l = left ? left->level : 0;
    uint32_t r = right ? right->level : 0;
    n.level = (l > r ? l : r) + 1;
}

uint8_t refresh_of(const FormulaNode* a, const FormulaNode* b) {
    return static_cast<uint8_t>((a && a->ci_refresh) || (b && b->ci_refresh));
}

void listed(FormulaNode* a, FormulaNode* b) {
    if (a) a->list_required = 1;
    if (b) b->list_required = 1;
}

// Operator bounds [lower, upper]. With zero_shared a bound written as 0 is apf_zero itself;
// equal bounds share one number.
Elem* make_bounds(uint8_t lower_closed, uint8_t upper_closed, double lower, double upper,
                  bool zero_shared) {
    Elem* b = new_interval_elem();
    Apf* lo = (zero_shared && lower == 0.0) ? apf_zero : apf_from_double(lower);
    Apf* hi;
    if (upper == lower)
        hi = lo;
    else
        hi = (zero_shared && upper == 0.0) ? apf_zero : apf_from_double(upper);
    apf_assign(b->lower, lo);
    apf_assign(b->upper, hi);
    b->lower_state = lower_closed ? LOWER_CLOSED : LOWER_OPEN;
    b->upper_closed = upper_closed ? 1 : 0;
    return b;
}

void install_ci(FormulaNode& n, ci_fn fn) {
    n.ci_function = fn;
    if (fn) fn(1, n);
}

void set_print(FormulaNode& n, PrintForm form) {
    n.print->form = form;
    node_bind_printers(n);
}

const TypeRecord* find_double() {
    return g_type_lookup ? g_type_lookup("double") : nullptr;
}

int truncate_to_int(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(v);
}

void engine_fail(const char* message, EngineFailure failure) {
    if (failure == FAILURE_PARSE)
        engine.parse_failed = 1;
    else
        engine.construction_failed = 1;
    g_failure(message, failure);
}

engine_failure_fn set_engine_failure_handler(engine_failure_fn fn) {
    engine_failure_fn previous = g_failure;
    g_failure = fn ? fn : default_failure;
    return previous;
}

type_lookup_fn set_type_lookup(type_lookup_fn fn) {
    type_lookup_fn previous = g_type_lookup;
    g_type_lookup = fn;
    return previous;
}

void engine_begin_run() {
    uint8_t garbage = engine.garbage;
    uint8_t sharing = engine.sharing;
    int32_t compact = engine.compact_mode;
    double period = engine.sampling_period;
    engine = EngineRun{};
    engine.garbage = garbage;
    engine.sharing = sharing;
    engine.compact_mode = compact;
    engine.sampling_period = period;
}

// ---- chains ------------------------------------------------------------------------------------

ApplicationChain* chain_new() {
    return new ApplicationChain{};
}

void chain_append(ApplicationChain& chain, const UserFunction* function) {
    ChainLink* link = new ChainLink;
    link->function = function;
    int slots = function && function->result_width > 0 ? function->result_width : 1;
    link->buffer = new double[slots]();
    link->next = nullptr;
    if (chain.last)
        chain.last->next = link;
    else
        chain.first = link;
    chain.last = link;
    chain.count += 1;
}

void chain_free(ApplicationChain* chain) {
    if (!chain) return;
    for (ChainLink* l = chain->first; l;) {
        ChainLink* next = l->next;
        delete[] l->buffer;
        delete l;
        l = next;
    }
    delete chain;
}

// ---- node basics --------------------------------------------------------------------------------

void node_set_name(FormulaNode& node, const char* name) {
    delete[] node.name;
    node.name = copy_text(name, NODE_NAME_CHARS);
}

void node_set_hazard_name(FormulaNode& node, const char* name) {
    delete[] node.hazard_name;
    node.hazard_name = copy_text(name, 0);
}

void node_set_description(FormulaNode& node, const char* text) {
    delete[] node.description;
    node.description = copy_text(text, 0);
}

void node_bind_printers(FormulaNode& node) {
    if (!node.print) return;
    PrintForm form = node.print->form;
    if (form < 0 || form >= PRINT_FORM_COUNT) form = PRINT_NONE;
    node.print->formula_printer = printer_table[form].formula;
    node.print->operator_printer = printer_table[form].op;
}

FormulaNode* create_node() {
    FormulaNode* n = new FormulaNode{};
    if (!engine.all_nodes) engine.all_nodes = new mitl_ldc{};
    mitl_ldc_append(n, *engine.all_nodes);
    n->kind = KIND_N;
    n->result = ElemList{};
    n->aux = ElemList{};
    n->ci = new_interval_elem();
    n->known = new_interval_elem();
    n->current_value = 2;
    n->previous_value = 2;
    n->print = new PrintRecord{nullptr, nullptr, PRINT_NONE};
    return n;
}

} // namespace pelidor
