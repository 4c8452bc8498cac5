// Node creation and the create_* constructions. Each construction fills in kind, operands,
// width and value types, operator bounds, flags and level, installs the CI function (and runs
// it once), the evaluator and the printers. Nodes are appended to the all-nodes list, from
// which engine_teardown frees them. The constructions of the temporal, counting, history and
// aggregation operators sit with their evaluators (until.cpp, since.cpp, window.cpp, edge.cpp,
// count.cpp, history.cpp, aggregate.cpp) and share the steps of construction_support.hpp.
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

void fail(const char* message, EngineFailure failure) {
    engine_fail(message, failure);
}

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

// ---- leaves -------------------------------------------------------------------------------------

FormulaNode* create_proposition(const char* name, int32_t index, const char* marker) {
    FormulaNode* n = create_node();
    n->kind = KIND_ATOM;
    n->input_index = index;
    bool event = marker && std::strcmp(marker, "^") == 0;
    if (event) {
        char buf[NODE_NAME_CHARS];
        std::snprintf(buf, sizeof buf, "%s^", name ? name : "");
        node_set_name(*n, buf);
        n->delayed = 1;
        n->eval = eval_event_proposition;
    } else {
        node_set_name(*n, name);
        n->eval = eval_proposition;
    }
    install_ci(*n, ci_present);
    if (index + 1 > engine.proposition_count) engine.proposition_count = index + 1;
    set_print(*n, PRINT_ATOM);
    return n;
}

FormulaNode* create_signal(int32_t index, const char* name, const TypeRecord* type) {
    FormulaNode* n = create_node();
    n->kind = KIND_ATOM;
    n->input_index = index;
    node_set_name(*n, name);
    const TypeRecord* types[1] = {type};
    set_values(*n, 1, types, type ? 1 : 0);
    install_ci(*n, ci_present);
    n->eval = eval_signal;
    if (index + 1 > engine.signal_count) engine.signal_count = index + 1;
    set_print(*n, PRINT_ATOM);
    return n;
}

FormulaNode* create_constant(const char* literal, const UserFunction* type) {
    FormulaNode* n = create_node();
    n->kind = KIND_ATOM;
    n->declaration = type;
    if (type) set_values(*n, type->result_width, type->result_types, type->result_width);
    install_ci(*n, ci_present);
    if (n->width > 0) {
        n->eval = eval_valued_constant;
        node_set_name(*n, literal);
    } else {
        // True when the low byte of the literal's integer is non-zero; stored as 0 or 1 so that
        // it never reads as the "unknown" code 2.
        long long v = literal ? std::strtoll(literal, nullptr, 10) : 0;
        uint8_t truth = (static_cast<unsigned long long>(v) & 0xFFu) != 0 ? 1 : 0;
        n->current_value = truth;
        node_set_name(*n, truth ? "true" : "false");
        n->eval = eval_boolean_constant;
    }
    set_print(*n, PRINT_ATOM);
    return n;
}

// ---- unary constructions -------------------------------------------------------------------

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

FormulaNode* create_select(FormulaNode* operand, uint32_t mask) {
    FormulaNode* n = create_node();
    n->kind = KIND_SELECT;
    set_unary(*n, operand);
    // Only slots the operand carries can be selected: a bit beyond them is ignored.
    const TypeRecord* types[32];
    uint8_t picked[32];
    int count = 0;
    for (int k = 0; k < 32; ++k) {
        if (!(mask & (uint32_t{1} << k))) continue;
        if (k >= operand->shape.ntypes) continue;
        types[count] = operand->value_types[k];
        picked[count] = static_cast<uint8_t>(k);
        ++count;
    }
    set_values(*n, count, types, count);
    if (count > 0) {
        n->selection = new uint8_t[count];
        std::memcpy(n->selection, picked, static_cast<size_t>(count));
    }
    n->selection_count = count;
    n->delayed = operand->delayed;
    n->ci_refresh = refresh_of(operand);
    install_ci(*n, ci_operand);
    n->eval = operand->delayed ? eval_select_delayed : eval_select;
    set_print(*n, PRINT_SELECT);
    return n;
}

FormulaNode* create_apply(FormulaNode* operand, const UserFunction* f) {
    FormulaNode* n = create_node();
    n->kind = KIND_APPLY;
    set_unary(*n, operand);
    n->declaration = f;
    if (f) set_values(*n, f->result_width, f->result_types, f->result_width);
    n->delayed = operand->delayed;
    n->ci_refresh = refresh_of(operand);
    install_ci(*n, ci_operand);
    if (operand->delayed)
        n->eval = eval_apply_delayed;
    else
        n->eval = n->width > 0 ? eval_apply_valued : eval_apply_boolean;
    set_print(*n, PRINT_APPLY);
    return n;
}

