// Symbol table of one parse: a character trie holding every name of the specification language
// (library types and user functions, propositions, signals, aliases, hazards, derived constant
// names). One table exists at a time (module state); it is created before the library is
// registered and released when the parse ends. Values are untyped: the caller knows what it
// expects, and the library tells its own records apart by address (see library.hpp).
#pragma once

#include <cstddef>

namespace pelidor {

// Makes a new empty table (releasing the previous one, if any).
void symtab_create();

// The value of `name` when a terminal entry ends it and its value is set; otherwise null.
// Names compare byte by byte, case-sensitively. A null name or a missing table finds nothing.
void* symtab_lookup(const char* name);

// Enters `name` with `value` and returns null; when the name is already defined, returns its
// existing value and leaves the table unchanged. Creates the table when none exists. A null
// name is treated as the empty name (the root entry).
void* symtab_define(const char* name, void* value);

// Calls fn(name, value, context) for every defined name, in trie order. For diagnostics
// (suggesting a declared name close to an unknown one); not for the parse's own lookups.
using symtab_visit_fn = void (*)(const char* name, void* value, void* context);
void symtab_for_each(symtab_visit_fn fn, void* context);

// Releases every entry of the table by its allocation chain; the table no longer exists.
void symtab_free();

// Whether a table currently exists, and how many trie entries it holds (root included);
// both for tests and leak checks.
bool symtab_exists();
std::size_t symtab_entry_count();

} // namespace pelidor
