// Counting operators N and N{...}: the documented examples, the piece-counting walk of both
// count forms, filtering and merging splices on their own, a sampled proposition through the
// cycle, and a randomized comparison with a point model of the count over scripted operands
// revealed step by step.
#include "monitor/engine/atoms_test_support.hpp"
#include "monitor/engine/count.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>

namespace pelidor::test {
namespace {

// The library's "double" answers equality three ways (1 equal): a count of 0 and one of 2 must
// not merge.
const TypeRecord* find_real_type(const char* name) {
    return std::string(name) == "double" ? &g_real : nullptr;
}

FormulaNode* operand(std::vector<Span> spans) {
    return scripted_node(std::move(spans), 0, 0, true, 0, true);
}

// What a node is built as: N, a comparison form, or the range form.
struct Form {
    enum Kind { N, LESS, GREATER, EQUAL, RANGE } kind;
    double k = 0, j = 0; // comparison: k; range: [k, j]
};

FormulaNode* build(const Form& f, FormulaNode* op, uint8_t lc, uint8_t uc, double a, double b) {
    switch (f.kind) {
    case Form::N:
        return create_n(op, lc, uc, a, b);
    case Form::LESS:
        return create_n_cond(op, int32_t(f.k), COUNT_LESS, lc, uc, a, b);
    case Form::GREATER:
        return create_n_cond(op, int32_t(f.k), COUNT_GREATER, lc, uc, a, b);
    case Form::EQUAL:
        return create_n_cond(op, int32_t(f.k), COUNT_EQUAL, lc, uc, a, b);
    case Form::RANGE:
        return create_n_range(op, lc, uc, f.k, f.j, a, b);
    }
    return nullptr;
}

// Integer-count pieces of the pending list: "[0, 2[=0 [2, 10]=1".
std::string show_counts(const ElemList& l) {
    std::string s;
    for (const Elem* e = l.first; e; e = e->next) {
        if (!s.empty()) s += ' ';
        s += show(*e) + "=" + std::to_string(count_piece_value(*e));
    }
    return s;
}

class CountTest : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        set_type_lookup(find_real_type);
    }
    // Origin 0, then one step per date.
    std::string run(FormulaNode* node, std::initializer_list<double> dates) {
        add_hazard(node);
        prepare();
        set_origin(0);
        for (double t : dates) step(t);
        return show_node(*node);
    }
};

// ---- documented examples ------------------------------------------------------------------------

