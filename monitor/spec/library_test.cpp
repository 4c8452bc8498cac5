// Predefined library: the functions and aggregations on their documented examples, the fset
// layout and printing, the roles and arities the grammar relies on, and the listing.
#include "monitor/spec/library.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "monitor/spec/symtab.hpp"

namespace pelidor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

const UserFunction& fn(const char* name) {
    const UserFunction* f = lib_find(name);
    EXPECT_NE(f, nullptr) << name;
    static UserFunction missing{};
    return f != nullptr ? *f : missing;
}

std::string print_slot(const TypeRecord* t, const void* slot) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    t->print(out, slot);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

Fset make_set(std::initializer_list<double> members) {
    Fset s{};
    for (double m : members) fset_add(s, m);
    return s;
}

// Applies f to the slots `in` with the application convention; returns the result slots, or
// for a predicate one slot holding 1.0 or 0.0.
std::vector<double> apply(const UserFunction& f, std::vector<double> in) {
    std::vector<const TypeRecord*> types(in.size(), lib_double_type());
    ValueShape shape{int(in.size()), int(in.size()), types.data()};
    double out[4] = {-7, -7, -7, -7};
    f.impl(out, in.data(), f.nary ? &shape : nullptr);
    if (f.result_width == 0) {
        int truth;
        std::memcpy(&truth, out, sizeof truth);
        return {truth != 0 ? 1.0 : 0.0};
    }
    return std::vector<double>(out, out + f.result_width);
}

