// Boolean connectives: the immediate forms over sampled propositions, the delayed forms on the
// documented examples, and a randomized differential check of the delayed forms against a
// point-set model over random operand spans with random closedness, windows that grow step by
// step (operands knowing more or less than the connective), shared operands and trimming.
#include "monitor/engine/atoms_test_support.hpp"

#include <random>

namespace pelidor::test {
namespace {

using BooleanTest = RunFixture;

// ---- immediate forms --------------------------------------------------------------------------

TEST_F(BooleanTest, ImmediateConnectivesRecordTheirValueAtEachStep) {
    // p and q sampled at dates 1..6.
    const int ps[] = {1, 1, 0, 0, 1, 1};
    const int qs[] = {0, 1, 1, 0, 0, 1};
    struct Case {
        const char* name;
        int code; // 0 for the negation of p
        const char* expected;
    };
    // A value recorded at one step holds until the next step changes it. p is 0 at dates 3 and 4
    // and 1 again at 5, so its negation is [3, 5[. A truth first seen at the last step is a single
    // date: p and q both hold at 2 and at 6, giving [2, 3[ [6, 6].
    const Case cases[] = {
        {"not p", 0, "[3, 5["},
        {"p or q", KIND_OR, "[1, 4[ [5, 6]"},
        {"p and q", KIND_AND, "[2, 3[ [6, 6]"},
        {"p implies q", KIND_IMPLIES, "[2, 5[ [6, 6]"},
    };
    for (int compact : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (compact ? " compact" : ""));
            engine.compact_mode = compact;
            FormulaNode* p = prop("p", 0);
            FormulaNode* q = prop("q", 1);
            FormulaNode* n = c.code ? create_bool(p, q, c.code) : create_not(p);
            EXPECT_EQ(n->delayed, 0);
            n->list_required = 1; // hazard roots keep their list
            add_hazard(n);
            prepare();
            for (int i = 0; i < 6; ++i) {
                engine.propositions[0] = ps[i];
                engine.propositions[1] = qs[i];
                step(i + 1);
            }
            EXPECT_EQ(show_node(*n), c.expected);
            // The known interval covers only the latest step, from just after date 5 to date 6,
            // while the result list has gathered the whole run.
            EXPECT_EQ(show(*n->known), "]5, 6]");
            // Operands nobody reads as a list keep none in compact mode.
            EXPECT_EQ(list_length(p->result), compact ? 0 : 2);
            engine_teardown();
        }
    }
}

// Event propositions are delayed: their parents read single dates from their lists.
TEST_F(BooleanTest, ConnectivesOverEventPropositions) {
    // e (event) and q sampled at dates 1..5.
    const int es[] = {1, 1, 0, 1, 0};
    const int qs[] = {0, 1, 1, 1, 0};
    struct Case {
        const char* name;
        int code; // 0 for the negation of e
        const char* expected;
    };
    // e holds only at the single dates 1, 2 and 4. Its negation therefore has open ends around
    // each of them, and the pieces from the windows ending at 3 and 4 merge into ]2, 4[. The
    // implication fails only at date 1, where e holds and q does not; at 2 and 4 q holds as well.
    const Case cases[] = {
        {"not e", 0, "]1, 2[ ]2, 4[ ]4, 5]"},
        {"e or q", KIND_OR, "[1, 1] [2, 5["},
        {"e and q", KIND_AND, "[2, 2] [4, 4]"},
        {"e implies q", KIND_IMPLIES, "]1, 5]"},
    };
    for (int garbage : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (garbage ? " garbage" : ""));
            engine.garbage = static_cast<uint8_t>(garbage);
            FormulaNode* e = create_proposition("e", 0, "^");
            FormulaNode* q = prop("q", 1);
            FormulaNode* n = c.code ? create_bool(e, q, c.code) : create_not(e);
            EXPECT_EQ(n->delayed, 1);
            add_hazard(n);
            prepare();
            for (int i = 0; i < 5; ++i) {
                engine.propositions[0] = es[i];
                engine.propositions[1] = qs[i];
                step(i + 1);
            }
            EXPECT_EQ(show_node(*n), c.expected);
            // Delayed here means that operands are read through their lists. The window still
            // reaches the current date 5.
            EXPECT_EQ(show(*n->known), "]4, 5]");
            engine_teardown();
        }
    }
}

