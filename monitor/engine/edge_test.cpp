// Edge operators Top, Top0, Bot and Bot1: the documented examples over delayed and immediate
// operands, the calculus interval, the constructions and their first-call replacements, edges
// at the boundary between two known intervals, and randomized comparisons with a point model of
// each operator's meaning (delayed boolean and valued operands revealed step by step; sampled
// propositions and signals).
#include "monitor/engine/atoms_test_support.hpp"
#include "monitor/engine/tick_grid_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace pelidor::test {
namespace {

const int kinds[] = {KIND_TOP, KIND_TOP0, KIND_BOT, KIND_BOT1};
const char* const kind_names[] = {"Top", "Top0", "Bot", "Bot1"};

// A delayed boolean operand known over [origin, now], both ends closed.
FormulaNode* operand(std::vector<Span> spans) {
    return scripted_node(std::move(spans), 0, 0, true, 0, true);
}
FormulaNode* valued_operand(std::vector<Span> spans) {
    return scripted_node(std::move(spans), 1, 0, true, 0, true);
}

void f_cst(void* o, const void* text, const ValueShape*) {
    const double x = std::strtod(static_cast<const char*>(text), nullptr);
    std::memcpy(o, &x, sizeof x);
}
UserFunction real_cst_fn{0, "real_cst", f_cst, 1, g_real1};
void f_same(void* o, const void* in, const ValueShape*) {
    std::memcpy(o, in, sizeof(double));
}
UserFunction same_fn{0, "same", f_same, 1, g_real1};

class EdgeTest : public RunFixture {
protected:
    // Origin `origin`, then one step per date; returns the node's list.
    std::string run(FormulaNode* node, double origin, std::initializer_list<double> dates) {
        add_hazard(node);
        prepare();
        set_origin(origin);
        for (double t : dates) step(t);
        return show_node(*node);
    }
    void next_case() {
        engine_teardown();
        g_scripts.clear();
    }
};

// ---- delayed operands ---------------------------------------------------------------------------

TEST_F(EdgeTest, DelayedExamples) {
    struct Case {
        const char* name;
        std::vector<Span> phi;
        bool valued;
        const char* expected[4]; // Top, Top0, Bot, Bot1
    } cases[] = {
        {"two intervals",
         {{2, true, 5, false}, {7, true, 9, true}},
         false,
         {"[2, 2] [7, 7]", "[2, 2] [7, 7]", "[5, 5] [9, 9]", "[0, 0] [5, 5] [9, 9]"}},
        {"closed at the first date",
         {{0, true, 3, true}},
         false,
         {"", "[0, 0]", "[3, 3]", "[3, 3]"}},
        {"open at the first date",
         {{0, false, 3, true}},
         false,
         {"[0, 0]", "[0, 0]", "[3, 3]", "[0, 0] [3, 3]"}},
        {"single dates",
         {{4, true, 4, true}},
         false,
         {"[4, 4]", "[4, 4]", "[4, 4]", "[0, 0] [4, 4]"}},
        {"never holds", {}, false, {"", "", "", "[0, 0]"}},
        {"holds throughout", {{0, true, 20, true}}, false, {"", "[0, 0]", "", ""}},
        {"valued pieces",
         {{0, true, 4, false, 3}, {4, true, 8, true, 5}},
         true,
         {"[4, 4]=5", "[0, 0]=3 [4, 4]=5", "[4, 4]=3 [8, 8]=5", "[4, 4]=3 [8, 8]=5"}},
        // A valued piece reduced to a single date is no edge; the piece after it is.
        {"valued single date",
         {{0, true, 4, false, 3}, {4, true, 4, true, 7}, {4, false, 6, false, 3}},
         true,
         {"[4, 4]=3", "[0, 0]=3 [4, 4]=3", "[4, 4]=3 [6, 6]=3", "[4, 4]=3 [6, 6]=3"}},
    };
    for (const Case& c : cases) {
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(std::string(c.name) + " " + kind_names[k]);
            FormulaNode* phi = c.valued ? valued_operand(c.phi) : operand(c.phi);
            FormulaNode* n = create_front_op(kinds[k], phi);
            // The first known interval is [0, 10[; what follows only adds the later ends.
            EXPECT_EQ(run(n, 0, {10, 12}), c.expected[k]);
            next_case();
        }
    }
}

