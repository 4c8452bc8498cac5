// Window operators F, E, P, G and B: the documented examples, calculus intervals, the first
// evaluation over an unknown operand, needed marks under trimming, and a randomized comparison
// with a point-set model of each operator's meaning over scripted operands revealed step by step.
#include "monitor/engine/atoms_test_support.hpp"
#include "monitor/engine/tick_grid_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace pelidor::test {
namespace {

// A proposition-like scripted operand: calculus interval [0, 0] closed.
FormulaNode* operand(std::vector<Span> spans) {
    return scripted_node(std::move(spans), 0, 0, true, 0, true);
}

// P as the grammar hands it over: written [c, d] becomes the window [-d, -c], each flag staying
// with its bound.
FormulaNode* create_past(FormulaNode* op, uint8_t lower_closed, uint8_t upper_closed, double c,
                         double d) {
    return create_offset(op, KIND_PAST, upper_closed, lower_closed, -d, -c);
}

using WindowTest = RunFixture;

// ---- documented examples ------------------------------------------------------------------------

TEST_F(WindowTest, ExamplesOverOneOperandInterval) {
    struct Case {
        const char* name;
        Span phi;
        int code;
        uint8_t lc, uc;
        double a, b;
        const char* expected;
    } cases[] = {
        {"F[2,4]", {10, true, 11, true}, KIND_F, 1, 1, 2, 4, "[6, 9]"},
        {"F]2,4]", {10, true, 11, true}, KIND_F, 0, 1, 2, 4, "[6, 9["},
        {"F[2,4[", {10, true, 11, true}, KIND_F, 1, 0, 2, 4, "]6, 9]"},
        {"E[2,4]", {10, true, 11, true}, KIND_E, 1, 1, 2, 4, "[6, 9]"},
        {"F[0,0] reproduces", {10, false, 11, true}, KIND_F, 1, 1, 0, 0, "]10, 11]"},
        {"F over a single date", {10, true, 10, true}, KIND_F, 1, 1, 2, 4, "[6, 8]"},
        {"G[2,4]", {10, true, 20, true}, KIND_G, 1, 1, 2, 4, "[8, 16]"},
        {"G]2,4[ over ]10,20[", {10, false, 20, false}, KIND_G, 0, 0, 2, 4, "[8, 16]"},
        {"G[2,4] over ]10,20[", {10, false, 20, false}, KIND_G, 1, 1, 2, 4, "]8, 16["},
        {"G shorter than the window", {10, true, 11, true}, KIND_G, 1, 1, 2, 4, ""},
        {"G as long as the window", {10, true, 12, true}, KIND_G, 1, 1, 2, 4, "[8, 8]"},
        {"G[0,0] reproduces", {10, true, 11, false}, KIND_G, 1, 1, 0, 0, "[10, 11["},
        // No offset satisfies these windows: F never holds, G holds everywhere it is known.
        {"F[4,2]", {10, true, 11, true}, KIND_F, 1, 1, 4, 2, ""},
        {"F[2,2[", {10, true, 11, true}, KIND_F, 1, 0, 2, 2, ""},
        {"G[2,2[", {10, true, 11, true}, KIND_G, 1, 0, 2, 2, "[-2, 28]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* f = create_offset(operand({c.phi}), c.code, c.lc, c.uc, c.a, c.b);
        EXPECT_EQ(run(f, {0, 5, 10, 11, 12, 19, 30}), c.expected);
        engine_teardown();
        g_scripts.clear();
    }
}

TEST_F(WindowTest, PastIsTheWindowOverReflectedOffsets) {
    struct Case {
        uint8_t lc, uc;
        double c, d;
        const char* expected;
    } cases[] = {
        {1, 1, 1, 3, "[11, 14]"},
        {0, 1, 1, 3, "]11, 14]"},
        {1, 0, 1, 3, "[11, 14["},
        {1, 1, 0, 0, "[10, 11]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        FormulaNode* p = create_past(operand({{10, true, 11, true}}), c.lc, c.uc, c.c, c.d);
        EXPECT_EQ(p->eval, eval_window);
        EXPECT_EQ(run(p, {0, 4, 10, 10.5, 13, 20}), c.expected);
        engine_teardown();
        g_scripts.clear();
    }
}

TEST_F(WindowTest, BeforeHoldsFromTheFirstSightingOnAndGrowsInPlace) {
    struct Case {
        uint8_t closed;
        double x;
        Span first;
        const char* after_12;
        const char* after_30;
    } cases[] = {
        {1, 2, {10, true, 11, true}, "[8, 10]", "[8, 28]"},
        {0, 2, {10, true, 11, true}, "]8, 10]", "]8, 28]"},
        {1, 2, {10, false, 11, true}, "]8, 10]", "]8, 28]"},
        {1, -1, {10, true, 11, true}, "[11, 13]", "[11, 31]"},
        {1, 0, {0, true, 0, true}, "[0, 12]", "[0, 30]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after_30);
        FormulaNode* b = create_before(c.closed, operand({c.first, {15, true, 16, false}}), c.x);
        add_hazard(b);
        prepare();
        for (double t : {0.0, 4.0, 9.0, 12.0}) step(t);
        EXPECT_EQ(show_node(*b), c.after_12);
        Elem* held = b->result.first;
        for (double t : {14.0, 15.5, 20.0, 30.0}) step(t);
        EXPECT_EQ(show_node(*b), c.after_30); // one element, the same one: a later interval
        EXPECT_EQ(b->result.first, held);     // of the operand changes nothing
        engine_teardown();
        g_scripts.clear();
    }
}

TEST_F(WindowTest, BeforeStaysEmptyWhileTheOperandNeverHeld) {
    FormulaNode* b = create_before(1, operand({}), 2);
    EXPECT_EQ(run(b, {0, 3, 9}), "");
    EXPECT_EQ(show(*b->known), "]1, 7]");
}

TEST_F(WindowTest, OverASampledPropositionInCompactMode) {
    // p is sampled true at 2, 3, 4 and 7: it holds on [2, 5[ and [7, 8[.
    engine.garbage = 1;
    engine.compact_mode = 1;
    FormulaNode* p = prop("p", 0);
    struct Case {
        FormulaNode* node;
        const char* expected;
        const char* known;
    } cases[] = {
        {create_offset(p, KIND_F, 1, 1, 1, 2), "[0, 4[ [5, 7[", "]7, 8]"},
        {create_offset(p, KIND_G, 1, 1, 0, 2), "[2, 3[", "]7, 8]"},
        {create_past(p, 1, 1, 0, 1), "[2, 6[ [7, 9[", "]9, 10]"},
        {create_before(1, p, 1), "[1, 9]", "]8, 9]"},
    };
    for (const Case& c : cases) add_hazard(c.node);
    prepare();
    const int values[] = {0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0};
    for (int t = 0; t <= 10; ++t) {
        engine.propositions[0] = values[t];
        step(t);
    }
    for (const Case& c : cases) {
        EXPECT_EQ(show_node(*c.node), c.expected);
        EXPECT_EQ(show(*c.node->known), c.known);
    }
}

// ---- calculus intervals -------------------------------------------------------------------------

TEST_F(WindowTest, CalculusIntervals) {
    struct Case {
        const char* name;
        double l;
        bool lc;
        double u;
        bool uc;  // operand's interval
        int code; // KIND_F, KIND_PAST (written window) or -1 for B
        uint8_t lo_closed, hi_closed;
        double a, b;
        const char* expected;
    } cases[] = {
        {"F[2,4] p", 0, true, 0, true, KIND_F, 1, 1, 2, 4, "[-2, -4]"},
        {"F]2,4[ p", 0, true, 0, true, KIND_F, 0, 0, 2, 4, "[-2, -4]"},
        {"F[2,4] open operand", 0, false, 0, false, KIND_F, 1, 1, 2, 4, "]-2, -4["},
        {"F]2,4[ open operand", 0, false, 0, false, KIND_F, 0, 0, 2, 4, "[-2, -4]"},
        // P reads only the dates of the run: known from the origin when its operand is, else
        // from where its whole window is known.
        {"P[1,3] p", 0, true, 0, true, KIND_PAST, 1, 1, 1, 3, "[0, 1]"},
        {"P[1,3] of an operand known earlier", -8, true, 0, true, KIND_PAST, 1, 1, 1, 3, "[-5, 1]"},
        {"P[1,3] of an operand known later", 1, true, 0, true, KIND_PAST, 1, 1, 1, 3, "[4, 1]"},
        {"P[1,3] of an open operand", 0, false, 0, true, KIND_PAST, 1, 1, 1, 3, "]3, 1]"},
        {"G[1,5] of [0,-3]", 0, true, -3, true, KIND_G, 1, 1, 1, 5, "[-1, -8]"},
        {"B 2 closed", 0, true, 0, true, -1, 1, 1, 2, 2, "[-2, -2]"},
        {"B 2 open", 0, true, 0, true, -1, 0, 0, 2, 2, "]-2, -2]"},
        {"B -1 closed", 0, true, -3, true, -1, 1, 1, -1, -1, "[0, -2]"},
        {"B 2 closed of ]-1, 0]", -1, false, 0, true, -1, 1, 1, 2, 2, "]-3, -2]"},
        // B depends on every earlier date: over an operand known after the origin, never known.
        {"B 2 closed, open operand", 0, false, 0, false, -1, 1, 1, 2, 2, "empty"},
        {"B -1 closed of [1,-3]", 1, true, -3, true, -1, 1, 1, -1, -1, "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* op = scripted_node({}, 0, c.l, c.lc, c.u, c.uc);
        FormulaNode* n = c.code == -1 ? create_before(c.lo_closed, op, c.a)
                         : c.code == KIND_PAST
                             ? create_past(op, c.lo_closed, c.hi_closed, c.a, c.b)
                             : create_offset(op, c.code, c.lo_closed, c.hi_closed, c.a, c.b);
        EXPECT_EQ(show(*n->ci), c.expected);
        if (c.code == -1 && std::string(c.expected) != "empty") {
            // The upper side alone, as a refreshing evaluation asks for it.
            apf_assign(op->ci->upper, apf_from_double(c.u - 1));
            ci_before(0, *n);
            EXPECT_EQ(apf_to_double(n->ci->upper), c.u - 1 - c.a);
            EXPECT_EQ(n->ci->lower_state,
                      (c.lo_closed && c.lc) || c.l - c.a > 0 ? LOWER_CLOSED : LOWER_OPEN);
        }
    }
}

TEST_F(WindowTest, ConstructionsInstallTheWindowBehaviours) {
    FormulaNode* p = operand({});
    struct Case {
        FormulaNode* n;
        NodeKind kind;
        eval_fn eval;
        ci_fn ci;
    } cases[] = {
        {create_offset(p, KIND_F, 1, 1, 0, 5), KIND_F, eval_window, ci_window},
        {create_offset(p, KIND_E, 1, 1, 0, 5), KIND_E, eval_window, ci_window},
        {create_offset(p, KIND_PAST, 1, 1, -5, 0), KIND_PAST, eval_window, ci_window},
        {create_offset(p, KIND_G, 1, 1, 0, 5), KIND_G, eval_globally, ci_window},
        {create_before(1, p, 2), KIND_PAST, eval_before, ci_before},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.n->kind, c.kind);
        EXPECT_EQ(c.n->eval, c.eval);
        EXPECT_EQ(c.n->ci_function, c.ci);
        EXPECT_EQ(c.n->first, p);
        EXPECT_EQ(c.n->delayed, 1);
        EXPECT_NE(c.n->eval, nullptr);
    }
    EXPECT_EQ(p->list_required, 1);
    EXPECT_EQ(show(*cases[4].n->bounds), "[2, 2]");
    EXPECT_EQ(cases[4].n->bounds->lower, cases[4].n->bounds->upper);
}

// ---- first evaluation and needed marks ----------------------------------------------------------

TEST_F(WindowTest, FirstEvaluationOverAnUnknownOperandDoesNothingAtAll) {
    engine.garbage = 1;
    for (int code : {int(KIND_F), int(KIND_G), -1}) {
        SCOPED_TRACE(code);
        // The operand is known only from date 5 on: [0, -5] relative to origin and now.
        FormulaNode* op = scripted_node({{0, true, 1, true}}, 0, 0, true, -5, true);
        FormulaNode* n = code == -1 ? create_before(1, op, 0) : create_offset(op, code, 1, 1, 0, 1);
        add_hazard(n);
        prepare();
        apf_assign(engine.current_date, apf_zero);
        for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next)
            apf_assign(c->node->origin, apf_zero);
        evaluation_cycle();
        EXPECT_EQ(op->known->lower_state, LOWER_EMPTY);
        EXPECT_EQ(n->known->lower_state, LOWER_EMPTY);
        EXPECT_EQ(op->needed, nullptr);
        EXPECT_EQ(n->first_cursor, nullptr);
        EXPECT_TRUE(elem_list_is_empty(n->result));
        engine_teardown();
        g_scripts.clear();
    }
}

TEST_F(WindowTest, OperandListStaysShortUnderTrimming) {
    // Pulses [k, k + 1/4] every date; the operand's unmarked elements are trimmed as a plain
    // node's are, so only what the window node still reads survives each step.
    engine.garbage = 1;
    std::vector<Span> pulses;
    for (int k = 0; k < 200; ++k) pulses.push_back({double(k), true, k + 0.25, true});
    struct Case {
        int code;
        double a, b;
        int longest;
    } cases[] = {{KIND_F, 0, 2, 4}, {KIND_G, 0, 0.125, 2}, {KIND_PAST, -3, -1, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        FormulaNode* op = operand(pulses);
        op->delayed = 0;
        FormulaNode* n = create_offset(op, c.code, 1, 1, c.a, c.b);
        add_hazard(n);
        prepare();
        int longest = 0;
        for (int k = 0; k < 400; ++k) {
            step(k * 0.5);
            longest = std::max(longest, list_length(op->result));
        }
        EXPECT_LE(longest, c.longest);
        // Every pulse (or the dates whose window meets one) is in the result, merged.
        if (c.code == KIND_F) {
            EXPECT_EQ(list_length(n->result), 1); // windows overlap
        }
        if (c.code == KIND_G) {
            EXPECT_EQ(list_length(n->result), 200);
        }
        engine_teardown();
        g_scripts.clear();
    }
}

// ---- randomized comparison with the operators' meaning ------------------------------------------

// Dates in ticks of 1/8. Operand bounds, windows, calculus intervals and step dates are
// multiples of 4 ticks, so every bound of a result is too: sampling the result every 2 ticks and
// each window every tick decides the model exactly.
struct Model {
    std::vector<Ticks> truth;
    Ticks known{}; // union of the operand's known intervals over the run
    bool has_known = false;
    bool holds(int p) const {
        if (!has_known || !in(known, p)) return false;
        for (const Ticks& s : truth)
            if (in(s, p)) return true;
        return false;
    }
};

// Value of the node at t (ticks) by the operator's meaning.
bool meaning(const Model& m, int code, const Ticks& window, int t) {
    if (code == -1) { // B: some date of the run up to t + x
        int x = window.lo;
        for (int p = 0; p <= t + x; ++p)
            if ((p < t + x || window.lc) && m.holds(p)) return true;
        return false;
    }
    bool any = false, all = true;
    for (int p = t + window.lo; p <= t + window.hi; ++p) {
        if (!in(Ticks{t + window.lo, t + window.hi, window.lc, window.uc}, p)) continue;
        if (code == KIND_PAST && p < 0) continue; // P sees only the run, which starts at 0
        bool h = m.holds(p);
        any = any || h;
        all = all && h;
    }
    return code == KIND_G ? all : any;
}

// Result lists are maximal: ordered, non-empty, disjoint and never touching at a closed end.
void expect_well_formed(const ElemList& l) {
    for (const Elem* e = l.first; e; e = e->next) {
        Ticks s = ticks_of(*e);
        ASSERT_TRUE(s.lo < s.hi || (s.lo == s.hi && s.lc && s.uc)) << show(*e);
        if (!e->next) continue;
        Ticks n = ticks_of(*e->next);
        ASSERT_TRUE(s.hi < n.lo || (s.hi == n.lo && !s.uc && !n.lc))
            << show(*e) << " then " << show(*e->next);
    }
}

TEST_F(WindowTest, RandomOperandsAgreeWithTheMeaning) {
    std::mt19937 rng(20261216);
    auto pick = [&](std::initializer_list<int> v) {
        return *(v.begin() + std::uniform_int_distribution<int>(0, int(v.size()) - 1)(rng));
    };
    auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
    const int codes[] = {KIND_F, KIND_E, KIND_PAST, KIND_G, -1};
    int seen[5][2] = {}; // samples per operator where the node was found false / true
    for (int run = 0; run < 250; ++run) {
        const int code = codes[run % 5];
        Model m;
        std::vector<Span> spans;
        // B only changes before the operand first holds: start that later.
        int start = code == -1 ? pick({-8, 40, 120, 200, 300}) : pick({-24, -8, 0, 8});
        for (int pos = start; pos < 220;) {
            int len = pick({0, 4, 8, 16, 32, 48});
            Ticks s{pos, pos + len, len == 0 || coin(), len == 0 || coin()};
            m.truth.push_back(s);
            spans.push_back({s.lo / 8.0, s.lc, s.hi / 8.0, s.uc});
            pos = s.hi + pick({0, 4, 8, 12, 24, 40});
        }
        const int l = pick({-8, -8, 0, 0, 4}), u = pick({-8, 0, 0, 8});
        FormulaNode* op = scripted_node(spans, 0, l / 8.0, coin(), u / 8.0, coin());
        Ticks window{};
        FormulaNode* n = nullptr;
        if (code == -1) {
            int x = pick({-24, -8, 0, 4, 16});
            bool xc = coin();
            window = {x, x, xc, xc};
            n = create_before(xc, op, x / 8.0);
        } else {
            int a = code == KIND_PAST ? pick({0, 0, 4, 16}) : pick({-24, -8, 0, 0, 4, 16});
            int len = pick({0, 4, 8, 16, 24, 40, -4});
            if (code == KIND_PAST) a = -a - len; // written [a, a + len], reflected
            window = {a, a + len, coin(), coin()};
            n = create_offset(op, code, window.lc, window.uc, a / 8.0, (a + len) / 8.0);
        }
        engine.garbage = coin();
        op->delayed = coin(); // a plain operand keeps only its last unmarked element
        add_hazard(n);
        prepare();
        SCOPED_TRACE(testing::Message()
                     << "run " << run << " code " << code << " window " << window.lo << ","
                     << window.hi << " flags " << window.lc << window.uc << " op ci " << l << ","
                     << u << " garbage " << int(engine.garbage));
        Ticks known{};
        bool has_known = false;
        for (int t = 0; t < 260; t += pick({4, 8, 8, 12, 16, 32})) {
            step(t / 8.0);
            if (op->known->lower_state != LOWER_EMPTY) {
                Ticks k = ticks_of(*op->known);
                if (!m.has_known) m.known = k;
                m.known.hi = k.hi;
                m.known.uc = k.uc;
                m.has_known = true;
            }
            if (n->known->lower_state != LOWER_EMPTY) {
                Ticks k = ticks_of(*n->known);
                if (!has_known) known = k;
                known.hi = k.hi;
                known.uc = k.uc;
                has_known = true;
            }
        }
        expect_well_formed(n->result);
        std::vector<Ticks> result;
        for (const Elem* e = n->result.first; e; e = e->next) result.push_back(ticks_of(*e));
        int mismatches = 0;
        for (int t = -80; t <= 340 && mismatches < 3; t += 2) {
            bool actual = false;
            for (const Ticks& r : result) actual = actual || in(r, t);
            bool expected = has_known && in(known, t) && meaning(m, code, window, t);
            if (has_known && in(known, t)) ++seen[run % 5][expected];
            if (actual != expected) {
                ++mismatches;
                ADD_FAILURE() << "at " << t / 8.0 << ": " << actual << " expected " << expected
                              << "; result " << show_node(*n) << "; known " << known.lo / 8.0 << " "
                              << known.hi / 8.0;
            }
        }
        engine_teardown();
        g_scripts.clear();
        if (HasFailure()) break;
    }
    for (auto& s : seen) { // the runs exercise both outcomes of every operator
        EXPECT_GT(s[0], 1000) << s[1];
        EXPECT_GT(s[1], 1000);
    }
}

} // namespace
} // namespace pelidor::test