// ---- delayed forms: documented cases ------------------------------------------------------------

struct DelayedCase {
    const char* name;
    int code; // 0: negation of the left operand
    // A span reads lower bound, closed flag, upper bound, closed flag, so {2, false, 4, true} is
    // ]2, 4]. Negation uses only the left list.
    std::vector<Span> left, right;
    const char* expected; // within the single window [0, 5]
};

TEST_F(BooleanTest, DelayedConnectivesOnDocumentedCases) {
    // In the last case the left operand's gaps within [0, 5] are [0, 1[, ]2, 3] and [4, 5]. The
    // right span [1.5, 3.5] starts before the second gap and contains it, so that gap is skipped
    // and three pieces remain. For the negation of ]0, 1], date 0 is outside the open start, which
    // leaves the single date [0, 0] before ]1, 5].
    const DelayedCase cases[] = {
        {"not of [2, 3]", 0, {{2, true, 3, true}}, {}, "[0, 2[ ]3, 5]"},
        {"not of nothing in the window", 0, {{6, true, 7, true}}, {}, "[0, 5]"},
        {"not of everything", 0, {{-1, true, 9, true}}, {}, ""},
        {"not of an open start at the window's start",
         0,
         {{0, false, 1, true}},
         {},
         "[0, 0] ]1, 5]"},
        {"or of [0, 2] and ]2, 4]", KIND_OR, {{0, true, 2, true}}, {{2, false, 4, true}}, "[0, 4]"},
        {"or of touching open ends",
         KIND_OR,
         {{0, true, 2, false}},
         {{2, false, 4, true}},
         "[0, 2[ ]2, 4]"},
        {"or of nested spans",
         KIND_OR,
         {{0, true, 4, true}},
         {{1, true, 2, true}, {3, true, 5, true}},
         "[0, 5]"},
        {"and of [0, 2] and [2, 4]",
         KIND_AND,
         {{0, true, 2, true}},
         {{2, true, 4, true}},
         "[2, 2]"},
        {"and of [0, 2[ and [2, 4]", KIND_AND, {{0, true, 2, false}}, {{2, true, 4, true}}, ""},
        {"and across several spans",
         KIND_AND,
         {{0, true, 3, true}, {4, false, 6, true}},
         {{1, false, 4.5, false}},
         "]1, 3] ]4, 4.5["},
        {"implies with the left true on the whole window",
         KIND_IMPLIES,
         {{-1, true, 8, true}},
         {{1, true, 2, false}, {3, false, 4, true}},
         "[1, 2[ ]3, 4]"},
        {"implies with the left false on the whole window",
         KIND_IMPLIES,
         {},
         {{1, true, 2, true}},
         "[0, 5]"},
        {"implies with gaps and right spans",
         KIND_IMPLIES,
         {{1, true, 2, true}, {3, false, 4, false}},
         {{1.5, true, 3.5, true}},
         "[0, 1[ [1.5, 3.5] [4, 5]"},
    };
    for (const DelayedCase& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* a = scripted_node(c.left, 0, 0, true, 0, true);
        FormulaNode* b = scripted_node(c.right, 0, 0, true, 0, true);
        FormulaNode* n = c.code ? create_bool(a, b, c.code) : create_not(a);
        EXPECT_EQ(n->delayed, 1);
        add_hazard(n);
        prepare();
        // With the origin set to 0 beforehand, the single step at 5 evaluates all of [0, 5] in one
        // window, so these cases never resume from a cursor left by an earlier step.
        set_origin(0);
        step(5);
        EXPECT_EQ(show(*n->known), "[0, 5]");
        EXPECT_EQ(show_node(*n), c.expected);
        engine_teardown();
        g_scripts.clear();
    }
}

