// History operators Last, #, LC, LI and the brackets: the documented examples, the bracket
// calculus interval, the immediate forms over sampled propositions and constants, the dates at
// the boundaries between known intervals, and randomized comparisons with a point-set model of
// each operator's meaning over scripted operands revealed step by step.
#include "monitor/engine/atoms_test_support.hpp"
#include "monitor/engine/tick_grid_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace pelidor::test {
namespace {

// A boolean or valued scripted operand with the calculus interval [lower, upper].
FormulaNode* operand(std::vector<Span> spans, int width = 0, double lower = 0, bool lc = true,
                     double upper = 0, bool uc = true) {
    // The defaults give the interval [0, 0]: at a step at date t the operand is known exactly up
    // to t. Width 0 makes it boolean, so the spans' value field matters only for width 1 and up.
    return scripted_node(std::move(spans), width, lower, lc, upper, uc);
}

// A boolean constant's declaration (no result slots).
UserFunction g_bool_cst{0, "bool_cst", nullptr, 0, nullptr};

// Stands in for eval_scripted during some steps, so the node keeps the known interval and result
// of its last real evaluation.
void do_nothing(FormulaNode&) {}

// Many tests loop over a table of cases within one TEST_F, where the fixture's own set-up and
// tear-down run only once. They therefore call reset() after each case, so that nodes and scripts
// of one case do not reach the next.
class HistoryTest : public RunFixture {
protected:
    // Runs a proposition through the given samples (one per date 0, 1, 2, ...).
    void run_samples(FormulaNode* node, const std::vector<int>& samples) {
        // The node must be registered before prepare(), and each sample stored before the step
        // that reads it. The step number doubles as the date.
        add_hazard(node);
        prepare();
        for (size_t k = 0; k < samples.size(); ++k) {
            engine.propositions[0] = samples[k];
            step(double(k));
        }
    }
    // Clears the engine and the operand scripts together: the next case builds new nodes and new
    // scripts from an empty state.
    void reset() {
        engine_teardown();
        g_scripts.clear();
    }
};

// ---- constructions and calculus interval --------------------------------------------------------

TEST_F(HistoryTest, ConstructionsInstallTheHistoryBehaviours) {
    // A proposition is an immediate operand and a scripted node a delayed one. This choice alone
    // decides which evaluation function create_brackets installs, as the last two cases show.
    FormulaNode* p = prop("p", 0);
    FormulaNode* d = operand({}, 1);
    struct Case {
        FormulaNode* n;
        eval_fn eval;
        ci_fn ci;
    } cases[] = {
        {create_last(d), eval_last, ci_operand},
        {create_hash(d, &g_real), eval_hash, ci_operand},
        {create_lc_li(d, KIND_LC, &g_real), eval_lc, ci_operand},
        {create_lc_li(d, KIND_LI, &g_real), eval_li, ci_operand},
        {create_brackets(d, 1, 0), eval_brackets, ci_brackets},
        {create_brackets(p, 0, 2), eval_brackets_immediate, ci_operand},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.n->eval, c.eval);
        EXPECT_EQ(c.n->ci_function, c.ci);
        EXPECT_NE(c.n->eval, nullptr);
    }
}