TEST_F(EdgeTest, TopAtTheFirstDateDependsOnTheOpenLowerEnds) {
    // phi on ]0, 3]: Top holds at 0 only when the first known date itself is known (closed).
    struct Case {
        bool ci_lower_closed;
        bool phi_closed;
        const char* top;
        const char* top0;
    } cases[] = {
        {true, true, "", "[0, 0]"},
        {true, false, "[0, 0]", "[0, 0]"},
        {false, false, "", ""},
    };
    for (const Case& c : cases) {
        for (int kind : {KIND_TOP, KIND_TOP0}) {
            SCOPED_TRACE(testing::Message() << c.ci_lower_closed << c.phi_closed << kind);
            FormulaNode* phi =
                scripted_node({{0, c.phi_closed, 3, true}}, 0, 0, c.ci_lower_closed, 0, true);
            FormulaNode* n = create_front_op(kind, phi);
            EXPECT_EQ(run(n, 0, {5, 8}), kind == KIND_TOP ? c.top : c.top0);
            next_case();
        }
    }
}

TEST_F(EdgeTest, EndAtTheKnownUpperBoundWaitsForTheNextEvaluation) {
    // phi holds from 7 and is known up to 10: whether it ends at 10 is decided later.
    struct Case {
        Span phi;
        const char* at_10;
        const char* at_12;
    } cases[] = {
        {{7, true, 10, true}, "", "[10, 10]"},
        {{7, true, 11, false}, "", "[11, 11]"},
        {{7, true, 10, false}, "", "[10, 10]"},
    };
    for (const Case& c : cases) {
        for (int kind : {KIND_BOT, KIND_BOT1}) {
            SCOPED_TRACE(testing::Message() << c.at_12 << " " << kind);
            FormulaNode* n = create_front_op(kind, operand({c.phi}));
            const std::string first = kind == KIND_BOT1 ? "[0, 0]" : "";
            auto joined = [&](const char* s) {
                return first.empty() ? std::string(s) : *s ? first + " " + s : first;
            };
            EXPECT_EQ(run(n, 0, {10}), joined(c.at_10));
            EXPECT_EQ(show(*n->known), "[0, 10[");
            step(12);
            EXPECT_EQ(show_node(*n), joined(c.at_12));
            next_case();
        }
    }
}

// An operand that starts just after, or ends exactly at, the last date of one known interval:
// the edge lies at that date and is found by the next evaluation, for every kind.
TEST_F(EdgeTest, EdgesAtTheBoundaryBetweenTwoEvaluations) {
    struct Case {
        Span phi;
        const char* expected[4];
    } cases[] = {
        {{5, false, 8, true}, {"[5, 5]", "[5, 5]", "[8, 8]", "[0, 0] [8, 8]"}},
        {{2, true, 6, true}, {"[2, 2]", "[2, 2]", "[6, 6]", "[0, 0] [6, 6]"}},
        {{6, true, 6, true}, {"[6, 6]", "[6, 6]", "[6, 6]", "[0, 0] [6, 6]"}},
    };
    for (const Case& c : cases) {
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(testing::Message() << c.expected[k] << " " << kind_names[k]);
            FormulaNode* n = create_front_op(kinds[k], operand({c.phi}));
            EXPECT_EQ(run(n, 0, {1, 5, 6, 7, 10}), c.expected[k]);
            next_case();
        }
    }
}

TEST_F(EdgeTest, NothingBeforeTheOperandIsKnown) {
    engine.garbage = 1;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(kind_names[k]);
        // Known from date 5 on: [0, -5] relative to origin and now.
        FormulaNode* phi = scripted_node({{6, true, 7, true}}, 0, 0, true, -5, true);
        FormulaNode* n = create_front_op(kinds[k], phi);
        const eval_fn installed = n->eval;
        add_hazard(n);
        prepare();
        for (double t : {0.0, 3.0}) step(t);
        EXPECT_EQ(n->known->lower_state, LOWER_EMPTY);
        EXPECT_EQ(n->eval, installed);
        EXPECT_TRUE(elem_list_is_empty(n->result));
        for (double t : {5.0, 15.0}) step(t);
        EXPECT_EQ(show(*n->known), "[0, 10[");
        const char* expected[] = {"[6, 6]", "[6, 6]", "[7, 7]", "[0, 0] [7, 7]"};
        EXPECT_EQ(show_node(*n), expected[k]);
        next_case();
    }
}

