// The eighteen grammar levels, the window and count-brace readers. Each pars_* opens with the
// production it parses. Names resolve through the symbol table: library records (recognised by
// address) are user functions and types, every other value is a formula node.
#include "monitor/spec/grammar.hpp"

#include "monitor/exact/time_scale.hpp"
#include "monitor/spec/library.hpp"
#include "monitor/spec/symtab.hpp"
#include "monitor/stream/html.hpp"
#include "monitor/stream/report_stream.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

namespace pelidor {

void parse_message(ParseState& ps, const char* format, ...) {
    char stack_buf[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(stack_buf, sizeof stack_buf, format, args);
    va_end(args);
    if (n < 0) return;
    std::string text;
    if (static_cast<std::size_t>(n) < sizeof stack_buf) {
        text.assign(stack_buf, static_cast<std::size_t>(n));
    } else {
        text.resize(static_cast<std::size_t>(n) + 1);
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

// ---- small helpers over the token stream
// -------------------------------------------------------

inline TokenKind cur(const ParseState& ps) {
    return tok_kind(*ps.ts);
}
inline const char* text(const ParseState& ps) {
    return tok_text(*ps.ts).c_str();
}
inline TokenKind next(ParseState& ps) {
    return tok_next(*ps.ts);
}
inline void commit(ParseState& ps) {
    tok_commit(*ps.ts);
}
// Moves past the cursor when it has kind k; false (cursor unchanged) otherwise.
inline bool accept(ParseState& ps, TokenKind k) {
    if (cur(ps) != k) return false;
    next(ps);
    return true;
}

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
    errno = 0;
    long v = std::strtol(s, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

inline double unsigned_zero(double v) {
    return v == 0.0 ? 0.0 : v; // -0 reads as 0 in bounds
}

// A time quantity at the cursor (window bound, offset, delay). The decimal reading takes the
// number as written, in whole ticks, and refuses one that is not a whole number of ticks or is
// beyond their exact range, naming where it stands; the binary reading is number_of's.
bool time_of(ParseState& ps, double& value) {
    const TimeScale& scale = time_scale();
    if (!scale.decimal) {
        value = number_of(text(ps));
        return true;
    }
    Decimal d;
    int64_t ticks = 0;
    DecimalStatus status = decimal_parse(text(ps), d);
    if (status == DecimalStatus::ok) status = decimal_span_ticks(d, scale.tick_exponent, ticks);
    if (status == DecimalStatus::ok) {
        value = static_cast<double>(ticks);
        return true;
    }
    // The token starts its length before the boundary recorded just after it, when the cursor
    // is the newest token and nothing but its follower stands between.
    const Token& t = tok_current(*ps.ts);
    long column = 0;
    if (ps.ts->cursor + 1 == ps.ts->end && tok_boundary_line(*ps.ts) == t.line)
        column =
            static_cast<long>(tok_boundary_column(*ps.ts)) - static_cast<long>(t.text.size()) - 1;
    const std::string why =
        decimal_refusal("time bound", t.text, status, nullptr, scale.tick_exponent);
    const std::string where = std::string(ps.path ? ps.path : "") + ", line " +
                              std::to_string(t.line) +
                              (column > 0 ? ", column " + std::to_string(column) : "");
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

bool check_window(ParseState& ps, const Window& w, WindowCheck check, const char* op) {
    if (check == WINDOW_ANY) return true;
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
    if (w.upper == w.lower && !(w.lower_closed && w.upper_closed)) {
        char buf[96];
        write_window(buf, sizeof buf, w);
        parse_message(ps, "\n<BR>\n<BR>Window %s of the %s operator is empty !!", buf, op);
        return false;
    }
    return true;
}

} // namespace

// window := ("[" | "]") number "," number ("]" | "[")  |  nothing
int pars_window(ParseState& ps, Window& w, WindowCheck check, const char* op) {
    w = Window{};
    int lower = opening_mark(cur(ps));
    if (lower < 0) return 1;
    next(ps);
    double a = 0.0, b = 0.0;
    if (cur(ps) != TOK_NUMBER || !time_of(ps, a)) return 0;
    if (next(ps) != TOK_COMMA) return 0;
    if (next(ps) != TOK_NUMBER || !time_of(ps, b)) return 0;
    int upper = closing_mark(next(ps));
    if (upper < 0) return 0;
    w.lower_closed = static_cast<uint8_t>(lower);
    w.upper_closed = static_cast<uint8_t>(upper);
    w.lower = unsigned_zero(a);
    w.upper = unsigned_zero(b);
    w.written = 1;
    if (!check_window(ps, w, check, op)) return 0;
    next(ps);
    commit(ps);
    return 1;
}

// count_braces := "{" ("=" | ">" | "<") integer "}"  |  "{" window "}"  |  nothing
int pars_count_braces(ParseState& ps, CountBraces& braces) {
    braces = CountBraces{};
    if (cur(ps) != TOK_LBRACE) return 1;
    TokenKind k = next(ps);
    if (k == TOK_EQ || k == TOK_GT || k == TOK_LT) {
        braces.form = COUNT_COMPARE;
        braces.comparison = k == TOK_EQ ? COUNT_EQUAL : k == TOK_GT ? COUNT_GREATER : COUNT_LESS;
        if (next(ps) != TOK_NUMBER) return 0;
        braces.n = integer_of(text(ps));
        next(ps);
    } else if (opening_mark(k) >= 0) {
        braces.form = COUNT_RANGE;
        next(ps);
        if (cur(ps) != TOK_NUMBER) return 0;
        braces.i = number_of(text(ps));
        if (next(ps) != TOK_COMMA) return 0;
        if (next(ps) != TOK_NUMBER) return 0;
        braces.j = number_of(text(ps));
        if (closing_mark(next(ps)) < 0) return 0;
        next(ps);
    } else {
        return 0;
    }
    if (!accept(ps, TOK_RBRACE)) return 0;
    commit(ps);
    return 1;
}

// projection := "J" "[" integer { "," integer } "]" bracket  |  bracket
ParseResult pars_projection(ParseState& ps) {
    if (cur(ps) != TOK_J) return pars_bracket(ps);
    next(ps);
    commit(ps);
    if (!accept(ps, TOK_LBRACKET)) return failed();
    uint32_t mask = 0;
    int highest = -1;
    for (int count = 0; count < 32; ++count) {
        if (cur(ps) != TOK_NUMBER) return failed();
        int32_t c = integer_of(text(ps));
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
    if (!accept(ps, TOK_RBRACKET)) return failed();
    commit(ps);
    ParseResult operand = pars_bracket(ps);
    if (!operand.ok) return failed();
    int slots = operand.node->shape.ntypes;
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
    if (left < 0 && right < 0) return operand;
    return made(create_brackets(operand.node, static_cast<uint8_t>(left < 0 ? 2 : left),
                                static_cast<uint8_t>(right < 0 ? 2 : right)));
}

// hash := "#" lc_li  |  lc_li
ParseResult pars_hash(ParseState& ps) {
    if (cur(ps) != TOK_HASH) return pars_lc_li(ps);
    next(ps);
    commit(ps);
    ParseResult operand = pars_lc_li(ps);
    if (!operand.ok) return failed();
    return made(create_hash(operand.node, double_type()));
}

// lc_li := ("LC" | "LI") aggregation  |  aggregation
ParseResult pars_lc_li(ParseState& ps) {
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
    TokenKind op = cur(ps);
    if (op != TOK_A && op != TOK_A0 && op != TOK_X) return pars_chain(ps);
    const char* op_name = op == TOK_A ? "A" : op == TOK_A0 ? "A0" : "X";
    next(ps);
    commit(ps);
    if (!accept(ps, TOK_LBRACE)) return failed();
    if (cur(ps) != TOK_QUOTED) return failed();
    const UserFunction* f = user_function(text(ps));
    if (!f) {
        parse_message(ps, " \n<BR>\n<BR>In Agregation declaration: unkown user function %s !!",
                      html_text(text(ps)).c_str());
        return failed();
    }
    if (lib_role(f) != LibRole::aggregation) {
        parse_message(ps,
                      " \n<BR>\n<BR>In Agregation declaration: %s is %s, not an aggregation "
                      "function !!",
                      html_text(f->name).c_str(), role_noun(lib_role(f)));
        return failed();
    }
    next(ps);
    if (!accept(ps, TOK_RBRACE)) return failed();
    commit(ps);
    int lower = opening_mark(cur(ps));
    if (lower < 0) return failed();
    TokenKind k = next(ps);
    if (k == TOK_NUMBER) {
        // X counts samples; A and A0 have a time window.
        auto bound = [&](double& v) {
            if (op != TOK_X) return time_of(ps, v);
            v = number_of(text(ps));
            return true;
        };
        double a = 0.0, b = 0.0;
        if (!bound(a)) return failed();
        if (next(ps) != TOK_COMMA) return failed();
        if (next(ps) != TOK_NUMBER || !bound(b)) return failed();
        int upper = closing_mark(next(ps));
        if (upper < 0) return failed();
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
    if (k != TOK_LT && k != TOK_LE) return failed();
    // ]-oo, b]: only "A" has a past-unbounded form.
    if (op != TOK_A) {
        parse_message(ps, "\n<BR>\n<BR>The %s operator takes no window unbounded in the past !!",
                      op_name);
        return failed();
    }
    if (next(ps) != TOK_COMMA) return failed();
    double b = 0.0;
    if (next(ps) != TOK_NUMBER || !time_of(ps, b)) return failed();
    b = unsigned_zero(b);
    int upper = closing_mark(next(ps));
    if (upper < 0) return failed();
    next(ps);
    commit(ps);
    ParseResult operand = pars_chain(ps);
    if (!operand.ok) return failed();
    if (!check_arity(ps, f, operand.node->width)) return failed();
    return made(create_aggregate_past(operand.node, f, static_cast<uint8_t>(upper), b));
}

// chain := "{" 'f' { "," 'g' } "}" apply  |  apply
ParseResult pars_chain(ParseState& ps) {
    if (cur(ps) != TOK_LBRACE) return pars_apply(ps);
    next(ps);
    commit(ps);
    if (cur(ps) != TOK_QUOTED) return failed();
    ApplicationChain* chain = chain_new();
    for (;;) {
        const UserFunction* f = user_function(text(ps));
        if (!f) {
            parse_message(ps, " \n<BR>\n<BR>Unkown user function %s !!",
                          html_text(text(ps)).c_str());
            chain_free(chain);
            return failed();
        }
        LibRole role = lib_role(f);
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
            return failed();
        }
    }
    if (!accept(ps, TOK_RBRACE)) {
        chain_free(chain);
        return failed();
    }
    commit(ps);
    ParseResult operand = pars_apply(ps);
    if (!operand.ok) {
        chain_free(chain);
        return failed();
    }
    // The last written function reads the operand, each earlier one the result of the next.
    std::vector<const UserFunction*> written;
    for (ChainLink* l = chain->first; l; l = l->next) written.push_back(l->function);
    int width = operand.node->width;
    for (auto f = written.rbegin(); f != written.rend(); ++f) {
        if (!check_arity(ps, *f, width)) {
            chain_free(chain);
            return failed();
        }
        width = (*f)->result_width;
    }
    return made(create_apply_chain(chain, operand.node));
}

// apply := 'f' number  |  'f' value  |  value
ParseResult pars_apply(ParseState& ps) {
    if (cur(ps) != TOK_QUOTED) return pars_value(ps);
    const UserFunction* f = user_function(text(ps));
    if (!f) {
        parse_message(ps, " \n<BR>\n<BR>Unkown user function %s !!", html_text(text(ps)).c_str());
        return failed();
    }
    LibRole role = lib_role(f);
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
        std::string derived = std::string(f->name) + "_" + text(ps);
        void* known = symtab_lookup(derived.c_str());
        FormulaNode* n;
        if (known) {
            // Only the very same constant may be shared under its derived name.
            n = formula_named(derived.c_str());
            if (!n || n->kind != KIND_ATOM || n->declaration != f) {
                parse_message(ps,
                              " \n<BR>\n<BR>Constant name %s is already used by another "
                              "declaration !!",
                              html_text(derived).c_str());
                return failed();
            }
        } else {
            n = create_constant(text(ps), f);
            if (!n) return failed();
            symtab_define(derived.c_str(), n);
        }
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
    if (next(ps) != TOK_LBRACKET) return failed();
    double x = 0.0;
    if (next(ps) != TOK_NUMBER || !time_of(ps, x)) return failed();
    x = unsigned_zero(x);
    if (next(ps) != TOK_RBRACKET) return failed();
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
    ParseResult operand = pars_offset(ps);
    if (!operand.ok) return failed();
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
    ParseResult operand = pars_not(ps);
    if (!operand.ok) return failed();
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
    if (cur(ps) != TOK_NOT) return pars_last(ps);
    next(ps);
    commit(ps);
    ParseResult operand = pars_last(ps);
    if (!operand.ok) return failed();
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
    ParseResult left = pars_history(ps);
    if (!left.ok) return failed();
    TokenKind op = cur(ps);
    if (op != TOK_S && op != TOK_WS) {
        commit(ps);
        return left;
    }
    int32_t kind = op == TOK_S ? KIND_S : KIND_WS;
    int lower = opening_mark(next(ps));
    if (lower < 0) return failed();
    double a = 0.0;
    if (next(ps) != TOK_NUMBER || !time_of(ps, a)) return failed();
    a = unsigned_zero(a);
    if (a < 0) {
        parse_message(ps,
                      "\n<BR>\n<BR>First bound of the Since operator must be positive or zero "
                      "(found : %g)",
                      shown(a));
        return failed();
    }
    if (next(ps) != TOK_COMMA) return failed();
    TokenKind k = next(ps);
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
        if (upper < 0) return failed();
        next(ps);
        commit(ps);
        ParseResult right = pars_history(ps);
        if (!right.ok) return failed();
        return made(create_since_bounded(kind, static_cast<uint8_t>(lower),
                                         static_cast<uint8_t>(upper), left.node, right.node, a, b));
    }
    if (k != TOK_GE && k != TOK_GT) return failed();
    uint8_t closed = k == TOK_GE ? 1 : 0;
    if (next(ps) != TOK_RBRACKET) return failed();
    next(ps);
    commit(ps);
    ParseResult right = pars_history(ps);
    if (!right.ok) return failed();
    return made(create_since_unbounded(kind, left.node, closed, right.node, a));
}

// history := "B" "[" number "," ("<" | "<=") "]" until  |  until
ParseResult pars_history(ParseState& ps) {
    if (cur(ps) != TOK_B) return pars_until(ps);
    if (next(ps) != TOK_LBRACKET) return failed();
    double x = 0.0;
    if (next(ps) != TOK_NUMBER || !time_of(ps, x)) return failed();
    x = unsigned_zero(x);
    if (next(ps) != TOK_COMMA) return failed();
    TokenKind k = next(ps);
    if (k != TOK_LT && k != TOK_LE) return failed();
    uint8_t closed = k == TOK_LE ? 1 : 0;
    if (next(ps) != TOK_RBRACKET) return failed();
    next(ps);
    commit(ps);
    ParseResult operand = pars_until(ps);
    if (!operand.ok) return failed();
    return made(create_before(closed, operand.node, x));
}

// until := bool_bin [("U" | "WU") window bool_bin]
ParseResult pars_until(ParseState& ps) {
    ParseResult left = pars_bool_bin(ps);
    if (!left.ok) return failed();
    TokenKind op = cur(ps);
    if (op != TOK_U && op != TOK_WU) return left;
    // No commit past the operator: without a window the right operand's primary rewinds to it
    // and fails there.
    next(ps);
    Window w;
    if (!pars_window(ps, w, WINDOW_NOT_EMPTY_FROM_0, op == TOK_U ? "U" : "WU")) return failed();
    ParseResult right = pars_bool_bin(ps);
    if (!right.ok) return failed();
    if (op == TOK_U)
        return made(
            create_until(w.lower_closed, w.upper_closed, left.node, right.node, w.lower, w.upper));
    return made(
        create_weak_until(w.lower_closed, w.upper_closed, left.node, right.node, w.lower, w.upper));
}

// bool_bin := primary [("&" | "|" | "->" | "D@") primary]
ParseResult pars_bool_bin(ParseState& ps) {
    ParseResult left = pars_primary(ps);
    if (!left.ok) return failed();
    int32_t code;
    switch (cur(ps)) {
    case TOK_AND:
        code = KIND_AND;
        break;
    case TOK_OR:
        code = KIND_OR;
        break;
    case TOK_IMPLIES:
        code = KIND_IMPLIES;
        break;
    case TOK_D_AT:
        code = KIND_DAT;
        break;
    default:
        return left;
    }
    next(ps);
    commit(ps);
    ParseResult right = pars_primary(ps);
    if (!right.ok) return failed();
    return made(create_bool(left.node, right.node, code));
}

// primary := identifier  |  "(" projection ")"
ParseResult pars_primary(ParseState& ps) {
    tok_rewind(*ps.ts);
    if (cur(ps) == TOK_IDENT) {
        FormulaNode* n = formula_named(text(ps));
        if (!n) {
            parse_message(ps, "\n<BR>\n<BR>Unkown formula alias \"%s\".",
                          html_text(text(ps)).c_str());
            return failed();
        }
        next(ps);
        commit(ps);
        return {1, n};
    }
    if (cur(ps) != TOK_LPAREN) return failed();
    if (ps.depth >= PARSE_MAX_DEPTH) {
        parse_message(ps,
                      "\n<BR>\n<BR>Formula nested too deeply: at most %d parentheses may be "
                      "open !!",
                      PARSE_MAX_DEPTH);
        return failed();
    }
    next(ps);
    commit(ps);
    ++ps.depth;
    ParseResult inner = pars_projection(ps);
    --ps.depth;
    if (!inner.ok) return failed();
    if (cur(ps) != TOK_RPAREN) {
        parse_message(ps, "\n<BR>\n<BR>Closing parenthesis expected !!");
        return failed();
    }
    next(ps);
    commit(ps);
    return inner;
}

} // namespace pelidor
