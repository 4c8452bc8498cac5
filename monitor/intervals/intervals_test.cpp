// Interval elements, pools and list operations. The tie rules are tables of cases written in
// bracket notation ("[0, 4[" is closed at 0 and open at 4); a randomized check compares the
// operations with a point-set model sampled at every bound and between bounds. Pools are
// process-wide: each test checks that it gave back every element it took.

#include "monitor/intervals/list_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pelidor {
namespace {

// ---- bracket notation ---------------------------------------------------------------------

// "[1, 5[" -> temporary element with uncounted bounds (valid until apf_collect); "empty" -> an
// empty element. Bounds are plain decimal numbers.
Elem iv(const char* text) {
    // Value-initialising leaves lower_state at 0, which is LOWER_OPEN, so the empty state is set
    // at once; both the "empty" text and a bad text then return it with null bounds.
    Elem e{};
    e.lower_state = LOWER_EMPTY;
    if (std::strcmp(text, "empty") == 0) return e;
    const char* p = text;
    char open = *p++;
    char* end = nullptr;
    double lo = std::strtod(p, &end);
    // strtod leaves end on the first character it could not read, here the comma, so the skip loop
    // that follows lands on the second number.
    p = end;
    while (*p == ',' || *p == ' ') ++p;
    double hi = std::strtod(p, &end);
    p = end;
    char close = *p;
    // Either bracket is legal at either end; its direction decides closedness. The closing bracket
    // must follow the second number directly, because no blanks are skipped there.
    if ((open != '[' && open != ']') || (close != '[' && close != ']')) {
        ADD_FAILURE() << "bad interval text: " << text;
        return e;
    }
    // "]2, 3]" becomes LOWER_OPEN with upper_closed 1. The order of the bounds is not checked, so
    // a reversed text such as "[2, 1]" can be built; the is_proper and shift tests need such
    // improper elements.
    e.lower_state = open == '[' ? LOWER_CLOSED : LOWER_OPEN;
    e.upper_closed = close == ']' ? 1 : 0;
    e.lower = apf_from_double(lo);
    e.upper = apf_from_double(hi);
    return e;
}

std::string show(const Elem& e) {
    // Must come before the bounds are read: an element made from "empty" has null bounds.
    if (e.lower_state == LOWER_EMPTY) return "empty";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%g, %g%s", e.lower_state == LOWER_CLOSED ? "[" : "]",
                  apf_to_double(e.lower), apf_to_double(e.upper), e.upper_closed ? "]" : "[");
    return buf;
}

// Elements separated by spaces; also checks that the links agree in both directions.
std::string show(const ElemList& l) {
    std::string s;
    const Elem* prev = nullptr;
    // prev trails e by one node, so at the end it is the final node, or null for an empty list,
    // which is what last is compared with below.
    for (const Elem* e = l.first; e; prev = e, e = e->next) {
        // EXPECT rather than ASSERT, since the fatal form can only be used in functions that
        // return void.
        EXPECT_EQ(e->prev, prev) << "broken back link";
        if (!s.empty()) s += ' ';
        s += show(*e);
    }
    EXPECT_EQ(l.last, prev) << "last does not end the list";
    return s;
}

// Splits "[1, 2] ]3, 4[" into interval texts.
std::vector<std::string> split_intervals(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // The search for the closing bracket starts at the comma, because the opening one may be
        // either bracket too. In "[1, 2] ]3, 4[" the first round finds the comma at 2 and the
        // bracket at 5, cuts out six characters and goes on at 6. Each interval therefore needs
        // its comma, and the word "empty" has no place in a list text.
        size_t comma = text.find(',', i);
        size_t close = text.find_first_of("[]", comma);
        out.push_back(text.substr(i, close - i + 1));
        i = close + 1;
    }
    return out;
}

// A list of counted width-0 copies, appended as written (no merging).
ElemList list_of(const std::string& text) {
    ElemList l;
    // The temporaries from iv borrow their bounds, while the appended copies count them, so the
    // list survives apf_collect. The caller gives the elements back with elem_list_release(l, 0).
    // An empty text gives an empty list.
    for (const std::string& s : split_intervals(text)) elem_list_append_copy(l, iv(s.c_str()));
    return l;
}

// ---- value types for valued lists ---------------------------------------------------------

int double_equal(const void* a, const void* b) {
    return *static_cast<const double*>(a) == *static_cast<const double*>(b);
}
void double_copy(void* dst, const void* src) {
    std::memcpy(dst, src, sizeof(double));
}
void double_print(std::FILE* out, const void* slot) {
    std::fprintf(out, "%g", *static_cast<const double*>(slot));
}
// Never reset by the copy function, so a test sets it to 0 just before the calls it wants to
// count.
int g_copies = 0; // copies made through the counting type
void counting_copy(void* dst, const void* src) {
    ++g_copies;
    double_copy(dst, src);
}

const TypeRecord kDouble{"double", double_equal, double_copy, 0, double_print};
const TypeRecord kCounting{"counting", double_equal, counting_copy, 0, double_print};
// Four entries cover the widest shape used here; narrower shapes share the same array and use its
// leading entries.
const TypeRecord* const kDoubles[] = {&kDouble, &kDouble, &kDouble, &kDouble};
const TypeRecord* const kCountings[] = {&kCounting, &kCounting, &kCounting, &kCounting};

// The width is passed in because an element does not record it; reading more slots than the list
// was built with would run into a neighbour's payload. An element of width 2 prints as "[0,
// 2]:1,2".
std::string show_valued(const ElemList& l, int width) {
    std::string s;
    for (const Elem* e = l.first; e; e = e->next) {
        if (!s.empty()) s += ' ';
        s += show(*e);
        for (int k = 0; k < width; ++k) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s%g", k ? "," : ":", e->values[k]);
            s += buf;
        }
    }
    return s;
}

// ---- fixture ------------------------------------------------------------------------------

constexpr int kWidths = 6; // widths the fixture watches; the width-3 growth test owns width 3

// SetUp records how many elements of widths 0 to 5 are handed out and TearDown compares. The
// figures are differences, not zeros, because the pools outlive each test. A list built in a test
// must be released with the width it was built with, or the count of that width is off.
class IntervalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table has to exist before it can be extended; repeating both calls for each test is
        // harmless, since init does nothing the second time and reserve keeps existing pools.
        elem_pools_init();
        elem_pools_reserve(kWidths - 1);
        apf_collect();
        for (int w = 0; w < kWidths; ++w) live_[w] = elem_pool_stats(w).live;
    }
    void TearDown() override {
        // Elements left here would also upset the live counts below; this check names the cause,
        // and a filled pending list would leak into the next test's splices.
        EXPECT_TRUE(elem_list_is_empty(pending_list())) << "pending list left filled";
        for (int w = 0; w < kWidths; ++w)
            EXPECT_EQ(elem_pool_stats(w).live, live_[w])
                << "elements of width " << w << " not given back";
        apf_collect();
    }
    size_t live_[kWidths] = {};
};

// ---- element comparisons ------------------------------------------------------------------

TEST_F(IntervalsTest, BoundBeforeAddsTheFlagToTheComparisonCode) {
    struct Case {
        double x, y;
        int f;
        bool before;
    };
    // The flag matters only at a tie: 2 against 2 gives false with 0 and true with 1, while 1
    // against 2 and 3 against 2 answer the same for both flags.
    const Case cases[] = {
        {1, 2, 0, true}, {1, 2, 1, true},  {2, 2, 0, false},
        {2, 2, 1, true}, {3, 2, 0, false}, {3, 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " f=" << c.f);
        EXPECT_EQ(bound_before(apf_from_double(c.x), apf_from_double(c.y), c.f), c.before);
    }
}

