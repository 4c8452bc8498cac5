// Shared fixture of the engine tests: a fresh run per test, captured engine messages, a "double"
// type for the constructions that look it up, and a check that the teardown gave every element
// and node cell back. Intervals are shown in bracket notation ("[0, -5]").
#pragma once

#include "monitor/engine/constructions.hpp"
#include "monitor/engine/cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace pelidor::test {

inline std::vector<std::pair<std::string, EngineFailure>> g_messages;

inline void capture_failure(const char* message, EngineFailure failure) {
    g_messages.emplace_back(message, failure);
}

inline int slot_equal(const void* a, const void* b) {
    return *static_cast<const double*>(a) == *static_cast<const double*>(b);
}
inline void slot_copy(void* dst, const void* src) {
    *static_cast<double*>(dst) = *static_cast<const double*>(src);
}
inline void slot_print(std::FILE* out, const void* slot) {
    std::fprintf(out, "%g", *static_cast<const double*>(slot));
}
inline TypeRecord g_double{"double", slot_equal, slot_copy, 0, slot_print};
inline TypeRecord g_other{"other", slot_equal, slot_copy, 0, slot_print};

inline const TypeRecord* find_double_type(const char* name) {
    return std::string(name) == "double" ? &g_double : nullptr;
}

inline std::string show(const Elem& e) {
    if (e.lower_state == LOWER_EMPTY || !e.lower || !e.upper) return "empty";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%g, %g%s", e.lower_state == LOWER_CLOSED ? "[" : "]",
                  apf_to_double(e.lower), apf_to_double(e.upper), e.upper_closed ? "]" : "[");
    return buf;
}

inline int list_length(const ElemList& l) {
    int n = 0;
    for (const Elem* e = l.first; e; e = e->next) ++n;
    return n;
}

// Every element handed out by the pools (widths 0..largest) is back; no node cell is live.
inline void expect_all_returned() {
    for (int w = 0; w < elem_pools_widths(); ++w)
        EXPECT_EQ(elem_pool_stats(w).live, 0u) << "width " << w;
    EXPECT_EQ(mitl_ldc_stats().allocated, 0u);
}

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        apf_init();
        elem_pools_init();
        engine_teardown(); // nothing left by an earlier test
        engine.garbage = 0;
        engine.compact_mode = 0;
        engine.sampling_period = 1.0;
        g_messages.clear();
        set_engine_failure_handler(capture_failure);
        set_type_lookup(find_double_type);
    }
    void TearDown() override {
        engine_teardown();
        expect_all_returned();
        set_engine_failure_handler(nullptr);
        set_type_lookup(nullptr);
        engine.garbage = 0;
        engine.compact_mode = 0;
    }
    static FormulaNode* prop(const char* name, int index) {
        return create_proposition(name, index, nullptr);
    }
};

// Evaluators that only record that they ran, and the nodes one evaluation cycle ran.
inline std::vector<FormulaNode*> g_calls;

inline void record(FormulaNode& n) {
    g_calls.push_back(&n);
}

inline std::vector<FormulaNode*> run_cycle() {
    g_calls.clear();
    evaluation_cycle();
    return g_calls;
}

inline bool called(const std::vector<FormulaNode*>& calls, const FormulaNode* n) {
    return std::find(calls.begin(), calls.end(), n) != calls.end();
}

} // namespace pelidor::test