// ---- delayed forms: randomized differential check -----------------------------------------------

// Dates are multiples of 0.5, so every bound is one and testing at every multiple of 0.25
// visits each bound and the inside of every gap between bounds.
struct Operand {
    bool proposition = false;
    std::vector<Span> spans;                     // scripted operand
    std::vector<std::pair<double, int>> samples; // proposition: (date, truth) per step
    // This is the reference answer for one date, computed straight from the spans or samples
    // without using the engine's lists.
    bool holds(double t) const {
        if (!proposition) {
            for (const Span& s : spans) {
                bool after = s.lo_closed ? t >= s.lo : t > s.lo;
                bool before = s.hi_closed ? t <= s.hi : t < s.hi;
                if (after && before) return true;
            }
            return false;
        }
        // Samples are stored in date order, so the last one at or before t wins. Before the first
        // sample the proposition counts as false.
        int v = 0;
        for (auto& [d, x] : samples)
            if (d <= t) v = x;
        return v != 0;
    }
};

std::vector<Span> random_spans(std::mt19937& rng) {
    // The output of mt19937 is fixed by the standard while the library distributions are not, so
    // taking a remainder gives the same draw with every standard library.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<Span> spans;
    double t = -1.0 + 0.5 * pick(3);
    bool last_hi_closed = true;
    for (;;) {
        // A touching span starts at the date where the previous one ended open, leaving out just
        // that date, as in [1, 2[ ]2, 3]. After a closed end t must move on by at least 0.5,
        // otherwise the two spans would be one.
        bool touch = !spans.empty() && !last_hi_closed && pick(4) == 0;
        if (!touch) t += 0.5 * (1 + pick(5));
        if (t > 24) break;
        Span s{t, !touch && pick(2) == 0, t, true};
        // A touching span may not be a single date: closing it at the shared bound would join it
        // to its neighbour and break the maximal form that operand lists are given in.
        if (!touch && pick(4) == 0) { // a single date
            s.lo_closed = true;
        } else {
            s.hi = t + 0.5 * (1 + pick(6));
            s.hi_closed = pick(2) == 0;
        }
        spans.push_back(s);
        t = s.hi;
        last_hi_closed = s.hi_closed;
    }
    return spans;
}

bool list_holds(const ElemList& l, double t) {
    // Bounds are multiples of 0.5, which a double holds exactly, so these comparisons need no
    // tolerance.
    for (const Elem* e = l.first; e; e = e->next) {
        double lo = apf_to_double(e->lower), hi = apf_to_double(e->upper);
        bool after = e->lower_state == LOWER_CLOSED ? t >= lo : t > lo;
        bool before = e->upper_closed ? t <= hi : t < hi;
        if (after && before) return true;
    }
    return false;
}

// Ordered, non-empty, disjoint, and maximal: neighbours never touch at a closed bound.
void expect_canonical(const ElemList& l) {
    for (const Elem* e = l.first; e; e = e->next) {
        int c = apf_compare(e->lower, e->upper);
        EXPECT_TRUE(c == APF_LESS ||
                    (c == APF_EQUAL && e->lower_state == LOWER_CLOSED && e->upper_closed))
            << show(*e);
        if (!e->next) continue;
        // Two spans may share a bound only if both are open there: [0, 2[ ]2, 4] is right, but [0,
        // 2[ [2, 4] should have been merged. The point-by-point check cannot see this, since both
        // halves cover the same dates as the merged span.
        int d = apf_compare(e->upper, e->next->lower);
        EXPECT_TRUE(d == APF_LESS ||
                    (d == APF_EQUAL && !e->upper_closed && e->next->lower_state == LOWER_OPEN))
            << show(*e) << " then " << show(*e->next);
    }
}

