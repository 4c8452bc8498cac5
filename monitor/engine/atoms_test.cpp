// Leaves, applications, chains and immediate arrays driven step by step through the evaluation
// cycle with set input tables: proposition and signal lists, compact forms, constants, 'within'
// over an array, chains against single applications, and the delayed application against the
// immediate one over the same held values.
#include "monitor/engine/atoms_test_support.hpp"

#include <cstring>
#include <random>

namespace pelidor::test {
namespace {

// Slots are doubles packed 8 bytes apart behind an untyped pointer. Copying the bytes out avoids
// any alignment or aliasing assumption; slot 2 of 'within' is read at byte 16.
double in(const void* p, int k) {
    double v;
    std::memcpy(&v, static_cast<const char*>(p) + 8 * k, sizeof v);
    return v;
}
void out(void* p, int k, double v) {
    std::memcpy(static_cast<char*>(p) + 8 * k, &v, sizeof v);
}
// A boolean function answers with an int, not a double slot, so only the int's bytes of the output
// are written and the result must be read back as an int.
void truth_out(void* p, bool t) {
    int v = t ? 1 : 0;
    std::memcpy(p, &v, sizeof v);
}

// Expects the slots in the order value, lower bound, upper bound. Both bounds are included, so
// with bounds 0 and 10 the values 0 and 10 are true and -0.5 is false.
void f_within(void* o, const void* i, const ValueShape*) {
    truth_out(o, in(i, 1) <= in(i, 0) && in(i, 0) <= in(i, 2));
}
void f_positive(void* o, const void* i, const ValueShape*) {
    truth_out(o, in(i, 0) > 0);
}
void f_plus_one(void* o, const void* i, const ValueShape*) {
    out(o, 0, in(i, 0) + 1);
}
void f_neg(void* o, const void* i, const ValueShape*) {
    out(o, 0, -in(i, 0));
}
// Many inputs share one result, so the operand can move while the result stays: 3 then 5 gives 1
// twice. The change_state and merging tests depend on this.
void f_sign(void* o, const void* i, const ValueShape*) {
    double x = in(i, 0);
    out(o, 0, x > 0 ? 1 : x < 0 ? -1 : 0);
}
// Fills two slots, which must agree with the count 2 and the two types of g_real2 declared in
// pair_fn; a following n-ary function learns the slot count from those types.
void f_pair(void* o, const void* i, const ValueShape*) {
    out(o, 0, in(i, 0));
    out(o, 1, 2 * in(i, 0));
}
// n-ary: as many slots as the operand has types.
void f_sum(void* o, const void* i, const ValueShape* types) {
    // A null `types` leaves the sum at 0 instead of reading slots whose number is unknown.
    double s = 0;
    for (int k = 0; types && k < types->ntypes; ++k) s += in(i, k);
    out(o, 0, s);
}
// For a constant the input is the written text, not slots: "2.5" is parsed to the double 2.5.
void f_cst(void* o, const void* text, const ValueShape*) {
    out(o, 0, std::strtod(static_cast<const char*>(text), nullptr));
}

// Boolean functions declare 0 output slots and no types; valued ones declare the number of slots
// they write with as many types. The leading 1 of sum_fn marks it n-ary.
UserFunction within_fn{0, "within", f_within, 0, nullptr};
UserFunction positive_fn{0, "positive", f_positive, 0, nullptr};
UserFunction plus_one_fn{0, "plus_one", f_plus_one, 1, g_real1};
UserFunction neg_fn{0, "neg", f_neg, 1, g_real1};
UserFunction sign_fn{0, "sign", f_sign, 1, g_real1};
UserFunction pair_fn{0, "pair", f_pair, 2, g_real2};
UserFunction sum_fn{1, "sum", f_sum, 1, g_real1};
UserFunction double_cst_fn{0, "double_cst", f_cst, 1, g_real1};
// There is no function to call here, so a boolean constant has to get its truth from its text
// alone.
UserFunction bool_cst_fn{0, "bool_cst", nullptr, 0, nullptr};

// `index` is the position in engine.signals that a test fills before each step. The type g_real
// compares three ways, so "not equal" can be 0 or 2.
FormulaNode* signal(int index) {
    return create_signal(index, "s", &g_real);
}

// The functions are given in written order, outermost first, and run from the last one back: {neg,
// plus_one} on 3 computes 4, then -4.
FormulaNode* chain_of(std::initializer_list<const UserFunction*> fns, FormulaNode* operand) {
    ApplicationChain* c = chain_new();
    for (const UserFunction* f : fns) chain_append(*c, f);
    return create_apply_chain(c, operand);
}

// The order of the components is the order of the slots in the array's value. A refused component
// is reported here rather than showing up later as a wrong width.
FormulaNode* array_of(std::initializer_list<FormulaNode*> components) {
    FormulaNode* a = create_array();
    for (FormulaNode* c : components) EXPECT_EQ(add_array_component(a, c), 1);
    return a;
}

using AtomsTest = RunFixture;

// ---- propositions -------------------------------------------------------------------------------

TEST_F(AtomsTest, PropositionListsFollowSampledTruth) {
    // Each sample pairs a date with the raw integer put in the proposition table before that step.
    struct Case {
        const char* name;
        const char* marker;
        std::vector<std::pair<double, int>> samples;
        const char* expected;
        const char* known; // after the last step
    };
    // A truth holds until the next sample, so true at 1, 2, 3 and false at 4 gives [1, 4[, open at
    // 4. A span still true at the last step ends closed on that date. With the "^" marker nothing
    // is held: each true sample stays a single date, even at consecutive steps 1 and 2.
    const Case cases[] = {
        {"true 1-3, false 4", nullptr, {{1, 1}, {2, 1}, {3, 1}, {4, 0}}, "[1, 4[", "]3, 4]"},
        {"true again at 6 and 7",
         nullptr,
         {{1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 1}, {7, 1}},
         "[1, 4[ [6, 7]",
         "]6, 7]"},
        {"true at every step", nullptr, {{1, 1}, {2, 1}, {3, 1}, {5, 1}}, "[1, 5]", "]3, 5]"},
        {"256 counts as true", nullptr, {{1, 256}, {2, 256}, {3, -1}, {4, 0}}, "[1, 4[", "]3, 4]"},
        {"single true step", nullptr, {{0, 0}, {0.5, 1}, {2, 0}}, "[0.5, 2[", "]0.5, 2]"},
        {"never true", nullptr, {{1, 0}, {2, 0}}, "", "]1, 2]"},
        {"event: single dates",
         "^",
         {{1, 1}, {2, 1}, {3, 0}, {4, 1}},
         "[1, 1] [2, 2] [4, 4]",
         "]3, 4]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* p = create_proposition("p", 0, c.marker);
        add_hazard(p);
        prepare();
        for (auto [t, v] : c.samples) {
            // The table has to be set before step(), which samples it at date t.
            engine.propositions[0] = v;
            step(t);
        }
        EXPECT_EQ(show_node(*p), c.expected);
        EXPECT_EQ(show(*p->known), c.known);
        // The raw sample is normalised to 0 or 1, so 256 or -1 is kept as 1.
        EXPECT_EQ(p->current_value, c.samples.back().second != 0 ? 1 : 0);
        // Each case builds its own proposition and hazard, so the engine is emptied before the
        // next one.
        engine_teardown();
    }
}

TEST_F(AtomsTest, PropositionWaitsForItsOrigin) {
    FormulaNode* p = prop("p", 0);
    add_hazard(p);
    prepare();
    // Must come after prepare(), which arms the first-step flag, and before step(): set_origin
    // clears that flag, otherwise step(3) would overwrite the origin 5 with 3.
    set_origin(5);
    engine.propositions[0] = 1;
    step(3); // before the origin: no effect at all
    EXPECT_EQ(show(*p->known), "empty");
    // 2 is the value before any sample, distinct from false; the step at 3 must leave it
    // untouched.
    EXPECT_EQ(p->current_value, 2);
    step(6);
    // Knowledge starts at the origin, but truth is dated from the step that sampled it: known is
    // [5, 6] while the true span is only [6, 6].
    EXPECT_EQ(show(*p->known), "[5, 6]");
    EXPECT_EQ(show_node(*p), "[6, 6]");
}

// ---- signals ------------------------------------------------------------------------------------

TEST_F(AtomsTest, SignalPiecesSplitWhereTheValueChanges) {
    FormulaNode* s = signal(0);
    add_hazard(s);
    prepare();
    struct Sample {
        double t, x;
        int state;
        const char* list;
    };
    // State 2 marks the first value, 0 no move, 1 a change. The values go both up and down, so
    // both unequal answers of the type, 0 and 2, are met; treating any non-zero answer as equal
    // would merge two different values into one piece.
    const Sample samples[] = {
        {1, 3.0, 2, "[1, 1]=3"},
        {2, 3.0, 0, "[1, 2]=3"},
        {3, 5.0, 1, "[1, 3[=3 [3, 3]=5"},
        {4, 5.0, 0, "[1, 3[=3 [3, 4]=5"},
        {5, 2.0, 1, "[1, 3[=3 [3, 5[=5 [5, 5]=2"}, // less: the three-way answer 2 is a change
        {6, 7.0, 1, "[1, 3[=3 [3, 5[=5 [5, 6[=2 [6, 6]=7"},
    };
    for (const Sample& x : samples) {
        engine.signals[0] = x.x;
        step(x.t);
        EXPECT_EQ(s->change_state, x.state) << x.t;
        EXPECT_EQ(show_node(*s), x.list) << x.t;
    }
    EXPECT_EQ(show(*s->known), "]5, 6]");
}

// Drives nodes in compact form for 60 steps beside one listed signal. Valued nodes must stay at
// two elements and boolean ones at none, while the listed node grows with each change.
TEST_F(AtomsTest, CompactFormsKeepTwoElementsWhateverTheRunLength) {
    engine.compact_mode = 1;
    FormulaNode* s = signal(0);
    FormulaNode* f = create_apply(s, &plus_one_fn);
    FormulaNode* a = array_of({s, f});
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = create_apply(s, &positive_fn);
    FormulaNode* listed = signal(1);
    listed->list_required = 1; // a delayed parent reads it: full form even in compact mode
    for (FormulaNode* n : {a, p, q, listed}) add_hazard(n);
    prepare();
    double value = 0;
    for (int t = 1; t <= 60; ++t) {
        // The value moves only on multiples of 3, so steps with and without a change alternate: 0,
        // 0, 3, 3, 3, 6 and so on.
        if (t % 3 == 0) value = t;
        engine.signals[0] = value;
        engine.signals[1] = value;
        engine.propositions[0] = t % 2;
        step(t);
        EXPECT_EQ(list_length(s->result), 2);
        EXPECT_EQ(list_length(f->result), 2);
        EXPECT_EQ(list_length(a->result), 2);
        EXPECT_EQ(list_length(p->result), 0);
        EXPECT_EQ(list_length(q->result), 0);
        EXPECT_EQ(p->current_value, t % 2);
        // The proposition alternates 1, 0, 1, so the previous value is the opposite parity. At the
        // first step there is none and the unset value 2 is shifted in.
        EXPECT_EQ(p->previous_value, t == 1 ? 2 : 1 - t % 2);
        EXPECT_EQ(q->current_value, value > 0 ? 1 : 0);
    }
    // The evaluator pointers are compared after the run because the selectors replace themselves
    // with the chosen form at their first call.
    EXPECT_EQ(s->eval, eval_signal_compact);
    EXPECT_EQ(f->eval, eval_apply_valued_compact);
    EXPECT_EQ(a->eval, eval_array_compact);
    EXPECT_EQ(listed->eval, eval_signal_full);
    // One piece per distinct value: the initial 0, then 3, 6, ..., 60, which is 1 + 20 = 21.
    EXPECT_EQ(list_length(listed->result), 21);
    // The signal keeps the value before its latest change; its last element is dated there.
    EXPECT_EQ(show_node(*s), "[1, 1]=57 [60, 60]=60");
    // The application and the array keep the previous step's values (57 + 1 at step 59) and the
    // current ones; the application's last element is dated at its last change.
    EXPECT_EQ(show_node(*f), "[1, 1]=58 [60, 60]=61");
    // Both array elements keep the date of the first step; only their values follow the run.
    EXPECT_EQ(show_node(*a), "[1, 1]=57,58 [1, 1]=60,61");
}

TEST_F(AtomsTest, CompactArrayAndApplicationReportChanges) {
    engine.compact_mode = 1;
    FormulaNode* s = signal(0);
    FormulaNode* c = create_constant("4", &double_cst_fn);
    FormulaNode* a = array_of({s, c});
    FormulaNode* f = create_apply(s, &sign_fn);
    add_hazard(a);
    add_hazard(f);
    prepare();
    struct Sample {
        double x;
        int array_state, apply_state;
        const char *array, *apply;
    };
    // The first step reports 2 for the array but 1 for the application. At the third step x stays
    // 3, so the array's previous value catches up to 3,4 with state 0. At date 4 the sign turns to
    // -1 and dates the last element; at date 5 x moves to -5 but the sign does not, so the array
    // reports 1 and the application 0.
    const Sample samples[] = {
        {2, 2, 1, "[1, 1]=2,4 [1, 1]=2,4", "[1, 1]=1 [1, 1]=1"},
        {3, 1, 0, "[1, 1]=2,4 [1, 1]=3,4", "[1, 1]=1 [1, 1]=1"},
        {3, 0, 0, "[1, 1]=3,4 [1, 1]=3,4", "[1, 1]=1 [1, 1]=1"},
        {-1, 1, 1, "[1, 1]=3,4 [1, 1]=-1,4", "[1, 1]=1 [4, 4]=-1"},
        {-5, 1, 0, "[1, 1]=-1,4 [1, 1]=-5,4", "[1, 1]=-1 [4, 4]=-1"},
    };
    double t = 1;
    for (const Sample& x : samples) {
        engine.signals[0] = x.x;
        step(t++);
        // t has already advanced, so a failure message shows the date after the step it concerns.
        EXPECT_EQ(a->change_state, x.array_state) << t;
        EXPECT_EQ(f->change_state, x.apply_state) << t;
        EXPECT_EQ(show_node(*a), x.array) << t;
        EXPECT_EQ(show_node(*f), x.apply) << t;
    }
}

// ---- constants ----------------------------------------------------------------------------------

TEST_F(AtomsTest, ConstantsHoldFromTheirFirstEvaluation) {
    // The same expectations hold in both modes: a constant keeps one element stretched to the
    // current date, so even the true boolean constant has its span [1, 3.5] in compact mode, where
    // a proposition would keep no list.
    for (int compact : {0, 1}) {
        SCOPED_TRACE(compact);
        engine.compact_mode = compact;
        FormulaNode* d = create_constant("2.5", &double_cst_fn);
        FormulaNode* t = create_constant("1", &bool_cst_fn);
        FormulaNode* f = create_constant("0", &bool_cst_fn);
        FormulaNode* big = create_constant("256", &bool_cst_fn); // low byte 0: false
        for (FormulaNode* n : {d, t, f, big}) add_hazard(n);
        prepare();
        for (double date : {1.0, 2.0, 3.5}) step(date);
        EXPECT_EQ(show_node(*d), "[1, 3.5]=2.5");
        EXPECT_EQ(show_node(*t), "[1, 3.5]");
        EXPECT_EQ(show_node(*f), "");
        EXPECT_EQ(show_node(*big), "");
        // False is still known: the list is empty but the known interval advances with each step.
        EXPECT_EQ(show(*f->known), "]2, 3.5]");
        EXPECT_EQ(d->change_state, 0); // a constant never reports a change
        engine_teardown();
    }
}

// ---- applications over immediate operands -------------------------------------------------------

TEST_F(AtomsTest, WithinOverAnArrayOfASignalAndTwoConstants) {
    // Both modes must give the same spans, since the root is made to keep its list in compact
    // mode.
    for (int compact : {0, 1}) {
        SCOPED_TRACE(compact);
        engine.compact_mode = compact;
        FormulaNode* s = signal(0);
        FormulaNode* w = create_apply(array_of({s, create_constant("0", &double_cst_fn),
                                                create_constant("10", &double_cst_fn)}),
                                      &within_fn);
        w->list_required = 1; // a hazard root keeps its list
        add_hazard(w);
        prepare();
        // -1 to 11 between two steps: false on both sides, no true instant in between.
        const double xs[] = {-1, 5, 5, 11, -1, 11, 10, 0, -0.5};
        double t = 1;
        for (double x : xs) {
            engine.signals[0] = x;
            step(t++);
        }
        // Samples fall at dates 1 to 9. The value is 5 at 2 and 3, then 11 at 4, hence [2, 4[; it
        // is 10 at 7, 0 at 8 and -0.5 at 9, hence [7, 9[ with both bounds counted as inside.
        EXPECT_EQ(show_node(*w), "[2, 4[ [7, 9[");
        EXPECT_EQ(w->eval, eval_apply_boolean);
        engine_teardown();
    }
}

TEST_F(AtomsTest, ValuedApplicationExtendsEqualResultsAndSplitsChanges) {
    FormulaNode* s = signal(0);
    FormulaNode* f = create_apply(s, &sign_fn);
    FormulaNode* g = create_apply(s, &plus_one_fn);
    add_hazard(f);
    add_hazard(g);
    prepare();
    struct Sample {
        double x;
        int sign_state;
    };
    // The signs are 1, 1, -1, -1, 0, 1, so the state is 0 at steps 2 and 4 although x moved.
    // Unlike a signal, the application reports its first value as 1, not 2.
    const Sample samples[] = {{3, 1}, {5, 0}, {-2, 1}, {-7, 0}, {0, 1}, {2, 1}};
    double t = 1;
    for (const Sample& x : samples) {
        engine.signals[0] = x.x;
        step(t++);
        EXPECT_EQ(f->change_state, x.sign_state) << t;
    }
    EXPECT_EQ(show_node(*f), "[1, 3[=1 [3, 5[=-1 [5, 6[=0 [6, 6]=1");
    // x + 1 differs at each step, so the same samples that give 'sign' four pieces give six here.
    EXPECT_EQ(show_node(*g), "[1, 2[=4 [2, 3[=6 [3, 4[=-1 [4, 5[=-6 [5, 6[=1 [6, 6]=3");
    EXPECT_EQ(f->eval, eval_apply_valued_full);
    EXPECT_EQ(show(*f->known), "]5, 6]");
}

TEST_F(AtomsTest, ChainsRunFromTheLastWrittenFunction) {
    FormulaNode* s = signal(0);
    FormulaNode* single = create_apply(s, &sign_fn);
    FormulaNode* chain1 = chain_of({&sign_fn}, s);
    FormulaNode* neg_plus = chain_of({&neg_fn, &plus_one_fn}, s); // -(x + 1)
    // The sum must see the two types produced by 'pair', not the single type of the signal: for x
    // = 3 it adds 3 and 6 to get 9, where the operand's own types would give 3.
    FormulaNode* sum_pair = chain_of({&sum_fn, &pair_fn}, s);     // n-ary sum of (x, 2x)
    FormulaNode* pos_neg = chain_of({&positive_fn, &neg_fn}, s);  // -x > 0
    FormulaNode* pos_only = chain_of({&positive_fn}, s);          // x > 0
    FormulaNode* pos_apply = create_apply(s, &positive_fn);
    for (FormulaNode* n : {single, chain1, neg_plus, sum_pair, pos_neg, pos_only, pos_apply})
        add_hazard(n);
    prepare();
    const double xs[] = {3, 5, -2, -7, 0, 2};
    double t = 1;
    for (double x : xs) {
        engine.signals[0] = x;
        step(t++);
    }
    EXPECT_EQ(show_node(*chain1), show_node(*single));
    EXPECT_EQ(show_node(*neg_plus), "[1, 2[=-4 [2, 3[=-6 [3, 4[=1 [4, 5[=6 [5, 6[=-1 [6, 6]=-3");
    EXPECT_EQ(show_node(*sum_pair), "[1, 2[=9 [2, 3[=15 [3, 4[=-6 [4, 5[=-21 [5, 6[=0 [6, 6]=6");
    // -x is positive only for -2 and -7, at dates 3 and 4; the 0 at date 5 closes the span, since
    // 'positive' is strict.
    EXPECT_EQ(show_node(*pos_neg), "[3, 5[");
    EXPECT_EQ(show_node(*pos_only), "[1, 3[ [6, 6]");
    // A chain of one function must match the plain application, for boolean results as for valued
    // ones.
    EXPECT_EQ(show_node(*pos_only), show_node(*pos_apply));
    EXPECT_EQ(chain1->eval, eval_chain_valued_full);
    EXPECT_EQ(pos_neg->eval, eval_chain_boolean);
}

TEST_F(AtomsTest, ArrayPiecesFollowEveryComponent) {
    FormulaNode* a = signal(0);
    FormulaNode* b = signal(1);
    FormulaNode* arr = array_of({a, create_constant("9", &double_cst_fn), b});
    add_hazard(arr);
    prepare();
    struct Sample {
        double a, b;
        int state;
    };
    // Each signal moves alone once: b at date 3, a at date 4. Either move must start a new piece
    // holding all three slots, and a step where neither moves extends the last one.
    const Sample samples[] = {{1, 1, 2}, {1, 1, 0}, {1, 2, 1}, {3, 2, 1}, {3, 2, 0}};
    double t = 1;
    for (const Sample& x : samples) {
        engine.signals[0] = x.a;
        engine.signals[1] = x.b;
        step(t++);
        EXPECT_EQ(arr->change_state, x.state) << t;
    }
    EXPECT_EQ(arr->width, 3);
    EXPECT_EQ(show_node(*arr), "[1, 3[=1,9,1 [3, 4[=1,9,2 [4, 5]=3,9,2");
    EXPECT_EQ(arr->eval, eval_array_full);
}

// ---- the delayed application ------------------------------------------------------------------

// A delayed operand revealing the held values 1, 1 (no change), 3, -2, 4 sampled at 0, 1, 2, 4,
// 5, one date behind the current one (calculus interval [0, -1]).
std::vector<Span> held_pieces() {
    // The first piece covers the equal samples at 0 and 1. The last one runs to 100, past the
    // final date, so the operand never runs out of value during the test.
    return {{0, true, 2, false, 1},
            {2, true, 4, false, 3},
            {4, true, 5, false, -2},
            {5, true, 100, true, 4}};
}

TEST_F(AtomsTest, DelayedApplicationMatchesTheImmediateOneOverTheSameValues) {
    for (int garbage : {0, 1}) {
        SCOPED_TRACE(garbage);
        engine.garbage = static_cast<uint8_t>(garbage);
        // The upper bound -1 keeps the operand one date behind: at step 7 it is known up to 6.
        FormulaNode* d = scripted_node(held_pieces(), 1, 0, true, -1, true);
        FormulaNode* delayed_sign = create_apply(d, &sign_fn);
        FormulaNode* delayed_plus = chain_of({&plus_one_fn}, d);
        FormulaNode* delayed_pos = create_apply(d, &positive_fn);
        FormulaNode* s = signal(0);
        FormulaNode* sign = create_apply(s, &sign_fn);
        FormulaNode* plus = create_apply(s, &plus_one_fn);
        FormulaNode* pos = create_apply(s, &positive_fn);
        for (FormulaNode* n : {delayed_sign, delayed_plus, delayed_pos, sign, plus, pos})
            add_hazard(n);
        // Checked before any step: with a delayed operand the delayed evaluator is already in
        // place at creation, without a selector.
        EXPECT_EQ(delayed_sign->eval, eval_apply_delayed);
        EXPECT_EQ(delayed_plus->eval, eval_chain_delayed);
        prepare();
        // The same values as held_pieces(), sampled at each integer date, so that both kinds of
        // application see one signal.
        const double xs[] = {1, 1, 3, 3, -2, 4, 4, 4};
        for (int t = 0; t < 8; ++t) {
            engine.signals[0] = xs[t];
            step(t);
        }
        // The delayed nodes know up to 6, the immediate ones up to 7.
        EXPECT_EQ(show(*delayed_sign->known), "]5, 6]");
        // The values 1 and 3 have the same sign, so the operand's first two pieces merge into [0,
        // 4[; under plus_one they stay apart as 2 and 4.
        EXPECT_EQ(show_node(*delayed_sign), "[0, 4[=1 [4, 5[=-1 [5, 6]=1");
        EXPECT_EQ(show_node(*delayed_plus), "[0, 2[=2 [2, 4[=4 [4, 5[=-1 [5, 6]=5");
        EXPECT_EQ(show_node(*delayed_pos), "[0, 4[ [5, 6]");
        if (garbage) {
            // Consumed operand elements are trimmed; immediate nodes keep their latest element.
            EXPECT_EQ(list_length(d->result), 1);
            EXPECT_EQ(show_node(*sign), "[5, 7]=1");
        } else {
            EXPECT_EQ(show_node(*sign), "[0, 4[=1 [4, 5[=-1 [5, 7]=1");
            EXPECT_EQ(show_node(*plus), "[0, 2[=2 [2, 4[=4 [4, 5[=-1 [5, 7]=5");
            EXPECT_EQ(show_node(*pos), "[0, 4[ [5, 7]");
        }
        engine_teardown();
    }
}

TEST_F(AtomsTest, DelayedApplicationWaitsForItsOperand) {
    // Operand known from origin + 2 on: the application stays unknown until then.
    FormulaNode* d = scripted_node(held_pieces(), 1, 2, false, 0, true);
    FormulaNode* f = create_apply(d, &sign_fn);
    add_hazard(f);
    prepare();
    step(0);
    step(1);
    EXPECT_EQ(show(*f->known), "empty");
    step(3);
    // With origin 0 and an open lower bound of 2, date 2 itself stays unknown. At steps 0 and 1
    // the window is still empty.
    EXPECT_EQ(show(*f->known), "]2, 3]");
    EXPECT_EQ(show_node(*f), "]2, 3]=1");
    step(4.5);
    // The value 3 on [2, 4[ gives sign 1, extended across two windows into one piece; -2 takes
    // over at 4, and the piece is cut at the current date 4.5.
    EXPECT_EQ(show_node(*f), "]2, 4[=1 [4, 4.5]=-1");
}

} // namespace
} // namespace pelidor::test

namespace pelidor::test {
namespace {

// ---- delayed application: randomized check ------------------------------------------------------

// Random valued pieces (values -2..2, some gaps, random closedness) revealed window by window;
// 'sign' applied piece by piece must give, at every date it knows, the sign of the operand's
// value there, nothing in the gaps, and equal neighbours merged.
TEST_F(AtomsTest, DelayedApplicationMatchesThePieceModel) {
    // With a fixed seed the same build draws the same trials on each run, so the traced trial
    // number identifies a failing case.
    std::mt19937 rng(1216);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int trial = 0; trial < 150; ++trial) {
        SCOPED_TRACE(trial);
        engine.garbage = static_cast<uint8_t>(pick(2));
        std::vector<Span> pieces;
        // The first piece may start at 0, -0.5 or -1, so a piece can begin before the origin 0 and
        // be cut by the window.
        double t = -0.5 * pick(3);
        bool closed_end = true;
        while (t < 22) {
            // A piece is closed below exactly when the previous one is open above, so touching
            // pieces neither overlap nor skip their shared date: after one ending in 3[ the next
            // starts with [3.
            Span s{t, !closed_end, t + 0.5 * (1 + pick(5)), pick(2) == 0,
                   static_cast<double>(pick(5) - 2)};
            if (pick(5) == 0) { // a gap before this piece
                s.lo = t + 0.5 * (1 + pick(2));
                s.lo_closed = pick(2) == 0;
                // The upper bound moves by the size of the gap to keep the drawn length: with t =
                // 4 and a piece up to 5, a gap of 0.5 gives 4.5 to 5.5.
                s.hi += s.lo - t;
            }
            pieces.push_back(s);
            t = s.hi;
            closed_end = s.hi_closed;
        }
        FormulaNode* d =
            scripted_node(pieces, 1, 0.5 * pick(2), pick(2) == 0, -0.5 * pick(3), pick(2) == 0);
        FormulaNode* f = create_apply(d, &sign_fn);
        FormulaNode* p = create_apply(d, &positive_fn);
        add_hazard(f);
        add_hazard(p);
        prepare();
        double first = 0;
        int first_state = -1;
        for (double now = 0; now < 21; now += 0.5 * (1 + pick(4))) {
            step(now);
            // The known interval is replaced at each step, so its first non-empty lower bound is
            // saved here; with the last upper bound it delimits everything known over the run.
            if (first_state < 0 && f->known->lower_state != LOWER_EMPTY) {
                first = apf_to_double(f->known->lower);
                first_state = f->known->lower_state;
            }
        }
        ASSERT_GE(first_state, 0);
        const double last = apf_to_double(f->known->upper);
        const bool last_closed = f->known->upper_closed != 0;
        for (const FormulaNode* n : {f, p}) {
            for (const Elem* e = n->result.first; e && e->next; e = e->next) {
                // Two elements touch when they share a bound that at least one of them includes;
                // [1, 2[ ]2, 3] leaves 2 out and may stay split. Touching valued elements must
                // differ, and boolean ones, of width 0, must not touch at all.
                if (apf_compare(e->upper, e->next->lower) == APF_EQUAL &&
                    (e->upper_closed || e->next->lower_state == LOWER_CLOSED)) {
                    EXPECT_TRUE(n->width > 0 && e->values[0] != e->next->values[0])
                        << show_node(*n);
                }
            }
        }
        // Bounds are multiples of 0.5, so a step of 0.25 tests both the bounds and the points
        // between them. It is exact in binary and does not drift, and the range reaches outside
        // what is known.
        for (double x = -1; x <= 23; x += 0.25) {
            bool known = (first_state == LOWER_CLOSED ? x >= first : x > first) &&
                         (last_closed ? x <= last : x < last);
            const Span* in_piece = nullptr;
            for (const Span& s : pieces)
                if ((s.lo_closed ? x >= s.lo : x > s.lo) && (s.hi_closed ? x <= s.hi : x < s.hi))
                    in_piece = &s;
            const Elem* got = nullptr;
            for (const Elem* e = f->result.first; e; e = e->next) {
                double lo = apf_to_double(e->lower), hi = apf_to_double(e->upper);
                if ((e->lower_state == LOWER_CLOSED ? x >= lo : x > lo) &&
                    (e->upper_closed ? x <= hi : x < hi))
                    got = e;
            }
            // An unknown date and a gap in the operand are expected to look alike: no element
            // covers them.
            if (!known || !in_piece) {
                EXPECT_EQ(got, nullptr) << "at " << x << ": " << show_node(*f);
                continue;
            }
            // Stops the test here, because the next check reads through `got`.
            ASSERT_NE(got, nullptr) << "at " << x << ": " << show_node(*f);
            double v = in_piece->value;
            EXPECT_EQ(got->values[0], v > 0 ? 1 : v < 0 ? -1 : 0) << "at " << x;
        }
        engine_teardown();
        // Scripts are keyed by node address, so those of this trial must not linger for a later
        // node.
        g_scripts.clear();
    }
}

// ---- calculus interval of arrays ----------------------------------------------------------------

TEST_F(AtomsTest, ArrayIntervalIntersectsTheComponentsThatMove) {
    // Components: [lower, upper] with closedness; `moves` sets the CI-refresh flag.
    struct Component {
        // `lo` is relative to the origin and `hi` to the current date, so [0, -2] means from the
        // origin to two before now.
        double lo;
        bool lo_closed;
        double hi;
        bool hi_closed;
        bool moves;
    };
    struct Case {
        const char* name;
        std::vector<Component> components;
        const char* first_time;
        const char* later;
    };
    // The first time, the largest lower and the smallest upper bound win: lowers 0, 1, 0.5 and
    // uppers 0, -2, -1 give ]1, -2]. Later, the moving components no longer raise the lower bound,
    // which falls back to 0, while their upper bounds still count. On equal bounds the open flag
    // wins the first time, as in ]0, 0[.
    const Case cases[] = {
        {"span and two moving components",
         {{0, true, 0, true, false}, {1, false, -2, true, true}, {0.5, true, -1, false, true}},
         "]1, -2]",
         "[0, -2]"},
        {"only moving components",
         {{2, true, -1, true, true}, {2, false, -1, false, true}, {1, true, -0.5, true, true}},
         "]2, -1[",
         "[2, -1["},
        {"equal bounds take the smaller flags",
         {{0, true, 0, true, false}, {0, false, 0, false, true}},
         "]0, 0[",
         "[0, 0["},
        {"no moving component",
         {{0, true, -3, false, false}, {1, true, 0, true, false}},
         "[1, -3[",
         "[1, -3["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* arr = create_array();
        for (const Component& k : c.components) {
            // The script is empty because these nodes are never stepped; they only carry a
            // calculus interval.
            FormulaNode* n = scripted_node({}, 1, k.lo, k.lo_closed, k.hi, k.hi_closed);
            // scripted_node marks its nodes delayed; the flag is cleared so that they act as
            // immediate components.
            n->delayed = 0;
            n->ci_refresh = k.moves ? 1 : 0;
            ASSERT_EQ(add_array_component(arr, n), 1);
        }
        // Both calls use the same array, so the second must not inherit the stricter lower bound
        // left by the first: in the first case ]1 has to become [0.
        ci_array(1, *arr);
        EXPECT_EQ(show(*arr->ci), c.first_time);
        ci_array(0, *arr);
        EXPECT_EQ(show(*arr->ci), c.later);
        engine_teardown();
        g_scripts.clear();
    }
}

} // namespace
} // namespace pelidor::test
