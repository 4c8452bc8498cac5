// The formula node record and the run state of the evaluation engine. Every monitored formula
// becomes a graph of FormulaNode records built bottom-up by the create_* constructions
// (constructions.hpp); each node carries its behaviour as plain function pointers (CI function,
// evaluator, printers: evaluators.hpp) chosen by its construction. Nodes, their elements,
// bounds and buffers belong to the run and are freed by engine_teardown (cycle.hpp); pools
// survive for the next run.
#pragma once

#include "monitor/exact/apf.hpp"
#include "monitor/intervals/elem.hpp"
#include "monitor/intervals/value_type.hpp"

#include <cstdint>
#include <cstdio>

namespace pelidor {

// ---- Kinds ---------------------------------------------------------------------------------
// Several constructions share a code; the installed evaluator, CI function and printers tell
// them apart. Printers test codes 1 and 20 (operands printed by name), 26 and 30.
enum NodeKind : int32_t {
    KIND_N = 0,            // "N" with a window
    KIND_ATOM = 1,         // proposition, signal, constant
    KIND_NOT = 2,          // "! "
    KIND_OR = 3,           // " | "
    KIND_AND = 4,          // " & "
    KIND_DAT = 5,          // " D@ "
    KIND_IMPLIES = 6,      // " -> "
    KIND_UNTIL = 7,        // U and WU with bounds
    KIND_F = 8,            // F with bounds
    KIND_G = 9,            // G with bounds
    KIND_E = 10,           // E with bounds
    KIND_S = 11,           // S, bounded or unbounded
    KIND_WS = 12,          // WS, bounded or unbounded
    KIND_PAST = 13,        // P with bounds, and B
    KIND_TOP = 14,         // "Top"
    KIND_TOP0 = 15,        // "Top0"
    KIND_BOT = 16,         // "Bot"
    KIND_BOT1 = 17,        // "Bot1"
    KIND_V = 18,           // V
    KIND_N_COND = 19,      // "N" with a count condition
    KIND_ARRAY = 20,       // (a, b, ...)
    KIND_APPLY = 21,       // user function application or chain
    KIND_LAST = 22,        // "Last"
    KIND_A = 23,           // A{f} and A0{f} with a window
    KIND_A_PAST = 24,      // A{f} over ]-oo, x]
    KIND_X = 25,           // X{f}
    KIND_PLACEHOLDER = 26, // the operand inside X
    KIND_HASH = 27,        // "# "
    KIND_SELECT = 28,      // "J[" ... "]"
    KIND_BRACKETS = 29,    // " [" ... "] "
    KIND_LC = 30,          // "LC "
    KIND_LI = 31,          // "LI "
};
inline constexpr int NODE_KIND_COUNT = 32;
static_assert(KIND_LI + 1 == NODE_KIND_COUNT, "kind codes run from 0 to 31");

struct FormulaNode;

// CI function: writes the node's calculus interval; first_time 1 sets both sides, 0 only the
// upper side (nodes whose CI-refresh flag is set recompute it at every evaluation).
using ci_fn = void (*)(uint8_t first_time, FormulaNode& node);
// Evaluator: one evaluation at the current step. A node switches form by storing another one.
using eval_fn = void (*)(FormulaNode& node);
// Printers write into a report stream: the formula printer the node with its operands, the
// operator printer the operator with its parameters.
using print_fn = void (*)(std::FILE* out, const FormulaNode& node);

// ---- Printing --------------------------------------------------------------------------------
// The construct a node prints as. The engine sits below the report writers, so constructions
// record the construct here and copy the printers registered for it in printer_table (the
// report module fills the table once, before parsing; node_bind_printers re-reads it).
enum PrintForm : int32_t {
    PRINT_NONE = 0,
    PRINT_ATOM,
    PRINT_PLACEHOLDER,
    PRINT_NOT,
    PRINT_OR,
    PRINT_AND,
    PRINT_DAT,
    PRINT_IMPLIES,
    PRINT_UNTIL,
    PRINT_WEAK_UNTIL,
    PRINT_F,
    PRINT_G,
    PRINT_E,
    PRINT_SINCE,
    PRINT_WEAK_SINCE,
    PRINT_SINCE_UNBOUNDED,
    PRINT_WEAK_SINCE_UNBOUNDED,
    PRINT_P,
    PRINT_B,
    PRINT_TOP,
    PRINT_TOP0,
    PRINT_BOT,
    PRINT_BOT1,
    PRINT_V,
    PRINT_N, // KIND_N and KIND_N_COND (the count condition tells them apart)
    PRINT_ARRAY,
    PRINT_APPLY,
    PRINT_CHAIN,
    PRINT_LAST,
    PRINT_A,
    PRINT_A_VOID, // the slashed-O form
    PRINT_A_PAST,
    PRINT_X,
    PRINT_HASH,
    PRINT_SELECT,
    PRINT_BRACKETS,
    PRINT_LC,
    PRINT_LI,
    // Comparisons written inline ("speed < 5"): a predicate over a two-slot array, printed as
    // written. ">=" is "<=" over the swapped slots; "!=" the negation of "==".
    PRINT_COMPARE_LT,
    PRINT_COMPARE_LE,
    PRINT_COMPARE_GT,
    PRINT_COMPARE_GE,
    PRINT_COMPARE_EQ,
    PRINT_COMPARE_NE, // on the negation node
    PRINT_FORM_COUNT
};

struct PrinterPair {
    print_fn formula; // writes the node with its operands
    print_fn op;      // writes the operator with its parameters; null for atoms and arrays
};
extern PrinterPair printer_table[PRINT_FORM_COUNT];

struct PrintRecord {
    print_fn formula_printer;  // copied from printer_table[form] at construction
    print_fn operator_printer; // idem
    PrintForm form;            // the construct, as chosen by the construction
};

// ---- Side records ------------------------------------------------------------------------------
// Count condition of N{< k}, N{> k}, N{= k} and N{[i, j]}.
enum : int32_t { COUNT_LESS = 0, COUNT_GREATER = 1, COUNT_EQUAL = 2 };
struct CountCondition {
    int32_t k;                     // comparison forms: the number compared with
    int32_t i;                     // range form: lower end (truncated)
    int32_t j;                     // range form: upper end (truncated)
    uint8_t zero_satisfies;        // a count of 0 satisfies the condition
    uint8_t range_form;            // 1 for N{[i, j]}
    int32_t comparison;            // COUNT_LESS / COUNT_GREATER / COUNT_EQUAL (comparison forms)
    int (*test)(int count, int k); // count_less / count_greater / count_equal; null for ranges
};

// An application chain {'f', 'g', ...}: the user functions in written order, each with a work
// buffer of its result width. Built by the parser with chain_new / chain_append; the node made
// by create_apply_chain owns it afterwards (a chain that never reaches a node is freed with
// chain_free).
struct ChainLink {
    const UserFunction* function;
    double* buffer; // result_width slots (at least one, so a predicate can write its int)
    ChainLink* next;
};
struct ApplicationChain {
    int32_t count = 0;
    ChainLink* first = nullptr;
    ChainLink* last = nullptr;
};
ApplicationChain* chain_new();
void chain_append(ApplicationChain& chain, const UserFunction* function);
void chain_free(ApplicationChain* chain);

// ---- The node --------------------------------------------------------------------------------
struct FormulaNode {
    NodeKind kind;
    Elem* bounds;                 // operator window (counted bounds); brackets: only the two flags
                                  // (lower_state, upper_closed: 0, 1 or 2); null without bounds
    FormulaNode* first;           // left operand of binary operators, operand of unary ones
    FormulaNode* second;          // right operand of binary operators
    mitl_ldc* components;         // arrays: component formulas in order
    mitl_ldc* refresh_components; // arrays: the components whose CI-refresh flag is set
    ElemList aux;                 // arrays: one element per component; X: three position holders
    int32_t width;                // doubles per element (0 for boolean nodes); == shape.width
    Elem* first_cursor;           // evaluator positions in the operands' result lists
    Elem* second_cursor;
    Elem* third_cursor;
    Elem* needed;                    // earliest element of `result` some consumer still needs
    ElemList result;                 // owned: true intervals (boolean) or valued pieces
    const TypeRecord** value_types;  // owned array of shape.ntypes records; null when boolean
    ValueShape shape;                // width and value types as the list operations take them
    ApplicationChain* chain;         // create_apply_chain nodes (owned)
    const UserFunction* declaration; // function a constant, application or aggregation uses
    Elem* ci;               // calculus interval (owned, counted); lower state 2 until computed
    Elem* span;             // arrays: CI built from the components (lower state 2 while none)
    Apf* origin;            // counted; date of the first observation
    Elem* known;            // known interval (owned, counted); lower state 2 until known
    int32_t input_index;    // propositions / signals: index into the input table
    uint8_t visited;        // graph walk mark
    char* name;             // 128-character buffer; null for anonymous sub-formulas
    char* hazard_name;      // hazard roots
    char* description;      // informal description of a hazard
    uint8_t current_value;  // compact boolean value at the current date: 0, 1, 2 = unknown
    uint8_t previous_value; // value at the previous step, same coding
    uint8_t change_state;   // valued immediate nodes: 2 first value, 1 changed, 0 unchanged
    uint8_t delayed;        // the value at a date is only known later
    uint8_t ci_refresh;     // the calculus interval is recomputed at every evaluation
    uint8_t list_required;  // a delayed parent reads this node's result list
    ci_fn ci_function;
    eval_fn eval;
    uint32_t level;          // operands never have a higher level than their parents
    uint32_t* hazard_set;    // bit k % 32 of word k / 32: hazard k depends on the node
    uint8_t* selection;      // selection nodes: selected component indices, increasing
    int32_t selection_count; // number of selection bytes (the node's width)
    PrintRecord* print;
    CountCondition* count_condition; // KIND_N_COND nodes
    // Window operators: numbers derived from one operand bound, each (key, value) pair kept
    // while the same bound comes back (counted, so a key is never recycled while kept).
    Apf* memo[6];