// Mark 1 closes an end and mark 2 keeps the operand's flag. Mark 0 opens the upper end but leaves
// the lower flag as it was: {0, 1} over a closed lower end still gives "[1, -2]", and over an open
// one "]1, -2]".
TEST_F(HistoryTest, BracketCalculusInterval) {
    struct Case {
        uint8_t ml, mu;
        bool lc, uc; // operand's flags, operand's interval [1, -2]
        const char* expected;
    } cases[] = {
        {2, 2, true, true, "[1, -2]"},   {2, 2, false, false, "]1, -2["},
        {1, 0, false, true, "[1, -2["},  {0, 1, true, false, "[1, -2]"},
        {0, 1, false, false, "]1, -2]"}, {1, 2, false, false, "[1, -2["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        FormulaNode* op = operand({}, 0, 1, c.lc, -2, c.uc);
        FormulaNode* b = create_brackets(op, c.ml, c.mu);
        EXPECT_EQ(show(*b->ci), c.expected);
        // A refresh recomputes the upper side only.
        apf_assign(op->ci->upper, apf_from_double(-3));
        // Called directly, as a refresh would do. The operand's upper end went from -2 to -3, so
        // the node must follow to -3 while its lower end stays at 1.
        ci_brackets(0, *b);
        EXPECT_EQ(apf_to_double(b->ci->upper), -3);
        EXPECT_EQ(apf_to_double(b->ci->lower), 1);
    }
}

// A refreshing operand whose calculus interval's upper end moves with g_upper.
double g_upper = 0;
// Moves the upper bound only; the closed flags and the lower bound keep what the operand was
// created with.
void ci_moving(uint8_t, FormulaNode& n) {
    apf_assign(n.ci->upper, apf_from_double(g_upper));
}

// The steps fall at 0, 4, 8 and 12. At 8 the upper end is -2, so the operand is known only up to 6
// and its piece [7, 8] appears at 12. A node deciding up to 8 on the old interval would settle 7
// to 8 as not holding, and # would show 0 there.
TEST_F(HistoryTest, KnownOnlyUpToWhereARefreshingOperandIs) {
    // The operand's known end goes back from now to now - 2 and on again: a node that kept the
    // first calculus interval would decide dates the operand does not know yet.
    FormulaNode* op = operand({{1, true, 3, true}, {7, true, 8, true}});
    op->ci_refresh = 1;
    op->ci_function = ci_moving;
    FormulaNode* h = create_hash(op, &g_real);
    FormulaNode* b = create_brackets(op, 0, 2);
    FormulaNode* lc = create_lc_li(op, KIND_LI, &g_real);
    FormulaNode* last = create_last(op);
    for (FormulaNode* n : {h, b, lc, last}) {
        // Every operator must take over the operand's refresh flag at construction; otherwise its
        // own interval would stay at the first value.
        EXPECT_EQ(n->ci_refresh, 1);
        add_hazard(n);
    }
    prepare();
    const double uppers[] = {0, 0, -2, 0};
    for (int k = 0; k < 4; ++k) {
        // Set before the step, because the refresh reads g_upper while the step runs.
        g_upper = uppers[k];
        step(4 * k);
    }
    EXPECT_EQ(show_node(*h), "[0, 1[=0 [1, 3]=1 ]3, 7[=0 [7, 8]=1 ]8, 12]=0");
    EXPECT_EQ(show_node(*b), "]1, 3] ]7, 8]");
    // One report per piece, at its end: 3 - 1 = 2 at date 3 and 8 - 7 = 1 at date 8. No step cuts
    // either piece, so there is no partial length.
    EXPECT_EQ(show_node(*lc), "[3, 3]=2 [8, 8]=1");
    EXPECT_EQ(show_node(*last), "[1, 12]");
}

// ---- Last ---------------------------------------------------------------------------------------

TEST_F(HistoryTest, LastFillsEachGapWithThePieceBeforeIt) {
    // A piece lasts until the next one starts, and that start decides the flag: [0, 2]=3 followed
    // by [4, 6]=5 gives "[0, 4[=3", while a next piece open at 4 leaves date 4 to the first, "[0,
    // 4]=3". The first three cases share one expected text, since the way steps cut time must not
    // show in the result.
    struct Case {
        const char* name;
        std::vector<Span> spans;
        int width;
        std::initializer_list<double> dates;
        const char* expected;
    } cases[] = {
        {"two pieces",
         {{0, true, 2, true, 3}, {4, true, 6, true, 5}},
         1,
         {0, 8},
         "[0, 4[=3 [4, 8]=5"},
        {"in one window",
         {{0, true, 2, true, 3}, {4, true, 6, true, 5}},
         1,
         {8},
         "[0, 4[=3 [4, 8]=5"},
        {"step by step",
         {{0, true, 2, true, 3}, {4, true, 6, true, 5}},
         1,
         {0, 1, 3, 4, 5, 7, 8},
         "[0, 4[=3 [4, 8]=5"},
        {"next piece open",
         {{0, true, 2, true, 3}, {4, false, 6, false, 5}},
         1,
         {0, 8},
         "[0, 4]=3 ]4, 8]=5"},
        {"equal values join",
         {{0, true, 2, true, 3}, {4, false, 6, true, 3}},
         1,
         {0, 3, 8},
         "[0, 8]=3"},
        {"nothing before the first piece", {{2, false, 3, true, 1}}, 1, {0, 8}, "]2, 8]=1"},
        {"single dates",
         {{1, true, 1, true, 4}, {5, true, 5, true, 6}},
         1,
         {0, 3, 8},
         "[1, 5[=4 [5, 8]=6"},
        {"boolean operand", {{1, true, 2, true}, {4, true, 5, false}}, 0, {0, 3, 8}, "[1, 8]"},
        {"no piece", {}, 1, {0, 8}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* n = create_last(operand(c.spans, c.width));
        // When the first step comes after 0, the origin is set by hand between prepare() and that
        // step. The single step at 8 then has to cover everything from 0, both pieces and the gap
        // between them.
        if (*c.dates.begin() > 0) {
            add_hazard(n);
            prepare();
            set_origin(0);
            for (double t : c.dates) step(t);
            EXPECT_EQ(show_node(*n), c.expected);
        } else {
            EXPECT_EQ(run(n, c.dates), c.expected);
        }
        reset();
    }
}

// Checks how the result is stored as well as what it says: later steps must extend the element in
// place, not append neighbours or replace it.
TEST_F(HistoryTest, LastKeepsOneGrowingElementForAGrowingPiece) {
    FormulaNode* n = create_last(operand({{1, true, 20, true, 7}}, 1));
    add_hazard(n);
    prepare();
    step(0);
    step(2);
    // Taken after the step at 2, since the piece starts at 1 and the step at 0 has nothing to put
    // in the list.
    Elem* first = n->result.first;
    for (double t : {4.0, 6.0, 8.0, 10.0}) step(t);
    EXPECT_EQ(show_node(*n), "[1, 10]=7");
    EXPECT_EQ(n->result.first, first);
    EXPECT_EQ(list_length(n->result), 1);
}

TEST_F(HistoryTest, LastTakesNothingTwiceWhenTheOperandWindowStays) {
    // The operand skips an evaluation (its known interval stays where it was): Last must not
    // append those dates a second time.
    FormulaNode* op = operand({{1, true, 3, false, 2}, {5, true, 9, true, 4}}, 1);
    FormulaNode* n = create_last(op);
    add_hazard(n);
    prepare();
    step(0);
    step(2);
    step(4);
    // From here the operand stays as the step at 4 left it, while Last is still evaluated at 5 and
    // 6.
    op->eval = do_nothing;
    step(5);
    step(6);
    op->eval = eval_scripted;
    // The operand catches up from 4 to 8 in one evaluation, so the start of its second piece at 5
    // must still be found although Last was evaluated at 5 and 6 in between.
    step(8);
    step(12);
    EXPECT_EQ(show_node(*n), "[1, 5[=2 [5, 12]=4");
    // The known interval covers only the latest window: it starts open at 8 because date 8
    // belonged to the step before.
    EXPECT_EQ(show(*n->known), "]8, 12]");
}

// A sample's value lasts until the next different sample, so 1, 1, 2, 2, 3 gives three elements.
// The last is the single date [4, 4], since nothing is known after the current step.
TEST_F(HistoryTest, LastOverASampledSignal) {
    for (int compact : {0, 1}) {
        SCOPED_TRACE(compact);
        engine.compact_mode = compact;
        FormulaNode* n = create_last(create_signal(0, "x", &g_real));
        add_hazard(n);
        prepare();
        const double values[] = {1, 1, 2, 2, 3};
        const int changes[] = {2, 0, 1, 0, 1}; // read by immediate arrays and edges
        for (int k = 0; k < 5; ++k) {
            engine.signals[0] = values[k];
            step(k);
            // The expected state is 2 at the first evaluation, 1 when the sample differs from the
            // one before and 0 when it repeats it. Both compact modes must agree on this.
            EXPECT_EQ(n->change_state, changes[k]) << k;
        }
        EXPECT_EQ(show_node(*n), "[0, 2[=1 [2, 4[=2 [4, 4]=3");
        reset();
    }
    // The loop leaves compact mode on, so it is switched off here explicitly.
    engine.compact_mode = 0;
}

// ---- # ------------------------------------------------------------------------------------------

TEST_F(HistoryTest, HashOverADelayedOperand) {
    // The result is 1 where the operand holds and 0 in the rest of the known interval, so each 0
    // piece takes the opposite flag at a shared bound: after [2, 4[ the zero starts closed at 4,
    // and before ]6, 8] it ends closed at 6. Only known dates count: a piece from -1 to 11 gives
    // just [0, 10]=1.
    const std::vector<Span> phi = {{2, true, 4, false}, {6, false, 8, true}};
    struct Case {
        const char* name;
        std::vector<Span> spans;
        std::initializer_list<double> dates;
        const char* expected;
    } cases[] = {
        {"one window", phi, {10}, "[0, 2[=0 [2, 4[=1 [4, 6]=0 ]6, 8]=1 ]8, 10]=0"},
        {"step by step",
         phi,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         "[0, 2[=0 [2, 4[=1 [4, 6]=0 ]6, 8]=1 ]8, 10]=0"},
        {"windows cutting pieces",
         phi,
         {3, 7, 10},
         "[0, 2[=0 [2, 4[=1 [4, 6]=0 ]6, 8]=1 ]8, 10]=0"},
        {"never holds", {}, {4, 10}, "[0, 10]=0"},
        {"holds throughout", {{-1, true, 11, true}}, {4, 10}, "[0, 10]=1"},
        {"single dates",
         {{0, true, 0, true}, {5, true, 5, true}, {10, true, 10, true}},
         {5, 10},
         "[0, 0]=1 ]0, 5[=0 [5, 5]=1 ]5, 10[=0 [10, 10]=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* n = create_hash(operand(c.spans), &g_real);
        // A scripted operand must select the delayed form. If the immediate form were chosen, the
        // cases below would exercise other code than intended.
        ASSERT_EQ(n->delayed, 1);
        add_hazard(n);
        prepare();
        set_origin(0);
        for (double t : c.dates) step(t);
        EXPECT_EQ(show_node(*n), c.expected);
        reset();
    }
}

// Samples 0, 1, 1, 0, 0 change at dates 1 and 3. Each run ends open at the sample that changes it,
// and the last run is closed at the current date 4, because its continuation is not known yet.
TEST_F(HistoryTest, HashOverAnImmediateOperandExtendsOneElementPerValue) {
    FormulaNode* n = create_hash(prop("p", 0), &g_real);
    ASSERT_EQ(n->delayed, 0);
    add_hazard(n);
    prepare();
    const int samples[] = {0, 1, 1, 0, 0};
    const int changes[] = {2, 1, 0, 1, 0};
    for (int k = 0; k < 5; ++k) {
        engine.propositions[0] = samples[k];
        step(k);
        EXPECT_EQ(n->change_state, changes[k]) << k;
    }
    EXPECT_EQ(show_node(*n), "[0, 1[=0 [1, 3[=1 [3, 4]=0");
}

TEST_F(HistoryTest, ImmediateFormsOverAConstantKeepOneRun) {
    // A constant never reports a previous value: the nodes remember the operand themselves.
    FormulaNode* t = create_constant("1", &g_bool_cst);
    FormulaNode* h = create_hash(t, &g_real);
    FormulaNode* open = create_brackets(t, 0, 2);
    FormulaNode* closed = create_brackets(t, 1, 1);
    for (FormulaNode* n : {h, open, closed}) add_hazard(n);
    prepare();
    // The runs must grow by one date per step without breaking up. The mark 0 then removes date 0
    // once, at the start of the whole run, and not again at each step.
    for (int k = 0; k < 4; ++k) step(k);
    EXPECT_EQ(show_node(*h), "[0, 3]=1");
    EXPECT_EQ(show_node(*open), "]0, 3]");
    EXPECT_EQ(show_node(*closed), "[0, 3]");
}

// ---- LC and LI ----------------------------------------------------------------------------------

TEST_F(HistoryTest, LengthsAtTheEndOfEachInterval) {
    // A report is a single date at the end of a piece. When a step cuts a piece, the part seen so
    // far is reported too: for [1, 6[ cut at 4, LC gives 4 - 1 = 3 and then the full 6 - 1 = 5,
    // while LI gives 3 and then only what was added, 6 - 4 = 2.
    struct Case {
        const char* name;
        int kind;
        std::vector<Span> spans;
        int width;
        // Moves the start of the operand's known dates. With 2 here, the piece [1, 4] is seen only
        // from 2 on, so its length is 4 - 2 = 2 instead of 3.
        double ci_lower;
        std::initializer_list<double> dates;
        const char* expected;
    } cases[] = {
        {"LC", KIND_LC, {{1, true, 4, true}}, 0, 0, {10}, "[4, 4]=3"},
        {"LI within [2, 10]", KIND_LI, {{1, true, 4, true}}, 0, 2, {10}, "[4, 4]=2"},
        {"LC within [2, 10]", KIND_LC, {{1, true, 4, true}}, 0, 2, {10}, "[4, 4]=2"},
        {"LC carries the values", KIND_LC, {{1, false, 4, false, 7}}, 1, 0, {10}, "[4, 4]=3,7"},
        {"single dates give nothing", KIND_LC, {{5, true, 5, true}}, 0, 0, {10}, ""},
        {"several",
         KIND_LC,
         {{1, true, 2, true}, {3, true, 3, true}, {4, false, 7, false}},
         0,
         0,
         {2, 5, 10},
         "[2, 2]=1 [5, 5]=1 [7, 7]=3"},
        {"LC of a growing interval",
         KIND_LC,
         {{1, true, 6, false}},
         0,
         0,
         {0, 4, 8, 12},
         "[4, 4]=3 [6, 6]=5"},
        {"LI of a growing interval",
         KIND_LI,
         {{1, true, 6, false}},
         0,
         0,
         {0, 4, 8, 12},
         "[4, 4]=3 [6, 6]=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* n =
            create_lc_li(operand(c.spans, c.width, c.ci_lower, true, 0, true), c.kind, &g_real);
        add_hazard(n);
        prepare();
        set_origin(0);
        for (double t : c.dates) step(t);
        EXPECT_EQ(show_node(*n), c.expected);
        reset();
    }
}

// ---- brackets over a delayed operand ------------------------------------------------------------

TEST_F(HistoryTest, BracketsForceTheMarkedEnds) {
    // Mark 0 opens an end, 1 closes it and 2 keeps the operand's own flag. Values pass through
    // unchanged when the width is 1.
    struct Case {
        uint8_t ml, mu;
        Span phi;
        int width;
        const char* expected;
    } cases[] = {
        {1, 1, {1, false, 3, false}, 0, "[1, 3]"},
        {0, 2, {1, true, 3, true}, 0, "]1, 3]"},
        {2, 0, {1, true, 3, true}, 0, "[1, 3["},
        {2, 1, {1, true, 3, false}, 0, "[1, 3]"},
        {0, 0, {1, true, 3, true}, 0, "]1, 3["},
        {2, 2, {1, false, 3, true}, 0, "]1, 3]"},
        {1, 2, {1, false, 3, false, 4}, 1, "[1, 3[=4"},
        {0, 1, {1, true, 3, false, 4}, 1, "]1, 3]=4"},
    };
    // One window over the whole piece, then windows ending inside it and at its end, then windows
    // ending on both of its bounds 1 and 3. The marks must apply to the real ends only, so each
    // schedule has to give the same text.
    const std::vector<double> schedules[] = {{10}, {2, 3, 10}, {1, 2, 3, 4, 10}};
    for (const Case& c : cases) {
        for (const std::vector<double>& dates : schedules) {
            SCOPED_TRACE(testing::Message() << c.expected << " in " << dates.size() << " steps");
            FormulaNode* n = create_brackets(operand({c.phi}, c.width), c.ml, c.mu);
            add_hazard(n);
            prepare();
            set_origin(0);
            for (double t : dates) step(t);
            EXPECT_EQ(show_node(*n), c.expected);
            reset();
        }
    }
}

TEST_F(HistoryTest, BracketsAtTheBoundariesBetweenKnownIntervals) {
    struct Case {
        const char* name;
        uint8_t ml, mu;
        Span phi;
        bool op_uc; // the operand's calculus interval [0, 0] with this upper flag
        std::initializer_list<double> dates;
        const char* expected;
    } cases[] = {
        // "[" over ]4, 6]: the date 4, established before the interval was seen, joins it.
        {"closed mark over an element seen late",
         1,
         2,
         {4, false, 6, true},
         true,
         {0, 4, 8},
         "[4, 6]"},
        // A window open at its end: the cut at 4 is no end of the operand's interval.
        {"open mark over a cut element", 0, 2, {1, true, 10, true}, false, {4, 8, 12}, "]1, 10]"},
        // The operand's interval ends, closed, at the start of a window that is closed there.
        {"open mark over an element ending at a window start",
         0,
         2,
         {2, true, 4, true},
         false,
         {4, 8},
         "]2, 4]"},
        // "]" after an operand known up to 4 open: the node knows 4, the element [4, ... shows
        // only at the next evaluation and keeps its own closed start.
        {"closing mark over an element starting at a window end",
         2,
         1,
         {4, true, 6, true},
         false,
         {0, 4, 8},
         "[4, 6]"},
        {"open end over an element going on",
         2,
         0,
         {1, true, 10, true},
         true,
         {4, 8, 12},
         "[1, 10["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The calculus interval is [0, 0] or [0, 0[. With the open form, a step at 4 leaves date 4
        // itself undecided, so a piece that ends or starts exactly there is seen in full only at
        // the following step.
        FormulaNode* n = create_brackets(operand({c.phi}, 0, 0, true, 0, c.op_uc), c.ml, c.mu);
        add_hazard(n);
        prepare();
        set_origin(0);
        for (double t : c.dates) step(t);
        EXPECT_EQ(show_node(*n), c.expected);
        reset();
    }
}

TEST_F(HistoryTest, OpenUpperMarkKeepsAnElementClosedAtAClosedWindowEnd) {
    // With a known interval closed at its end, an element that reaches it may go on after it:
    // "[" stays closed there so that the next piece joins it.
    FormulaNode* n = create_brackets(operand({{1, true, 20, true}}), 2, 0);
    // Construction with upper mark 0 gives an interval open at its end. The flag is closed by hand
    // to get a window that includes its last date.
    n->ci->upper_closed = 1;
    add_hazard(n);
    prepare();
    step(0);
    step(5);
    // The intermediate result is checked as well: an element left open at 5 would lose that date,
    // and the step at 10 could no longer show a single [1, 10].
    EXPECT_EQ(show_node(*n), "[1, 5]");
    step(10);
    EXPECT_EQ(show_node(*n), "[1, 10]");
}

// ---- brackets over an immediate operand ---------------------------------------------------------

TEST_F(HistoryTest, BracketsOverASampledProposition) {
    // A true sample holds up to the next sample, so a finished run is naturally [first true, next
    // false[. Upper mark 1 adds the date of the false sample, while 0 and 2 give the same text. A
    // run still going stays closed at the last date even with mark 0, and a run of one date
    // vanishes under an open lower mark, as with samples 0, 1.
    struct Case {
        uint8_t ml, mu;
        std::vector<int> samples;
        const char* expected;
    } cases[] = {
        {0, 2, {0, 1, 1, 1, 0, 0}, "]1, 4["},
        {2, 1, {0, 1, 1, 1, 0, 0}, "[1, 4]"},
        {0, 1, {0, 1, 1, 1, 0, 0}, "]1, 4]"},
        {1, 0, {0, 1, 1, 1, 0, 0}, "[1, 4["},
        {0, 2, {0, 1, 0, 1, 1, 0}, "]1, 2[ ]3, 5["},
        {1, 1, {0, 1, 0, 1, 1, 0}, "[1, 2] [3, 5]"},
        {0, 2, {1, 1, 0}, "]0, 2["},
        {0, 2, {0, 1}, ""},
        {0, 2, {0, 1, 1}, "]1, 2]"},
        {2, 0, {1, 1, 1}, "[0, 2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        FormulaNode* n = create_brackets(prop("p", 0), c.ml, c.mu);
        run_samples(n, c.samples);
        EXPECT_EQ(show_node(*n), c.expected);
        reset();
    }
}

// ---- randomized comparison with the meaning of the operators ------------------------------------

// Dates in ticks of 1/8. Operand bounds, calculus intervals and step dates are multiples of 4
// ticks, so every bound of a result is too: evaluating every tick decides the model exactly.
// Union of the successive known intervals of a node.
struct KnownSpan {
    Ticks span{};
    bool any = false;
    // Call once after each step, in order of time. The lower end comes from the first non-empty
    // interval and only the upper end moves, which relies on successive intervals following each
    // other without a hole.
    void add(const Elem& k) {
        // An evaluation that decided no date must not move the upper end.
        if (k.lower_state == LOWER_EMPTY) return;
        Ticks t = ticks_of(k);
        if (!any) span = t;
        span.hi = t.hi;
        span.uc = t.uc;
        any = true;
    }
    bool has(int p) const { return any && in(span, p); }
};

// The scan range leaves room on both sides. Pieces start at -24 at the earliest, and neither a
// piece nor a known interval goes beyond 264: the last step is at most 256 and the calculus
// interval adds at most 8.
constexpr int FIRST_TICK = -80, LAST_TICK = 340;

// The operand as a function of the tick: defined (holds) or not, and its value.
struct Operand {
    std::vector<Span> spans;
    KnownSpan known;
    // Dates the operand has not made known count as undefined even inside a span, because the
    // operator could not have seen them. The value is written only when the answer is true, so a
    // caller keeps its default otherwise.
    bool defined(int p, double* value = nullptr) const {
        if (!known.has(p)) return false;
        for (const Span& s : spans) {
            Ticks t{int(std::lround(s.lo * 8)), int(std::lround(s.hi * 8)), s.lo_closed,
                    s.hi_closed};
            if (in(t, p)) {
                if (value) *value = s.value;
                return true;
            }
        }
        return false;
    }
    // Maximal intervals of constant value (bounds on multiples of 4 ticks).
    std::vector<std::pair<Ticks, double>> intervals() const {
        std::vector<std::pair<Ticks, double>> out;
        int p = FIRST_TICK;
        while (p <= LAST_TICK) {
            double v = 0;
            if (!defined(p, &v)) {
                ++p;
                continue;
            }
            int q = p;
            double w = 0;
            while (q + 1 <= LAST_TICK && defined(q + 1, &w) && w == v) ++q;
            // A run that starts or ends between multiples of 4 shows an open bound one tick
            // further out. For ]32, 48[ the scan finds ticks 33 to 47, which gives back 32 open
            // and 48 open; a run that starts at 32 itself is closed there.
            Ticks t{p % 4 == 0 ? p : p - 1, q % 4 == 0 ? q : q + 1, p % 4 == 0, q % 4 == 0};
            out.push_back({t, v});
            p = q + 1;
        }
        return out;
    }
};

// The result element holding p, or null.
const Elem* element_at(const FormulaNode& n, int p) {
    for (const Elem* e = n.result.first; e; e = e->next)
        if (in(ticks_of(*e), p)) return e;
    return nullptr;
}

// Result lists are ordered, non-empty and disjoint; boolean ones never touch at a closed end.
void expect_well_formed(const FormulaNode& n) {
    for (const Elem* e = n.result.first; e; e = e->next) {
        Ticks s = ticks_of(*e);
        // An element covers a stretch of time, or is a single date closed on both sides.
        ASSERT_TRUE(s.lo < s.hi || (s.lo == s.hi && s.lc && s.uc)) << show(*e);
        if (!e->next) continue;
        Ticks x = ticks_of(*e->next);
        // Two elements may meet at a date provided at most one of them holds it.
        ASSERT_TRUE(s.hi < x.lo || (s.hi == x.lo && !(s.uc && x.lc)))
            << show(*e) << " then " << show(*e->next);
        if (n.width == 0) {
            // Boolean elements that meet with one side closed have no gap between them and should
            // have been joined. Only ]..., 3[ ]3, ...[, where date 3 itself is missing, may stay
            // as two.
            ASSERT_FALSE(s.hi == x.lo && (s.uc || x.lc));
        }
    }
}

// The LC kinds come last on purpose: the closing check of the test uses k >= LC to choose the
// lower threshold. The run number modulo OP_COUNT picks the operator.
enum Op { LAST, HASH, BRACKETS, BRACKETS_VALUED, LC, LC_VALUED, OP_COUNT };

// Each of the 360 runs draws an operand script, a calculus interval, marks and step dates. It
// drives the real node through the engine, then compares the final result with a direct evaluation
// of the operator's meaning tick by tick, or report by report for LC.
TEST_F(HistoryTest, RandomOperandsAgreeWithTheMeaning) {
    std::mt19937 rng(20261216);
    // Repeating an entry in the list makes it more likely: the gap list holds 0 twice so that
    // touching pieces turn up often.
    auto pick = [&](std::initializer_list<int> v) {
        return *(v.begin() + std::uniform_int_distribution<int>(0, int(v.size()) - 1)(rng));
    };
    auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
    int checked[OP_COUNT] = {};
    for (int run = 0; run < 360; ++run) {
        const Op op_kind = Op(run % OP_COUNT);
        const bool valued = op_kind == LAST || op_kind == BRACKETS_VALUED || op_kind == LC_VALUED;
        Operand m;
        bool prev_uc = false;
        for (int pos = pick({-24, -8, 0, 8}); pos < 220;) {
            const int len = pick({0, 4, 8, 16, 32, 48});
            const int gap = pick({0, 0, 4, 8, 12, 24, 40});
            // A span of length 0 is closed on both sides, since otherwise it would hold no date at
            // all.
            Span s{pos / 8.0, len == 0 || coin(), (pos + len) / 8.0, len == 0 || coin(),
                   valued ? double(pick({1, 2, 3})) : 0.0};
            if (!m.spans.empty() && std::lround(m.spans.back().hi * 8) == pos && prev_uc) {
                // Touching spans never share a date (values may differ).
                s.lo_closed = false;
                // Having lost its closed start, a single date would be empty, so it is dropped.
                // Moving on by at least 4 ticks also keeps the loop from staying at the same
                // position.
                if (len == 0) {
                    pos += 4 + gap;
                    continue;
                }
            }
            m.spans.push_back(s);
            prev_uc = s.hi_closed;
            pos += len + gap;
        }
        const int l = pick({-8, 0, 0, 4, 8}), u = pick({-8, 0, 0, 8});
        // The operand gets its own copy of the spans; the model keeps m.spans for the comparison.
        FormulaNode* op = operand(m.spans, valued ? 1 : 0, l / 8.0, coin(), u / 8.0, coin());
        const uint8_t ml = uint8_t(pick({0, 1, 2})), mu = uint8_t(pick({0, 1, 2}));
        FormulaNode* n = op_kind == LAST   ? create_last(op)
                         : op_kind == HASH ? create_hash(op, &g_real)
                         : op_kind == BRACKETS || op_kind == BRACKETS_VALUED
                             ? create_brackets(op, ml, mu)
                             : create_lc_li(op, KIND_LC, &g_real);
        // Trimming is switched by a coin, and the expectations below are the same either way: it
        // must not remove anything the comparison still reads.
        engine.garbage = coin();
        add_hazard(n);
        prepare();
        SCOPED_TRACE(testing::Message()
                     << "run " << run << " op " << op_kind << " marks " << int(ml) << int(mu)
                     << " ci " << l << "," << u << " garbage " << int(engine.garbage));
        KnownSpan known;
        for (int t = 0; t < 260; t += pick({4, 8, 8, 12, 16, 32})) {
            step(t / 8.0);
            // Collected after every step, because a node's known interval is replaced by the next
            // window. The operand's union limits what the model may use, and the node's union says
            // which dates it has to answer for.
            m.known.add(*op->known);
            known.add(*n->known);
        }
        expect_well_formed(*n);
        // A failed ASSERT only leaves the helper, so the test itself has to stop before it walks a
        // malformed list.
        if (HasFailure()) break;
        int mismatches = 0;
        auto mismatch = [&](int p, const std::string& what) {
            ++mismatches;
            std::string model;
            for (const auto& [iv, v] : m.intervals())
                model += (iv.lc ? " [" : " ]") + std::to_string(iv.lo / 8.0) + ", " +
                         std::to_string(iv.hi / 8.0) + (iv.uc ? "]" : "[");
            ADD_FAILURE() << "at " << p / 8.0 << ": " << what << "; result " << show_node(*n)
                          << "; operand" << model;
        };
        if (op_kind == LC || op_kind == LC_VALUED) {
            // Every interval of the operand is reported at its end with its length; a growing
            // interval may also have been reported at an earlier end, with the length then.
            const auto intervals = m.intervals();
            for (const auto& [iv, v] : intervals) {
                // A single date has no length and gives no report, as the scripted LC cases also
                // show.
                if (iv.lo == iv.hi) continue;
                bool found = false;
                // Lengths are multiples of 4 ticks, so comparing doubles exactly is sound. An
                // interval from tick 8 to 24 must be reported at 24 with (24 - 8) / 8 = 2,
                // followed by its value when the operand is valued.
                for (const Elem* e = n->result.first; e; e = e->next)
                    if (ticks(e->lower) == iv.hi && e->values[0] == (iv.hi - iv.lo) / 8.0 &&
                        (!valued || e->values[1] == v))
                        found = true;
                if (!found) mismatch(iv.hi, "interval end not reported");
                ++checked[op_kind];
            }
            // The reverse direction: each report must come strictly later than the one before and
            // give the length from the start of an operand interval up to its own date. This
            // allows the early reports of growing intervals but no invented ones.
            int previous = FIRST_TICK - 1;
            for (const Elem* e = n->result.first; e; e = e->next) {
                const int d = ticks(e->lower);
                if (d <= previous) mismatch(d, "reports out of order");
                previous = d;
                bool inside = false;
                for (const auto& [iv, v] : intervals)
                    if (iv.lo < d && d <= iv.hi && e->values[0] == (d - iv.lo) / 8.0) inside = true;
                if (!inside) mismatch(d, "report outside the operand's intervals");
            }
        } else {
            std::vector<std::pair<Ticks, double>> marked;
            if (op_kind == BRACKETS || op_kind == BRACKETS_VALUED) {
                marked = m.intervals();
                for (auto& [iv, v] : marked) {
                    // Marks 0 and 1 convert directly to an open or closed flag; 2 leaves the flag
                    // found by the scan.
                    if (ml != 2) iv.lc = ml;
                    if (mu != 2) iv.uc = mu;
                }
                // Touching valued pieces: a date both forced ends claim stays with the first.
                for (size_t k = 1; k < marked.size(); ++k) {
                    Ticks& iv = marked[k].first;
                    const Ticks& before = marked[k - 1].first;
                    if (before.hi == iv.lo && before.uc && iv.lc) iv.lc = false;
                }
            }
            // Stops after three mismatches, so one wrong element does not produce a message for
            // each of its ticks.
            for (int p = FIRST_TICK; p <= LAST_TICK && mismatches < 3; ++p) {
                if (!known.has(p)) {
                    // The node must not hold anything at a date it does not declare as known.
                    if (element_at(*n, p)) mismatch(p, "outside the known interval");
                    continue;
                }
                bool expected_defined = false;
                double expected = 0;
                switch (op_kind) {
                case LAST:
                    // Walks back to the nearest tick where the operand holds and takes its value.
                    // If there is none down to FIRST_TICK, the result must be empty at p.
                    for (int s = p; s >= FIRST_TICK && !expected_defined; --s)
                        expected_defined = m.defined(s, &expected);
                    break;
                case HASH:
                    // # has a value at every known date, so a missing element is an error here
                    // even where the operand does not hold.
                    expected_defined = true;
                    expected = m.defined(p) ? 1.0 : 0.0;
                    break;
                default:
                    for (const auto& [iv, v] : marked)
                        if (in(iv, p)) {
                            expected_defined = true;
                            expected = v;
                        }
                    break;
                }
                const Elem* e = element_at(*n, p);
                ++checked[op_kind];
                // Presence is compared first. Values are compared only for nodes that carry some,
                // since a boolean element has no value slot to read.
                if (bool(e) != expected_defined) {
                    mismatch(p, e ? "holds, expected nothing" : "nothing, expected a value");
                } else if (e && n->width > 0 && e->values[0] != expected) {
                    mismatch(p, "value " + std::to_string(e->values[0]) + " expected " +
                                    std::to_string(expected));
                }
            }
        }
        reset();
        if (HasFailure()) break;
    }
    // Guards against a test that passes because it compared nothing. LC counts intervals and the
    // other operators count ticks, hence the much smaller minimum for LC.
    for (int k = 0; k < OP_COUNT; ++k) EXPECT_GT(checked[k], k >= LC ? 50 : 1000) << k;
}

// Immediate forms against the sampled meaning: the proposition holds from each true sample up
// to the next sample; the run still going at the end holds up to the last date, closed.
TEST_F(HistoryTest, RandomSampledPropositionsAgreeWithTheMeaning) {
    std::mt19937 rng(1612);
    for (int run = 0; run < 60; ++run) {
        // The marks repeat every 9 runs and the two engine settings below every 4, so the first 36
        // runs meet each combination of marks, trimming and compact mode once.
        const uint8_t ml = uint8_t(run % 3), mu = uint8_t(run / 3 % 3);
        engine.garbage = run % 2;
        engine.compact_mode = run / 2 % 2;
        FormulaNode* p = prop("p", 0);
        FormulaNode* b = create_brackets(p, ml, mu);
        FormulaNode* h = create_hash(p, &g_real);
        std::vector<int> samples(1 + rng() % 12);
        for (int& s : samples) s = int(rng() % 2);
        // run_samples adds only the bracket node and then prepares, so the # node over the same
        // proposition has to be added before it.
        add_hazard(h);
        run_samples(b, samples);
        // expected lists
        std::string brackets, hash, hash_last;
        auto add = [](std::string& s, const std::string& piece) {
            if (!s.empty()) s += ' ';
            s += piece;
        };
        const int last = int(samples.size()) - 1;
        for (int k = 0; k <= last;) {
            int j = k;
            while (j < last && samples[j + 1] == samples[k]) ++j;
            // A run that reaches the last sample ends there, closed; any other ends open at the
            // sample that differs. Samples 0, 1, 1, 0 give [0, 1[=0, [1, 3[=1 and [3, 3]=0.
            const bool going = j == last;
            const int end = going ? last : j + 1;
            // Overwritten for each run, so that after the loop it holds the latest element alone,
            // which is what a trimmed list should show.
            hash_last = "[" + std::to_string(k) + ", " + std::to_string(end) + (going ? "]" : "[") +
                        "=" + std::to_string(samples[k]);
            add(hash, hash_last);
            // An open lower mark on a run made of just the last date leaves nothing. A finished
            // run always reaches the next sample, so it keeps some dates under any marks.
            if (samples[k] && !(ml == 0 && going && k == last)) {
                // Marks 0 and 2 give the same end here, because a finished run is already open at
                // its end and a run still going stays closed whatever the mark.
                const bool upper_closed = going || mu == 1;
                add(brackets, (ml == 0 ? "]" : "[") + std::to_string(k) + ", " +
                                  std::to_string(end) + (upper_closed ? "]" : "["));
            }
            k = j + 1;
        }
        SCOPED_TRACE(testing::Message() << "run " << run << " marks " << int(ml) << int(mu));
        // The brackets are compared with the full list in each setting; only the # list is
        // shortened by trimming, as handled next.
        EXPECT_EQ(show_node(*b), brackets);
        // With trimming, a node read at the current date keeps only its latest element (in
        // compact mode such a node is left alone).
        if (engine.garbage && !engine.compact_mode) hash = hash_last;
        EXPECT_EQ(show_node(*h), hash);
        reset();
        engine.garbage = 0;
        engine.compact_mode = 0;
    }
}

} // namespace
} // namespace pelidor::test
