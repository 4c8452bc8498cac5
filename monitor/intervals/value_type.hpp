// Value types of valued sub-formulas. A payload is a row of 8-byte slots (a double or a
// two-word set); each slot is compared, copied and printed by its type record. The records
// themselves are made by the predefined library; lists only need these three operations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pelidor {

struct TypeRecord {
    char name[128];
    int (*equal)(const void* a, const void* b); // 1 when the two slots are equal
    void (*copy)(void* dst, const void* src);   // copies one 8-byte slot
    int width;                                  // 0
    void (*print)(std::FILE* out, const void* slot);
};

// The value layout of a node: its width (payload slots) and the types of its components.
// A node without types merges touching elements on the touch alone.
struct ValueShape {
    int width = 0;
    int ntypes = 0;
    const TypeRecord* const* types = nullptr;
};

// Slot k of a payload laid out by `shape`: equal when its type's test answers exactly 1 (a
// three-way test answers 0 or 2 for different values); raw bytes without a type.
inline const TypeRecord* slot_type(const ValueShape& shape, int k) {
    return k < shape.ntypes && shape.types ? shape.types[k] : nullptr;
}
inline bool slot_same(const ValueShape& shape, int k, const double* a, const double* b) {
    const TypeRecord* t = slot_type(shape, k);
    if (t && t->equal) return t->equal(a, b) == 1;
    return std::memcmp(a, b, sizeof(double)) == 0;
}
inline void slot_copy(const ValueShape& shape, int k, double* dst, const double* src) {
    const TypeRecord* t = slot_type(shape, k);
    if (t && t->copy)
        t->copy(dst, src);
    else
        std::memcpy(dst, src, sizeof(double));
}

// A user function of the predefined library. One implementation pointer serves the three
// calling conventions:
//  - application:  impl(output slots, operand slots, operand types when n-ary else null);
//                  a predicate (result_width 0) writes one int, nonzero for true;
//  - aggregation:  impl(output, const AggregationPair*, null);
//  - constant:     impl(output slot, const char* text, null) ("double_cst").
struct UserFunction {
    uint8_t nary;   // 1: reads as many operand slots as the operand has value types
    char name[128]; // the quoted name used in formulas
    void (*impl)(void* output, const void* input, const ValueShape* operand_types);
    int32_t result_width;                  // 0 for a predicate
    const TypeRecord* const* result_types; // result_width entries; null for a predicate
};

// Argument of an aggregation step: either side may be absent (null).
struct AggregationPair {
    void* accumulator;   // accumulator slots; when given together with element, the
                         // output is this storage, updated in place
    const void* element; // the new element's value slots
};

} // namespace pelidor