// The vocabulary of bounds, case by case: each predicate at its ties.
TEST_F(IntervalsTest, BoundPredicatesAtTheirTies) {
    struct Case {
        const char *x, *y;
        bool reaches, starts_after, ends_with, ends_no_later, touches;
    };
    // The tie at date 1 shows the difference between reaching and touching: "[0, 1[" does not
    // reach "[1, 2]", as they share no date, yet it touches it, as no date is missing between
    // them. Against "]1, 2]" date 1 itself is missing, so touches is false as well.
    const Case cases[] = {
        {"[0, 1]", "[1, 2]", true, false, false, true, true},
        {"[0, 1[", "[1, 2]", false, false, false, true, true},
        {"[0, 1]", "]1, 2]", false, false, false, true, true},
        {"[0, 1[", "]1, 2]", false, false, false, true, false},
        {"[2, 3]", "[0, 2]", true, false, false, false, false},
        {"]2, 3]", "[0, 2]", true, true, false, false, false},
        {"[2, 3]", "[0, 2[", true, true, false, false, false},
        {"[0, 2[", "[1, 2]", true, false, false, true, false},
        {"[0, 2]", "[1, 2[", true, false, false, false, false},
        {"[1, 2]", "]0, 2]", true, false, true, false, false},
        {"[1, 2[", "]0, 2]", true, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.x) + " " + c.y);
        const Elem x = iv(c.x), y = iv(c.y);
        EXPECT_EQ(reaches(x, y), c.reaches);
        // No column of its own in the table: ends_before has to be the exact negation of reaches.
        EXPECT_EQ(ends_before(x, y), !c.reaches);
        EXPECT_EQ(starts_after(x, y), c.starts_after);
        EXPECT_EQ(ends_with(x, y), c.ends_with);
        EXPECT_EQ(ends_no_later(x, y), c.ends_no_later);
        EXPECT_EQ(touches(x, y), c.touches);
    }
    // A single date is an interval only when both ends are closed; with either end open, equal
    // bounds hold no date.
    EXPECT_TRUE(is_proper(iv("[1, 1]")));
    EXPECT_FALSE(is_proper(iv("[1, 1[")));
    EXPECT_FALSE(is_proper(iv("]1, 1]")));
    EXPECT_FALSE(is_proper(iv("[2, 1]")));
    EXPECT_TRUE(is_proper(iv("]0, 1[")));
}

// Every predicate agrees with the point sets of its intervals, for every pair of intervals with
// bounds 0, 1, 2 and either closedness. Position 2d is the date d, 2d + 1 the gap after it.
TEST_F(IntervalsTest, BoundPredicatesFollowThePointSets) {
    std::vector<Elem> all;
    // The same two brackets serve at both ends with opposite meaning. Three lower bounds, three
    // upper bounds and four bracket pairs give 36 intervals, of which 15 hold a point.
    const char* texts[] = {"[", "]"};
    for (int lo = 0; lo <= 2; ++lo)
        for (int hi = 0; hi <= 2; ++hi)
            for (const char* a : texts)
                for (const char* b : texts) {
                    const std::string t = a + std::to_string(lo) + ", " + std::to_string(hi) + b;
                    all.push_back(iv(t.c_str()));
                }
    auto points = [](const Elem& e) {
        std::vector<int> out;
        // Doubling makes room for the gaps: dates 0, 1, 2 become 0, 2, 4. "[0, 1]" gives 0, 1, 2
        // and "]0, 1[" gives just 1, the gap between the dates, so an open interval is not taken
        // for an empty one.
        const int lo = int(apf_to_double(e.lower)) * 2, hi = int(apf_to_double(e.upper)) * 2;
        for (int p = lo; p <= hi; ++p)
            if ((p > lo || lower_closed(e)) && (p < hi || e.upper_closed)) out.push_back(p);
        return out;
    };
    for (const Elem& x : all) {
        const std::vector<int> px = points(x);
        EXPECT_EQ(is_proper(x), !px.empty()) << show(x);
        // Improper intervals are checked for is_proper only; the comparisons below read front()
        // and back(), which need at least one point.
        if (px.empty()) continue;
        for (const Elem& y : all) {
            const std::vector<int> py = points(y);
            if (py.empty()) continue;
            SCOPED_TRACE(show(x) + " " + show(y));
            EXPECT_EQ(reaches(x, y), px.back() >= py.front());
            EXPECT_EQ(ends_before(x, y), !reaches(x, y));
            EXPECT_EQ(starts_after(x, y), px.front() > py.back());
            EXPECT_EQ(starts_after(x, y), ends_before(y, x));
            EXPECT_EQ(starts_no_earlier(x, y), px.front() >= py.front());
            EXPECT_EQ(ends_with(x, y), px.back() == py.back());
            // The comparison is strict: with equal last points ends_no_later is false and
            // ends_with is true, so at most one of the two holds for a pair.
            EXPECT_EQ(ends_no_later(x, y), px.back() < py.back());
            // "[0, 1[" ends at position 1 and "[1, 2]" starts at 2, a step of 1, so they touch;
            // "]1, 2]" starts at 3, a step of 2, so they do not. The equal-bounds condition is
            // needed because overlapping intervals also have a step of 1 or less.
            EXPECT_EQ(touches(x, y),
                      apf_compare(x.upper, y.lower) == APF_EQUAL && py.front() - px.back() <= 1);
        }
    }
}