TEST(LibraryFunctions, DocumentedResults) {
    struct Case {
        const char* name;
        std::vector<double> in;
        std::vector<double> expected; // predicates: {1} true, {0} false
    };
    const Case cases[] = {
        {"div", {1, 0}, {DBL_MAX}},
        {"div", {-3, -0.0}, {DBL_MAX}},
        {"div", {3, 4}, {0.75}},
        {"*", {0, kInf}, {0}},
        {"*", {kInf, 0}, {0}},
        {"*", {2, 3, 4}, {24}},
        {"*", {-5}, {-5}},
        {"*", {2, 0, kInf}, {0}},
        {"+", {1, 2, 3.5}, {6.5}},
        {"+", {7}, {7}},
        {"+", {1e308, 1e308, -1e308}, {kInf}}, // left to right, no reordering
        {"in_order", {1, 5, 3}, {1}},
        {"in_order", {2, 1}, {0}},
        {"in_order", {4}, {1}},
        {"in_order", {2, 2, 3}, {1}},
        {"max", {3, 3}, {3}},
        {"max", {1, 2}, {2}},
        {"max", {2, -1}, {2}},
        {"-", {1, 3}, {-2}},
        {"abs", {-2.5}, {2.5}},
        {"abs", {4}, {4}},
        {">", {2, 1}, {1}},
        {">", {1, 1}, {0}},
        {"<", {1, 2}, {1}},
        {"<", {2, 2}, {0}},
        {"<=", {2, 2}, {1}},
        {"<=", {3, 2}, {0}},
        {"==", {2, 2}, {1}},
        {"==", {2, 3}, {0}},
        {"within", {10, 0, 10}, {1}},
        {"within", {0, 0, 10}, {1}},
        {"within", {-1, 0, 10}, {0}},
        {"within", {11, 0, 10}, {0}},
        {"frame", {1, 2, 3, 4}, {1}},
        {"frame", {2, 1, 3, 4}, {0}},
        {"frame", {1, 2, 4, 3}, {0}},
        {"itv_in", {2, 3, 1, 4}, {1}},
        {"itv_in", {1, 4, 1, 4}, {1}},
        {"itv_in", {0, 3, 1, 4}, {0}},
        {"itv_in", {2, 5, 1, 4}, {0}},
        {"x_12_x_2", {1.5}, {18, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " over " + ::testing::PrintToString(c.in));
        EXPECT_EQ(apply(fn(c.name), c.in), c.expected);
    }
}

TEST(LibraryFunctions, ExtraOperandSlotsAreIgnoredByFixedArity) {
    // An array wider than a function's arity: only the leading slots are read.
    EXPECT_EQ(apply(fn("abs"), {-1, 99, -99}), std::vector<double>{1});
    EXPECT_EQ(apply(fn("within"), {5, 0, 10, -1e9}), std::vector<double>{1});
}

TEST(LibraryFunctions, NaryReadsOnlyTheTypedSlots) {
    // The type list, not the storage, says how many slots an n-ary function reads.
    const double in[4] = {2, 3, 4, 5};
    const TypeRecord* types[2] = {lib_double_type(), lib_double_type()};
    const ValueShape two{2, 2, types};
    const ValueShape none{0, 0, nullptr};
    double out = 0;
    fn("*").impl(&out, in, &two);
    EXPECT_EQ(out, 6);
    fn("+").impl(&out, in, &two);
    EXPECT_EQ(out, 5);
    fn("+").impl(&out, in, &none);
    EXPECT_EQ(out, 0);
    fn("*").impl(&out, in, nullptr);
    EXPECT_EQ(out, 1);
    int truth = 0;
    fn("in_order").impl(&truth, in, &none);
    EXPECT_NE(truth, 0);
}

TEST(LibraryFunctions, DoubleConstantConvertsText) {
    const struct {
        const char* text;
        double expected;
    } cases[] = {{"5", 5}, {"5.0", 5}, {"-2.5e3", -2500}, {"0.1", 0.1}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        double out = -1;
        fn("double_cst").impl(&out, c.text, nullptr);
        EXPECT_EQ(out, c.expected);
    }
    double out = -1;
    fn("double_cst").impl(&out, nullptr, nullptr);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(fn("bool_cst").impl, nullptr);
}

TEST(LibraryFunctions, BoolConstantTakesTheLowByte) {
    const struct {
        const char* text;
        bool truth;
    } cases[] = {{"0", false},
                 {"1", true},
                 {"256", false},
                 {"257", true},
                 {"-1", true},
                 {"-256", false},
                 {"1.9", true},
                 {"0.9", false},
                 {"", false},
                 {"x", false},
                 {"99999999999999999999999", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lib_bool_constant_value(c.text), c.truth);
    }
    EXPECT_FALSE(lib_bool_constant_value(nullptr));
}

// Runs an aggregation over `values` one step at a time and returns the accumulator after each
// step; in place (output = accumulator) or into separate storage.
std::vector<std::vector<double>>
aggregate_sequence(const UserFunction& f, const std::vector<double>& values, bool in_place) {
    std::vector<std::vector<double>> seen;
    double acc[2] = {-7, -7};
    bool first = true;
    for (double v : values) {
        double out[2] = {-9, -9};
        AggregationPair pair{first ? nullptr : acc, &v};
        f.impl(in_place && !first ? acc : out, &pair, nullptr);
        if (!in_place || first) std::memcpy(acc, out, sizeof acc);
        first = false;
        seen.emplace_back(acc, acc + f.result_width);
    }
    return seen;
}

TEST(LibraryAggregations, SequencesInPlaceAndSeparate) {
    struct Case {
        const char* name;
        std::vector<double> values;
        std::vector<std::vector<double>> expected;
    };
    const Case cases[] = {
        {"average", {2, 4, 9}, {{2, 1}, {3, 2}, {5, 3}}},
        {"sup_inf", {5, 3}, {{5, 5}, {5, 3}}},
        {"inf_sup", {5, 3}, {{5, 5}, {3, 5}}},
        {"inf_sup", {5, 3, 8}, {{5, 5}, {3, 5}, {3, 8}}},
        {"greatest", {1, 4, 2}, {{1}, {4}, {4}}},
        {"lowest", {3, 1, 2}, {{3}, {1}, {1}}},
        {"sum", {1, 2, 3.5}, {{1}, {3}, {6.5}}},
        {":=", {1, 2, 3}, {{1}, {2}, {3}}},
    };
    for (bool in_place : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (in_place ? " in place" : " separate"));
            EXPECT_EQ(aggregate_sequence(fn(c.name), c.values, in_place), c.expected);
        }
    }
}

