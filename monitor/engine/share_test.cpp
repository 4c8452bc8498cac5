// Sharing of identical sub-formulas: which nodes become twins, what the shared node is
// evaluated for, the operands as written kept for the printers, and a preparation without
// sharing giving every node back its own evaluation.
#include "monitor/engine/engine_test_support.hpp"

#include <algorithm>

namespace pelidor::test {
namespace {

class ShareTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        engine.sharing = 1;
    }
    void TearDown() override {
        engine.sharing = 0;
        EngineFixture::TearDown();
    }
    void prepare() {
        for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next) c->node->eval = record;
        ASSERT_EQ(engine_prepare(nullptr), 1);
    }
    static FormulaNode* hazard(FormulaNode* root) {
        mitl_ldc_append(root, engine.hazards);
        return root;
    }
};

TEST_F(ShareTest, IdenticalFormulasAreEvaluatedOnceWithTheirOperandsAsWritten) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    FormulaNode* a = create_bool(p, q, KIND_AND);
    node_set_name(*a, "a"); // an alias
    FormulaNode* b = create_bool(p, q, KIND_AND);
    FormulaNode* f_a = hazard(create_offset(a, KIND_F, 1, 1, 0, 5));
    FormulaNode* f_b = hazard(create_offset(b, KIND_F, 1, 1, 0, 5));
    FormulaNode* f_6 = hazard(create_offset(b, KIND_F, 1, 1, 0, 6)); // another window
    FormulaNode* g_o = hazard(create_offset(b, KIND_F, 0, 1, 0, 5)); // another closedness
    FormulaNode* inner = create_bool(p, q, KIND_AND);
    FormulaNode* n = hazard(create_not(inner));
    prepare();

    EXPECT_EQ(b->same, a);
    EXPECT_EQ(inner->same, a);
    EXPECT_EQ(f_b->same, f_a);
    EXPECT_EQ(f_6->same, nullptr);
    EXPECT_EQ(g_o->same, nullptr);
    // Evaluated through the shared node, printed as written.
    EXPECT_EQ(f_6->first, a);
    EXPECT_EQ(written_first(*f_6), b);
    EXPECT_EQ(n->first, a);
    EXPECT_EQ(written_first(*n), inner);
    EXPECT_EQ(written_first(*f_a), a);
    EXPECT_EQ(&evaluated(*f_b), f_a);

    const std::vector<FormulaNode*> calls = run_cycle();
    EXPECT_EQ(calls.size(), 7u); // p q a f_a f_6 g_o n
    EXPECT_EQ(engine.evaluation->count, 7);
    EXPECT_EQ(engine.written_order->count, 10);
    EXPECT_FALSE(called(calls, b) || called(calls, inner) || called(calls, f_b));

    // Hazard sets stay as written; the shared node is evaluated for its twins' hazards too.
    EXPECT_EQ(b->hazard_set[0], 0b01110u);
    EXPECT_EQ(a->hazard_set[0], 0b00001u);
    EXPECT_EQ(a->evaluated_for[0], 0b11111u);
    EXPECT_EQ(f_a->evaluated_for[0], 0b00011u);
    EXPECT_EQ(f_6->evaluated_for, f_6->hazard_set);

    // Detecting the hazard of f_a leaves f_a evaluated for its twin's hazard.
    remove_hazard(0);
    EXPECT_TRUE(called(run_cycle(), f_a));
    remove_hazard(1);
    EXPECT_FALSE(called(run_cycle(), f_a));

    // Preparing without sharing gives every node its own evaluation and its operands back.
    engine.sharing = 0;
    ASSERT_EQ(engine_prepare(nullptr), 1);
    EXPECT_EQ(b->same, nullptr);
    EXPECT_EQ(f_6->first, b);
    EXPECT_EQ(f_6->first_written, nullptr);
    EXPECT_EQ(a->evaluated_for, a->hazard_set);
    EXPECT_EQ(run_cycle().size(), 10u);
}

TEST_F(ShareTest, ArraysShareAndReadTheirComponentsThroughTheSharedNodes) {
    FormulaNode* x = create_signal(0, "x", &g_double);
    UserFunction dbl{};
    std::snprintf(dbl.name, sizeof dbl.name, "double_cst");
    dbl.result_width = 1;
    const TypeRecord* types[1] = {&g_double};
    dbl.result_types = types;
    FormulaNode* c1 = create_constant("3", &dbl);
    FormulaNode* c2 = create_constant("3", &dbl);
    FormulaNode* c4 = create_constant("4", &dbl);
    FormulaNode* arr1 = create_array();
    add_array_component(arr1, x);
    add_array_component(arr1, c1);
    FormulaNode* arr2 = create_array();
    add_array_component(arr2, x);
    add_array_component(arr2, c2);
    FormulaNode* arr4 = create_array();
    add_array_component(arr4, c2); // a twin component, in another array
    add_array_component(arr4, c4);
    hazard(arr1);
    hazard(arr2);
    hazard(arr4);
    prepare();

    EXPECT_EQ(c2->same, c1);
    EXPECT_EQ(c4->same, nullptr); // another literal
    EXPECT_EQ(arr2->same, arr1);
    EXPECT_EQ(arr4->same, nullptr);
    ASSERT_NE(arr4->components_written, nullptr);
    EXPECT_EQ(written_components(*arr4)->first->node, c2);
    EXPECT_EQ(arr4->components->first->node, c1);
    EXPECT_EQ(arr4->components->count, 2);
    EXPECT_EQ(run_cycle().size(), 5u); // x c1 c4 arr1 arr4

    engine.sharing = 0;
    ASSERT_EQ(engine_prepare(nullptr), 1);
    EXPECT_EQ(arr4->components_written, nullptr);
    EXPECT_EQ(arr4->components->first->node, c2);
    EXPECT_EQ(run_cycle().size(), 7u);
}

TEST_F(ShareTest, SamplingOperatorsAndListKeepingInCompactModeAreNotShared) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    UserFunction f{};
    std::snprintf(f.name, sizeof f.name, "f");
    FormulaNode* x1 = hazard(create_x(&f, p, 0, 1));
    FormulaNode* x2 = hazard(create_x(&f, p, 0, 1));
    // In compact mode a node a delayed parent reads keeps a list; its twin without one does not.
    engine.compact_mode = 1;
    FormulaNode* kept = create_bool(p, q, KIND_OR);
    hazard(create_offset(kept, KIND_F, 1, 1, 0, 1));
    FormulaNode* plain = create_bool(p, q, KIND_OR);
    hazard(create_not(plain));
    prepare();
    EXPECT_EQ(x2->same, nullptr);
    EXPECT_EQ(x2->first->same, nullptr); // its placeholder
    EXPECT_NE(x1->first, x2->first);
    EXPECT_EQ(plain->same, nullptr);
}

} // namespace
} // namespace pelidor::test
