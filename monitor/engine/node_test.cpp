// Constructions: kinds, levels, widths and value types, flags, operator bounds, calculus
// intervals, the evaluator each construction picks, and the failure messages.
#include "monitor/engine/engine_test_support.hpp"

#include <cstring>

namespace pelidor::test {
namespace {

// The type arrays back the result slots of the declarations below. The fourth initializer of a
// UserFunction must equal the length of its array, so a declaration with no array carries 0.
const TypeRecord* const one_double[1] = {&g_double};
const TypeRecord* const two_types[2] = {&g_double, &g_other};
// The slot count decides how a literal is read: double_cst has one slot and yields a valued
// constant, while bool_cst has none and yields a truth value of width 0.
UserFunction double_cst{0, "double_cst", nullptr, 1, one_double};
UserFunction bool_cst{0, "bool_cst", nullptr, 0, nullptr};
// Two different types in a fixed order let the array and selection tests tell a wrong slot order
// from a right one, which two equal types would hide.
UserFunction pair_fn{0, "x_12_x_2", nullptr, 2, two_types};
UserFunction less_fn{0, "<", nullptr, 0, nullptr};

using NodeTest = EngineFixture;

// Two immediate operands leave the disjunction immediate, so it is evaluated from their current
// values and neither operand has to keep a list.
TEST_F(NodeTest, DisjunctionOfTwoPropositionsIsImmediate) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    FormulaNode* n = create_bool(p, q, KIND_OR);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->kind, KIND_OR);
    EXPECT_EQ(show(*n->ci), "[0, 0]");
    EXPECT_EQ(n->delayed, 0);
    EXPECT_EQ(n->level, 1u);
    EXPECT_EQ(n->first, p);
    EXPECT_EQ(n->second, q);
    EXPECT_EQ(n->eval, eval_or);
    EXPECT_EQ(n->ci_function, ci_present);
    EXPECT_EQ(p->list_required + q->list_required, 0);
    EXPECT_EQ(engine.proposition_count, 2);
    EXPECT_EQ(show(*n->known), "empty");
    // The starting value 2 differs from both 0 and 1, the values that the truth constants hold, so
    // a node not yet evaluated cannot pass for true or false.
    EXPECT_EQ(n->current_value, 2);
    EXPECT_EQ(n->previous_value, 2);
    // The constructors register what they build: p, q and the disjunction make three.
    EXPECT_EQ(engine.all_nodes->count, 3);
}

// A single delayed operand changes the whole disjunction. It becomes delayed, its interval comes
// from an intersection, and both operands must keep lists.
TEST_F(NodeTest, DisjunctionWithEventuallyIntersectsCalculusIntervals) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    FormulaNode* f = create_offset(q, KIND_F, 1, 1, 0, 5);
    ASSERT_NE(f, nullptr);
    // The window bounds are subtracted from the operand's [0, 0]: the lower end is 0 - 0 = 0 and
    // the upper end is 0 - 5 = -5. An upper end below the lower one is therefore normal here.
    EXPECT_EQ(show(*f->ci), "[0, -5]");
    EXPECT_EQ(f->delayed, 1);
    EXPECT_EQ(q->list_required, 1);
    // A window bound written as 0 is the shared zero itself.
    EXPECT_EQ(f->bounds->lower, apf_zero);
    EXPECT_EQ(apf_to_double(f->bounds->upper), 5.0);

    FormulaNode* n = create_bool(p, f, KIND_OR);
    EXPECT_EQ(n->ci_function, ci_intersection);
    EXPECT_EQ(show(*n->ci), "[0, -5]");
    EXPECT_EQ(n->delayed, 1);
    // p is immediate by itself, yet it needs a list because its partner's results arrive late and
    // must be matched with p's earlier values.
    EXPECT_EQ(p->list_required, 1);
    EXPECT_EQ(f->list_required, 1);
    EXPECT_EQ(n->level, 2u);
}