TEST(LibraryAggregations, MissingSidesCopyOrClear) {
    // No new value: the accumulator is copied whole; neither side: the output is filled with
    // zeros, so a caller never reads uninitialised storage.
    for (const char* name : {"greatest", "lowest", "sum", "inf_sup", "sup_inf", "average", ":="}) {
        SCOPED_TRACE(name);
        const UserFunction& f = fn(name);
        double acc[2] = {3, 8};
        double out[2] = {-1, -1};
        AggregationPair only_acc{acc, nullptr};
        f.impl(out, &only_acc, nullptr);
        for (int k = 0; k < f.result_width; ++k) EXPECT_EQ(out[k], acc[k]);
        AggregationPair neither{nullptr, nullptr};
        f.impl(out, &neither, nullptr);
        for (int k = 0; k < f.result_width; ++k) EXPECT_EQ(out[k], 0);
    }
}

TEST(LibraryFset, LayoutPrintAndEquality) {
    const Fset s = make_set({33, 0});
    // Member k is bit 31 - (k mod 32) of word k div 32.
    EXPECT_EQ(s.words[0], 0x80000000u);
    EXPECT_EQ(s.words[1], 0x40000000u);
    const TypeRecord* t = lib_fset_type();
    EXPECT_STREQ(t->name, "fset");
    const struct {
        Fset set;
        const char* printed;
    } cases[] = {
        {make_set({33, 0}), "{0,33}"},
        {make_set({}), "{}"},
        {make_set({63, 31, 32, 1}), "{1,31,32,63}"},
        {make_set({5.9}), "{5}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(print_slot(t, &c.set), c.printed);
    }
    const Fset same = make_set({0, 33});
    const Fset other = make_set({0, 34});
    EXPECT_EQ(t->equal(&s, &same), 1);
    EXPECT_EQ(t->equal(&s, &other), 0);
    Fset copy{};
    t->copy(&copy, &s);
    EXPECT_EQ(t->equal(&copy, &s), 1);
}

TEST(LibraryFset, UnionAndMembershipClipOutsideMembers) {
    const UserFunction& uni = fn("fset_union");
    const UserFunction& in = fn("fset_in");
    struct Case {
        double member;
        bool member_of_set; // whether it lands in the set (and is then found)
    };
    const Case cases[] = {
        {33.9, true},  {0, true},      {63.99, true},         {-0.5, true}, // -0.5 truncates to 0
        {64, false},   {-1, false},    {1e300, false},        {-1e300, false},
        {kInf, false}, {-kInf, false}, {std::nan(""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        // First step (no accumulator).
        Fset out{{0xDEADBEEFu, 0xDEADBEEFu}};
        AggregationPair first{nullptr, &c.member};
        uni.impl(&out, &first, nullptr);
        EXPECT_EQ(out.words[0] == 0 && out.words[1] == 0, !c.member_of_set);
        // Added to an existing set in place: out-of-range members leave it unchanged.
        Fset acc = make_set({7});
        AggregationPair both{&acc, &c.member};
        uni.impl(&acc, &both, nullptr);
        const Fset expected = c.member_of_set ? make_set({7, c.member}) : make_set({7});
        EXPECT_EQ(lib_fset_type()->equal(&acc, &expected), 1);
        // Membership: slot 0 the member, slot 1 the set.
        unsigned char slots[16];
        std::memcpy(slots, &c.member, 8);
        std::memcpy(slots + 8, &acc, 8);
        int truth = -1;
        in.impl(&truth, slots, nullptr);
        EXPECT_EQ(truth != 0, c.member_of_set);
    }
    // Documented example: 33.9 belongs to {33}.
    const Fset s33 = make_set({33});
    unsigned char slots[16];
    const double x = 33.9;
    std::memcpy(slots, &x, 8);
    std::memcpy(slots + 8, &s33, 8);
    int truth = 0;
    in.impl(&truth, slots, nullptr);
    EXPECT_NE(truth, 0);
    // Union steps without a new value, and with nothing at all.
    Fset out{{1, 1}};
    Fset acc = make_set({2});
    AggregationPair only_acc{&acc, nullptr};
    uni.impl(&out, &only_acc, nullptr);
    EXPECT_EQ(lib_fset_type()->equal(&out, &acc), 1);
    AggregationPair neither{nullptr, nullptr};
    uni.impl(&out, &neither, nullptr);
    EXPECT_EQ(print_slot(lib_fset_type(), &out), "{}");
}

TEST(LibraryTypes, DoubleComparisonCodesCopyAndPrint) {
    const TypeRecord* t = lib_double_type();
    EXPECT_STREQ(t->name, "double");
    EXPECT_EQ(t->width, 0);
    const struct {
        double a, b;
        int code;
    } cases[] = {{2, 1, 0}, {1, 1, 1}, {1, 2, 2}, {-0.0, 0.0, 1}, {-kInf, kInf, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(t->equal(&c.a, &c.b), c.code);
    }
    double src = 0.1, dst = 0;
    t->copy(&dst, &src);
    EXPECT_EQ(dst, 0.1);
    const double big = 1e20, third = 1.0 / 3;
    EXPECT_EQ(print_slot(t, &big), "1e+20");
    EXPECT_EQ(print_slot(t, &third), "0.333333");
}

TEST(LibraryEntries, RolesAritiesAndResults) {
    struct Case {
        const char* name;
        LibRole role;
        int slots;
        int nary;
        int result_width;
    };
    const LibRole F = LibRole::function, P = LibRole::predicate, A = LibRole::aggregation;
    const Case cases[] = {
        {"double_cst", LibRole::double_constant, 0, 0, 1},
        {">", P, 2, 0, 0},
        {"max", F, 2, 0, 1},
        {"+", F, kLibNary, 1, 1},
        {"in_order", P, kLibNary, 1, 0},
        {"-", F, 2, 0, 1},
        {"<", P, 2, 0, 0},
        {"<=", P, 2, 0, 0},
        {"==", P, 2, 0, 0},
        {"abs", F, 1, 0, 1},
        {"*", F, kLibNary, 1, 1},
        {"div", F, 2, 0, 1},
        {"frame", P, 4, 0, 0},
        {"within", P, 3, 0, 0},
        {"itv_in", P, 4, 0, 0},
        {"x_12_x_2", F, 1, 0, 2},
        {"greatest", A, 1, 0, 1},
        {"lowest", A, 1, 0, 1},
        {"sum", A, 1, 0, 1},
        {"inf_sup", A, 1, 0, 2},
        {"sup_inf", A, 1, 0, 2},
        {"average", A, 1, 0, 2},
        {":=", A, 1, 0, 1},
        {"bool_cst", LibRole::bool_constant, 0, 0, 0},
        {"fset_union", A, 1, 0, 1},
        {"fset_in", P, 2, 0, 0},
    };
    ASSERT_EQ(lib_function_count(), int(std::size(cases)));
    for (int i = 0; i < lib_function_count(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const UserFunction* f = lib_function_at(i);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->name, c.name); // listing order
        EXPECT_EQ(lib_role(f), c.role);
        EXPECT_EQ(lib_input_slots(f), c.slots);
        EXPECT_EQ(f->nary, c.nary);
        EXPECT_EQ(f->result_width, c.result_width);
        if (c.result_width == 0) {
            EXPECT_EQ(f->result_types, nullptr);
        } else {
            const TypeRecord* expected =
                f == lib_find("fset_union") ? lib_fset_type() : lib_double_type();
            for (int k = 0; k < c.result_width; ++k) EXPECT_EQ(f->result_types[k], expected);
        }
        // An operand is accepted exactly when it carries every slot the function reads.
        const bool constant =
            c.role == LibRole::double_constant || c.role == LibRole::bool_constant;
        const int needed = c.slots == kLibNary ? 1 : c.slots;
        for (int width = 0; width <= 5; ++width)
            EXPECT_EQ(lib_accepts(f, width), !constant && width >= needed) << "width " << width;
    }
    EXPECT_EQ(lib_function_at(-1), nullptr);
    EXPECT_EQ(lib_function_at(lib_function_count()), nullptr);
    EXPECT_EQ(lib_find("nope"), nullptr);
    EXPECT_EQ(lib_find("double"), nullptr); // a type, not a function
}

TEST(LibraryEntries, ClassifiesSymbolValuesByAddress) {
    int node = 0;
    const UserFunction* sum = lib_find("sum");
    EXPECT_EQ(lib_function_of(sum), sum);
    EXPECT_EQ(lib_type_of(sum), nullptr);
    EXPECT_EQ(lib_type_of(lib_double_type()), lib_double_type());
    EXPECT_EQ(lib_function_of(lib_double_type()), nullptr);
    EXPECT_EQ(lib_function_of(&node), nullptr);
    EXPECT_EQ(lib_type_of(&node), nullptr);
    EXPECT_EQ(lib_function_of(nullptr), nullptr);
    EXPECT_FALSE(lib_accepts(nullptr, 3));
}

const char kListing[] =
    "Types, Predicates and Functions:<BR>\n"
    "<BR>\nTypes:<BR>\n"
    "double\n"
    "fset\n"
    "<BR>\n<BR>\nFonctions sur les doubles:<BR>\n"
    "double_cst | > | max | + | in_order | - | < | <= | == | abs | * | div | frame | within | "
    "itv_in | x_12_x_2 | "
    "<BR>\n<BR>\nAggregations sur les doubles:<BR>\n"
    "greatest | lowest | sum | inf_sup | sup_inf | average | := | "
    "<BR>\n<BR>\nCr\xE9"
    "ation des constantes bool\xE9"
    "ennes:<BR>\n"
    "bool_cst | "
    "<BR>\n<BR>\nUnion et appartenance sur le type \xE9"
    "num\xE9"
    "r\xE9"
    ":<BR>\n"
    "fset_union | fset_in | "
    "<BR>\n<BR>\n";

std::string register_capturing_stdout() {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    lib_register();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(LibraryRegister, ListingAndDefinitions) {
    lib_create();
    symtab_create();
    const std::string listing = register_capturing_stdout();
    EXPECT_EQ(listing, std::string(kListing, sizeof kListing - 1));
    // Every name resolves to its record.
    EXPECT_EQ(symtab_lookup("double"), lib_double_type());
    EXPECT_EQ(symtab_lookup("fset"), lib_fset_type());
    for (int i = 0; i < lib_function_count(); ++i) {
        const UserFunction* f = lib_function_at(i);
        SCOPED_TRACE(f->name);
        EXPECT_EQ(symtab_lookup(f->name), f);
        EXPECT_EQ(lib_function_of(symtab_lookup(f->name)), f);
    }
    // Library names share the table with declared names: a second definition is refused.
    int node = 0;
    EXPECT_EQ(symtab_define("max", &node), lib_find("max"));
    EXPECT_EQ(symtab_define("double", &node), lib_double_type());
    EXPECT_EQ(symtab_define("m", &node), nullptr);
    // Registering again keeps existing names and still writes the whole listing.
    const std::size_t entries = symtab_entry_count();
    EXPECT_EQ(register_capturing_stdout(), std::string(kListing, sizeof kListing - 1));
    EXPECT_EQ(symtab_entry_count(), entries);
    EXPECT_EQ(symtab_lookup("m"), &node);
    symtab_free();
    // A new initialisation defines the names again in its new table.
    symtab_create();
    register_capturing_stdout();
    EXPECT_EQ(symtab_lookup("sum"), lib_find("sum"));
    EXPECT_EQ(symtab_lookup("m"), nullptr);
    symtab_free();
    EXPECT_EQ(symtab_entry_count(), 0u);
}

} // namespace
// The listing for people names every function in the form it is written, in UTF-8.
TEST(LibraryListing, EveryFunctionWithItsUse) {
    const std::vector<std::string> lines = lib_listing();
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    for (int i = 0; i < lib_function_count(); ++i) {
        const std::string quoted = std::string("'") + lib_function_at(i)->name + "'";
        EXPECT_NE(all.find(quoted), std::string::npos) << quoted;
    }
    for (char c : all) EXPECT_NE(static_cast<unsigned char>(c), 0xE9) << "Latin-1 byte";
    EXPECT_EQ(all.find("<BR>"), std::string::npos);
}

} // namespace pelidor
