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

// Declared first so that it also runs before anything else has initialised the module.
TEST(ApfInit, LazyAndIdempotent) {
    Apf* a = apf_from_double(2.5); // works without an explicit apf_init
    EXPECT_EQ(apf_to_double(a), 2.5);
    ASSERT_NE(apf_zero, nullptr);
    Apf* one = apf_one;
    // The snapshot comes after the first number exists, so that temporary is in both sets of
    // figures and only the second apf_init could make them differ.
    const ApfStats before = apf_stats();
    apf_init();
    EXPECT_EQ(apf_one, one);
    EXPECT_EQ(apf_to_double(apf_one), 1.0);
    EXPECT_EQ(apf_to_double(apf_zero), 0.0);
    EXPECT_EQ(apf_to_double(apf_max), 1.7976931348623157e308);
    const ApfStats after = apf_stats();
    EXPECT_EQ(after.numbers_total, before.numbers_total);
    EXPECT_EQ(after.zero_ref, before.zero_ref);
    // Nothing counts the number made above, so this recycles it and the pointer is dead from here
    // on.
    apf_collect();
}

// Collecting on both sides of a test leaves the zero-reference list empty at the start, which is
// why some tests can expect absolute zero_ref figures such as 1 or 3. A collect does not touch
// counted numbers, so a test that fills plain slots with apf_assign has to null them itself.
class ApfTest : public ::testing::Test {
protected:
    void SetUp() override {
        apf_init();
        apf_collect();
    }
    void TearDown() override { apf_collect(); }
};

// The result is an uncounted temporary: it may be used freely until the next apf_collect, and a
// test that collects midway has to hold it through apf_assign or ApfRef first.
Apf* num(double d) {
    return apf_from_double(d);
}

// Counts non-zero words in either form, since the visitor skips zero words of an inline mantissa.
// 1 + 2^-40 therefore gives 1, not 2, although its only word sits at position 2.
size_t word_count(const Apf* a) {
    size_t n = 0;
    apf_for_each_word(a, [&](int32_t, uint32_t) { ++n; });
    return n;
}

// Comparing bit patterns tells -0.0 from +0.0, which == on doubles would treat as equal.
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
    // The leading one is implicit, so powers of two have no words at all. A double has 52 fraction
    // bits, 32 at position 1 and 20 at position 2, so two words are the most a converted double
    // can need.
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
    // Each input has a biased exponent of 0: 2^-1023 is already subnormal, because the smallest
    // normal double is 2^-1022.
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
        // These compare pointers, not values: adding or subtracting a zero hands back the other
        // operand's own record, so a caller must not take the result for a fresh number.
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
    // The two bits at 2^-33 add up to 2^-32, the lowest bit of position 1. The leading ones add up
    // to 2, so the exponent becomes 1 and normalising moves that bit back to 2^-33 of the
    // mantissa, the final 8 in the hex form.
    Apf* sum = apf_add(num(one_33), num(one_33));
    EXPECT_EQ(apf_to_hex(sum), "0x1.000000008p+1");
    EXPECT_EQ(apf_to_double(sum), 2.0 + std::ldexp(1.0, -32));

    // Normalising distance 40: no words left.
    Apf* tiny = apf_sub(num(1.0 + std::ldexp(1.0, -40)), num(1.0));
    // The leading ones cancel and the bit at 2^-40 becomes the new implicit leading one, so it
    // lives in the exponent alone.
    EXPECT_EQ(tiny->exponent, -40);
    EXPECT_EQ(word_count(tiny), 0u);
    EXPECT_EQ(apf_to_double(tiny), std::ldexp(1.0, -40));

    Apf* three = num(3.0);
    Apf* diff = apf_sub(three, num(3.0));
    // Equal values in two records give a fresh zero record, while one record minus itself gives
    // the shared apf_zero. A zero must therefore be recognised by its exponent, not by comparing
    // with the apf_zero pointer.
    EXPECT_NE(diff, apf_zero);
    EXPECT_EQ(diff->exponent, APF_ZERO_EXPONENT);
    EXPECT_EQ(apf_sub(three, three), apf_zero);

    Apf* neg_zero = apf_add(num(-2.0), num(2.0));
    EXPECT_TRUE(apf_is_zero(neg_zero));
    // Both orders are tried because a computed zero has to equal the constant whichever side it is
    // on, although the two are different records.
    EXPECT_EQ(apf_compare(neg_zero, apf_zero), APF_EQUAL);
    EXPECT_EQ(apf_compare(apf_zero, neg_zero), APF_EQUAL);
    EXPECT_EQ(bits_of(apf_to_double(neg_zero)), bits_of(0.0));

    Apf* x = num(-1.375);
    Apf* twice = apf_add(x, x);
    // Adding a record to itself has to build a new one; doubling in place would change x for
    // everyone who holds it.
    EXPECT_NE(twice, x);
    EXPECT_EQ(apf_to_double(twice), -2.75);
    EXPECT_EQ(apf_to_double(x), -1.375);
    EXPECT_EQ(apf_add(x, apf_zero), x);
    EXPECT_EQ(apf_add(apf_zero, x), x);

    // Borrow chain through a word that wraps to zero.
    Apf* big = apf_add(num(1.0), num(std::ldexp(1.0, -64))); // lowest bit of position 2
    Apf* minus = apf_sub(big, num(std::ldexp(1.0, -100)));   // borrows across positions 3, 2
    // 2^-64 - 2^-100 is the run of bits 65 to 100, 36 ones or nine f digits. Position 3 becomes
    // 0xffffffff, position 4 becomes 0xf0000000, and position 2 drops from 1 to 0, so it must
    // vanish as a word.
    EXPECT_EQ(apf_to_hex(minus), "0x1.0000000000000000fffffffffp+0");
    EXPECT_EQ(apf_to_hex(apf_add(minus, num(std::ldexp(1.0, -100)))), apf_to_hex(big));
}

