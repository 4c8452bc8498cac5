// Valued connectives, delayed arrays, selections and the sample placeholder: the documented
// examples as tables, immediate forms driven through the evaluation cycle with sampled inputs
// (full and compact), and randomized comparisons of the delayed forms with a point-set model
// of their meaning over scripted operands whose lists grow window by window.
#include "monitor/engine/atoms_test_support.hpp"

#include <optional>
#include <random>

namespace pelidor::test {
namespace {

using ValuedTest = RunFixture;

// Has static storage, so the address handed to create_constant stays valid for as long as the
// test's nodes exist.
UserFunction bool_cst_fn{0, "bool_cst", nullptr, 0, nullptr};

// The index picks the entry of engine.signals that a test writes before each step; the name "s" is
// shared by all of them and plays no part in the checks.
FormulaNode* signal(int index) {
    return create_signal(index, "s", &g_real);
}

// Components take their slots in the order given, so the first one owns slot 0. The check is
// EXPECT because the fatal ASSERT form cannot be used in a function that returns a value.
FormulaNode* array_of(std::initializer_list<FormulaNode*> components) {
    FormulaNode* a = create_array();
    for (FormulaNode* c : components) EXPECT_EQ(add_array_component(a, c), 1);
    return a;
}

// A bound counts only when its side is closed: ]2, 3] holds 3 but not 2. Every lower state other
// than LOWER_CLOSED is read as open, so the caller must pass a non-empty element.
bool contains(const Elem& e, double t) {
    double lo = apf_to_double(e.lower), hi = apf_to_double(e.upper);
    bool after = e.lower_state == LOWER_CLOSED ? t >= lo : t > lo;
    bool before = e.upper_closed ? t <= hi : t < hi;
    return after && before;
}

// The values a list carries at date t (none when no element holds t).
std::optional<std::vector<double>> value_at(const ElemList& l, int width, double t) {
    // The first element holding t decides, which is enough because the lists checked here are
    // expected to be disjoint.
    for (const Elem* e = l.first; e; e = e->next)
        if (contains(*e, t)) return std::vector<double>(e->values, e->values + width);
    return std::nullopt;
}

// The model's counterpart of value_at. A gap gives no value at all rather than 0, so callers also
// use the result as a plain truth test for conditions, whatever value the span carries.
std::optional<double> span_value(const std::vector<Span>& spans, double t) {
    for (const Span& s : spans) {
        bool after = s.lo_closed ? t >= s.lo : t > s.lo;
        bool before = s.hi_closed ? t <= s.hi : t < s.hi;
        if (after && before) return s.value;
    }
    return std::nullopt;
}

// Ordered, non-empty and disjoint; neighbours touching at a closed bound carry different values.
void expect_valued_canonical(const ElemList& l, const FormulaNode& n) {
    for (const Elem* e = l.first; e; e = e->next) {
        // An element covering a single date needs both bounds closed: [2, 2] passes, while ]2, 2]
        // holds nothing and fails.
        int c = apf_compare(e->lower, e->upper);
        ASSERT_TRUE(c == APF_LESS ||
                    (c == APF_EQUAL && e->lower_state == LOWER_CLOSED && e->upper_closed))
            << show(*e);
        if (!e->next) continue;
        // Neighbours may share a bound only if at most one side includes it: [1, 2[ [2, 3] passes,
        // [1, 2] [2, 3] would hold date 2 twice.
        int d = apf_compare(e->upper, e->next->lower);
        ASSERT_TRUE(d == APF_LESS ||
                    (d == APF_EQUAL && !(e->upper_closed && e->next->lower_state == LOWER_CLOSED)))
            << show(*e) << " then " << show(*e->next);
        // With one side closed no date is missing between the two, so equal values should have
        // become one element. With both sides open, as in [1, 2[ ]2, 3], date 2 is a real gap and
        // equal values are allowed.
        if (d == APF_EQUAL && (e->upper_closed || e->next->lower_state == LOWER_CLOSED)) {
            bool same = true;
            for (int k = 0; k < n.width; ++k) same = same && e->values[k] == e->next->values[k];
            EXPECT_FALSE(same) << "unmerged " << show(*e) << " then " << show(*e->next);
        }
    }
}

// Valued pieces for scripted operands: spans with values 1..3, sometimes touching.
std::vector<Span> random_pieces(std::mt19937& rng, bool with_gaps) {
    // Draws from 0 to n - 1, so n must be positive. The generator is seeded by the caller; adding
    // or removing a draw shifts every later one and so changes the trials that follow.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<Span> spans;
    double t = -1.0 + 0.5 * pick(3);
    bool last_hi_closed = true;
    for (;;) {
        // While touching, t stays at the previous end; otherwise a gap of 0.5 to 2 is added. The
        // first piece cannot touch, so it starts between -0.5 and 2 and the result holds at least
        // one piece. Without gaps every later piece touches its predecessor.
        bool touch = !spans.empty() && (!with_gaps || pick(3) != 0);
        if (!touch) t += 0.5 * (1 + pick(4));
        // No piece starts after 24 and none is longer than 2.5, so the script ends by 26.5.
        if (t > 24) break;
        // A touching piece takes the opposite of the previous upper closure, so the shared date
        // belongs to exactly one of the two. The upper bound starts as t, closed, which is already
        // right for a single date.
        Span s{t, touch ? !last_hi_closed : pick(2) == 0, t, true, 1.0 + pick(3)};
        // Single dates are made only away from a neighbour: a touching piece may have an open
        // lower bound, and with equal bounds it would then be empty.
        if (!touch && pick(5) == 0) {
            s.lo_closed = true; // a single date
        } else {
            s.hi = t + 0.5 * (1 + pick(5));
            s.hi_closed = pick(2) == 0;
        }
        // The drawn values are 1 to 3, so 4 can equal neither the predecessor's value here nor the
        // next drawn one. Touching pieces therefore differ, as the canonical check on the results
        // expects.
        if (touch && !spans.empty() && spans.back().value == s.value) s.value = 4.0;
        spans.push_back(s);
        t = s.hi;
        last_hi_closed = s.hi_closed;
    }
    return spans;
}

// Steps at dates 0, 0.5 .. 22 with random strides; returns the known span the node reached.
struct KnownSpan {
    // The tests take the lower bound from the first step at which the node knows anything and the
    // upper bound after the last step, because node.known describes only the newest window.
    double lower = 0, upper = 0;
    bool lower_closed = false, upper_closed = false, set = false;
    // Stays false until set, so the zero defaults are not mistaken for a known date 0.
    bool holds(double x) const {
        return set && (lower_closed ? x >= lower : x > lower) &&
               (upper_closed ? x <= upper : x < upper);
    }
};

// ---- guarded value, immediate form -------------------------------------------------------------

TEST_F(ValuedTest, GuardedValueFollowsTheConditionAndTheValueStepByStep) {
    struct Case {
        const char* name;
        std::vector<int> condition; // per step at dates 1, 2, ...
        std::vector<double> value;
        const char* expected;
    };
    // In the first case step 1 opens [1, 1]=5. At step 2 the value differs, so that element ends
    // open at 2 and [2, 2]=6 starts; at step 3 the condition is off and the second element ends
    // open at 3.
    const Case cases[] = {
        {"documented example", {1, 1, 0}, {5, 6, 6}, "[1, 2[=5 [2, 3[=6"},
        {"condition off and on again", {1, 0, 0, 1, 1}, {5, 5, 5, 5, 5}, "[1, 2[=5 [4, 5]=5"},
        {"unchanged value extends", {0, 1, 1, 1, 1}, {7, 7, 7, 7, 7}, "[2, 5]=7"},
        {"change while the condition is off", {1, 0, 1}, {1, 2, 3}, "[1, 2[=1 [3, 3]=3"},
        {"never true", {0, 0, 0}, {1, 2, 3}, ""},
    };
    // The guarded value has no compact form of its own, so both modes must give the same full
    // list.
    for (int compact : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (compact ? " compact" : ""));
            engine.compact_mode = compact;
            FormulaNode* p = prop("p", 0);
            FormulaNode* x = signal(0);
            FormulaNode* n = create_bool(p, x, KIND_AND);
            ASSERT_EQ(n->eval, eval_guarded_value);
            EXPECT_EQ(n->width, 1);
            add_hazard(n);
            prepare();
            for (size_t i = 0; i < c.condition.size(); ++i) {
                // Inputs are written before step(), which evaluates the nodes at the new date.
                // Entry i belongs to date i + 1.
                engine.propositions[0] = c.condition[i];
                engine.signals[0] = c.value[i];
                step(static_cast<double>(i + 1));
            }
            EXPECT_EQ(show_node(*n), c.expected);
            // Known covers the last step alone: open at the previous date and closed at the
            // current one, so three steps leave ]2, 3].
            EXPECT_EQ(show(*n->known), "]" + std::to_string(c.condition.size() - 1) + ", " +
                                           std::to_string(c.condition.size()) + "]");
            engine_teardown();
        }
    }
}

