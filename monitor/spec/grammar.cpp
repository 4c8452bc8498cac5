// The eighteen grammar levels, the window and count-brace readers. Each pars_* opens with the
// production it parses. Names resolve through the symbol table: library records (recognised by
// address) are user functions and types, every other value is a formula node.
#include "monitor/spec/grammar.hpp"

#include "monitor/exact/time_scale.hpp"
#include "monitor/spec/library.hpp"
#include "monitor/spec/symtab.hpp"
#include "monitor/stream/html.hpp"
#include "monitor/stream/report_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelidor {

// Formats a message like printf and sends it to `ps.out` when that stream is set, otherwise to the
// report. The text is written as it stands, so callers pass file text through html_text first; the
// temporary string that returns lives until the end of the call, which is why `.c_str()` on it is
// usable in the arguments.
void parse_message(ParseState& ps, const char* format, ...) {
    char stack_buf[512];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the full length without the terminator, even when the buffer is too small.
    // So 511 characters still fit in the 512 bytes, while 512 take the second path. A negative
    // result is a formatting error, and the message is then dropped.
    int n = std::vsnprintf(stack_buf, sizeof stack_buf, format, args);
    va_end(args);
    if (n < 0) return;
    std::string text;
    if (static_cast<std::size_t>(n) < sizeof stack_buf) {
        text.assign(stack_buf, static_cast<std::size_t>(n));
    } else {
        // One extra byte makes room for the terminator that vsnprintf writes; the last resize cuts
        // it off again, leaving exactly n characters.
        text.resize(static_cast<std::size_t>(n) + 1);
        // The first vsnprintf used up the argument list, so it has to be restarted before the same
        // arguments can be read again.
        va_start(args, format);
        std::vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        text.resize(static_cast<std::size_t>(n));
    }
    if (ps.out)
        stream_write(ps.out, text.c_str());
    else
        report_write(text.c_str());
}

namespace {

// How a message names the token found: its text and position, or what it is.
std::string found_text(const Token& t) {
    // The precision of 60 in the formats below cuts long token texts, so the quoted text, the
    // words around it and two integers stay within this buffer.
    char buf[200];
    switch (t.kind) {
    case TOK_EOF:
        return "the end of the file";
    case TOK_DESCRIPTION:
        std::snprintf(buf, sizeof buf, "a description at line %d", t.line);
        return buf;
    case TOK_QUOTED:
        std::snprintf(buf, sizeof buf, "'%.60s' at line %d, column %d", t.text.c_str(), t.line,
                      t.column);
        return buf;
    default:
        std::snprintf(buf, sizeof buf, "\"%.60s\" at line %d, column %d", t.text.c_str(), t.line,
                      t.column);
        return buf;
    }
}

// Edit distance with adjacent transpositions, for suggesting a declared name.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    // Only three rows of the distance table are kept: `row` for the prefix of a being worked on,
    // `prev` for the prefix one letter shorter and `prev2` for two letters shorter, which the
    // transposition case needs.
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::size_t> prev2(m + 1), prev(m + 1), row(m + 1);
    // Turning an empty prefix of a into j letters of b takes j insertions. When a is empty the
    // outer loop does not run and this row already holds the answer, m.
    for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
            // Two neighbouring letters in swapped order count as one edit instead of two: "ab"
            // against "ba" gives prev2[0] + 1 = 1. The tests on i and j keep the indices in range
            // and make sure `prev2` has been filled.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], prev2[j - 2] + 1);
        }
        // The rows rotate without copying: `prev` moves to `prev2`, the finished `row` becomes
        // `prev`, and the oldest storage is reused as the next `row`. That is why the result is
        // read from `prev` after the loop.
        prev2.swap(prev);
        prev.swap(row);
    }
    return prev[m];
}

// Search state handed through the untyped context pointer of symtab_for_each to consider.
// `distance` starts one above the largest distance allowed, so a name that is too far away never
// replaces the empty `best`.
struct Closest {
    std::string wanted;
    bool (*accept)(void* value);
    std::string best;
    std::size_t distance;
};

// Called by symtab_for_each for the symbols of the table. The filter runs before the distance is
// computed, so a function name is not suggested where a formula is wanted, or the reverse.
void consider(const char* name, void* value, void* context) {
    Closest& c = *static_cast<Closest*>(context);
    if (!c.accept(value)) return;
    std::size_t d = edit_distance(c.wanted, name);
    // The strict comparison keeps the first of several equally near names, so the suggestion then
    // depends on the order in which the table is walked.
    if (d < c.distance) {
        c.distance = d;
        c.best = name;
    }
}

// The accepted name nearest to `wanted`: at most a third of its letters differ (one at least).
std::string closest_name(const char* wanted, bool (*accept)(void* value)) {
    // The + 1 turns the largest allowed distance into an exclusive limit. For a wanted name of 5
    // letters, 5 / 3 = 1 and the limit is 2, so one edit is accepted; for 11 letters, 11 / 3 = 3
    // and up to three edits are.
    Closest c{wanted, accept, std::string(), std::max<std::size_t>(1, std::strlen(wanted) / 3) + 1};
    symtab_for_each(consider, &c);
    return c.best;
}

// A symbol value carries no tag of its own: whatever is neither a library function nor a library
// type counts as a formula node. formula_named applies the same test before it casts, so the two
// must change together.
bool is_formula_value(void* v) {
    return v && !lib_function_of(v) && !lib_type_of(v);
}
bool is_function_value(void* v) {
    return lib_function_of(v) != nullptr;
}

} // namespace

