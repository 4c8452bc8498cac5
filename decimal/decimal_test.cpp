// Exact decimal reading and tick arithmetic: tables of texts, origins and resolutions with the
// tick counts and texts they must give.
#include "decimal/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace pelidor {
namespace {

// Uses EXPECT, not ASSERT, because the ASSERT macros return without a value and so cannot compile
// in a function that returns a Decimal. A refused text is therefore reported and the caller
// carries on with whatever decimal_parse left in d, so pass only texts that must read well.
Decimal read(const char* text) {
    Decimal d;
    EXPECT_EQ(decimal_parse(text, d), DecimalStatus::ok) << text;
    return d;
}

// Comparing texts checks sign, digits and exponent in one string. The buffer must have
// DECIMAL_TEXT_MAX characters because decimal_text is given no size; the returned string is built
// up to the NUL.
std::string text_of(const Decimal& d) {
    char buffer[DECIMAL_TEXT_MAX];
    decimal_text(d, buffer);
    return buffer;
}

// Refused rows expect "0" as their text: d starts at zero, so a reader that stored part of the
// digits before refusing would fail here.
TEST(Decimal, ParsesWrittenNumbersExactly) {
    struct Case {
        const char* text;
        DecimalStatus status;
        const char* normalised; // read back
    };
    // Rows trace value = digits * 10^exponent: "25E-4" is digits 25 with exponent -4, so 0.0025.
    // The 1 followed by 42 zeros is accepted because its zeros move into the exponent, leaving one
    // digit to hold, while the 39 digits ending in 9 have no zeros to drop and are refused.
    const Case cases[] = {
        {"13.4", DecimalStatus::ok, "13.4"},
        {"0.40", DecimalStatus::ok, "0.4"},
        {"-0.5", DecimalStatus::ok, "-0.5"},
        {"+7", DecimalStatus::ok, "7"},
        {"100", DecimalStatus::ok, "100"},
        {"10.50", DecimalStatus::ok, "10.5"},
        {".5", DecimalStatus::ok, "0.5"},
        {"5.", DecimalStatus::ok, "5"},
        {"-0", DecimalStatus::ok, "0"},
        {"0.000", DecimalStatus::ok, "0"},
        {"1.5e3", DecimalStatus::ok, "1500"},
        {"25E-4", DecimalStatus::ok, "0.0025"},
        {"1700000000.123456789", DecimalStatus::ok, "1700000000.123456789"},
        {"0.30000000000000004", DecimalStatus::ok, "0.30000000000000004"},
        // 38 significant digits hold; trailing zeros do not count.
        {"12345678901234567890123456789012345678", DecimalStatus::ok,
         "12345678901234567890123456789012345678"},
        {"1000000000000000000000000000000000000000000", DecimalStatus::ok,
         "1000000000000000000000000000000000000000000"},
        {"123456789012345678901234567890123456789", DecimalStatus::too_many_digits, "0"},
        {"", DecimalStatus::not_a_number, "0"},
        {"-", DecimalStatus::not_a_number, "0"},
        {".", DecimalStatus::not_a_number, "0"},
        {"1e", DecimalStatus::not_a_number, "0"},
        {"1.2.3", DecimalStatus::not_a_number, "0"},
        {" 1", DecimalStatus::not_a_number, "0"},
        {"0x1p3", DecimalStatus::not_a_number, "0"},
        {"inf", DecimalStatus::not_a_number, "0"},
        {"nan", DecimalStatus::not_a_number, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Decimal d;
        EXPECT_EQ(decimal_parse(c.text, d), c.status);
        EXPECT_EQ(text_of(d), c.normalised);
    }
}

TEST(Decimal, PlainNumbersReadAsTheGeneralReader) {
    // Short plain numbers take a 64-bit path: the same normalised number as the general reader.
    std::mt19937_64 random(5);
    // The seed is fixed and the standard defines this generator's output, so a failing text comes
    // back on the next run.
    for (int k = 0; k < 20000; ++k) {
        // Multiples of 5 win over multiples of 7: k = 35 gives "-", k = 7 gives "+", k = 1 no
        // sign.
        std::string text = k % 5 == 0 ? "-" : k % 7 == 0 ? "+" : "";
        // 1 to 21 digits lie on both sides of the 19 that decimal_scan_plain accepts, so the
        // hand-over to the wider reading is exercised too.
        const int digits = 1 + static_cast<int>(random() % 21);
        // Ranges from -1 to digits. With 3 digits: -1 no point, 0 ".ddd", 1 "d.dd", 2 "dd.d", 3
        // "ddd.". The cast comes before the subtraction so that -1 is a signed value and not a
        // wrapped unsigned one.
        const int point = static_cast<int>(random() % (digits + 2)) - 1; // -1: none
        for (int i = 0; i < digits; ++i) {
            if (i == point) text += '.';
            const uint64_t r = random() % 10;
            text += static_cast<char>('0' + (r < 3 ? 0 : r)); // zeros are the hard part
        }
        // The loop stops before i reaches digits, so the trailing point ("5.") has to be added
        // here.
        if (point == digits) text += '.';
        Decimal fast, general;
        const DecimalStatus status = decimal_parse(text, fast);
        const std::size_t used = decimal_parse_leading(text, general);
        SCOPED_TRACE(text);
        // The text is nothing but a number, so the leading reader must consume it to the end;
        // stopping short would make the comparisons below meaningless.
        ASSERT_EQ(used, text.size());
        if (general.exponent == INT32_MIN) continue; // too many digits for either
        ASSERT_EQ(status, DecimalStatus::ok);
        EXPECT_EQ(fast.negative, general.negative);
        // The 128-bit digits are compared as a bare truth value, so a failure shows no numbers;
        // the traced text identifies the case.
        EXPECT_TRUE(fast.digits == general.digits);
        EXPECT_EQ(fast.exponent, general.exponent);
    }
}

// Two directions are checked: when the 64-bit path answers, it must match the Decimal path, and
// when the date and origin both fit 64 bits of ticks and the general reading succeeds, it must
// answer. The first alone would let a path that refuses everything pass.
TEST(Decimal, PlainDatesCountTheTicksOfTheGeneralReading) {
    // The 64-bit count from the digits agrees with the Decimal reading whenever it answers, and
    // answers for every whole, in-range date of a whole origin that fits 64 bits.
    std::mt19937_64 random(23);
    // Some origins are not whole at some resolutions: 13.4 is 134 ticks at 1e-1 but no whole count
    // at 1e0, and 1e-30 is whole at none of those below. 1700000000123456789 is whole at 1e-18 but
    // too large for 64 bits. In such pairs the fast path is not called.
    const char* const origins[] = {"0",     "13.4",      "1700000000.123",      "-2.5",
                                   "1e-30", "123456789", "1700000000123456789", "0.05"};
    // Runs from TICK_EXPONENT_MIN to TICK_EXPONENT_MAX, so the power-of-ten shift is tried in both
    // directions.
    const int exponents[] = {-18, -12, -9, -6, -3, -1, 0, 2, 9};
    int answered = 0;
    for (const char* origin_text : origins) {
        const Decimal origin = read(origin_text);
        for (const int exponent : exponents) {
            int64_t origin_ticks = 0;
            const bool whole = decimal_whole_ticks(origin, exponent, origin_ticks);
            for (int k = 0; k < 3000; ++k) {
                std::string text = k % 5 == 0 ? "-" : k % 7 == 0 ? "+" : "";
                const int digits = 1 + static_cast<int>(random() % 20);
                const int point = static_cast<int>(random() % (digits + 2)) - 1; // -1: none
                for (int i = 0; i < digits; ++i) {
                    if (i == point) text += '.';
                    const uint64_t r = random() % 10;
                    text += static_cast<char>('0' + (r < 4 ? 0 : r));
                }
                if (point == digits) text += '.';
                // Random dates rarely land near a large origin, so without this line the
                // subtraction of two big counts would hardly ever give a result in range. For the
                // origin "1e-30" the text has an exponent and is skipped below as not plain.
                if (k % 11 == 0) text = origin_text; // the origin itself: tick 0
                SCOPED_TRACE(text + " from " + origin_text + " at 1e" + std::to_string(exponent));
                Decimal value;
                int64_t general = -1;
                DecimalStatus status = decimal_parse(text, value);
                if (status == DecimalStatus::ok)
                    status = decimal_date_ticks(value, origin, exponent, general);
                PlainDecimal plain;
                // Texts of 20 digits and those with an exponent are not plain; they have no fast
                // reading to compare.
                if (!decimal_read_plain(text, plain)) continue;
                int64_t fast = -1;
                // Example: "13.400" from 13.4 at 1e-1 has digits 13400 and 3 decimals, so the
                // shift is 1 - 3 = -2. 13400 divides by 100 to 134 ticks, and less the origin's
                // 134 that is tick 0.
                const bool took =
                    whole && decimal_plain_date_ticks(plain, origin_ticks, exponent, fast);
                if (took) {
                    ++answered;
                    ASSERT_EQ(status, DecimalStatus::ok);
                    ASSERT_EQ(fast, general);
                }
                // Beyond 64 bits of ticks only the general reading can tell.
                int64_t own = 0;
                // Status ok already bounds the difference by 2^53; asking that the date's own
                // count also fits 64 bits leaves the fast path no reason to refuse.
                if (whole && status == DecimalStatus::ok &&
                    decimal_whole_ticks(value, exponent, own)) {
                    ASSERT_TRUE(took);
                }
            }
        }
    }
    // Guards against an empty pass: if decimal_whole_ticks refused each origin, both checks above
    // would be skipped without a failure. The floor is under 5% of the 8 * 9 * 3000 = 216000
    // rounds.
    EXPECT_GT(answered, 10000);
}

TEST(Decimal, WholeTicksOfAnOrigin) {
    struct Case {
        const char* value;
        int exponent;
        bool whole;
        int64_t ticks;
    };
    // The limit here is the 64-bit range, not TICKS_EXACT_MAX, and it is lopsided:
    // -9223372036854775808 fits while its positive twin does not. 1700000000.123456789 at 1e-18 is
    // whole but about 1.7e27 ticks, so it is refused for size.
    const Case cases[] = {
        {"0", -9, true, 0},
        {"13.4", -9, true, 13400000000},
        {"13.4", -1, true, 134},
        {"13.45", -1, false, 0},
        {"-2.5", -1, true, -25},
        {"3000", 3, true, 3},
        {"2500", 3, false, 0},
        {"9223372036854775807", 0, true, INT64_MAX},
        {"9223372036854775808", 0, false, 0},
        {"-9223372036854775808", 0, true, INT64_MIN},
        {"1700000000.123456789", -9, true, 1700000000123456789},
        {"1700000000.123456789", -18, false, 0},
        {"1e-30", -18, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " at 1e" + std::to_string(c.exponent));
        int64_t ticks = 0;
        EXPECT_EQ(decimal_whole_ticks(read(c.value), c.exponent, ticks), c.whole);
        // The ticks of a refused row are a filler; what the call leaves in its output then is not
        // tested.
        if (c.whole) {
            EXPECT_EQ(ticks, c.ticks);
        }
    }
}

TEST(Decimal, LeadingNumberReadsLikeAtof) {
    struct Case {
        const char* text;
        std::size_t used;
        const char* value;
    };
    // In "7e+" the exponent has no digits, so reading stops after the 7 and one character is used.
    // decimal_parse refuses such a text outright.
    const Case cases[] = {
        {"12.5s", 4, "12.5"}, {"abc", 0, "0"},  {"-3e2x", 4, "-300"},
        {"7e+", 1, "7"},      {"none", 0, "0"}, {"0.25", 4, "0.25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Decimal d;
        EXPECT_EQ(decimal_parse_leading(c.text, d), c.used);
        EXPECT_EQ(text_of(d), c.value);
    }
}

TEST(Decimal, DatesAndSpansBecomeWholeTicks) {
    struct Case {
        const char* value;
        const char* origin;
        int exponent;
        DecimalStatus status;
        int64_t ticks;
    };
    const int64_t max = TICKS_EXACT_MAX;
    // The difference is what must be whole and in range, not the date. 0.25 and 0.05 are both off
    // the 1e-1 grid, yet 0.20 / 0.1 is 2 ticks; 1e30 from itself is tick 0. 9007199.254740993 at
    // 1e-9 is 2^53 + 1 ticks, one too many.
    const Case cases[] = {
        {"13.4", "0", -9, DecimalStatus::ok, 13400000000},
        {"13.8", "13.4", -9, DecimalStatus::ok, 400000000},
        {"0.4", "0", -1, DecimalStatus::ok, 4},
        {"1013.77", "1000.37", -2, DecimalStatus::ok, 1340},
        {"1700000000.000000002", "1700000000.000000001", -9, DecimalStatus::ok, 1},
        {"1700000000", "1700000000.5", -1, DecimalStatus::ok, -5},
        {"5", "0", 0, DecimalStatus::ok, 5},
        {"3000", "0", 3, DecimalStatus::ok, 3},
        {"-2.5", "0.5", -1, DecimalStatus::ok, -30},
        // An origin off the tick grid: dates are counted from it.
        {"0.25", "0.05", -1, DecimalStatus::ok, 2},
        {"0.0000000004", "0", -9, DecimalStatus::not_whole, 0},
        {"0.30000000000000004", "0", -9, DecimalStatus::not_whole, 0},
        {"2500", "0", 3, DecimalStatus::not_whole, 0},
        {"1e-40", "0", -18, DecimalStatus::not_whole, 0},
        {"9007199254740992", "0", 0, DecimalStatus::ok, max},
        {"9007199254740993", "0", 0, DecimalStatus::out_of_range, 0},
        {"-9007199254740992", "0", 0, DecimalStatus::ok, -max},
        {"9007199.254740993", "0", -9, DecimalStatus::out_of_range, 0},
        {"1e30", "0", -9, DecimalStatus::out_of_range, 0},
        {"1e30", "1e30", -9, DecimalStatus::ok, 0},
        {"1e300", "1e-300", -9, DecimalStatus::out_of_range, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " from " + c.origin + " at 1e" +
                     std::to_string(c.exponent));
        // Starts at -1 while refused rows expect 0, so a refusal must also set the count to zero.
        int64_t ticks = -1;
        EXPECT_EQ(decimal_date_ticks(read(c.value), read(c.origin), c.exponent, ticks), c.status);
        EXPECT_EQ(ticks, c.ticks);
        // A date from origin zero is a span, so these rows must give the same status and count
        // through decimal_span_ticks.
        if (std::string(c.origin) == "0") {
            int64_t span = -1;
            EXPECT_EQ(decimal_span_ticks(read(c.value), c.exponent, span), c.status);
            EXPECT_EQ(span, c.ticks);
        }
    }
}

TEST(Decimal, CeilingTicksDecideLikeTheExactValue) {
    struct Case {
        const char* value;
        const char* origin;
        int exponent;
        int64_t ticks;
    };
    const int64_t clamp = 2 * TICKS_EXACT_MAX;
    // Rounding is towards plus infinity: 134.5 ticks become 135, -134.5 become -134, and a value
    // barely below zero gives 0. Zero seen from 1700000000 at 1e-9 is -1.7e18 ticks, beyond -2^53,
    // so it clamps to -2^54.
    const Case cases[] = {
        {"13.4", "0", -1, 134},          {"13.45", "0", -1, 135},   {"-13.45", "0", -1, -134},
        {"0", "1700000000", -9, -clamp}, // a start date long before epoch-style stamps
        {"1e20", "0", -9, clamp},        {"-1e20", "5", 0, -clamp}, {"1e-30", "0", -9, 1},
        {"-1e-30", "0", -9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " from " + c.origin);
        EXPECT_EQ(decimal_date_ceil_ticks(read(c.value), read(c.origin), c.exponent), c.ticks);
    }
}

TEST(Decimal, TickTextsAreTheExactDecimals) {
    struct Case {
        int64_t ticks;
        int exponent;
        const char* origin; // null: a span
        const char* text;
    };
    // The sum may change sign or outgrow the tick's own decimals: 0.2 - 0.5 is -0.3, and 1e-18 +
    // 1e-30 needs thirty decimals.
    const Case cases[] = {
        {13400000000, -9, nullptr, "13.4"},
        {400000000, -9, "13.4", "13.8"},
        {0, -9, nullptr, "0"},
        {0, -9, "1000.37", "1000.37"},
        {-5, -1, nullptr, "-0.5"},
        {-5, -1, "0.2", "-0.3"},
        {1, -9, "1700000000", "1700000000.000000001"},
        {1340, -2, "1000.37", "1013.77"},
        {7, 3, nullptr, "7000"},
        {7, 3, "0.5", "7000.5"},
        {TICKS_EXACT_MAX, -18, nullptr, "0.009007199254740992"},
        {1, -18, "1e-30", "0.000000000000000001000000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[DECIMAL_TEXT_MAX];
        if (c.origin) {
            const Decimal o = read(c.origin);
            EXPECT_TRUE(decimal_origin_fits(o, c.exponent));
            decimal_tick_text(c.ticks, c.exponent, &o, buffer);
        } else {
            decimal_tick_text(c.ticks, c.exponent, nullptr, buffer);
        }
        EXPECT_STREQ(buffer, c.text);
    }
    // Counting 1e40 in units of 1e-9 takes 10^49, a 50-digit number, more than 128 bits hold.
    EXPECT_FALSE(decimal_origin_fits(read("1e40"), -9));
}

TEST(Decimal, ResolutionsArePowersOfTen) {
    struct Case {
        const char* text;
        bool ok;
        int exponent;
        const char* written;
    };
    // 1e-19 and 1e10 sit one step outside the accepted exponents. Writing back settles on one
    // form: "0.001" returns as "1e-3", and exponent 0 as "1".
    const Case cases[] = {
        {"1e-9", true, -9, "1e-9"}, {"0.001", true, -3, "1e-3"},   {"1", true, 0, "1"},
        {"1000", true, 3, "1e3"},   {"1e-18", true, -18, "1e-18"}, {"1e-19", false, 0, ""},
        {"1e10", false, 0, ""},     {"2e-3", false, 0, ""},        {"-1e-3", false, 0, ""},
        {"ms", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int exponent = 0;
        EXPECT_EQ(decimal_resolution(c.text, exponent), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(exponent, c.exponent);
        char buffer[DECIMAL_TEXT_MAX];
        decimal_resolution_text(exponent, buffer);
        EXPECT_STREQ(buffer, c.written);
    }
}

TEST(Decimal, TickValuesAreTheNearestDoubles) {
    // One correctly rounded operation: the same double the C library reads from the text.
    EXPECT_EQ(decimal_ticks_to_double(13400000000.0, -9), 13.4);
    // Exact equality is intended. 3 / 10 rounds once and gives 0.3, whereas 3 * 0.1 would round
    // twice and give 0.30000000000000004.
    EXPECT_EQ(decimal_ticks_to_double(3.0, -1), 0.3);
    EXPECT_EQ(decimal_ticks_to_double(7.0, 3), 7000.0);
}

TEST(Decimal, TickTextValueIsTheDoubleTheTextReads) {
    // Small sums take one division, long ones read their text back: either way the double the
    // C library reads from the exact text, and the same text as without the value.
    std::mt19937_64 random(11);
    // A null origin and a written "0" are separate inputs that must both give plain spans.
    const char* origins[] = {nullptr, "0", "13.4", "1700000000.123", "-2.5", "1e-30", "123456789"};
    for (const int exponent : {-18, -9, -3, 0, 2}) {
        for (const char* origin_text : origins) {
            Decimal origin;
            if (origin_text) origin = read(origin_text);
            // Exact text is promised only for origins that fit, so other pairs are left out.
            if (origin_text && !decimal_origin_fits(origin, exponent)) continue;
            for (int k = 0; k < 500; ++k) {
                // The modulus grows from 2^0 to 2^61 as k advances, so counts of many widths occur
                // and both the division and the read-back are reached. k % 62 == 0 gives tick 0.
                // The cast precedes the sign so that the product is signed.
                const int64_t ticks = static_cast<int64_t>(random() % (uint64_t{1} << (k % 62))) *
                                      (k % 3 == 0 ? -1 : 1);
                const Decimal* o = origin_text ? &origin : nullptr;
                char plain[DECIMAL_TEXT_MAX], with_value[DECIMAL_TEXT_MAX];
                double value = -1;
                decimal_tick_text(ticks, exponent, o, plain);
                decimal_tick_text(ticks, exponent, o, with_value, value);
                ASSERT_STREQ(plain, with_value);
                // The value-only call has to agree with the call that also writes the text, to the
                // last bit.
                ASSERT_EQ(decimal_tick_value(ticks, exponent, o), value);
                ASSERT_EQ(value, std::strtod(plain, nullptr))
                    << plain << " ticks " << ticks << " exponent " << exponent;
            }
        }
    }
}

} // namespace
} // namespace pelidor