// A window moves the operand's lower end back by a and its upper end back by b. For G[2, 2] over
// [0, 0] that gives 0 - 2 = -2 on both sides.
TEST_F(NodeTest, WindowCalculusIntervals) {
    struct Case {
        int code;
        uint8_t lc, uc;
        double a, b;
        const char* ci;
    } cases[] = {
        {KIND_F, 1, 1, 0, 5, "[0, -5]"},
        {KIND_G, 1, 1, 2, 2, "[-2, -2]"},
        // Open window bounds make the corresponding ends closed whatever the operand's.
        {KIND_E, 0, 0, 1, 3, "[-1, -3]"},
        // P]1,3] arrives reflected: a closed lower bound -3 and an open upper bound -1. It reads
        // only the dates of the run, so it is known from the origin on.
        {KIND_PAST, 1, 0, -3, -1, "[0, 1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ci);
        FormulaNode* n = create_offset(prop("q", 0), c.code, c.lc, c.uc, c.a, c.b);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(show(*n->ci), c.ci);
        // KIND_G has an evaluator of its own, while the other window kinds in the table share
        // eval_window.
        EXPECT_EQ(n->eval, c.code == KIND_G ? eval_globally : eval_window);
    }
    // Equal bounds share one number.
    FormulaNode* g = create_offset(prop("q", 0), KIND_G, 1, 1, 2, 2);
    // This compares the stored handles, not the numeric values, so two separate numbers both equal
    // to 2 would fail.
    EXPECT_EQ(g->bounds->lower, g->bounds->upper);
}

TEST_F(NodeTest, NestedWindowsShiftTwice) {
    // F]0, 1[ q: open bounds give closed ends, [0, -1]; G[1, 2] over it moves both sides back
    // again and keeps the operand's closed ends.
    FormulaNode* inner = create_offset(prop("q", 0), KIND_F, 0, 0, 0, 1);
    EXPECT_EQ(show(*inner->ci), "[0, -1]");
    FormulaNode* outer = create_offset(inner, KIND_G, 1, 1, 1, 2);
    // The outer window starts from the inner [0, -1]: the lower end becomes 0 - 1 = -1 and the
    // upper end -1 - 2 = -3.
    EXPECT_EQ(show(*outer->ci), "[-1, -3]");
    EXPECT_EQ(outer->level, 2u);
    EXPECT_EQ(inner->list_required, 1);
}

// The result takes the larger lower end and the smaller upper end, each side chosen independently.
// In the second case [-2, -4] meets [-1, -6]: the larger of -2 and -1 is -1, and the smaller of -4
// and -6 is -6.
TEST_F(NodeTest, IntersectionTakesLaterLowerAndEarlierUpperWithSmallerFlags) {
    struct Case {
        double a1, b1;
        uint8_t lc1, uc1;
        double a2, b2;
        uint8_t lc2, uc2;
        const char* ci;
    } cases[] = {
        // Windows [a, b] over propositions: CI [-a, -b], closed unless the bound is open.
        {0, 5, 1, 1, 0, 3, 1, 1, "[0, -5]"},
        {2, 4, 1, 1, 1, 6, 1, 1, "[-1, -6]"},
        {0, 5, 1, 1, 0, 5, 1, 1, "[0, -5]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ci);
        FormulaNode* x = create_offset(prop("p", 0), KIND_F, c.lc1, c.uc1, c.a1, c.b1);
        FormulaNode* y = create_offset(prop("q", 1), KIND_F, c.lc2, c.uc2, c.a2, c.b2);
        FormulaNode* n = create_bool(x, y, KIND_AND);
        EXPECT_EQ(show(*n->ci), c.ci);
        EXPECT_EQ(n->eval, eval_and);
    }
    // Equal bounds: the smaller state wins on each side.
    FormulaNode* x = create_offset(prop("p", 0), KIND_F, 1, 1, 0, 5);
    FormulaNode* y = create_offset(prop("q", 1), KIND_F, 1, 1, 0, 5);
    // The states are changed by hand before create_bool runs, because the intersection is computed
    // during construction. One operand is opened on each side, so the expected ]0, -5[ has to take
    // its lower state from y and its upper state from x.
    y->ci->lower_state = LOWER_OPEN;
    x->ci->upper_closed = 0;
    FormulaNode* n = create_bool(x, y, KIND_IMPLIES);
    EXPECT_EQ(show(*n->ci), "]0, -5[");
    EXPECT_EQ(n->eval, eval_implies);
}

// Bounds b and c are stored as -c and -b, and their flags swap sides with them: opening belongs to
// b and ends up on the upper side. With b = 0 open and c = 5 closed, the stored form is [-5, 0[.
// The zero form needs b to be 0 and closed; an open 0 or a bound of 1 takes the general evaluator.
TEST_F(NodeTest, SinceStoresNegatedSwappedBoundsAndPicksZeroForm) {
    struct Case {
        int kind;
        uint8_t opening, closing;
        double b, c;
        eval_fn eval;
        ci_fn ci;
        const char* bounds;
    } cases[] = {
        {KIND_S, 1, 1, 0, 5, eval_since_to_zero, ci_since, "[-5, 0]"},
        {KIND_S, 0, 1, 0, 5, eval_since, ci_since, "[-5, 0["},
        {KIND_WS, 1, 0, 0, 5, eval_since_to_zero, ci_weak_since, "]-5, 0]"},
        {KIND_WS, 1, 1, 1, 5, eval_weak_since, ci_weak_since, "[-5, -1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bounds);
        FormulaNode* n = create_since_bounded(c.kind, c.opening, c.closing, prop("p", 0),
                                              prop("q", 1), c.b, c.c);
        EXPECT_EQ(n->kind, c.kind);
        EXPECT_EQ(show(*n->bounds), c.bounds);
        // Strong and weak since share eval_since_to_zero in the zero form, so the calculus
        // interval function checked next is what still separates them there.
        EXPECT_EQ(n->eval, c.eval);
        EXPECT_EQ(n->ci_function, c.ci);
        EXPECT_EQ(n->delayed, 1);
        EXPECT_EQ(n->first->list_required + n->second->list_required, 2);
    }
    // Negating a bound of 0 must give back the shared zero handle rather than a new number that
    // merely equals zero.
    FormulaNode* z = create_since_bounded(KIND_S, 1, 1, prop("p", 0), prop("q", 1), 0, 5);
    EXPECT_EQ(z->bounds->upper, apf_zero);

    // With one bound there is one stored number, -x, used for both sides, and the closed flag is
    // copied to both states. The zero form again requires x to be 0 and closed.
    struct Unbounded {
        int kind;
        uint8_t closed;
        double x;
        eval_fn eval;
        ci_fn ci;
    } unbounded[] = {
        {KIND_S, 1, 0, eval_since_unbounded_zero, ci_since_unbounded},
        {KIND_WS, 1, 0, eval_since_unbounded_zero, ci_weak_since_unbounded},
        {KIND_S, 0, 0, eval_since_unbounded, ci_since_unbounded},
        {KIND_WS, 1, 2, eval_weak_since_unbounded, ci_weak_since_unbounded},
    };
    for (const Unbounded& u : unbounded) {
        FormulaNode* n = create_since_unbounded(u.kind, prop("p", 0), u.closed, prop("q", 1), u.x);
        EXPECT_EQ(n->eval, u.eval);
        EXPECT_EQ(n->ci_function, u.ci);
        EXPECT_EQ(n->bounds->lower, n->bounds->upper);
        // Negating the stored number recovers x. For x = 0 this may produce a negative zero, which
        // still compares equal to 0.
        EXPECT_EQ(-apf_to_double(n->bounds->lower), u.x);
        EXPECT_EQ(n->bounds->lower_state, u.closed);
        EXPECT_EQ(n->bounds->upper_closed, u.closed);
    }
}

// The from-zero evaluator requires both a closed lower bound and a value of 0. An open 0 and a
// closed 1 each miss one condition and fall back to the general form.
TEST_F(NodeTest, UntilPicksFromZeroFormOnlyForClosedZero) {
    struct Case {
        bool weak;
        uint8_t lc;
        double a;
        eval_fn eval;
    } cases[] = {
        {false, 1, 0, eval_until_from_zero}, {false, 0, 0, eval_until},
        {false, 1, 1, eval_until},           {true, 1, 0, eval_weak_until_from_zero},
        {true, 0, 0, eval_weak_until},
    };
    for (const Case& c : cases) {
        FormulaNode* l = prop("p", 0);
        // The right operand is a window, one level above a proposition, so the expected level 2
        // shows that the until node is placed above its deeper operand.
        FormulaNode* r = create_offset(prop("q", 1), KIND_F, 1, 1, 0, 1);
        FormulaNode* n =
            c.weak ? create_weak_until(c.lc, 1, l, r, c.a, 4) : create_until(c.lc, 1, l, r, c.a, 4);
        // Weak and strong until carry the same kind, so code that must distinguish them cannot
        // rely on kind; the evaluator and the interval function differ.
        EXPECT_EQ(n->kind, KIND_UNTIL);
        EXPECT_EQ(n->eval, c.eval);
        EXPECT_EQ(n->ci_function, c.weak ? ci_weak_until : ci_until);
        EXPECT_EQ(n->level, 2u); // one above the right operand
        EXPECT_EQ(l->list_required + r->list_required, 2);
    }
}

// Components append their slots in the order they are added. The signal gives one slot and the
// pair two, so the array holds double, double, other, and a selection then copies types by slot
// number.
TEST_F(NodeTest, ArraysConcatenateValueTypesAndSelectionsPickSlots) {
    FormulaNode* s = create_signal(0, "s", &g_double);
    FormulaNode* pair = create_apply(s, &pair_fn);
    FormulaNode* a = create_array();
    // The span starts empty, and adding components is what gives the array a usable interval.
    EXPECT_EQ(show(*a->span), "empty");
    ASSERT_EQ(add_array_component(a, s), 1);
    ASSERT_EQ(add_array_component(a, pair), 1);
    EXPECT_EQ(a->width, 3);
    EXPECT_EQ(a->shape.width, 3);
    ASSERT_EQ(a->shape.ntypes, 3);
    EXPECT_EQ(a->value_types[0], &g_double);
    EXPECT_EQ(a->value_types[1], &g_double);
    EXPECT_EQ(a->value_types[2], &g_other);
    EXPECT_EQ(a->components->count, 2);
    // The auxiliary list grows with the components, one interval entry for each of the two added
    // here.
    EXPECT_EQ(list_length(a->aux), 2);
    EXPECT_EQ(show(*a->aux.first), "[0, 0]");
    EXPECT_EQ(show(*a->ci), "[0, 0]");
    EXPECT_EQ(a->level, 2u);
    EXPECT_EQ(a->eval, eval_array);
    // The engine keeps the greatest width built so far, which the array raises from 2 to 3.
    EXPECT_EQ(engine.largest_width, 3);

    // J[1,2] (bits 1 and 2) plus a bit beyond the operand's slots, which is ignored.
    FormulaNode* j = create_select(a, (1u << 1) | (1u << 2) | (1u << 7));
    EXPECT_EQ(j->kind, KIND_SELECT);
    EXPECT_EQ(j->width, 2);
    ASSERT_EQ(j->selection_count, 2);
    // Slots are numbered from 0 and listed in rising order. Bits 1 and 2 therefore pick the second
    // and third slots, of types double and other, and bit 7 adds nothing to the width.
    EXPECT_EQ(j->selection[0], 1);
    EXPECT_EQ(j->selection[1], 2);
    EXPECT_EQ(j->value_types[0], &g_double);
    EXPECT_EQ(j->value_types[1], &g_other);
    EXPECT_EQ(j->eval, eval_select);
}

// The order of additions matters: s joins while the array is still immediate, n then makes it
// delayed, and t joins afterwards. All the components must end up keeping lists, so the switch
// also has to go back to those added earlier.
TEST_F(NodeTest, DelayedComponentSwitchesArrayAndListsComponents) {
    FormulaNode* s = create_signal(0, "s", &g_double);
    FormulaNode* n = create_n(prop("p", 0), 1, 1, 0, 4);
    // create_n returns null when the basic type double cannot be looked up, so the result is
    // checked before it is used as a component.
    ASSERT_NE(n, nullptr);
    FormulaNode* t = create_signal(1, "t", &g_double);
    FormulaNode* a = create_array();
    add_array_component(a, s);
    EXPECT_EQ(s->list_required, 0);
    add_array_component(a, n);
    EXPECT_EQ(a->delayed, 1);
    EXPECT_EQ(a->eval, eval_array_delayed);
    EXPECT_EQ(s->list_required, 1); // added before the array became delayed
    add_array_component(a, t);
    EXPECT_EQ(t->list_required, 1);
    // Span: later lower (0 and 0), earlier upper (0 vs -4).
    EXPECT_EQ(show(*a->ci), "[0, -4]");
    EXPECT_EQ(a->width, 3);
    EXPECT_EQ(engine.signal_count, 2);
}

TEST_F(NodeTest, LeavesAndConstants) {
    // The suffix is appended to the name and yields an event proposition, which is delayed, unlike
    // the plain proposition built below.
    FormulaNode* e = create_proposition("go", 4, "^");
    EXPECT_STREQ(e->name, "go^");
    EXPECT_EQ(e->delayed, 1);
    EXPECT_EQ(e->eval, eval_event_proposition);
    EXPECT_EQ(e->input_index, 4);
    EXPECT_EQ(engine.proposition_count, 5);
    FormulaNode* p = prop("p", 1);
    EXPECT_EQ(p->eval, eval_proposition);
    // The count is the highest input index plus one, not the number of nodes built. Index 4 makes
    // it 5, and the later index 1 leaves it there.
    EXPECT_EQ(engine.proposition_count, 5);

    FormulaNode* five = create_constant("5", &double_cst);
    EXPECT_EQ(five->width, 1);
    EXPECT_STREQ(five->name, "5");
    EXPECT_EQ(five->eval, eval_valued_constant);
    EXPECT_EQ(five->declaration, &double_cst);

    // The expected values agree with keeping the low eight bits of the literal: 256 leaves 0 and
    // reads as false, 257 leaves 1 and reads as true. The node is named after the resulting truth
    // value, not after the literal.
    struct Case {
        const char* literal;
        uint8_t value;
        const char* name;
    } cases[] = {{"1", 1, "true"}, {"0", 0, "false"}, {"256", 0, "false"}, {"257", 1, "true"}};
    for (const Case& c : cases) {
        FormulaNode* b = create_constant(c.literal, &bool_cst);
        EXPECT_EQ(b->current_value, c.value) << c.literal;
        EXPECT_STREQ(b->name, c.name);
        EXPECT_EQ(b->eval, eval_boolean_constant);
        EXPECT_EQ(b->width, 0);
    }

    // Names keep at most 127 characters.
    std::string longname(300, 'x');
    FormulaNode* l = prop(longname.c_str(), 0);
    // A 300-character name is cut to 127, and strlen stopping there also shows that the shortened
    // name is terminated.
    EXPECT_EQ(std::strlen(l->name), 127u);
}

// Operand delay and width together select the evaluator. The table pairs immediate and delayed
// operands, and valued and boolean functions, so that a wrong choice shows up as a wrong function
// pointer.
TEST_F(NodeTest, EvaluatorChoiceFollowsOperandDelay) {
    FormulaNode* imm = prop("p", 0);
    FormulaNode* del = create_offset(prop("q", 1), KIND_F, 1, 1, 0, 2);
    FormulaNode* sig = create_signal(0, "s", &g_double);
    FormulaNode* dsig = create_value_at(sig, 2);
    EXPECT_EQ(dsig->width, 1);

    // The nodes are built while the table is initialized, before the loop runs. The checks after
    // the loop address rows 0, 9, 21 and 22 by position, so inserting or moving a row means
    // updating those indexes.
    struct Case {
        const char* what;
        FormulaNode* node;
        eval_fn eval;
        ci_fn ci;
    } cases[] = {
        {"Top imm", create_front_op(KIND_TOP, imm), eval_top_immediate, ci_front},
        {"Top del", create_front_op(KIND_TOP, del), eval_top, ci_front},
        {"Top0 imm", create_front_op(KIND_TOP0, imm), eval_top0_immediate, ci_operand},
        {"Bot del", create_front_op(KIND_BOT, del), eval_bot, ci_front},
        {"Bot1 imm", create_front_op(KIND_BOT1, imm), eval_bot1_immediate, ci_operand},
        {"Bot1 del", create_front_op(KIND_BOT1, del), eval_bot1, ci_front},
        {"apply valued", create_apply(sig, &pair_fn), eval_apply_valued, ci_operand},
        {"apply pred", create_apply(sig, &less_fn), eval_apply_boolean, ci_operand},
        {"apply delayed", create_apply(dsig, &less_fn), eval_apply_delayed, ci_operand},
        {"brackets imm", create_brackets(imm, 1, 2), eval_brackets_immediate, ci_operand},
        {"brackets del", create_brackets(del, 0, 1), eval_brackets, ci_brackets},
        {"select del", create_select(dsig, 1), eval_select_delayed, ci_operand},
        {"not", create_not(del), eval_not, ci_operand},
        {"last", create_last(dsig), eval_last, ci_operand},
        {"hash", create_hash(imm, &g_double), eval_hash, ci_operand},
        {"A", create_aggregate(sig, 0, &pair_fn, 1, 1, 0, 3), eval_aggregate, ci_window},
        {"A0", create_aggregate(sig, 1, &pair_fn, 1, 1, 0, 3), eval_aggregate, ci_aggregate_void},
        {"A past", create_aggregate_past(sig, &pair_fn, 1, 0), eval_aggregate_past_first,
         ci_window},
        {"B", create_before(1, imm, 3), eval_before, ci_before},
        {"N", create_n(imm, 1, 1, 0, 2), eval_count, ci_window},
        {"N cond", create_n_cond(imm, 3, COUNT_LESS, 1, 1, 0, 2), eval_count_condition, ci_window},
        {"D@", create_bool(imm, del, KIND_DAT), eval_dat, ci_intersection},
        {"& valued imm", create_bool(imm, sig, KIND_AND), eval_guarded_value, ci_present},
        {"& valued del", create_bool(del, sig, KIND_AND), eval_guarded_value_delayed,
         ci_intersection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.node, nullptr);
        EXPECT_EQ(c.node->eval, c.eval);
        EXPECT_EQ(c.node->ci_function, c.ci);
    }
    // Edge, bracket and temporal constructions are delayed whatever their operand.
    EXPECT_EQ(cases[0].node->delayed, 1);
    EXPECT_EQ(cases[9].node->delayed, 1);
    // Brackets reuse the interval record for their two counts: 1 goes into the lower state and 2
    // into the upper flag, while the lower number stays null. Code reading bounds must look at the
    // kind before using the numbers.
    EXPECT_EQ(cases[9].node->bounds->lower_state, 1);
    EXPECT_EQ(cases[9].node->bounds->upper_closed, 2);
    EXPECT_EQ(cases[9].node->bounds->lower, nullptr);
    // The guarded value carries the right operand's values and is delayed.
    EXPECT_EQ(cases[22].node->width, 1);
    EXPECT_EQ(cases[22].node->delayed, 1);
    // Row 21 is the D@ node. It carries one double slot although both of its operands are plain
    // truth values.
    EXPECT_EQ(cases[21].node->width, 1);
    EXPECT_EQ(cases[21].node->value_types[0], &g_double);
    // No construction in the table may report a failure, even when it still returns a node.
    EXPECT_TRUE(g_messages.empty());
}

// The test takes the count first and the threshold second. zero_satisfies records in advance
// whether a count of 0 passes: 0 < 3 holds, so it is 1, while 0 = 2 does not, so it is 0.
TEST_F(NodeTest, CountConditionsRecordTheirTest) {
    FormulaNode* lt = create_n_cond(prop("p", 0), 3, COUNT_LESS, 1, 1, 0, 2);
    ASSERT_NE(lt->count_condition, nullptr);
    EXPECT_EQ(lt->count_condition->range_form, 0);
    EXPECT_EQ(lt->count_condition->zero_satisfies, 1);
    EXPECT_EQ(lt->count_condition->test(2, 3), 1);
    FormulaNode* eq = create_n_cond(prop("p", 0), 2, COUNT_EQUAL, 1, 1, 0, 2);
    EXPECT_EQ(eq->count_condition->zero_satisfies, 0);
    // Fractional range limits lose their fraction: 2.9 becomes 2 and 5.2 becomes 5. A count of 0
    // lies outside 2 to 5, so zero_satisfies is 0.
    FormulaNode* r = create_n_range(prop("p", 0), 1, 1, 2.9, 5.2, 0, 2);
    EXPECT_EQ(r->count_condition->range_form, 1);
    EXPECT_EQ(r->count_condition->i, 2);
    EXPECT_EQ(r->count_condition->j, 5);
    EXPECT_EQ(r->count_condition->zero_satisfies, 0);
    // Range and comparison forms share KIND_N_COND and are told apart by range_form. Both
    // conditions give a truth value, hence width 0 rather than the slot a plain count has.
    EXPECT_EQ(r->kind, KIND_N_COND);
    EXPECT_EQ(r->width, 0);
}

TEST_F(NodeTest, HistoryAndSampleConstructionsShapeTheirValues) {
    FormulaNode* s = create_signal(0, "s", &g_double);
    FormulaNode* lc = create_lc_li(s, KIND_LC, &g_other);
    EXPECT_EQ(lc->kind, KIND_LC);
    // The slot of the type passed in comes first and the operand's own slots follow, giving other
    // and then double.
    EXPECT_EQ(lc->width, 2);
    EXPECT_EQ(lc->value_types[0], &g_other);
    EXPECT_EQ(lc->value_types[1], &g_double);
    EXPECT_EQ(lc->delayed, 1);
    EXPECT_EQ(s->list_required, 1);
    EXPECT_EQ(create_lc_li(s, KIND_LI, &g_double)->eval, eval_li);

    // The period must be set before create_x, which turns sample offsets into time while it builds
    // the interval.
    engine.sampling_period = 0.5;
    FormulaNode* x = create_x(&pair_fn, s, -2, 3);
    ASSERT_NE(x->first, nullptr);
    // A placeholder is put between x and s. It copies the name, level and interval of s and is the
    // node marked as needing a list, so code walking down from x meets it before the signal.
    FormulaNode* holder = x->first;
    EXPECT_EQ(holder->kind, KIND_PLACEHOLDER);
    EXPECT_EQ(holder->first, s);
    EXPECT_EQ(holder->level, s->level);
    EXPECT_STREQ(holder->name, "s");
    EXPECT_EQ(holder->list_required, 1);
    EXPECT_EQ(show(*holder->ci), "[0, 0]");
    EXPECT_EQ(x->level, holder->level + 1);
    EXPECT_EQ(x->width, 2);
    // The interval here is flagged for refreshing and has no function behind it, so callers of
    // ci_function must allow for null.
    EXPECT_EQ(x->ci_refresh, 1);
    EXPECT_EQ(x->ci_function, nullptr);
    EXPECT_EQ(list_length(x->aux), 3);
    // Lower 0 + |-2| * 0.5, upper 0 - 3 * 0.5, both closed.
    EXPECT_EQ(show(*x->ci), "[1, -1.5]");
    // The bounds keep the raw sample offsets; the calculus interval above is the part scaled by
    // the period.
    EXPECT_EQ(show(*x->bounds), "[-2, 3]");

    // A refreshing operand passes its flag on.
    FormulaNode* last = create_last(x);
    EXPECT_EQ(last->ci_refresh, 1);
    EXPECT_EQ(last->width, 2);
}

// The first function in the chain fixes the width: pair_fn gives 2 although double_cst, appended
// after it, has one slot. A first function without slots selects the boolean evaluator instead.
TEST_F(NodeTest, ChainTakesFirstFunctionShape) {
    ApplicationChain* chain = chain_new();
    chain_append(*chain, &pair_fn);
    chain_append(*chain, &double_cst);
    FormulaNode* c = create_apply_chain(chain, create_signal(0, "s", &g_double));
    // The node keeps the chain it was given rather than a copy, so later changes to that chain are
    // visible through the node.
    EXPECT_EQ(c->chain, chain);
    EXPECT_EQ(c->width, 2);
    EXPECT_EQ(c->eval, eval_chain_valued);
    ApplicationChain* pred = chain_new();
    chain_append(*pred, &less_fn);
    EXPECT_EQ(create_apply_chain(pred, prop("p", 0))->eval, eval_chain_boolean);
}

TEST_F(NodeTest, FailingConstructionsWriteTheirMessage) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    struct Case {
        const char* what;
        FormulaNode* result;
        const char* message;
        EngineFailure failure;
    };
    // Braced initializers are evaluated from left to right, so the messages are recorded in row
    // order and g_messages[i] belongs to cases[i].
    Case cases[] = {
        {"bool", create_bool(p, q, 7),
         "\n<BR>\n<BR>In create_bool : Unknown operator !!\n<BR>\n<BR>", FAILURE_STOP_MONITOR},
        {"offset", create_offset(p, 11, 1, 1, 0, 1),
         "\n<BR>\n<BR>In create_offset : Unknown operator !!\n<BR>\n<BR>", FAILURE_STOP_MONITOR},
        {"front", create_front_op(13, p),
         "\n<BR>\n<BR>In create_front_op : Unknown operator !!\n<BR>\n<BR>", FAILURE_STOP_MONITOR},
    };
    ASSERT_EQ(g_messages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(cases[i].result, nullptr);
        EXPECT_EQ(g_messages[i].first, cases[i].message);
        EXPECT_EQ(g_messages[i].second, cases[i].failure);
    }
    EXPECT_EQ(engine.construction_failed, 1);

    g_messages.clear();
    FormulaNode* a = create_array();
    // A proposition has width 0 and offers no slot, so it is refused with a return of 0 and the
    // component list stays unchanged.
    EXPECT_EQ(add_array_component(a, p), 0);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].first,
              "\n<BR>\n<BR>Dimension of an array component must be > 0 !! \n<BR>\n<BR>");
    EXPECT_EQ(a->components->count, 0);

    g_messages.clear();
    // Without a type lookup create_n cannot find double for its result slot. It returns null and
    // reports a parse failure, which has its own engine flag, separate from construction_failed.
    set_type_lookup(nullptr);
    EXPECT_EQ(create_n(p, 1, 1, 0, 1), nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].first, " \n<BR>\n<BR>Fatal error : basic type double should be "
                                   "declared for N operator usage !!\n<BR>\n<BR>");
    EXPECT_EQ(g_messages[0].second, FAILURE_PARSE);
    EXPECT_EQ(engine.parse_failed, 1);
}