// Writes "<what>, found <token>." and returns 0, so that a reader returning int can end with
// `return parse_expected(...)`; levels returning ParseResult go through EXPECTED. The token
// described is the one at the cursor, so the cursor has to stand on the offending token when this
// is called.
int parse_expected(ParseState& ps, const char* format, ...) {
    const Token& t = tok_current(*ps.ts);
    if (t.fault != LEX_FAULT_NONE) {
        // A token the lexer could not read explains the failure better than what the grammar
        // expected, so its own message replaces the usual one. The flag limits this to one report
        // per parse state, however many callers fail on the same token.
        if (!ps.fault_reported)
            parse_message(ps, "\n<BR>\n<BR>%s", html_text(lex_fault_message(t)).c_str());
        ps.fault_reported = 1;
        return 0;
    }
    // A longer text is cut at 399 characters by vsnprintf; the found part is added afterwards and
    // so is kept whole.
    char what[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    // Arguments are the file's own text: the whole message is written as text.
    std::string message = std::string(what) + ", found " + found_text(t) + ".";
    // The message goes in as an argument of "%s" and not as the format, so a percent sign copied
    // from the specification is printed and not interpreted.
    parse_message(ps, "\n<BR>\n<BR>%s", html_text(message).c_str());
    return 0;
}

// Returns a copy, so a position taken before an operand is parsed still names the operand's start
// after the cursor has moved on. The truth checks below rely on this.
SourcePos parse_position(const ParseState& ps) {
    const Token& t = tok_current(*ps.ts);
    return SourcePos{t.line, t.column};
}

std::string closest_formula_name(const char* name) {
    return closest_name(name, is_formula_value);
}

// Aliases in order of declaration, shared by every parse in the process because the vector is a
// function static. Entries stay until clear_aliases is called; pars_comparand sets their `used`
// mark.
std::vector<AliasUse>& parsed_aliases() {
    static std::vector<AliasUse> aliases;
    return aliases;
}

namespace {
// Position of each alias in parsed_aliases, by name.
std::unordered_map<std::string, std::size_t>& alias_index() {
    static std::unordered_map<std::string, std::size_t> index;
    return index;
}
} // namespace

// Records the alias for node_label and for the `used` mark. It does not enter the name in the
// symbol table, which is where pars_comparand looks names up.
void declare_alias(const std::string& name, FormulaNode* node, bool array) {
    // The size before push_back is the index of the entry about to be added, so this line has to
    // come first. When a name is declared again, the index points to the newest entry and the
    // older one stays in the vector.
    alias_index()[name] = parsed_aliases().size();
    parsed_aliases().push_back(AliasUse{name, node, array, false});
}

// Both containers are emptied together: an index entry that outlived the vector would send
// pars_comparand to a position that no longer exists.
void clear_aliases() {
    parsed_aliases().clear();
    alias_index().clear();
}

namespace {

// " Did you mean \"x\"?" when a declared name is close to an unknown one.
std::string suggestion(const std::string& best, const char* quote) {
    // An empty `best` means closest_name found nothing near enough; the empty result lets callers
    // append the suggestion without a test.
    if (best.empty()) return std::string();
    return std::string(" Did you mean ") + quote + html_text(best) + quote + "?";
}

// ---- small helpers over the token stream -------------------------------------------------------

inline TokenKind cur(const ParseState& ps) {
    return tok_kind(*ps.ts);
}
// The pointer belongs to the token at the cursor, so it is read or copied before the next call of
// next().
inline const char* text(const ParseState& ps) {
    return tok_text(*ps.ts).c_str();
}
// Returns the kind of the token it moves to, which lets the levels below advance and test in one
// expression.
inline TokenKind next(ParseState& ps) {
    return tok_next(*ps.ts);
}
// Marks the tokens up to the cursor as read for good: tok_rewind comes back to this point and no
// further. A level commits once it has accepted its operator, because pars_primary and
// pars_comparand begin with a rewind that would otherwise return to that operator.
inline void commit(ParseState& ps) {
    tok_commit(*ps.ts);
}
// Moves past the cursor when it has kind k; false (cursor unchanged) otherwise.
inline bool accept(ParseState& ps, TokenKind k) {
    if (cur(ps) != k) return false;
    next(ps);
    return true;
}

// Gives a failed level without writing anything. The message has been issued by then, so a caller
// that sees `ok` at 0 passes the failure up in silence.
inline ParseResult failed() {
    return {0, nullptr};
}
// A construction that failed returns null (its message went through the failure handler).
inline ParseResult made(FormulaNode* n) {
    return n ? ParseResult{1, n} : failed();
}

// Standard decimal conversion of a number token.
double number_of(const char* s) {
    return std::strtod(s, nullptr);
}

// Integer conversion of a number token: leading digits, sign kept, clamped to 32 bits.
int32_t integer_of(const char* s) {
    // Parsing stops at the first character that is not a digit, so a text such as 2.7 gives 2.
    // Clamping instead of wrapping matters to callers that check ranges: a huge projection
    // coordinate becomes INT32_MAX and is refused as above 31, where a wrapped value could land
    // inside the range.
    errno = 0;
    long v = std::strtol(s, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Negative zero compares equal to 0.0, so the test catches both and returns the positive one.
// Without it a bound could print as "-0" through %g, for instance after P has negated a bound of
// 0.
inline double unsigned_zero(double v) {
    return v == 0.0 ? 0.0 : v; // -0 reads as 0 in bounds
}

// A time quantity at the cursor (window bound, offset, delay). The decimal reading takes the
// number as written, in whole ticks, and refuses one that is not a whole number of ticks or is
// beyond their exact range, naming where it stands; the binary reading is number_of's.
bool time_of(ParseState& ps, double& value) {
    // `value` is written only on success; on a refusal the message has already been issued, so
    // callers just return their failure. The cursor stays on the number in either case.
    const TimeScale& scale = time_scale();
    if (!scale.decimal) {
        value = number_of(text(ps));
        return true;
    }
    Decimal d;
    int64_t ticks = 0;
    DecimalStatus status = decimal_parse(text(ps), d);
    // The conversion to ticks runs only if the text parsed, and its status replaces the first one.
    // A single test then covers both a malformed number and one that does not fit the tick.
    if (status == DecimalStatus::ok) status = decimal_span_ticks(d, scale.tick_exponent, ticks);
    if (status == DecimalStatus::ok) {
        value = static_cast<double>(ticks);
        return true;
    }
    // The token starts its length before the boundary recorded just after it, when the cursor
    // is the newest token and nothing but its follower stands between.
    const Token& t = tok_current(*ps.ts);
    // 0 stands for an unknown column and leaves it out of both messages. When it can be worked
    // out, a boundary column of 12 after the four characters of "0.15" gives 12 - 4 - 1 = 7.
    long column = 0;
    if (ps.ts->cursor + 1 == ps.ts->end && tok_boundary_line(*ps.ts) == t.line)
        column =
            static_cast<long>(tok_boundary_column(*ps.ts)) - static_cast<long>(t.text.size()) - 1;
    const std::string why =
        decimal_refusal("time bound", t.text, status, nullptr, scale.tick_exponent);
    const std::string where = std::string(ps.path ? ps.path : "") + ", line " +
                              std::to_string(t.line) +
                              (column > 0 ? ", column " + std::to_string(column) : "");
    // The refusal is noted as plain text, while the message below takes the path through html_text
    // because it goes into an HTML report.
    time_note_refusal(where + ": " + why);
    const std::string path = html_text(ps.path ? ps.path : "");
    if (column > 0)
        parse_message(ps, "\n<BR>\n<BR>%s, line %d, column %ld: %s", path.c_str(), t.line, column,
                      why.c_str());
    else
        parse_message(ps, "\n<BR>\n<BR>%s, line %d: %s", path.c_str(), t.line, why.c_str());
    return false;
}

// A time quantity as the user wrote it, for messages: the ticks back in the user's units.
inline double shown(double v) {
    return time_span_value(v);
}

// The user function a quoted name stands for, or null.
const UserFunction* user_function(const char* name) {
    return lib_function_of(symtab_lookup(name));
}

// The formula node an identifier stands for, or null (undefined or a library name).
FormulaNode* formula_named(const char* name) {
    void* v = symtab_lookup(name);
    if (!v || lib_function_of(v) || lib_type_of(v)) return nullptr;
    return static_cast<FormulaNode*>(v);
}

const TypeRecord* double_type() {
    return lib_type_of(symtab_lookup("double"));
}

// Turns parse_expected (which has written its message) into a failed level.
ParseResult fail_expected(int) {
    // The int parameter is there only so that the call of parse_expected can be written as the
    // argument: it is evaluated, and its message written, before this body runs.
    return failed();
}
// Expands to a use of `ps`, so it works only in functions where the parse state has that name.
#define EXPECTED(...) fail_expected(parse_expected(ps, __VA_ARGS__))

SourcePos here(const ParseState& ps) {
    return parse_position(ps);
}

// The constant a maker function builds from a number token, shared under its derived name.
FormulaNode* constant_node(ParseState& ps, const UserFunction* f, const char* number) {
    // The name is built from the token's text and not its value: a maker named double_cst followed
    // by 5 gives "double_cst_5", and writing 5.0 gives a different name and so a separate node.
    std::string derived = std::string(f->name) + "_" + number;
    if (symtab_lookup(derived.c_str())) {
        // Only the very same constant may be shared under its derived name.
        FormulaNode* n = formula_named(derived.c_str());
        // A user may have declared a formula under the derived name. Sharing is allowed only when
        // the node is an atom declared by this same maker; anything else would silently give the
        // constant another meaning.
        if (!n || n->kind != KIND_ATOM || n->declaration != f) {
            parse_message(ps,
                          " \n<BR>\n<BR>Constant name %s is already used by another "
                          "declaration !!",
                          html_text(derived).c_str());
            return nullptr;
        }
        return n;
    }
    FormulaNode* n = create_constant(number, f);
    // Defining the node under the derived name is what lets the next use of the same maker and
    // number find it above. A failed creation leaves the table unchanged.
    if (n) symtab_define(derived.c_str(), n);
    return n;
}

const char* role_noun(LibRole role) {
    switch (role) {
    case LibRole::aggregation:
        return "an aggregation function";
    case LibRole::predicate:
        return "a predicate";
    case LibRole::double_constant:
    case LibRole::bool_constant:
        return "a constant maker";
    default:
        return "a function";
    }
}

// An application reads lib_input_slots() slots of its operand: refuse operands too narrow.
bool check_arity(ParseState& ps, const UserFunction* f, int operand_width) {
    // Called once the operand has been parsed, since its width is not known earlier. A function
    // marked kLibNary takes a variable number of slots, so its message says "at least 1" instead
    // of printing the marker value.
    if (lib_accepts(f, operand_width)) return true;
    int slots = lib_input_slots(f);
    parse_message(ps,
                  " \n<BR>\n<BR>User function %s reads %s%d value(s) but its operand carries %d "
                  "!!",
                  html_text(f->name).c_str(), slots == kLibNary ? "at least " : "",
                  slots == kLibNary ? 1 : slots, operand_width);
    return false;
}

// The opening bracket of a window: 1 closed ("["), 0 open ("]"), -1 no bracket.
int opening_mark(TokenKind k) {
    return k == TOK_LBRACKET ? 1 : k == TOK_RBRACKET ? 0 : -1;
}
// The closing bracket of a window: 1 closed ("]"), 0 open ("["), -1 no bracket.
int closing_mark(TokenKind k) {
    return k == TOK_RBRACKET ? 1 : k == TOK_LBRACKET ? 0 : -1;
}

void write_window(char* buf, std::size_t size, const Window& w) {
    std::snprintf(buf, size, "%s%g,%g%s", w.lower_closed ? "[" : "]", shown(w.lower),
                  shown(w.upper), w.upper_closed ? "]" : "[");
}

// Checks run from the least to the most specific, and each failure writes its own message naming
// the operator `op`. Bounds are compared in internal units and pass through shown() only for
// printing, so the user reads the numbers in the units of the file.
bool check_window(ParseState& ps, const Window& w, WindowCheck check, const char* op) {
    if (check == WINDOW_ANY) return true;
    // Only this mode forbids a negative first bound. WINDOW_NOT_EMPTY lets one through, so N, F,
    // G, E and P accept windows that start before 0.
    if (check == WINDOW_NOT_EMPTY_FROM_0 && w.lower < 0) {
        parse_message(ps,
                      "\n<BR>\n<BR>First bound of the %s operator must be positive or zero "
                      "(found : %g)",
                      op, shown(w.lower));
        return false;
    }
    if (w.upper < w.lower) {
        parse_message(ps,
                      "\n<BR>\n<BR>Second bound of the %s operator must be greater or equal to "
                      "the first one (found :%g < %g)",
                      op, shown(w.upper), shown(w.lower));
        return false;
    }
    // Equal bounds leave a single instant, which belongs to the window only if both ends are
    // closed: [3,3] passes, while [3,3[ and ]3,3] are refused as empty.
    if (w.upper == w.lower && !(w.lower_closed && w.upper_closed)) {
        char buf[96];
        write_window(buf, sizeof buf, w);
        parse_message(ps, "\n<BR>\n<BR>Window %s of the %s operator is empty !!", buf, op);
        return false;
    }
    return true;
}

} // namespace

namespace {

// How a message names a node: its kind and name (an array by its alias), or where it begins.
std::string node_label(const FormulaNode* n, SourcePos at) {
    // A named node is described from its own fields. Among atoms a declaration marks a constant,
    // and width 0 separates a proposition from a signal that carries values.
    if (n->name) {
        const char* noun = n->kind != KIND_ATOM ? "Formula"
                           : n->declaration     ? "Constant"
                           : n->width == 0      ? "Proposition"
                                                : "Signal";
        return std::string(noun) + " " + n->name;
    }
    // An unnamed node is searched for by address among the aliases, oldest first, so a node
    // declared under two aliases is reported under the first.
    for (const AliasUse& a : parsed_aliases())
        if (a.node == n) return std::string(a.array ? "Array " : "Formula ") + a.name;
    char buf[96];
    std::snprintf(buf, sizeof buf, "The formula at line %d, column %d", at.line, at.column);
    return buf;
}

} // namespace

// Returns true when the node can stand where a truth value is needed, that is when its width is 0.
// `role` completes the sentence "it cannot be ...", and `at` is used only if the node has neither
// a name nor an alias.
bool expect_truth(ParseState& ps, const FormulaNode* node, SourcePos at, const char* role) {
    // A null node passes without a message, so this check does not stand in for the callers' own
    // test of `ok`.
    if (!node || node->width == 0) return true;
    // A conjunction with a valued right operand passes that operand's values on: name the
    // operand the values come from.
    const FormulaNode* source = node;
    // Follows the right operands of unnamed conjunctions down to where the values come from: for
    // "a & x" with a signal x, the message names x and explains that "&" passed its value on. A
    // named conjunction stops the walk, since its name is what the user recognises.
    while (!source->name && source->kind == KIND_AND && source->second && source->second->width > 0)
        source = source->second;
    std::string who = node_label(source, at);
    std::string through;
    if (source != node) through = " (\"&\" passes the value of its right operand on)";
    std::string hint;
    // The hint is given only for a plain signal with one value, because only then is "x > 0" a
    // comparison that can be written as shown.
    if (source->width == 1 && source->name && source->kind == KIND_ATOM && !source->declaration)
        hint = std::string("; compare it, such as ") + source->name + " > 0";
    std::string message = who + " carries " + (source->width == 1 ? "a value" : "values") +
                          ", not a truth value: it cannot be " + role + through + hint + " !!";
    parse_message(ps, "\n<BR>\n<BR>%s", html_text(message).c_str());
    return false;
}

// window := ("[" | "]") number "," number ("]" | "[")  |  nothing
int pars_window(ParseState& ps, Window& w, WindowCheck check, const char* op) {
    // The window is reset first, so without a bracket the caller gets the defaults with `written`
    // unset and a return of 1. A missing window is therefore a success, and a caller that requires
    // one has to test `written`, as pars_until does.
    w = Window{};
    int lower = opening_mark(cur(ps));
    if (lower < 0) return 1;
    next(ps);
    double a = 0.0, b = 0.0;
    if (cur(ps) != TOK_NUMBER)
        return parse_expected(ps, "A number (the window's first bound) expected after \"%s\"",
                              lower ? "[" : "]");
    if (!time_of(ps, a)) return 0;
    if (next(ps) != TOK_COMMA)
        return parse_expected(ps, "\",\" expected between the bounds of the window");
    if (next(ps) != TOK_NUMBER)
        return parse_expected(ps, "A number (the window's second bound) expected after \",\"");
    if (!time_of(ps, b)) return 0;
    // Both brackets can stand at either end, and the side decides their meaning: in "]2,5[" the
    // first mark is open and the last one is open too, while "[2,5]" is closed at both ends.
    int upper = closing_mark(next(ps));
    if (upper < 0) return parse_expected(ps, "\"]\" or \"[\" expected to close the window");
    w.lower_closed = static_cast<uint8_t>(lower);
    w.upper_closed = static_cast<uint8_t>(upper);
    // Signs of zero are normalised before check_window runs, so its messages and the node built
    // later both see 0 and not -0.
    w.lower = unsigned_zero(a);
    w.upper = unsigned_zero(b);
    w.written = 1;
    if (!check_window(ps, w, check, op)) return 0;
    next(ps);
    // The whole window is committed at once. If any part of it fails, its tokens are still pending
    // from the last commit of the caller.
    commit(ps);
    return 1;
}

// count_braces := "{" ("=" | ">" | "<") integer "}"  |  "{" window "}"  |  nothing
int pars_count_braces(ParseState& ps, CountBraces& braces) {
    // Without a brace the default `form` is left in place and 1 is returned; pars_count then takes
    // its default case and builds a plain N.
    braces = CountBraces{};
    if (cur(ps) != TOK_LBRACE) return 1;
    TokenKind k = next(ps);
    if (k == TOK_EQ || k == TOK_GT || k == TOK_LT) {
        braces.form = COUNT_COMPARE;
        braces.comparison = k == TOK_EQ ? COUNT_EQUAL : k == TOK_GT ? COUNT_GREATER : COUNT_LESS;
        if (next(ps) != TOK_NUMBER)
            return parse_expected(ps, "A whole number expected after \"N{%s\"",
                                  k == TOK_EQ   ? "="
                                  : k == TOK_GT ? ">"
                                                : "<");
        braces.n = integer_of(text(ps));
        next(ps);
    } else if (opening_mark(k) >= 0) {
        braces.form = COUNT_RANGE;
        next(ps);
        if (cur(ps) != TOK_NUMBER)
            return parse_expected(ps, "A number (the range's first end) expected in \"N{\"");
        // The ends of the range are numbers of occurrences and not times, so they are read by
        // number_of and are not converted to ticks as the window bounds are.
        braces.i = number_of(text(ps));
        if (next(ps) != TOK_COMMA)
            return parse_expected(ps, "\",\" expected between the ends of the range of \"N\"");
        if (next(ps) != TOK_NUMBER)
            return parse_expected(ps, "A number (the range's second end) expected after \",\"");
        braces.j = number_of(text(ps));
        if (closing_mark(next(ps)) < 0)
            return parse_expected(ps, "\"]\" or \"[\" expected to close the range of \"N\"");
        next(ps);
    } else {
        return parse_expected(ps, "\"=\", \">\" or \"<\" and a whole number, or a range such as "
                                  "[1,3], expected after \"N{\"");
    }
    if (!accept(ps, TOK_RBRACE))
        return parse_expected(ps, "\"}\" expected to close the braces of \"N\"");
    commit(ps);
    return 1;
}

// projection := "J" "[" integer { "," integer } "]" bracket  |  bracket
ParseResult pars_projection(ParseState& ps) {
    // Entry of the descent: each level handles its own prefix or infix operator and hands the rest
    // to the next level, down to pars_primary. Only a parenthesis, in pars_comparand, leads back
    // up to here, so an operator of an upper level inside an operand of a lower one has to be
    // parenthesised.
    if (cur(ps) != TOK_J) return pars_bracket(ps);
    next(ps);
    commit(ps);
    if (!accept(ps, TOK_LBRACKET))
        return EXPECTED("\"[\" and the coordinates to select expected after \"J\"");
    // Each coordinate sets one bit, so order and repetition do not matter: J[0,2] and J[2,0,2]
    // both give binary 101, that is 5.
    uint32_t mask = 0;
    int highest = -1;
    for (int count = 0; count < 32; ++count) {
        if (cur(ps) != TOK_NUMBER)
            return EXPECTED("A coordinate (a whole number) expected in \"J[\"");
        int32_t c = integer_of(text(ps));
        // This test and the one for negative values keep the shift below within the 32 bits of the
        // mask; shifting by more would be undefined.
        if (c > 31) {
            parse_message(ps, "\n<BR>Projection supports only coordinate 0->31\n<BR>");
            return failed();
        }
        if (c < 0) {
            parse_message(ps,
                          "\n<BR>Projection coordinate %d is negative: coordinates run from "
                          "0 to 31\n<BR>",
                          c);
            return failed();
        }
        mask |= uint32_t{1} << c;
        if (c > highest) highest = c;
        if (next(ps) != TOK_COMMA) break;
        next(ps);
    }
    if (!accept(ps, TOK_RBRACKET))
        return EXPECTED("\",\" or \"]\" expected after a coordinate of \"J\"");
    commit(ps);
    ParseResult operand = pars_bracket(ps);
    if (!operand.ok) return failed();
    int slots = operand.node->shape.ntypes;
    // Coordinates start at 0, so an operand with 2 slots accepts 0 and 1, and J[2] is refused. The
    // check has to wait until the operand has been parsed, which is why the highest coordinate is
    // remembered.
    if (highest >= slots) {
        parse_message(ps,
                      "\n<BR>Projection coordinate %d is beyond the operand, which carries %d "
                      "value(s)\n<BR>",
                      highest, slots);
        return failed();
    }
    FormulaNode* n = create_select(operand.node, mask);
    if (n && ps.diagnostics)
        std::fprintf(ps.diagnostics, "Projection:%d\n", static_cast<int>(mask));
    return made(n);
}

// bracket := ["[" | "]"] hash ["]" | "["]
ParseResult pars_bracket(ParseState& ps) {
    // Either bracket may appear without the other, so both are read as optional and their presence
    // is judged after the operand. The same symbols serve as opening and closing marks, and the
    // position alone tells which one is meant.
    int left = opening_mark(cur(ps));
    if (left >= 0) {
        next(ps);
        commit(ps);
    }
    ParseResult operand = pars_hash(ps);
    if (!operand.ok) return failed();
    int right = closing_mark(cur(ps));
    if (right >= 0) {
        next(ps);
        commit(ps);
    }
    // With no bracket on either side the operand passes through unchanged, so no extra node is
    // created for an ordinary formula.
    if (left < 0 && right < 0) return operand;
    // The value 2 stands for a side without a bracket, next to 1 for closed and 0 for open: "[x"
    // gives 1 and 2.
    return made(create_brackets(operand.node, static_cast<uint8_t>(left < 0 ? 2 : left),
                                static_cast<uint8_t>(right < 0 ? 2 : right)));
}

// hash := "#" lc_li  |  lc_li
ParseResult pars_hash(ParseState& ps) {
    if (cur(ps) != TOK_HASH) return pars_lc_li(ps);
    next(ps);
    commit(ps);
    // The position is taken after the commit, so it is that of the operand and not of the "#".
    SourcePos at = here(ps);
    ParseResult operand = pars_lc_li(ps);
    if (!operand.ok) return failed();
    if (!expect_truth(ps, operand.node, at, "the operand of \"#\"")) return failed();
    return made(create_hash(operand.node, double_type()));
}

// lc_li := ("LC" | "LI") aggregation  |  aggregation
ParseResult pars_lc_li(ParseState& ps) {
    // The kind is saved before the cursor moves, because the choice between KIND_LC and KIND_LI is
    // made only after the operand has been parsed.
    TokenKind k = cur(ps);
    if (k != TOK_LC && k != TOK_LI) return pars_aggregation(ps);
    next(ps);
    commit(ps);
    ParseResult operand = pars_aggregation(ps);
    if (!operand.ok) return failed();
    return made(create_lc_li(operand.node, k == TOK_LC ? KIND_LC : KIND_LI, double_type()));
}

// aggregation := ("A" | "A0" | "X") "{" 'f' "}" ("[" | "]") number "," number ("]" | "[") chain
//              | "A" "{" 'f' "}" ("[" | "]") ("<" | "<=") "," number ("]" | "[") chain
//              | chain
ParseResult pars_aggregation(ParseState& ps) {
    // A, A0 and X share one header, the quoted function and the opening bracket, and split on the
    // token after that bracket: a number starts a bounded window, "<" or "<=" one that reaches
    // back without limit. The function is resolved and its role checked before the window is read.
    TokenKind op = cur(ps);
    if (op != TOK_A && op != TOK_A0 && op != TOK_X) return pars_chain(ps);
    const char* op_name = op == TOK_A ? "A" : op == TOK_A0 ? "A0" : "X";
    next(ps);
    commit(ps);
    if (!accept(ps, TOK_LBRACE))
        return EXPECTED("\"{\" and a quoted aggregation function expected after \"%s\"", op_name);
    if (cur(ps) != TOK_QUOTED)
        return EXPECTED("A quoted aggregation function such as 'sum' expected after \"%s{\"",
                        op_name);
    const UserFunction* f = user_function(text(ps));
    if (!f) {
        parse_message(ps, " \n<BR>\n<BR>In Agregation declaration: unkown user function %s !!%s",
                      html_text(text(ps)).c_str(),
                      suggestion(closest_name(text(ps), is_function_value), "'").c_str());
        return failed();
    }
    // A function of another role exists under this name but cannot be used to aggregate, so the
    // message says what it is instead of calling it unknown.
    if (lib_role(f) != LibRole::aggregation) {
        parse_message(ps,
                      " \n<BR>\n<BR>In Agregation declaration: %s is %s, not an aggregation "
                      "function !!",
                      html_text(f->name).c_str(), role_noun(lib_role(f)));
        return failed();
    }
    next(ps);
    if (!accept(ps, TOK_RBRACE))
        return EXPECTED("\"}\" expected after the aggregation function '%s'", f->name);
    commit(ps);
    int lower = opening_mark(cur(ps));
    if (lower < 0)
        return EXPECTED("A window such as [0,10] expected after \"%s{'%s'}\"", op_name, f->name);
    TokenKind k = next(ps);
    if (k == TOK_NUMBER) {
        // X counts samples; A and A0 have a time window.
        auto bound = [&](double& v) {
            // For X the bound is a plain number, as it counts samples; sending it through time_of
            // would scale it to ticks or refuse it as off the tick. For A and A0 time_of may fail,
            // and it has then written its message.
            if (op != TOK_X) return time_of(ps, v);
            v = number_of(text(ps));
            return true;
        };
        double a = 0.0, b = 0.0;
        if (!bound(a)) return failed();
        if (next(ps) != TOK_COMMA)
            return EXPECTED("\",\" expected between the bounds of the window");
        if (next(ps) != TOK_NUMBER)
            return EXPECTED("A number (the window's second bound) expected after \",\"");
        if (!bound(b)) return failed();
        int upper = closing_mark(next(ps));
        if (upper < 0) return EXPECTED("\"]\" or \"[\" expected to close the window");
        // Refused before the operand is parsed, so the message comes right after the window. The
        // bounds of X are printed raw, since shown() would convert a sample count as if it were a
        // time.
        if (b < a) {
            parse_message(ps,
                          "\n<BR>\n<BR>Second bound of the Since operator must be greater or "
                          "equal to the first one (found :%g < %g)",
                          op == TOK_X ? b : shown(b), op == TOK_X ? a : shown(a));
            return failed();
        }
        next(ps);
        commit(ps);
        ParseResult operand = pars_chain(ps);
        if (!operand.ok) return failed();
        if (!check_arity(ps, f, operand.node->width)) return failed();
        a = unsigned_zero(a);
        b = unsigned_zero(b);
        if (op == TOK_X) return made(create_x(f, operand.node, a, b));
        return made(create_aggregate(operand.node, op == TOK_A0 ? 1 : 0, f,
                                     static_cast<uint8_t>(lower), static_cast<uint8_t>(upper), a,
                                     b));
    }
    if (k != TOK_LT && k != TOK_LE)
        return EXPECTED("A number, or \"<\" or \"<=\" for a window open to the whole past, "
                        "expected after \"%s\"",
                        lower ? "[" : "]");
    // ]-oo, b]: only "A" has a past-unbounded form.
    if (op != TOK_A) {
        // Reached only after "<" or "<=", so a bounded window for A0 or X is not affected.
        parse_message(ps, "\n<BR>\n<BR>The %s operator takes no window unbounded in the past !!",
                      op_name);
        return failed();
    }
    if (next(ps) != TOK_COMMA)
        return EXPECTED("\",\" expected after \"%s\"", k == TOK_LT ? "<" : "<=");
    if (next(ps) != TOK_NUMBER)
        return EXPECTED("A number (the window's second bound) expected after \",\"");
    double b = 0.0;
    if (!time_of(ps, b)) return failed();
    b = unsigned_zero(b);
    int upper = closing_mark(next(ps));
    if (upper < 0) return EXPECTED("\"]\" or \"[\" expected to close the window");
    next(ps);
    commit(ps);
    ParseResult operand = pars_chain(ps);
    if (!operand.ok) return failed();
    if (!check_arity(ps, f, operand.node->width)) return failed();
    // There is no first bound to pass: the window reaches back without limit and is described by
    // its second bound and that bound's mark alone.
    return made(create_aggregate_past(operand.node, f, static_cast<uint8_t>(upper), b));
}

// chain := "{" 'f' { "," 'g' } "}" apply  |  apply
ParseResult pars_chain(ParseState& ps) {
    if (cur(ps) != TOK_LBRACE) return pars_apply(ps);
    next(ps);
    commit(ps);
    if (cur(ps) != TOK_QUOTED)
        return EXPECTED("A quoted function name such as 'abs' expected after \"{\"");
    // From here until create_apply_chain this function owns the chain, so every failing path below
    // has to call chain_free before it returns. A new early return needs the same call.
    ApplicationChain* chain = chain_new();
    for (;;) {
        const UserFunction* f = user_function(text(ps));
        if (!f) {
            parse_message(ps, " \n<BR>\n<BR>Unkown user function %s !!%s",
                          html_text(text(ps)).c_str(),
                          suggestion(closest_name(text(ps), is_function_value), "'").c_str());
            chain_free(chain);
            return failed();
        }
        LibRole role = lib_role(f);
        // Aggregation functions and constant makers are turned away one by one as they are read,
        // so the message names the offending link of the chain.
        if (role != LibRole::function && role != LibRole::predicate) {
            parse_message(ps,
                          " \n<BR>\n<BR>User function %s is %s and cannot be applied in a "
                          "chain !!",
                          html_text(f->name).c_str(), role_noun(role));
            chain_free(chain);
            return failed();
        }
        chain_append(*chain, f);
        if (next(ps) != TOK_COMMA) break;
        if (next(ps) != TOK_QUOTED) {
            chain_free(chain);
            return EXPECTED("A quoted function name expected after \",\" in a chain");
        }
    }
    if (!accept(ps, TOK_RBRACE)) {
        chain_free(chain);
        return EXPECTED("\",\" or \"}\" expected after a function of the chain");
    }
    commit(ps);
    ParseResult operand = pars_apply(ps);
    if (!operand.ok) {
        chain_free(chain);
        return failed();
    }
    // The last written function reads the operand, each earlier one the result of the next.
    std::vector<const UserFunction*> written;
    // The links can be followed only forwards, while widths have to be checked from the last
    // function to the first, so the functions are copied into a vector that can be walked
    // backwards.
    for (ChainLink* l = chain->first; l; l = l->next) written.push_back(l->function);
    int width = operand.node->width;
    for (auto f = written.rbegin(); f != written.rend(); ++f) {
        if (!check_arity(ps, *f, width)) {
            chain_free(chain);
            return failed();
        }
        // Carries the width along the chain. For {'f','g'} x, g is checked against the width of x,
        // and f against the result width of g.
        width = (*f)->result_width;
    }
    // The chain is handed over here and is no longer freed by this function, whatever the result.
    return made(create_apply_chain(chain, operand.node));
}

// apply := 'f' number  |  'f' value  |  value
ParseResult pars_apply(ParseState& ps) {
    if (cur(ps) != TOK_QUOTED) return pars_value(ps);
    const UserFunction* f = user_function(text(ps));
    if (!f) {
        parse_message(ps, " \n<BR>\n<BR>Unkown user function %s !!%s", html_text(text(ps)).c_str(),
                      suggestion(closest_name(text(ps), is_function_value), "'").c_str());
        return failed();
    }
    LibRole role = lib_role(f);
    // The role decides what may follow the name: a maker needs a number, and any other function
    // needs an operand. Both mismatches get a message of their own instead of a general syntax
    // error.
    bool maker = role == LibRole::double_constant || role == LibRole::bool_constant;
    next(ps);
    commit(ps);
    if (cur(ps) == TOK_NUMBER) {
        if (!maker) {
            parse_message(ps,
                          " \n<BR>\n<BR>User function %s is %s and makes no constant from %s "
                          "!!",
                          html_text(f->name).c_str(), role_noun(role), html_text(text(ps)).c_str());
            return failed();
        }
        // constant_node receives the token's text while the cursor is still on the number; the
        // cursor moves on only once the node exists. The constant is then a finished operand, and
        // the lower levels are not entered.
        FormulaNode* n = constant_node(ps, f, text(ps));
        if (!n) return failed();
        next(ps);
        commit(ps);
        return {1, n};
    }
    if (maker) {
        parse_message(ps,
                      " \n<BR>\n<BR>User function %s only makes constants: a number must follow "
                      "it !!",
                      html_text(f->name).c_str());
        return failed();
    }
    if (role == LibRole::aggregation) {
        parse_message(ps,
                      " \n<BR>\n<BR>User function %s is an aggregation function: it is used "
                      "only in A, A0 and X !!",
                      html_text(f->name).c_str());
        return failed();
    }
    ParseResult operand = pars_value(ps);
    if (!operand.ok) return failed();
    if (!check_arity(ps, f, operand.node->width)) return failed();
    return made(create_apply(operand.node, f));
}

// value := "V" "[" number "]" front  |  front
ParseResult pars_value(ParseState& ps) {
    if (cur(ps) != TOK_V) return pars_front(ps);
    // Nothing is committed until the closing bracket has been accepted, so a failure in the header
    // leaves the tokens pending from "V" on.
    if (next(ps) != TOK_LBRACKET) return EXPECTED("\"[\" and a date offset expected after \"V\"");
    if (next(ps) != TOK_NUMBER) return EXPECTED("A number (the date offset) expected after \"V[\"");
    double x = 0.0;
    if (!time_of(ps, x)) return failed();
    x = unsigned_zero(x);
    if (next(ps) != TOK_RBRACKET) return EXPECTED("\"]\" expected after the date offset of \"V\"");
    next(ps);
    commit(ps);
    ParseResult operand = pars_front(ps);
    if (!operand.ok) return failed();
    return made(create_value_at(operand.node, x));
}

// front := ("Top" | "Top0" | "Bot" | "Bot1") count  |  count
ParseResult pars_front(ParseState& ps) {
    int32_t code;
    switch (cur(ps)) {
    case TOK_TOP:
        code = KIND_TOP;
        break;
    case TOK_TOP0:
        code = KIND_TOP0;
        break;
    case TOK_BOT:
        code = KIND_BOT;
        break;
    case TOK_BOT1:
        code = KIND_BOT1;
        break;
    default:
        return pars_count(ps);
    }
    // Reached only when one of the four operators matched; the default case has already returned,
    // so `code` is set here. The same holds in pars_offset.
    next(ps);
    commit(ps);
    ParseResult operand = pars_count(ps);
    if (!operand.ok) return failed();
    return made(create_front_op(code, operand.node));
}

// count := "N" count_braces window offset  |  offset
ParseResult pars_count(ParseState& ps) {
    if (cur(ps) != TOK_N) return pars_offset(ps);
    next(ps);
    commit(ps);
    CountBraces braces;
    if (!pars_count_braces(ps, braces)) return failed();
    Window w;
    if (!pars_window(ps, w, WINDOW_NOT_EMPTY, "N")) return failed();
    // Taken after the braces and the window, either of which may be absent, so that an error about
    // the operand points to the operand itself.
    SourcePos at = here(ps);
    ParseResult operand = pars_offset(ps);
    if (!operand.ok) return failed();
    if (!expect_truth(ps, operand.node, at, "the operand of \"N\"")) return failed();
    // The braces select the node: "N{>3}" compares the count with 3, "N{[1,3]}" tests it against a
    // range, and without braces N is built from the window alone. The window is passed on in all
    // three cases.
    switch (braces.form) {
    case COUNT_COMPARE:
        return made(create_n_cond(operand.node, braces.n, braces.comparison, w.lower_closed,
                                  w.upper_closed, w.lower, w.upper));
    case COUNT_RANGE:
        return made(create_n_range(operand.node, w.lower_closed, w.upper_closed, braces.i, braces.j,
                                   w.lower, w.upper));
    default:
        return made(create_n(operand.node, w.lower_closed, w.upper_closed, w.lower, w.upper));
    }
}

// offset := ("F" | "G" | "E" | "P") window not  |  not
ParseResult pars_offset(ParseState& ps) {
    int32_t code;
    const char* name;
    switch (cur(ps)) {
    case TOK_F:
        code = KIND_F, name = "F";
        break;
    case TOK_G:
        code = KIND_G, name = "G";
        break;
    case TOK_E:
        code = KIND_E, name = "E";
        break;
    case TOK_P:
        code = KIND_PAST, name = "P";
        break;
    default:
        return pars_not(ps);
    }
    next(ps);
    commit(ps);
    Window w;
    if (!pars_window(ps, w, WINDOW_NOT_EMPTY, name)) return failed();
    SourcePos at = here(ps);
    ParseResult operand = pars_not(ps);
    if (!operand.ok) return failed();
    std::string role = std::string("the operand of \"") + name + "\"";
    if (!expect_truth(ps, operand.node, at, role.c_str())) return failed();
    // P[2,5[ becomes the offsets ]-5,-2]: the bounds change sign and so swap places, and each
    // takes its mark along, hence the crossed order of the arguments. A bound of 0 would turn into
    // -0, which unsigned_zero removes.
    if (code == KIND_PAST) {
        // The past window [a, b] becomes the offsets [-b, -a]; each mark stays with its bound.
        return made(create_offset(operand.node, code, w.upper_closed, w.lower_closed,
                                  unsigned_zero(-w.upper), unsigned_zero(-w.lower)));
    }
    return made(
        create_offset(operand.node, code, w.lower_closed, w.upper_closed, w.lower, w.upper));
}

// not := "!" last  |  last
ParseResult pars_not(ParseState& ps) {
    // This "!" covers everything the lower levels read, connectives included: "!a & b" read from
    // here is !(a & b). The "!" of pars_primary covers only one primary, so in "b & !a" it applies
    // to a alone.
    if (cur(ps) != TOK_NOT) return pars_last(ps);
    next(ps);
    commit(ps);
    SourcePos at = here(ps);
    ParseResult operand = pars_last(ps);
    if (!operand.ok) return failed();
    if (!expect_truth(ps, operand.node, at, "the operand of \"!\"")) return failed();
    return made(create_not(operand.node));
}

// last := "Ls" since  |  since
ParseResult pars_last(ParseState& ps) {
    if (cur(ps) != TOK_LS) return pars_since(ps);
    next(ps);
    commit(ps);
    ParseResult operand = pars_since(ps);
    if (!operand.ok) return failed();
    return made(create_last(operand.node));
}

// since := history [("S" | "WS") ("[" | "]") number "," number ("]" | "[") history]
//        | history [("S" | "WS") ("[" | "]") number "," (">=" | ">") "]" history]
ParseResult pars_since(ParseState& ps) {
    // Both positions are recorded before their operands are parsed, for the truth checks. The left
    // operand is checked only after "S" or "WS" has been seen, because without the operator a
    // valued formula is a valid result of this level.
    SourcePos left_at = here(ps);
    ParseResult left = pars_history(ps);
    if (!left.ok) return failed();
    TokenKind op = cur(ps);
    if (op != TOK_S && op != TOK_WS) {
        commit(ps);
        return left;
    }
    const char* op_name = op == TOK_S ? "S" : "WS";
    std::string left_role = std::string("the left operand of \"") + op_name + "\"";
    if (!expect_truth(ps, left.node, left_at, left_role.c_str())) return failed();
    int32_t kind = op == TOK_S ? KIND_S : KIND_WS;
    // The window is read here and not by pars_window, because its second part may be a symbol:
    // "[2,5]" is bounded, while "[2,>=]" reaches over the whole past beyond 2.
    int lower = opening_mark(next(ps));
    if (lower < 0)
        return EXPECTED("A window such as [0,5] or [2,>=] expected after \"%s\"", op_name);
    if (next(ps) != TOK_NUMBER)
        return EXPECTED("A number (the window's first bound) expected after \"%s\"",
                        lower ? "[" : "]");
    double a = 0.0;
    if (!time_of(ps, a)) return failed();
    a = unsigned_zero(a);
    // The sign is tested before the comma is read, so it applies to the bounded and the unbounded
    // form alike.
    if (a < 0) {
        parse_message(ps,
                      "\n<BR>\n<BR>First bound of the Since operator must be positive or zero "
                      "(found : %g)",
                      shown(a));
        return failed();
    }
    if (next(ps) != TOK_COMMA) return EXPECTED("\",\" expected between the bounds of the window");
    TokenKind k = next(ps);
    std::string right_role = std::string("the right operand of \"") + op_name + "\"";
    if (k == TOK_NUMBER) {
        double b = 0.0;
        if (!time_of(ps, b)) return failed();
        b = unsigned_zero(b);
        if (b < a) {
            parse_message(ps,
                          "\n<BR>\n<BR>Second bound of the Since operator must be greater or "
                          "equal to the first one (found :%g < %g)",
                          shown(b), shown(a));
            return failed();
        }
        int upper = closing_mark(next(ps));
        if (upper < 0) return EXPECTED("\"]\" or \"[\" expected to close the window");
        next(ps);
        commit(ps);
        SourcePos right_at = here(ps);
        ParseResult right = pars_history(ps);
        if (!right.ok) return failed();
        if (!expect_truth(ps, right.node, right_at, right_role.c_str())) return failed();
        return made(create_since_bounded(kind, static_cast<uint8_t>(lower),
                                         static_cast<uint8_t>(upper), left.node, right.node, a, b));
    }
    if (k != TOK_GE && k != TOK_GT)
        return EXPECTED("A number, or \">=\" or \">\" for a window open to the whole past, "
                        "expected after \",\"");
    // In the unbounded form the symbol says whether the bound itself counts: ">=" gives 1 and ">"
    // gives 0.
    uint8_t closed = k == TOK_GE ? 1 : 0;
    if (next(ps) != TOK_RBRACKET)
        return EXPECTED("\"]\" expected after \"%s\"", k == TOK_GE ? ">=" : ">");
    next(ps);
    commit(ps);
    SourcePos right_at = here(ps);
    ParseResult right = pars_history(ps);
    if (!right.ok) return failed();
    if (!expect_truth(ps, right.node, right_at, right_role.c_str())) return failed();
    return made(create_since_unbounded(kind, left.node, closed, right.node, a));
}

// history := "B" "[" number "," ("<" | "<=") "]" until  |  until
ParseResult pars_history(ParseState& ps) {
    if (cur(ps) != TOK_B) return pars_until(ps);
    if (next(ps) != TOK_LBRACKET) return EXPECTED("\"[\" expected after \"B\", as in B[2,<=]");
    if (next(ps) != TOK_NUMBER) return EXPECTED("A number (the bound) expected after \"B[\"");
    double x = 0.0;
    if (!time_of(ps, x)) return failed();
    x = unsigned_zero(x);
    if (next(ps) != TOK_COMMA) return EXPECTED("\",\" expected after the bound of \"B\"");
    TokenKind k = next(ps);
    if (k != TOK_LT && k != TOK_LE)
        return EXPECTED("\"<\" or \"<=\" expected after the bound of \"B\"");
    // The symbol plays the part of a bracket: "B[2,<=]" includes the bound 2 and gives closed = 1,
    // "B[2,<]" leaves it out and gives 0.
    uint8_t closed = k == TOK_LE ? 1 : 0;
    if (next(ps) != TOK_RBRACKET) return EXPECTED("\"]\" expected to close the window of \"B\"");
    next(ps);
    commit(ps);
    SourcePos at = here(ps);
    ParseResult operand = pars_until(ps);
    if (!operand.ok) return failed();
    if (!expect_truth(ps, operand.node, at, "the operand of \"B\"")) return failed();
    return made(create_before(closed, operand.node, x));
}

// until := bool_bin [("U" | "WU") window bool_bin]
ParseResult pars_until(ParseState& ps) {
    SourcePos left_at = here(ps);
    ParseResult left = pars_bool_bin(ps);
    if (!left.ok) return failed();
    TokenKind op = cur(ps);
    // The operator is optional and taken once. After "a U[0,1] b", another U is left at the cursor
    // for the callers, so a chain of them needs parentheses.
    if (op != TOK_U && op != TOK_WU) return left;
    const char* op_name = op == TOK_U ? "U" : "WU";
    std::string left_role = std::string("the left operand of \"") + op_name + "\"";
    if (!expect_truth(ps, left.node, left_at, left_role.c_str())) return failed();
    // No commit past the operator: the pending tokens of a failure start at it.
    next(ps);
    Window w;
    if (!pars_window(ps, w, WINDOW_NOT_EMPTY_FROM_0, op_name)) return failed();
    // The window is required here. This test also has to come before the right operand: without a
    // window the operator has not been committed, and the rewind at the start of pars_primary
    // would go back to it.
    if (!w.written) return EXPECTED("A window such as [0,5] expected after \"%s\"", op_name);
    SourcePos right_at = here(ps);
    ParseResult right = pars_bool_bin(ps);
    if (!right.ok) return failed();
    std::string right_role = std::string("the right operand of \"") + op_name + "\"";
    if (!expect_truth(ps, right.node, right_at, right_role.c_str())) return failed();
    if (op == TOK_U)
        return made(
            create_until(w.lower_closed, w.upper_closed, left.node, right.node, w.lower, w.upper));
    return made(
        create_weak_until(w.lower_closed, w.upper_closed, left.node, right.node, w.lower, w.upper));
}

namespace {

// The comparisons written inline, in the order of their print forms.
enum InlineComparison : int { CMP_LT = 0, CMP_LE, CMP_GT, CMP_GE, CMP_EQ, CMP_NE, CMP_COUNT };

// Comparison symbols as written in specifications (messages are plain text around them).
const char* inline_comparison_text(InlineComparison op) {
    static const char* const symbols[CMP_COUNT] = {"<", "<=", ">", ">=", "==", "!="};
    return op >= 0 && op < CMP_COUNT ? symbols[op] : "?";
}

// A null result means the token is not a connective, and pars_bool_bin uses it as the
// end-of-expression test.
const char* connective_text(TokenKind k) {
    switch (k) {
    case TOK_AND:
        return "&";
    case TOK_OR:
        return "|";
    case TOK_IMPLIES:
        return "->";
    case TOK_D_AT:
        return "D@";
    default:
        return nullptr;
    }
}

// Any token other than the first three maps to KIND_DAT, so it must be called only for a token
// that connective_text has recognised.
int32_t connective_code(TokenKind k) {
    return k == TOK_AND       ? KIND_AND
           : k == TOK_OR      ? KIND_OR
           : k == TOK_IMPLIES ? KIND_IMPLIES
                              : KIND_DAT;
}

} // namespace

// bool_bin := primary [("&" | "|" | "->" | "D@") primary]
//           | primary { "&" primary }  |  primary { "|" primary }     (left to right)
// The left operand of "&" and both operands of the others are truth values; a valued right
// operand of "&" makes the guarded value.
ParseResult pars_bool_bin(ParseState& ps) {
    SourcePos left_at = here(ps);
    ParseResult left = pars_primary(ps);
    if (!left.ok) return failed();
    const TokenKind op = cur(ps);
    const char* op_text = connective_text(op);
    if (!op_text) return left;
    const int32_t code = connective_code(op);
    // `acc` holds everything combined so far, so "a & b & c" builds (a & b) & c. left_at keeps
    // pointing to the first operand, which is where the accumulated formula begins.
    FormulaNode* acc = left.node;
    for (;;) {
        std::string role = std::string("the left operand of \"") + op_text + "\"";
        // Checked on each turn and not just once: in "a & x & b" with a signal x, the first
        // conjunction carries the value of x and is then refused as a left operand.
        if (!expect_truth(ps, acc, left_at, role.c_str())) return failed();
        next(ps);
        commit(ps);
        SourcePos right_at = here(ps);
        ParseResult right = pars_primary(ps);
        if (!right.ok) return failed();
        role = std::string("the right operand of \"") + op_text + "\"";
        if (op != TOK_AND && !expect_truth(ps, right.node, right_at, role.c_str())) return failed();
        acc = create_bool(acc, right.node, code);
        if (!acc) return failed();
        const TokenKind again = cur(ps);
        const char* again_text = connective_text(again);
        if (!again_text) return {1, acc};
        // There is no precedence between connectives: mixing two of them in one run is an error,
        // and the message shows the grouping with the user's own symbols.
        if (again != op)
            return EXPECTED("Parentheses expected to combine \"%s\" with \"%s\", as in "
                            "(a %s b) %s c",
                            op_text, again_text, op_text, again_text);
        // Reached when the same connective is repeated. "&" and "|" group the same either way, but
        // "a -> b -> c" does not, so "->" and "D@" may appear only once without parentheses.
        if (op != TOK_AND && op != TOK_OR)
            return EXPECTED("Parentheses expected around one \"%s\" of two, as in a %s (b %s c)",
                            op_text, op_text, op_text);
    }
}

namespace {

// One side of an inline comparison, or a whole operand.
struct Comparand {
    FormulaNode* node = nullptr;
    // Set for a bare number only, not for one written with its maker. pars_primary uses it to
    // refuse a number standing alone and a comparison of two numbers.
    bool number = false;    // written as a bare number
    bool not_equal = false; // an identifier "x!" followed by "=": the name x and "!="
};

// comparand := identifier | "(" projection ")" | number | 'maker' number
int pars_comparand(ParseState& ps, Comparand& c, const char* after) {
    // Starts from the last commit, so the caller must have committed everything before the
    // comparand. On success the comparand itself is committed and the cursor is on the token after
    // it.
    tok_rewind(*ps.ts);
    c = Comparand{};
    if (cur(ps) == TOK_IDENT) {
        // The full name is tried first, so a formula really declared as "x!" wins over reading the
        // text as x followed by "!=".
        FormulaNode* n = formula_named(text(ps));
        if (!n) {
            // "x!=5": the identifier took the "!" of "!=".
            std::string name = text(ps);
            if (name.size() > 1 && name.back() == '!') {
                FormulaNode* stem = formula_named(name.substr(0, name.size() - 1).c_str());
                // One "=" is enough, since the "!" is already part of the identifier. The whole
                // operator is consumed here, and `not_equal` tells pars_primary not to look for
                // another.
                if (stem && next(ps) == TOK_EQ) {
                    next(ps);
                    commit(ps);
                    c.node = stem;
                    c.not_equal = true;
                    return 1;
                }
                // The look at the following token moved the cursor; going back makes the message
                // and the suggestion below use the identifier.
                tok_rewind(*ps.ts);
            }
            parse_message(ps, "\n<BR>\n<BR>Unkown formula alias \"%s\".%s",
                          html_text(text(ps)).c_str(),
                          suggestion(closest_formula_name(text(ps)), "\"").c_str());
            return 0;
        }
        auto alias = alias_index().find(text(ps));
        // Only names declared as aliases have an entry here; other formulas, such as signals, are
        // left alone.
        if (alias != alias_index().end()) parsed_aliases()[alias->second].used = true;
        next(ps);
        commit(ps);
        c.node = n;
        return 1;
    }
    if (cur(ps) == TOK_NUMBER) {
        // A bare number is shorthand for the maker double_cst applied to it, so "x < 5" shares its
        // constant with other uses of that maker and the same text.
        const UserFunction* f = user_function("double_cst");
        c.node = f ? constant_node(ps, f, text(ps)) : nullptr;
        if (!c.node) return 0;
        c.number = true;
        next(ps);
        commit(ps);
        return 1;
    }
    if (cur(ps) == TOK_QUOTED) {
        const UserFunction* f = user_function(text(ps));
        LibRole role = f ? lib_role(f) : LibRole::function;
        // Other functions are refused here because this level does not apply functions; written
        // inside parentheses, the application is read by pars_apply on the way down again.
        if (!f || (role != LibRole::double_constant && role != LibRole::bool_constant))
            return parse_expected(ps,
                                  "A name, a number, a constant such as 'double_cst' 5 or a "
                                  "parenthesised formula expected after \"%s\" (apply a function "
                                  "inside parentheses)",
                                  after);
        if (next(ps) != TOK_NUMBER)
            return parse_expected(ps, "A number expected after '%s'", f->name);
        c.node = constant_node(ps, f, text(ps));
        if (!c.node) return 0;
        next(ps);
        commit(ps);
        return 1;
    }
    if (cur(ps) != TOK_LPAREN)
        return parse_expected(ps, "A name or a parenthesised formula expected after \"%s\"", after);
    // Each open parenthesis adds a full descent through the levels to the call stack, so the depth
    // is bounded here, at the one place where the grammar recurses.
    if (ps.depth >= PARSE_MAX_DEPTH) {
        parse_message(ps,
                      "\n<BR>\n<BR>Formula nested too deeply: at most %d parentheses may be "
                      "open !!",
                      PARSE_MAX_DEPTH);
        return 0;
    }
    const SourcePos open = here(ps);
    next(ps);
    commit(ps);
    ++ps.depth;
    ParseResult inner = pars_projection(ps);
    // Lowered before the result is examined, so the count is balanced on the failing path as well.
    --ps.depth;
    if (!inner.ok) return 0;
    if (cur(ps) != TOK_RPAREN) {
        // Two messages are written: a short general one, then one that gives the position of the
        // opening parenthesis and the token found.
        parse_message(ps, "\n<BR>\n<BR>Closing parenthesis expected !!");
        return parse_expected(ps, "\")\" expected to close the \"(\" at line %d, column %d",
                              open.line, open.column);
    }
    next(ps);
    commit(ps);
    c.node = inner.node;
    return 1;
}

// The comparison operator at the cursor, consumed; CMP_COUNT (nothing consumed) when none.
// "==" and "!=" are two tokens each.
InlineComparison pars_comparison_operator(ParseState& ps) {
    switch (cur(ps)) {
    case TOK_LT:
        next(ps);
        return CMP_LT;
    case TOK_LE:
        next(ps);
        return CMP_LE;
    case TOK_GT:
        next(ps);
        return CMP_GT;
    case TOK_GE:
        next(ps);
        return CMP_GE;
    case TOK_EQ:
    case TOK_NOT: {
        // The two tokens of "==" or "!=" need a look ahead. If the second is not "=", the rewind
        // returns to the last commit, so the caller must have committed right up to the operator;
        // pars_comparand does so before it returns.
        const TokenKind first = cur(ps);
        if (next(ps) == TOK_EQ) {
            next(ps);
            return first == TOK_EQ ? CMP_EQ : CMP_NE;
        }
        tok_rewind(*ps.ts);
        return CMP_COUNT;
    }
    default:
        return CMP_COUNT;
    }
}

// A comparison side carries exactly one value.
bool check_comparand(ParseState& ps, const FormulaNode* n, SourcePos at, InlineComparison op) {
    // Width 0 is a truth value and more than 1 is a tuple, and the two get different advice:
    // compare a value, or select one coordinate with J.
    if (n->width == 1) return true;
    std::string who = node_label(n, at);
    const std::string symbol = inline_comparison_text(op);
    std::string message =
        n->width == 0 ? who + " is a truth value: \"" + symbol +
                            "\" compares values (a signal, a number or a valued formula on each "
                            "side) !!"
                      : who + " carries " + std::to_string(n->width) + " values: \"" + symbol +
                            "\" compares one value on each side (select one with J[k]) !!";
    parse_message(ps, "\n<BR>\n<BR>%s", html_text(message).c_str());
    return false;
}

// Reports show the comparison as written.
void print_as(FormulaNode& n, PrintForm form) {
    // A node without a print record is left as it is. The printers are bound again after the form
    // is set, since they were bound for the earlier form.
    if (!n.print) return;
    n.print->form = form;
    node_bind_printers(n);
}

// The predicate and operand order a hand-written comparison uses: ">=" is "<=" with the
// operands swapped, "!=" the negation of "==".
FormulaNode* build_comparison(FormulaNode* a, InlineComparison op, FormulaNode* b) {
    // Indexed by InlineComparison. Only four predicates are needed: "x >= 5" becomes "<=" applied
    // to the array (5, x), and "!=" uses "==" and negates it afterwards.
    static const char* const predicate[CMP_COUNT] = {"<", "<=", ">", "<=", "==", "=="};
    const UserFunction* f = user_function(predicate[op]);
    FormulaNode* array = create_array();
    if (!f || !array) return nullptr;
    // The swap has to come before the components are added, because their order in the array is
    // the order in which the predicate reads them.
    if (op == CMP_GE) std::swap(a, b);
    if (!add_array_component(array, a) || !add_array_component(array, b)) return nullptr;
    FormulaNode* n = create_apply(array, f);
    if (!n) return nullptr;
    if (op == CMP_NE) {
        // The inner node gets the form of "==" and the negation around it the form of "!=", so
        // each prints correctly on its own.
        print_as(*n, PRINT_COMPARE_EQ);
        n = create_not(n);
        if (!n) return nullptr;
    }
    // The form is found by adding the operator to the first print form, so InlineComparison and
    // the PRINT_COMPARE values have to stay in the same order.
    print_as(*n, static_cast<PrintForm>(static_cast<int>(PRINT_COMPARE_LT) + static_cast<int>(op)));
    return n;
}

} // namespace

// primary := "!" primary  |  comparand [comparison comparand]
// comparison := "<" | "<=" | ">" | ">=" | "==" | "!="
ParseResult pars_primary(ParseState& ps) {
    tok_rewind(*ps.ts);
    // "!" before an operand; iterative, so a long run of marks cannot exhaust the stack.
    int negations = 0;
    SourcePos not_at{};
    while (cur(ps) == TOK_NOT) {
        // Marks are counted now and applied at the end, after a possible comparison: "!a < b" read
        // here means !(a < b), not a comparison with !a.
        ++negations;
        next(ps);
        commit(ps);
        not_at = here(ps);
    }
    // The text an error message will name as standing before the operand: the "!" if there was
    // one, otherwise what the token stream kept as the preceding text.
    const char* after = negations ? "!" : ps.ts->before.c_str();
    SourcePos at = here(ps);
    Comparand left;
    if (!pars_comparand(ps, left, after)) return failed();
    FormulaNode* n = left.node;
    // When the identifier took the "!" of "!=", the comparand has consumed the operator already,
    // and the cursor is on the right operand.
    InlineComparison op = left.not_equal ? CMP_NE : pars_comparison_operator(ps);
    if (op != CMP_COUNT) {
        commit(ps);
        SourcePos right_at = here(ps);
        Comparand right;
        if (!pars_comparand(ps, right, inline_comparison_text(op))) return failed();
        // A comparison of two bare numbers, such as 3 < 5, involves no signal and is refused.
        if (left.number && right.number)
            return EXPECTED("A signal or a valued formula expected on one side of \"%s\"",
                            inline_comparison_text(op));
        if (!check_comparand(ps, left.node, at, op) ||
            !check_comparand(ps, right.node, right_at, op))
            return failed();
        // Catches "a < b < c". The first comparison yields a truth value, which could not be a
        // side of the second, so the message shows how to split it.
        if (pars_comparison_operator(ps) != CMP_COUNT)
            return EXPECTED("Parentheses expected to join two comparisons, as in (a < b) & (b < "
                            "c)");
        n = build_comparison(left.node, op, right.node);
        if (!n) return failed();
    } else if (left.number) {
        return EXPECTED("A comparison such as x < %s expected: a number alone is not a formula",
                        left.node->name ? left.node->name : "5");
    }
    if (negations) {
        // The check covers the finished operand, after any comparison: "!x" with a signal x is
        // refused, "!x > 0" passes.
        if (!expect_truth(ps, n, not_at, "the operand of \"!\"")) return failed();
        // One node is added for each mark, so "!!a" gives two nested negations and not a itself.
        // The loop stops at a failed creation, and made() turns the null into a failure.
        for (int i = 0; i < negations && n; ++i) n = create_not(n);
    }
    return made(n);
}

} // namespace pelidor
