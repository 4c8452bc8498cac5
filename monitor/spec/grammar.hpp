// Formula grammar: a recursive-descent parser of eighteen levels, from the projection prefix "J"
// (loosest) down to names and parentheses. Every level either recognises its own operator at the
// cursor and parses its operand(s) at the level named in its production, or returns the result
// of the next level. Nodes are built through the engine's create_* constructions and stay on the
// engine's all-nodes list whatever happens, so a failed parse leaks nothing once the engine is
// torn down.
//
// Commit discipline: a level commits the token stream right after its operator and after each
// complete bracket or brace group, so that the commit point is the first unconsumed token when
// the next level is called ("V", "B", the since window and "U"/"WU" are the documented
// exceptions). pars_primary starts by rewinding to the commit point. The fatal error report
// lists the tokens from the last commit point on.
#pragma once

#include "monitor/engine/constructions.hpp"
#include "monitor/engine/node.hpp"
#include "monitor/spec/lexer.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pelidor {

// State shared by the grammar and the declarations during one parse.
// One declared input, as its declaration section read it.
struct DeclaredInput {
    std::string name;    // without the "^" of an event proposition
    bool signal = false; // a signal; a proposition otherwise
    int32_t index = 0;   // input index within its kind
    bool event = false;  // an event proposition
};

// One hazard declaration. Two declarations may name one node (a hazard written as the name of
// an earlier hazard, alias or atom): each keeps its own name and description here, while the
// node's own fields hold the last ones given.
struct HazardDeclaration {
    FormulaNode* node;
    std::string name;
    std::string description; // empty without a description
};

struct ParseState {
    TokenStream* ts = nullptr;       // the stream being parsed (not owned)
    std::FILE* out = nullptr;        // messages; null: the report stream
    std::FILE* diagnostics = stdout; // "Projection:%d" lines; null: none
    const char* path = "";           // specification path named in the messages
    int depth = 0;                   // parenthesised formulas currently open
    uint8_t construction_failed = 0; // a construction reported a failure during this parse
    uint8_t fault_reported = 0;      // the lexer's reason for refusing a token was written
    // parse outcome
    uint8_t success = 0;               // 1 after a complete parse
    int32_t proposition_count = 0;     // proposition inputs (largest line of a proposition name)
    int32_t signal_count = 0;          // signal inputs (largest signal index + 1)
    std::vector<DeclaredInput> inputs; // propositions then signals, in declaration order
    std::vector<HazardDeclaration> hazards; // declaration order (the order of engine.hazards)
};

// Deepest nesting of parenthesised formulas accepted; deeper input is refused with a message
// rather than exhausting the stack.
inline constexpr int PARSE_MAX_DEPTH = 100;

// Result of one level: ok 0 means the formula failed (message, if any, already written) and
// node is null.
struct ParseResult {
    int ok;
    FormulaNode* node;
};

// A window "[a,b]" with its closedness; [0, 0] closed when none is written.
struct Window {
    uint8_t lower_closed = 1;
    uint8_t upper_closed = 1;
    double lower = 0.0;
    double upper = 0.0;
    uint8_t written = 0; // 1 when brackets were read
};

// What a window must satisfy before it is accepted.
enum WindowCheck : int {
    WINDOW_ANY = 0,             // bounds not compared (as read)
    WINDOW_NOT_EMPTY = 1,       // refuse b < a, and a = b with an open end
    WINDOW_NOT_EMPTY_FROM_0 = 2 // same, and refuse a negative first bound
};

// Braces of the counting operator.
enum CountForm : int { COUNT_PLAIN = 0, COUNT_COMPARE = 1, COUNT_RANGE = 2 };
struct CountBraces {
    CountForm form = COUNT_PLAIN;
    int32_t comparison = COUNT_EQUAL; // COUNT_LESS / COUNT_GREATER / COUNT_EQUAL
    int32_t n = 0;                    // comparison form: the number compared with
    double i = 0.0, j = 0.0;          // range form: the interval's bounds
};