TEST_F(ApfTest, WholeExponentRangeStaysExact) {
    // Aligning the smallest normal double under the largest one shifts by 2045 bits.
    Apf* min_normal = num(std::ldexp(1.0, -1022));
    Apf* sum = apf_add(apf_max, min_normal);
    // Relative to the leading one at 2^1023, the added bit is number 1023 + 1022 = 2045. Hex digit
    // 512 covers bits 2045 to 2048, so that bit is its top one, an 8, after 13 f digits and 498
    // zeros.
    const std::string expected =
        "0x1." + std::string(13, 'f') + std::string(511 - 13, '0') + "8p+1023";
    EXPECT_EQ(apf_to_hex(sum), expected);
    EXPECT_EQ(apf_to_double(sum), 1.7976931348623157e308); // truncated
    EXPECT_EQ(apf_compare(sum, apf_max), APF_GREATER);
    Apf* back = apf_sub(sum, apf_max);
    EXPECT_EQ(apf_compare(back, min_normal), APF_EQUAL);
    EXPECT_EQ(apf_to_hex(back), "0x1p-1022");
    Apf* neg = apf_sub(min_normal, sum); // deep cancellation with a negative result
    EXPECT_EQ(apf_to_hex(neg), "-0x1.fffffffffffffp+1023");
}

TEST_F(ApfTest, CompareCodes) {
    struct Case {
        double a, b;
        int code;
    };
    // For negative numbers the magnitude order is turned round: -1 against -2 has the smaller
    // exponent (0 against 1), and the sign flips that to APF_GREATER. The last pair has equal
    // exponents and differs in the lowest mantissa bit of a double.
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
    // |2| is below |-3| and yet the code is APF_GREATER. RandomChainsMatchReference negates its
    // reference order for the same reason.
    EXPECT_EQ(apf_compare_magnitude(num(2.0), num(-3.0)), APF_GREATER);
    EXPECT_EQ(apf_compare_magnitude(num(-3.0), num(3.0)), APF_EQUAL);
}

TEST_F(ApfTest, ToDoubleTruncatesTowardZero) {
    struct Case {
        double base, extra1, extra2; // exact value base + extra1 + extra2
        double truncated;
    };
    // The spacing of doubles from 1 up to 2, so 2 - e is the last double below 2.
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
        // The parts are added one by one because the exact value has more than 53 significant bits
        // and could not be written as one double.
        Apf* v = apf_add(apf_add(num(c.base), num(c.extra1)), num(c.extra2));
        EXPECT_EQ(bits_of(apf_to_double(v)), bits_of(c.truncated));
    }
}

TEST_F(ApfTest, BeyondDoubleRange) {
    Apf* huge = apf_add(apf_max, apf_max);
    // The exponent may pass 1023, the limit of a double; only the conversion back turns such a
    // number into infinity.
    EXPECT_EQ(huge->exponent, 1024);
    EXPECT_EQ(apf_to_double(huge), HUGE_VAL);
    EXPECT_EQ(apf_to_double(num(-HUGE_VAL)), -HUGE_VAL);
    EXPECT_EQ(apf_compare(huge, apf_max), APF_GREATER);
    // Two normal doubles whose difference has an exponent below the zero marker.
    const double m = std::ldexp(1.0, -1022);
    Apf* below = apf_sub(num(m + std::ldexp(1.0, -1074)), num(m));
    // -1074 lies below the zero marker -1023, so ordering by exponent alone would put this
    // positive number under zero. The comparisons with apf_zero in both orders check that zero is
    // handled apart.
    EXPECT_EQ(below->exponent, -1074);
    EXPECT_EQ(apf_compare(below, apf_zero), APF_GREATER);
    EXPECT_EQ(apf_compare(apf_zero, below), APF_LESS);
    // The conversion out yields a subnormal, although apf_from_double would read that same double
    // back in as zero.
    EXPECT_EQ(apf_to_double(below), std::ldexp(1.0, -1074));
}

