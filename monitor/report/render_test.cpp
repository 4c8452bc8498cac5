// Formula printers of every construct, intervals with their exact-arithmetic notes, result lists,
// the validity paragraph and the verbose listing with its anchors, links and marks.
#include "monitor/engine/engine_test_support.hpp"
#include "monitor/report/render.hpp"
#include "monitor/report/report.hpp"
#include "monitor/stream/report_stream.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>

namespace pelidor::test {
namespace {

// Shared by the three functions below as their one-entry type list. It sits at namespace scope so
// the pointer they hold stays valid for as long as they do.
const TypeRecord* const one_double[1] = {&g_double};
UserFunction sum_fn{0, "sum", nullptr, 1, one_double};
UserFunction abs_fn{0, "abs", nullptr, 1, one_double};
UserFunction neg_fn{0, "neg", nullptr, 1, one_double};

// Captures what a writer puts into a FILE.
std::string capture(const std::function<void(std::FILE*)>& write) {
    // open_memstream keeps the addresses of these two variables and fills them in itself. Their
    // contents can be relied on only after the stream is flushed or closed.
    char* text = nullptr;
    size_t size = 0;
    std::FILE* mem = open_memstream(&text, &size);
    write(mem);
    // Closing must come before the string is built: it flushes the last bytes and settles text and
    // size. The buffer outlives the stream and belongs to the caller, which is why it is freed by
    // hand after the copy.
    std::fclose(mem);
    std::string s(text, size);
    std::free(text);
    return s;
}

// Captures what a writer puts into the report stream.
std::string capture_report(const std::function<void()>& write) {
    return capture([&](std::FILE* mem) {
        // The memory stream is closed as soon as this lambda returns to capture, so the earlier
        // report stream has to be put back first. Otherwise the report would keep pointing at a
        // closed FILE.
        std::FILE* previous = report_stream();
        report_stream_set(mem);
        write();
        report_stream_set(previous);
    });
}

// Prints the node through write_formula, which unlike write_reference never turns the node itself
// into a link. The node is dereferenced, so callers must pass a non-null one.
std::string formula(const FormulaNode* n) {
    return capture([&](std::FILE* out) { write_formula(out, *n); });
}

// Arguments come in reading order, lower state, bounds, upper flag, while Elem stores both flags
// ahead of the bounds. The trailing pointers stay null, so the element carries no values until a
// test sets them.
Elem interval(uint8_t lower_state, Apf* lower, Apf* upper, uint8_t upper_closed) {
    return Elem{lower_state, upper_closed, lower, upper, nullptr, nullptr, nullptr};
}
// Goes through apf_from_double, so a bound can be no finer than a double. Tests that need a finer
// bound or apf_max use the Apf overload.
Elem interval(uint8_t lower_state, double lower, double upper, uint8_t upper_closed) {
    return interval(lower_state, apf_from_double(lower), apf_from_double(upper), upper_closed);
}

// Makes the known interval the closed [lower, upper]. The node must already have its known
// element, because the bounds are assigned through it and nothing is allocated here.
void set_known(FormulaNode& n, double lower, double upper) {
    apf_assign(n.known->lower, apf_from_double(lower));
    apf_assign(n.known->upper, apf_from_double(upper));
    n.known->lower_state = LOWER_CLOSED;
    n.known->upper_closed = 1;
}

// The report context is one object for the whole process, so a listing counter, garbage flag or
// compact mode left by one test would change the text expected by the next. It is therefore reset
// on both sides of each test.
class RenderTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        report_context() = ReportContext{};
    }
    void TearDown() override {
        // Hazard entries in the context hold node pointers, so the context is emptied before the
        // engine fixture is taken down.
        report_context() = ReportContext{};
        EngineFixture::TearDown();
        apf_collect();
    }
    // Takes the name first, as prop does, and swaps the arguments for create_signal, which wants
    // the index first. The signals made here are all of type double.
    FormulaNode* signal(const char* name, int index) {
        return create_signal(index, name, &g_double);
    }
};

