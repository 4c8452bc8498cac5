// The four declaration sections and the top-level parse. A section fails at the first token it
// cannot take; pars_spec then writes the fatal parsing error report behind whatever specific
// message the section or the formula grammar wrote.
#include "monitor/spec/declarations.hpp"

#include "monitor/engine/evaluators.hpp"
#include "monitor/spec/library.hpp"
#include "monitor/spec/symtab.hpp"
#include "monitor/stream/html.hpp"
#include "monitor/stream/report_stream.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pelidor {

namespace {

inline TokenKind cur(const ParseState& ps) {
    return tok_kind(*ps.ts);
}
inline const Token& token(const ParseState& ps) {
    return tok_current(*ps.ts);
}
inline TokenKind next(ParseState& ps) {
    return tok_next(*ps.ts);
}
// Drops the tokens stepped over so far from the pending ones, which the fatal report lists as the
// invalid sequence. The sections call it only once a piece is accepted, so for "h p" both tokens
// are still listed when the "=" turns out to be missing.
inline void commit(ParseState& ps) {
    tok_commit(*ps.ts);
}

// Names are kept aside with at most 127 characters, as the token texts are.
std::string kept_name(const ParseState& ps) {
    return token(ps).text.substr(0, TOKEN_TEXT_MAX);
}

// propositions := { identifier ["^"] } "*"
int pars_propositions(ParseState& ps, int32_t& last_line) {
    last_line = 0;
    while (cur(ps) != TOK_STAR) {
        if (cur(ps) != TOK_IDENT)
            return parse_expected(ps, "A proposition name (one per line) or \"*\" to end the "
                                      "propositions expected");
        // A reference to the cursor's token, so everything needed from it is taken before next()
        // moves on.
        const Token& t = token(ps);
        FormulaNode* n = create_proposition(t.text.c_str(), t.line - 1, nullptr);
        if (!n) return 0;
        last_line = t.line;
        if (t.line > ps.proposition_count) ps.proposition_count = t.line;
        ps.inputs.push_back(DeclaredInput{n->name ? n->name : t.text, false, t.line - 1, false});
        // A nonzero result means the name is taken, by an earlier atom or by a library entry such
        // as sum.
        if (symtab_define(t.text.c_str(), n)) {
            parse_message(ps, " \n<BR>\n<BR>Atom %s already declared !!",
                          html_text(t.text).c_str());
            return 0;
        }
        next(ps);
        commit(ps);
        if (cur(ps) == TOK_CARET) {
            next(ps);
            commit(ps);
            // An event proposition: known one step late, named with its mark.
            char marked[NODE_NAME_CHARS];
            std::snprintf(marked, sizeof marked, "%s^", n->name ? n->name : "");
            // Only the node's name gets the mark. The symbol table entry was made above without
            // it, so for "r ^" a lookup of r finds this node.
            node_set_name(*n, marked);
            n->eval = eval_event_proposition;
            n->delayed = 1;
            ps.inputs.back().event = true;
        }
    }
    next(ps);
    commit(ps);
    return 1;
}

// signals := { identifier } "*"
int pars_signals(ParseState& ps, int32_t base_line) {
    while (cur(ps) != TOK_STAR) {
        if (cur(ps) != TOK_IDENT)
            return parse_expected(ps, "A signal name (one per line) or \"*\" to end the signals "
                                      "expected");
        // Looked up inside the loop, so a file without signals does not need the type.
        const TypeRecord* dbl = lib_type_of(symtab_lookup("double"));
        if (!dbl) {
            parse_message(ps, " \n<BR>\n<BR>Type %s not implemented !!", "double");
            return 0;
        }
        const Token& t = token(ps);
        int32_t index = t.line - base_line;
        if (index < 0) {
            // Written on or above the separator's line: no input entry is left for it.
            parse_message(ps,
                          " \n<BR>\n<BR>Signal %s on line %d would read input %d: signals are "
                          "counted from line %d, the line after the separator !!",
                          html_text(t.text).c_str(), t.line, index, base_line);
            return 0;
        }
        FormulaNode* n = create_signal(index, t.text.c_str(), dbl);
        if (!n) return 0;
        // Highest index plus one, so a single signal at index 2 gives a count of 3.
        if (index + 1 > ps.signal_count) ps.signal_count = index + 1;
        ps.inputs.push_back(DeclaredInput{n->name ? n->name : t.text, true, index, false});
        if (symtab_define(t.text.c_str(), n)) {
            parse_message(ps, " \n<BR>\n<BR>Atom %s already declared !!",
                          html_text(t.text).c_str());
            return 0;
        }
        next(ps);
        commit(ps);
    }
    next(ps);
    commit(ps);
    return 1;
}

// aliases := { identifier "=" formula  |  identifier "[" integer "]" formula... } "*"
int pars_aliases(ParseState& ps) {
    while (cur(ps) != TOK_STAR) {
        if (cur(ps) != TOK_IDENT)
            return parse_expected(ps, "An alias name or \"*\" to end the aliases expected");
        // A copy, because the cursor moves on before the name is defined.
        std::string name = kept_name(ps);
        if (symtab_lookup(name.c_str())) {
            parse_message(ps, " \n<BR>\n<BR>Formula alias %s already used !!",
                          html_text(name).c_str());
            return 0;
        }
        // Not committed yet, so that a missing "=" or "[" is reported with the alias name still
        // pending.
        TokenKind k = next(ps);
        if (k == TOK_EQ) {
            next(ps);
            commit(ps);
            ParseResult f = pars_projection(ps);
            if (!f.ok) return 0;
            // Defined only after its formula has parsed, so a plain alias cannot refer to itself:
            // in "a = a" the right-hand a is still unknown.
            symtab_define(name.c_str(), f.node);
            // A node that already has a name keeps it: "a = p" leaves the node called p, while "b
            // = p & q" names the new node b.
            if (!f.node->name) node_set_name(*f.node, name.c_str());
            declare_alias(name, f.node, false);
            continue;
        }
        if (k != TOK_LBRACKET)
            return parse_expected(ps,
                                  "\"=\" and a formula, or \"[\" and a size, expected after the "
                                  "alias name %s",
                                  name.c_str());
        FormulaNode* array = create_array();
        if (!array) return 0;
        symtab_define(name.c_str(), array);
        declare_alias(name, array, true);
        if (next(ps) != TOK_NUMBER)
            return parse_expected(ps, "A whole number (the array's size) expected after \"[\"");
        // Zero is accepted and gives an array without components, since the loop below then does
        // not run.
        long size = std::strtol(token(ps).text.c_str(), nullptr, 10);
        if (next(ps) != TOK_RBRACKET)
            return parse_expected(ps, "\"]\" expected after the array's size");
        next(ps);
        commit(ps);
        // A size written as a negative number takes formulas until one fails to parse.
        for (long i = 0; size < 0 || i < size; ++i) {
            // The formulas follow one another without a separator. If the size is larger than
            // their number, the next one is tried at the closing "*" and fails there.
            ParseResult c = pars_projection(ps);
            if (!c.ok) return 0;
            // Fails for a component that carries no value, such as a plain proposition.
            if (!add_array_component(array, c.node)) return 0;
        }
    }
    next(ps);
    commit(ps);
    return 1;
}

// hazards := { identifier "=" formula [description] } end-of-file
int pars_hazards(ParseState& ps) {
    for (;;) {
        // The only successful way out. It is tested before each hazard, so a file without hazards
        // is accepted too.
        if (cur(ps) == TOK_EOF) {
            parse_message(ps,
                          "\n<BR>\n<BR>%s file parsed successfully !!\n<BR>\n<BR>End of this "
                          "file : Line %d, Column %d",
                          html_text((ps.path && *ps.path) ? ps.path : "Spec").c_str(),
                          tok_boundary_line(*ps.ts), tok_boundary_column(*ps.ts));
            return 1;
        }
        if (cur(ps) != TOK_IDENT)
            return parse_expected(ps, "A hazard name or the end of the file expected");
        std::string name = kept_name(ps);
        if (symtab_lookup(name.c_str())) {
            parse_message(ps, "\n<BR>\n<BR>Formula %s already declared !!",
                          html_text(name).c_str());
            return 0;
        }
        if (next(ps) != TOK_EQ)
            return parse_expected(ps, "\"=\" expected after the hazard name %s", name.c_str());
        next(ps);
        commit(ps);
        // Taken before the formula is read, so that a refusal by expect_truth can point at its
        // first token; in "h = N[0,2] p" that is column 5.
        SourcePos at = parse_position(ps);
        ParseResult f = pars_projection(ps);
        if (!f.ok) return 0;
        FormulaNode* n = f.node;
        std::string role = "the formula of hazard " + name;
        if (!expect_truth(ps, n, at, role.c_str())) return 0;
        // From here on later hazards can use the name, as in "h2 = c | h1".
        symtab_define(name.c_str(), n);
        // Kept apart from the node's own name: with "a = p" and "h1 = a" the hazard is the node p
        // itself, which stays p and gets h1 as its hazard name.
        node_set_hazard_name(*n, name.c_str());
        mitl_ldc_append(n, engine.hazards);
        // The description starts empty and is filled in through back() if one follows the formula.
        ps.hazards.push_back(HazardDeclaration{n, name, std::string()});
        if (!n->delayed) n->list_required = 1;
        if (cur(ps) == TOK_DESCRIPTION) {
            node_set_description(*n, token(ps).text.c_str());
            ps.hazards.back().description = token(ps).text;
            next(ps);
            commit(ps);
        }
    }
}

} // namespace

