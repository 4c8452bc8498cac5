// Shared fixture of the grammar and declaration tests: a fresh engine run per test, parses of
// in-memory specification texts with the messages captured, a readable shape of a formula
// graph, and a check that the teardown gave every element and node cell back.
#pragma once

#include "monitor/engine/cycle.hpp"
#include "monitor/engine/node.hpp"
#include "monitor/spec/grammar.hpp"
#include "monitor/spec/library.hpp"
#include "monitor/spec/parse.hpp"
#include "monitor/spec/symtab.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace pelidor::test {

struct Parsed {
    bool ok = false;
    std::string messages; // everything the parser wrote, HTML as written
};

// Keeps the library listing each parse writes to standard output out of the test log.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 1);
            close(null_fd);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

// Parses `text` as a whole specification named `path` in the messages.
inline Parsed parse_text(const std::string& text, const char* path = "t.spec") {
    QuietStdout quiet;
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* mem = open_memstream(&buffer, &size);
    ParseOptions options;
    options.messages = mem;
    options.diagnostics = nullptr;
    Parsed p;
    p.ok = parse_specification_text(text, path, options);
    std::fclose(mem);
    p.messages.assign(buffer, size);
    std::free(buffer);
    return p;
}

// Parses `text` like parse_text and hands back the node each of `names` stands for (null when
// undefined), looked up before the parse's symbol table is released.
inline Parsed parse_text_names(const std::string& text, const std::vector<std::string>& names,
                               std::vector<FormulaNode*>& nodes, const char* path = "t.spec") {
    QuietStdout quiet;
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* mem = open_memstream(&buffer, &size);
    ParseOptions options;
    options.messages = mem;
    options.diagnostics = nullptr;
    apf_init();
    elem_pools_init();
    symtab_create();
    lib_register();
    TokenStream ts;
    lex_open_buffer(ts.lex, text);
    Parsed p;
    p.ok = parse_opened_stream(ts, path, options);
    nodes.clear();
    for (const std::string& n : names) {
        void* v = symtab_lookup(n.c_str());
        nodes.push_back(v && !lib_function_of(v) && !lib_type_of(v) ? static_cast<FormulaNode*>(v)
                                                                    : nullptr);
    }
    symtab_free();
    std::fclose(mem);
    p.messages.assign(buffer, size);
    std::free(buffer);
    return p;
}

