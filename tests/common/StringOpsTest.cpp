/*
 * Checks the StringOps text helpers against tables of inputs and expected results. Where a helper
 * edits its argument in place, the loop copies the row into a fresh string, calls the helper, and
 * compares both the edited text and any count or token it returns. SCOPED_TRACE names the row,
 * because a failure inside a loop would otherwise not say which input caused it. The tests share
 * no state and can run in any order, so a new edge case is usually just one more row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "common/StringOps.h"

using namespace Vexaro;

namespace {

// Texts in tables show control bytes; gtest would print them raw otherwise.
std::string show(const std::string& s) {
    std::string out;
    // The bytes are read as unsigned char because a plain char may be signed; 0xE9 would then be
    // negative, pass for a control byte, and give a negative index into the digit table.
    for (const unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F) {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            // The high four bits come first, then the low four: 0xE9 gives index 14 and index 9,
            // so the text reads \xE9.
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

// The trimmed set is 0x00 to 0x20 and 0x80 to 0xFF. 0x7F is not in it, so it also shields what
// lies before it: in the row ending in \x01\x7F the right side loses nothing, although \x01 alone
// would go.
TEST(StringOps, TrimRemovesControlsBlanksAndUpperHalfBytes) {
    struct Case {
        std::string in;
        std::string both;
        std::size_t bothRemoved;
        std::string left;
        std::string right;
    };
    // Rows with NUL bytes pass an explicit length, since a string built from a bare literal would
    // end at the first NUL and the row would test an empty text.
    const Case cases[] = {
        {" \tx\xE9", "x", 3, "x\xE9", " \tx"},
        {"", "", 0, "", ""},
        {"abc", "abc", 0, "abc", "abc"},
        {"   ", "", 3, "", ""},
        {"\x80\xFF a b \x01\x7F", "a b \x01\x7F", 3, "a b \x01\x7F", "\x80\xFF a b \x01\x7F"},
        {std::string("\0x\0", 3), "x", 2, std::string("x\0", 2), std::string("\0x", 2)},
        {"\r\n\x1F!\x20", "!", 4, "!\x20", "\r\n\x1F!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.in));
        std::string s = c.in;
        EXPECT_EQ(StringOps::trim(s), c.bothRemoved);
        EXPECT_EQ(s, c.both);
        s = c.in;
        // The one-sided counts follow from the sizes, so a row only spells out the count for both
        // sides. For " \tx\xE9" the left trim takes 4 - 2 = 2 bytes and the right trim 4 - 3 = 1.
        EXPECT_EQ(StringOps::trimLeft(s), c.in.size() - c.left.size());
        EXPECT_EQ(s, c.left);
        s = c.in;
        EXPECT_EQ(StringOps::trimRight(s), c.in.size() - c.right.size());
        EXPECT_EQ(s, c.right);
    }
}

// Carriage returns and line feeds are removed from the end in whatever mix they come, so "x\r\n\r"
// loses three. The first other byte stops it: a blank before the line end stays, and so do line
// ends inside or at the front of the text.
TEST(StringOps, ChompRemovesTrailingLineEndsInAnyOrder) {
    const struct {
        std::string in;
        std::string out;
        std::size_t removed;
    } cases[] = {
        {"x\r\n\r", "x", 3}, {"x\n\nx\n", "x\n\nx", 1}, {"", "", 0},
        {"\r\n", "", 2},     {"x \n", "x ", 1},         {"\rx", "\rx", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.in));
        std::string s = c.in;
        EXPECT_EQ(StringOps::chomp(s), c.removed);
        EXPECT_EQ(s, c.out);
    }
}

// The characters @ and [ sit directly around A-Z in ASCII, and ` and { around a-z, so a range that
// is off by one shows up here. The byte \xC9 must survive, which a locale-dependent conversion
// could change.
TEST(StringOps, LowerCasingTouchesOnlyAsciiLetters) {
    std::string s = "ABC xyz \xC9@[`{Z";
    StringOps::toLower(s);
    EXPECT_EQ(s, "abc xyz \xC9@[`{z");
    const std::string original = "Windows_7";
    EXPECT_EQ(StringOps::toLowerCopy(original), "windows_7");
    EXPECT_EQ(original, "Windows_7");
}

// The width is the wanted total length, not the number of characters to add: "7" at width 2 gains
// a single zero. A text already at or above the width is neither padded nor cut.
TEST(StringOps, PaddingFillsToWidthAndLeavesLongerTexts) {
    const struct {
        bool left;
        std::string in;
        std::size_t width;
        char ch;
        std::string out;
    } cases[] = {
        {true, "7", 2, '0', "07"},  {true, "123", 2, '0', "123"},  {true, "", 3, ' ', "   "},
        {true, "12", 2, '0', "12"}, {false, "ab", 4, '.', "ab.."}, {false, "abcde", 4, '.', "abcde"},
        {false, "", 0, 'x', ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + (c.left ? " left " : " right ") + std::to_string(c.width));
        std::string s = c.in;
        if (c.left) {
            StringOps::padLeft(s, c.width, c.ch);
        } else {
            StringOps::padRight(s, c.width, c.ch);
        }
        EXPECT_EQ(s, c.out);
    }
}

// Only an outer pair of the same quote character goes, and only once, so ""x"" keeps its inner
// quotes. Mixed or one-sided quotes stay as they are. A text that is nothing but one quote becomes
// empty, because that single byte counts as both opening and closing quote.
TEST(StringOps, UnquoteRemovesOneMatchingPair) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\"abc\"", "abc"}, {"'abc'", "abc"}, {"\"abc'", "\"abc'"}, {"\"", ""},     {"'", ""},
        {"''", ""},         {"", ""},         {"abc", "abc"},       {"\"a", "\"a"}, {"\"\"x\"\"", "\"x\""},
        {"a\"", "a\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        StringOps::unquote(s);
        EXPECT_EQ(s, c.out);
        EXPECT_EQ(StringOps::unquoteCopy(c.in), c.out);
    }
}

// The window starts at pos and covers at most n bytes; the line feeds sit at 1 and 3, so pos 1
// with n 3 sees both. The rows with the largest size_t guard against computing pos + n: with pos 2
// the sum would wrap to 1 and the window would look empty instead of finding one.
TEST(StringOps, CountCharStopsAtTheEndOfTheText) {
    const std::string text = "a\nb\nc";
    constexpr std::size_t all = std::numeric_limits<std::size_t>::max();
    const struct {
        std::size_t pos;
        std::size_t n;
        std::size_t count;
    } cases[] = {
        {0, all, 2}, {0, 5, 2},   {0, 1, 0},   {1, 1, 1},  {2, all, 1},
        {1, 3, 2},   {4, all, 0}, {5, all, 0}, {99, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "+" + std::to_string(c.n));
        EXPECT_EQ(StringOps::countChar('\n', text, c.pos, c.n), c.count);
    }
    EXPECT_EQ(StringOps::countChar('x', "", 0, all), 0u);
}

// An empty part matches at each position up to and including the text's length, so 3 is true for
// "abc" and 4 is not. The npos row catches a bounds check written as pos + part.size(), which
// would wrap to 0 and seem to fit.
TEST(StringOps, MatchesAtNeverReadsPastTheEnd) {
    const struct {
        std::string text;
        std::string part;
        std::size_t pos;
        bool match;
    } cases[] = {
        {"abc", "bc", 1, true},    {"abc", "bc", 2, false},
        {"abc", "abcd", 0, false}, {"abc", "abc", 0, true},
        {"abc", "", 0, true},      {"abc", "", 3, true},
        {"abc", "", 4, false},     {"abc", "x", std::string::npos, false},
        {"abc", "B", 1, false},    {"", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.part + " @" + std::to_string(c.pos));
        EXPECT_EQ(StringOps::matchesAt(c.text, c.part, c.pos), c.match);
    }
}

// The search goes on behind the inserted text. Otherwise "a" -> "aa" would never end, and "aaaa"
// with "aa" -> "a" would shrink to "a" instead of "aa". An empty search text would match
// everywhere, so it changes nothing and counts 0.
TEST(StringOps, ReplaceAllNeverRescansAndIgnoresAnEmptySearchText) {
    const struct {
        std::string text;
        std::string from;
        std::string to;
        std::string out;
        std::size_t count;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa", 3},
        {"a.b.c", ".", "", "abc", 2},
        {"aaaa", "aa", "a", "aa", 2},
        {"abab", "ab", "b", "bb", 2},
        {"Microsoft Windows Microsoft XP", "Microsoft ", "", "Windows XP", 2},
        {"Windows 7 Pro", " ", "_", "Windows_7_Pro", 2},
        {"abc", "x", "y", "abc", 0},
        {"", "a", "b", "", 0},
        {"abc", "", "x", "abc", 0},
        {"abc", "", "", "abc", 0},
        {"", "", "x", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " : " + c.from + " -> " + c.to);
        std::string s = c.text;
        EXPECT_EQ(StringOps::replaceAll(s, c.from, c.to), c.count);
        EXPECT_EQ(s, c.out);
    }
}

// These are not the usual glob rules, so a general matcher cannot replace the function. A common
// one accepts "*aab" for "aaab" by letting the star take the first byte, and accepts "**" for an
// empty text; both are expected to fail here. In turn "a*?" accepts plain "a", which a common
// matcher refuses.
TEST(StringOps, WildcardMatchFollowsItsOwnRules) {
    const struct {
        std::string pattern;
        std::string text;
        bool match;
    } cases[] = {
        // Patterns decided before any walk.
        {"*", "", true},
        {"*", "anything", true},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"?*", "x", true},
        {"?*", "xyz", true},
        {"?*", "", false},
        {"**", "", false},
        {"", "", false},
        {"", "a", false},
        {"a", "", false},
        // Plain bytes, exact and case-sensitive.
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"A*", "abc", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"???", "abcd", false},
        // Stars.
        {"a*", "a", true},
        {"a*", "abc", true},
        {"*c", "abc", true},
        {"a*c", "abc", true},
        {"a*c", "abcc", true},
        {"a*c", "abcd", false},
        {"a*b*c", "aXbYc", true},
        {"*b", "aab", true},
        {"*ab", "aab", true},
        {"*a*", "bab", true},
        {"*.log", "x.log", true},
        {"*.log", "x.log.1", false},
        {"a**b", "aXYb", true},
        // No backtracking beyond one retry of the byte after a star.
        {"*aab", "aaab", false},
        {"x*aab", "xaaab", false},
        // A "?" right after a star is dropped: the star may then match nothing.
        {"*?", "a", true},
        {"a*?", "a", true},
        {"?*?", "a", false},
        {"?*?", "ab", true},
        // Zone texts.
        {"+????*", "+0100", true},
        {"+????*", "+0100 (+01:00 3M5W6D2H-10M5W6D3H)", true},
        {"+????*", "+010", false},
        {"+??:??", "+01:00", true},
        {"+??:??", "+0100", false},
        {"???:?? (???:?? *M*W*D*H-*M*W*D*H)", "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)", true},
        {"???:?? (???:?? *M*W*D*H-*M*W*D*H)", "-05:00 (+01:00 3M2W6D2H-11M1W6D2H)", true},
        {"???:?? (???:?? *M*W*D*H-*M*W*D*H)", "+01:00", false},
        {"???:?? (???:?? *M*W*D*H-*M*W*D*H)", "+01:00 (+01:00 3M5W6D2H)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("pattern \"" + c.pattern + "\" text \"" + c.text + "\"");
        EXPECT_EQ(StringOps::wildcardMatch(c.pattern, c.text), c.match);
    }
}

// The separator itself is dropped from both parts, and only the first one counts, so "a=b=c"
// leaves "b=c". Without a separator the whole text is the token and the string ends up empty; "a="
// and "a" therefore give the same result.
TEST(StringOps, CutTokenTakesTheTextBeforeTheFirstSeparator) {
    const struct {
        std::string in;
        std::string token;
        std::string rest;
    } cases[] = {
        {"key=value", "key", "value"}, {"key", "key", ""}, {"", "", ""}, {"=v", "", "v"},
        {"a=b=c", "a", "b=c"},         {"a=", "a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        EXPECT_EQ(StringOps::cutToken(s, '='), c.token);
        EXPECT_EQ(s, c.rest);
    }
}

// Only the empty piece after the last separator is dropped; leading and inner ones stay unless
// skipEmpty is set, so ",," gives two pieces, not three. With a limit, the last piece keeps the
// rest unsplit: "a,,b" at 2 gives "a" and ",b". Skipped pieces do not use up the limit, and a
// limit of 0 means none.
TEST(StringOps, SplitDropsATrailingEmptyPiece) {
    using Pieces = std::vector<std::string>;
    constexpr std::size_t noLimit = 2147483647;
    const struct {
        std::string text;
        std::size_t maxCount;
        bool skipEmpty;
        Pieces pieces;
    } cases[] = {
        {"a,,b", noLimit, false, {"a", "", "b"}},
        {"a,,b", noLimit, true, {"a", "b"}},
        {"a,,b", 2, false, {"a", ",b"}},
        {"a,b,c", 0, false, {"a", "b", "c"}},
        {"a,b,c", 1, false, {"a,b,c"}},
        {"a,b,c", 3, false, {"a", "b", "c"}},
        {"a,", noLimit, false, {"a"}},
        {",a", noLimit, false, {"", "a"}},
        {",a", noLimit, true, {"a"}},
        {",", noLimit, false, {""}},
        {",", noLimit, true, {}},
        {",,", noLimit, false, {"", ""}},
        {"", noLimit, false, {}},
        {"abc", noLimit, false, {"abc"}},
        {",,a,b", 2, true, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " max " + std::to_string(c.maxCount) + (c.skipEmpty ? " skip" : ""));
        // The old element proves that split replaces the list's contents instead of appending to
        // them.
        Pieces out = {"stale"};
        StringOps::split(c.text, ',', out, c.maxCount, c.skipEmpty);
        EXPECT_EQ(out, c.pieces);
    }
}

// The first "=" of a line ends the key, so "a=1=2" keeps "1=2" as its value. A repeated key takes
// the later value, and a line with an empty key is ignored. Nothing is trimmed: with "\r\n" line
// ends the "\r" stays in the value.
TEST(StringOps, ParseKeyValuesEndsAPairAtEveryLine) {
    using Map = std::map<std::string, std::string>;
    const struct {
        std::string text;
        Map pairs;
    } cases[] = {
        {"a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"a=1\na=2", {{"a", "2"}}},
        {"a=1\n", {{"a", "1"}}},
        {"a=\n", {{"a", ""}}},
        {"k", {{"k", ""}}},
        {"", {}},
        {"\n\n", {}},
        {"=v\nb=2", {{"b", "2"}}},
        // A line without "=" stands alone; blank lines never stick to the next key.
        {"x\na=1", {{"x", ""}, {"a", "1"}}},
        {"\na=1", {{"a", "1"}}},
        {"a=1\n\nb=2\n", {{"a", "1"}, {"b", "2"}}},
        {"a=1\r\nb", {{"a", "1\r"}, {"b", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.text));
        Map out = {{"stale", "x"}};
        StringOps::parseKeyValues(c.text, '\n', '=', out);
        EXPECT_EQ(out, c.pairs);
    }
}

TEST(StringOps, ThirtyTwoBitNumbersStayThirtyTwoBit) {
    // Where long has 64 bits, a parameter of that type would let wider values through and print -1
    // differently, so the exact signatures are fixed at compile time. Taking the address this way
    // also fails to compile once either function gets an overload.
    static_assert(std::is_same_v<decltype(&StringOps::fromLong), std::string (*)(std::int32_t)>);
    static_assert(std::is_same_v<decltype(&StringOps::fromULong), std::string (*)(std::uint32_t)>);
    EXPECT_EQ(StringOps::fromLong(0), "0");
    EXPECT_EQ(StringOps::fromLong(-17), "-17");
    EXPECT_EQ(StringOps::fromLong(std::numeric_limits<std::int32_t>::min()), "-2147483648");
    EXPECT_EQ(StringOps::fromLong(std::numeric_limits<std::int32_t>::max()), "2147483647");
    EXPECT_EQ(StringOps::fromULong(0), "0");
    // A 32-bit all-ones value (a job function's failure code) prints as such.
    EXPECT_EQ(StringOps::fromULong(static_cast<std::uint32_t>(-1)), "4294967295");
    EXPECT_EQ(StringOps::fromUInt64(0), "0");
    EXPECT_EQ(StringOps::fromUInt64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

// The decimal text is cut at nineteen characters, sign and point included, without rounding. The
// cut also takes digits of large whole numbers: 1e20 has 21 digits and keeps 19, while -1e20
// spends one place on the sign and keeps 18. Zeros are stripped only behind a decimal point, so
// 10.0 gives "10", not "1".
TEST(StringOps, FromDoubleKeepsNineteenCharactersAndStripsZeros) {
    const struct {
        double value;
        std::string text;
    } cases[] = {
        {2.5, "2.5"},
        {0.0, "0"},
        {-0.25, "-0.25"},
        {12.5, "12.5"},
        {10.0, "10"},
        {0.1, "0.1"},
        {1234567.0, "1234567"},
        {1e20, "1000000000000000000"},
        {-1e20, "-100000000000000000"},
        {123456.789, "123456.789000000004"},
        {1e300, "1000000000000000052"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StringOps::fromDouble(c.value), c.text);
    }
}

// Without a point nothing is stripped, which keeps "100" intact. A point left bare by the
// stripping goes too, and ".000" becomes "0" rather than an empty text. A letter or a leading
// blank makes the text no decimal number, so "1e5.0" and " 1.50" stay whole.
TEST(StringOps, StripTrailingZerosOnlyTouchesDecimalNumbers) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"12.500", "12.5"}, {"12.000", "12"}, {".000", "0"}, {"-0.5000000000000", "-0.5"},
        {"100", "100"},     {".", "."},       {"12.", "12"}, {"12.5", "12.5"},
        {"1e5.0", "1e5.0"}, {"abc", "abc"},   {"", ""},      {" 1.50", " 1.50"},
        {"1.2.00", "1.2"},  {"-.0", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        StringOps::stripTrailingZeros(s);
        EXPECT_EQ(s, c.out);
    }
}