TEST_F(IntervalsTest, MakeIntervalAcceptsOnlyRealIntervals) {
    struct Case {
        double lo, hi;
        int lc, uc;
        const char* expected;
    };
    const Case cases[] = {
        {2, 3, 0, 0, "]2, 3["}, {2, 3, 1, 1, "[2, 3]"}, {2, 2, 1, 1, "[2, 2]"},
        {2, 2, 0, 1, "empty"},  {2, 2, 1, 0, "empty"},  {2, 2, 0, 0, "empty"},
        {3, 2, 1, 1, "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The output starts as a valid interval, so the rows expecting "empty" show that a refused
        // interval overwrites what was there.
        Elem out = iv("[100, 200]");
        // The upper bound is passed before the lower one, while the closedness flags go lower
        // first; swapping the two bounds would turn "[2, 3]" into an empty result.
        make_interval(apf_from_double(c.hi), apf_from_double(c.lo), out, c.lc, c.uc);
        EXPECT_EQ(show(out), c.expected);
    }
}

TEST_F(IntervalsTest, IntersectTieRules) {
    struct Case {
        const char *a, *b, *expected;
        int result; // 1: non-empty and b does not end after a
    };
    // The result is not symmetric in its operands: "[1, 5]" with "[5, 7]" gives 0 and the reverse
    // gives 1, though both leave "[5, 5]". When nothing is left the result is 0 whichever operand
    // ends first.
    const Case cases[] = {
        // equal lower bounds: the smaller state wins
        {"[1, 5]", "[1, 7]", "[1, 5]", 0},
        {"]1, 5]", "[1, 7]", "]1, 5]", 0},
        {"[1, 5]", "]1, 7]", "]1, 5]", 0},
        {"]1, 5]", "]1, 7]", "]1, 5]", 0},
        // equal upper bounds: the smaller closedness; result 0 only when a's is the smaller
        {"[0, 5]", "[1, 5]", "[1, 5]", 1},
        {"[0, 5[", "[1, 5]", "[1, 5[", 0},
        {"[0, 5]", "[1, 5[", "[1, 5[", 1},
        {"[0, 5[", "[1, 5[", "[1, 5[", 1},
        // touching at one date
        {"[1, 5]", "[5, 7]", "[5, 5]", 0},
        {"[1, 5[", "[5, 7]", "empty", 0},
        {"[1, 5]", "]5, 7]", "empty", 0},
        {"[5, 7]", "[1, 5]", "[5, 5]", 1},
        {"]5, 7]", "[1, 5]", "empty", 0},
        {"[5, 5]", "[5, 5]", "[5, 5]", 1},
        {"[5, 5]", "[5, 7]", "[5, 5]", 0},
        {"[5, 5]", "]5, 7]", "empty", 0},
        // nesting, overlap, disjoint
        {"[0, 10]", "[2, 3[", "[2, 3[", 1},
        {"[2, 3[", "[0, 10]", "[2, 3[", 0},
        {"[0, 3]", "]2, 5]", "]2, 3]", 0},
        {"]2, 5]", "[0, 3]", "]2, 3]", 1},
        {"[0, 1]", "[2, 3]", "empty", 0},
        {"[2, 3]", "[0, 1]", "empty", 0},
        {"[-1.5, 0.25]", "]-0.5, 4]", "]-0.5, 0.25]", 0},
        // empty operands
        {"empty", "[0, 1]", "empty", 0},
        {"[0, 1]", "empty", "empty", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " with " << c.b);
        // out begins as LOWER_OPEN with null bounds, not as empty, so the call itself has to write
        // the empty state.
        Elem a = iv(c.a), b = iv(c.b), out{};
        EXPECT_EQ(elem_intersect(a, out, b), c.result);
        EXPECT_EQ(show(out), c.expected);
        // the output may be one of the operands
        Elem a2 = a;
        // Writing a bound of the output before both operands have been compared would change a2
        // halfway through and give a different answer here than above.
        EXPECT_EQ(elem_intersect(a2, a2, b), c.result);
        EXPECT_EQ(show(a2), c.expected);
    }
}

TEST_F(IntervalsTest, ShiftClipMovesBackByTheBoundsAndClipsToTheWindow) {
    struct Case {
        const char *x, *window, *bounds, *expected;
        int result;
    };
    // The new lower bound is x's lower less the upper shift, and the new upper bound is x's upper
    // less the lower shift: "[10, 12]" by "[2, 3]" gives 10 - 3 = 7 and 12 - 2 = 10. The result is
    // 1 when something is left and the window does not cut off the end of the moved interval, so
    // the window "[0, 10]" gives 1 and "[0, 10[" gives 0.
    const Case cases[] = {
        {"[10, 12]", "[0, 100]", "[2, 3]", "[7, 10]", 1},
        // lower closed needs x's lower and b closed; upper closed needs x's upper and a closed
        {"]10, 12]", "[0, 100]", "[2, 3]", "]7, 10]", 1},
        {"[10, 12[", "[0, 100]", "[2, 3]", "[7, 10[", 1},
        {"[10, 12]", "[0, 100]", "]2, 3]", "[7, 10[", 1},
        {"[10, 12]", "[0, 100]", "[2, 3[", "]7, 10]", 1},
        {"]10, 12[", "[0, 100]", "]2, 3[", "]7, 10[", 1},
        // clipped by the window, with its closedness
        {"[10, 12]", "[8, 9]", "[2, 3]", "[8, 9]", 0},
        {"[10, 12]", "[0, 10[", "[2, 3]", "[7, 10[", 0},
        {"[10, 12]", "[0, 10]", "[2, 3]", "[7, 10]", 1},
        {"[10, 12[", "[0, 10]", "[2, 3]", "[7, 10[", 1},
        {"[10, 12]", "]10, 20]", "[2, 3]", "empty", 0},
        {"[10, 12]", "[0, 7[", "[2, 3]", "empty", 0},
        {"[10, 12]", "[0, 7]", "[2, 3]", "[7, 7]", 0},
        {"]10, 12]", "[0, 7]", "[2, 3]", "empty", 0},
        // single dates and degenerate bounds
        {"[10, 10]", "[0, 100]", "[0, 0]", "[10, 10]", 1},
        {"[10, 10]", "[0, 100]", "]0, 1]", "[9, 10[", 1},
        {"[10, 10]", "[0, 100]", "]0, 0]", "empty", 0},
        {"[10, 10]", "[0, 100]", "[-1, 1]", "[9, 11]", 1},
        {"empty", "[0, 100]", "[0, 1]", "empty", 0},
        {"[10, 12]", "empty", "[0, 1]", "empty", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " by " << c.bounds << " in " << c.window);
        Elem x = iv(c.x), w = iv(c.window), bounds = iv(c.bounds), out{};
        // The window comes before the shift bounds in the argument list; all of them are plain
        // elements, so the compiler would not notice a swap.
        EXPECT_EQ(elem_shift_clip(out, x, w, bounds), c.result);
        EXPECT_EQ(show(out), c.expected);
    }
}

TEST_F(IntervalsTest, EarliestAndStartsWithin) {
    struct EarliestCase {
        const char *a, *b, *expected; // "a", "b" or "null"
    };
    // The earlier start wins, and a closed start beats an open one at the same date. With equal
    // starts the one that ends later wins, so "[1, 4]" loses to "[1, 6]"; full equality goes to
    // the first argument. An empty element loses to a non-empty one.
    const EarliestCase earliest[] = {
        {"[1, 4]", "[1, 6]", "b"},  {"]1, 9]", "[1, 2]", "b"}, {"[1, 4]", "[2, 3]", "a"},
        {"[3, 4]", "]2, 3]", "b"},  {"[1, 4]", "[1, 4]", "a"}, {"[1, 4[", "[1, 4]", "b"},
        {"[1, 4]", "[1, 4[", "a"},  {"]1, 4[", "]1, 4]", "b"}, {"]1, 4[", "]1, 4[", "a"},
        {"[1, 2]", "]1, 9]", "a"},  {"empty", "[1, 2]", "b"},  {"[1, 2]", "empty", "a"},
        {"empty", "empty", "null"},
    };
    for (const EarliestCase& c : earliest) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        Elem a = iv(c.a), b = iv(c.b);
        // The answer is one of the two pointers passed in, not a copy, so it is compared by
        // address.
        Elem* r = elem_earliest(&a, &b);
        EXPECT_STREQ(r == &a ? "a" : r == &b ? "b" : "null", c.expected);
    }
    Elem one = iv("[1, 2]");
    // A null pointer counts like an empty element: the other argument wins, and two nulls give
    // null.
    EXPECT_EQ(elem_earliest(nullptr, &one), &one);
    EXPECT_EQ(elem_earliest(&one, nullptr), &one);
    EXPECT_EQ(elem_earliest(nullptr, nullptr), nullptr);

    struct WithinCase {
        const char *a, *b;
        int expected;
    };
    // Only the start of a matters, not its end: "[3, 4]" starts within "[1, 3]" although it ends
    // outside. "]3, 4]" does not, because its first instant lies just after 3.
    const WithinCase within[] = {
        {"[3, 4]", "[1, 3]", 1}, {"]3, 4]", "[1, 3]", 0}, {"[3, 4]", "[1, 3[", 0},
        {"]3, 4]", "[1, 3[", 0}, {"[1, 2]", "[1, 3]", 1}, {"[1, 2]", "]1, 3]", 0},
        {"]1, 2]", "]1, 3]", 1}, {"]1, 2]", "[1, 3]", 1}, {"[0, 2]", "[1, 3]", 0},
        {"]0, 2]", "[1, 3]", 0}, {"[2, 2]", "[1, 3]", 1}, {"[5, 6]", "[1, 3]", 0},
    };
    for (const WithinCase& c : within) {
        SCOPED_TRACE(testing::Message() << c.a << " within " << c.b);
        EXPECT_EQ(elem_starts_within(iv(c.a), iv(c.b)), c.expected);
    }
}

