// Character trie: each entry holds one byte of a name; `child` leads to the next byte, `sibling`
// to another byte after the same prefix. Every entry is also linked into one allocation chain
// so that the whole table is released in a single walk, whatever its shape.
#include "monitor/spec/symtab.hpp"

#include <string>

namespace pelidor {
namespace {

struct SymEntry {
    unsigned char ch;       // the name's byte at this depth (unused in the root)
    unsigned char terminal; // 1 when a name ends here
    SymEntry* child;        // first entry of the next depth
    SymEntry* sibling;      // next entry at this depth
    void* value;            // what the name stands for, when terminal
    SymEntry* alloc_prev;   // previously created entry (release chain)
};

// The one table of the current parse.
struct SymtabState {
    SymEntry* root = nullptr;       // entry without character; null when no table exists
    SymEntry* last_alloc = nullptr; // head of the allocation chain
    std::size_t entries = 0;        // live entries, root included
};

SymtabState g_symtab;

SymEntry* new_entry(unsigned char ch) {
    SymEntry* e = new SymEntry{ch, 0, nullptr, nullptr, nullptr, g_symtab.last_alloc};
    g_symtab.last_alloc = e;
    ++g_symtab.entries;
    return e;
}

// The entry at the next depth of `parent` carrying `ch`, or null.
SymEntry* find_child(const SymEntry* parent, unsigned char ch) {
    for (SymEntry* e = parent->child; e != nullptr; e = e->sibling)
        if (e->ch == ch) return e;
    return nullptr;
}

} // namespace

void symtab_create() {
    symtab_free();
    g_symtab.root = new_entry(0);
}

void* symtab_lookup(const char* name) {
    if (g_symtab.root == nullptr || name == nullptr) return nullptr;
    const SymEntry* e = g_symtab.root;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        e = find_child(e, *p);
        if (e == nullptr) return nullptr;
    }
    return e->terminal ? e->value : nullptr;
}

void* symtab_define(const char* name, void* value) {
    if (g_symtab.root == nullptr) symtab_create();
    if (name == nullptr) name = "";
    SymEntry* e = g_symtab.root;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    // Follow the existing entries as far as the name goes.
    for (; *p != 0; ++p) {
        SymEntry* next = find_child(e, *p);
        if (next == nullptr) break;
        e = next;
    }
    if (*p == 0) {
        // Every byte is present: the name is defined when its last entry is terminal with a
        // value; otherwise that entry becomes the name's end.
        if (e->terminal && e->value != nullptr) return e->value;
        e->terminal = 1;
        e->value = value;
        return nullptr;
    }
    // The name leaves the trie here: the first new entry goes last among the siblings, the
    // rest form a chain of children.
    SymEntry* fresh = new_entry(*p);
    if (e->child == nullptr) {
        e->child = fresh;
    } else {
        SymEntry* last = e->child;
        while (last->sibling != nullptr) last = last->sibling;
        last->sibling = fresh;
    }
    for (++p; *p != 0; ++p) {
        SymEntry* below = new_entry(*p);
        fresh->child = below;
        fresh = below;
    }
    fresh->terminal = 1;
    fresh->value = value;
    return nullptr;
}

namespace {
// Depth-first walk keeping the name built so far; iterative over siblings, recursive over the
// name's length (at most the longest token).
void visit(const SymEntry* e, std::string& name, symtab_visit_fn fn, void* context) {
    for (; e != nullptr; e = e->sibling) {
        name.push_back(static_cast<char>(e->ch));
        if (e->terminal && e->value != nullptr) fn(name.c_str(), e->value, context);
        visit(e->child, name, fn, context);
        name.pop_back();
    }
}
} // namespace

void symtab_for_each(symtab_visit_fn fn, void* context) {
    if (g_symtab.root == nullptr || fn == nullptr) return;
    std::string name;
    visit(g_symtab.root->child, name, fn, context);
}

void symtab_free() {
    SymEntry* e = g_symtab.last_alloc;
    while (e != nullptr) {
        SymEntry* prev = e->alloc_prev;
        delete e;
        e = prev;
    }
    g_symtab = SymtabState{};
}

bool symtab_exists() {
    return g_symtab.root != nullptr;
}

std::size_t symtab_entry_count() {
    return g_symtab.entries;
}

} // namespace pelidor