// A condition that never reports a previous value (a true constant) still gives one element
// per stretch of equal values, not one per step.
TEST_F(ValuedTest, GuardedValueUnderAConstantConditionGrowsOneElement) {
    FormulaNode* t = create_constant("1", &bool_cst_fn);
    FormulaNode* x = signal(0);
    FormulaNode* n = create_bool(t, x, KIND_AND);
    add_hazard(n);
    prepare();
    // The second 2 extends [1, 1] to [1, 2]; the first 3 turns it into [1, 3[ and opens [3, 3],
    // which the last step extends to [3, 4].
    const double values[] = {2, 2, 3, 3};
    for (int i = 0; i < 4; ++i) {
        engine.signals[0] = values[i];
        step(i + 1);
    }
    EXPECT_EQ(show_node(*n), "[1, 3[=2 [3, 4]=3");
}

// ---- guarded value, delayed form ---------------------------------------------------------------

TEST_F(ValuedTest, DelayedGuardedValueCarriesTheRightValuesWhereTheConditionHolds) {
    struct Case {
        const char* name;
        std::vector<Span> condition, value;
        const char* expected; // within the single window [0, 5]
    };
    // An intersection needs the shared date closed on both sides: [0, 2] and [2, 4] give [2, 2],
    // while [0, 2[ and [2, 4] give nothing. In the last case one value element meets two
    // conditions, so the join has to keep it after the first piece.
    const Case cases[] = {
        {"value changes inside the condition",
         {{1, true, 3, false}},
         {{0, true, 2, false, 5}, {2, true, 5, true, 6}},
         "[1, 2[=5 [2, 3[=6"},
        {"condition touching a value at one date",
         {{0, true, 2, true}},
         {{2, true, 4, true, 1}},
         "[2, 2]=1"},
        {"open touch gives nothing", {{0, true, 2, false}}, {{2, true, 4, true, 1}}, ""},
        {"two conditions over one value",
         {{0, true, 1, true}, {3, false, 4, true}},
         {{0.5, true, 3.5, true, 9}},
         "[0.5, 1]=9 ]3, 3.5]=9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* a = scripted_node(c.condition, 0, 0, true, 0, true);
        FormulaNode* b = scripted_node(c.value, 1, 0, true, 0, true);
        FormulaNode* n = create_bool(a, b, KIND_AND);
        ASSERT_EQ(n->eval, eval_guarded_value_delayed);
        add_hazard(n);
        prepare();
        // Fixing the origin at 0 makes the single step that follows cover the whole window [0, 5]
        // at once.
        set_origin(0);
        step(5);
        EXPECT_EQ(show_node(*n), c.expected);
        engine_teardown();
        // The scripts are global like the engine, so each case empties both before the next one
        // builds its nodes.
        g_scripts.clear();
    }
}

// The model is pointwise: at a date the node knows, the result carries the operand's value if the
// condition holds there and a value exists, and nothing otherwise. The fixed seed makes a failing
// trial repeatable by its number.
TEST_F(ValuedTest, DelayedGuardedValueMatchesThePointSetModel) {
    std::mt19937 rng(1216);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int checked = 0;
    for (int trial = 0; trial < 150; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // Trimming and compact mode are drawn at random because neither may change the result: the
        // whole list is compared afterwards, including its oldest dates.
        engine.garbage = static_cast<uint8_t>(pick(2));
        engine.compact_mode = pick(2);
        std::vector<Span> cond, vals = random_pieces(rng, pick(2) == 0);
        // About a third of the pieces are dropped, which leaves the condition longer gaps than the
        // generator makes alone.
        for (const Span& s : random_pieces(rng, true))
            if (pick(3) != 0) cond.push_back(s);
        // The two operands get different known bounds and closures, so the node's windows must
        // follow what both of them know, not the step dates.
        FormulaNode* a =
            scripted_node(cond, 0, 0.5 * pick(2), pick(2) == 0, -0.5 * pick(3), pick(2) == 0);
        // The value is sometimes an immediate signal, read from its list.
        const bool sampled = pick(3) == 0;
        // Mixing an immediate signal with a delayed condition still selects the delayed form,
        // which then reads the signal's own list.
        FormulaNode* b = sampled ? signal(0)
                                 : scripted_node(vals, 1, 0.5 * pick(2), pick(2) == 0,
                                                 -0.5 * pick(3), pick(2) == 0);
        FormulaNode* n = create_bool(a, b, KIND_AND);
        ASSERT_EQ(n->eval, eval_guarded_value_delayed);
        add_hazard(n);
        prepare();
        // For a sampled operand vals is rebuilt during the run as the model of the signal, so the
        // unused script must go first.
        if (sampled) vals.clear();
        KnownSpan k;
        for (double t = 0; t < 22; t += 0.5 * (1 + pick(4))) {
            if (sampled) {
                // Held from this step to the next: a piece [t, next[ closed by the next sample.
                double v = 1.0 + pick(2);
                engine.signals[0] = v;
                if (!vals.empty() && vals.back().value == v) {
                    vals.back().hi = 1e9;
                } else {
                    // A new value cuts the open-ended piece at this date, exclusive: 1 at date 0
                    // and 2 at date 1.5 give [0, 1.5[=1 and [1.5, 1e9[=2.
                    if (!vals.empty()) vals.back().hi = t;
                    vals.push_back(Span{t, true, 1e9, false, v});
                }
            }
            step(t);
            if (!k.set && n->known->lower_state != LOWER_EMPTY) {
                k.set = true;
                k.lower = apf_to_double(n->known->lower);
                k.lower_closed = n->known->lower_state == LOWER_CLOSED;
            }
        }
        ASSERT_TRUE(k.set);
        k.upper = apf_to_double(n->known->upper);
        k.upper_closed = n->known->upper_closed;
        expect_valued_canonical(n->result, *n);
        // All bounds lie on multiples of 0.5, so a grid of 0.25 probes each bound and a point
        // strictly between any two of them. These numbers are exact in binary, so comparing with
        // == is sound.
        for (double x = -1.5; x <= 25; x += 0.25) {
            std::optional<std::vector<double>> expected;
            if (k.holds(x) && span_value(cond, x))
                if (auto v = span_value(vals, x)) expected = std::vector<double>{*v};
            ASSERT_EQ(value_at(n->result, 1, x), expected) << "at " << x << ": " << show_node(*n);
            ++checked;
        }
        engine_teardown();
        g_scripts.clear();
    }
    // Guards against loops that silently check nothing: 150 trials of 107 dates each give 16050
    // comparisons.
    EXPECT_GT(checked, 10000);
}

// ---- D@ ----------------------------------------------------------------------------------------

TEST_F(ValuedTest, DurationCarriesTheRightEndMinusTheLeftStart) {
    struct Case {
        const char* name;
        std::vector<Span> left, right;
        const char* expected; // within the single window [0, 12]
    };
    // A piece is the right span's part of the window, not its intersection with the left span: [3,
    // 8[ meeting [4, 5] stays [3, 8[ and carries 8 - 4 = 4. Spans that meet only at a date one of
    // them excludes do not count as meeting.
    const Case cases[] = {
        {"documented example", {{0, true, 10, true}}, {{4, true, 6, true}}, "[4, 6]=6"},
        {"right spans keep their own bounds",
         {{1, true, 10, true}},
         {{2, false, 3, true}, {5, true, 5, true}},
         "]2, 3]=2 [5, 5]=4"},
        {"right span wider than the left one",
         {{4, true, 5, true}},
         {{3, true, 8, false}},
         "[3, 8[=4"},
        {"no meeting", {{0, true, 2, false}}, {{2, true, 4, true}}, ""},
        {"no left spans", {}, {{2, true, 4, true}}, ""},
        {"no right spans", {{0, true, 2, true}}, {}, ""},
        {"several left spans",
         {{0, true, 1, true}, {6, true, 7, true}},
         {{0.5, true, 2, true}, {6.5, true, 9, true}},
         "[0.5, 2]=2 [6.5, 9]=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* l = scripted_node(c.left, 0, 0, true, 0, true);
        FormulaNode* r = scripted_node(c.right, 0, 0, true, 0, true);
        FormulaNode* n = create_bool(l, r, KIND_DAT);
        ASSERT_EQ(n->eval, eval_dat);
        ASSERT_EQ(n->width, 1);
        add_hazard(n);
        prepare();
        set_origin(0);
        // The window reaches past every right end in the table, so each duration uses the final
        // end of its span.
        step(12);
        EXPECT_EQ(show_node(*n), c.expected);
        engine_teardown();
        g_scripts.clear();
    }
}

// Over sampled propositions the right span grows step by step: each step adds the new dates,
// never a second copy of the dates already given.
TEST_F(ValuedTest, DurationOverGrowingSpansStaysOrderedAndDisjoint) {
    // The left span starts at 0 and holds until 5, exclusive; the right one starts at 2 and is
    // still on at 5, where each earlier step has already seen part of it.
    const int ls[] = {1, 1, 1, 1, 1, 0, 0};
    const int rs[] = {0, 0, 1, 1, 1, 1, 0};
    // Immediate operands keep their lists for D@ in compact mode too.
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE("garbage " + std::to_string(mode & 1) + " compact " +
                     std::to_string(mode >> 1));
        // The low bit of mode selects trimming and the high bit compact mode, so 0 to 3 cover the
        // four combinations.
        engine.garbage = static_cast<uint8_t>(mode & 1);
        engine.compact_mode = mode >> 1;
        FormulaNode* l = prop("l", 0);
        FormulaNode* r = prop("r", 1);
        FormulaNode* n = create_bool(l, r, KIND_DAT);
        add_hazard(n);
        prepare();
        for (int i = 0; i < 7; ++i) {
            engine.propositions[0] = ls[i];
            engine.propositions[1] = rs[i];
            step(i);
        }
        expect_valued_canonical(n->result, *n);
        // At date 3 the right span is known as [2, 3], so the duration is 3 - 0 = 3, but [2, 2] is
        // already in the list and only ]2, 3] is added. At date 6 the left span has nothing in the
        // window ]5, 6], so no piece follows.
        EXPECT_EQ(show_node(*n), "[2, 2]=2 ]2, 3]=3 ]3, 4]=4 ]4, 5]=5");
        engine_teardown();
    }
}

// Touching spans (one side closed) form one true span of a boolean list.
std::vector<Span> merged(std::vector<Span> spans) {
    std::vector<Span> out;
    for (const Span& s : spans) {
        // The input must be in date order, since only the last output span is compared. [0, 1[ and
        // [1, 3] become [0, 3]; [0, 1[ and ]1, 3] stay apart because date 1 is in neither.
        if (!out.empty() && out.back().hi == s.lo && (out.back().hi_closed || s.lo_closed)) {
            out.back().hi = s.hi;
            out.back().hi_closed = s.hi_closed;
        } else {
            out.push_back(s);
        }
    }
    return out;
}

// Each span must start no later than the other ends, and an equal bound counts only if both sides
// include it: [0, 2] meets [2, 4], [0, 2[ does not.
bool span_meets(const Span& a, const Span& b) {
    bool lo_ok = a.lo < b.hi || (a.lo == b.hi && a.lo_closed && b.hi_closed);
    bool hi_ok = b.lo < a.hi || (b.lo == a.hi && b.lo_closed && a.hi_closed);
    return lo_ok && hi_ok;
}

// Over operands revealed window by window: every piece lies in one right span that meets a left
// span and carries the right span's end as known at that step minus the left span's start. One
// window over everything gives every right span meeting a left one, whole, with its own end.
TEST_F(ValuedTest, DurationPiecesComeFromMeetingSpans) {
    std::mt19937 rng(5150);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int trial = 0; trial < 150; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        engine.garbage = static_cast<uint8_t>(pick(2));
        // Trials 0, 5, 10 and so on use a single window. Only there is the exact output
        // predictable from the spans alone, because no right end is read while still growing.
        const bool one_window = trial % 5 == 0;
        std::vector<Span> ls = merged(random_pieces(rng, true));
        std::vector<Span> rs = merged(random_pieces(rng, true));
        // Removing one random span half of the time leaves some spans without a partner. The lists
        // come from random_pieces and hold at least one span, so the index drawn is valid.
        for (std::vector<Span>* s : {&ls, &rs})
            if (pick(2) == 0) s->erase(s->begin() + pick(static_cast<int>(s->size())));
        // Operands known from the origin on: their lists start there, and so do the left
        // starts D@ reads.
        FormulaNode* l = scripted_node(ls, 0, 0, true, -0.5 * pick(3), pick(2) == 0);
        FormulaNode* r = scripted_node(rs, 0, 0, true, -0.5 * pick(3), pick(2) == 0);
        if (!one_window) {
            // Stepping starts at date 0, so the operands' lists show no earlier start. The model
            // is clipped to match: a left span from -0.5 counts from 0, which changes the expected
            // duration. The scripts given to the nodes stay whole.
            for (std::vector<Span>* v : {&ls, &rs}) {
                std::vector<Span> kept;
                for (Span x : *v) {
                    if (x.hi < 0 || (x.hi == 0 && !x.hi_closed)) continue;
                    if (x.lo < 0) x = Span{0, true, x.hi, x.hi_closed};
                    kept.push_back(x);
                }
                *v = kept;
            }
        }
        FormulaNode* n = create_bool(l, r, KIND_DAT);
        add_hazard(n);
        prepare();
        if (one_window) {
            // The window [-2, 30] encloses every script, which starts at -0.5 or later and ends by
            // 26.5, so nothing needs clipping here.
            set_origin(-2);
            step(30);
        } else {
            for (double t = 0; t < 22; t += 0.5 * (1 + pick(4))) step(t);
        }
        expect_valued_canonical(n->result, *n);
        // An ASSERT inside the helper only returns from the helper; this stops the test itself
        // before it walks a malformed list.
        ASSERT_FALSE(HasFatalFailure());
        for (const Elem* e = n->result.first; e; e = e->next) {
            Span piece{apf_to_double(e->lower), e->lower_state == LOWER_CLOSED,
                       apf_to_double(e->upper), e->upper_closed != 0};
            bool found = false;
            for (const Span& rr : rs) {
                // Containment with closures: at an equal bound the right span must include the
                // date if the piece does.
                bool inside =
                    (rr.lo < piece.lo ||
                     (rr.lo == piece.lo && (rr.lo_closed || !piece.lo_closed))) &&
                    (piece.hi < rr.hi || (piece.hi == rr.hi && (rr.hi_closed || !piece.hi_closed)));
                if (!inside) continue;
                // Stepping, a right span still growing ends where its list knew it then.
                for (const Span& ll : ls) {
                    // Adding the left start back to the duration recovers the right end that was
                    // used. ]2, 3]=3 with a left start of 0 gives 3, which must lie between the
                    // piece's end and the span's final end; with one window it must be that final
                    // end.
                    const double end = e->values[0] + ll.lo;
                    if (span_meets(ll, rr) && end <= rr.hi &&
                        (one_window ? end == rr.hi : end >= piece.hi))
                        found = true;
                }
            }
            auto text = [](const std::vector<Span>& v) {
                std::string t;
                for (const Span& x : v)
                    t += (x.lo_closed ? " [" : " ]") + std::to_string(x.lo) + "," +
                         std::to_string(x.hi) + (x.hi_closed ? "]" : "[");
                return t;
            };
            ASSERT_TRUE(found) << show(*e) << "=" << e->values[0] << " in " << show_node(*n)
                               << "\nleft" << text(ls) << "\nright" << text(rs);
        }
        // The loop above shows only that each piece is justified; this one shows that none is
        // missing.
        if (one_window) {
            // Known [-2, 30]: each right span meeting a left span appears whole.
            std::string expected;
            for (const Span& rr : rs) {
                for (const Span& ll : ls) {
                    if (!span_meets(ll, rr)) continue;
                    char buf[96];
                    std::snprintf(buf, sizeof buf, "%s%s%g, %g%s=%g", expected.empty() ? "" : " ",
                                  rr.lo_closed ? "[" : "]", rr.lo, rr.hi, rr.hi_closed ? "]" : "[",
                                  rr.hi - ll.lo);
                    expected += buf;
                    // A right span meeting several left ones appears once, measured from the
                    // first: [0, 1] and [3, 4] on the left with [1, 5] on the right give [1, 5]=5.
                    // The later meeting has no dates left to add.
                    break;
                }
            }
            EXPECT_EQ(show_node(*n), expected);
        }
        engine_teardown();
        g_scripts.clear();
    }
}