TEST_F(EdgeTest, OverEventPropositionsAndWindowsOfSampledOnes) {
    // p^ is set at 1, 2 and 4: three single dates. q is sampled true at 2 and 3, so F[0,1] q
    // holds on [1, 4[.
    const int p_in[] = {0, 1, 1, 0, 1, 0, 0, 0};
    const int q_in[] = {0, 0, 1, 1, 0, 0, 0, 0};
    const char* on_event[] = {"[1, 1] [2, 2] [4, 4]", "[1, 1] [2, 2] [4, 4]",
                              "[1, 1] [2, 2] [4, 4]", "[0, 0] [1, 1] [2, 2] [4, 4]"};
    const char* on_window[] = {"[1, 1]", "[1, 1]", "[4, 4]", "[0, 0] [4, 4]"};
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        engine.compact_mode = mode & 1;
        engine.garbage = (mode >> 1) & 1;
        FormulaNode* p = create_proposition("p", 0, "^");
        FormulaNode* f = create_offset(prop("q", 1), KIND_F, 1, 1, 0, 1);
        FormulaNode* nodes[8];
        for (int k = 0; k < 4; ++k) {
            nodes[k] = create_front_op(kinds[k], p);
            nodes[4 + k] = create_front_op(kinds[k], f);
            add_hazard(nodes[k]);
            add_hazard(nodes[4 + k]);
        }
        prepare();
        for (int t = 0; t < 8; ++t) {
            engine.propositions[0] = p_in[t];
            engine.propositions[1] = q_in[t];
            step(t);
        }
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(show_node(*nodes[k]), on_event[k]) << kind_names[k];
            EXPECT_EQ(show_node(*nodes[4 + k]), on_window[k]) << kind_names[k];
            EXPECT_EQ(show(*nodes[4 + k]->known), "[5, 6[");
        }
        next_case();
    }
}

TEST_F(EdgeTest, OperandListStaysShortUnderTrimming) {
    // Pulses [k, k + 1/4] at every date: each kind keeps only what it still reads of them.
    engine.garbage = 1;
    std::vector<Span> pulses;
    for (int k = 1; k <= 100; ++k) pulses.push_back({double(k), true, k + 0.25, true});
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(kind_names[k]);
        FormulaNode* phi = operand(pulses);
        FormulaNode* n = create_front_op(kinds[k], phi);
        add_hazard(n);
        prepare();
        int longest = 0;
        for (int i = 0; i <= 220; ++i) {
            step(i * 0.5);
            longest = std::max(longest, list_length(phi->result));
        }
        EXPECT_LE(longest, 2);
        EXPECT_EQ(list_length(n->result), kinds[k] == KIND_BOT1 ? 101 : 100);
        EXPECT_EQ(show(*n->result.last), kinds[k] == KIND_TOP || kinds[k] == KIND_TOP0
                                             ? "[100, 100]"
                                             : "[100.25, 100.25]");
        next_case();
    }
}

// ---- immediate operands -------------------------------------------------------------------------

TEST_F(EdgeTest, ImmediatePropositionExamples) {
    struct Case {
        const char* name;
        std::vector<int> values; // at dates 0, 1, 2, ...
        const char* expected[4];
    } cases[] = {
        {"false, true, true, false", {0, 1, 1, 0}, {"[1, 1]", "[1, 1]", "[3, 3]", "[0, 0] [3, 3]"}},
        {"true first", {1, 1, 0, 1}, {"[3, 3]", "[0, 0] [3, 3]", "[2, 2]", "[2, 2]"}},
    };
    for (int compact : {0, 1}) {
        for (const Case& c : cases) {
            for (int k = 0; k < 4; ++k) {
                SCOPED_TRACE(testing::Message()
                             << c.name << " " << kind_names[k] << " compact " << compact);
                engine.compact_mode = compact;
                engine.garbage = compact;
                FormulaNode* p = prop("p", 0);
                FormulaNode* n = create_front_op(kinds[k], p);
                add_hazard(n);
                prepare();
                for (size_t t = 0; t < c.values.size(); ++t) {
                    engine.propositions[0] = c.values[t];
                    step(double(t));
                }
                EXPECT_EQ(show_node(*n), c.expected[k]);
                EXPECT_EQ(show(*n->known), "]2, 3]");
                next_case();
            }
        }
    }
}