TEST_F(RenderTest, EveryConstructPrintsInItsLayout) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    FormulaNode* x = signal("x", 0);
    FormulaNode* y = signal("y", 1);
    FormulaNode* z = signal("z", 2);
    // Builds an unnamed compound operand. Cases use it to show the parentheses that a compound
    // gets under another operator and an atom does not: "! p" against "! ( p | q )".
    auto por = [&] { return create_bool(p, q, KIND_OR); };
    // Component order matters, since the J cases select by bit position: mask 0x6 is binary 110
    // and prints as J[1,2], while 0x1 prints as J[0].
    auto array3 = [&] {
        FormulaNode* a = create_array();
        add_array_component(a, x);
        add_array_component(a, y);
        add_array_component(a, z);
        return a;
    };
    // The functions print in the order they were appended, giving "{'abs' ,'neg' }x".
    auto chain = [&] {
        ApplicationChain* c = chain_new();
        chain_append(*c, &abs_fn);
        chain_append(*c, &neg_fn);
        return create_apply_chain(c, x);
    };
    // The node is built by a callable, so construction happens inside the loop, under the trace
    // that names the case.
    struct Case {
        const char* name;
        std::function<FormulaNode*()> build;
        const char* expected;
    };
    // Flags of 1 mean a closed end, and an open end turns its bracket outwards: flags 0 and 1 with
    // 2 and 5 give "]2, 5]". Mirroring a past window swaps the flags along with the bounds: -5
    // closed and -2 open become "]2, 5]". A counting window from 0 to 0 is left out, as in "N{ <
    // 3} p", and an end flag of 2 on brackets prints no bracket. Odd spacing, such as the two
    // blanks after N's window, is part of the expected text.
    const Case cases[] = {
        {"atom", [&] { return p; }, "p"},
        {"unnamed atom", [&] { return create_proposition(nullptr, 7, nullptr); }, "p_7"},
        {"event atom", [&] { return create_proposition("e", 2, "^"); }, "e^"},
        {"negation of atom", [&] { return create_not(p); }, "! p"},
        {"negation of formula", [&] { return create_not(por()); }, "! ( p | q )"},
        {"or", por, "p | q"},
        {"and", [&] { return create_bool(p, q, KIND_AND); }, "p & q"},
        {"implies nested", [&] { return create_bool(por(), q, KIND_IMPLIES); }, "( p | q ) -> q"},
        {"d@", [&] { return create_bool(p, x, KIND_DAT); }, "p D@ x"},
        {"until", [&] { return create_until(1, 0, p, q, 0, 4); }, "p U<SUB>[0, 4[</SUB> q"},
        {"weak until", [&] { return create_weak_until(0, 1, p, q, 1.5, 2); },
         "p WU<SUB>]1.5, 2]</SUB> q"},
        {"F", [&] { return create_offset(p, KIND_F, 0, 1, 2, 5); }, "F<SUB>]2, 5]</SUB> p"},
        {"G of formula", [&] { return create_offset(por(), KIND_G, 1, 1, 0, 3); },
         "G<SUB>[0, 3]</SUB> ( p | q )"},
        {"E", [&] { return create_offset(p, KIND_E, 1, 0, 1, 2); }, "E<SUB>[1, 2[</SUB> p"},
        // Past windows are stored as negative offsets and shown mirrored.
        {"P", [&] { return create_offset(p, KIND_PAST, 1, 0, -5, -2); }, "P<SUB>]2, 5]</SUB> p"},
        {"since from zero", [&] { return create_since_bounded(KIND_S, 1, 0, p, q, 0, 3); },
         "p S<SUB>[0, 3[</SUB> q"},
        {"weak since", [&] { return create_since_bounded(KIND_WS, 0, 1, p, q, 1, 4); },
         "p WS<SUB>]1, 4]</SUB> q"},
        {"since unbounded", [&] { return create_since_unbounded(KIND_S, p, 1, q, 2); },
         "p S<SUB>[2, &#8734[</SUB> q"},
        {"since unbounded zero", [&] { return create_since_unbounded(KIND_S, p, 1, q, 0); },
         "p S<SUB>[0, &#8734[</SUB> q"},
        {"weak since unbounded open", [&] { return create_since_unbounded(KIND_WS, p, 0, q, 3); },
         "p WS<SUB>]3, &#8734[</SUB> q"},
        {"B open", [&] { return create_before(0, p, 4); }, "B<SUB>]-oo, 4[</SUB> p"},
        {"B closed", [&] { return create_before(1, p, 4); }, "B<SUB>]-oo, 4]</SUB> p"},
        {"Top", [&] { return create_front_op(KIND_TOP, p); }, "Top p"},
        {"Top0", [&] { return create_front_op(KIND_TOP0, p); }, "Top0 p"},
        {"Bot", [&] { return create_front_op(KIND_BOT, por()); }, "Bot ( p | q )"},
        {"Bot1", [&] { return create_front_op(KIND_BOT1, p); }, "Bot1 p"},
        {"V", [&] { return create_value_at(x, 2); }, "V<SUB>[2]</SUB> x"},
        {"N with window", [&] { return create_n(p, 1, 1, 0, 5); }, "N<SUB>[0, 5]</SUB>  p"},
        {"N less, zero window", [&] { return create_n_cond(p, 3, COUNT_LESS, 1, 1, 0, 0); },
         "N{ < 3} p"},
        {"N greater", [&] { return create_n_cond(por(), 1, COUNT_GREATER, 0, 1, 0, 2); },
         "N{ > 1}<SUB>]0, 2]</SUB> ( p | q )"},
        {"N equal", [&] { return create_n_cond(p, 2, COUNT_EQUAL, 1, 1, 0, 0); }, "N{ = 2} p"},
        {"N range", [&] { return create_n_range(p, 1, 0, 1, 4, 0, 2); },
         "N{[1,4]}<SUB>[0, 2[</SUB>  p"},
        {"array", array3, "(x, y, z)"},
        {"apply", [&] { return create_apply(x, &abs_fn); }, "'abs' x"},
        {"chain", chain, "{'abs' ,'neg' }x"},
        {"Last", [&] { return create_last(x); }, "Last x"},
        {"A", [&] { return create_aggregate(x, 0, &sum_fn, 1, 1, 0, 3); },
         "A{'sum'}<SUB>[0, 3]</SUB> x"},
        {"A void", [&] { return create_aggregate(x, 1, &sum_fn, 0, 0, 1, 3); },
         "A&#216{'sum'}<SUB>]1, 3[</SUB> x"},
        {"A past", [&] { return create_aggregate_past(x, &sum_fn, 0, 2); },
         "A{'sum'}<SUB>] - &#8734, 2[</SUB> x"},
        // The operand of X is its placeholder, printed by the operand's name in parentheses.
        {"X", [&] { return create_x(&sum_fn, x, -2, 1); }, "X{'sum'}<SUB>[-2, 1]</SUB> ( x )"},
        {"#", [&] { return create_hash(p, &g_double); }, "# p"},
        {"LC", [&] { return create_lc_li(x, KIND_LC, &g_double); }, "LC x"},
        {"LI", [&] { return create_lc_li(x, KIND_LI, &g_double); }, "LI x"},
        {"J over array", [&] { return create_select(array3(), 0x6); }, "J[1,2](x, y, z)"},
        {"J single", [&] { return create_select(array3(), 0x1); }, "J[0](x, y, z)"},
        {"brackets closed open", [&] { return create_brackets(p, 1, 0); }, " [p[ "},
        {"brackets open closed", [&] { return create_brackets(por(), 0, 1); }, " ](p | q)] "},
        {"brackets without ends", [&] { return create_brackets(p, 2, 2); }, "p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* n = c.build();
        // An ASSERT rather than an EXPECT because formula dereferences the node. A failed build
        // ends the whole test, so later cases are not run.
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(formula(n), c.expected);
    }
}

