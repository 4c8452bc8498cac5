// Value types of valued sub-formulas. A payload is a row of 8-byte slots (a double or a
// two-word set); each slot is compared, copied and printed by its type record. The records
// themselves are made by the predefined library; lists only need these three operations.
#pragma once

#include <cstdio>

namespace pelidor {

struct TypeRecord {
    char name[128];
    int (*equal)(const void* a, const void* b);  // 1 when the two slots are equal
    void (*copy)(void* dst, const void* src);     // copies one 8-byte slot
    int width;                                    // 0
    void (*print)(std::FILE* out, const void* slot);
};

// The value layout of a node: its width (payload slots) and the types of its components.
// A node without types merges touching elements on the touch alone.
struct ValueShape {
    int width = 0;
    int ntypes = 0;
    const TypeRecord* const* types = nullptr;
};

} // namespace pelidor