TEST_F(EdgeTest, ImmediateSignalExamples) {
    // 3 on dates 0 and 1, 5 on 2 and 3, 2 on 4; the signal itself or an application of it
    // (whose first value is flagged as a change, and which keeps two elements when compact).
    const double xs[] = {3, 3, 5, 5, 2};
    const char* expected[] = {"[2, 2]=5 [4, 4]=2", "[0, 0]=3 [2, 2]=5 [4, 4]=2",
                              "[2, 2]=3 [4, 4]=5", "[2, 2]=3 [4, 4]=5"};
    for (int compact : {0, 1}) {
        for (bool applied : {false, true}) {
            for (int k = 0; k < 4; ++k) {
                SCOPED_TRACE(testing::Message()
                             << kind_names[k] << " compact " << compact << " applied " << applied);
                engine.compact_mode = compact;
                engine.garbage = 1;
                FormulaNode* s = create_signal(0, "s", &g_real);
                FormulaNode* n = create_front_op(kinds[k], applied ? create_apply(s, &same_fn) : s);
                EXPECT_EQ(n->width, 1);
                add_hazard(n);
                prepare();
                for (int t = 0; t < 5; ++t) {
                    engine.signals[0] = xs[t];
                    step(t);
                }
                EXPECT_EQ(show_node(*n), expected[k]);
                next_case();
            }
        }
    }
}

TEST_F(EdgeTest, ImmediateConstants) {
    // A constant changes only where observation starts: true rises there, false falls there
    // for Bot1; a valued constant begins there.
    struct Case {
        const char* literal;
        const UserFunction* type;
        const char* expected[4];
    } cases[] = {
        {"1", nullptr, {"", "[0, 0]", "", ""}},
        {"0", nullptr, {"", "", "", "[0, 0]"}},
        {"2.5", &real_cst_fn, {"", "[0, 0]=2.5", "", ""}},
    };
    for (int compact : {0, 1}) {
        for (const Case& c : cases) {
            for (int k = 0; k < 4; ++k) {
                SCOPED_TRACE(testing::Message()
                             << c.literal << " " << kind_names[k] << " compact " << compact);
                engine.compact_mode = compact;
                FormulaNode* n = create_front_op(kinds[k], create_constant(c.literal, c.type));
                EXPECT_EQ(run(n, 0, {0, 1, 2, 3}), c.expected[k]);
                next_case();
            }
        }
    }
}

// ---- constructions and calculus interval -------------------------------------------------------

TEST_F(EdgeTest, ConstructionsAndFirstCallReplacements) {
    struct Case {
        int kind;
        bool delayed;
        eval_fn installed, after_first;
        ci_fn ci;
    } cases[] = {
        {KIND_TOP, true, eval_top, eval_top0, ci_front},
        {KIND_TOP0, true, eval_top0, eval_top0, ci_front},
        {KIND_BOT, true, eval_bot, eval_bot, ci_front},
        {KIND_BOT1, true, eval_bot1, eval_bot, ci_front},
        {KIND_TOP, false, eval_top_immediate, eval_top0_immediate, ci_front},
        {KIND_TOP0, false, eval_top0_immediate, eval_top0_immediate, ci_operand},
        {KIND_BOT, false, eval_bot_immediate, eval_bot_immediate, ci_front},
        {KIND_BOT1, false, eval_bot1_immediate, eval_bot_immediate, ci_operand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " delayed " << c.delayed);
        FormulaNode* phi = c.delayed ? operand({{1, true, 2, true}}) : prop("p", 0);
        FormulaNode* n = create_front_op(c.kind, phi);
        EXPECT_EQ(n->kind, c.kind);
        EXPECT_EQ(n->delayed, 1);
        EXPECT_EQ(n->eval, c.installed);
        EXPECT_EQ(n->ci_function, c.ci);
        EXPECT_NE(n->eval, nullptr);
        EXPECT_EQ(phi->list_required, c.delayed ? 1 : 0); // a delayed operand is read by list
        add_hazard(n);
        prepare();
        for (double t : {0.0, 1.0, 2.0}) step(t);
        EXPECT_EQ(n->eval, c.after_first);
        next_case();
    }
}