TEST_F(RenderTest, OperatorPrinterWritesOnlyTheOperator) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    struct Case {
        FormulaNode* node;
        const char* expected;
    };
    // An infix operator keeps its surrounding blanks, and F and P keep their window. N gives up
    // its window here although the full formula prints it, and an atom has no operator, so nothing
    // is written.
    const Case cases[] = {
        {create_offset(p, KIND_F, 0, 1, 2, 5), "F<SUB>]2, 5]</SUB> "},
        {create_offset(p, KIND_PAST, 1, 0, -5, -2), "P<SUB>]2, 5]</SUB> "},
        {create_bool(p, q, KIND_OR), " | "},
        {create_n(p, 1, 1, 0, 5), "N"},
        {p, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(capture([&](std::FILE* out) { write_operator(out, *c.node); }), c.expected);
    }
}

TEST_F(RenderTest, NamedSubformulasLinkOnlyWhileAListingIsWritten) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    FormulaNode* alarm = create_bool(p, q, KIND_AND);
    // The name is what makes the printer stop at this node: from here on the parent shows "alarm"
    // instead of "p & q", still inside the operand parentheses.
    node_set_name(*alarm, "alarm");
    FormulaNode* root = create_offset(alarm, KIND_F, 1, 1, 0, 2);

    // SetUp left the listing counter at 0, which means no listing is being written, so names
    // appear as plain text.
    EXPECT_EQ(formula(root), "F<SUB>[0, 2]</SUB> ( alarm )");
    EXPECT_EQ(capture([&](std::FILE* out) { write_reference(out, *alarm); }), "alarm");

    // A nonzero counter turns names into links and becomes the anchor suffix, here
    // "#form_alarm_3". This keeps the anchors of successive listings in one report apart.
    report_context().listing_counter = 3;
    EXPECT_EQ(formula(root), "F<SUB>[0, 2]</SUB> ( <A href=\"#form_alarm_3\"><FONT "
                             "color=\"blue\">alarm</FONT></A> )");
    // Atoms are written through the same rule; their own printer never links.
    EXPECT_EQ(capture([&](std::FILE* out) { write_reference(out, *p); }),
              "<A href=\"#form_p_3\"><FONT color=\"blue\">p</FONT></A>");
    EXPECT_EQ(formula(p), "p");
}