    // Sharing (engine_prepare, see share.cpp). A node structurally identical to one met before
    // it is not evaluated: `same` names the node evaluated in its place, whose lists, intervals
    // and values it reads (evaluated()). Names, descriptions, printers and the operands as
    // written stay with each node, so that reports show every formula as it was written.
    FormulaNode* same;            // null: the node is evaluated itself
    FormulaNode* first_written;   // operands as written when first / second were replaced by
    FormulaNode* second_written;  //   the nodes evaluated in their place; null otherwise
    mitl_ldc* components_written; // arrays: the same, for the components (owned list)
    uint32_t* evaluated_for;      // hazards the node is evaluated for: hazard_set, or the union
                                  // of its twins' sets (owned then)
};

// The node whose evaluation state (result list, known and calculus intervals, origin, values)
// stands for this one.
inline const FormulaNode& evaluated(const FormulaNode& n) {
    return n.same ? *n.same : n;
}
inline FormulaNode& evaluated(FormulaNode& n) {
    return n.same ? *n.same : n;
}
// The operands as the specification wrote them (printers and report walks).
inline FormulaNode* written_first(const FormulaNode& n) {
    return n.first_written ? n.first_written : n.first;
}
inline FormulaNode* written_second(const FormulaNode& n) {
    return n.second_written ? n.second_written : n.second;
}
inline const mitl_ldc* written_components(const FormulaNode& n) {
    return n.components_written ? n.components_written : n.components;
}

// Names, hazard names and descriptions are owned copies (freed by the teardown).
inline constexpr int NODE_NAME_CHARS = 128;
void node_set_name(FormulaNode& node, const char* name);        // at most 127 characters kept
void node_set_hazard_name(FormulaNode& node, const char* name); // any length
void node_set_description(FormulaNode& node, const char* text); // any length
// Copies printer_table[node.print->form] into the node's print record.
void node_bind_printers(FormulaNode& node);

// ---- Run state ---------------------------------------------------------------------------------
// One entry of the active hazard set: the pending hazards of one 32-bit word and the distance
// to the next entry that may hold bits (0: last entry).
struct ActiveEntry {
    uint32_t bits;
    uint32_t skip;
};

// What a failing construction asks of its caller.
enum EngineFailure : int32_t {
    FAILURE_STOP_MONITOR = 1, // the run must stop (message already written)
    FAILURE_PARSE = 2,        // the parse is marked failed; the monitor is not stopped here
};
// Receives every message of the engine (HTML fragment, exact text) and what it implies. The
// lifecycle installs one that writes the report stream and stops the run; the default writes
// standard output. Null restores the default; returns the previous handler.
using engine_failure_fn = void (*)(const char* message, EngineFailure failure);
engine_failure_fn set_engine_failure_handler(engine_failure_fn fn);
// Hands a message to the installed failure handler (constructions, engine_prepare, evaluators).
void engine_fail(const char* message, EngineFailure failure);
// Looks a value type up by name (the symbol table answers it; the parser installs the lookup).
// Without one, "double" is not declared.
using type_lookup_fn = const TypeRecord* (*)(const char* name);
type_lookup_fn set_type_lookup(type_lookup_fn fn);

// Everything of one run that the engine owns, plus the settings it reads. Module-wide; the
// lifecycle, the parser, the evaluators and the report writers read and set its fields.
struct EngineRun {
    // settings (set before parsing)
    uint8_t garbage;        // trim consumed list elements after each step
    uint8_t sharing;        // identical sub-formulas are evaluated once (share.cpp)
    int32_t compact_mode;   // non-zero: plain nodes keep only their current values
    double sampling_period; // X offsets are sample counts times this period

