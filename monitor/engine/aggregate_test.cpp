// Value and aggregation operators V, A, A0, A over ]-oo, x] and X: the documented examples, the
// piece-combining operation on its own, calculus intervals, the sample window of X with its
// placeholder (also under trimming), and a randomized comparison of V, A, A0 and A over ]-oo, x]
// with a point model of their meaning over scripted operands revealed step by step.
#include "monitor/engine/aggregate.hpp"
#include "monitor/engine/atoms_test_support.hpp"
#include "monitor/engine/tick_grid_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace pelidor::test {
namespace {

// ---- aggregation steps with the library's calling convention ------------------------------------

// impl(output, pair): no accumulator initialises from the element's slot 0, no element copies
// the accumulator, both combine in place.
template <int W, class First, class Combine>
void fold_step(void* out, const void* in, First first, Combine combine) {
    // Either pointer of the pair may be null, and that alone selects the branch. With both null
    // the result is zeros.
    const auto* pair = static_cast<const AggregationPair*>(in);
    const double* acc = static_cast<const double*>(pair->accumulator);
    const double* elem = static_cast<const double*>(pair->element);
    // The result is built in r and copied out last, so out may be the accumulator's own storage.
    // Written directly, the average step would overwrite the mean and count it still has to read.
    // Slots a step leaves unset stay 0.
    double r[W] = {};
    if (!elem) {
        for (int k = 0; k < W; ++k) r[k] = acc ? acc[k] : 0.0;
    } else if (!acc) {
        // Only slot 0 of the element is read, so these steps fit operands of width 1; W is the
        // width of the result.
        first(elem[0], r);
    } else {
        combine(acc, elem[0], r);
    }
    for (int k = 0; k < W; ++k) static_cast<double*>(out)[k] = r[k];
}

// Order- and count-sensitive: the digits of the values in the order they were combined
// (kept exact by the modulus).
void f_digits(void* out, const void* in, const ValueShape*) {
    // Combining 5 then 7 gives 57, 7 then 5 gives 75, and counting 7 twice gives 577, so a wrong
    // order or a repeated piece shows in the result.
    fold_step<1>(
        out, in, [](double v, double* r) { r[0] = v; },
        [](const double* a, double v, double* r) { r[0] = std::fmod(a[0] * 10 + v, 1000003); });
}
void f_sum(void* out, const void* in, const ValueShape*) {
    fold_step<1>(
        out, in, [](double v, double* r) { r[0] = v; },
        [](const double* a, double v, double* r) { r[0] = a[0] + v; });
}
// (minimum, maximum)
void f_inf_sup(void* out, const void* in, const ValueShape*) {
    fold_step<2>(
        out, in,
        [](double v, double* r) {
            r[0] = v;
            r[1] = v;
        },
        [](const double* a, double v, double* r) {
            r[0] = std::min(a[0], v);
            r[1] = std::max(a[1], v);
        });
}
// (mean, count)
void f_average(void* out, const void* in, const ValueShape*) {
    // The count sits in slot 1 because the mean alone cannot be extended: from (2, 1), the value 4
    // gives (1 * 2 + 4) / 2 = 3 with count 2.
    fold_step<2>(
        out, in,
        [](double v, double* r) {
            r[0] = v;
            r[1] = 1;
        },
        [](const double* a, double v, double* r) {
            r[0] = (a[1] * a[0] + v) / (a[1] + 1);
            r[1] = a[1] + 1;
        });
}

// The number after the step function must equal the W it passes to fold_step: the step writes W
// doubles, and meaning() allocates its output from result_width.
UserFunction g_digits{0, "digits", f_digits, 1, g_real1};
UserFunction g_sum{0, "sum", f_sum, 1, g_real1};
UserFunction g_inf_sup{0, "inf_sup", f_inf_sup, 2, g_real2};
UserFunction g_average{0, "average", f_average, 2, g_real2};

// A valued scripted operand with calculus interval [0, 0] closed.
FormulaNode* valued(std::vector<Span> spans) {
    return scripted_node(std::move(spans), 1, 0, true, 0, true);
}

// Fixture for the tests below. It fixes the largest value width at two slots, which inf_sup and
// average need, and lets one test run a whole table of cases through next_case().
class AggregateTest : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        engine.largest_width = 2;
    }
    // Ends one table case so the next starts on a fresh engine with no scripts. The width is set
    // again because it has to hold before the nodes of the next case are created.
    void next_case() {
        engine_teardown();
        g_scripts.clear();
        engine.largest_width = 2;
    }
};

// ---- documented examples ------------------------------------------------------------------------