// ---- appending and splicing -----------------------------------------------------------------

TEST_F(IntervalsTest, AppendMergeTieRules) {
    struct Case {
        const char *list, *e, *expected;
    };
    // Overlap is merged here, unlike in pending_splice: "[1, 3[" and "[2, 5]" give "[1, 5]". An
    // empty element leaves the list as it was.
    const Case cases[] = {
        {"[1, 3[", "[3, 5]", "[1, 5]"},
        {"[1, 3[", "]3, 5]", "[1, 3[ ]3, 5]"}, // the single date 3 is missing
        {"[1, 3]", "]3, 5]", "[1, 5]"},
        {"[1, 3]", "[3, 5[", "[1, 5["},
        {"[1, 3]", "[4, 5]", "[1, 3] [4, 5]"},
        {"[1, 3[", "[2, 5]", "[1, 5]"},
        {"[0, 1] [1.5, 3[", "[3, 3]", "[0, 1] [1.5, 3]"},
        {"", "]1, 2]", "]1, 2]"},
        {"[1, 3]", "empty", "[1, 3]"},
        // the end is always taken from the appended element (callers append in date order)
        {"[1, 5]", "[2, 3[", "[1, 3["},
    };
    for (bool pending : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.list << " + " << c.e << (pending ? " (pending)" : ""));
            // list_of appends without merging, so the starting list is exactly the text of the
            // row, even where its elements touch.
            ElemList l = list_of(c.list);
            if (pending) {
                // Swapping exchanges just the first and last pointers; nodes hold no pointer to
                // their list, so they stay valid. The second swap brings the result back into l
                // and leaves the pending list empty, as TearDown requires.
                std::swap(pending_list(), l);
                pending_append_merge(iv(c.e));
                std::swap(pending_list(), l);
            } else {
                elem_list_append_merge(l, iv(c.e));
            }
            EXPECT_EQ(show(l), c.expected);
            elem_list_release(l, 0);
        }
    }
}

TEST_F(IntervalsTest, AbsorbedBoundOutlivesTheStep) {
    // Merging stores the new end with a counted reference: the list keeps it after a collect.
    ElemList l = list_of("[1, 3]");
    // The end 3 gives way to 5.5, a number that belongs to a temporary until the list counts it.
    elem_list_append_merge(l, iv("[3, 5.5]"));
    apf_collect();
    (void)apf_new(); // reuses a collected record, which must not be our bound
    (void)apf_from_double(99.0);
    EXPECT_EQ(show(l), "[1, 5.5]");
    // Exactly one count: the list holds the bound once, and the temporary it came from never
    // counted it.
    EXPECT_EQ(l.last->upper->refcount, 1);
    elem_list_release(l, 0);
}

