/*
 * Pins down the text helpers by comparing results with tables of literal inputs and expected
 * outputs. The conversion tests fix where reading stops and what happens beyond a type's range;
 * the 32-bit and 64-bit integer readers follow different rules, so their tables are not
 * interchangeable. The editing tests check both the return value and what is left in the argument,
 * since those helpers change the string they are given. Loops with several expectations per row
 * add the input to the failure message, so a broken row can be found without a debugger.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corelib/TextUtils.h"

using namespace VexaroCorelib;

namespace {

using Parts = std::vector<std::string>;

// The text is compared as a whole and not read as a number: "00" and " 0" would both convert to
// zero, yet they count as true, and so does the word "false".
TEST(TextUtils, ToBoolIsFalseOnlyForEmptyAndZero) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false}, {"0", false}, {" 0", true}, {"00", true}, {"no", true}, {"false", true}, {"1", true},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(toBool(text), want) << '"' << text << '"';
}

// Leading blanks and one sign are accepted, and reading stops at the first character that is no
// digit. A negative text read as unsigned wraps modulo 2^32, so "-17" gives 4294967296 - 17 =
// 4294967279. That holds only while the magnitude fits 32 bits: "-4294967296" gives the maximum
// and not 0.
TEST(TextUtils, ThirtyTwoBitConversionsFollowTheRuntimeRulesInThirtyTwoBits) {
    struct Case {
        std::string text;
        std::int32_t asInt;
        std::uint32_t asUInt;
    };
    // The smallest value is written as -2147483647 - 1 because the minus sign is an operator
    // applied to the literal, and 2147483648 alone does not fit a 32-bit int.
    const Case cases[] = {
        {"", 0, 0},
        {"  42xyz", 42, 42},
        {"\t-17", -17, 4294967279u},
        {"+8", 8, 8},
        {"abc", 0, 0},
        {"2147483647", 2147483647, 2147483647u},
        {"2147483648", 2147483647, 2147483648u},
        {"-2147483648", -2147483647 - 1, 2147483648u},
        {"-2147483649", -2147483647 - 1, 2147483647u},
        {"4294967295", 2147483647, 4294967295u},
        {"4294967296", 2147483647, 4294967295u},
        {"-4294967296", -2147483647 - 1, 4294967295u},
        {"-1", -1, 4294967295u},
        {"-0", 0, 0},
        // Past the 64-bit range too: still the 32-bit limits.
        {"99999999999999999999999", 2147483647, 4294967295u},
        {"-99999999999999999999999", -2147483647 - 1, 4294967295u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toInt(c.text), c.asInt);
        EXPECT_EQ(toUInt(c.text), c.asUInt);
    }
}

// Stricter than the 32-bit readers: a blank or a plus sign in front gives 0, and a negative text
// read as unsigned gives 0 instead of wrapping. "-12abc" is therefore -12 signed and 0 unsigned.
TEST(TextUtils, SixtyFourBitConversionsTakeTheLeadingDigitsAndClamp) {
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string text;
        std::int64_t asInt64;
        std::uint64_t asUInt64;
    };
    // The rows sit on both sides of each limit. 9223372036854775808 is one too many for the signed
    // reader, which clamps, but still an exact value for the unsigned one.
    const Case cases[] = {
        {"", 0, 0},
        {"-", 0, 0},
        {"+5", 0, 0},
        {" 5", 0, 0},
        {"-12abc", -12, 0},
        {"123456789012", 123456789012, 123456789012u},
        {"9223372036854775807", i64max, 9223372036854775807u},
        {"-9223372036854775808", i64min, 0},
        {"18446744073709551615", i64max, u64max},
        // Overflowing runs clamp instead of wrapping (or worse, for the signed one).
        {"9223372036854775808", i64max, 9223372036854775808u},
        {"-9223372036854775809", i64min, 0},
        {"18446744073709551616", i64max, u64max},
        {"99999999999999999999999999", i64max, u64max},
        {"-99999999999999999999999999", i64min, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toInt64(c.text), c.asInt64);
        EXPECT_EQ(toUInt64(c.text), c.asUInt64);
    }
}

// The cap is one-sided: 1e400 exceeds the double range and comes back as the largest finite value,
// while -1e400 stays negative infinity and "nan" stays NaN.
TEST(TextUtils, ToDoubleCapsPositiveInfinityOnly) {
    EXPECT_EQ(toDouble("2.5"), 2.5);
    EXPECT_EQ(toDouble(" -1e3x"), -1000.0);
    EXPECT_EQ(toDouble("junk"), 0.0);
    EXPECT_EQ(toDouble("1e400"), std::numeric_limits<double>::max());
    EXPECT_EQ(toDouble("-1e400"), -std::numeric_limits<double>::infinity());
    // NaN is unequal even to itself, so EXPECT_EQ could not pass here.
    EXPECT_TRUE(std::isnan(toDouble("nan")));
}

TEST(TextUtils, NumbersToText) {
    EXPECT_EQ(toString(true), "1");
    EXPECT_EQ(toString(false), "0");
    EXPECT_EQ(toString(std::int16_t{-32768}), "-32768");
    EXPECT_EQ(toString(std::numeric_limits<std::int32_t>::min()), "-2147483648");
    EXPECT_EQ(toString(std::uint32_t{4294967295u}), "4294967295");
    // The smallest signed value has no positive counterpart in its type, so code that negates
    // first and then prints digits would overflow on it.
    EXPECT_EQ(toString(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(toString(std::uint64_t{0}), "0");
    EXPECT_EQ(toString(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

// Fixed-point results lose their trailing zeros and a bare decimal point, so 3.0 gives "3", and
// negative zero loses its sign. Very large and very small magnitudes switch to 15 decimals with a
// three-digit exponent. The switch leaves a gap: 1e-16 is printed with an exponent, but the larger
// 1e-15 is still fixed point and gives "0".
TEST(TextUtils, DoublesToTextKeepAThreeDigitExponent) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"},
        {-0.0, "0"},
        {0.5, "0.5"},
        {2.5, "2.5"},
        {3.0, "3"},
        {-42.125, "-42.125"},
        {1e15, "1000000000000000"},
        {1e20, "1.000000000000000e+020"},
        {-1e20, "-1.000000000000000e+020"},
        {1e-16, "1.000000000000000e-016"},
        {-1e-16, "-1.000000000000000e-016"},
        {1e300, "1.000000000000000e+300"},
        {1.5e-300, "1.500000000000000e-300"},
        {1e-15, "0"},  // fixed point with 14 decimals: nothing is left
        {1e-14, "0.00000000000001"},
        {0.1, "0.1"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(toString(value), want) << value;
}

TEST(TextUtils, CaseOperationsLeaveBytesAboveAsciiAlone) {
    // The hex escapes end where they should because neither the backslash nor 'z' is a hex digit;
    // a letter from a to f after \xFF would be swallowed by the escape.
    std::string s = "AbC\xC9\xFFz";
    // The address is compared because toLower edits its argument and returns a reference to it,
    // not to a copy.
    EXPECT_EQ(&toLower(s), &s);
    EXPECT_EQ(s, "abc\xC9\xFFz");
    EXPECT_EQ(compareNoCase("HeLLo", "hello"), 0);
    EXPECT_LT(compareNoCase("abc", "ABD"), 0);
    EXPECT_GT(compareNoCase("abcd", "ABC"), 0);
    // In Latin-1 these two bytes are the upper and lower case of one letter; they must still
    // differ, as only ASCII letters are folded.
    EXPECT_NE(compareNoCase("\xC9", "\xE9"), 0);
}

// A count past the end is cut down to what is there: position 4 with count 100 reverses just "ef".
// A position at or past the end changes nothing.
TEST(TextUtils, ReverseClipsAtTheEnd) {
    struct Case {
        std::size_t position;
        std::size_t count;
        std::string want;
    };
    const Case cases[] = {
        {0, 6, "fedcba"}, {1, 3, "adcbef"},  {4, 100, "abcdfe"}, {5, 5, "abcdef"},
        {6, 2, "abcdef"}, {99, 1, "abcdef"}, {2, 1, "abcdef"},   {2, 0, "abcdef"},
    };
    for (const Case& c : cases) {
        std::string s = "abcdef";
        reverse(s, c.position, c.count);
        EXPECT_EQ(s, c.want) << c.position << "," << c.count;
    }
}

// The part is returned, the rest stays in the argument, and the separator ends up in neither.
// Without a separator the whole text is returned and the argument becomes empty.
TEST(TextUtils, CutAtFirstAndLast) {
    struct Case {
        std::string text;
        std::string firstPart, firstRest;
        std::string lastPart, lastRest;
    };
    const Case cases[] = {
        {"a.b.c", "a", "b.c", "c", "a.b"},
        {"abc", "abc", "", "abc", ""},
        {".x.", "", "x.", "", ".x"},
        {"", "", "", "", ""},
        {".", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string t = c.text;
        EXPECT_EQ(cutAtFirst(t, '.'), c.firstPart);
        EXPECT_EQ(t, c.firstRest);
        // The first cut has already shortened t, so it is restored before cutting from the other
        // end.
        t = c.text;
        EXPECT_EQ(cutAtLast(t, '.'), c.lastPart);
        EXPECT_EQ(t, c.lastRest);
    }
}

// A limit of 0 means no limit. Once the limit is reached, the last part takes the remaining text
// unsplit, separators included. A separator at the very end opens no further part, so "," gives
// one empty part and not two.
TEST(TextUtils, SplitLimitsAndEmptyParts) {
    struct Case {
        std::string text;
        std::uint32_t maxParts;
        bool skipEmpty;
        Parts want;
    };
    const Case cases[] = {
        {"", 0, false, {}},
        {",", 0, false, {""}},
        {",", 0, true, {}},
        {"a,,b,", 0, true, {"a", "b"}},
        {"a,,b,", 0, false, {"a", "", "b"}},
        {",a", 0, false, {"", "a"}},
        {"a,b,c", 2, false, {"a", "b,c"}},
        {"a,b,c", 0xFFFFFFFFu, false, {"a", "b", "c"}},
        {"a,b,c", 1, false, {"a,b,c"}},
        {"a,b,c", 3, false, {"a", "b", "c"}},
        {"a,b,c", 4, false, {"a", "b", "c"}},
        // At the limit with nothing left: no empty last part.
        {"a,", 2, false, {"a"}},
        {"a,,b", 2, false, {"a", ",b"}},
        // Skipped empty parts are not counted against the limit.
        {",,a,,b,c", 2, true, {"a", ",b,c"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split(c.text, ',', c.maxParts, c.skipEmpty), c.want)
            << '"' << c.text << "\" " << c.maxParts << " " << c.skipEmpty;
    }
}

// The escape character is doubled as well, so a real backslash followed by n stays distinct from
// an escaped line feed. The two functions take the character and its letter in opposite order.
TEST(TextUtils, EscapeAndUnescapeLineFeeds) {
    struct Case {
        std::string plain;
        std::string escaped;
    };
    const Case roundTrips[] = {
        {"", ""}, {"a\nb", "a\\nb"}, {"\\", "\\\\"}, {"\n\\n", "\\n\\\\n"}, {"x\\\n", "x\\\\\\n"},
    };
    for (const Case& c : roundTrips) {
        EXPECT_EQ(escape(c.plain, '\n', 'n', '\\'), c.escaped);
        EXPECT_EQ(unescape(c.escaped, 'n', '\n', '\\'), c.plain);
        // The texts are plain ASCII, so widening byte by byte gives the same text in UTF-16 and
        // the char16_t versions can share the table.
        std::u16string wide(c.plain.begin(), c.plain.end());
        std::u16string wideEscaped(c.escaped.begin(), c.escaped.end());
        EXPECT_EQ(escape(wide, u'\n', u'n', u'\\'), wideEscaped);
        EXPECT_EQ(unescape(wideEscaped, u'n', u'\n', u'\\'), wide);
    }
    // In these rows plain is the input of unescape and escaped its expected result. Three
    // backslashes become two: the first pair collapses into one and the last has no partner.
    const Case oneWay[] = {
        {"abc\\", "abc\\"},  // a lone escape at the end stays
        {"\\t", "\\t"},      // an unknown escape stays two characters
        {"\\\\\\", "\\\\"},
    };
    for (const Case& c : oneWay) EXPECT_EQ(unescape(c.plain, 'n', '\n', '\\'), c.escaped) << c.plain;
    EXPECT_EQ(unescape(std::u16string(u"\u20AC\\"), u'n', u'\n', u'\\'), u"\u20AC\\");
}

}  // namespace