TEST_F(ApfTest, RetainAndRelease) {
    // A mantissa beyond the inline bits, so that the number holds one word of its own.
    Apf* x = apf_add(num(1.0), num(std::ldexp(1.0, -140)));
    ASSERT_FALSE(apf_is_inline(x));
    // Includes x and the temporaries it was built from, so the check below looks at the difference
    // only.
    const size_t zero_before = apf_stats().zero_ref;
    Apf* s1 = nullptr;
    Apf* s2 = nullptr;
    apf_assign(s1, x);
    apf_assign(s2, x);
    apf_assign(s2, x); // same value: no second count
    EXPECT_EQ(x->refcount, 2);
    // Only the step from 0 to 1 takes x off the zero-reference list; the second reference changes
    // nothing but the count.
    EXPECT_EQ(apf_stats().zero_ref, zero_before - 1);
    apf_collect(); // counted numbers survive the end of the step
    apf_assign(s2, nullptr);
    EXPECT_EQ(x->refcount, 1);
    EXPECT_EQ(apf_to_hex(x), "0x1.00000000000000000000000000000000001p+0");
    // Taken just before the last reference goes. Dropping it returns the mantissa word to the word
    // free list at once and clears msw, while the record itself waits on the zero-reference list
    // for the next collect.
    const size_t words_free = apf_stats().words_free;
    apf_assign(s1, nullptr);
    EXPECT_EQ(x->refcount, 0);
    EXPECT_EQ(x->msw, nullptr);
    EXPECT_EQ(apf_stats().words_free, words_free + 1);
    // An absolute figure is possible because the collect above emptied the list, leaving x as its
    // only entry.
    EXPECT_EQ(apf_stats().zero_ref, 1u);
    apf_release(x); // an extra release of an uncounted number is ignored
    EXPECT_EQ(apf_stats().zero_ref, 1u);

    {
        ApfRef held(num(7.0));
        ApfRef copy = held;
        EXPECT_EQ(held->refcount, 2);
        // The move hands over the reference of copy, so the count stays at 2 instead of rising to
        // 3.
        ApfRef moved = std::move(copy);
        EXPECT_EQ(held->refcount, 2);
        apf_collect();
        EXPECT_EQ(apf_to_double(moved.get()), 7.0);
    }
    // The collect inside the block recycled x, so the single entry is now the record of 7.0, whose
    // last two references ended with the handles.
    EXPECT_EQ(apf_stats().zero_ref, 1u);
}

TEST_F(ApfTest, CollectReusesMostRecentFirst) {
    Apf* p1 = apf_new();
    Apf* p2 = apf_new();
    Apf* p3 = apf_new();
    EXPECT_EQ(apf_stats().zero_ref, 3u);
    apf_collect();
    EXPECT_EQ(apf_stats().zero_ref, 0u);
    // The pointers serve only as addresses here, since the collect has already recycled the
    // records. Collecting leaves the newest record on top of the free list, so it is handed out
    // first.
    EXPECT_EQ(apf_new(), p3);
    EXPECT_EQ(apf_new(), p2);
    EXPECT_EQ(apf_new(), p1);
}