TEST_F(AggregateTest, ValueAtAnOffset) {
    // The value at t is the operand's value at t + x, so a piece moves by -x and keeps its open
    // and closed ends: with x = 2, [10, 12[ becomes [8, 10[, and with x = -3 it becomes [13, 15[.
    struct Case {
        const char* name;
        std::vector<Span> phi;
        int width;
        double x;
        const char* expected;
    } cases[] = {
        {"V[2] valued",
         {{10, true, 12, false, 5}, {12, true, 14, true, 7}},
         1,
         2,
         "[8, 10[=5 [10, 12]=7"},
        {"V[-3] valued",
         {{10, true, 12, false, 5}, {12, true, 14, true, 7}},
         1,
         -3,
         "[13, 15[=5 [15, 17]=7"},
        {"V[2] boolean",
         {{10, true, 11, true}, {11.5, false, 13, false}},
         0,
         2,
         "[8, 9] ]9.5, 11["},
        {"V[0] keeps open ends", {{3, false, 4, false, 1}}, 1, 0, "]3, 4[=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Width 0 makes the operand boolean: its pieces carry no values, and the expected text
        // then shows bare intervals.
        FormulaNode* op = scripted_node(c.phi, c.width, 0, true, 0, true);
        FormulaNode* v = create_value_at(op, c.x);
        // Steps that cut the pieces into several revealed parts.
        EXPECT_EQ(run(v, {0, 9, 11, 12.5, 13, 16, 25}), c.expected);
        next_case();
    }
}

TEST_F(AggregateTest, WindowedAggregation) {
    const std::vector<Span> two = {{0, true, 4, false, 5}, {4, true, 20, true, 7}};
    // lc and uc close the window ends at offsets a and b. In the average case the window at t = 8
    // is [7, 9], which meets the pieces 4 and 9 and gives 6.5 with count 2. At t = 10 it is [9,
    // 11], which the piece [1, 9[ no longer meets, leaving 9 with count 1.
    struct Case {
        const char* name;
        std::vector<Span> phi;
        const UserFunction* f;
        uint8_t lc, uc;
        double a, b;
        const char* expected;
    } cases[] = {
        // Both pieces meet [t, t + 10] on [0, 4[; only the second one from 4 on.
        {"A{sum}[0,10]", two, &g_sum, 1, 1, 0, 10, "[0, 4[=12 [4, 20]=7"},
        {"A{digits}[0,10] in date order", two, &g_digits, 1, 1, 0, 10, "[0, 4[=57 [4, 20]=7"},
        {"A{inf_sup}[0,10]", two, &g_inf_sup, 1, 1, 0, 10, "[0, 4[=5,7 [4, 20]=7,7"},
        // A piece counts once however much of the window it covers.
        {"A{average}[-1,1] pieces, not durations",
         {{0, true, 1, false, 2}, {1, true, 9, false, 4}, {9, true, 10, true, 9}},
         &g_average,
         1,
         1,
         -1,
         1,
         "[1, 2[=3,2 [2, 8[=4,1 [8, 10[=6.5,2 [10, 11]=9,1"},
        {"A{digits}]0,2[ open window ends",
         {{0, true, 4, false, 1}, {4, true, 6, true, 2}, {8, true, 8, true, 3}},
         &g_digits,
         0,
         0,
         0,
         2,
         "[0, 2]=1 ]2, 4[=12 [4, 6[=2 ]6, 8[=3"},
        {"A{sum}[0,0] equals the operand", two, &g_sum, 1, 1, 0, 0, "[0, 4[=5 [4, 20]=7"},
        // Equal combinations of touching dates make one element.
        {"A{sum}[0,2] equal sums merge",
         {{0, true, 2, false, 1},
          {2, true, 4, false, 2},
          {4, true, 6, false, 1},
          {6, true, 8, true, 2}},
         &g_sum,
         1,
         1,
         0,
         2,
         "[0, 6[=3 [6, 8]=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* a = create_aggregate(valued(c.phi), 0, c.f, c.lc, c.uc, c.a, c.b);
        // A date t is decided only once the operand is known up to t + b. The last step, 30,
        // therefore settles the [0,10] windows up to date 20, where the expected results end.
        EXPECT_EQ(run(a, {0, 1, 3, 5, 9, 14, 15, 30}), c.expected);
        next_case();
    }
}

// The plain form starts where the near window end reaches the operand, 0 - 2 = -2, the slashed
// form where the far end does, 0 - 5 = -5. At t = -5 the window is [-3, 0], which already touches
// the first piece.
TEST_F(AggregateTest, SlashedFormStartsWhenTheFarWindowEndReachesTheOperand) {
    const std::vector<Span> phi = {{0, true, 3, false, 1}, {3, true, 30, true, 2}};
    FormulaNode* op = valued(phi);
    FormulaNode* full = create_aggregate(op, 0, &g_digits, 1, 1, 2, 5);
    FormulaNode* part = create_aggregate(op, 1, &g_digits, 1, 1, 2, 5);
    EXPECT_EQ(show(*full->ci), "[-2, -5]");
    EXPECT_EQ(show(*part->ci), "[-5, -5]");
    // Both nodes read the same operand, so its pieces have to serve two readers with different
    // start dates within each step.
    add_hazard(full);
    add_hazard(part);
    prepare();
    // The last step is 20 and the window reaches 5 ahead, so both results end at 15.
    for (double t : {0.0, 4.0, 7.0, 20.0}) step(t);
    // Windows [t + 2, t + 5] from t = -5 on: only the dates >= 0 of the operand exist.
    EXPECT_EQ(show_node(*part), "[-5, -2[=1 [-2, 1[=12 [1, 15]=2");
    EXPECT_EQ(show_node(*full), "[-2, 1[=12 [1, 15]=2");
}

// Once a piece is reached it stays in the combination, so the result has no gaps after its first
// date and runs on to the last step minus x: with x = 1 and a last step of 20 it ends at 19.
TEST_F(AggregateTest, AggregationOverThePast) {
    const std::vector<Span> three = {
        {0, true, 2, false, 1}, {2, true, 4, false, 2}, {4, true, 9, true, 3}};
    // With an open bound, ]-oo, t + 1[ meets the piece [2, 4[ only when t + 1 > 2. Date 1
    // therefore still has 1, and 12 begins just after it, as ]1, 3].
    struct Case {
        const char* name;
        std::vector<Span> phi;
        const UserFunction* f;
        uint8_t closed;
        double x;
        const char* expected;
    } cases[] = {
        {"]-oo,0] digits", three, &g_digits, 1, 0, "[0, 2[=1 [2, 4[=12 [4, 20]=123"},
        {"]-oo,0] average", three, &g_average, 1, 0, "[0, 2[=1,1 [2, 4[=1.5,2 [4, 20]=2,3"},
        {"]-oo,0] inf_sup", three, &g_inf_sup, 1, 0, "[0, 2[=1,1 [2, 4[=1,2 [4, 20]=1,3"},
        {"]-oo,1] digits", three, &g_digits, 1, 1, "[-1, 1[=1 [1, 3[=12 [3, 19]=123"},
        {"]-oo,1[ digits", three, &g_digits, 0, 1, "]-1, 1]=1 ]1, 3]=12 ]3, 19]=123"},
        // A single date counts from the first window that reaches it, open bound included.
        {"]-oo,2[ over single dates",
         {{1, true, 1, true, 4}, {3, true, 3, true, 5}, {6, false, 7, true, 6}},
         &g_digits,
         0,
         2,
         "]-1, 1]=4 ]1, 4]=45 ]4, 18]=456"},
        {"]-oo,0] sum, a gap",
         {{1, true, 2, true, 4}, {6, false, 7, true, 6}},
         &g_sum,
         1,
         0,
         "[1, 6]=4 ]6, 20]=10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* a = create_aggregate_past(valued(c.phi), c.f, c.closed, c.x);
        // The node is created with an evaluation that waits for a first piece and swaps it for the
        // running one when that piece has arrived. The check after the run sees the swap done.
        EXPECT_EQ(a->eval, eval_aggregate_past_first);
        EXPECT_EQ(run(a, {0, 1, 2.5, 3, 5, 6.5, 12, 20}), c.expected);
        EXPECT_EQ(a->eval, eval_aggregate_past);
        next_case();
    }
}

// With no operand piece there is nothing to combine, so the node must neither produce a value such
// as 0 nor leave its first evaluation. The piece [5, 6] ends both conditions, and its value is
// then carried on to date 8.
TEST_F(AggregateTest, PastFormWaitsForTheFirstPiece) {
    FormulaNode* a = create_aggregate_past(valued({{5, true, 6, true, 3}}), &g_sum, 1, 0);
    add_hazard(a);
    prepare();
    for (double t : {0.0, 2.0, 4.0}) step(t);
    EXPECT_EQ(a->eval, eval_aggregate_past_first);
    EXPECT_EQ(show_node(*a), "");
    for (double t : {5.5, 8.0}) step(t);
    EXPECT_EQ(a->eval, eval_aggregate_past);
    EXPECT_EQ(show_node(*a), "[5, 8]=3");
}

TEST_F(AggregateTest, OperandListStaysShortUnderTrimming) {
    // Pieces of a quarter every date; only what the node still reads survives each step.
    engine.garbage = 1;
    std::vector<Span> pulses;
    // Every piece is separated from the next by a gap, so pieces cannot merge and the list length
    // counts how many the node still holds on to.
    for (int k = 0; k < 200; ++k) pulses.push_back({double(k), true, k + 0.25, true, k % 7 + 1.0});
    // longest bounds the operand's list after a step. For the window [-1, 2] the newest decided
    // date is two behind now, so the window spans [now - 3, now] and can meet four pieces; the
    // limit of 5 leaves room for one more.
    struct Case {
        int form; // 0 V, 1 A, 2 A over the past
        double a, b;
        int longest;
    } cases[] = {{0, 2, 2, 3}, {1, -1, 2, 5}, {2, 1, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        FormulaNode* op = valued(pulses);
        op->delayed = 0;
        FormulaNode* n = c.form == 0   ? create_value_at(op, c.a)
                         : c.form == 1 ? create_aggregate(op, 0, &g_sum, 1, 1, c.a, c.b)
                                       : create_aggregate_past(op, &g_sum, 1, c.a);
        add_hazard(n);
        prepare();
        int longest = 0;
        // 400 steps of half a date end at 199.5, after the last piece, [199, 199.25], is complete.
        for (int k = 0; k < 400; ++k) {
            step(k * 0.5);
            // Measured after every step, not just at the end, since a list that grows and is
            // trimmed late would otherwise pass.
            longest = std::max(longest, list_length(op->result));
        }
        EXPECT_LE(longest, c.longest);
        if (c.form == 2) { // the sum of every piece so far, from the last one on
            // With x = 1 the last piece is reached at 199 - 1 = 198, and the last step decides
            // dates up to 199.5 - 1 = 198.5.
            EXPECT_EQ(show(*n->result.last), "[198, 198.5]");
            double total = 0;
            for (int k = 0; k < 200; ++k) total += k % 7 + 1;
            // The total is 28 full rounds of 1 to 7, which is 784, plus 1 + 2 + 3 + 4, so 794.
            // Trimmed pieces must still count in it, and small whole numbers allow an exact
            // comparison.
            EXPECT_EQ(n->result.last->values[0], total);
        }
        next_case();
    }
}

// ---- the piece-combining operation --------------------------------------------------------------

TEST_F(AggregateTest, MergeSplitsWhereEachPieceStartsAndCombinesInOrder) {
    struct Piece {
        double lo;
        bool lc;
        double hi;
        bool uc;
        double value;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        const char* expected;
    } cases[] = {
        {"disjoint", {{0, true, 2, true, 1}, {2, false, 4, true, 2}}, "[0, 2]=1 ]2, 4]=2"},
        {"touching open", {{0, true, 4, false, 1}, {4, true, 6, true, 2}}, "[0, 4[=1 [4, 6]=2"},
        {"overlap", {{0, true, 4, true, 1}, {2, true, 6, true, 2}}, "[0, 2[=1 [2, 4]=12 ]4, 6]=2"},
        {"same piece", {{0, true, 4, true, 1}, {0, true, 4, true, 2}}, "[0, 4]=12"},
        {"open start inside a closed one",
         {{0, true, 4, true, 1}, {0, false, 4, true, 2}},
         "[0, 0]=1 ]0, 4]=12"},
        {"closed start over an open one",
         {{0, false, 4, true, 1}, {0, true, 4, true, 2}},
         "]0, 4]=12"},
        {"single shared date",
         {{0, true, 4, true, 1}, {4, true, 6, true, 2}},
         "[0, 4[=1 [4, 4]=12 ]4, 6]=2"},
        {"same end", {{0, true, 4, true, 1}, {2, true, 4, true, 2}}, "[0, 2[=1 [2, 4]=12"},
        {"closing the open end",
         {{0, true, 4, false, 1}, {2, true, 4, true, 2}},
         "[0, 2[=1 [2, 4[=12 [4, 4]=2"},
        {"three pieces",
         {{0, true, 2, true, 1}, {1, true, 3, true, 2}, {2, true, 5, true, 3}},
         "[0, 1[=1 [1, 2[=12 [2, 2]=123 ]2, 3]=23 ]3, 5]=3"},
        {"clipped to one start",
         {{0, true, 3, false, 1}, {0, true, 5, false, 2}, {0, true, 5, true, 3}},
         "[0, 3[=123 [3, 5[=23 [5, 5]=3"},
    };
    // The node serves only to supply the aggregation function and the value width; its operand has
    // no pieces and it is not evaluated. One node serves all the cases.
    FormulaNode* a = create_aggregate(valued({}), 0, &g_digits, 1, 1, 0, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Piece& p : c.pieces) {
            Elem v{};
            // The upper bound is passed before the lower one, while the closed flags come in the
            // order lower, upper. Swapping either pair still compiles.
            make_interval(apf_from_double(p.hi), apf_from_double(p.lo), v, p.lc, p.uc);
            // An empty interval here would mean a wrong table row, such as a single date with an
            // open end, so the test stops before merging it.
            ASSERT_NE(v.lower_state, LOWER_EMPTY);
            aggregate_merge(*a, v, &p.value);
        }
        EXPECT_EQ(show_list(pending_list(), 1), c.expected);
        // The pending list does not belong to the node, so pieces left in it would be combined
        // with those of the next case. The width passed must match that of the pieces, 1 here.
        elem_list_release(pending_list(), 1);
    }
}

// The two pieces [0, 2[ and [2, 4] touch without overlapping, so each keeps the value 1 in the
// pending list and the sum step is not applied to them jointly. Only the flush joins them, into
// [0, 4]=1.
TEST_F(AggregateTest, FlushMergesEqualTouchingValuesIntoTheResult) {
    FormulaNode* a = create_aggregate(valued({}), 0, &g_sum, 1, 1, 0, 1);
    double one = 1, two = 2;
    Elem v{};
    make_interval(apf_from_double(2), apf_from_double(0), v, 1, 0);
    aggregate_merge(*a, v, &one);
    make_interval(apf_from_double(4), apf_from_double(2), v, 1, 1);
    aggregate_merge(*a, v, &one);
    aggregate_flush(*a);
    EXPECT_TRUE(elem_list_is_empty(pending_list()));
    EXPECT_EQ(show_node(*a), "[0, 4]=1");
    // The piece ]4, 5] touches the stored [0, 4] but has another value, so the second flush has to
    // append an element instead of extending the last one.
    make_interval(apf_from_double(5), apf_from_double(4), v, 0, 1);
    aggregate_merge(*a, v, &two);
    aggregate_flush(*a);
    EXPECT_EQ(show_node(*a), "[0, 4]=1 ]4, 5]=2");
}

// ---- calculus intervals -------------------------------------------------------------------------

TEST_F(AggregateTest, CalculusIntervals) {
    // The lower bound is l minus a window offset, the near one for A and the far one for A0, and
    // the upper bound is u minus the far offset: [1, -2] under A0[-3,-1] gives [1 + 1, -2 + 1] =
    // [2, -1]. V and the form over the past use only a.
    struct Case {
        const char* name;
        double l;
        bool lc;
        double u;
        bool uc;
        int form; // 0 A, 1 A0, 2 A past, 3 V
        uint8_t lo_closed, hi_closed;
        double a, b;
        const char* expected;
    } cases[] = {
        {"A[2,5]", 0, true, 0, true, 0, 1, 1, 2, 5, "[-2, -5]"},
        {"A0[2,5]", 0, true, 0, true, 1, 1, 1, 2, 5, "[-5, -5]"},
        {"A0[2,5[", 0, true, 0, true, 1, 1, 0, 2, 5, "]-5, -5]"},
        {"A0[2,5] open operand", 0, false, 0, false, 1, 1, 1, 2, 5, "]-5, -5["},
        {"A0[2,5[ open operand", 0, false, 0, false, 1, 1, 0, 2, 5, "]-5, -5]"},
        {"A0[-3,-1] of [1,-2]", 1, true, -2, true, 1, 1, 1, -3, -1, "[2, -1]"},
        {"A ]-oo,3]", 0, true, 0, true, 2, 1, 1, 3, 3, "[-3, -3]"},
        {"A ]-oo,3[", 0, true, 0, true, 2, 0, 0, 3, 3, "[-3, -3]"},
        {"V[2]", 0, true, -1, true, 3, 1, 1, 2, 2, "[-2, -3]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* op = scripted_node({}, 1, c.l, c.lc, c.u, c.uc);
        // Forms 0 and 1 are passed on as the second argument of create_aggregate, which selects A
        // or A0, so these numbers cannot be reassigned freely.
        FormulaNode* n = c.form == 3   ? create_value_at(op, c.a)
                         : c.form == 2 ? create_aggregate_past(op, &g_sum, c.lo_closed, c.a)
                                       : create_aggregate(op, static_cast<uint8_t>(c.form), &g_sum,
                                                          c.lo_closed, c.hi_closed, c.a, c.b);
        EXPECT_EQ(show(*n->ci), c.expected);
        // Only the slashed form has its own interval function; V, A and A over the past share
        // ci_window.
        EXPECT_EQ(n->ci_function, c.form == 1 ? ci_aggregate_void : ci_window);
        EXPECT_NE(n->eval, nullptr);
    }
    // The refreshing form rewrites only the upper side.
    FormulaNode* op = scripted_node({}, 1, 0, true, 0, true);
    FormulaNode* n = create_aggregate(op, 1, &g_sum, 1, 1, 2, 5);
    apf_assign(op->ci->lower, apf_from_double(7));
    apf_assign(op->ci->upper, apf_from_double(-1));
    op->ci->upper_closed = 0;
    // The operand's interval is now [7, -1[. A full recomputation would give the lower bound 7 - 5
    // = 2, but it stays at -5, while the upper side becomes -1 - 5 = -6 and turns open with the
    // operand.
    ci_aggregate_void(0, *n);
    EXPECT_EQ(show(*n->ci), "[-5, -6[");
}

// ---- X over the samples of its placeholder ------------------------------------------------------

// The placeholder's evaluation: the previous sample closes at now (open), then [now, now] with the
// operand's latest values.
void sample_operand(FormulaNode& n) {
    FormulaNode& op = *n.first;
    // No sample is taken while nothing of the operand is known at this step, and the values read
    // below need an existing last element.
    if (op.known->lower_state == LOWER_EMPTY || !op.result.last) return;
    Apf* now = engine.current_date;
    // This has to come before the append, after which result.last is the new sample and the
    // previous one would keep its closed end at its own date.
    if (Elem* last = n.result.last) {
        apf_assign(last->upper, now);
        last->upper_closed = 0;
    }
    Elem s{LOWER_CLOSED, 1, now, now, nullptr, nullptr, nullptr};
    // The sample takes the values of the operand's newest element, whatever date that element
    // covers. An operand known only with a delay is therefore sampled with its older value.
    elem_list_append_valued(s, n.result, n.shape, op.result.last->values);
}

// Operand value k + 1 on [k, k + 1[: the sample taken at date k has value k + 1.
std::vector<Span> staircase(int count) {
    std::vector<Span> spans;
    for (int k = 0; k < count; ++k) spans.push_back({double(k), true, k + 1.0, false, k + 1.0});
    return spans;
}

// The sample window model: after the step at date `last`, samples 0..last exist (one per date);
// the element of sample i folds the digits i + m .. i + n.
std::string x_model(int m, int n, int last) {
    // With m = -1, n = 1 and last = 3 the elements run from sample 1 to sample 2 and the text is
    // "[1, 2[=123 [2, 3[=234".
    std::string s;
    // Sample i needs sample i + m to exist, and none comes before 0, so a negative m delays the
    // first element.
    const int first = std::max(0, -m);
    // A positive n holds the newest element back until sample i + n has been taken. With n <= 0
    // the sample of the current date itself is produced.
    const int final_current = last - std::max(n, 0);
    for (int i = first; i <= final_current; ++i) {
        double acc = 0;
        for (int j = i + m; j <= i + n; ++j)
            acc = j == i + m ? j + 1 : std::fmod(acc * 10 + (j + 1), 1000003);
        // The windows used hold at most three samples and the steps end at 30, so the largest fold
        // is (29 * 10 + 30) * 10 + 31 = 3231, which %g prints in full.
        char buf[64];
        if (i < last)
            std::snprintf(buf, sizeof buf, "[%d, %d[=%g", i, i + 1, acc);
        else
            std::snprintf(buf, sizeof buf, "[%d, %d]=%g", i, i, acc);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

TEST_F(AggregateTest, SampleWindows) {
    struct Case {
        int m, n;
    } cases[] = {{-2, 0}, {0, 0}, {0, 2}, {-1, 1}, {1, 3}, {2, 2}, {-3, -1}, {-2, -2}};
    for (int garbage : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "X[" << c.m << "," << c.n << "] garbage " << garbage);
            engine.garbage = static_cast<uint8_t>(garbage);
            FormulaNode* op = valued(staircase(40));
            FormulaNode* x = create_x(&g_digits, op, c.m, c.n);
            // create_x puts a placeholder between itself and the operand. Its evaluation is
            // replaced by sample_operand, so the samples are those the model assumes.
            FormulaNode* holder = x->first;
            holder->eval = sample_operand;
            add_hazard(x);
            prepare();
            // The first date at which some sample has its whole window: for [-1,1] that is 2, when
            // sample 1 has both 0 and 2 beside it. Before it the result and the known interval
            // must be empty.
            const int produced_from = std::max(c.n, 0) + std::max(-c.m, 0);
            size_t longest = 0;
            for (int t = 0; t <= 30; ++t) {
                step(t);
                longest = std::max(longest, static_cast<size_t>(list_length(holder->result)));
                if (t < produced_from) {
                    ASSERT_EQ(show_node(*x), "") << t;
                    ASSERT_EQ(x->known->lower_state, LOWER_EMPTY);
                    continue;
                }
                ASSERT_EQ(show_node(*x), x_model(c.m, c.n, t)) << t;
                // The newest sample whose window is complete, n samples behind now when n is
                // positive.
                const int current = t - std::max(c.n, 0);
                // The known interval is the current sample, the calculus interval follows it.
                EXPECT_EQ(show(*x->known),
                          current < t ? "[" + std::to_string(current) + ", " +
                                            std::to_string(current + 1) + "["
                                      : "[" + std::to_string(t) + ", " + std::to_string(t) + "]");
                // (its lower side is fixed by the first element)
                EXPECT_EQ(apf_to_double(x->ci->lower), std::max(-c.m, 0));
                // Calculus bounds are relative to now. With n = 2 and t = 5 the current sample is
                // 3, which ends at 4, so the upper bound is 4 - 5 = -1.
                EXPECT_EQ(apf_to_double(x->ci->upper), current < t ? current + 1 - t : 0);
            }
            if (garbage) { // what the window reads, plus the placeholder's latest sample
                EXPECT_LE(longest, static_cast<size_t>(std::max(c.n, 0) - std::min(c.m, 0) + 2));
            }
            next_case();
        }
    }
}

// Before any sample exists the interval is estimated from the sampling period: the lower bound is
// max(-m, 0) periods and the upper one -max(n, 0) periods, so X[-1,2] with period 0.25 gives
// [0.25, -0.5].
TEST_F(AggregateTest, SampleWindowConstructionInterval) {
    struct Case {
        double m, n, period;
        const char* expected;
    } cases[] = {
        {-2, 0, 1, "[2, 0]"},  {0, 3, 0.5, "[0, -1.5]"}, {-1, 2, 0.25, "[0.25, -0.5]"},
        {-3, -1, 2, "[6, 0]"}, {1, 2, 1, "[0, -2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Has to be set before create_x, which reads the period when it builds the interval.
        engine.sampling_period = c.period;
        FormulaNode* x = create_x(&g_sum, valued({}), c.m, c.n);
        EXPECT_EQ(show(*x->ci), c.expected);
        EXPECT_EQ(x->eval, eval_x);
    }
    // Puts the period back to 1, since it lives in the shared engine and not in the nodes of this
    // test.
    engine.sampling_period = 1;
}

TEST_F(AggregateTest, SampleWindowWaitsForAKnownOperand) {
    // The operand is known from date 3 on; samples start then, and X[-1,0] produces from the
    // second sample on.
    FormulaNode* op = scripted_node(staircase(20), 1, 0, true, -3, true);
    FormulaNode* x = create_x(&g_digits, op, -1, 0);
    x->first->eval = sample_operand;
    add_hazard(x);
    prepare();
    // At step 3 the operand is known only at date 0, so the sample dated 3 has the value 1, and
    // the one dated 4 has the value 2.
    for (int t = 0; t <= 4; ++t) step(t);
    EXPECT_EQ(show_list(x->first->result, 1), "[3, 4[=1 [4, 4]=2");
    EXPECT_EQ(show_node(*x), "[4, 4]=12");
    // Skipping date 5 makes the sample of 4 last until 6. The operand is then known up to 3, where
    // its value is 4, so the new fold is 2 followed by 4.
    step(6);
    EXPECT_EQ(show_node(*x), "[4, 6[=12 [6, 6]=24");
}

TEST_F(AggregateTest, SampleWindowOverASignalThroughTheCycle) {
    // The real placeholder samples a signal at every step; the dates are uneven.
    for (int garbage : {0, 1}) {
        SCOPED_TRACE(garbage);
        engine.garbage = static_cast<uint8_t>(garbage);
        FormulaNode* sig = create_signal(0, "s", &g_real);
        FormulaNode* x = create_x(&g_digits, sig, -1, 1);
        FormulaNode* never = create_x(&g_digits, sig, 2, 1); // no sample lies in the range
        add_hazard(x);
        add_hazard(never);
        prepare();
        const double dates[] = {0, 0.5, 2, 2.25, 3, 7};
        for (int k = 0; k < 6; ++k) {
            // The signal must be written before the step that samples it. Its value is the
            // sample's number plus one, so the digits name the samples folded.
            engine.signals[0] = k + 1;
            step(dates[k]);
        }
        // The first element belongs to the sample of 0.5, the first with a neighbour on both
        // sides. The last belongs to the sample of 3, since that of 7 has no successor yet.
        EXPECT_EQ(show_node(*x), "[0.5, 2[=123 [2, 2.25[=234 [2.25, 3[=345 [3, 7[=456");
        EXPECT_EQ(show(*x->known), "[3, 7[");
        EXPECT_EQ(show(*x->ci), "[0.5, 0["); // the sample of 3 ends at now
        EXPECT_EQ(show_node(*never), "");
        EXPECT_EQ(never->known->lower_state, LOWER_EMPTY);
        next_case();
    }
}

// ---- randomized comparison with the operators' meaning ------------------------------------------

// Dates in ticks of 1/8. Operand bounds, windows, calculus intervals and step dates are multiples
// of 4 ticks, so every bound of a result is too: sampling every 2 ticks decides each result.
bool meets(const Ticks& a, const Ticks& b) {
    int lo = std::max(a.lo, b.lo), hi = std::min(a.hi, b.hi);
    bool lc = (a.lo != lo || a.lc) && (b.lo != lo || b.lc);
    bool uc = (a.hi != hi || a.uc) && (b.hi != hi || b.uc);
    // Ticks only measure bounds on a continuous time line, so lo < hi is enough for a shared date
    // even when both ends are open.
    return lo < hi || (lo == hi && lc && uc);
}

struct Piece {
    Ticks span;
    double value;
};

// The random test cycles through these values and uses them as an index, so FORM_COUNT has to stay
// last.
enum Form { FORM_V = 0, FORM_V_BOOL, FORM_A, FORM_A_VOID, FORM_A_PAST, FORM_COUNT };

// The value of the node at t by the operator's meaning; empty when it has none.
std::vector<double> meaning(const std::vector<Piece>& pieces, const UserFunction* f, int form,
                            const Ticks& window, int t) {
    if (form == FORM_V || form == FORM_V_BOOL) {
        for (const Piece& p : pieces)
            if (in(p.span, t + window.lo)) return {form == FORM_V ? p.value : 1.0};
        // An empty vector means no value, which is distinct from a value of 0.
        return {};
    }
    // -100000 stands in for -oo; it lies far before the earliest tick a script can start at, -24.
    Ticks reach = form == FORM_A_PAST ? Ticks{-100000, t + window.hi, true, window.uc}
                                      : Ticks{t + window.lo, t + window.hi, window.lc, window.uc};
    std::vector<double> acc;
    // The pieces must be in date order, as digits depends on it.
    for (const Piece& p : pieces) {
        if (!meets(p.span, reach)) continue;
        std::vector<double> out(static_cast<size_t>(f->result_width));
        // The first piece met gets a null accumulator, so the function's own starting step is used
        // and no neutral element is needed.
        AggregationPair pair{acc.empty() ? nullptr : acc.data(), &p.value};
        f->impl(out.data(), &pair, nullptr);
        acc = out;
    }
    return acc;
}

TEST_F(AggregateTest, RandomOperandsAgreeWithTheMeaning) {
    // A fixed seed lets the same build draw the same cases again, so the run number in a failure
    // message identifies its case.
    std::mt19937 rng(20261216);
    // Picks one entry with equal chance for each position, so repeating a number in the list makes
    // it more likely.
    auto pick = [&](std::initializer_list<int> v) {
        return *(v.begin() + std::uniform_int_distribution<int>(0, int(v.size()) - 1)(rng));
    };
    auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
    const UserFunction* functions[] = {&g_digits, &g_sum, &g_inf_sup, &g_average};
    int seen[FORM_COUNT][2] = {}; // samples of known dates without / with a value
    for (int run = 0; run < 300; ++run) {
        const int form = run % FORM_COUNT;
        const bool boolean = form == FORM_V_BOOL;
        std::vector<Piece> script;
        std::vector<Span> spans;
        bool prev_uc = false;
        int pos = pick({-24, -8, 0, 8});
        for (int k = 0; pos < 220; ++k) {
            int len = pick({0, 0, 4, 8, 16, 32});
            // A piece of length 0 is a single date and must be closed on both sides, or it would
            // be empty.
            Ticks s{pos, pos + len, len == 0 || coin(), len == 0 || coin()};
            // Pieces must be disjoint. If the previous one is closed at the shared date, a longer
            // piece opens its start, while a single date, which cannot be opened, moves on by 4
            // ticks.
            if (k > 0 && s.lo == script.back().span.hi && prev_uc) {
                if (len == 0) { // a single date cannot touch a closed end
                    s.lo += 4;
                    s.hi += 4;
                } else {
                    s.lc = false;
                }
            }
            // The values run from 1 to 9 and repeat, so neighbouring pieces differ and zero does
            // not hide a piece in the sum or the digits.
            const double value = boolean ? 0.0 : double(k % 9 + 1);
            script.push_back({s, value});
            spans.push_back({s.lo / 8.0, s.lc, s.hi / 8.0, s.uc, value});
            prev_uc = s.uc;
            pos = s.hi + pick({0, 0, 4, 8, 24});
        }
        const int l = pick({-8, 0, 0, 4, 8}), u = pick({-8, 0, 0, 8});
        FormulaNode* op = scripted_node(spans, boolean ? 0 : 1, l / 8.0, coin(), u / 8.0, coin());
        // The function changes once per round of five forms, so over 300 runs each aggregating
        // form meets each function 15 times.
        const UserFunction* f = functions[run / FORM_COUNT % 4];
        Ticks window{};
        FormulaNode* n = nullptr;
        if (form == FORM_V || form == FORM_V_BOOL) {
            int x = pick({-24, -8, 0, 4, 16});
            window = {x, x, true, true};
            n = create_value_at(op, x / 8.0);
        } else if (form == FORM_A_PAST) {
            int x = pick({-24, -8, 0, 4, 16});
            bool xc = coin();
            // For the form over the past, meaning() reads only hi and uc; the lower side is filled
            // in for the trace message.
            window = {x, x, xc, xc};
            n = create_aggregate_past(op, f, xc, x / 8.0);
        } else {
            int a = pick({-24, -8, 0, 0, 4, 16});
            int len = pick({0, 4, 8, 16, 24, 40});
            // As with the pieces, a window of length 0 has to be closed on both sides to contain a
            // date.
            window = {a, a + len, len == 0 || coin(), len == 0 || coin()};
            n = create_aggregate(op, form == FORM_A_VOID ? 1 : 0, f, window.lc, window.uc, a / 8.0,
                                 (a + len) / 8.0);
        }
        engine.garbage = coin();
        op->delayed = coin(); // a plain operand keeps only its last unmarked element
        add_hazard(n);
        prepare();
        SCOPED_TRACE(testing::Message()
                     << "run " << run << " form " << form << " f " << f->name << " window "
                     << window.lo << "," << window.hi << " flags " << window.lc << window.uc
                     << " op ci " << l << "," << u << " garbage " << int(engine.garbage));
        Ticks op_known{}, known{};
        bool op_has = false, has = false;
        // The uneven steps, from half a date to four dates, reveal a piece sometimes in several
        // parts and sometimes together with others.
        for (int t = 0; t < 260; t += pick({4, 8, 8, 12, 16, 32})) {
            step(t / 8.0);
            // The known intervals are gathered over the steps, because the comparison runs after
            // the last one and needs the dates covered by the whole run.
            extend(op_known, op_has, *op->known);
            extend(known, has, *n->known);
        }
        // The operand's pieces as the node could see them: clipped to the dates it established.
        std::vector<Piece> pieces;
        for (const Piece& p : script) {
            // A piece outside the established dates must be left out: the aggregates count whole
            // pieces, so one the node could not see would change the sum or the count.
            if (!op_has || !meets(p.span, op_known)) continue;
            Piece c = p;
            // At an equal bound the piece still has to lose its closed start when the known
            // interval is open there. The upper side is treated the same way.
            if (c.span.lo < op_known.lo || (c.span.lo == op_known.lo && !op_known.lc)) {
                c.span.lo = op_known.lo;
                c.span.lc = op_known.lc;
            }
            if (c.span.hi > op_known.hi || (c.span.hi == op_known.hi && !op_known.uc)) {
                c.span.hi = op_known.hi;
                c.span.uc = op_known.uc;
            }
            pieces.push_back(c);
        }
        // Ordered, disjoint, and touching elements differ in value (boolean ones never touch).
        const int width = n->width;
        for (const Elem* e = n->result.first; e && e->next; e = e->next) {
            Ticks s = ticks_of(*e), nx = ticks_of(*e->next);
            ASSERT_TRUE(s.hi < nx.lo || (s.hi == nx.lo && !(s.uc && nx.lc))) << show_node(*n);
            // Two elements that are both open at the shared date leave that date uncovered, so
            // they may have equal values. If one side is closed they would form one element.
            if (s.hi == nx.lo && (s.uc || nx.lc)) {
                ASSERT_TRUE(width > 0 && !std::equal(e->values, e->values + width, e->next->values))
                    << show_node(*n);
            }
        }
        int mismatches = 0;
        // The range extends beyond the dates any window and operand interval drawn here can
        // produce, so values outside the known dates are looked for as well. Three mismatches end
        // the scan to keep the output readable.
        for (int t = -120; t <= 340 && mismatches < 3; t += 2) {
            std::vector<double> actual;
            for (const Elem* e = n->result.first; e; e = e->next) {
                if (!in(ticks_of(*e), t)) continue;
                actual = width > 0 ? std::vector<double>(e->values, e->values + width)
                                   : std::vector<double>{1.0};
            }
            std::vector<double> expected;
            // Outside the node's known dates the expectation stays empty, so a value produced
            // there is a mismatch too.
            if (has && in(known, t)) {
                expected = meaning(pieces, f, form, window, t);
                ++seen[form][!expected.empty()];
            }
            // Exact comparison works even for the average, because the model folds the same values
            // in date order through the same step function.
            if (actual != expected) {
                ++mismatches;
                ADD_FAILURE() << "at " << t / 8.0 << ": got " << testing::PrintToString(actual)
                              << ", expected " << testing::PrintToString(expected) << "; result "
                              << show_node(*n) << "; known " << known.lo / 8.0 << " "
                              << known.hi / 8.0;
            }
        }
        next_case();
        if (HasFailure()) break;
    }
    // Guards against a test that passes without checking anything: a change to the script
    // generator that left an operator almost without values, or almost without gaps, would fail
    // here.
    for (auto& s : seen) { // every operator meets both dates without and with a value
        EXPECT_GT(s[0], 100) << s[1];
        EXPECT_GT(s[1], 1000) << s[0];
    }
}

} // namespace
} // namespace pelidor::test
