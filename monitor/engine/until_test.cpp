// Until and weak until: the evaluator each construction installs, the calculus intervals, the
// documented cases in a single window, the first evaluation with an operand still unknown, and a
// randomized differential check against a point-set model of the operators' meaning over random
// operand spans with random closedness, random windows and windows that grow step by step
// (operands knowing more or less than the node), with and without trimming.
#include "monitor/engine/temporal_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace pelidor::test {
namespace {

using UntilTest = RunFixture;

// Takes the operator and closedness as plain flags so that one table or one random draw can cover
// both operators. It goes through the public constructions, so the choice of evaluator is
// exercised too.
FormulaNode* make_until(bool weak, bool lower_closed, bool upper_closed, FormulaNode* p,
                        FormulaNode* q, double a, double b) {
    return weak ? create_weak_until(lower_closed, upper_closed, p, q, a, b)
                : create_until(lower_closed, upper_closed, p, q, a, b);
}

// Scripts an operand whose calculus interval starts closed at 0 and ends at `ci_upper`, an offset
// from now: 0 means known up to now, -3 known only up to 3 before now.
FormulaNode* operand(const char* spans, double ci_upper = 0, bool ci_upper_closed = true) {
    return scripted_node(spans_of(spans), 0, 0, true, ci_upper, ci_upper_closed);
}

// The from-zero evaluator is right only when the lower bound is both 0 and closed. The cases
// therefore include an open 0 and a closed 0.5, each of which has to fall back to the general one.
TEST_F(UntilTest, ConstructionInstallsTheEvaluatorOfTheWrittenLowerBound) {
    struct Case {
        bool weak;
        bool lower_closed;
        double a;
        eval_fn expected;
        ci_fn ci;
    };
    const Case cases[] = {
        {false, true, 0, eval_until_from_zero, ci_until},
        {false, false, 0, eval_until, ci_until},
        {false, true, 1, eval_until, ci_until},
        {true, true, 0, eval_weak_until_from_zero, ci_weak_until},
        {true, false, 0, eval_weak_until, ci_weak_until},
        {true, true, 0.5, eval_weak_until, ci_weak_until},
    };
    for (const Case& c : cases) {
        FormulaNode* n =
            make_until(c.weak, c.lower_closed, true, prop("p", 0), prop("q", 1), c.a, 3);
        EXPECT_EQ(n->kind, KIND_UNTIL);
        EXPECT_EQ(n->eval, c.expected) << c.weak << c.lower_closed << c.a;
        EXPECT_EQ(n->ci_function, c.ci);
        EXPECT_EQ(n->delayed, 1);
        // The evaluators walk the operands' elements through their cursors, so construction has to
        // ask both operands to keep a list.
        EXPECT_EQ(n->first->list_required, 1);
        EXPECT_EQ(n->second->list_required, 1);
    }
}

// The lower bound of a calculus interval is a date and the upper one an offset from now. For
// U[2,5] over two propositions the lower bound is the later of p's start 0 and 0 - 2, giving 0,
// and the upper one is 0 - 5, since a witness may lie 5 ahead.
TEST_F(UntilTest, CalculusInterval) {
    struct Case {
        const char* name;
        bool weak;
        // operand calculus intervals: lower, lower closed, upper, upper closed
        double pl;
        bool plc;
        double pu;
        bool puc;
        double ql;
        bool qlc;
        double qu;
        bool quc;
        // Closedness of the bounds [a, b]. An open end closes the matching side of the result:
        // with q known on [0, 0[ and b = 2, a closed b gives -2[ but an open b gives -2], because
        // the offset 2 itself is never asked for.
        bool ac, bc;
        double a, b;
        const char* expected;
    };
    // When p knows less than q, p's end limits the result and counts as closed, because p is not
    // needed at the witness: p up to -4 (open or closed), q up to -1 and b = 2 give -6]. When q
    // starts later, at 3, and a = 1, the node starts at 3 - 1 = 2.
    const Case cases[] = {
        {"two propositions", false, 0, true, 0, true, 0, true, 0, true, true, true, 2, 5,
         "[0, -5]"},
        {"right operand F[0,3] r", false, 0, true, 0, true, 0, true, -3, true, true, true, 2, 5,
         "[0, -8]"},
        {"right operand open at now, closed window end", false, 0, true, 0, true, 0, true, 0, false,
         true, true, 0, 2, "[0, -2["},
        {"right operand open at now, open window end", false, 0, true, 0, true, 0, true, 0, false,
         true, false, 0, 2, "[0, -2]"},
        {"left operand knows less", false, 0, true, -4, true, 0, true, -1, true, true, true, 1, 2,
         "[0, -6]"},
        {"left open at now and knowing less: closed", false, 0, true, -4, false, 0, true, -1, true,
         true, true, 1, 2, "[0, -6]"},
        {"right operand starts later", false, 0, true, 0, true, 3, true, 0, true, true, true, 1, 2,
         "[2, -2]"},
        {"right starts later, open window start", false, 0, true, 0, true, 3, false, 0, true, false,
         true, 1, 2, "[2, -2]"},
        {"right starts later, open start, closed window start", false, 0, true, 0, true, 3, false,
         0, true, true, true, 1, 2, "]2, -2]"},
        {"left open at its start", false, 0, false, 0, true, 0, true, 0, true, true, true, 2, 5,
         "]0, -5]"},
        {"weak: left open at its start reads closed", true, 0, false, 0, true, 0, true, 0, true,
         true, true, 2, 5, "[0, -5]"},
        {"equal starts, left open", false, 1, false, 0, true, 1, true, 0, true, true, true, 0, 2,
         "]1, -2]"},
        {"weak: equal starts take the right flag", true, 1, false, 0, true, 1, true, 0, true, true,
         true, 0, 2, "[1, -2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The span lists stay empty because only the calculus intervals matter here; construction
        // alone computes the node's interval, so nothing is stepped.
        FormulaNode* p = scripted_node({}, 0, c.pl, c.plc, c.pu, c.puc);
        FormulaNode* q = scripted_node({}, 0, c.ql, c.qlc, c.qu, c.quc);
        FormulaNode* n = make_until(c.weak, c.ac, c.bc, p, q, c.a, c.b);
        EXPECT_EQ(show(*n->ci), c.expected);
    }
}

// The lower side is computed only when the first argument is nonzero; a refresh must leave it
// alone even if an operand's lower bound has changed since.
TEST_F(UntilTest, CalculusIntervalRefreshWritesOnlyTheUpperSide) {
    FormulaNode* p = scripted_node({}, 0, 0, true, 0, true);
    FormulaNode* q = scripted_node({}, 0, 0, true, -1, true);
    FormulaNode* n = create_until(1, 1, p, q, 1, 2);
    EXPECT_EQ(show(*n->ci), "[0, -3]");
    // The new lower bound 7 must not show after the refresh, while the upper one becomes -4 - 2 =
    // -6, open like q's. The call with 1 then also takes the lower side, 7 - 1 = 6.
    apf_assign(q->ci->lower, apf_from_double(7));
    apf_assign(q->ci->upper, apf_from_double(-4));
    q->ci->upper_closed = 0;
    ci_until(0, *n);
    EXPECT_EQ(show(*n->ci), "[0, -6[");
    ci_until(1, *n);
    EXPECT_EQ(show(*n->ci), "[6, -6[");
}

// ---- documented cases ---------------------------------------------------------------------------

struct WindowCase {
    const char* name;
    bool weak;
    bool ac, bc;
    double a, b;
    const char* p;
    const char* q;
    const char* expected; // within the single window [0, 10]
};

// Traces by hand: with U[1,3], p on [0, 10] and q on [4, 6], t runs from 4 - 3 = 1 to 6 - 1 = 5.
// With U[1,2], p on [0, 5[ and q on [5, 6], only the witness 5 is reachable, since p is false at 5
// itself, so t runs from 5 - 2 = 3 to 5 - 1 = 4.
TEST_F(UntilTest, DocumentedCasesInOneWindow) {
    // Degenerate bounds matter for both evaluators: [0, 0[ selects the from-zero one, yet admits
    // no offset at all, so not even q alone may make the node hold. [0, 0] admits just the offset
    // 0 and yields q itself.
    const WindowCase cases[] = {
        {"U[1,3]", false, true, true, 1, 3, "[0, 10]", "[4, 6]", "[1, 5]"},
        {"U]1,3]", false, false, true, 1, 3, "[0, 10]", "[4, 6]", "[1, 5["},
        {"U[1,3[", false, true, false, 1, 3, "[0, 10]", "[4, 6]", "]1, 5]"},
        {"upper closure of p meets q", false, true, true, 1, 2, "[0, 5[", "[5, 6]", "[3, 4]"},
        {"U needs p at the date", false, true, true, 1, 3, "]2, 5[", "[5, 6]", "]2, 4]"},
        {"WU does not", true, true, true, 1, 3, "]2, 5[", "[5, 6]", "[2, 4]"},
        {"from zero, q closed at the end of p", false, true, true, 0, 2, "[0, 3[", "[3, 4]",
         "[1, 4]"},
        {"from zero, q open at the end of p", false, true, true, 0, 2, "[0, 3[", "]3, 4]",
         "]3, 4]"},
        {"from zero, p open at its start", false, true, true, 0, 5, "]0, 3[", "[3, 4]", "]0, 4]"},
        {"weak from zero, p open at its start", true, true, true, 0, 5, "]0, 3[", "[3, 4]",
         "[0, 4]"},
        {"from zero, q alone", false, true, true, 0, 2, "", "[2, 3] ]5, 6[", "[2, 3] ]5, 6["},
        {"weak from zero, q alone", true, true, true, 0, 2, "", "[2, 3] ]5, 6[", "[2, 3] ]5, 6["},
        {"open 0 takes the general evaluator", false, false, true, 0, 2, "", "[2, 3]", ""},
        {"open 0 with p carrying", false, false, true, 0, 2, "[0, 3[", "[2, 3]", "[0, 3["},
        {"weak, open 0", true, false, true, 0, 2, "]1, 3[", "[2, 3]", "[1, 3["},
        {"q beyond the window's reach", false, true, true, 1, 2, "[0, 20]", "[13, 14]", ""},
        {"q reached from the window's end", false, true, true, 1, 2, "[0, 20]", "[12, 14]",
         "[10, 10]"},
        {"pieces from several p and q spans", false, true, true, 1, 2,
         "[0, 2] ]3, 6[ [7, 7] ]8, 10]", "[1.5, 2] [5, 6] [7, 9] [9.5, 12]",
         "[0, 1] ]3, 5] ]8, 9]"},
        {"weak pieces from several spans", true, true, true, 1, 2, "[0, 2] ]3, 6[ [7, 7] ]8, 10]",
         "[1.5, 2] [5, 6] [7, 9] [9.5, 12]", "[0, 1] [3, 5] [8, 9]"},
        {"from zero over several spans", false, true, false, 0, 1, "[0, 2] ]3, 6[ [7, 7] ]8, 10]",
         "[1.5, 2] [5, 6] [7, 9] [9.5, 12]", "]0.5, 2] ]4, 6] [7, 10]"},
        {"window [2, 2]: a single offset", false, true, true, 2, 2, "[0, 10]", "[4, 4] [7, 8[",
         "[2, 2] [5, 6["},
        {"window [2, 2[ holds nowhere", false, true, false, 2, 2, "[0, 10]", "[4, 6]", ""},
        {"window [0, 0[ holds nowhere", false, true, false, 0, 0, "[0, 10]", "[4, 6]", ""},
        {"window [0, 0]: q itself", true, true, true, 0, 0, "", "[4, 6[", "[4, 6["},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* p = operand(c.p);
        FormulaNode* q = operand(c.q);
        FormulaNode* n = make_until(c.weak, c.ac, c.bc, p, q, c.a, c.b);
        add_hazard(n);
        prepare();
        set_origin(0);
        // The node's window ends b before now (at b itself when the window end is open).
        step(10 + c.b);
        // Both operands are known on [0, now] with closed ends, so the window is closed at 10
        // whether b is open or not, and a single expected window serves the whole table.
        EXPECT_EQ(show(*n->known), "[0, 10]");
        EXPECT_EQ(show_node(*n), c.expected);
        // Pieces are gathered in the shared pending list and spliced into the node's result at the
        // end; one left behind would turn up in the result of whichever node is evaluated next.
        EXPECT_TRUE(elem_list_is_empty(pending_list()));
        // The fixture sets up and tears down once per test, not per case, so the loop has to drop
        // the nodes and the shared scripts itself before building the next pair.
        engine_teardown();
        g_scripts.clear();
    }
}

// Follows one node from a step where its window is still empty through two real windows, checking
// along the way what trimming may remove from the operands.
TEST_F(UntilTest, FirstEvaluationWaitsForBothOperands) {
    engine.garbage = 1;
    // q knows its values only 3 after now: unknown at the first step.
    FormulaNode* p = operand("[0, 20]");
    FormulaNode* q = operand("[1, 2] [5, 6]", -3);
    FormulaNode* n = create_until(1, 1, p, q, 1, 2);
    add_hazard(n);
    prepare();
    set_origin(0);
    apf_assign(engine.current_date, apf_from_double(1));
    // Evaluated by hand, operands before the node that reads them, so that the `needed` marks can
    // be checked before `trim_lists` acts on them.
    p->eval(*p);
    q->eval(*q);
    n->eval(*n);
    EXPECT_EQ(q->known->lower_state, LOWER_EMPTY);
    EXPECT_EQ(n->known->lower_state, LOWER_EMPTY);
    EXPECT_TRUE(elem_list_is_empty(n->result));
    // Although the node has no window yet, p's first element must stay marked: trimming it here
    // would lose the p on which the later result [0, 1] rests.
    EXPECT_EQ(p->needed, p->result.first);
    EXPECT_EQ(q->needed, nullptr); // q's list is still empty
    trim_lists();
    apf_collect();
    // Later steps: the node's window ends 5 before now.
    step(4);
    EXPECT_EQ(n->known->lower_state, LOWER_EMPTY); // [0, -1] is still empty
    // At 7 the window ends at 7 - 5 = 2 and q is known up to 4. Its span [1, 2] reaches back to t
    // from 1 - 2 to 2 - 1, which cut to the window is [0, 1].
    step(7);
    EXPECT_EQ(show(*n->known), "[0, 2]");
    EXPECT_EQ(show_node(*n), "[0, 1]");
    // The new window starts open at 2, where the previous one ended closed, so no date is
    // evaluated twice. The span [5, 6] of q gives 5 - 2 = 3 to 6 - 1 = 5.
    step(12);
    EXPECT_EQ(show(*n->known), "]2, 7]");
    EXPECT_EQ(show_node(*n), "[0, 1] [3, 5]");
    // The consumed elements of q are gone; p keeps the span it is still inside.
    EXPECT_EQ(show_node(*q), "[5, 6]");
    EXPECT_EQ(show_node(*p), "[0, 12]");
}

// An operand without any element leaves the node false while its window advances, except that
// from a closed 0 q alone makes it hold.
TEST_F(UntilTest, EmptyOperandsLeaveTheNodeFalseWhileItsWindowAdvances) {
    struct Case {
        bool weak;
        bool ac;
        double a, b;
        bool p_empty, q_empty;
        const char* expected;
    };
    const Case cases[] = {
        {false, true, 1, 3, true, false, ""},       {true, true, 1, 3, true, false, ""},
        {false, false, 0, 2, false, true, ""},      {true, true, 2, 2, false, true, ""},
        {false, true, 0, 3, false, true, ""},       {true, true, 0, 3, true, true, ""},
        {false, true, 0, 3, true, false, "[0, 6]"}, {true, true, 0, 3, true, false, "[0, 6]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.weak ? "WU" : "U") + (c.ac ? "[" : "]") + fmt_bound(c.a) + "," +
                     fmt_bound(c.b) + "] p " + (c.p_empty ? "empty" : "[0, 30]") + " q " +
                     (c.q_empty ? "empty" : "[0, 30]"));
        engine.garbage = 1;
        FormulaNode* p = operand(c.p_empty ? "" : "[0, 30]");
        FormulaNode* q = operand(c.q_empty ? "" : "[0, 30]");
        FormulaNode* n = make_until(c.weak, c.ac, true, p, q, c.a, c.b);
        add_hazard(n);
        prepare();
        // The first step leaves the window empty and the next two each add a piece. In the
        // from-zero cases with q true these are [0, 1] and ]1, 6], which have to merge into the
        // single element [0, 6].
        for (double t : {0.0, 4.0, 9.0}) step(t);
        // The window must move on even when nothing holds: dates inside it without an element are
        // known to be false, not unknown.
        EXPECT_EQ(apf_to_double(n->known->upper), 9 - c.b);
        EXPECT_EQ(show_node(*n), c.expected);
        engine_teardown();
        g_scripts.clear();
    }
}

// ---- randomized differential check ----------------------------------------------------------

// Every date, bound and offset is a multiple of 1/4, so every bound of the result is one: the
// model is sampled at every multiple of 1/8 (each bound and the inside of each gap). A witness
// date is searched on the 1/16 grid and the left operand's run on the 1/32 grid, which is exact
// for sets whose bounds lie on the coarser grids.
struct Operand {
    // Chooses the member that describes the operand: `samples` when true, `spans` otherwise.
    bool proposition = false;
    std::vector<Span> spans;
    std::vector<std::pair<double, int>> samples; // proposition: (date, truth) per step
    // The truth at every cell of the fine grid.
    std::vector<char> cells() const;
};

// The index of the cell at date t: 0 gives 64 and 1.25 gives 104. Adding 0.5 rounds to the nearest
// cell for dates from kLow on. The result is not limited to the grid, so callers check the range.
int cell(double t) {
    return static_cast<int>((t - kLow) * kFine + 0.5);
}

std::vector<char> Operand::cells() const {
    std::vector<char> out(kCells, 0);
    auto fill = [&](double lo, bool lo_closed, double hi, bool hi_closed) {
        // The cell range only narrows the search; the test below decides the closedness of both
        // ends. Multiples of 1/32 are exact in a double, so comparing with == at a bound is
        // reliable.
        for (int i = std::max(cell(lo), 0); i < kCells && i <= cell(hi); ++i) {
            double t = kLow + static_cast<double>(i) / kFine;
            if ((lo_closed ? t >= lo : t > lo) && (hi_closed ? t <= hi : t < hi)) out[i] = 1;
        }
    };
    if (!proposition) {
        for (const Span& s : spans) fill(s.lo, s.lo_closed, s.hi, s.hi_closed);
        return out;
    }
    // A proposition keeps its sampled truth until the next sample, which is excluded because it
    // brings its own value. The last sample has no successor and runs to the end of the grid,
    // closed.
    for (size_t k = 0; k < samples.size(); ++k) {
        if (!samples[k].second) continue;
        bool last = k + 1 == samples.size();
        fill(samples[k].first, true, last ? kHigh : samples[k + 1].first, last);
    }
    return out;
}

struct Model {
    bool weak;
    bool ac, bc;
    double a, b;
    std::vector<char> q;
    // Has one entry more than there are cells, so that a weak until starting after the last cell
    // still reads a valid entry.
    std::vector<int> next_p_fail; // first cell at or after i where p is false (kCells: none)

    Model(const Operand& p_op, const Operand& q_op, bool weak_, bool ac_, bool bc_, double a_,
          double b_)
        : weak(weak_), ac(ac_), bc(bc_), a(a_), b(b_), q(kCells), next_p_fail(kCells + 1) {
        std::vector<char> p = p_op.cells();
        q = q_op.cells();
        next_p_fail[kCells] = kCells;
        // Filled backwards so that each cell can take over its successor's answer: for truths 1,
        // 1, 0 in cells 0 to 2 the entries are all 2. A whole run of p is then checked with one
        // lookup.
        for (int i = kCells - 1; i >= 0; --i) next_p_fail[i] = p[i] ? next_p_fail[i + 1] : i;
    }
    // Inside the bounds read as an interval: [2, 2[ admits no offset.
    bool offset_ok(double d) const { return (ac ? d >= a : d > a) && (bc ? d <= b : d < b); }
    // Tries each offset directly from the definition, sharing no logic with the evaluators' work
    // on intervals, so that agreement between the two means something.
    bool holds(double t) const {
        const int it = cell(t);
        for (int k = 0; k / 16.0 <= b; ++k) {
            double d = k / 16.0;
            if (!offset_ok(d)) continue;
            int iw = cell(t + d);
            if (iw >= kCells || !q[iw]) continue;
            // With the witness at t itself, the range on which p is asked is empty for both
            // operators, so q alone decides.
            if (d == 0) return true;
            // p on [t, t + d) (until) or ]t, t + d[ (weak until)
            int from = weak ? it + 1 : it;
            // No cell from `from` up to, but not including, the witness may lack p; a failure
            // exactly at the witness is allowed. With p on [0, 3[, t = 1 and witness 3, the first
            // failure is cell 160, which equals `iw`, so until holds.
            if (next_p_fail[from] >= iw) return true;
        }
        return false;
    }
};

// Yields sorted, disjoint spans of which no two could be joined into one, on the 1/4 grid the
// model relies on. Starts stop at 24 and lengths at 4, so the last bound is at most 28, inside the
// grid's end at 30.
std::vector<Span> random_spans(std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<Span> spans;
    double t = -0.5 + 0.25 * pick(4);
    bool last_hi_closed = true;
    const int gap_scale = 1 + pick(8); // sparse or dense operands
    for (;;) {
        // Lets a span start where the previous one ended, as in [1, 2[ ]2, 3]: both sides are open
        // there, so exactly one date is missing. A closed side would make the two a single span.
        bool touch = !spans.empty() && !last_hi_closed && pick(4) == 0;
        if (!touch) t += 0.25 * (1 + pick(4 * gap_scale));
        if (t > 24) break;
        Span s{t, !touch && pick(2) == 0, t, true};
        // Not for a touching span: a single closed date there would fill the gap and join the
        // previous span.
        if (!touch && pick(5) == 0) { // a single date
            s.lo_closed = true;
        } else {
            s.hi = t + 0.25 * (1 + pick(16));
            s.hi_closed = pick(2) == 0;
        }
        spans.push_back(s);
        t = s.hi;
        last_hi_closed = s.hi_closed;
    }
    return spans;
}

TEST_F(UntilTest, MatchesThePointSetModel) {
    // The seed is fixed so that a failing trial number can be run again in the same build. All
    // draws share one stream, so adding or removing one changes every later trial.
    std::mt19937 rng(20261216);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int from_zero = 0, general = 0, non_empty = 0;
    for (int trial = 0; trial < 1200; ++trial) {
        const bool weak = pick(2) == 0;
        // Bounds: a closed 0 a third of the time (the zero evaluator), else 0 open or a > 0.
        double a = pick(3) == 0 ? 0.0 : 0.25 * pick(9);
        bool ac = a == 0.0 ? pick(3) != 0 : pick(2) == 0;
        // b may equal a, and with an open end the bounds then admit no offset; such trials expect
        // an empty result.
        double b = a + 0.25 * pick(13);
        bool bc = pick(2) == 0;
        // Trimming and compact mode are varied but do not enter the model: neither may change the
        // node's result.
        engine.garbage = static_cast<uint8_t>(pick(2));
        engine.compact_mode = pick(2);
        SCOPED_TRACE("trial " + std::to_string(trial) + (weak ? " WU" : " U") + (ac ? "[" : "]") +
                     fmt_bound(a) + "," + fmt_bound(b) + (bc ? "]" : "[") + " garbage " +
                     std::to_string(engine.garbage) + " compact " +
                     std::to_string(engine.compact_mode));

        Operand ops[2];
        FormulaNode* nodes[2] = {nullptr, nullptr};
        // Sometimes one node is both operands (p U p).
        const bool shared = pick(10) == 0;
        const int distinct = shared ? 1 : 2;
        for (int k = 0; k < distinct; ++k) {
            if (pick(6) == 0) { // a sampled proposition
                ops[k].proposition = true;
                nodes[k] = prop(k == 0 ? "p" : "q", k);
                continue;
            }
            ops[k].spans = random_spans(rng);
            // The random calculus intervals let an operand start up to 0.5 late and lag up to 1.25
            // behind now, so the two operands often know different amounts at the same step.
            nodes[k] = scripted_node(ops[k].spans, 0, 0.25 * pick(3), pick(2) == 0, -0.25 * pick(6),
                                     pick(2) == 0);
        }
        if (shared) nodes[1] = nodes[0];
        FormulaNode* n = make_until(weak, ac, bc, nodes[0], nodes[1], a, b);
        (n->eval == eval_until_from_zero || n->eval == eval_weak_until_from_zero ? from_zero
                                                                                 : general)++;
        add_hazard(n);
        prepare();

        double first_lower = 0;
        int first_state = -1;
        double t = 0;
        while (t < 26) {
            // Both truths are drawn whether used or not, so the number of draws per step does not
            // depend on the kind of operands.
            int truth[2] = {pick(2), pick(2)};
            for (int k = 0; k < distinct; ++k) {
                if (!ops[k].proposition) continue;
                // Must be set before the step that reads it; the same value is recorded for the
                // model under the same date.
                engine.propositions[k] = truth[k];
                ops[k].samples.emplace_back(t, truth[k]);
            }
            step(t);
            ASSERT_TRUE(elem_list_is_empty(pending_list()));
            // `known` holds just the newest window, so the lower bound of the first window that is
            // not empty is saved here, to be joined with the upper bound of the last one after the
            // loop.
            if (first_state < 0 && n->known->lower_state != LOWER_EMPTY) {
                first_lower = apf_to_double(n->known->lower);
                first_state = n->known->lower_state;
            }
            t += 0.25 * (1 + pick(8));
        }
        // Without any window the saved lower bound would mean nothing and the comparison below
        // would say nothing.
        ASSERT_GE(first_state, 0);
        const double last_upper = apf_to_double(n->known->upper);
        const bool last_closed = n->known->upper_closed != 0;

        // Copied only now because the samples of a shared proposition were collected during the
        // loop, in the first operand.
        if (shared) ops[1] = ops[0];
        Model m(ops[0], ops[1], weak, ac, bc, a, b);
        std::string expected =
            expected_list(m, first_lower, first_state == LOWER_CLOSED, last_upper, last_closed);
        // Comparing the printed lists checks the form as well as the set: pieces of neighbouring
        // windows that adjoin must have become one element.
        ASSERT_EQ(show_node(*n), expected);
        if (!expected.empty()) ++non_empty;
        engine_teardown();
        g_scripts.clear();
    }
    // Guards against a generator that stops reaching one of the evaluators or yields mostly empty
    // results. By the draws above, a is 0 in 11 of 27 trials and closed in two thirds of those,
    // about 326 of 1200, so 200 leaves a wide margin.
    EXPECT_GT(from_zero, 200);
    EXPECT_GT(general, 200);
    EXPECT_GT(non_empty, 600);
}

} // namespace
} // namespace pelidor::test
