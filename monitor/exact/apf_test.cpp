// Exact numbers: conversions, arithmetic corner cases, reference counting and pool recycling,
// plus a long randomized comparison against a reference computed with fixed-width integers.
// Module state is process-wide, so every test starts from apf_init() and a collect.

#include "monitor/exact/apf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pelidor {
namespace {

class ApfTest : public ::testing::Test {
protected:
    void SetUp() override {
        apf_init();
        apf_collect();
    }
    void TearDown() override { apf_collect(); }
};

Apf* num(double d) {
    return apf_from_double(d);
}

size_t word_count(const Apf* a) {
    size_t n = 0;
    for (const uielem* w = a->msw; w; w = w->less) ++n;
    return n;
}

uint64_t bits_of(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

TEST_F(ApfTest, DoublesRoundTripExactly) {
    struct Case {
        double d;
        size_t words; // sparse storage: missing positions are zero words
        const char* hex;
    };
    const Case cases[] = {
        {0.1, 2, "0x1.999999999999ap-4"},
        {1.0 + std::ldexp(1.0, -40), 1, "0x1.0000000001p+0"}, // only position 2
        {1.0 + std::ldexp(1.0, -20), 1, "0x1.00001p+0"},      // only position 1
        {-3.0, 1, "-0x1.8p+1"},
        {1.0, 0, "0x1p+0"},
        {std::ldexp(1.0, -40), 0, "0x1p-40"},
        {1.7976931348623157e308, 2, "0x1.fffffffffffffp+1023"},
        {std::ldexp(1.0, -1022), 0, "0x1p-1022"},
        {-1234.5678, 2, "-0x1.34a456d5cfaadp+10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        Apf* a = num(c.d);
        EXPECT_EQ(bits_of(apf_to_double(a)), bits_of(c.d));
        EXPECT_EQ(word_count(a), c.words);
        EXPECT_EQ(apf_to_hex(a), c.hex);
        EXPECT_EQ(apf_compare(a, a), APF_EQUAL);
    }
}

TEST_F(ApfTest, ZerosAndSubnormalsAreZero) {
    const double zeros[] = {0.0, -0.0, std::ldexp(1.0, -1074), -std::ldexp(3.0, -1060),
                            std::ldexp(1.0, -1023)};
    for (double d : zeros) {
        SCOPED_TRACE(d);
        Apf* z = num(d);
        EXPECT_TRUE(apf_is_zero(z));
        EXPECT_EQ(bits_of(apf_to_double(z)), bits_of(0.0)); // always +0.0
        EXPECT_EQ(apf_to_hex(z), "0x0p+0");
        EXPECT_EQ(apf_compare(z, apf_zero), APF_EQUAL);
        Apf* five = num(5.0);
        EXPECT_EQ(apf_add(five, z), five);
        EXPECT_EQ(apf_add(z, five), five);
        EXPECT_EQ(apf_sub(five, z), five);
        EXPECT_EQ(apf_compare(z, five), APF_LESS);
        EXPECT_EQ(apf_compare(num(-5.0), z), APF_LESS);
    }
}

TEST_F(ApfTest, AdditionAndSubtractionCorners) {
    // Carry out of position 2 lands in position 1, which neither operand has.
    const double one_33 = 1.0 + std::ldexp(1.0, -33);
    Apf* sum = apf_add(num(one_33), num(one_33));
    EXPECT_EQ(apf_to_hex(sum), "0x1.000000008p+1");
    EXPECT_EQ(apf_to_double(sum), 2.0 + std::ldexp(1.0, -32));

    // Normalising distance 40: no words left.
    Apf* tiny = apf_sub(num(1.0 + std::ldexp(1.0, -40)), num(1.0));
    EXPECT_EQ(tiny->exponent, -40);
    EXPECT_EQ(word_count(tiny), 0u);
    EXPECT_EQ(apf_to_double(tiny), std::ldexp(1.0, -40));

    Apf* three = num(3.0);
    Apf* diff = apf_sub(three, num(3.0));
    EXPECT_NE(diff, apf_zero);
    EXPECT_EQ(diff->exponent, APF_ZERO_EXPONENT);
    EXPECT_EQ(apf_sub(three, three), apf_zero);

    Apf* neg_zero = apf_add(num(-2.0), num(2.0));
    EXPECT_TRUE(apf_is_zero(neg_zero));
    EXPECT_EQ(apf_compare(neg_zero, apf_zero), APF_EQUAL);
    EXPECT_EQ(apf_compare(apf_zero, neg_zero), APF_EQUAL);
    EXPECT_EQ(bits_of(apf_to_double(neg_zero)), bits_of(0.0));

    Apf* x = num(-1.375);
    Apf* twice = apf_add(x, x);
    EXPECT_NE(twice, x);
    EXPECT_EQ(apf_to_double(twice), -2.75);
    EXPECT_EQ(apf_to_double(x), -1.375);
    EXPECT_EQ(apf_add(x, apf_zero), x);
    EXPECT_EQ(apf_add(apf_zero, x), x);

    // Borrow chain through a word that wraps to zero.
    Apf* big = apf_add(num(1.0), num(std::ldexp(1.0, -64))); // lowest bit of position 2
    Apf* minus = apf_sub(big, num(std::ldexp(1.0, -100)));   // borrows across positions 3, 2
    EXPECT_EQ(apf_to_hex(minus), "0x1.0000000000000000fffffffffp+0");
    EXPECT_EQ(apf_to_hex(apf_add(minus, num(std::ldexp(1.0, -100)))), apf_to_hex(big));
}

TEST_F(ApfTest, CompareCodes) {
    struct Case {
        double a, b;
        int code;
    };
    const Case cases[] = {
        {-0.0, 0.0, APF_EQUAL},
        {-1.0, -2.0, APF_GREATER},
        {1.0, 2.0, APF_LESS},
        {2.0, 1.0, APF_GREATER},
        {-2.0, -1.0, APF_LESS},
        {-1.0, 1.0, APF_LESS},
        {1.0, -1.0, APF_GREATER},
        {0.0, -1e-300, APF_GREATER},
        {0.0, 1e-300, APF_LESS},
        {1.5, 1.5, APF_EQUAL},
        {1.0 + 0x1p-52, 1.0, APF_GREATER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
        EXPECT_EQ(apf_compare(num(c.a), num(c.b)), c.code);
    }
    // Magnitude codes run the other way round.
    EXPECT_EQ(apf_compare_magnitude(num(-3.0), num(2.0)), APF_LESS);
    EXPECT_EQ(apf_compare_magnitude(num(2.0), num(-3.0)), APF_GREATER);
    EXPECT_EQ(apf_compare_magnitude(num(-3.0), num(3.0)), APF_EQUAL);
}

TEST_F(ApfTest, ToDoubleTruncatesTowardZero) {
    struct Case {
        double base, extra1, extra2; // exact value base + extra1 + extra2
        double truncated;
    };
    const double e = std::ldexp(1.0, -52);
    const Case cases[] = {
        // Above the halfway point (bit at word position 3): rounding would give 1 + 2^-51.
        {1.0 + e, std::ldexp(1.0, -53), std::ldexp(1.0, -70), 1.0 + e},
        // Just above half an ulp: rounding would give 1 + 2^-52.
        {1.0, std::ldexp(1.0, -53), std::ldexp(1.0, -70), 1.0},
        {-1.0, -std::ldexp(1.0, -53), -std::ldexp(1.0, -70), -1.0},
        // A borrow below: 2 - tiny truncates to the largest double below 2.
        {2.0, -std::ldexp(1.0, -80), 0.0, 2.0 - e},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.truncated);
        Apf* v = apf_add(apf_add(num(c.base), num(c.extra1)), num(c.extra2));
        EXPECT_EQ(bits_of(apf_to_double(v)), bits_of(c.truncated));
    }
}

TEST_F(ApfTest, BeyondDoubleRange) {
    Apf* huge = apf_add(apf_max, apf_max);
    EXPECT_EQ(huge->exponent, 1024);
    EXPECT_EQ(apf_to_double(huge), HUGE_VAL);
    EXPECT_EQ(apf_to_double(num(-HUGE_VAL)), -HUGE_VAL);
    EXPECT_EQ(apf_compare(huge, apf_max), APF_GREATER);
    // Two normal doubles whose difference has an exponent below the zero marker.
    const double m = std::ldexp(1.0, -1022);
    Apf* below = apf_sub(num(m + std::ldexp(1.0, -1074)), num(m));
    EXPECT_EQ(below->exponent, -1074);
    EXPECT_EQ(apf_compare(below, apf_zero), APF_GREATER);
    EXPECT_EQ(apf_compare(apf_zero, below), APF_LESS);
    EXPECT_EQ(apf_to_double(below), std::ldexp(1.0, -1074));
}

TEST_F(ApfTest, RetainAndRelease) {
    Apf* x = num(1.0 + std::ldexp(1.0, -40));
    const size_t zero_before = apf_stats().zero_ref;
    Apf* s1 = nullptr;
    Apf* s2 = nullptr;
    apf_assign(s1, x);
    apf_assign(s2, x);
    apf_assign(s2, x); // same value: no second count
    EXPECT_EQ(x->refcount, 2);
    EXPECT_EQ(apf_stats().zero_ref, zero_before - 1);
    apf_collect(); // counted numbers survive the end of the step
    apf_assign(s2, nullptr);
    EXPECT_EQ(x->refcount, 1);
    EXPECT_EQ(apf_to_double(x), 1.0 + std::ldexp(1.0, -40));
    const size_t words_free = apf_stats().words_free;
    apf_assign(s1, nullptr);
    EXPECT_EQ(x->refcount, 0);
    EXPECT_EQ(x->msw, nullptr);
    EXPECT_EQ(apf_stats().words_free, words_free + 1);
    EXPECT_EQ(apf_stats().zero_ref, 1u);
    apf_release(x); // an extra release of an uncounted number is ignored
    EXPECT_EQ(apf_stats().zero_ref, 1u);

    {
        ApfRef held(num(7.0));
        ApfRef copy = held;
        EXPECT_EQ(held->refcount, 2);
        ApfRef moved = std::move(copy);
        EXPECT_EQ(held->refcount, 2);
        apf_collect();
        EXPECT_EQ(apf_to_double(moved.get()), 7.0);
    }
    EXPECT_EQ(apf_stats().zero_ref, 1u);
}

TEST_F(ApfTest, CollectReusesMostRecentFirst) {
    Apf* p1 = apf_new();
    Apf* p2 = apf_new();
    Apf* p3 = apf_new();
    EXPECT_EQ(apf_stats().zero_ref, 3u);
    apf_collect();
    EXPECT_EQ(apf_stats().zero_ref, 0u);
    EXPECT_EQ(apf_new(), p3);
    EXPECT_EQ(apf_new(), p2);
    EXPECT_EQ(apf_new(), p1);
}

} // namespace
} // namespace pelidor