TEST_F(IntervalsTest, PendingSpliceJoinsOnlyAnExactTouch) {
    struct Case {
        const char *list, *pending, *expected;
    };
    // Only the seam is looked at, the list's last element against the first pending one. Touching
    // elements inside the pending list stay apart, as "[4, 5] ]5, 6]" does in the last row,
    // because they are expected to have been merged when appended.
    const Case cases[] = {
        {"[1, 3]", "]3, 4]", "[1, 4]"},
        {"[1, 3[", "[3, 4]", "[1, 4]"},
        {"[1, 3]", "[3, 4[", "[1, 4["},
        {"[1, 3[", "]3, 4]", "[1, 3[ ]3, 4]"},
        {"[1, 3]", "[2, 4]", "[1, 3] [2, 4]"}, // overlap is not merged here
        {"[1, 3]", "[5, 6]", "[1, 3] [5, 6]"},
        {"", "[1, 2] [3, 4]", "[1, 2] [3, 4]"},
        {"[1, 3]", "", "[1, 3]"},
        {"", "", ""},
        {"[0, 1] [2, 3]", "]3, 4] [5, 6] ]7, 8[", "[0, 1] [2, 4] [5, 6] ]7, 8["},
        {"[0, 1] [2, 3]", "]3, 4]", "[0, 1] [2, 4]"},
        {"[2, 3]", "[4, 5] ]5, 6]", "[2, 3] [4, 5] ]5, 6]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.list << " + " << c.pending);
        ElemList l = list_of(c.list);
        // This overwrites the pending list's pointers, so it must be empty at this point; the
        // splice in each round and the fixture's check keep it so.
        pending_list() = list_of(c.pending);
        pending_splice(l);
        EXPECT_TRUE(elem_list_is_empty(pending_list()));
        // last must be cleared along with first: link_last looks at last, so a stale pointer would
        // hang the next element on a node of another list and leave first null.
        EXPECT_EQ(pending_list().last, nullptr);
        EXPECT_EQ(show(l), c.expected);
        elem_list_release(l, 0);
    }
}

TEST_F(IntervalsTest, ValuedMergesNeedEqualValues) {
    const ValueShape one{1, 1, kDoubles};
    const ValueShape two{2, 2, kDoubles};
    // One slot of payload but no type to compare it with.
    const ValueShape untyped{1, 0, nullptr};
    struct Case {
        const char* name;
        const ValueShape* shape;
        const char *first, *second;
        double v1[2], v2[2];
        const char* expected;
    };
    // Values are compared only where the intervals touch without overlapping; all typed slots must
    // be equal, so {1, 2} and {1, 3} stay apart. An untyped slot does not prevent a merge: 1 and 7
    // join and the value 1 of the first element stays.
    const Case cases[] = {
        {"equal", &one, "[0, 1]", "]1, 2]", {2.5}, {2.5}, "[0, 2]:2.5"},
        {"different", &one, "[0, 1]", "]1, 2]", {2.5}, {3.0}, "[0, 1]:2.5 ]1, 2]:3"},
        {"gap", &one, "[0, 1[", "]1, 2]", {2.5}, {2.5}, "[0, 1[:2.5 ]1, 2]:2.5"},
        {"open then closed", &one, "[0, 1[", "[1, 2[", {2.5}, {2.5}, "[0, 2[:2.5"},
        {"overlap", &one, "[0, 1]", "[0.5, 2]", {2.5}, {2.5}, "[0, 1]:2.5 [0.5, 2]:2.5"},
        {"second slot", &two, "[0, 1]", "]1, 2]", {1, 2}, {1, 3}, "[0, 1]:1,2 ]1, 2]:1,3"},
        {"both slots", &two, "[0, 1]", "]1, 2]", {1, 2}, {1, 2}, "[0, 2]:1,2"},
        {"no types", &untyped, "[0, 1]", "]1, 2]", {1}, {7}, "[0, 2]:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = c.shape->width;
        // appended one by one
        ElemList l;
        elem_list_append_valued_merge(l, *c.shape, iv(c.first), c.v1);
        // An empty element between the two must add nothing and must not keep the third call from
        // merging with the first element.
        elem_list_append_valued_merge(l, *c.shape, iv("empty"), c.v2);
        elem_list_append_valued_merge(l, *c.shape, iv(c.second), c.v2);
        EXPECT_EQ(show_valued(l, w), c.expected);
        elem_list_release(l, w);
        // spliced from the pending list
        ElemList r;
        elem_list_append_valued(iv(c.first), r, *c.shape, c.v1);
        // The plain append is used so that the splice alone decides about merging. "[5, 6]" lies
        // beyond a gap in all rows and has to arrive unchanged, with its own values, behind the
        // joined element.
        elem_list_append_valued(iv(c.second), pending_list(), *c.shape, c.v2);
        elem_list_append_valued(iv("[5, 6]"), pending_list(), *c.shape, c.v2);
        pending_splice_valued(r, *c.shape);
        std::string expected = std::string(c.expected) + " [5, 6]:";
        char buf[32];
        // For width 1 the format takes one number and the surplus argument is ignored, which the C
        // standard allows.
        std::snprintf(buf, sizeof buf, w == 1 ? "%g" : "%g,%g", c.v2[0], c.v2[1]);
        expected += buf;
        EXPECT_EQ(show_valued(r, w), expected);
        elem_list_release(r, w);
    }
}

TEST_F(IntervalsTest, ValuedAppendsCopyEachSlotByItsType) {
    const ValueShape four{4, 4, kCountings};
    const double a[] = {1, 2}, b[] = {3, 4}, first = 9, others[] = {7, 8, 6};
    ElemList l;
    g_copies = 0;
    // The two counts, 2 and 2, have to add up to the width of the shape, 4. The slots are filled
    // with a's values first, then b's.
    elem_list_append_joined_values(iv("[0, 1]"), four, l, a, 2, b, 2);
    // others holds the width less one values, here three, which fill the slots after first.
    elem_list_append_with_first_value(l, four, iv("]1, 2["), &first, others);
    // Four slots for each of the two elements, each slot copied once through its type: 4 + 4 = 8.
    EXPECT_EQ(g_copies, 8);
    EXPECT_EQ(show_valued(l, 4), "[0, 1]:1,2,3,4 ]1, 2[:9,7,8,6");
    elem_list_release(l, 4);

    const ValueShape signal{1, 1, kCountings};
    ElemList s;
    g_copies = 0;
    elem_list_append_signal_value(s, signal, iv("[2, 3]"), -4.25);
    EXPECT_EQ(g_copies, 1);
    EXPECT_EQ(show_valued(s, 1), "[2, 3]:-4.25");
    elem_list_release(s, 1);

    // copies have counted bounds of their own and fresh payloads
    ElemList v;
    const double x = 1.5;
    elem_list_append_valued(iv("[0, 1]"), v, ValueShape{1, 1, kDoubles}, &x);
    // The temporary's bounds start without a count, so the one found here is the list element's
    // own.
    EXPECT_EQ(v.first->lower->refcount, 1);
    EXPECT_EQ(v.first->upper->refcount, 1);
    EXPECT_EQ(show_valued(v, 1), "[0, 1]:1.5");
    elem_list_release(v, 1);
}

TEST_F(IntervalsTest, PrependCopyGoesToTheFront) {
    ElemList l = list_of("[2, 3]");
    elem_list_prepend_copy(l, iv("]0, 1["));
    EXPECT_EQ(show(l), "]0, 1[ [2, 3]");
    ElemList e;
    // On an empty list the new element has to become last as well as first; show checks both ends.
    elem_list_prepend_copy(e, iv("[4, 4]"));
    EXPECT_EQ(show(e), "[4, 4]");
    elem_list_release(l, 0);
    elem_list_release(e, 0);
}

TEST_F(IntervalsTest, CountComparisons) {
    // The three answers become the decimal digits of one number, so each line also checks that
    // exactly one comparison is true: 100 for less, 10 for greater, 1 for equal.
    EXPECT_EQ(count_less(1, 2) * 100 + count_greater(1, 2) * 10 + count_equal(1, 2), 100);
    EXPECT_EQ(count_less(2, 2) * 100 + count_greater(2, 2) * 10 + count_equal(2, 2), 1);
    EXPECT_EQ(count_less(3, 2) * 100 + count_greater(3, 2) * 10 + count_equal(3, 2), 10);
}

// ---- pools and cells ----------------------------------------------------------------------

TEST_F(IntervalsTest, PoolsStopGrowingAfterWarmUp) {
    // One "step": take temporaries and free them, build a list and give it back whole, take
    // counted elements off a list one at a time. After the first round nothing grows.
    auto step = [](int round) {
        Elem* temps[40];
        for (Elem*& t : temps) t = elem_new(0);
        for (Elem* t : temps) free_elem(t, 0);
        ElemList l;
        // Element i covers 2i + round to 2i + round + 1, leaving a gap of 1 before the next, so
        // the merging append still makes 700 separate elements. That is more than the first block
        // of 512 holds, so warm-up includes a growth.
        for (int i = 0; i < 700; ++i) {
            // Used for the closed flags only; both bounds are replaced, and the numbers made for
            // "[0, 1]" are left for apf_collect.
            Elem e = iv("[0, 1]");
            e.lower = apf_from_double(2.0 * i + round);
            e.upper = apf_from_double(2.0 * i + round + 1);
            elem_list_append_merge(l, e);
        }
        Elem* head = l.first;
        // The head is taken off by hand: first and the new head's prev must both be changed before
        // the element is given back. With 700 elements there is always a next one.
        l.first = head->next;
        l.first->prev = nullptr;
        // A list element has counted bounds, so it goes back through recycle_elem; free_elem would
        // forget the pointers without releasing them, and their counts would never drop.
        recycle_elem(head, 0);
        elem_list_release(l, 0);
        apf_collect();
    };
    // Two rounds: bounds of the first round's list are released only while the second round
    // takes its elements again, so the number pool peaks in round two.
    step(0);
    step(1);
    const ElemPoolStats warm = elem_pool_stats(0);
    const ApfStats numbers = apf_stats();
    for (int round = 2; round < 20; ++round) step(round);
    const ElemPoolStats after = elem_pool_stats(0);
    EXPECT_EQ(after.growths, warm.growths);
    EXPECT_EQ(after.capacity, warm.capacity);
    // The element figures alone would miss numbers that are never released; the count of system
    // allocations must stand still too.
    EXPECT_EQ(apf_stats().system_allocs, numbers.system_allocs);
}

TEST_F(IntervalsTest, RecycledBoundsAreReleasedWhenTakenAgain) {
    Apf* n = apf_from_double(42.5);
    ElemList l;
    Elem e = iv("[0, 1]");
    e.lower = apf_zero; // held for the life of the process
    e.upper = n;
    // n has no count until this copy takes one, so the counts checked below are due to the list
    // element alone.
    elem_list_append_copy(l, e);
    EXPECT_EQ(n->refcount, 1);
    elem_list_release(l, 0); // no walk: the bound stays counted while the element waits
    EXPECT_EQ(n->refcount, 1);
    // Read after the release and just before elem_new, so the difference below belongs to that one
    // call.
    const size_t zero_before = apf_stats().zero_ref;
    Elem* again = elem_new(0); // the pool's last element is the one just given back
    EXPECT_EQ(n->refcount, 0);
    // The rise is one, not two: n falls to zero, while apf_zero loses the element's count but
    // keeps the one held for the life of the process.
    EXPECT_EQ(apf_stats().zero_ref, zero_before + 1);
    EXPECT_EQ(again->lower, nullptr);
    EXPECT_EQ(again->upper, nullptr);
    EXPECT_EQ(again->lower_state, LOWER_EMPTY);
    // Its bounds are null by now, so there is nothing counted to keep and the temporary's way back
    // is the right one.
    free_elem(again, 0);
}

TEST_F(IntervalsTest, CopyingABoundHeldOnlyByTheRecycledElementKeepsIt) {
    // The bound is retained by the copy before the recycled element lets go of it.
    ElemList l;
    Elem e = iv("[0, 1]");
    e.lower = apf_from_double(3.25);
    e.upper = apf_from_double(7.5);
    elem_list_append_copy(l, e);
    // A plain struct copy: the pointers are shared and no count is added, so the pooled element
    // remains the sole holder of both bounds after the release.
    Elem src = *l.first; // borrows the counted bounds
    elem_list_release(l, 0);
    ElemList m;
    elem_list_append_copy(m, src); // takes back the very element that holds them
    EXPECT_EQ(show(m), "[3.25, 7.5]");
    // The count goes from 1 to 2 when the copy retains the bound and back to 1 when the recycled
    // element releases it. In the other order it would pass through 0 while the number is still
    // needed.
    EXPECT_EQ(m.first->lower->refcount, 1);
    EXPECT_EQ(m.first->upper->refcount, 1);
    elem_list_release(m, 0);
}

TEST_F(IntervalsTest, FreshWidthThreePoolHands512ZeroedElementsBeforeGrowing) {
    // The figures below are exact only for a pool that has never grown. Another test taking an
    // element of width 3 would stop this one here.
    ASSERT_EQ(elem_pool_stats(3).capacity, 0u) << "width 3 is reserved for this test";
    std::vector<Elem*> taken;
    for (int i = 0; i < 512; ++i) {
        Elem* e = elem_new(3);
        ASSERT_NE(e->values, nullptr);
        // Zeros are promised for a fresh block only; elem_new does not clear the payload of an
        // element that has been used before.
        for (int k = 0; k < 3; ++k) ASSERT_EQ(e->values[k], 0.0);
        taken.push_back(e);
    }
    ElemPoolStats s = elem_pool_stats(3);
    EXPECT_EQ(s.growths, 1);
    EXPECT_EQ(s.capacity, 512u);
    EXPECT_EQ(s.free, 0u);
    EXPECT_EQ(s.next_growth, 1024u);
    // each element has its own three slots
    for (size_t i = 0; i < taken.size(); ++i)
        for (int k = 0; k < 3; ++k) taken[i]->values[k] = static_cast<double>(3 * i + k);
    // All slots are written before any is read back, so two elements sharing a slot would show the
    // later value. Element 1 holds 3, 4 and 5.
    for (size_t i = 0; i < taken.size(); ++i)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(taken[i]->values[k], static_cast<double>(3 * i + k));
    taken.push_back(elem_new(3));
    s = elem_pool_stats(3);
    EXPECT_EQ(s.growths, 2);
    // The 513th element forces a second block of 1024: 512 + 1024 = 1536, and the next block would
    // be 2048.
    EXPECT_EQ(s.capacity, 1536u);
    EXPECT_EQ(s.next_growth, 2048u);
    for (Elem* e : taken) free_elem(e, 3);
    EXPECT_EQ(elem_pool_stats(3).free, 1536u);
}

TEST_F(IntervalsTest, ReserveKeepsExistingPoolsAndEmptyReleaseChangesNothing) {
    // Taking and returning one element makes sure this pool has a block and leaves e at the last
    // end, where the next elem_new takes from.
    Elem* e = elem_new(5);
    free_elem(e, 5);
    ElemPoolStats before[kWidths];
    for (int w = 0; w < kWidths; ++w) before[w] = elem_pool_stats(w);
    ElemList empty;
    elem_list_release(empty, 5);
    // reserve takes the largest width, not a number of widths, so the table ends with one entry
    // more than this: with 6 widths it is 10, and the table then covers 0 to 10.
    const int wider = elem_pools_widths() + 4;
    elem_pools_reserve(wider);
    EXPECT_EQ(elem_pools_widths(), wider + 1);
    elem_pools_reserve(2); // never shrinks
    EXPECT_EQ(elem_pools_widths(), wider + 1);
    for (int w = 0; w < kWidths; ++w) {
        SCOPED_TRACE(w);
        ElemPoolStats s = elem_pool_stats(w);
        EXPECT_EQ(s.capacity, before[w].capacity);
        EXPECT_EQ(s.free, before[w].free);
        EXPECT_EQ(s.growths, before[w].growths);
        EXPECT_EQ(s.next_growth, before[w].next_growth);
    }
    ElemPoolStats fresh = elem_pool_stats(wider);
    // Reserving makes an empty pool; its first block is allocated only when an element is taken.
    EXPECT_EQ(fresh.capacity, 0u);
    EXPECT_EQ(fresh.next_growth, 512u);
    // The same address comes back, so growing the table neither moved the elements nor changed the
    // order of the free list.
    EXPECT_EQ(elem_new(5), e); // the element given back before the reserve
    free_elem(e, 5);
}

// The handler is a bare function pointer without a context argument, so what it receives has to go
// into a global.
std::vector<std::string> g_failures;
void capture_failure(const char* message) {
    g_failures.emplace_back(message);
}

TEST_F(IntervalsTest, FreeingNothingReportsTheBug) {
    internal_failure_fn previous = set_internal_failure_handler(capture_failure);
    g_failures.clear();
    const ElemPoolStats before = elem_pool_stats(0);
    free_elem(nullptr, 0);
    recycle_elem(nullptr, 0);
    free_mitl_ldc_elem(nullptr);
    // Restored before the first ASSERT, which returns from the test on failure and would leave the
    // capturing handler installed for later tests.
    set_internal_failure_handler(previous);
    ASSERT_EQ(g_failures.size(), 3u);
    EXPECT_EQ(g_failures[0], "\n<BR>Bug in free_elem ! try to free a NULL element!\n<BR>");
    // recycle_elem reports under the name free_elem, the same text as the call before it.
    EXPECT_EQ(g_failures[1], "\n<BR>Bug in free_elem ! try to free a NULL element!\n<BR>");
    EXPECT_EQ(g_failures[2], "\n<BR>Bug in free_mitl_ldc_elem ! try to free a NULL element!\n<BR>");
    // With a handler that returns, the calls come back to the test, and a null element must not
    // have been linked into the free list.
    EXPECT_EQ(elem_pool_stats(0).free, before.free);

    testing::internal::CaptureStdout();
    // Relies on the default handler having been in place before the test, since that is what the
    // line above the checks restored.
    free_elem(nullptr, 0); // default handler
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n<BR>Bug in free_elem ! try to free a NULL element!\n<BR>");
}

TEST_F(IntervalsTest, NodeListCellsAreReused) {
    // The list only stores node pointers, so addresses of plain ints do as nodes; they are cast
    // back before use and never read as a FormulaNode.
    int nodes[4];
    auto node = [&](int i) { return reinterpret_cast<FormulaNode*>(&nodes[i]); };
    auto contents = [&](const mitl_ldc& l) {
        std::string s;
        const mitl_ldc_elem* prev = nullptr;
        for (const mitl_ldc_elem* c = l.first; c; prev = c, c = c->next) {
            EXPECT_EQ(c->prev, prev);
            // The distance from the start of the array is the node's index, so a list of nodes 0
            // and 2 reads "02".
            s += static_cast<char>('0' + (reinterpret_cast<int*>(c->node) - nodes));
        }
        EXPECT_EQ(l.last, prev);
        return s;
    };
    // Returns the cells left by earlier use to the system, so that allocated counts just the cells
    // taken below.
    mitl_ldc_free_cells();
    mitl_ldc l;
    mitl_ldc_append(node(0), l);
    mitl_ldc_append(nullptr, l);
    mitl_ldc_append(node(1), l);
    mitl_ldc_append(node(2), l);
    EXPECT_EQ(l.count, 3);
    EXPECT_EQ(contents(l), "012");
    EXPECT_EQ(mitl_ldc_stats().allocated, 3u);

    mitl_ldc_elem* middle = l.first->next;
    // Removing from the middle has to mend the links on both sides; the next removal covers the
    // end, where last moves back instead.
    mitl_ldc_remove(l, middle);
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(contents(l), "02");
    mitl_ldc_remove(l, l.last);
    EXPECT_EQ(contents(l), "0");
    EXPECT_EQ(mitl_ldc_stats().free, 2u);

    // Two cells are free at this point; taking one leaves allocated at 3 and free at 1, so no new
    // cell came from the system.
    mitl_ldc_append(node(3), l); // reuses the last freed cell
    EXPECT_EQ(l.last, l.first->next);
    EXPECT_EQ(mitl_ldc_stats().allocated, 3u);
    EXPECT_EQ(mitl_ldc_stats().free, 1u);
    EXPECT_EQ(contents(l), "03");

    // The one-splice release must also reset count and both ends, so that the list can be used
    // again.
    mitl_ldc_release(l);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.first, nullptr);
    EXPECT_EQ(mitl_ldc_stats().free, 3u);
    mitl_ldc_free_cells();
    EXPECT_EQ(mitl_ldc_stats().allocated, 0u);
    EXPECT_EQ(mitl_ldc_stats().free, 0u);
}

// ---- randomized comparison with a point-set model -----------------------------------------

// An interval over doubles; every bound is a small dyadic number, so doubles are exact.
struct Iv {
    bool empty = true;
    double lo = 0, hi = 0;
    bool lc = false, uc = false;
    bool has(double t) const {
        // An empty interval holds nothing whatever its other fields say. With equal bounds, the
        // date is held only if both ends are closed.
        return !empty && (lc ? lo <= t : lo < t) && (uc ? t <= hi : t < hi);
    }
};

Iv model_of(const Elem& e) {
    Iv m;
    // Returns before the bounds are read, as an empty element may have none.
    if (e.lower_state == LOWER_EMPTY) return m;
    m.empty = false;
    m.lo = apf_to_double(e.lower);
    m.hi = apf_to_double(e.upper);
    m.lc = e.lower_state == LOWER_CLOSED;
    m.uc = e.upper_closed != 0;
    return m;
}

// The bounds are borrowed numbers: the element is good until the next apf_collect, so the loops
// below collect only after their last use of it.
Elem elem_of(const Iv& m) {
    Elem e{};
    e.lower_state = m.empty ? LOWER_EMPTY : m.lc ? LOWER_CLOSED : LOWER_OPEN;
    e.upper_closed = m.uc;
    e.lower = apf_from_double(m.lo);
    e.upper = apf_from_double(m.hi);
    return e;
}

// A random non-empty interval with bounds on the grid k/4, lo in [from, from + span].
Iv random_iv(std::mt19937& rng, double from, int span) {
    std::uniform_int_distribution<int> k(0, span), len(0, 8), bit(0, 1);
    Iv m;
    m.empty = false;
    // Both draws count quarters: with from 0 and span 12 the lower bound lies between 0 and 3, and
    // the length is at most 2. The coarse grid makes equal bounds, and so the tie rules, come up
    // often.
    m.lo = from + k(rng) / 4.0;
    m.hi = m.lo + len(rng) / 4.0;
    m.lc = bit(rng);
    m.uc = bit(rng);
    // With equal bounds any open end would leave no date, so a zero length is always closed at
    // both ends.
    if (m.lo == m.hi) m.lc = m.uc = true;
    return m;
}

// Every bound, the midpoints between consecutive bounds, and a point beyond each end.
std::vector<double> samples(std::vector<double> bounds) {
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::vector<double> out;
    for (size_t i = 0; i < bounds.size(); ++i) {
        out.push_back(bounds[i]);
        // Whether an interval holds a point cannot change between two neighbouring bounds, so one
        // midpoint stands for the whole gap. Bounds 0 and 1 give 0, 0.5, 1 and then -1 and 2.
        if (i + 1 < bounds.size()) out.push_back((bounds[i] + bounds[i + 1]) / 2);
    }
    if (!bounds.empty()) {
        // The two outer points come last, so the result is not sorted throughout. Searches for the
        // first date held still work, since no interval made from these bounds holds an outer
        // point.
        out.push_back(bounds.front() - 1);
        out.push_back(bounds.back() + 1);
    }
    return out;
}

void add_bounds(std::vector<double>& v, const Iv& m) {
    // An empty model still has 0 and 0 in its bounds, which would add a meaningless sample.
    if (!m.empty) {
        v.push_back(m.lo);
        v.push_back(m.hi);
    }
}

// "b ends after a": some point of b lies beyond every point of a.
bool ends_after(const Iv& b, const Iv& a, const std::vector<double>& pts) {
    for (double p : pts) {
        if (!b.has(p)) continue;
        bool a_beyond = false;
        // q == p counts as well: a date they share is no evidence that b goes further than a.
        for (double q : pts) a_beyond = a_beyond || (a.has(q) && q >= p);
        if (!a_beyond) return true;
    }
    return false;
}

// Two intervals meet: some bound or midpoint of their bounds lies in both.
bool meet(const Iv& a, const Iv& b) {
    std::vector<double> v;
    add_bounds(v, a);
    add_bounds(v, b);
    for (double p : samples(v))
        if (a.has(p) && b.has(p)) return true;
    return false;
}

TEST_F(IntervalsTest, RandomizedAgainstPointSets) {
    // The fixed seed makes a failing iteration, named by the trace, come up again on the next run.
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> bit(0, 1);
    for (int iter = 0; iter < 3000; ++iter) {
        SCOPED_TRACE(iter);
        const Iv a = random_iv(rng, 0, 12), b = random_iv(rng, 0, 12);
        const Elem ea = elem_of(a), eb = elem_of(b);
        std::vector<double> bounds;
        add_bounds(bounds, a);
        add_bounds(bounds, b);
        std::vector<double> pts = samples(bounds);

        // intersection
        Elem out{};
        const int r = elem_intersect(ea, out, eb);
        const Iv o = model_of(out);
        bool any = false;
        for (double t : pts) {
            ASSERT_EQ(o.has(t), a.has(t) && b.has(t))
                << show(ea) << " & " << show(eb) << " at " << t;
            any = any || o.has(t);
        }
        // The expected code comes from the points alone: 1 if some sampled date is in both and b
        // has no date beyond the last one of a.
        ASSERT_EQ(r, any && !ends_after(b, a, pts) ? 1 : 0) << show(ea) << " & " << show(eb);

        // earliest: the one holding the first sampled date alone; with the same start, the
        // one that holds the other (a when equal)
        Elem ca = ea, cb = eb;
        const Elem* first = elem_earliest(&ca, &cb);
        const Elem* expect = nullptr;
        for (double t : pts) {
            if (!a.has(t) && !b.has(t)) continue;
            // Stops at the first date held by either one. If both hold it, expect stays null and
            // the comparison by containment below decides.
            if (a.has(t) != b.has(t)) expect = a.has(t) ? &ca : &cb;
            break;
        }
        if (!expect) {
            bool a_holds_b = true;
            for (double t : pts) a_holds_b = a_holds_b && (!b.has(t) || a.has(t));
            expect = a_holds_b ? &ca : &cb;
        }
        ASSERT_EQ(first, expect) << show(ea) << " vs " << show(eb);

        // starts within: the first instant of a (just after its bound when open) is in b
        const double start = a.lc ? a.lo : a.lo + 1.0 / 64;
        ASSERT_EQ(elem_starts_within(ea, eb), b.has(start) ? 1 : 0)
            << show(ea) << " within " << show(eb);

        // shift back by bounds d in [lo, hi] and clip to the window b
        Iv d;
        d.empty = false;
        // The remainder is made signed before 2 is subtracted, or small values would wrap around.
        // The lower shift runs from -0.5 to 1.5, so moves towards later dates are covered too.
        d.lo = (static_cast<int>(rng() % 9) - 2) / 4.0;
        d.hi = d.lo + static_cast<int>(rng() % 5) / 4.0;
        d.lc = bit(rng);
        d.uc = bit(rng);
        if (d.lo == d.hi) d.lc = d.uc = true;
        const Elem ed = elem_of(d);
        Elem moved_out{};
        const int rs = elem_shift_clip(moved_out, ea, eb, ed);
        const Iv mo = model_of(moved_out);
        std::vector<double> sb = bounds;
        // The moved interval starts at a.lo - d.hi and ends at a.hi - d.lo; without these points a
        // wrong closedness there would go unseen. The other two differences just add samples.
        sb.insert(sb.end(), {a.lo - d.hi, a.lo - d.lo, a.hi - d.hi, a.hi - d.lo});
        std::vector<double> spts = samples(sb);
        bool any_s = false, beyond = false;
        for (double t : spts) {
            // A date belongs to the moved interval if some shift in d takes it into a, which is
            // tested by laying d at t, with its closedness, and asking whether it meets a. This
            // does not use the bound arithmetic being tested.
            Iv window = d; // t + d meets a
            window.lo = t + d.lo;
            window.hi = t + d.hi;
            const bool in_moved = meet(window, a);
            ASSERT_EQ(mo.has(t), in_moved && b.has(t))
                << show(ea) << " by " << show(ed) << " in " << show(eb) << " at " << t;
            any_s = any_s || mo.has(t);
            if (in_moved) {
                bool b_beyond = false;
                for (double q : spts) b_beyond = b_beyond || (b.has(q) && q >= t);
                // Set when a moved date has no window date at or after it, which means the window
                // cuts off the end; the result must then be 0.
                beyond = beyond || !b_beyond;
            }
        }
        ASSERT_EQ(rs, any_s && !beyond ? 1 : 0)
            << show(ea) << " by " << show(ed) << " in " << show(eb);
        // The loop makes many uncounted numbers in each round. Collecting now and then keeps them
        // few, and the end of a round is the one place where no element still uses them.
        if (iter % 64 == 0) apf_collect();
    }
}

TEST_F(IntervalsTest, RandomizedAppendAndSpliceBuildTheUnion) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> count(0, 5), gap(0, 3), bit(0, 1);
    for (int iter = 0; iter < 1500; ++iter) {
        SCOPED_TRACE(iter);
        // pieces in date order: each starts at or after the previous end
        std::vector<Iv> pieces;
        double at = 0;
        const int n = count(rng) + count(rng);
        for (int i = 0; i < n; ++i) {
            // A span of 0 fixes the start at the chosen point, at most 3/4 after the previous end.
            // A gap of 0 gives touching pieces, which may share that date or both leave it out.
            Iv m = random_iv(rng, at + gap(rng) / 4.0, 0);
            pieces.push_back(m);
            at = m.hi;
        }
        // The split may fall anywhere, including 0, where all pieces go through the pending list,
        // and n, where the splice meets an empty one.
        const int split = n ? static_cast<int>(rng() % (n + 1)) : 0;
        ElemList l;
        for (int i = 0; i < split; ++i) elem_list_append_merge(l, elem_of(pieces[i]));
        for (int i = split; i < n; ++i) pending_append_merge(elem_of(pieces[i]));
        pending_splice(l);

        std::vector<Iv> got;
        for (const Elem* e = l.first; e; e = e->next) got.push_back(model_of(*e));
        std::vector<double> bounds;
        for (const Iv& m : pieces) add_bounds(bounds, m);
        // Called for its link checks as much as for the text used in the messages.
        std::string text = show(l);
        for (double t : samples(bounds)) {
            bool in_pieces = false, in_list = false;
            for (const Iv& m : pieces) in_pieces = in_pieces || m.has(t);
            for (const Iv& m : got) in_list = in_list || m.has(t);
            ASSERT_EQ(in_list, in_pieces) << text << " at " << t;
        }
        // canonical: consecutive elements are separated by at least one missing date, except
        // where the splice met an overlap (impossible here: pieces never overlap)
        for (size_t i = 1; i < got.size(); ++i) {
            const Iv &p = got[i - 1], &q = got[i];
            // Two elements may have the same bound only if both are open there, since then that
            // one date is missing: "[0, 1[" and "]1, 2]" are properly separate.
            const bool separated = p.hi < q.lo || (p.hi == q.lo && !p.uc && !q.lc);
            ASSERT_TRUE(separated) << text;
        }
        elem_list_release(l, 0);
        if (iter % 64 == 0) apf_collect();
    }
}