TEST_F(CountTest, Examples) {
    const Form n{Form::N};
    struct Case {
        const char* name;
        std::vector<Span> phi;
        Form form;
        uint8_t lc, uc;
        double a, b;
        std::initializer_list<double> dates;
        const char* expected;
    } cases[] = {
        // φ nowhere near the window: the count is 0 on all of W = [0, 5].
        {"N[0,5] far", {{50, true, 51, true}}, n, 1, 1, 0, 5, {10}, "[0, 5]=0"},
        {"N{=0} far", {{50, true, 51, true}}, {Form::EQUAL, 0}, 1, 1, 0, 5, {10}, "[0, 5]"},
        {"N{>0} far", {{50, true, 51, true}}, {Form::GREATER, 0}, 1, 1, 0, 5, {10}, ""},
        // One known interval [0, 10] with images [2, 3] and [6, 7]: cumulative within it.
        {"N two images",
         {{2, true, 3, true}, {6, true, 7, true}},
         n,
         1,
         1,
         0,
         0,
         {10},
         "[0, 2[=0 [2, 6[=1 [6, 10]=2"},
        {"N{>0} merges 1 and 2",
         {{2, true, 3, true}, {6, true, 7, true}},
         {Form::GREATER, 0},
         1,
         1,
         0,
         0,
         {10},
         "[2, 10]"},
        {"N{<2}",
         {{2, true, 3, true}, {6, true, 7, true}},
         {Form::LESS, 2},
         1,
         1,
         0,
         0,
         {10},
         "[0, 6["},
        {"N{=2}",
         {{2, true, 3, true}, {6, true, 7, true}},
         {Form::EQUAL, 2},
         1,
         1,
         0,
         0,
         {10},
         "[6, 10]"},
        {"N{[1,1]}",
         {{2, true, 3, true}, {6, true, 7, true}},
         {Form::RANGE, 1, 1},
         1,
         1,
         0,
         0,
         {10},
         "[2, 6["},
        {"N{[1,2]}",
         {{2, true, 3, true}, {6, true, 7, true}},
         {Form::RANGE, 1, 2},
         1,
         1,
         0,
         0,
         {10},
         "[2, 10]"},
        {"N{[1.9,2.9]} truncates",
         {{2, true, 3, true}, {6, true, 7, true}},
         {Form::RANGE, 1.9, 2.9},
         1,
         1,
         0,
         0,
         {10},
         "[2, 10]"},
        // A negative lower end is a huge unsigned number: never satisfied.
        {"N{[-1,5]}",
         {{2, true, 3, true}, {6, true, 7, true}},
         {Form::RANGE, -1, 5},
         1,
         1,
         0,
         0,
         {10},
         ""},
        // The count starts again at 0 with each known interval; equal counts merge across.
        {"restart", {{2, true, 3, true}}, n, 1, 1, 0, 0, {10, 20}, "[0, 2[=0 [2, 10]=1 ]10, 20]=0"},
        {"image begins before W",
         {{8, true, 12, true}, {15, true, 16, true}},
         n,
         1,
         1,
         0,
         0,
         {10, 20},
         "[0, 8[=0 [8, 15[=1 [15, 20]=2"},
        // Closedness of the image's start.
        {"open start", {{2, false, 3, true}}, n, 1, 1, 0, 0, {10}, "[0, 2]=0 ]2, 10]=1"},
        {"N[1,2] at W.lo", {{2, true, 3, true}}, n, 1, 1, 1, 2, {12}, "[-1, 0[=0 [0, 10]=1"},
        {"N[1,2[ opens it", {{2, true, 3, true}}, n, 1, 0, 1, 2, {12}, "[-1, 0]=0 ]0, 10]=1"},
        {"split at a closed date",
         {{2, true, 2, true}, {4, true, 5, true}},
         n,
         1,
         1,
         0,
         2,
         {12},
         "[0, 2[=1 [2, 10]=2"},
        {"split at an open date",
         {{2, true, 2, true}, {4, false, 5, true}},
         n,
         1,
         1,
         0,
         2,
         {12},
         "[0, 2]=1 ]2, 10]=2"},
        // A past window sees the run from its start: images [3, 6] of [2, 3]; W = [0, 11].
        {"N[-3,-1]", {{2, true, 3, true}}, n, 1, 1, -3, -1, {10}, "[0, 3[=0 [3, 11]=1"},
        // No offset satisfies [4, 2] or [2, 2[: nothing is ever seen through it.
        {"N[4,2]", {{0, true, 20, true}}, n, 1, 1, 4, 2, {10}, "[-4, 8]=0"},
        {"N[2,2[", {{0, true, 20, true}}, n, 1, 0, 2, 2, {10}, "[-2, 8]=0"},
        {"N{=0}[4,2]", {{0, true, 20, true}}, {Form::EQUAL, 0}, 1, 1, 4, 2, {10}, "[-4, 8]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* node = build(c.form, operand(c.phi), c.lc, c.uc, c.a, c.b);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(run(node, c.dates), c.expected);
        engine_teardown();
        g_scripts.clear();
    }
}

TEST_F(CountTest, ConstructionsInstallTheCountingEvaluators) {
    FormulaNode* p = operand({});
    FormulaNode* n = create_n(p, 1, 1, 0, 2);
    FormulaNode* c = create_n_cond(p, 1, COUNT_LESS, 1, 1, 0, 2);
    FormulaNode* r = create_n_range(p, 1, 1, 1, 2, 0, 2);
    EXPECT_EQ(n->eval, eval_count);
    EXPECT_EQ(c->eval, eval_count_condition);
    EXPECT_EQ(r->eval, eval_count_condition);
    for (FormulaNode* x : {n, c, r}) {
        EXPECT_NE(x->eval, nullptr);
        EXPECT_EQ(x->ci_function, ci_window);
    }
    EXPECT_EQ(n->width, 1);
    EXPECT_EQ(c->width, 0);
}

// ---- the counting walk --------------------------------------------------------------------------

TEST_F(CountTest, CountMergeSplitsWhereEachImageStartsAndCountsToTheEnd) {
    struct Case {
        Span w;
        std::vector<Span> images;
        const char* expected;
    } cases[] = {
        {{0, true, 10, true},
         {{2, true, 3, true}, {6, true, 7, true}},
         "[0, 2[=0 [2, 6[=1 [6, 10]=2"},
        {{0, true, 10, true}, {{0, true, 1, true}}, "[0, 10]=1"},
        {{0, false, 10, true}, {{0, false, 1, true}}, "]0, 10]=1"},
        {{0, true, 10, true}, {{0, false, 1, true}}, "[0, 0]=0 ]0, 10]=1"},
        {{0, true, 10, true},
         {{2, true, 2, true}, {2, false, 3, true}},
         "[0, 2[=0 [2, 2]=1 ]2, 10]=2"},
        {{0, true, 10, true}, {{4, true, 5, true}, {4, true, 6, true}}, "[0, 4[=0 [4, 10]=2"},
        {{0, true, 10, true},
         {{4, true, 5, true}, {4, false, 6, true}},
         "[0, 4[=0 [4, 4]=1 ]4, 10]=2"},
        {{0, true, 10, false}, {{10, true, 10, true}}, "[0, 10[=0"}, // not within W: ignored
        {{0, true, 10, true}, {{10, true, 10, true}}, "[0, 10[=0 [10, 10]=1"},
        {{0, true, 10, true},
         {{1, true, 2, true}, {3, true, 4, true}, {5, true, 6, true}},
         "[0, 1[=0 [1, 3[=1 [3, 5[=2 [5, 10]=3"},
    };
    FormulaNode* n = create_n(operand({}), 1, 1, 0, 0);
    ASSERT_NE(n, nullptr);
    elem_pools_reserve(1);
    for (const Case& c : cases) {
        Elem w{};
        make_interval(apf_from_double(c.w.hi), apf_from_double(c.w.lo), w, c.w.lo_closed,
                      c.w.hi_closed);
        SCOPED_TRACE(show(w));
        apf_assign(n->known->lower, w.lower);
        apf_assign(n->known->upper, w.upper);
        n->known->lower_state = w.lower_state;
        n->known->upper_closed = w.upper_closed;
        // Both forms walk alike; an image outside W is clipped to nothing by the callers.
        for (int form = 0; form < 2; ++form) {
            for (const Span& s : c.images) {
                Elem v{};
                make_interval(apf_from_double(s.hi), apf_from_double(s.lo), v, s.lo_closed,
                              s.hi_closed);
                Elem clipped{};
                elem_intersect(w, clipped, v);
                if (clipped.lower_state == LOWER_EMPTY) continue;
                if (form == 0)
                    count_merge(*n, clipped);
                else
                    count_merge(w, clipped);
            }
            ElemList& pending = pending_list();
            if (!pending.first) { // as the evaluators complete an empty count
                if (form == 0) {
                    count_merge(*n, w);
                    pending.first->values[0] = 0.0;
                } else {
                    elem_list_append_copy(pending, w);
                }
            }
            if (form == 0) {
                EXPECT_EQ(show_list(pending, 1), c.expected);
                elem_list_release(pending, 1);
            } else {
                EXPECT_EQ(show_counts(pending), c.expected);
                for (Elem* e = pending.first; e; e = e->next) e->values = nullptr;
                elem_list_release(pending, 0);
            }
        }
    }
}

TEST_F(CountTest, FilterKeepsSatisfiedPiecesAndSpliceMergesWhatTouches) {
    FormulaNode* op = operand({});
    struct Case {
        const char* name;
        FormulaNode* node;
        std::vector<Span> prior; // the result list before the splice
        const char* expected;
    } cases[] = {
        {"<2", create_n_cond(op, 2, COUNT_LESS, 1, 1, 0, 0), {}, "[0, 4[ ]6, 10]"},
        {">0", create_n_cond(op, 0, COUNT_GREATER, 1, 1, 0, 0), {}, "[2, 10]"},
        {">-1", create_n_cond(op, -1, COUNT_GREATER, 1, 1, 0, 0), {}, "[0, 10]"},
        {"=1", create_n_cond(op, 1, COUNT_EQUAL, 1, 1, 0, 0), {}, "[2, 4[ ]6, 10]"},
        {"=3", create_n_cond(op, 3, COUNT_EQUAL, 1, 1, 0, 0), {}, "[4, 6["},
        {"[1,2]", create_n_range(op, 1, 1, 1, 2, 0, 0), {}, "[2, 4[ ]6, 10]"},
        {"[2,1]", create_n_range(op, 1, 1, 2, 1, 0, 0), {}, ""},
        {"[0,5]", create_n_range(op, 1, 1, 0, 5, 0, 0), {}, "[0, 6[ ]6, 10]"},
        {"[-1,5]", create_n_range(op, 1, 1, -1, 5, 0, 0), {}, ""},
        {"[0,-1]", create_n_range(op, 1, 1, 0, -1, 0, 0), {}, "[0, 10]"},
        // The junction with the previous result: merged when one end is closed there, not
        // across a missing single date.
        {"<2 after [-5,0[",
         create_n_cond(op, 2, COUNT_LESS, 1, 1, 0, 0),
         {{-5, true, 0, false}},
         "[-5, 4[ ]6, 10]"},
        {"<2 after [-9,-8] [-5,0]",
         create_n_cond(op, 2, COUNT_LESS, 1, 1, 0, 0),
         {{-9, true, -8, true}, {-5, true, 0, true}},
         "[-9, -8] [-5, 4[ ]6, 10]"},
        {">0 after [-5,0[",
         create_n_cond(op, 0, COUNT_GREATER, 1, 1, 0, 0),
         {{-5, true, 0, false}},
         "[-5, 0[ [2, 10]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts 0 on [0, 2[, 1 on [2, 4[, 3 on [4, 6[, 7 on [6, 6] and 1 on ]6, 10] (no
        // evaluation makes such counts, but the filter reads each piece on its own).
        const struct {
            Span s;
            uint32_t count;
        } pieces[] = {{{0, true, 2, false}, 0},
                      {{2, true, 4, false}, 1},
                      {{4, true, 6, false}, 3},
                      {{6, true, 6, true}, 7},
                      {{6, false, 10, true}, 1}};
        for (const auto& p : pieces) {
            Elem e{};
            make_interval(apf_from_double(p.s.hi), apf_from_double(p.s.lo), e, p.s.lo_closed,
                          p.s.hi_closed);
            elem_list_append_copy(pending_list(), e);
            set_count_piece_value(*pending_list().last, p.count);
        }
        ElemList result;
        for (const Span& s : c.prior) {
            Elem e{};
            make_interval(apf_from_double(s.hi), apf_from_double(s.lo), e, s.lo_closed,
                          s.hi_closed);
            elem_list_append_copy(result, e);
        }
        count_filter(*c.node->count_condition);
        splice_merging(result);
        EXPECT_TRUE(elem_list_is_empty(pending_list()));
        EXPECT_EQ(show_list(result), c.expected);
        for (const Elem* e = result.first; e; e = e->next) EXPECT_EQ(e->values, nullptr);
        if (result.last) {
            EXPECT_EQ(result.last->next, nullptr);
        }
        elem_list_release(result, 0);
    }
}

// ---- through the cycle --------------------------------------------------------------------------

TEST_F(CountTest, OverASampledPropositionInCompactMode) {
    // p is sampled true at 2, 3, 4 and 7: it holds on [2, 5[ and [7, 8[, whose images through
    // [0, 1] are [1, 5[ and [6, 8[. Each step establishes one date span and counts afresh on it,
    // so a count reached within a span lasts to its end.
    engine.garbage = 1;
    engine.compact_mode = 1;
    FormulaNode* p = prop("p", 0);
    struct Case {
        FormulaNode* node;
        const char* expected;
    } cases[] = {
        {create_n(p, 1, 1, 0, 1), "[0, 1[=0 [1, 5]=1 ]5, 6[=0 [6, 8]=1 ]8, 9]=0"},
        {create_n_cond(p, 0, COUNT_GREATER, 1, 1, 0, 1), "[1, 5] [6, 8]"},
        // Through ]0, 1[ the images are ]1, 5[ and ]6, 8[.
        {create_n_range(p, 0, 0, 0, 0, 0, 1), "[0, 1] ]5, 6] ]8, 9]"},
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
        EXPECT_EQ(show(*c.node->known), "]8, 9]");
    }
    EXPECT_LE(list_length(p->result), 2); // trimmed behind the cursors
}

TEST_F(CountTest, OperandListStaysShortUnderTrimming) {
    engine.garbage = 1;
    std::vector<Span> pulses;
    for (int k = 0; k < 200; ++k) pulses.push_back({double(k), true, k + 0.25, true});
    for (const Form& form : {Form{Form::N}, Form{Form::GREATER, 1}}) {
        SCOPED_TRACE(form.kind);
        FormulaNode* op = operand(pulses);
        op->delayed = 0; // a plain operand keeps only its last unmarked element
        FormulaNode* n = build(form, op, 1, 1, 0, 3);
        add_hazard(n);
        prepare();
        int longest = 0;
        for (int k = 0; k < 400; ++k) {
            step(k * 0.5);
            longest = std::max(longest, list_length(op->result));
        }
        EXPECT_LE(longest, 5);
        // Windows of half a date see three or four pulses: the count never drops below 3.
        if (form.kind == Form::N) {
            for (const Elem* e = n->result.first; e; e = e->next)
                if (apf_to_double(e->lower) > 1) {
                    EXPECT_GE(e->values[0], 3.0) << show(*e);
                }
        } else {
            EXPECT_GE(list_length(n->result), 1);
        }
        engine_teardown();
        g_scripts.clear();
    }
}

// ---- randomized comparison with the meaning -----------------------------------------------------

// Dates in units of 1/16. Operand bounds, windows, calculus intervals and step dates are
// multiples of 8 units, so every bound of a result is too: sampling the result every 4 units,
// image starts every 2 and the operand every unit decides the model exactly.
struct U {
    int lo, hi;
    bool lc, uc;
};

bool in(const U& s, int p) {
    return (p > s.lo || (p == s.lo && s.lc)) && (p < s.hi || (p == s.hi && s.uc));
}

int units(const Apf* a) {
    return static_cast<int>(std::lround(apf_to_double(a) * 16));
}

U units_of(const Elem& e) {
    return {units(e.lower), units(e.upper), e.lower_state == LOWER_CLOSED, e.upper_closed != 0};
}

struct Model {
    std::vector<U> phi; // maximal intervals of φ
    U known{};          // union of φ's known intervals over the run
    U window{};

    // Some date of φ's interval i in the run (from 0 on) lies at an offset within the window
    // from t.
    bool sees(const U& i, int t) const {
        const U reach{t + window.lo, t + window.hi, window.lc, window.uc};
        const int lo = std::max({i.lo, reach.lo, known.lo, 0});
        const int hi = std::min({i.hi, reach.hi, known.hi});
        for (int p = lo; p <= hi && p <= lo + 3; ++p)
            if (in(i, p) && in(reach, p) && in(known, p)) return true;
        return false;
    }
    // For every interval of φ, the first date of w from which it is seen (INT_MAX: never).
    std::vector<int> first_seen(const U& w) const {
        std::vector<int> first;
        for (const U& i : phi) {
            int f = INT32_MAX;
            for (int t = w.lo; t <= w.hi; t += 2)
                if (in(w, t) && sees(i, t)) {
                    f = t;
                    break;
                }
            first.push_back(f);
        }
        return first;
    }
};

bool satisfied(const Form& f, uint32_t count) {
    const int n = static_cast<int>(count);
    switch (f.kind) {
    case Form::LESS:
        return n < int(f.k);
    case Form::GREATER:
        return n > int(f.k);
    case Form::EQUAL:
        return n == int(f.k);
    case Form::RANGE:
        return uint32_t(int32_t(f.k)) <= count && count <= uint32_t(int32_t(f.j));
    default:
        return true;
    }
}

TEST_F(CountTest, RandomOperandsAgreeWithTheMeaning) {
    std::mt19937 rng(20261216);
    auto pick = [&](std::initializer_list<int> v) {
        return *(v.begin() + std::uniform_int_distribution<int>(0, int(v.size()) - 1)(rng));
    };
    auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
    int seen_counts[4] = {};    // samples with count 0, 1, 2, 3 or more
    int seen_condition[2] = {}; // condition samples found false / true
    for (int run = 0; run < 300; ++run) {
        Model m;
        std::vector<Span> spans;
        for (int pos = pick({-48, -16, 0, 16}); pos < 600;) {
            const int len = pick({0, 8, 16, 32, 64, 96});
            U s{pos, pos + len, len == 0 || coin(), len == 0 || coin()};
            spans.push_back({s.lo / 16.0, s.lc, s.hi / 16.0, s.uc});
            if (!m.phi.empty() && m.phi.back().hi == s.lo && (m.phi.back().uc || s.lc)) {
                m.phi.back().hi = s.hi; // touching spans are one interval of φ
                m.phi.back().uc = s.uc;
            } else {
                m.phi.push_back(s);
            }
            pos = s.hi + pick({0, 8, 16, 24, 48, 80});
        }
        Form form{};
        switch (run % 5) {
        case 0:
            form = {Form::N};
            break;
        case 1:
            form = {Form::LESS, double(pick({0, 1, 2, 3}))};
            break;
        case 2:
            form = {Form::GREATER, double(pick({-1, 0, 1, 2}))};
            break;
        case 3:
            form = {Form::EQUAL, double(pick({0, 1, 2}))};
            break;
        default:
            form = {Form::RANGE, double(pick({-1, 0, 1, 2})), double(pick({-1, 0, 1, 2, 3}))};
            break;
        }
        const int a = pick({-48, -16, 0, 0, 8, 32}), len = pick({0, 8, 16, 32, 48, 80, -8});
        m.window = {a, a + len, coin(), coin()};
        const int l = pick({-16, 0, 0, 8, 16}), u = pick({-16, 0, 0, 16});
        FormulaNode* op = scripted_node(spans, 0, l / 16.0, coin(), u / 16.0, coin());
        FormulaNode* n = build(form, op, m.window.lc, m.window.uc, a / 16.0, (a + len) / 16.0);
        ASSERT_NE(n, nullptr);
        engine.garbage = coin();
        op->delayed = coin();
        add_hazard(n);
        prepare();
        SCOPED_TRACE(testing::Message()
                     << "run " << run << " form " << form.kind << " " << form.k << "," << form.j
                     << " window " << m.window.lo << "," << m.window.hi << " flags " << m.window.lc
                     << m.window.uc << " op ci " << l << "," << u << " garbage "
                     << int(engine.garbage));
        std::vector<U> windows; // the node's known intervals, one per evaluation
        bool has_known = false;
        for (int t = 0; t < 640; t += pick({8, 16, 16, 24, 32, 64})) {
            step(t / 16.0);
            if (op->known->lower_state != LOWER_EMPTY) {
                U k = units_of(*op->known);
                if (!has_known) m.known = k;
                m.known.hi = k.hi;
                m.known.uc = k.uc;
                has_known = true;
            }
            if (n->known->lower_state != LOWER_EMPTY) {
                U k = units_of(*n->known);
                if (windows.empty() || windows.back().lo != k.lo || windows.back().hi != k.hi ||
                    windows.back().lc != k.lc || windows.back().uc != k.uc)
                    windows.push_back(k);
            }
        }
        // Well formed: ordered, disjoint, and touching neighbours differ (N) or are one (N{...}).
        for (const Elem* e = n->result.first; e && e->next; e = e->next) {
            U x = units_of(*e), y = units_of(*e->next);
            ASSERT_TRUE(x.hi < y.lo || (x.hi == y.lo && !(x.uc && y.lc)))
                << show(*e) << " then " << show(*e->next);
            if (x.hi == y.lo && (x.uc || y.lc)) {
                ASSERT_EQ(n->width, 1) << show(*e) << " then " << show(*e->next);
                ASSERT_NE(e->values[0], e->next->values[0]) << show(*e);
            }
        }
        int mismatches = 0;
        for (const U& w : windows) {
            const std::vector<int> first = m.first_seen(w);
            for (int t = w.lo; t <= w.hi && mismatches < 3; t += 4) {
                if (!in(w, t)) continue;
                uint32_t count = 0;
                for (int f : first) count += f <= t ? 1 : 0;
                ++seen_counts[std::min(count, 3u)];
                const Elem* at = nullptr;
                for (const Elem* e = n->result.first; e; e = e->next)
                    if (in(units_of(*e), t)) at = e;
                if (form.kind == Form::N) {
                    if (!at || at->values[0] != double(count)) {
                        ++mismatches;
                        ADD_FAILURE() << "at " << t / 16.0 << ": expected " << count << "; result "
                                      << show_node(*n);
                    }
                    continue;
                }
                const bool expected = satisfied(form, count);
                ++seen_condition[expected];
                if ((at != nullptr) != expected) {
                    ++mismatches;
                    ADD_FAILURE() << "at " << t / 16.0 << ": count " << count << ", expected "
                                  << expected << "; result " << show_node(*n);
                }
            }
        }
        // Nothing outside the known intervals.
        for (const Elem* e = n->result.first; e; e = e->next) {
            U x = units_of(*e);
            for (int t = x.lo; t <= x.hi; t += 4) {
                if (!in(x, t)) continue;
                bool known = false;
                for (const U& w : windows) known = known || in(w, t);
                if (!known) {
                    ADD_FAILURE() << "at " << t / 16.0 << " outside the known intervals; result "
                                  << show_node(*n);
                    break;
                }
            }
        }
        engine_teardown();
        g_scripts.clear();
        if (HasFailure()) break;
    }
    for (int c : seen_counts) EXPECT_GT(c, 500);
    EXPECT_GT(seen_condition[0], 1000);
    EXPECT_GT(seen_condition[1], 1000);
}

} // namespace
} // namespace pelidor::test