void write_fatal_parse_error(ParseState& ps) {
    const std::string path = html_text(ps.path ? ps.path : "");
    int32_t line = tok_boundary_line(*ps.ts);
    // Boundary column 13 and a token of one character give 13 - 1 - 1 = 11. When the boundary has
    // already moved to column 1 of the next line the result is negative, and the line before the
    // boundary is named instead. The casts keep the unsigned size() from wrapping the difference.
    long column = static_cast<long>(tok_boundary_column(*ps.ts)) -
                  static_cast<long>(token(ps).text.size()) - 1;
    if (column >= 0)
        parse_message(ps,
                      "\n<BR>\n<BR><FONT color=\"red\">Fatal parsing error in %s !!</FONT>\n<BR>"
                      "\n<BR> Pay attention (before or at): Line %d Column %ld.",
                      path.c_str(), line, column);
    else
        parse_message(ps,
                      "\n<BR>\n<BR><FONT color=\"red\">Fatal parsing error in %s !!</FONT>\n<BR>"
                      "\n<BR> Pay attention at the last expression of Line %d.",
                      path.c_str(), line - 1);
    parse_message(ps, "\n<BR>\n<BR>Invalid sequence: ");
    // The tokens are the file's own text: shown as text, never as markup.
    char* pending = nullptr;
    std::size_t size = 0;
    // If the stream cannot be opened, pending stays null, the list is left out and the free below
    // does nothing.
    if (std::FILE* mem = open_memstream(&pending, &size)) {
        tok_print_pending(*ps.ts, mem);
        // Closed before the buffer is read: pointer and size are only valid once the stream has
        // been flushed or closed.
        std::fclose(mem);
        parse_message(ps, "%s", html_text(std::string_view(pending, size)).c_str());
    }
    std::free(pending);
}