TEST_F(IntervalsTest, RandomizedValuedListsKeepEachDatesValue) {
    // Touching pieces carrying 1 or 2; a date shared by two pieces (both closed there) is
    // avoided so that every date has one value. Merging must keep each date's value and leave
    // no two adjacent elements that touch with equal values.
    const ValueShape one{1, 1, kDoubles};
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> count(1, 8), gap(0, 2), bit(0, 1), len(1, 4);
    for (int iter = 0; iter < 1000; ++iter) {
        SCOPED_TRACE(iter);
        std::vector<Iv> pieces;
        std::vector<double> values;
        double at = 0;
        bool prev_closed = false;
        const int n = count(rng);
        for (int i = 0; i < n; ++i) {
            Iv m;
            m.empty = false;
            m.lo = at + gap(rng) / 4.0;
            m.hi = m.lo + len(rng) / 4.0;
            // When the previous piece is closed at the very date where this one starts, the start
            // has to be open. The first piece starts with prev_closed false, so it may be closed
            // at 0.
            m.lc = (m.lo == at && prev_closed) ? false : bit(rng);
            m.uc = bit(rng);
            pieces.push_back(m);
            // With only two values, touching neighbours often carry the same one, so both merging
            // and staying apart are exercised.
            values.push_back(1.0 + bit(rng));
            at = m.hi;
            prev_closed = m.uc;
        }
        const int split = static_cast<int>(rng() % (n + 1));
        ElemList l;
        // The value's address points into a vector that later goes out of use; that is fine
        // because each append copies the slot into the element's payload.
        for (int i = 0; i < split; ++i)
            elem_list_append_valued_merge(l, one, elem_of(pieces[i]), &values[i]);
        for (int i = split; i < n; ++i)
            elem_list_append_valued_merge(pending_list(), one, elem_of(pieces[i]), &values[i]);
        pending_splice_valued(l, one);

        const std::string text = show_valued(l, 1);
        std::vector<double> bounds;
        for (const Iv& m : pieces) add_bounds(bounds, m);
        for (double t : samples(bounds)) {
            // Real values are 1 or 2, so 0 stands for a date no piece holds; a date wrongly added
            // or lost shows up as a difference, just like a wrong value.
            double want = 0, got = 0;
            for (size_t i = 0; i < pieces.size(); ++i)
                if (pieces[i].has(t)) want = values[i];
            for (const Elem* e = l.first; e; e = e->next)
                if (model_of(*e).has(t)) got = e->values[0];
            ASSERT_EQ(got, want) << text << " at " << t;
        }
        for (const Elem* e = l.first; e && e->next; e = e->next) {
            const Iv p = model_of(*e), q = model_of(*e->next);
            // Two elements leave no date missing when they share a bound that at least one of them
            // includes; such a pair may remain only if the values differ.
            const bool joinable = p.hi == q.lo && (p.uc || q.lc);
            ASSERT_FALSE(joinable && e->values[0] == e->next->values[0]) << text;
        }
        // Released with width 1, the pool these elements came from; width 0 would put them in the
        // wrong pool and upset the counts of both.
        elem_list_release(l, 1);
        if (iter % 64 == 0) apf_collect();
    }
}

} // namespace
} // namespace pelidor