TEST_F(RenderTest, IntervalsWithExactArithmeticNotes) {
    Apf* one = apf_one;
    // Doubles just above 1 are 2^-52 apart, so 1 + 2^-60 rounds to 1 when converted. The exact
    // bounds differ while their printed forms agree, which is the condition the "(apf)" note
    // marks.
    Apf* one_plus = apf_add(apf_one, apf_from_double(std::ldexp(1.0, -60)));
    struct Case {
        const char* name;
        Elem e;
        const char* expected;
    };
    // The closed point has the same two printed bounds as the next case but gets no note, because
    // its bounds really are equal. A width of 0.000001 survives in a double and gets the "diff"
    // note instead. apf_max as upper bound reads "+oo", and an empty lower state replaces the
    // whole text whatever the bounds are.
    const Case cases[] = {
        {"closed point", interval(LOWER_CLOSED, one, one, 1), "[1, 1]"},
        {"beyond double precision", interval(LOWER_CLOSED, one, one_plus, 0), "[1, 1(apf)["},
        {"beyond double precision, lower open", interval(LOWER_OPEN, one, one_plus, 1),
         "]1, 1(apf)]"},
        {"unbounded", interval(LOWER_CLOSED, apf_from_double(3), apf_max, 0), "[3, +oo["},
        {"tiny width", interval(LOWER_OPEN, 0.0, 0.000001, 1), "]0, 1e-06(diff: 1.000000e-06)]"},
        {"ordinary", interval(LOWER_OPEN, -2.5, 7, 0), "]-2.5, 7["},
        {"empty", interval(LOWER_EMPTY, 0.0, 1, 1), "empty interval !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A default ValueShape describes no values, so no superscript follows the interval.
        EXPECT_EQ(capture([&](std::FILE* out) { write_interval(out, c.e, ValueShape{}); }),
                  c.expected);
    }
}

TEST_F(RenderTest, IntervalValuesFollowTheirTypes) {
    double one_value[1] = {2.5};
    double two_values[2] = {2.5, -3};
    const TypeRecord* const types[2] = {&g_double, &g_other};
    Elem e = interval(LOWER_CLOSED, 0.0, 1, 1);
    // The element only points at the local array, which must stay alive until the interval is
    // written. One value prints bare, and two are put in parentheses.
    e.values = one_value;
    EXPECT_EQ(capture([&](std::FILE* out) {
                  write_interval(out, e, ValueShape{1, 1, types});
              }),
              "[0, 1]<SUB>^2.5</SUB>");
    e.values = two_values;
    EXPECT_EQ(capture([&](std::FILE* out) {
                  write_interval(out, e, ValueShape{2, 2, types});
              }),
              "[0, 1]<SUB>^(2.5, -3)</SUB>");
    // The report stream receives the same text through its own writer.
    EXPECT_EQ(capture_report([&] {
                  // A null FILE selects the report stream, so the text has to be caught with
                  // capture_report instead of capture.
                  write_interval(nullptr, e, ValueShape{2, 2, types});
              }),
              "[0, 1]<SUB>^(2.5, -3)</SUB>");
}

TEST_F(RenderTest, ElementListsBreakLinesAndNoteTinyGaps) {
    FormulaNode* n = prop("p", 0);
    // Reads the node's result list afresh on each call, so the same lambda serves every stage of
    // the test.
    auto list = [&] { return capture([&](std::FILE* out) { write_element_list(out, *n); }); };
    EXPECT_EQ(list(), "No intervals for this formula");

    elem_list_append_copy(n->result, interval(LOWER_CLOSED, 0.0, 1, 0));
    // Starts exactly where the previous element ends. The gap is zero, so no "diff" note is
    // expected between them.
    elem_list_append_copy(n->result, interval(LOWER_CLOSED, 1.0, 2, 1));
    EXPECT_EQ(list(), "[0, 1[ &nbsp[1, 2] &nbsp");

    // Empties the list, so the next expectation covers only the elements appended after it.
    elem_list_release(n->result, 0);
    elem_list_append_copy(n->result, interval(LOWER_CLOSED, 0.0, 1, 1));
    // The gap to the previous upper bound is 0.000001, noted just before this element. The bound
    // itself prints as 1, so without the note the two intervals would seem to touch. The following
    // gap, from 2 to 3, is wide enough to go without one.
    elem_list_append_copy(n->result, interval(LOWER_OPEN, 1.000001, 2, 1));
    elem_list_append_copy(n->result, interval(LOWER_OPEN, 3.0, 4, 1));
    EXPECT_EQ(list(), "[0, 1] &nbsp(diff: 1.000000e-06)]1, 2] &nbsp]3, 4] &nbsp");

    // The first break follows the ninth element, later ones every eighth.
    elem_list_release(n->result, 0);
    std::string expected;
    // Eighteen elements are enough to reach the second break and go one past it. Element k is [2k,
    // 2k + 1], which leaves gaps of 1 and keeps "diff" notes out of the expected text.
    for (int k = 0; k < 18; ++k) {
        elem_list_append_copy(n->result, interval(LOWER_CLOSED, 2.0 * k, 2.0 * k + 1, 1));
        expected += "[" + std::to_string(2 * k) + ", " + std::to_string(2 * k + 1) + "]";
        // k counts from 0, so 8 and 16 are the ninth and seventeenth elements. The break goes
        // between the interval and its trailing blank.
        if (k == 8 || k == 16) expected += "\n<BR>";
        expected += " &nbsp";
    }
    EXPECT_EQ(list(), expected);
}

TEST_F(RenderTest, ValidityParagraphByState) {
    struct Case {
        const char* name;
        bool known;
        bool garbage;
        bool result;
        const char* expected;
    };
    // A non-empty result is listed as it stands. With an empty one the text depends on whether the
    // known interval has been set, and then on the garbage flag, which drops the "since date"
    // part.
    const Case cases[] = {
        {"holds", true, false, true, "p :\n<BR>[4, 5] &nbsp\n<BR>\n<BR>"},
        {"not known yet", false, false, false,
         "p :\n<BR>Was not fully defined yet (since date  3)\n<BR>\n<BR>"},
        {"never held, garbage", true, true, false,
         "p :\n<BR>Expression not valid on its Calculus Interval.\n<BR>\n<BR>"},
        {"never held", true, false, false,
         "p :\n<BR>Expression not valid on its CI (since date  3)\n<BR>\n<BR>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormulaNode* n = prop("p", 0);
        // The origin supplies the 3 in the "since date" texts.
        apf_assign(n->origin, apf_from_double(3));
        if (c.known) set_known(*n, 3, 6);
        if (c.result) elem_list_append_copy(n->result, interval(LOWER_CLOSED, 4.0, 5, 1));
        report_context().garbage = c.garbage;
        EXPECT_EQ(capture_report([&] { write_formula_validity(n); }), c.expected);
        // Marked: a second paragraph for the same node is not written until the marks clear.
        EXPECT_EQ(capture_report([&] { write_formula_validity(n); }), "");
        clear_report_marks(n);
        // The mark must be gone again, or a later paragraph for this node would be skipped just as
        // the second one above was.
        EXPECT_EQ(n->visited, 0);
    }
}

// h1 = ! alarm with alarm = p | F[0, 5] p: the listing anchors each named node once (p is
// shared), shows every calculus interval and leaves marks that clear_report_marks removes.
TEST_F(RenderTest, SubformulaListingAnchorsEveryNamedNodeOnce) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* f = create_offset(p, KIND_F, 1, 1, 0, 5);
    FormulaNode* alarm = create_bool(p, f, KIND_OR);
    node_set_name(*alarm, "alarm");
    FormulaNode* root = create_not(alarm);
    // A hazard name that must not show up in the first listing, where the caller passes "h1". It
    // is used only by the last listing, which passes no name.
    node_set_hazard_name(*root, "stale");
    for (FormulaNode* n : {p, f, alarm, root}) {
        apf_assign(n->origin, apf_from_double(1));
        set_known(*n, 1, 4);
    }
    // Overrides the interval set in the loop, and the listing then says "CI Undefined" for this
    // node alone.
    f->known->lower_state = LOWER_EMPTY; // F is not established yet
    // Only the root and p get results. The alarm node is left with a known interval and an empty
    // list, which yields its "not valid on its CI" entry.
    elem_list_append_copy(root->result, interval(LOWER_CLOSED, 2.0, 3, 0));
    elem_list_append_copy(p->result, interval(LOWER_CLOSED, 1.0, 2, 0));
    report_context().listing_counter = 2;

    const std::string link = "<A href=\"#form_alarm_2\"><FONT color=\"blue\">alarm</FONT></A>";
    const std::string plink = "<A href=\"#form_p_2\"><FONT color=\"blue\">p</FONT></A>";
    // Entries run from a node to its operands, left before right: h1, alarm, p, then F. When F is
    // reached p has already been listed, so it appears there only as a link. F has no name and
    // therefore gets no anchor.
    const std::string expected =
        "<A name=\"form_h1_2\"><FONT color=\"green\"><B>(h1):</B> </FONT><A>! ( " + link +
        " ) with CI [1, 4]  :\n<BR>[2, 3[ &nbsp\n<BR>\n<BR>"
        "<A name=\"form_alarm_2\"><FONT color=\"green\"><B>(alarm):</B> </FONT><A>" +
        plink + " | ( F<SUB>[0, 5]</SUB> " + plink +
        " ) with CI [1, 4]  :\n<BR>Expression not valid on its CI (since date  1)\n<BR>\n<BR>"
        "<A name=\"form_p_2\"><FONT color=\"green\"><B>(p):</B> </FONT><A>p with CI [1, 4]  "
        ":\n<BR>[1, 2[ &nbsp\n<BR>\n<BR>"
        "F<SUB>[0, 5]</SUB> " +
        plink +
        " with CI Undefined :\n<BR>CI has not been defined."
        "\n<BR>\n<BR>";
    EXPECT_EQ(capture([&](std::FILE* out) { write_subformula_listing(out, root, "h1"); }),
              expected);
    // The listing marks each node it has written, which is how the shared p is kept to one entry.
    // All four marks must then go in a single call on the root.
    for (FormulaNode* n : {p, f, alarm, root}) EXPECT_EQ(n->visited, 1);
    clear_report_marks(root);
    for (FormulaNode* n : {p, f, alarm, root}) EXPECT_EQ(n->visited, 0);

    // Without a name of its own the root is anchored by its hazard name; with garbage the
    // unfulfilled text changes.
    report_context().garbage = true;
    const std::string again =
        capture_report([&] { write_subformula_listing(nullptr, alarm, nullptr); });
    EXPECT_NE(again.find("Expression not valid on its Calculus Interval."), std::string::npos);
    // Marks left on alarm and its operands would cut the next listing short, since that one walks
    // the same nodes from the root.
    clear_report_marks(alarm);
    const std::string by_hazard =
        capture([&](std::FILE* out) { write_subformula_listing(out, root); });
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the listing begins with the hazard-name anchor.
    EXPECT_EQ(by_hazard.rfind("<A name=\"form_stale_2\">", 0), 0u);
    clear_report_marks(root);
}

TEST_F(RenderTest, CompactListingSkipsPlainNodes) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    FormulaNode* both = create_bool(p, q, KIND_AND); // immediate, nobody needs its list
    FormulaNode* root = create_offset(both, KIND_F, 1, 1, 0, 1);
    // Set by hand so that the node counts as one whose list nobody needs, which lets compact mode
    // leave it out.
    both->list_required = 0;
    report_context().compact_mode = 1;
    const std::string text =
        capture([&](std::FILE* out) { write_subformula_listing(out, root, "h"); });
    EXPECT_NE(text.find("(h):"), std::string::npos);
    EXPECT_EQ(text.find("(p):"), std::string::npos);
    // The word "with" matters: the root's own formula may contain "p & q", but only an entry for
    // that node would continue with its calculus interval.
    EXPECT_EQ(text.find("p & q with"), std::string::npos);
    clear_report_marks(root);
    // Clearing has to reach nodes that compact mode left out of the text as well.
    EXPECT_EQ(both->visited, 0);
}