// Messages with the character references of their text decoded (the tags stay), so that tests
// can quote them as a user reads them.
inline std::string decoded(const std::string& html) {
    static const struct {
        const char* ref;
        char c;
    } refs[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
    std::string out;
    for (std::size_t i = 0; i < html.size();) {
        bool replaced = false;
        for (const auto& r : refs) {
            std::size_t n = std::strlen(r.ref);
            if (html.compare(i, n, r.ref) == 0) {
                out += r.c;
                i += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += html[i++];
    }
    return out;
}

inline std::string bound_text(const Elem* b) {
    if (!b || b->lower_state == LOWER_EMPTY || !b->lower || !b->upper) return "";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%g,%g%s", b->lower_state == LOWER_CLOSED ? "[" : "]",
                  apf_to_double(b->lower), apf_to_double(b->upper), b->upper_closed ? "]" : "[");
    return buf;
}

struct FormInfo {
    const char* mnemonic;
    NodeKind kind;
};

// Mnemonic and expected kind of each construct, indexed by PrintForm.
inline FormInfo form_info(PrintForm f) {
    switch (f) {
    case PRINT_NOT:
        return {"!", KIND_NOT};
    case PRINT_OR:
        return {"|", KIND_OR};
    case PRINT_AND:
        return {"&", KIND_AND};
    case PRINT_DAT:
        return {"D@", KIND_DAT};
    case PRINT_IMPLIES:
        return {"->", KIND_IMPLIES};
    case PRINT_UNTIL:
        return {"U", KIND_UNTIL};
    case PRINT_WEAK_UNTIL:
        return {"WU", KIND_UNTIL};
    case PRINT_F:
        return {"F", KIND_F};
    case PRINT_G:
        return {"G", KIND_G};
    case PRINT_E:
        return {"E", KIND_E};
    case PRINT_SINCE:
        return {"S", KIND_S};
    case PRINT_WEAK_SINCE:
        return {"WS", KIND_WS};
    case PRINT_SINCE_UNBOUNDED:
        return {"Sinf", KIND_S};
    case PRINT_WEAK_SINCE_UNBOUNDED:
        return {"WSinf", KIND_WS};
    case PRINT_P:
        return {"P", KIND_PAST};
    case PRINT_B:
        return {"B", KIND_PAST};
    case PRINT_TOP:
        return {"Top", KIND_TOP};
    case PRINT_TOP0:
        return {"Top0", KIND_TOP0};
    case PRINT_BOT:
        return {"Bot", KIND_BOT};
    case PRINT_BOT1:
        return {"Bot1", KIND_BOT1};
    case PRINT_V:
        return {"V", KIND_V};
    case PRINT_LAST:
        return {"Ls", KIND_LAST};
    case PRINT_A:
        return {"A", KIND_A};
    case PRINT_A_VOID:
        return {"A0", KIND_A};
    case PRINT_A_PAST:
        return {"Apast", KIND_A_PAST};
    case PRINT_X:
        return {"X", KIND_X};
    case PRINT_HASH:
        return {"#", KIND_HASH};
    case PRINT_SELECT:
        return {"J", KIND_SELECT};
    case PRINT_BRACKETS:
        return {"Br", KIND_BRACKETS};
    case PRINT_LC:
        return {"LC", KIND_LC};
    case PRINT_LI:
        return {"LI", KIND_LI};
    case PRINT_APPLY:
        return {"'", KIND_APPLY};
    case PRINT_CHAIN:
        return {"{", KIND_APPLY};
    default:
        return {"?", KIND_N};
    }
}

// Shape of a formula graph, node by node: operator mnemonic, stored bounds with closedness,
// operands in parentheses. Named sub-formulas (atoms, aliases, constants) show their name; the
// root is always expanded unless it is an atom. Checks each node's kind against its construct.
inline std::string shape(const FormulaNode* n, bool root = true) {
    if (!n) return "null";
    if (n->kind == KIND_ATOM) return n->name ? n->name : "?";
    if (!root && n->name && n->kind != KIND_PLACEHOLDER) return n->name;
    if (n->kind == KIND_PLACEHOLDER) return std::string("ph:") + (n->name ? n->name : "");
    if (n->kind == KIND_ARRAY) {
        std::string s = "(";
        for (mitl_ldc_elem* c = n->components->first; c; c = c->next) {
            if (c != n->components->first) s += ",";
            s += shape(c->node, false);
        }
        return s + ")";
    }
    std::string s;
    if (n->kind == KIND_N) {
        s = "N";
    } else if (n->kind == KIND_N_COND) {
        const CountCondition& c = *n->count_condition;
        char buf[64];
        if (c.range_form)
            std::snprintf(buf, sizeof buf, "N{%d..%d}", c.i, c.j);
        else
            std::snprintf(buf, sizeof buf, "N{%s%d}",
                          c.comparison == COUNT_LESS      ? "<"
                          : c.comparison == COUNT_GREATER ? ">"
                                                          : "=",
                          c.k);
        s = buf;
    } else {
        // An inline comparison shows as the application (negation) it is built as.
        PrintForm form = n->print->form;
        if (form >= PRINT_COMPARE_LT && form <= PRINT_COMPARE_EQ) form = PRINT_APPLY;
        if (form == PRINT_COMPARE_NE) form = PRINT_NOT;
        FormInfo info = form_info(form);
        EXPECT_EQ(n->kind, info.kind) << "construct " << info.mnemonic;
        s = info.mnemonic;
        if (form == PRINT_APPLY) {
            s += n->declaration->name;
            s += "'";
        } else if (n->print->form == PRINT_CHAIN) {
            for (ChainLink* l = n->chain->first; l; l = l->next) {
                if (l != n->chain->first) s += ",";
                s += l->function->name;
            }
            s += "}";
        } else if (n->kind == KIND_A || n->kind == KIND_A_PAST || n->kind == KIND_X) {
            s += std::string("{") + n->declaration->name + "}";
        } else if (n->kind == KIND_SELECT) {
            s += "[";
            for (int i = 0; i < n->selection_count; ++i)
                s += (i ? "," : "") + std::to_string(n->selection[i]);
            s += "]";
        }
    }
    if (n->kind == KIND_BRACKETS)
        s += "{" + std::to_string(n->bounds->lower_state) + "," +
             std::to_string(n->bounds->upper_closed) + "}";
    else
        s += bound_text(n->bounds);
    s += "(" + shape(n->first, false);
    if (n->second) s += "," + shape(n->second, false);
    return s + ")";
}

class ParseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        apf_init();
        elem_pools_init();
        engine_teardown();
        engine.sampling_period = 1.0;
    }
    void TearDown() override {
        EXPECT_FALSE(symtab_exists()) << "the parse keeps no symbol table";
        engine_teardown();
        for (int w = 0; w < elem_pools_widths(); ++w)
            EXPECT_EQ(elem_pool_stats(w).live, 0u) << "width " << w;
        EXPECT_EQ(mitl_ldc_stats().allocated, 0u);
    }
    static FormulaNode* hazard(int k) {
        mitl_ldc_elem* c = engine.hazards.first;
        for (int i = 0; c && i < k; ++i) c = c->next;
        return c ? c->node : nullptr;
    }
};

} // namespace pelidor::test