    // graph (built by the constructions and the parser)
    mitl_ldc* all_nodes;         // every node, in creation order
    mitl_ldc hazards;            // hazard roots in declaration order (the parser appends)
    int32_t proposition_count;   // largest proposition index + 1
    int32_t signal_count;        // largest signal index + 1
    int32_t largest_width;       // largest node width (pools are reserved up to it)
    uint8_t construction_failed; // a failure that stops the monitor was reported
    uint8_t parse_failed;        // create_n found no "double" type

    // evaluation (set by engine_prepare)
    uint8_t prepared;
    int32_t hazard_count;    // H
    int32_t hazard_words;    // W + 1 = H / 32 + 1 words per hazard set and active set
    int32_t pending_hazards; // hazards not detected yet
    uint32_t masks[32][2];   // (1 << i, its complement)
    ActiveEntry* active;     // hazard_words entries
    int32_t first_active;    // 1-based index of the first entry that may hold bits; 0: none
    uint8_t active_emptied;  // a removal emptied an entry: compact after the step
    mitl_ldc** levels;       // one list per level, 0 .. level_count - 1
    uint32_t level_count;
    mitl_ldc* written_order; // every node serving a hazard, operands before parents
    mitl_ldc* evaluation;    // the nodes of written_order evaluated themselves (same null)
    ElemList* pending;       // second scratch list (array joins); the pending list proper is
    ElemList* scratch;       //   pending_list() of the list operations
    int32_t* propositions;   // proposition input table (proposition_count entries)
    double* signals;         // signal input table (signal_count entries)
    Apf* current_date;       // counted; the date of the evaluation ("now")
};
extern EngineRun engine;

// Clears the run state for a new run (settings and handlers are kept). Does not free: call
// engine_teardown first when a run is open.
void engine_begin_run();

} // namespace pelidor