// These two printers do nothing because the test compares their addresses and does not need them
// to print.
void formula_printer(std::FILE*, const FormulaNode&) {}
void operator_printer(std::FILE*, const FormulaNode&) {}

// Printers are copied from the table into the node during construction, so the table must be
// filled beforehand and later changes do not reach existing nodes until node_bind_printers is
// called.
TEST_F(NodeTest, PrintersComeFromTheTableOfTheirForm) {
    printer_table[PRINT_UNTIL] = {formula_printer, operator_printer};
    FormulaNode* u = create_until(1, 1, prop("p", 0), prop("q", 1), 0, 2);
    FormulaNode* w = create_weak_until(1, 1, prop("p", 0), prop("q", 1), 0, 2);
    // The table is shared, so the entry is put back to null at once. The checks on u then also
    // prove that the node holds its own copies.
    printer_table[PRINT_UNTIL] = {nullptr, nullptr};
    EXPECT_EQ(u->print->form, PRINT_UNTIL);
    EXPECT_EQ(u->print->formula_printer, formula_printer);
    EXPECT_EQ(u->print->operator_printer, operator_printer);
    EXPECT_EQ(w->print->form, PRINT_WEAK_UNTIL);
    // w uses the weak until entry, which was not filled when w was built, so its printer is null.
    EXPECT_EQ(w->print->formula_printer, nullptr);
    printer_table[PRINT_WEAK_UNTIL] = {formula_printer, nullptr};
    // Binding again reads the table afresh, which gives w the printer registered after its
    // construction. The entry is cleared before the check, so the pointer seen there is the node's
    // own.
    node_bind_printers(*w);
    printer_table[PRINT_WEAK_UNTIL] = {nullptr, nullptr};
    EXPECT_EQ(w->print->formula_printer, formula_printer);
}

} // namespace
} // namespace pelidor::test