// spec := propositions signals aliases hazards
int pars_spec(ParseState& ps) {
    ps.hazards.clear();
    // The alias list is not part of ps, so it has to be emptied separately.
    clear_aliases();
    ps.success = 0;
    ps.proposition_count = 0;
    ps.signal_count = 0;
    ps.inputs.clear();
    int32_t last_proposition_line = 0;
    // Evaluated left to right: the propositions set last_proposition_line before the signals use
    // it, and the first section that fails keeps the later ones from running. The 2 steps over a
    // separator written directly below the last proposition.
    bool ok = pars_propositions(ps, last_proposition_line) &&
              pars_signals(ps, last_proposition_line + 2) && pars_aliases(ps) && pars_hazards(ps);
    if (ok) {
        ps.success = 1;
        return 1;
    }
    // A token the lexer refused (too long, inside an unclosed comment) says why.
    const Token& at = token(ps);
    // The flag keeps the lexer's reason from being written a second time when it has already been
    // given.
    if (at.fault != LEX_FAULT_NONE && !ps.fault_reported) {
        parse_message(ps, "\n<BR>\n<BR>%s", html_text(lex_fault_message(at)).c_str());
        ps.fault_reported = 1;
    }
    write_fatal_parse_error(ps);
    return 0;
}

} // namespace pelidor