// Each trial builds random operands, runs the connective over growing windows, then compares its
// accumulated list with the model at every quarter date. The trial number selects the connective
// in turn, and garbage and compact mode are drawn afresh, since neither may change the result.
TEST_F(BooleanTest, DelayedConnectivesMatchThePointSetModel) {
    std::mt19937 rng(20261216);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int codes[] = {0, KIND_OR, KIND_AND, KIND_IMPLIES};
    int checked_points = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const int code = codes[trial % 4];
        SCOPED_TRACE("trial " + std::to_string(trial) + " code " + std::to_string(code));
        engine.garbage = static_cast<uint8_t>(pick(2));
        engine.compact_mode = pick(2);

        // Operands: scripted spans known up to now + an offset, or a proposition; the right
        // operand is sometimes the left one itself.
        Operand model[2];
        FormulaNode* nodes[2] = {nullptr, nullptr};
        for (int k = 0; k < 2; ++k) {
            if (k == 1 && pick(8) == 0) {
                // With a shared operand both cursors of the connective walk the same list, so
                // elements must survive until the slower cursor has passed them.
                model[1] = model[0];
                nodes[1] = nodes[0];
                break;
            }
            if (k == 1 && pick(4) == 0) {
                model[k].proposition = true;
                nodes[k] = prop("p", 0);
                continue;
            }
            model[k].spans = random_spans(rng);
            nodes[k] = scripted_node(model[k].spans, 0, 0.5 * pick(2), pick(2) == 0, -0.5 * pick(3),
                                     pick(2) == 0);
        }
        if (!nodes[0]->delayed && !nodes[1]->delayed) continue;
        FormulaNode* n = code ? create_bool(nodes[0], nodes[1], code) : create_not(nodes[0]);
        ASSERT_EQ(n->delayed, 1);
        add_hazard(n);
        prepare();

        // Steps at random dates; the first one is the origin.
        double first_lower = 0;
        int first_state = -1;
        double t = 0;
        while (t < 22) {
            int truth = pick(2);
            if (engine.propositions) engine.propositions[0] = truth;
            for (Operand& m : model)
                if (m.proposition) m.samples.emplace_back(t, truth);
            step(t);
            // The node's known interval is replaced as steps go on, so the first non-empty lower
            // bound has to be saved here. With the upper bound read after the last step it
            // delimits everything the connective has decided.
            if (first_state < 0 && n->known->lower_state != LOWER_EMPTY) {
                first_lower = apf_to_double(n->known->lower);
                first_state = n->known->lower_state;
            }
            t += 0.5 * (1 + pick(4));
        }
        ASSERT_GE(first_state, 0);
        const double last_upper = apf_to_double(n->known->upper);
        const bool last_closed = n->known->upper_closed != 0;

        expect_canonical(n->result);
        // The range goes beyond the known dates on both sides. The model expects false there, so a
        // span appended outside the windows fails too.
        for (double x = -1.5; x <= 25; x += 0.25) {
            bool known = (first_state == LOWER_CLOSED ? x >= first_lower : x > first_lower) &&
                         (last_closed ? x <= last_upper : x < last_upper);
            bool a = model[0].holds(x), b = model[1].holds(x);
            bool expected = false;
            switch (code) {
            case 0:
                expected = !a;
                break;
            case KIND_OR:
                expected = a || b;
                break;
            case KIND_AND:
                expected = a && b;
                break;
            default:
                expected = !a || b;
                break;
            }
            expected = known && expected;
            ASSERT_EQ(list_holds(n->result, x), expected)
                << "at " << x << ": " << show_node(*n) << " known from " << first_lower;
            ++checked_points;
        }
        engine_teardown();
        g_scripts.clear();
    }
    // This keeps the test from passing with hardly any work done. A completed trial checks 107
    // dates, from -1.5 to 25 by 0.25, so at least 94 of the 400 trials must run to the end.
    EXPECT_GT(checked_points, 10000);
}

} // namespace
} // namespace pelidor::test