// ---- delayed arrays ----------------------------------------------------------------------------

TEST_F(ValuedTest, DelayedArrayJoinsItsComponentsPieceByPiece) {
    struct Case {
        const char* name;
        std::vector<std::vector<Span>> components;
        const char* expected; // within the single window [0, 5]
    };
    // The second case splits at 2, where the first component changes, and is bounded by the second
    // component's ]1, 4]. With three components the first two are joined into [0, 3] and that
    // result is joined with [2, 5]. The single component takes a path without any join.
    const Case cases[] = {
        {"two components on the same window",
         {{{0, true, 5, true, 1}}, {{0, true, 5, true, 2}}},
         "[0, 5]=1,2"},
        {"splits where either changes",
         {{{0, true, 2, false, 1}, {2, true, 5, true, 3}}, {{1, false, 4, true, 2}}},
         "]1, 2[=1,2 [2, 4]=3,2"},
        {"three components",
         {{{0, true, 5, true, 1}}, {{0, true, 3, true, 2}}, {{2, true, 5, true, 3}}},
         "[2, 3]=1,2,3"},
        {"a single component", {{{1, true, 2, true, 7}}}, "[1, 2]=7"},
        {"a component with nothing in the window",
         {{{0, true, 5, true, 1}}, {{6, true, 7, true, 2}}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* a = create_array();
        for (const std::vector<Span>& spans : c.components)
            ASSERT_EQ(add_array_component(a, scripted_node(spans, 1, 0, true, 0, true)), 1);
        ASSERT_EQ(a->eval, eval_array_delayed);
        add_hazard(a);
        prepare();
        set_origin(0);
        step(5);
        EXPECT_EQ(show_node(*a), c.expected);
        engine_teardown();
        g_scripts.clear();
    }
}

// Components that know different spans, an immediate signal among delayed ones, windows that
// grow at random strides, with and without trimming.
TEST_F(ValuedTest, DelayedArrayMatchesThePointSetModel) {
    std::mt19937 rng(4020);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int checked = 0;
    for (int trial = 0; trial < 120; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        engine.garbage = static_cast<uint8_t>(pick(2));
        engine.compact_mode = pick(2);
        const int count = 1 + pick(3);
        const int signal_at = pick(2) == 0 ? pick(count + 1) : -1; // an immediate component
        std::vector<std::vector<Span>> scripts; // by component; empty for the signal
        int signal_index = -1;
        FormulaNode* a = create_array();
        // Runs one index past the scripted components so that the signal can also be the last one.
        for (int i = 0; i <= count; ++i) {
            if (i == signal_at) {
                ASSERT_EQ(add_array_component(a, signal(0)), 1);
                signal_index = static_cast<int>(scripts.size());
                // The empty entry keeps each index in scripts equal to the component's slot.
                scripts.emplace_back();
            }
            if (i == count) break;
            scripts.push_back(random_pieces(rng, pick(2) == 0));
            ASSERT_EQ(
                add_array_component(a, scripted_node(scripts.back(), 1, 0.5 * pick(2), pick(2) == 0,
                                                     -0.5 * pick(3), pick(2) == 0)),
                1);
        }
        ASSERT_EQ(a->eval, eval_array_delayed);
        FormulaNode* j = nullptr;
        if (pick(2) == 0) { // a delayed selection of some slots over the array
            // Yields 1 to 2^width - 1, so at least one slot is selected and no bit lies beyond the
            // array: a width of 2 gives masks 1 to 3.
            uint32_t mask = 1u + static_cast<uint32_t>(pick((1 << a->width) - 1));
            j = create_select(a, mask);
            ASSERT_EQ(j->eval, eval_select_delayed);
            add_hazard(j);
        } else {
            add_hazard(a);
        }
        prepare();
        std::vector<std::pair<double, double>> samples; // signal (date, value)
        KnownSpan k;
        for (double t = 0; t < 22; t += 0.5 * (1 + pick(4))) {
            double v = 1.0 + pick(2);
            // Trials without an immediate component create no signal, so there may be no array to
            // write to.
            if (engine.signals) engine.signals[0] = v;
            samples.emplace_back(t, v);
            step(t);
            if (!k.set && a->known->lower_state != LOWER_EMPTY) {
                k.set = true;
                k.lower = apf_to_double(a->known->lower);
                k.lower_closed = a->known->lower_state == LOWER_CLOSED;
            }
        }
        ASSERT_TRUE(k.set);
        k.upper = apf_to_double(a->known->upper);
        k.upper_closed = a->known->upper_closed;
        const FormulaNode& shown = j ? *j : *a;
        // If j leaves out the slot that changed, two neighbouring pieces become equal; this check
        // then requires the selection to have merged them.
        expect_valued_canonical(shown.result, shown);
        for (double x = -1.5; x <= 25; x += 0.25) {
            std::optional<std::vector<double>> joined;
            if (k.holds(x)) {
                // Starts as an engaged, empty vector. One component without a value at x resets
                // it, which also ends the loop: an array exists only where all its components do.
                joined = std::vector<double>{};
                for (size_t i = 0; i < scripts.size() && joined; ++i) {
                    if (static_cast<int>(i) == signal_index) {
                        double v = 0;
                        // Samples are in date order, so the last one at or before x wins: with 1
                        // at date 0 and 2 at date 1.5, x = 1.25 reads 1.
                        for (auto& [d, s] : samples)
                            if (d <= x) v = s;
                        joined->push_back(v);
                    } else if (auto v = span_value(scripts[i], x)) {
                        joined->push_back(*v);
                    } else {
                        joined.reset();
                    }
                }
            }
            std::optional<std::vector<double>> expected = joined;
            if (j && joined) {
                expected = std::vector<double>{};
                for (int s = 0; s < j->selection_count; ++s)
                    expected->push_back((*joined)[j->selection[s]]);
            }
            ASSERT_EQ(value_at(shown.result, shown.width, x), expected)
                << "at " << x << ": " << show_node(shown);
            ++checked;
        }
        engine_teardown();
        g_scripts.clear();
    }
    // 120 trials of 107 dates give 12840 comparisons when every trial runs to its end.
    EXPECT_GT(checked, 10000);
}

// ---- selections --------------------------------------------------------------------------------

TEST_F(ValuedTest, SelectionPicksSlotsOfAnImmediateOperand) {
    // Three signals; the selection of slots 2 and 0 keeps them in increasing slot order.
    const double s0[] = {1, 1, 1, 4};
    const double s1[] = {5, 6, 7, 8}; // not selected: its changes do not split the selection
    const double s2[] = {3, 3, 9, 9};
    for (int compact : {0, 1}) {
        SCOPED_TRACE(compact ? "compact" : "list");
        engine.compact_mode = compact;
        FormulaNode* arr = array_of({signal(0), signal(1), signal(2)});
        FormulaNode* j = create_select(arr, (1u << 2) | (1u << 0));
        ASSERT_EQ(j->width, 2);
        ASSERT_EQ(j->eval, eval_select);
        add_hazard(j);
        prepare();
        std::vector<int> states;
        for (int i = 0; i < 4; ++i) {
            engine.signals[0] = s0[i];
            engine.signals[1] = s1[i];
            engine.signals[2] = s2[i];
            step(i + 1);
            states.push_back(j->change_state);
        }
        // 2 marks the first value. Step 2 changes only the unselected slot and reports 0; steps 3
        // and 4 change slot 2 and then slot 0 and report 1 each.
        EXPECT_EQ(states, (std::vector<int>{2, 0, 1, 1}));
        EXPECT_EQ(show(*j->known), "]3, 4]");
        // The compact form overwrites its two elements in place. Step 4 copies 1,9 into the first
        // and 4,9 into the second, and moves only the second one's bounds, so the first still
        // reads [1, 1] from the initial step.
        if (compact)
            EXPECT_EQ(show_node(*j), "[1, 1]=1,9 [4, 4]=4,9"); // value before the change, current
        else
            EXPECT_EQ(show_node(*j), "[1, 3[=1,3 [3, 4[=1,9 [4, 4]=4,9");
        engine_teardown();
    }
}

// A bit beyond the operand's slots selects nothing; the selection keeps the slots it can read.
TEST_F(ValuedTest, SelectionIgnoresSlotsTheOperandLacks) {
    FormulaNode* arr = array_of({signal(0), signal(1)});
    FormulaNode* j = create_select(arr, (1u << 1) | (1u << 5) | (1u << 31));
    ASSERT_EQ(j->width, 1);
    add_hazard(j);
    prepare();
    engine.signals[0] = 1;
    engine.signals[1] = 2;
    step(1);
    step(2);
    // Slot 1 is the only bit within the operand's width; its value 2 is unchanged at the second
    // step, so one element grows.
    EXPECT_EQ(show_node(*j), "[1, 2]=2");
}

// ---- placeholder -------------------------------------------------------------------------------

TEST_F(ValuedTest, PlaceholderRecordsOneSamplePerStep) {
    FormulaNode* x = signal(0);
    FormulaNode* h = create_placeholder(x);
    // The placeholder sits at its operand's level; a parent makes it part of the evaluation.
    FormulaNode* root = create_select(h, 1u);
    add_hazard(root);
    prepare();
    const double values[] = {3, 3, 5};
    for (int i = 0; i < 3; ++i) {
        engine.signals[0] = values[i];
        step(i + 1);
    }
    // Unlike a selection, equal samples are not merged: the two 3s stay separate elements, one for
    // each evaluation, and expect_valued_canonical would reject this list.
    EXPECT_EQ(show_node(*h), "[1, 2[=3 [2, 3[=3 [3, 3]=5");
    EXPECT_EQ(show(*h->known), "]2, 3]");
}

TEST_F(ValuedTest, PlaceholderWaitsForItsOperand) {
    // The -2 makes the operand's known span trail the step date by two, while its one piece
    // carries 4 throughout.
    FormulaNode* l = scripted_node({{0, true, 9, true, 4}}, 1, 0, true, -2, true);
    FormulaNode* h = create_placeholder(l);
    FormulaNode* root = create_select(h, 1u);
    add_hazard(root);
    prepare();
    set_origin(0);
    step(1); // the operand knows [0, -1]: nothing yet
    EXPECT_EQ(show_node(*h), "");
    step(2);
    step(3);
    // At step 2 the operand knows date 0 and the first sample is taken. It is dated 2, the
    // evaluation date, not the date of the value read; step 3 then ends it open and adds [3, 3].
    EXPECT_EQ(show_node(*h), "[2, 3[=4 [3, 3]=4");
}

} // namespace
} // namespace pelidor::test