TEST_F(RenderTest, PlaceholderListsWithoutCalculusIntervalAndStopsThere) {
    FormulaNode* x = signal("x", 0);
    FormulaNode* root = create_x(&sum_fn, x, 0, 0);
    const std::string text =
        capture([&](std::FILE* out) { write_subformula_listing(out, root, "h"); });
    // The placeholder carries the operand's name; the walk does not go below it.
    EXPECT_NE(text.find("<A name=\"form_x_0\"><FONT color=\"green\"><B>(x):</B> </FONT><A>x :\n"
                        "<BR>CI has not been defined."),
              std::string::npos)
        << text;
    // The operand behind the placeholder is a separate node, and a zero mark shows that the walk
    // never entered it.
    EXPECT_EQ(x->visited, 0);
    clear_report_marks(root);
}

// Sharing doubles the paths at every level; clearing must not walk them all.
TEST_F(RenderTest, ClearingSharedAliasesIsLinear) {
    FormulaNode* n = prop("p", 0);
    // Each new node uses the previous one as both operands, so 60 levels give 2^60 paths to p,
    // about 10^18, over only 61 nodes. A walk that followed each path would never finish; there is
    // no explicit time check, and completing is the proof.
    for (int k = 0; k < 60; ++k) {
        n = create_bool(n, n, KIND_AND);
        node_set_name(*n, ("a" + std::to_string(k)).c_str());
    }
    const std::string text =
        capture([&](std::FILE* out) { write_subformula_listing(out, n, "h"); });
    // a0 is the deepest named conjunction, so finding its entry shows that the listing went down
    // through all the levels.
    EXPECT_NE(text.find("(a0):"), std::string::npos);
    clear_report_marks(n);
    EXPECT_EQ(n->visited, 0);
}

} // namespace
} // namespace pelidor::test