// Writes a message into the parse's message stream (printf format).
void parse_message(ParseState& ps, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Fails at the cursor: writes what was expected there (the format gives the whole phrase, such as
// "A name or a parenthesised formula expected after \"&\""), then what was found and where. A
// token the lexer refused gives the lexer's reason instead. Returns 0.
int parse_expected(ParseState& ps, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Where a token or an operand begins.
struct SourcePos {
    int32_t line = 0;
    int32_t column = 0;
};
SourcePos parse_position(const ParseState& ps); // of the cursor's token

// The declared formula name (proposition, signal, alias, hazard) closest to `name`, or "" when
// none is close enough to be a likely misspelling.
std::string closest_formula_name(const char* name);

// A truth value is expected from `node` as `role` (such as "the operand of \"F\""): a node that
// carries values is refused with a message naming it. `at` is where the operand begins.
bool expect_truth(ParseState& ps, const FormulaNode* node, SourcePos at, const char* role);

// Names of the aliases declared by the last parse and whether a later formula used them.
struct AliasUse {
    std::string name;
    FormulaNode* node;
    bool array;
    bool used;
};
std::vector<AliasUse>& parsed_aliases();
// Records an alias of the current parse; clear_aliases forgets them all (a parse starts).
void declare_alias(const std::string& name, FormulaNode* node, bool array);
void clear_aliases();

// The eighteen levels; pars_projection parses one whole formula.
ParseResult pars_projection(ParseState& ps);  // 1  "J" "[" coordinates "]" operand
ParseResult pars_bracket(ParseState& ps);     // 2  optional bracket, operand, optional bracket
ParseResult pars_hash(ParseState& ps);        // 3  "#" operand
ParseResult pars_lc_li(ParseState& ps);       // 4  "LC" | "LI" operand
ParseResult pars_aggregation(ParseState& ps); // 5 "A" | "A0" | "X" "{" 'f' "}" window operand
ParseResult pars_chain(ParseState& ps);       // 6  "{" 'f' { "," 'g' } "}" operand
ParseResult pars_apply(ParseState& ps);       // 7  'f' (number | operand)
ParseResult pars_value(ParseState& ps);       // 8  "V" "[" number "]" operand
ParseResult pars_front(ParseState& ps);       // 9  "Top" | "Top0" | "Bot" | "Bot1" operand
ParseResult pars_count(ParseState& ps);       // 10 "N" [braces] [window] operand
ParseResult pars_offset(ParseState& ps);      // 11 "F" | "P" | "G" | "E" [window] operand
ParseResult pars_not(ParseState& ps);         // 12 "!" operand
ParseResult pars_last(ParseState& ps);        // 13 "Ls" operand
ParseResult pars_since(ParseState& ps);       // 14 left [("S" | "WS") window right]
ParseResult pars_history(ParseState& ps);     // 15 "B" "[" number "," ("<" | "<=") "]" operand
ParseResult pars_until(ParseState& ps);       // 16 left [("U" | "WU") window right]
ParseResult pars_bool_bin(ParseState& ps);    // 17 primary [("&" | "|" | "->" | "D@") primary]
ParseResult pars_primary(ParseState& ps);     // 18 identifier | "(" formula ")"

// Optional window at the cursor: "[" or "]", number, ",", number, "]" or "[". Without a bracket
// the window is [0, 0] closed and nothing is consumed. The stream is committed after the closing
// bracket, once the window passed `check` (messages name the operator `op`). 1 on success.
int pars_window(ParseState& ps, Window& w, WindowCheck check, const char* op);
// Optional braces after "N": "{" ("=" | ">" | "<") integer "}" or "{" window "}". Anything
// else leaves the count plain and consumes nothing. 1 on success.
int pars_count_braces(ParseState& ps, CountBraces& braces);

} // namespace pelidor