// Results at the edge of the inline mantissa: what fits stays inline, one bit more needs words,
// and a word-list result that fits again is packed back inline.
TEST_F(ApfTest, InlineMantissaBoundary) {
    // None of these numbers is counted; they stay valid because this test does not collect before
    // its last check.
    const Apf* two_m128 = num(std::ldexp(1.0, -128));
    const Apf* two_m129 = num(std::ldexp(1.0, -129));
    // apf_add and apf_sub take non-const operands because they may return one of them, so the
    // helpers cast the const away and give it back on the result.
    auto plus = [](const Apf* a, const Apf* b) {
        return apf_add(const_cast<Apf*>(a), const_cast<Apf*>(b));
    };
    auto minus = [](const Apf* a, const Apf* b) {
        return apf_sub(const_cast<Apf*>(a), const_cast<Apf*>(b));
    };
    const Apf* one_128 = plus(num(1.0), two_m128); // lowest inline bit set
    const Apf* one_129 = plus(num(1.0), two_m129); // one bit beyond
    // The hex column shows why each form is expected: 32 fraction digits are the 128 inline bits,
    // and a 33rd digit forces a word list. The odd carry gives 2 + 2^-128 = 2 * (1 + 2^-129), one
    // bit too many, while 1 - 2^-129 = 2^-1 * (2 - 2^-128) normalises to exactly 128 ones.
    const struct {
        const char* what;
        const Apf* value;
        const char* hex;
        bool is_inline;
    } cases[] = {
        {"1 + 2^-128", one_128, "0x1.00000000000000000000000000000001p+0", true},
        {"1 + 2^-129", one_129, "0x1.000000000000000000000000000000008p+0", false},
        {"(1 + 2^-129) - 2^-129", minus(one_129, two_m129), "0x1p+0", true},
        {"(1 + 2^-128) + 1, odd carry", plus(one_128, num(1.0)),
         "0x1.000000000000000000000000000000008p+1", false},
        {"(1 + 2^-128) + (1 + 2^-128)", plus(one_128, plus(num(1.0), two_m128)),
         "0x1.00000000000000000000000000000001p+1", true},
        {"(1 + 2^-128) - 1", minus(one_128, num(1.0)), "0x1p-128", true},
        {"1 - 2^-129, packed after words", minus(num(1.0), two_m129),
         "0x1.ffffffffffffffffffffffffffffffffp-1", true},
        {"1 - 2^-130", minus(num(1.0), num(std::ldexp(1.0, -130))),
         "0x1.ffffffffffffffffffffffffffffffff8p-1", false},
        {"(2^64 + 1) - 2^64",
         minus(plus(num(std::ldexp(1.0, 64)), num(1.0)), num(std::ldexp(1.0, 64))), "0x1p+0", true},
        {"-1 + (1 + 2^-129)", plus(num(-1.0), one_129), "0x1p-129", true},
        {"-(1 + 2^-129) + 1", minus(num(1.0), one_129), "-0x1p-129", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(apf_to_hex(c.value), c.hex);
        EXPECT_EQ(apf_is_inline(c.value), c.is_inline);
    }
    // Equal exponents across the two forms.
    EXPECT_EQ(apf_compare(one_129, one_128), APF_LESS);
    EXPECT_EQ(apf_compare(one_128, one_129), APF_GREATER);
    EXPECT_EQ(apf_compare(one_129, num(1.0)), APF_GREATER);
    EXPECT_EQ(apf_compare(num(-1.0), minus(num(0.0), one_129)), APF_GREATER);
    // The copy is a different record, so equality has to come from the contents and not from the
    // pointer shortcut in apf_compare.
    EXPECT_EQ(apf_compare(apf_copy(one_129), one_129), APF_EQUAL);
}

// ---- Reference arithmetic for the randomized test ----
// A signed fixed-point integer: value = raw * 2^-kScale, two's complement over kLimbs limbs.
// Every double drawn by the test is a multiple of 2^-112 and below 2^90 in magnitude.
constexpr int kScale = 128;
// Gives 320 bits: 128 below the binary point and 192 above it, sign included, which leaves ample
// room above 2^90 for a sum to be checked before it is discarded.
constexpr int kLimbs = 5;

struct Ref {
    uint64_t limb[kLimbs] = {}; // least significant first
};

bool ref_negative(const Ref& r) {
    return (r.limb[kLimbs - 1] >> 63) != 0;
}

// Inverts the bits and adds one, the initial carry being that one. For zero, each limb becomes all
// ones, the carry runs through them all and falls off the top, and the result is zero again.
Ref ref_neg(const Ref& r) {
    Ref n;
    unsigned __int128 carry = 1;
    for (int i = 0; i < kLimbs; ++i) {
        carry += static_cast<uint64_t>(~r.limb[i]);
        n.limb[i] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    return n;
}

// The running carry is 128 bits wide, so two limbs plus a carry cannot overflow it. The carry out
// of the top limb is dropped, as two's complement requires when signs differ.
Ref ref_add(const Ref& a, const Ref& b) {
    Ref s;
    unsigned __int128 carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
        carry += a.limb[i];
        carry += b.limb[i];
        s.limb[i] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    return s;
}

Ref ref_sub(const Ref& a, const Ref& b) {
    return ref_add(a, ref_neg(b));
}

// The top limb is compared as signed and the lower ones as unsigned. For raw -2 against -1 the
// upper limbs are all ones on both sides, and the lowest limb, ending in FE against FF, decides
// for -2 being smaller.
int ref_cmp(const Ref& a, const Ref& b) { // -1, 0, 1
    const int64_t ta = static_cast<int64_t>(a.limb[kLimbs - 1]);
    const int64_t tb = static_cast<int64_t>(b.limb[kLimbs - 1]);
    if (ta != tb) return ta < tb ? -1 : 1;
    for (int i = kLimbs - 2; i >= 0; --i)
        if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
    return 0;
}

Ref ref_abs(const Ref& r) {
    return ref_negative(r) ? ref_neg(r) : r;
}

// Adds v * 2^shift (shift >= 0) to a non-negative magnitude.
void ref_add_shifted(Ref& r, uint64_t v, int shift) {
    // wide carries both the part of v not yet placed and the carry from the limb just added. With
    // shift 76 the start is limb 1 at offset 12, and the loop ends as soon as nothing is left to
    // place.
    const int limb = shift / 64;
    const int off = shift % 64;
    unsigned __int128 wide = static_cast<unsigned __int128>(v) << off;
    for (int i = limb; i < kLimbs && wide; ++i) {
        wide += r.limb[i];
        r.limb[i] = static_cast<uint64_t>(wide);
        wide >>= 64;
    }
}

// Returns -1 for zero. The limb is tested first because __builtin_clzll is undefined for 0. The
// value 1.0 is raw 2^128, so limb 2 holds 1 and the result is 128 + 63 - 63 = 128.
int ref_top_bit(const Ref& mag) {
    for (int i = kLimbs - 1; i >= 0; --i)
        if (mag.limb[i]) return 64 * i + 63 - __builtin_clzll(mag.limb[i]);
    return -1;
}

// A negative index reads as 0, which lets the conversions below run past the lowest stored bit and
// get padding zeros.
bool ref_bit(const Ref& mag, int i) {
    return i >= 0 && ((mag.limb[i / 64] >> (i % 64)) & 1);
}

Ref ref_from_double(double d) {
    const uint64_t b = bits_of(d);
    const int biased = static_cast<int>((b >> 52) & 0x7FF);
    Ref r;
    if (biased == 0) return r; // zero and subnormals act as zero
    // Brings the double's lowest mantissa bit onto the grid. For 1.0 the biased exponent is 1023
    // and the shift 76, so the implicit one at bit 52 lands on bit 128, which is worth 1.
    const int shift = biased - 1023 - 52 + kScale;
    EXPECT_GE(shift, 0) << "test drew a double finer than the reference grid";
    ref_add_shifted(r, (b & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52), shift);
    return (b >> 63) ? ref_neg(r) : r;
}

// Reads a number's representation independently and checks its invariants on the way.
Ref ref_from_apf(const Apf* a) {
    Ref r;
    // Has to come first: the marker means zero whatever the other fields hold, so nothing after
    // this line applies to a zero.
    if (a->exponent == APF_ZERO_EXPONENT) return r;
    EXPECT_TRUE(a->msw == nullptr || a->msw->more == nullptr);
    EXPECT_TRUE(a->lsw == nullptr || a->lsw->less == nullptr);
    EXPECT_EQ(a->msw == nullptr, a->lsw == nullptr);
    // The leading one is not stored in any word and is added here from the exponent.
    ref_add_shifted(r, 1, a->exponent + kScale);
    if (!apf_is_inline(a)) {
        // A word list only when the mantissa does not fit inline.
        EXPECT_GT(a->lsw->position, APF_INLINE_WORDS);
        const uielem* prev = nullptr;
        for (const uielem* w = a->msw; w; prev = w, w = w->less) {
            // Walking towards the least end, each word must point back to the one just left, and
            // the last must be the one lsw names.
            EXPECT_EQ(w->more, prev);
            if (!w->less) {
                EXPECT_EQ(w, a->lsw);
            }
        }
    }
    // Starting from 0 also makes the first word prove that its position is at least 1.
    int32_t last = 0;
    apf_for_each_word(a, [&](int32_t position, uint32_t value) {
        EXPECT_GT(position, last) << "positions must increase towards the least end";
        EXPECT_NE(value, 0u) << "zero words are never stored";
        last = position;
        // The grid bit of the word's lowest bit. With exponent -60 and position 3 it is -60 - 96 +
        // 128 = -28, so the low 28 bits must be zero and the top four are added at bit 0.
        const int shift = a->exponent - 32 * position + kScale;
        if (shift >= 0) {
            ref_add_shifted(r, value, shift);
        } else {
            EXPECT_GT(shift, -32);
            EXPECT_EQ(value & ((uint32_t{1} << -shift) - 1), 0u) << "bits below the grid";
            ref_add_shifted(r, value >> -shift, 0);
        }
    });
    return a->sign ? ref_neg(r) : r;
}

// Truncation toward zero to 53 significant bits.
double ref_to_double(const Ref& r) {
    const Ref mag = ref_abs(r);
    const int top = ref_top_bit(mag);
    if (top < 0) return 0.0;
    uint64_t m = 0;
    // Collects 53 bits from the leading one down and drops the rest, which is the truncation. m
    // stays below 2^53, so its cast to double is exact. For 3.0, top is 129, m is 3 * 2^51 and the
    // scale 2^-51.
    for (int i = 0; i < 53; ++i) m = (m << 1) | (ref_bit(mag, top - i) ? 1 : 0);
    const double d = std::ldexp(static_cast<double>(m), top - 52 - kScale);
    return ref_negative(r) ? -d : d;
}

std::string ref_to_hex(const Ref& r) {
    const Ref mag = ref_abs(r);
    const int top = ref_top_bit(mag);
    if (top < 0) return "0x0p+0";
    std::string s = ref_negative(r) ? "-0x1" : "0x1";
    std::string frac;
    // Each digit takes four bits starting just below the leading one, and the last is padded with
    // zeros. For 3.0 the top bit is 129 and bit 128 is set, so the first digit is 8 and the text
    // becomes 0x1.8p+1.
    for (int bit = top - 1; bit >= 0; bit -= 4) {
        int digit = 0;
        for (int k = 0; k < 4; ++k) digit = (digit << 1) | (ref_bit(mag, bit - k) ? 1 : 0);
        frac += "0123456789abcdef"[digit];
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) s += "." + frac;
    const int e = top - kScale;
    s += (e < 0 ? "p-" : "p+") + std::to_string(e < 0 ? -e : e);
    return s;
}

int code_of(int cmp) {
    return cmp < 0 ? APF_LESS : cmp == 0 ? APF_EQUAL : APF_GREATER;
}

// Doubles with exponents in [-60, 60], dense and sparse mantissas, both signs, zeros and
// subnormals.
double random_double(std::mt19937_64& rng) {
    // Out of 20 kinds, 2 to 9 draw a dense fraction and 10 to 16 one with at most two bits set.
    // Kind 19 matches no branch below, keeps frac at 0 and so yields a plain power of two.
    const unsigned kind = rng() % 20;
    const bool negative = rng() & 1;
    if (kind == 0) return negative ? -0.0 : 0.0;
    if (kind == 1) {
        const double sub = std::ldexp(static_cast<double>(rng() % (uint64_t{1} << 52) + 1), -1074);
        return negative ? -sub : sub;
    }
    uint64_t frac = 0;
    int e = static_cast<int>(rng() % 121) - 60;
    if (kind < 10) {
        frac = rng() & ((uint64_t{1} << 52) - 1);
    } else if (kind < 17) {
        for (unsigned n = rng() % 3; n > 0; --n) frac |= uint64_t{1} << (rng() % 52);
    } else if (kind < 19) {
        // Only the low fraction bits, top one set, few exponents: sums carry into a position
        // that neither operand stores.
        frac = (uint64_t{1} << 19) | (rng() & 0x7FFFF);
        // Fraction bit 19 weighs 2^(19 - 52) = 2^-33, the top bit of position 2. Adding two such
        // numbers of equal exponent and sign therefore carries into position 1.
        e = static_cast<int>(rng() % 3);
    }
    const double d = std::ldexp(static_cast<double>(frac | (uint64_t{1} << 52)), e - 52);
    return negative ? -d : d;
}

TEST_F(ApfTest, RandomChainsMatchReference) {
    constexpr int kSlots = 12;
    constexpr int kOps = 30000;
    // The fixed seed makes a failing operation number reproducible.
    std::mt19937_64 rng(20261216);
    Apf* slot[kSlots] = {};
    Ref ref[kSlots];
    for (int i = 0; i < kSlots; ++i) {
        const double d = random_double(rng);
        apf_assign(slot[i], apf_from_double(d));
        ref[i] = ref_from_double(d);
    }
    // Keeps values within the reference's range: |x| < 2^90.
    Ref limit;
    ref_add_shifted(limit, 1, 90 + kScale);
    // Arithmetic results by form: [operands all inline][result inline]. Every pairing, hence
    // every transition between the inline form and the word list, must be exercised.
    int forms[2][2] = {};

    // Stops at the first failure, because later results build on the slots and would repeat the
    // same error.
    for (int op = 0; op < kOps && !HasFailure(); ++op) {
        const int i = static_cast<int>(rng() % kSlots);
        const int j = static_cast<int>(rng() % kSlots);
        const int k = static_cast<int>(rng() % kSlots);
        double d = random_double(rng);
        if (rng() % 4 == 0) {
            // Near an existing value, for deep cancellations.
            const double near = apf_to_double(slot[j]);
            // The window keeps the drawn double's bits on the reference grid and its size below
            // the limit. For a near of zero the exponent means nothing, hence the separate test.
            const int e = std::ilogb(near);
            if (near != 0.0 && e >= -60 && e <= 80)
                d = rng() % 2 ? near : std::nextafter(near, 0.0);
        }
        Apf* fresh = apf_from_double(d);
        const Ref fresh_ref = ref_from_double(d);
        SCOPED_TRACE("op " + std::to_string(op));

        Apf* result = nullptr;
        Ref expected;
        const int kind = static_cast<int>(rng() % 8);
        // Follows the switch below: kinds 2 and 3 pair the slot with fresh, 0 and 1 with another
        // slot, and the others use one slot alone.
        const bool operands_inline =
            apf_is_inline(slot[i]) && (kind == 2 || kind == 3 ? apf_is_inline(fresh)
                                       : kind <= 1            ? apf_is_inline(slot[j])
                                                              : true);
        switch (kind) {
        case 0:
            result = apf_add(slot[i], slot[j]);
            expected = ref_add(ref[i], ref[j]);
            break;
        case 1:
            result = apf_sub(slot[i], slot[j]);
            expected = ref_sub(ref[i], ref[j]);
            break;
        case 2:
            result = apf_add(slot[i], fresh);
            expected = ref_add(ref[i], fresh_ref);
            break;
        case 3:
            result = apf_sub(fresh, slot[i]);
            expected = ref_sub(fresh_ref, ref[i]);
            break;
        case 4:
            result = apf_add(slot[i], slot[i]);
            expected = ref_add(ref[i], ref[i]);
            break;
        case 5:
            result = apf_sub(slot[i], slot[i]);
            expected = Ref{};
            break;
        case 6:
            result = apf_copy(slot[i]);
            expected = ref[i];
            break;
        default: {
            const int c = ref_cmp(ref[i], ref[j]);
            ASSERT_EQ(apf_compare(slot[i], slot[j]), code_of(c));
            ASSERT_EQ(apf_compare(slot[j], slot[i]), code_of(-c));
            ASSERT_EQ(apf_compare(slot[i], fresh), code_of(ref_cmp(ref[i], fresh_ref)));
            // The magnitude codes are reversed, hence -m; zeros are left out of this check.
            if (!apf_is_zero(slot[i]) && !apf_is_zero(slot[j])) {
                const int m = ref_cmp(ref_abs(ref[i]), ref_abs(ref[j]));
                ASSERT_EQ(apf_compare_magnitude(slot[i], slot[j]), code_of(-m));
            }
            result = fresh;
            expected = fresh_ref;
        }
        }
        // Three independent views of one result: the stored words with their invariants, the full
        // hex text, and the truncated double.
        ASSERT_EQ(ref_cmp(ref_from_apf(result), expected), 0)
            << apf_to_hex(result) << " expected " << ref_to_hex(expected);
        ASSERT_EQ(apf_to_hex(result), ref_to_hex(expected));
        ASSERT_EQ(bits_of(apf_to_double(result)), bits_of(ref_to_double(expected)));
        // Comparisons produce no arithmetic result, and a zero would only inflate the inline
        // column, so neither is tallied.
        if (kind < 7 && !apf_is_zero(result)) ++forms[operands_inline][apf_is_inline(result)];
        // Operands keep their values.
        ASSERT_EQ(ref_cmp(ref_from_apf(slot[i]), ref[i]), 0);
        ASSERT_EQ(ref_cmp(ref_from_apf(slot[j]), ref[j]), 0);

        // Repeated doubling would outgrow the reference, so a result that has reached 2^90 is
        // checked first and then replaced by the fresh draw.
        if (ref_cmp(ref_abs(expected), limit) >= 0) {
            result = apf_from_double(d);
            expected = fresh_ref;
        }
        apf_assign(slot[k], result);
        ref[k] = expected;
        // Collecting only now and then lets temporaries pile up and then be reused while the slots
        // are live. The slots survive because they are counted; fresh and result are drawn anew in
        // each round.
        if (op % 7 == 0) apf_collect();
    }
    for (int from = 0; from < 2; ++from)
        for (int to = 0; to < 2; ++to)
            EXPECT_GT(forms[from][to], 100) << "operands inline " << from << ", result " << to;
    // Without this the records would stay counted, and no later collect could recycle them.
    for (Apf*& s : slot) apf_assign(s, nullptr);
}

// Integer operands take their own path: sums and differences of integers of every size up to
// and beyond 2^62, against integers, halves and long mantissas, in the canonical form.
TEST_F(ApfTest, IntegerSumsMatchReference) {
    std::mt19937_64 rng(1216);
    auto integer = [&](uint64_t v, bool negative, Apf*& a, Ref& r) {
        // Built from two exact doubles: v's high bits and its low 20 bits.
        const double hi = std::ldexp(static_cast<double>(v >> 20), 20);
        const double lo = static_cast<double>(v & 0xFFFFF);
        a = apf_add(apf_from_double(negative ? -hi : hi), apf_from_double(negative ? -lo : lo));
        r = ref_add(ref_from_double(negative ? -hi : hi), ref_from_double(negative ? -lo : lo));
    };
    for (int op = 0; op < 20000 && !HasFailure(); ++op) {
        Apf* x[2];
        Ref rx[2];
        for (int k = 0; k < 2; ++k) {
            const int bits = 1 + static_cast<int>(rng() % 64); // 1 .. 64
            // Drawing the width first makes short integers as common as long ones. Width 64 is cut
            // to 63 bits, so v stays below 2^63.
            uint64_t v = bits == 64 ? rng() >> 1 : rng() >> (64 - bits);
            if (rng() % 4 == 0) v = (uint64_t{1} << (57 + rng() % 6)) - rng() % 3; // near 2^62
            if (v == 0) v = 1;
            const bool negative = rng() & 1;
            integer(v, negative, x[k], rx[k]);
            const unsigned kind = rng() % 8;
            if (kind == 0) { // a half more
                x[k] = apf_add(x[k], apf_from_double(0.5));
                rx[k] = ref_add(rx[k], ref_from_double(0.5));
            } else if (kind == 1) { // a long mantissa
                // With 2^-75, an integer of 2^54 or more needs at least 129 mantissa bits and goes
                // to a word list; 2^-30 stays inline at the sizes drawn here.
                const double tiny = std::ldexp(1.0, rng() % 2 ? -75 : -30);
                x[k] = apf_add(x[k], apf_from_double(tiny));
                rx[k] = ref_add(rx[k], ref_from_double(tiny));
            }
            ASSERT_EQ(apf_to_hex(x[k]), ref_to_hex(rx[k]));
        }
        SCOPED_TRACE("op " + std::to_string(op) + ": " + apf_to_hex(x[0]) + ", " +
                     apf_to_hex(x[1]));
        Apf* sum = apf_add(x[0], x[1]);
        Apf* diff = apf_sub(x[0], x[1]);
        ASSERT_EQ(apf_to_hex(sum), ref_to_hex(ref_add(rx[0], rx[1])));
        ASSERT_EQ(apf_to_hex(diff), ref_to_hex(ref_sub(rx[0], rx[1])));
        ASSERT_EQ(apf_is_inline(sum), apf_is_inline(apf_copy(sum)));
        ASSERT_EQ(apf_compare(x[0], x[1]), code_of(ref_cmp(rx[0], rx[1])));
        ASSERT_EQ(apf_compare(sum, diff),
                  code_of(ref_cmp(ref_add(rx[0], rx[1]), ref_sub(rx[0], rx[1]))));
        // Subtracting a copy makes the operands two records, so the zero has to come from real
        // cancellation and not from the same-pointer case.
        ASSERT_TRUE(apf_is_zero(apf_sub(x[0], apf_copy(x[0]))));
        if (op % 64 == 0) apf_collect();
    }
    apf_collect();
}

TEST_F(ApfTest, SteadyStateStepsDoNotGrowThePools) {
    // A simulation-like loop: advance the date, keep a window of recent dates, compare bounds.
    constexpr int kWindow = 8;
    Apf* step = nullptr;
    Apf* width = nullptr;
    Apf* t = nullptr;
    Apf* recent[kWindow] = {};
    // step, width and t have to be counted because the loop collects at each step.
    apf_assign(step, apf_from_double(0.001));
    apf_assign(width, apf_from_double(0.0075));
    apf_assign(t, apf_zero);
    int in_window = 0;
    auto run = [&](int steps) {
        for (int n = 0; n < steps; ++n) {
            apf_assign(t, apf_add(t, step));
            Apf* lower = apf_sub(t, width);
            // The slot shares the record of t and does not copy it, so the date lives on here
            // after t moves forward.
            apf_assign(recent[n % kWindow], t);
            for (Apf* r : recent)
                if (r && apf_compare(r, lower) != APF_LESS) ++in_window;
            // Overwriting a second slot mixes in numbers that were never t and drops older ones
            // out of order, so records are released in a less regular pattern. lower is uncounted
            // and is last used here, before the collect.
            apf_assign(recent[(n + 3) % kWindow], apf_add(lower, apf_from_double(0.0025)));
            apf_collect();
        }
    };
    // The bits of 0.001 reach down to about 2^-62, so a date near 10, with exponent 3, has some 65
    // mantissa bits. That is still inline, and the second run up to 20 adds just one more.
    run(10000); // warm-up: dates reach 10, three mantissa words
    const ApfStats warm = apf_stats();
    run(10000);
    const ApfStats after = apf_stats();
    EXPECT_EQ(after.system_allocs, warm.system_allocs);
    EXPECT_EQ(after.numbers_total, warm.numbers_total);
    EXPECT_EQ(after.words_total, warm.words_total);
    EXPECT_GT(in_window, 0);
    // The date is exact: 20000 additions of the double 0.001 with no rounding.
    Ref expected;
    for (int n = 0; n < 20000; ++n) expected = ref_add(expected, ref_from_double(0.001));
    // Reading the date through ref_from_apf also checks the form of its mantissa, not only its
    // value.
    EXPECT_EQ(ref_cmp(ref_from_apf(t), expected), 0);
    for (Apf*& r : recent) apf_assign(r, nullptr);
    apf_assign(t, nullptr);
    apf_assign(step, nullptr);
    apf_assign(width, nullptr);
}

} // namespace
} // namespace pelidor