TEST_F(EdgeTest, CalculusIntervalOpensTheUpperEnd) {
    struct Case {
        double l;
        bool lc;
        double u;
        bool uc;
        const char* expected;
    } cases[] = {
        {0, true, 0, true, "[0, 0["},
        {1, false, -2, true, "]1, -2["},
        {-3, true, -4, false, "[-3, -4["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        FormulaNode* phi = scripted_node({}, 0, c.l, c.lc, c.u, c.uc);
        FormulaNode* n = create_front_op(KIND_BOT, phi);
        EXPECT_EQ(show(*n->ci), c.expected);
        // A refreshing evaluation recomputes the upper side only.
        apf_assign(phi->ci->lower, apf_from_double(c.l + 7));
        apf_assign(phi->ci->upper, apf_from_double(c.u - 1));
        ci_front(0, *n);
        EXPECT_EQ(apf_to_double(n->ci->lower), c.l);
        EXPECT_EQ(apf_to_double(n->ci->upper), c.u - 1);
        EXPECT_EQ(n->ci->upper_closed, 0);
    }
    // An operand whose interval was never computed leaves the node's uncomputed.
    FormulaNode* bare = create_node();
    FormulaNode* n = create_front_op(KIND_TOP, bare);
    EXPECT_EQ(n->ci->lower_state, LOWER_EMPTY);
}

// ---- randomized comparison with the meaning ----------------------------------------------------

// Dates in ticks of 1/8. Operand bounds, calculus intervals and step dates are multiples of 4
// ticks, so sampling every 2 ticks sees every edge and one tick on either side of a date sees
// the operand just before and just after it.
// The operand by its script: 0 where it does not hold (boolean) or has no value (valued).
struct Script {
    std::vector<Ticks> spans;
    std::vector<int> values; // 1 for boolean spans
    int at(int p) const {
        for (size_t i = 0; i < spans.size(); ++i)
            if (in(spans[i], p)) return values[i];
        return 0;
    }
};

// The edge of `kind` at a known date t (ticks) with its value, or 0. At the first known date
// the operand counts as false before it for Top0, as true for a boolean Bot1, and as unknown
// (no edge from the past side) for Top and Bot.
int edge_at(int kind, const Script& s, const Ticks& known, int t, bool valued) {
    const int unknown = -1;
    int before = unknown;
    if (kind == KIND_TOP0) before = 0;
    if (kind == KIND_BOT1 && !valued) before = 1;
    const int now = s.at(t);
    const int prev = t == known.lo ? before : s.at(t - 1);
    const int next = s.at(t + 1);
    if (kind == KIND_TOP || kind == KIND_TOP0) {
        // A piece starting at t (a valued one longer than the date), or just after t.
        if (now != 0 && prev != unknown && prev != now && (!valued || next == now)) return now;
        if (next != 0 && next != now) return next;
        return 0;
    }
    // A piece ending at t (a valued one longer than the date), or just before t.
    if (now != 0 && next != now && (!valued || prev == now)) return now;
    if (prev != unknown && prev != 0 && prev != now) return prev;
    return 0;
}

// Every element is a single closed date, in increasing order.
void expect_points(const ElemList& l) {
    for (const Elem* e = l.first; e; e = e->next) {
        Ticks s = ticks_of(*e);
        ASSERT_TRUE(s.lo == s.hi && s.lc && s.uc) << show(*e);
        if (e->next) {
            ASSERT_LT(s.hi, ticks(e->next->lower)) << show(*e);
        }
    }
}

TEST_F(EdgeTest, RandomDelayedOperandsAgreeWithTheMeaning) {
    std::mt19937 rng(16122026);
    auto pick = [&](std::initializer_list<int> v) {
        return *(v.begin() + std::uniform_int_distribution<int>(0, int(v.size()) - 1)(rng));
    };
    auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
    int edges[4][2] = {}; // edges expected per kind, boolean / valued
    for (int run = 0; run < 320; ++run) {
        const int k = run % 4, kind = kinds[k];
        const bool valued = (run / 4) % 2 == 1;
        Script script;
        std::vector<Span> spans;
        // Spans never overlap; a span may touch the previous one (gap 0), where an end closed on
        // one side is open on the other. Touching boolean spans, or valued ones with equal
        // values, are one interval of the operand, for its list and for the model alike.
        bool touching = false, prev_uc = false;
        for (int pos = pick({-8, 0, 0, 4}); pos < 200;) {
            int len = pick({0, 4, 8, 16, 32});
            bool lc = touching && prev_uc ? false : (len == 0 || coin());
            if (len == 0 && !lc) len = 4;
            Ticks s{pos, pos + len, lc, len == 0 || coin()};
            const int value = valued ? pick({1, 2, 3}) : 1;
            script.spans.push_back(s);
            script.values.push_back(value);
            spans.push_back({s.lo / 8.0, s.lc, s.hi / 8.0, s.uc, double(value)});
            const int gap = pick({0, 4, 8, 16});
            touching = gap == 0;
            prev_uc = s.uc;
            pos = s.hi + gap;
        }
        const int l = pick({-8, 0, 0, 4}), u = pick({-8, 0, 0});
        const bool lc = coin(), uc = coin();
        FormulaNode* phi = scripted_node(spans, valued ? 1 : 0, l / 8.0, lc, u / 8.0, uc);
        FormulaNode* n = create_front_op(kind, phi);
        engine.garbage = coin();
        add_hazard(n);
        prepare();
        SCOPED_TRACE(testing::Message()
                     << "run " << run << " " << kind_names[k] << " valued " << valued << " ci " << l
                     << lc << "," << u << uc << " garbage " << int(engine.garbage));
        Ticks known{};
        bool has_known = false;
        for (int t = 0; t < 240; t += pick({4, 4, 8, 12, 16})) {
            step(t / 8.0);
            extend(known, has_known, *n->known);
        }
        expect_points(n->result);
        std::map<int, int> actual;
        for (const Elem* e = n->result.first; e; e = e->next)
            actual[ticks(e->lower)] = valued ? int(e->values[0]) : 1;
        int mismatches = 0;
        for (int t = -40; t <= 280 && mismatches < 3; t += 2) {
            int expected = 0;
            // Nothing is reported outside the known dates: with a known interval open at its
            // start, Bot1 has no first known date to report an edge at.
            if (has_known && in(known, t)) expected = edge_at(kind, script, known, t, valued);
            const int got = actual.count(t) ? actual[t] : 0;
            if (expected) ++edges[k][valued];
            if (got != expected) {
                ++mismatches;
                ADD_FAILURE() << "at " << t / 8.0 << ": " << got << " expected " << expected
                              << "; result " << show_node(*n) << "; known " << known.lo / 8.0 << " "
                              << known.hi / 8.0 << "; operand " << show_node(*phi);
            }
        }
        next_case();
        if (HasFailure()) break;
    }
    for (auto& e : edges) { // every kind meets many edges of both operand sorts
        EXPECT_GT(e[0], 100);
        EXPECT_GT(e[1], 100);
    }
}

TEST_F(EdgeTest, RandomSampledInputsAgreeWithTheMeaning) {
    std::mt19937 rng(1612);
    for (int run = 0; run < 48; ++run) {
        engine.compact_mode = run % 2;
        engine.garbage = (run / 2) % 2;
        const bool negate = (run / 4) % 2 == 1;
        FormulaNode* p = prop("p", 0);
        FormulaNode* b = negate ? create_not(p) : p;
        FormulaNode* s = create_signal(0, "s", &g_real);
        FormulaNode* nodes[8];
        for (int k = 0; k < 4; ++k) {
            nodes[k] = create_front_op(kinds[k], b);
            nodes[4 + k] = create_front_op(kinds[k], s);
            add_hazard(nodes[k]);
            add_hazard(nodes[4 + k]);
        }
        prepare();
        SCOPED_TRACE(testing::Message() << "run " << run);
        std::string want[8];
        auto add = [&](int i, int t, const char* value) {
            if (!want[i].empty()) want[i] += ' ';
            want[i] += "[" + std::to_string(t) + ", " + std::to_string(t) + "]" + value;
        };
        int prev_b = -1, prev_x = -1;
        for (int t = 0; t < 40; ++t) {
            const int in_p = std::uniform_int_distribution<int>(0, 2)(rng) == 0;
            const int x = std::uniform_int_distribution<int>(1, 3)(rng);
            engine.propositions[0] = in_p;
            engine.signals[0] = x;
            step(t);
            const int v = negate ? 1 - in_p : in_p;
            if (v && prev_b == 0) add(0, t, "");
            if (v && prev_b != 1) add(1, t, "");
            if (!v && prev_b == 1) add(2, t, "");
            if (!v && prev_b != 0) add(3, t, "");
            const std::string xs = "=" + std::to_string(x);
            const std::string ps = "=" + std::to_string(prev_x);
            if (prev_x != -1 && x != prev_x) add(4, t, xs.c_str());
            if (x != prev_x) add(5, t, xs.c_str());
            if (prev_x != -1 && x != prev_x) add(6, t, ps.c_str());
            if (prev_x != -1 && x != prev_x) add(7, t, ps.c_str());
            prev_b = v;
            prev_x = x;
        }
        for (int i = 0; i < 8; ++i) EXPECT_EQ(show_node(*nodes[i]), want[i]) << kind_names[i % 4];
        next_case();
        if (HasFailure()) break;
    }
}

} // namespace
} // namespace pelidor::test