FormulaNode* create_apply_chain(ApplicationChain* chain, FormulaNode* operand) {
    FormulaNode* n = create_node();
    n->kind = KIND_APPLY;
    set_unary(*n, operand);
    n->chain = chain;
    const UserFunction* f = chain && chain->first ? chain->first->function : nullptr;
    if (f) set_values(*n, f->result_width, f->result_types, f->result_width);
    n->delayed = operand->delayed;
    n->ci_refresh = refresh_of(operand);
    install_ci(*n, ci_operand);
    if (operand->delayed)
        n->eval = eval_chain_delayed;
    else
        n->eval = n->width > 0 ? eval_chain_valued : eval_chain_boolean;
    set_print(*n, PRINT_CHAIN);
    return n;
}

FormulaNode* create_placeholder(FormulaNode* operand) {
    FormulaNode* n = create_node();
    n->kind = KIND_PLACEHOLDER;
    n->first = operand;
    n->level = operand->level;
    copy_values_of(*n, *operand);
    node_set_name(*n, operand->name);
    apf_assign(n->ci->lower, apf_zero);
    apf_assign(n->ci->upper, apf_zero);
    n->ci->lower_state = LOWER_CLOSED;
    n->ci->upper_closed = 1;
    n->eval = eval_placeholder;
    set_print(*n, PRINT_PLACEHOLDER);
    return n;
}

// ---- binary constructions ---------------------------------------------------------------------

FormulaNode* create_bool(FormulaNode* left, FormulaNode* right, int32_t code) {
    FormulaNode* n = create_node();
    if (code < KIND_OR || code > KIND_IMPLIES) {
        fail("\n<BR>\n<BR>In create_bool : Unknown operator !!\n<BR>\n<BR>", FAILURE_STOP_MONITOR);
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

// ---- arrays -------------------------------------------------------------------------------------

FormulaNode* create_array() {
    FormulaNode* n = create_node();
    n->kind = KIND_ARRAY;
    n->components = new mitl_ldc{};
    n->refresh_components = new mitl_ldc{};
    n->span = new_interval_elem();
    n->ci_function = ci_array;
    n->eval = eval_array;
    set_print(*n, PRINT_ARRAY);
    return n;
}

namespace {

void copy_interval(Elem& dst, const Elem& src) {
    dst.lower_state = src.lower_state;
    apf_assign(dst.lower, src.lower);
    apf_assign(dst.upper, src.upper);
    dst.upper_closed = src.upper_closed;
}

} // namespace

int add_array_component(FormulaNode* array, FormulaNode* component) {
    if (!component->value_types || component->shape.ntypes <= 0) {
        fail("\n<BR>\n<BR>Dimension of an array component must be > 0 !! \n<BR>\n<BR>",
             FAILURE_STOP_MONITOR);
        return 0;
    }
    FormulaNode& a = *array;
    if (a.delayed) component->list_required = 1;
    if (component->delayed) {
        if (!a.delayed)
            for (mitl_ldc_elem* c = a.components->first; c; c = c->next) c->node->list_required = 1;
        a.delayed = 1;
        a.eval = eval_array_delayed;
    }
    mitl_ldc_append(component, *a.components);
    if (component->ci_refresh) {
        a.ci_refresh = 1;
        mitl_ldc_append(component, *a.refresh_components);
    }
    Elem zero{LOWER_CLOSED, 1, apf_zero, apf_zero, nullptr, nullptr, nullptr};
    elem_list_prepend_copy(a.aux, zero);
    if (!component->ci_refresh) {
        Elem& span = *a.span;
        const Elem& c = *component->ci;
        if (span.lower_state == LOWER_EMPTY) {
            copy_interval(span, c);
        } else if (c.lower_state != LOWER_EMPTY) {
            int lo = apf_compare(span.lower, c.lower);
            if (lo == APF_LESS) {
                apf_assign(span.lower, c.lower);
                span.lower_state = c.lower_state;
            } else if (lo == APF_EQUAL && c.lower_state < span.lower_state) {
                span.lower_state = c.lower_state;
            }
            int hi = apf_compare(span.upper, c.upper);
            if (hi == APF_GREATER) {
                apf_assign(span.upper, c.upper);
                span.upper_closed = c.upper_closed;
            } else if (hi == APF_EQUAL && c.upper_closed < span.upper_closed) {
                span.upper_closed = c.upper_closed;
            }
        }
        copy_interval(*a.ci, span);
    }
    uint32_t next = component->level + 1;
    if (next > a.level) a.level = next;
    int ntypes = a.shape.ntypes + component->shape.ntypes;
    const TypeRecord** types = new const TypeRecord*[ntypes];
    for (int i = 0; i < a.shape.ntypes; ++i) types[i] = a.value_types[i];
    for (int i = 0; i < component->shape.ntypes; ++i)
        types[a.shape.ntypes + i] = component->value_types[i];
    set_values(a, a.width + component->width, types, ntypes);
    delete[] types;
    return 1;
}

} // namespace pelidor
