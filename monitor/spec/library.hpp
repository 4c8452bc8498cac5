// Predefined library: the value types "double" and "fset" and the user functions, predicates
// and aggregations that formulas name between single quotes. The records live for the whole
// process; lib_register defines their names in the current symbol table at every
// initialisation and writes the library listing to standard output.
//
// Symbol values are untyped pointers. Library records are recognised by address
// (lib_type_of, lib_function_of); any other value in the table is a formula node.
//
// Safety contract: every implementation reads exactly lib_input_slots() operand slots (n-ary
// ones read operand_types->ntypes slots), so a parser that checks lib_accepts() before
// building an application never lets a function read past its operand. fset members outside
// 0..63 (after truncation toward zero), NaN and infinities included, are ignored by
// "fset_union" and never belong to a set for "fset_in".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "monitor/intervals/value_type.hpp"

namespace pelidor {

// The 8-byte slot of an fset: member k is bit 31 - (k mod 32) of word k div 32.
struct Fset {
    uint32_t words[2];
};
static_assert(sizeof(Fset) == 8, "an fset fills exactly one value slot");

constexpr int kFsetMembers = 64;

// Adds the member `value` truncated toward zero; returns false (set unchanged) when it falls
// outside 0..63 or is not a number.
bool fset_add(Fset& set, double value);
// Whether the member `value` truncated toward zero belongs to the set (false outside 0..63).
bool fset_contains(const Fset& set, double value);

// What a user function may be used for; the grammar refuses other uses.
enum class LibRole : uint8_t {
    function,        // application or chain, valued result (result_width > 0)
    predicate,       // application or chain, truth result (result_width 0)
    aggregation,     // only as the step function of A, A0 and X
    double_constant, // "double_cst": only followed by a number
    bool_constant,   // "bool_cst": only followed by a number; no implementation
};

// lib_input_slots() of an n-ary function: it reads every slot of its operand.
constexpr int kLibNary = -1;

// Makes the records ready (idempotent; they are built at compile time and never freed).
void lib_create();

// Defines every library name in the current symbol table (making one if none exists; a name
// already defined keeps its value) and writes the listing to standard output.
void lib_register();
// The library for people: every function with how it is written and what it gives, grouped,
// as plain UTF-8 lines (`pelidor functions`).
std::vector<std::string> lib_listing();

// The two value types.
const TypeRecord* lib_double_type();
const TypeRecord* lib_fset_type();

// Classify a symbol value: the library record it is, or null when it is something else
// (a formula node).
const TypeRecord* lib_type_of(const void* symbol_value);
const UserFunction* lib_function_of(const void* symbol_value);

// A user function by name without going through the symbol table; null when unknown.
const UserFunction* lib_find(const char* name);

// Use and arity of a library function (f must come from this library).
LibRole lib_role(const UserFunction* f);
// Operand slots read: a fixed count, kLibNary, or for aggregations the 1 slot of the new
// element; 0 for the two constant makers (they read the number's text).
int lib_input_slots(const UserFunction* f);
// Whether f may be applied (or used as an aggregation step) to an operand carrying
// `operand_width` value slots without reading past them. Constant makers accept no operand.
bool lib_accepts(const UserFunction* f, int operand_width);

// Truth of a "bool_cst" constant written as `text`: the text converted as an integer (leading
// digits, sign allowed, out-of-range values clamped), true when the low byte is non-zero, so
// 256 is false and 257 true. A null or non-numeric text is false.
bool lib_bool_constant_value(const char* text);

// Number of user functions and types in the library (listing order is their index order).
int lib_function_count();
const UserFunction* lib_function_at(int index);

} // namespace pelidor
