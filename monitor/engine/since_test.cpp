// Since and weak since: the evaluator and calculus interval each construction installs, the
// calculus intervals, the documented cases in a single window, results carried across window
// boundaries, the first evaluation with an operand still unknown, and a randomized differential
// check against a point-set model of the operators' meaning over random operand spans with
// random closedness, random bounded and unbounded windows and windows that grow step by step,
// with and without trimming.
#include "monitor/engine/temporal_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

namespace pelidor::test {
namespace {

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// Bounded window [a, b] as written, or an unbounded one from a (b = kUnbounded; the closedness
// of a is the bound's).
FormulaNode* make_since(bool weak, bool ac, bool bc, FormulaNode* p, FormulaNode* q, double a,
                        double b) {
    const int32_t kind = weak ? KIND_WS : KIND_S;
    // The two creators take their arguments in different orders, and an unbounded window has no
    // end to be open or closed. bc is therefore dropped here, and tables may pass either value for
    // it when b is kUnbounded.
    if (b == kUnbounded) return create_since_unbounded(kind, p, ac, q, a);
    return create_since_bounded(kind, ac, bc, p, q, a, b);
}

// Gives a label for failure traces, with a bracket turned outward marking an open end. A weak
// window from closed 1 to open 4 reads WS[1,4[, and an unbounded one from open 3 reads S]3,>]. As
// in make_since, bc has no effect on an unbounded window.
std::string window_text(bool weak, bool ac, bool bc, double a, double b) {
    std::string s = weak ? "WS" : "S";
    s += ac ? "[" : "]";
    s += fmt_bound(a) + ",";
    if (b == kUnbounded) return s + (ac ? ">=]" : ">]");
    return s + fmt_bound(b) + (bc ? "]" : "[");
}

// One row is filled by position, so the field order must match the tables. Operand texts list the
// spans where the operand is true, separated by spaces, and an empty text means never true. The
// expected text is compared character for character with what show_node prints, so brackets and
// spacing matter.
struct WindowCase {
    const char* name;
    bool weak;
    bool ac, bc;
    double a, b;
    const char* p;
    const char* q;
    const char* expected;
};

class SinceTest : public RunFixture {
protected:
    // Operands known from 0 - b (0 - x), so that the node's first window starts at 0 and ends
    // at `end`, the date of the single step.
    void single_window(const WindowCase& c, double end) {
        // The bounded window needs operands from b before the first date, but an unbounded one has
        // no b to subtract. Its bound a is used instead: with a = 3, operands known from -3 give
        // the node 0 as its first date.
        const double back = c.b == kUnbounded ? c.a : c.b;
        FormulaNode* p = scripted_node(spans_of(c.p), 0, -back, true, 0, true);
        FormulaNode* q = scripted_node(spans_of(c.q), 0, -back, true, 0, true);
        FormulaNode* n = make_since(c.weak, c.ac, c.bc, p, q, c.a, c.b);
        add_hazard(n);
        prepare();
        set_origin(0);
        step(end);
        // Checking both ends of the known interval shows that the single step covered the whole of
        // [0, end]. Without this, an evaluator that stopped early could still print the expected
        // list whenever the missing part holds no truth.
        EXPECT_EQ(apf_to_double(n->known->lower), 0);
        EXPECT_EQ(apf_to_double(n->known->upper), end);
        EXPECT_EQ(show_node(*n), c.expected);
        EXPECT_TRUE(elem_list_is_empty(pending_list()));
        // Table tests call this many times within one fixture object, so every case clears the
        // engine and the scripts itself before the next one builds its nodes. The reads of n all
        // come before the teardown.
        engine_teardown();
        g_scripts.clear();
    }
};

// The evaluator depends on the lower bound as well as on the operator. A closed 0 picks the zero
// evaluator for S and WS alike, while an open 0 or a larger bound picks the general one for that
// operator. The interval function follows only the operator and whether the window is bounded, so
// a WS with a closed 0 pairs a shared evaluator with the weak interval function.
TEST_F(SinceTest, ConstructionInstallsTheEvaluatorOfTheWrittenWindow) {
    struct Case {
        bool weak;
        bool ac, bc;
        double a, b;
        eval_fn eval;
        ci_fn ci;
        const char* stored; // operator bounds, negated and swapped
    };
    // Offsets look back in time, so [a, b] is stored as [-b, -a] with each closedness travelling
    // with its bound: [1, 4[ becomes ]-4, -1]. An unbounded window stores -a on both sides with
    // the closedness of a, so an open 3 gives ]-3, -3[.
    const Case cases[] = {
        {false, true, true, 0, 5, eval_since_to_zero, ci_since, "[-5, 0]"},
        {true, true, false, 0, 5, eval_since_to_zero, ci_weak_since, "]-5, 0]"},
        {false, false, true, 0, 5, eval_since, ci_since, "[-5, 0["},
        {true, false, true, 0, 5, eval_weak_since, ci_weak_since, "[-5, 0["},
        {false, true, false, 1, 4, eval_since, ci_since, "]-4, -1]"},
        {true, true, true, 0.5, 4, eval_weak_since, ci_weak_since, "[-4, -0.5]"},
        {false, true, true, 0, kUnbounded, eval_since_unbounded_zero, ci_since_unbounded, "[0, 0]"},
        {true, true, true, 0, kUnbounded, eval_since_unbounded_zero, ci_weak_since_unbounded,
         "[0, 0]"},
        {false, false, true, 0, kUnbounded, eval_since_unbounded, ci_since_unbounded, "]0, 0["},
        {true, false, true, 0, kUnbounded, eval_weak_since_unbounded, ci_weak_since_unbounded,
         "]0, 0["},
        {false, true, true, 3, kUnbounded, eval_since_unbounded, ci_since_unbounded, "[-3, -3]"},
        {true, false, true, 3, kUnbounded, eval_weak_since_unbounded, ci_weak_since_unbounded,
         "]-3, -3["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(window_text(c.weak, c.ac, c.bc, c.a, c.b));
        FormulaNode* n = make_since(c.weak, c.ac, c.bc, prop("p", 0), prop("q", 1), c.a, c.b);
        EXPECT_EQ(n->kind, c.weak ? KIND_WS : KIND_S);
        EXPECT_EQ(n->eval, c.eval);
        EXPECT_EQ(n->ci_function, c.ci);
        EXPECT_EQ(show(*n->bounds), c.stored);
        // These hold for every row, including windows that reach offset 0: the node is delayed and
        // both operands must keep their result lists.
        EXPECT_EQ(n->delayed, 1);
        EXPECT_EQ(n->first->list_required, 1);
        EXPECT_EQ(n->second->list_required, 1);
    }
}

// For the lower side, a bounded node whose operand starts late has to wait until its whole window
// lies where that operand is known: q from 2 with [1, 3] gives 2 + 3 = 5. An open start of p does
// not open the result, because p is needed only after the witness. An open start of q does, unless
// the window end b is open as well. Two operands known from a closed 0 let the node start at 0
// too.
TEST_F(SinceTest, CalculusInterval) {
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
        bool ac, bc;
        double a, b;
        const char* expected;
    };
    // The upper side is the smaller of p's upper and q's upper plus a. With q known to -3 and a =
    // 1, the node reaches -2; with p known only to -4, it stops at -4. An open q end stays open
    // only if a is closed. An open p end opens the result for S, but WS ignores it unless the
    // window has a closed 0. When both limits fall on the same date, one open limit opens the
    // result.
    const Case cases[] = {
        {"two propositions", false, 0, true, 0, true, 0, true, 0, true, true, true, 1, 4, "[0, 0]"},
        {"weak, two propositions", true, 0, true, 0, true, 0, true, 0, true, true, true, 1, 4,
         "[0, 0]"},
        {"open window end", false, 0, true, 0, true, 0, true, 0, true, true, false, 1, 4, "[0, 0]"},
        {"open window end, open q start", false, 0, true, 0, true, 0, false, 0, true, true, false,
         1, 4, "[4, 0]"},
        {"closed window end, open q start", false, 0, true, 0, true, 0, false, 0, true, true, true,
         1, 4, "]4, 0]"},
        {"q starts later", false, 0, true, 0, true, 2, true, 0, true, true, true, 1, 3, "[5, 0]"},
        {"p starts later", false, 2, false, 0, true, 0, true, 0, true, true, true, 1, 3, "[5, 0]"},
        {"p starts later, window [0, 1]", false, 6, false, 0, true, 0, true, 0, true, true, true, 0,
         1, "[7, 0]"},
        {"q knows less", false, 0, true, 0, true, 0, true, -3, true, true, true, 1, 4, "[0, -2]"},
        {"q knows less, open window start", false, 0, true, 0, true, 0, true, -3, true, false, true,
         1, 4, "[0, -2]"},
        {"q knows less, open at now", false, 0, true, 0, true, 0, true, -3, false, true, true, 1, 4,
         "[0, -2["},
        {"q open at now, open window start", false, 0, true, 0, true, 0, true, -3, false, false,
         true, 1, 4, "[0, -2]"},
        {"p knows less", false, 0, true, -4, true, 0, true, 0, true, true, true, 1, 4, "[0, -4]"},
        {"p knows less and is open at now", false, 0, true, -4, false, 0, true, 0, true, true, true,
         1, 4, "[0, -4["},
        {"window closing at 0, p open at now", false, 0, true, 0, false, 0, true, 0, true, true,
         true, 0, 4, "[0, 0["},
        {"equal uppers, one open", false, 0, true, -1, true, 0, true, -1, false, true, true, 0, 4,
         "[0, -1["},
        {"weak: p open at now still serves", true, 0, true, -4, false, 0, true, 0, true, true, true,
         1, 4, "[0, -4]"},
        {"weak: q knows less", true, 0, true, 0, true, 0, true, -3, false, true, true, 1, 4,
         "[0, -2["},
        {"weak: equal uppers take q", true, 0, true, -1, false, 0, true, -1, true, false, true, 0,
         4, "[0, -1]"},
        {"unbounded, two propositions", false, 0, true, 0, true, 0, true, 0, true, true, true, 3,
         kUnbounded, "[0, 0]"},
        {"unbounded, open bound", false, 0, true, 0, true, 0, true, 0, true, false, true, 3,
         kUnbounded, "[0, 0]"},
        {"unbounded, q knows less", false, 0, true, 0, true, 0, true, -5, false, true, true, 3,
         kUnbounded, "[0, -2["},
        {"unbounded, q knows less, open bound", false, 0, true, 0, true, 0, true, -5, false, false,
         true, 3, kUnbounded, "[0, -2]"},
        {"unbounded, p open at now, x = 0", false, 0, true, 0, false, 0, true, 0, true, true, true,
         0, kUnbounded, "[0, 0["},
        // Every earlier date may hold the witness: never known over a late operand.
        {"unbounded, p starts later", false, 2, false, 0, true, 0, true, 0, true, true, true, 1,
         kUnbounded, "empty"},
        {"unbounded, q starts later", false, 0, true, 0, true, 1, true, 0, true, true, true, 1,
         kUnbounded, "empty"},
        {"both operands known before the origin", false, -6, true, 0, true, -6, true, 0, true, true,
         true, 1, 2, "[-4, 0]"},
        {"weak unbounded, p open at now", true, 0, true, -1, false, 0, true, 0, true, true, true, 3,
         kUnbounded, "[0, -1]"},
        {"weak closed 0 needs p at the date", true, 0, true, 0, false, 0, true, 0, true, true, true,
         0, 4, "[0, 0["},
        {"weak unbounded closed 0 needs p at the date", true, 0, true, -1, false, 0, true, 0, true,
         true, true, 0, kUnbounded, "[0, -1["},
        {"weak unbounded, q knows less", true, 0, true, 0, true, 0, true, -5, false, true, true, 3,
         kUnbounded, "[0, -2["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* p = scripted_node({}, 0, c.pl, c.plc, c.pu, c.puc);
        FormulaNode* q = scripted_node({}, 0, c.ql, c.qlc, c.qu, c.quc);
        FormulaNode* n = make_since(c.weak, c.ac, c.bc, p, q, c.a, c.b);
        // The interval is read straight after construction, with no prepare or step, so creating
        // the node must already have filled it in from the operands' intervals.
        EXPECT_EQ(show(*n->ci), c.expected);
    }
}

// Calling with 1 fills in both sides, and calling with 0 afterwards must leave the lower side
// alone. Both operands are changed in between: q's new lower of 7 would move the node's start if
// it were recomputed, and p's new upper of -6 must show up in the end.
TEST_F(SinceTest, CalculusIntervalRefreshWritesOnlyTheUpperSide) {
    const ci_fn fns[] = {ci_since, ci_weak_since, ci_since_unbounded, ci_weak_since_unbounded};
    for (ci_fn fn : fns) {
        FormulaNode* p = scripted_node({}, 0, 0, true, 0, true);
        FormulaNode* q = scripted_node({}, 0, 0, true, -1, true);
        FormulaNode* n = fn == ci_since || fn == ci_weak_since
                             ? create_since_bounded(KIND_S, 1, 1, p, q, 1, 2)
                             : create_since_unbounded(KIND_S, p, 1, q, 1);
        // Each node is built as KIND_S with the creator that matches its window shape, and the
        // function under test is then put in place. That lets the weak functions run here too; p's
        // upper end is closed, so the strong and weak forms expect the same text.
        n->ci_function = fn;
        fn(1, *n);
        // The text up to the comma holds the lower bound with its bracket, and the text from the
        // comma on holds the upper bound with its own, so each side is compared separately. The
        // expected end is the smaller of p's -6 and q's -1 + 1 = 0.
        const std::string lower = show(*n->ci).substr(0, show(*n->ci).find(','));
        apf_assign(q->ci->lower, apf_from_double(7));
        apf_assign(p->ci->upper, apf_from_double(-6));
        fn(0, *n);
        EXPECT_EQ(show(*n->ci).substr(0, lower.size()), lower);
        EXPECT_EQ(show(*n->ci).substr(show(*n->ci).find(',')), ", -6]");
    }
}

// ---- documented cases ---------------------------------------------------------------------------

TEST_F(SinceTest, DocumentedCasesInOneWindow) {
    // Each result is the witness dates moved forward by the window and cut where p fails. With
    // S[1,4] and q on [2, 3], that is 2 + 1 = 3 to 3 + 4 = 7. When p is only ]3, 10], the witness
    // at 3 is the one left, giving 4 to 7. When p is [0, 5[ and q is [1, 2], S stops before 5,
    // while WS still holds at 5 because it does not read p at the date itself.
    const WindowCase cases[] = {
        {"S[1,4]", false, true, true, 1, 4, "[0, 10]", "[2, 3]", "[3, 7]"},
        {"S]1,4]", false, false, true, 1, 4, "[0, 10]", "[2, 3]", "]3, 7]"},
        {"S[1,4[", false, true, false, 1, 4, "[0, 10]", "[2, 3]", "[3, 7["},
        {"lower closure of p meets q", false, true, true, 1, 4, "]3, 10]", "[2, 3]", "[4, 7]"},
        {"weak, lower closure of p meets q", true, true, true, 1, 4, "]3, 10]", "[2, 3]", "[4, 7]"},
        {"S needs p at the date", false, true, true, 1, 4, "[0, 5[", "[1, 2]", "[2, 5["},
        {"WS does not", true, true, true, 1, 4, "[0, 5[", "[1, 2]", "[2, 5]"},
        {"closed 0", false, true, true, 0, 2, "]3, 9[", "[0, 3]", "[0, 5]"},
        {"closed 0, p ends first", false, true, true, 0, 10, "]3, 9[", "[0, 3]", "[0, 9["},
        {"closed 0, p must hold right after q", false, true, true, 0, 10, "[3, 9[", "[0, 3[",
         "[0, 3["},
        {"closed 0, both ends meet", false, true, true, 0, 6, "]2, 9]", "[0, 3]", "[0, 9]"},
        {"closed 0, open window end", false, true, false, 0, 6, "]2, 9]", "[0, 3]", "[0, 9["},
        {"weak closed 0 reads p as S", true, true, true, 0, 2, "]3, 5[", "[0, 3]", "[0, 5["},
        {"closed 0, q alone", false, true, true, 0, 2, "", "[2, 3] ]5, 6[", "[2, 3] ]5, 6["},
        {"open 0 takes the general evaluator", false, false, true, 0, 2, "", "[2, 3]", ""},
        {"open 0 with p carrying", false, false, true, 0, 2, "[0, 10]", "[2, 3]", "]2, 5]"},
        {"weak, open 0", true, false, true, 0, 2, "]1, 3[", "[2, 2]", "]2, 3]"},
        {"window [2, 2]: a single offset", false, true, true, 2, 2, "[0, 10]", "[1, 1] [4, 5[",
         "[3, 3] [6, 7["},
        {"window [2, 2[ holds nowhere", false, true, false, 2, 2, "[0, 10]", "[4, 6]", ""},
        {"window ]2, 2] holds nowhere", true, false, true, 2, 2, "[0, 10]", "[4, 6]", ""},
        {"window [0, 0]: q itself", true, true, true, 0, 0, "", "[4, 6[", "[4, 6["},
        {"window [0, 0[ holds nowhere", false, true, false, 0, 0, "[0, 10]", "[4, 6]", ""},
        {"pieces from several spans", false, true, true, 1, 2, "[0, 2] ]3, 6[ [7, 7] ]8, 10]",
         "[0, 0.5] [3, 4] [7, 7.5] [8, 9]", "[1, 2] [4, 6[ [9, 10]"},
        {"weak pieces from several spans", true, true, true, 1, 2, "[0, 2] ]3, 6[ [7, 7] ]8, 10]",
         "[0, 0.5] [3, 4] [7, 7.5] [8, 9]", "[1, 2] [4, 6] [9, 10]"},
        {"closed 0 over several spans", false, true, false, 0, 1, "[0, 2] ]3, 6[ [7, 7] ]8, 10]",
         "[0, 0.5] [3, 4] [7, 7.5] [8, 9]", "[0, 1.5[ [3, 5[ [7, 7.5] [8, 10["},
        {"q after the window's reach", false, true, true, 1, 2, "[0, 10]", "[9.5, 12]", ""},
        {"unbounded", false, true, true, 3, kUnbounded, "[0, 10]", "[4, 4]", "[7, 10]"},
        {"unbounded, open bound", false, false, true, 3, kUnbounded, "[0, 10]", "[4, 4]",
         "]7, 10]"},
        {"unbounded, p ends", false, true, true, 1, kUnbounded, "[0, 6[ [7, 9]", "[1, 2] [6.5, 8]",
         "[2, 6[ [8, 9]"},
        {"weak unbounded, p ends", true, true, true, 1, kUnbounded, "[0, 6[ [7, 9]",
         "[1, 2] [6.5, 8]", "[2, 6] [8, 9]"},
        {"unbounded 0 open", false, false, true, 0, kUnbounded, "]1, 4[", "[1, 1] [5, 6]",
         "]1, 4["},
        {"unbounded closed 0", false, true, true, 0, kUnbounded, "]1, 4[ [6, 8]", "[1, 1] [5, 6[",
         "[1, 4[ [5, 6["},
        {"weak unbounded closed 0 reads p as S", true, true, true, 0, kUnbounded, "]1, 4[",
         "[0, 1]", "[0, 4["},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases end at 10, so truth that would continue is cut there: q on [9.5, 12] with a =
        // 1 would first serve 10.5, and its expected list is empty.
        single_window(c, 10);
    }
}

// ---- windows growing step by step ---------------------------------------------------------------

TEST_F(SinceTest, ResultsCarriedAcrossWindowBoundaries) {
    struct Case {
        const char* name;
        bool weak;
        bool ac, bc;
        double a, b;
        const char* p;
        const char* q;
        bool closed_at_now; // operands (and so the node) know the current date itself
        std::vector<double> steps;
        const char* expected;
    };
    // The weak cases test p at the boundary itself. With q at 1, a = 1 and p false only at 5, WS
    // holds at 5 since p is needed on ]1, 5[, but at no later date, since 5 then lies inside the
    // run. A result true at the end of one window may therefore be carried on only if p holds at
    // that end. closed_at_now decides which of the two windows contains the date 5.
    const Case cases[] = {
        {"latch carries without a witness in reach",
         false,
         true,
         true,
         3,
         kUnbounded,
         "[0, 20]",
         "[4, 4]",
         true,
         {5, 8, 12, 20},
         "[7, 20]"},
        {"open bound: the witness serving only the next window",
         false,
         false,
         true,
         3,
         kUnbounded,
         "[0, 20]",
         "[4, 4]",
         true,
         {7, 10, 20},
         "]7, 20]"},
        {"open bound, latch",
         false,
         false,
         true,
         3,
         kUnbounded,
         "[0, 20]",
         "[4, 4]",
         true,
         {6, 9, 20},
         "]7, 20]"},
        {"latch stops where p stops",
         false,
         true,
         true,
         1,
         kUnbounded,
         "[0, 6[ ]6, 20]",
         "[1, 2]",
         true,
         {3, 6, 12},
         "[2, 6["},
        {"closed 0: q up to the boundary, p from it",
         false,
         true,
         true,
         0,
         kUnbounded,
         "[5, 10]",
         "[0, 5[",
         false,
         {5, 10},
         "[0, 5["},
        {"closed 0: witness at the boundary",
         false,
         true,
         true,
         0,
         kUnbounded,
         "]5, 10]",
         "[0, 5]",
         true,
         {5, 10},
         "[0, 10]"},
        {"closed 0: p carries across",
         false,
         true,
         true,
         0,
         kUnbounded,
         "]2, 8]",
         "[0, 3]",
         false,
         {2.5, 5, 10},
         "[0, 8]"},
        {"weak: p false at the boundary",
         true,
         true,
         true,
         1,
         kUnbounded,
         "[0, 5[ ]5, 10]",
         "[1, 1]",
         true,
         {5, 10},
         "[2, 5]"},
        {"weak: p false at an open boundary",
         true,
         true,
         true,
         1,
         kUnbounded,
         "[0, 5[ ]5, 10]",
         "[1, 1]",
         false,
         {5, 10},
         "[2, 5]"},
        {"weak: p true across",
         true,
         true,
         true,
         1,
         kUnbounded,
         "[0, 10]",
         "[1, 1]",
         true,
         {5, 10},
         "[2, 10]"},
        {"bounded", false, true, true, 1, 4, "[0, 10]", "[2, 3]", true, {4, 5, 6.5, 10}, "[3, 7]"},
        {"bounded, open at now",
         true,
         false,
         true,
         1,
         4,
         "[0, 10]",
         "[2, 3]",
         false,
         {4, 5, 6.5, 10},
         "]3, 7]"},
        {"closed 0", false, true, true, 0, 2, "]3, 9[", "[0, 3]", true, {1, 3, 4, 10}, "[0, 5]"},
        {"closed 0, open at now",
         false,
         true,
         true,
         0,
         2,
         "]3, 9[",
         "[0, 3]",
         false,
         {1, 3, 4, 10},
         "[0, 5]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Trimming is on, so elements released after one step can be gone by the next, and later
        // windows must get by with the carried result and what the node still marks as needed.
        engine.garbage = 1;
        const double back = c.b == kUnbounded ? c.a : c.b;
        FormulaNode* p = scripted_node(spans_of(c.p), 0, -back, true, 0, c.closed_at_now);
        FormulaNode* q = scripted_node(spans_of(c.q), 0, -back, true, 0, c.closed_at_now);
        FormulaNode* n = make_since(c.weak, c.ac, c.bc, p, q, c.a, c.b);
        add_hazard(n);
        prepare();
        set_origin(0);
        const Elem* first = nullptr;
        for (double t : c.steps) {
            step(t);
            // The list can stay empty for several steps, so the pointer is retried until a first
            // element exists, and is then kept for the identity check after the last step.
            if (!first) first = n->result.first;
        }
        EXPECT_EQ(show_node(*n), c.expected);
        // Results that continue across a boundary grow the element already in the list.
        if (list_length(n->result) == 1) {
            EXPECT_EQ(n->result.first, first);
        }
        engine_teardown();
        g_scripts.clear();
    }
}

// The unbounded window never ages a witness out, so q's list stays short only if a carried result
// releases the old ones. The first witness at 1 makes the node true from 1 + 2 = 3, or from 1 when
// the bound is 0, and p holds through the whole run, so the result stays a single span to 60.
TEST_F(SinceTest, CarriedResultsLetOldWitnessesGo) {
    // p holds throughout and q every other date: once the node holds, every later window is
    // established by carrying the result, and the witnesses behind it are trimmed away.
    std::string q_spans;
    // This writes 30 single-date spans, [1, 1] to [59, 59]. Keeping them all would far exceed the
    // limit of 2 checked after the last step.
    for (int k = 1; k < 60; k += 2)
        q_spans += "[" + std::to_string(k) + ", " + std::to_string(k) + "] ";
    struct Case {
        bool weak;
        bool closed;
        double x;
        const char* expected;
    };
    const Case cases[] = {
        {false, true, 2, "[3, 60]"}, {true, false, 2, "]3, 60]"}, {false, true, 0, "[1, 60]"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(window_text(c.weak, c.closed, true, c.x, kUnbounded));
        engine.garbage = 1;
        FormulaNode* p = scripted_node(spans_of("[0, 100]"), 0, 0, true, 0, true);
        FormulaNode* q = scripted_node(spans_of(q_spans.c_str()), 0, 0, true, 0, true);
        FormulaNode* n = make_since(c.weak, c.closed, true, p, q, c.x, kUnbounded);
        add_hazard(n);
        prepare();
        for (int t = 0; t <= 60; ++t) step(t);
        EXPECT_EQ(show_node(*n), c.expected);
        EXPECT_LE(list_length(q->result), 2);
        engine_teardown();
        g_scripts.clear();
    }
}

TEST_F(SinceTest, FirstEvaluationWaitsForBothOperands) {
    engine.garbage = 1;
    // q knows its values only 3 before now: unknown at the first step.
    FormulaNode* p = scripted_node(spans_of("[0, 20]"), 0, 0, true, 0, true);
    FormulaNode* q = scripted_node(spans_of("[1, 2] [5, 6]"), 0, 0, true, -3, true);
    FormulaNode* n = create_since_bounded(KIND_S, 1, 1, p, q, 1, 2);
    add_hazard(n);
    prepare();
    set_origin(0);
    // The first step is taken apart by hand so that the needed marks can be read before trimming
    // acts on them. Operands are evaluated before the node because it reads their known intervals
    // and lists. At date 1, q would be known only up to 1 - 3 = -2, which is before the origin, so
    // both q and the node stay unknown.
    apf_assign(engine.current_date, apf_from_double(1));
    p->eval(*p);
    q->eval(*q);
    n->eval(*n);
    EXPECT_EQ(q->known->lower_state, LOWER_EMPTY);
    EXPECT_EQ(n->known->lower_state, LOWER_EMPTY);
    EXPECT_TRUE(elem_list_is_empty(n->result));
    EXPECT_EQ(p->needed, p->result.first);
    EXPECT_EQ(q->needed, nullptr); // q's list is still empty
    trim_lists();
    apf_collect();
    // The node is known from the origin on (witnesses lie in the run), up to 2 before now.
    step(3);
    EXPECT_EQ(show(*n->known), "[0, 1]");
    EXPECT_TRUE(elem_list_is_empty(n->result));
    // At date 6, q is known to 3, so the node reaches 3 + 1 = 4 and its newest window is ]1, 4].
    // The known interval covers only the latest window, while the result list builds up: q on [1,
    // 2] with offsets 1 to 2 gives [2, 4].
    step(6);
    EXPECT_EQ(show(*n->known), "]1, 4]");
    EXPECT_EQ(show_node(*n), "[2, 4]");
    step(12);
    EXPECT_EQ(show(*n->known), "]4, 10]");
    EXPECT_EQ(show_node(*n), "[2, 4] [6, 8]");
    // q's consumed element is gone; p keeps the span it is still inside.
    EXPECT_EQ(show_node(*q), "[5, 6]");
    EXPECT_EQ(show_node(*p), "[0, 12]");
}

// p holds on [k, k + 0.5] and q at k + 0.25 for every k: a window reaching far back holds
// many witnesses, but each lies in a span of p that has ended, so none is read again and
// trimming gives them back. The operands keep a handful of elements whatever the window.
TEST_F(SinceTest, LongWindowsKeepOnlyTheWitnessesOfTheCurrentSpan) {
    std::vector<Span> ps, qs;
    for (int k = 0; k < 300; ++k) {
        ps.push_back({double(k), true, k + 0.5, true});
        qs.push_back({k + 0.25, true, k + 0.25, true});
    }
    for (bool weak : {false, true}) {
        for (double a : {0.0, 1.0}) {
            SCOPED_TRACE(window_text(weak, true, true, a, 1000));
            engine.garbage = 1;
            FormulaNode* p = scripted_node(ps, 0, 0, true, 0, true);
            FormulaNode* q = scripted_node(qs, 0, 0, true, 0, true);
            FormulaNode* n = make_since(weak, true, true, p, q, a, 1000);
            add_hazard(n);
            prepare();
            int longest = 0;
            for (int k = 0; k < 600; ++k) {
                step(k * 0.5);
                // The longest list is taken over all steps, because a list that grows for a while
                // and is trimmed later would look short at the end.
                longest = std::max({longest, list_length(p->result), list_length(q->result)});
            }
            EXPECT_LE(longest, 3);
            engine_teardown();
            g_scripts.clear();
        }
    }
}

// An empty q leaves no witness whatever the window. An empty p is paired only with a of 1 or 2,
// because with a closed 0 a date where q holds is its own witness and needs nothing from p. The
// known upper of 9 shows that windows keep advancing even with nothing to report.
TEST_F(SinceTest, EmptyOperandsLeaveTheNodeFalseWhileItsWindowAdvances) {
    struct Case {
        bool weak;
        bool ac;
        double a, b;
        bool p_empty, q_empty;
    };
    const Case cases[] = {
        {false, true, 1, 3, true, false},          {true, true, 1, 3, false, true},
        {false, true, 0, 3, false, true},          {false, true, 2, kUnbounded, true, false},
        {true, false, 2, kUnbounded, false, true}, {false, true, 0, kUnbounded, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(window_text(c.weak, c.ac, true, c.a, c.b));
        engine.garbage = 1;
        FormulaNode* p = scripted_node(spans_of(c.p_empty ? "" : "[0, 30]"), 0, 0, true, 0, true);
        FormulaNode* q = scripted_node(spans_of(c.q_empty ? "" : "[0, 30]"), 0, 0, true, 0, true);
        FormulaNode* n = make_since(c.weak, c.ac, true, p, q, c.a, c.b);
        add_hazard(n);
        prepare();
        for (double t : {0.0, 4.0, 9.0}) step(t);
        EXPECT_EQ(apf_to_double(n->known->upper), 9);
        EXPECT_TRUE(elem_list_is_empty(n->result));
        engine_teardown();
        g_scripts.clear();
    }
}

// ---- randomized differential check ----------------------------------------------------------

// Every date, bound and offset is a multiple of 1/4, so every bound of the result is one: the
// model is sampled at every multiple of 1/8 (each bound and the inside of each gap). Witness
// dates are searched on the 1/16 grid and the runs of the left operand checked on the 1/32 grid,
// which is exact for sets whose bounds lie on the coarser grids. An operand is false before the
// first date it knows; witnesses lie in the run (from the origin, 0, on).
int cell(double t) {
    return static_cast<int>(std::floor((t - kLow) * kFine + 0.5));
}

// This is the model's own record of an operand, filled by the test alongside the engine. An
// operand is described either by its spans or by its samples, and the first known date is captured
// while the run goes on.
struct Operand {
    bool proposition = false;
    std::vector<Span> spans;
    std::vector<std::pair<double, int>> samples; // proposition: (date, truth) per step
    double known_from = 0;                       // first date known
    bool known_from_closed = true;
    bool known = false;

    std::vector<char> cells() const {
        std::vector<char> out(kCells, 0);
        auto fill = [&](double lo, bool lo_closed, double hi, bool hi_closed) {
            for (int i = std::max(cell(lo), 0); i < kCells && i <= cell(hi); ++i) {
                double t = kLow + static_cast<double>(i) / kFine;
                if ((lo_closed ? t >= lo : t > lo) && (hi_closed ? t <= hi : t < hi)) out[i] = 1;
            }
        };
        if (!proposition) {
            for (const Span& s : spans) fill(s.lo, s.lo_closed, s.hi, s.hi_closed);
        } else {
            // A sampled value holds from its own date up to, but not including, the next sample;
            // the last one is extended to kHigh. Samples of 1 at 0, 0 at 0.5 and 1 at 1.25 give
            // [0, 0.5[ and [1.25, kHigh].
            for (size_t k = 0; k < samples.size(); ++k) {
                if (!samples[k].second) continue;
                bool last = k + 1 == samples.size();
                fill(samples[k].first, true, last ? kHigh : samples[k + 1].first, last);
            }
        }
        // A script can be true before the operand is known, which the node never sees, so those
        // cells are cleared whatever the spans say.
        for (int i = 0; i < kCells; ++i) {
            double t = kLow + static_cast<double>(i) / kFine;
            if (known_from_closed ? t < known_from : t <= known_from) out[i] = 0;
        }
        return out;
    }
};

std::string describe(const Operand& op) {
    std::string s = "known from " + std::string(op.known_from_closed ? "[" : "]") +
                    fmt_bound(op.known_from) + ":";
    if (op.proposition) {
        for (const auto& sample : op.samples)
            s += " " + fmt_bound(sample.first) + "=" + std::to_string(sample.second);
        return s;
    }
    for (const Span& sp : op.spans)
        s += std::string(" ") + (sp.lo_closed ? "[" : "]") + fmt_bound(sp.lo) + ", " +
             fmt_bound(sp.hi) + (sp.hi_closed ? "]" : "[");
    return s;
}

struct Model {
    bool weak; // p need not hold at the date itself
    bool ac, bc;
    double a, b;                  // b = kUnbounded for an unbounded window
    std::vector<int> q_even;      // q_even[i]: true q dates on the 1/16 grid among cells 0 .. i - 1
    std::vector<int> last_p_fail; // last cell at or before i where p is false (-1: none)

    Model(const Operand& p_op, const Operand& q_op, bool weak_, bool ac_, bool bc_, double a_,
          double b_)
        : ac(ac_), bc(bc_), a(a_), b(b_), q_even(kCells + 1, 0), last_p_fail(kCells) {
        // A window opening with a closed 0 reads p as S does.
        weak = weak_ && !(a == 0 && ac);
        std::vector<char> p = p_op.cells();
        std::vector<char> q = q_op.cells();
        // Running totals let holds count the witnesses in a range of cells with one subtraction.
        // Only even cells count, which leaves an odd cell after every witness where p can still be
        // checked: for q on ]5, 6] at t = 5.125 with an open 0, the witness is 5.0625 and p is
        // read at 5.09375.
        for (int i = 0; i < kCells; ++i) q_even[i + 1] = q_even[i] + (i % 2 == 0 && q[i] ? 1 : 0);
        for (int i = 0; i < kCells; ++i)
            last_p_fail[i] = p[i] ? (i > 0 ? last_p_fail[i - 1] : -1) : i;
    }
    // Narrows the range of cells where a witness may lie, then asks whether q is true at one of
    // them. For S[1,4] with q on [2, 3] and p true throughout, t = 7 searches 3 to 6 and finds 3,
    // while t = 7.125 starts at 3.125 and finds none. An open end moves the range in by one cell.
    bool holds(double t) const {
        const int it = cell(t);
        // Offsets d within the window, read as an interval: [2, 2[ admits none.
        if (b != kUnbounded && (b < a || (b == a && !(ac && bc)))) return false;
        int hi = cell(t - a) - (ac ? 0 : 1);
        int lo = b == kUnbounded ? 0 : cell(t - b) + (bc ? 0 : 1);
        // p on ]t', t] (S) or ]t', t[ (WS): every cell after the witness up to the date.
        const int fail = weak ? (it > 0 ? last_p_fail[it - 1] : -1) : last_p_fail[it];
        // The last failing cell of p is itself allowed as a witness, since p is needed only after
        // it. With p on ]3, 10] and t = 4, p last fails at 3, and a witness at 3 still counts.
        // cell(0) keeps out witnesses from before the origin.
        lo = std::max({lo, fail, cell(0)});
        hi = std::min(hi, kCells - 1);
        if (lo > hi) return false;
        return q_even[hi + 1] - q_even[lo] > 0;
    }
};

std::vector<Span> random_spans(std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<Span> spans;
    double t = -0.5 + 0.25 * pick(4);
    bool last_hi_closed = true;
    const int gap_scale = 1 + pick(8); // sparse or dense operands
    const int length_scale = 1 + pick(3) * 8;
    for (;;) {
        // A touching span starts at the open end of the previous one and is open itself, leaving a
        // single false date, as in [1, 2[ ]2, 3]. Otherwise the gap is at least 0.25. Either way
        // neighbouring spans never join, so each script is already in its shortest form.
        bool touch = !spans.empty() && !last_hi_closed && pick(4) == 0;
        if (!touch) t += 0.25 * (1 + pick(4 * gap_scale));
        if (t > 24) break;
        Span s{t, !touch && pick(2) == 0, t, true};
        // A touching span must not become a single closed date, because it would fill the hole and
        // merge with the span before it.
        if (!touch && pick(5) == 0) { // a single date
            s.lo_closed = true;
        } else {
            s.hi = t + 0.25 * (1 + pick(4 * length_scale));
            s.hi_closed = pick(2) == 0;
        }
        spans.push_back(s);
        t = s.hi;
        last_hi_closed = s.hi_closed;
    }
    return spans;
}

TEST_F(SinceTest, MatchesThePointSetModel) {
    // One generator with a fixed seed feeds all trials, so adding or removing a draw anywhere
    // changes every trial after it and can shift the totals checked at the end.
    std::mt19937 rng(20261216);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int counts[6] = {};
    int non_empty = 0;
    const eval_fn evaluators[6] = {
        eval_since,           eval_weak_since,           eval_since_to_zero,
        eval_since_unbounded, eval_weak_since_unbounded, eval_since_unbounded_zero};
    for (int trial = 0; trial < 1500; ++trial) {
        const bool weak = pick(2) == 0;
        const bool unbounded = pick(2) == 0;
        // A closed 0 a third of the time (the zero evaluators), else 0 open or a > 0.
        double a = pick(3) == 0 ? 0.0 : 0.25 * pick(9);
        bool ac = a == 0.0 ? pick(3) != 0 : pick(2) == 0;
        // The width runs from 0 to 3 in quarters. A width of 0 is kept on purpose in the mix: with
        // both ends closed it is a single offset, and otherwise the window admits none.
        double b = unbounded ? kUnbounded : a + 0.25 * pick(13);
        bool bc = pick(2) == 0;
        engine.garbage = static_cast<uint8_t>(pick(2));
        engine.compact_mode = pick(2);
        SCOPED_TRACE("trial " + std::to_string(trial) + " " + window_text(weak, ac, bc, a, b) +
                     " garbage " + std::to_string(engine.garbage) + " compact " +
                     std::to_string(engine.compact_mode));

        Operand ops[2];
        FormulaNode* nodes[2] = {nullptr, nullptr};
        // Sometimes one node is both operands (p S p).
        const bool shared = pick(10) == 0;
        const int distinct = shared ? 1 : 2;
        for (int k = 0; k < distinct; ++k) {
            if (pick(6) == 0) { // a sampled proposition
                ops[k].proposition = true;
                // The second argument is the slot in engine.propositions, which must be the k the
                // loop below writes to.
                nodes[k] = prop(k == 0 ? "p" : "q", k);
                continue;
            }
            ops[k].spans = random_spans(rng);
            // Known from before the origin, from it, or only later.
            nodes[k] = scripted_node(ops[k].spans, 0, 0.25 * (pick(5) - 2), pick(2) == 0,
                                     -0.25 * pick(6), pick(2) == 0);
        }
        if (shared) nodes[1] = nodes[0];
        FormulaNode* n = make_since(weak, ac, bc, nodes[0], nodes[1], a, b);
        for (int k = 0; k < 6; ++k)
            if (n->eval == evaluators[k]) ++counts[k];
        add_hazard(n);
        prepare();

        double first_lower = 0;
        int first_state = -1;
        double t = 0;
        while (t < 26) {
            int truth[2] = {pick(2), pick(2)};
            for (int k = 0; k < distinct; ++k) {
                if (!ops[k].proposition) continue;
                // The value must be in place before step evaluates the proposition, and the sample
                // is recorded under the same date so the model sees what the engine saw.
                engine.propositions[k] = truth[k];
                ops[k].samples.emplace_back(t, truth[k]);
            }
            step(t);
            ASSERT_TRUE(elem_list_is_empty(pending_list()));
            for (int k = 0; k < distinct; ++k) {
                // The known interval moves on to the newest window at each step, so the operand's
                // first known date has to be caught the first time it is not empty. The same goes
                // for the node's own lower bound below.
                if (ops[k].known || nodes[k]->known->lower_state == LOWER_EMPTY) continue;
                ops[k].known = true;
                ops[k].known_from = apf_to_double(nodes[k]->known->lower);
                ops[k].known_from_closed = nodes[k]->known->lower_state == LOWER_CLOSED;
            }
            if (first_state < 0 && n->known->lower_state != LOWER_EMPTY) {
                first_lower = apf_to_double(n->known->lower);
                first_state = n->known->lower_state;
            }
            t += 0.25 * (1 + pick(8));
        }
        if (first_state < 0) { // the window never opened (operands knowing too little)
            engine_teardown();
            g_scripts.clear();
            continue;
        }
        const double last_upper = apf_to_double(n->known->upper);
        const bool last_closed = n->known->upper_closed != 0;

        // The copy waits until the run is over, so that it includes the samples and the first
        // known date gathered for the shared node.
        if (shared) ops[1] = ops[0];
        Model m(ops[0], ops[1], weak, ac, bc, a, b);
        std::string expected =
            expected_list(m, first_lower, first_state == LOWER_CLOSED, last_upper, last_closed);
        ASSERT_EQ(show_node(*n), expected)
            << "p " << describe(ops[0]) << "\nq " << describe(ops[1]);
        if (!expected.empty()) ++non_empty;
        engine_teardown();
        g_scripts.clear();
    }
    // The minimums guard against a generator change that quietly stops reaching an evaluator. A
    // closed 0 comes up with chance 11/27 * 2/3, about 0.27, so each zero evaluator expects about
    // 200 of the 1500 trials and each general one about 270. Trials skipped above are counted too,
    // since counting happens at construction.
    for (int k = 0; k < 6; ++k) EXPECT_GT(counts[k], 100) << "evaluator " << k;
    // Comparing empty lists proves little, so a good share of the trials must produce some truth.
    EXPECT_GT(non_empty, 700);
}

} // namespace
} // namespace pelidor::test
