/*
 * Checks the wildcard matcher that compares a whole text with a whole pattern, where * stands for
 * any run of characters, even none, and ? for exactly one. The first test covers the pattern
 * rules, the next the start position and length arguments, and the last two the folding of
 * repeated stars and the running time on long texts. Matching is case-sensitive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/GlobMatch.h"

using namespace VexaroCorelib;

namespace {

TEST(GlobMatch, WholeTextAgainstWholePattern) {
    struct Case {
        std::string text;
        std::string pattern;
        bool match;
    };
    // Several cases force a star to be retried. For "abcbd" against "a*b?" the star first takes
    // nothing, b and c match, but "bd" is left over. The star then takes "bc", b matches the
    // second b and ? takes the d.
    const std::vector<Case> cases = {
        {"", "", true},
        {"a", "", false},
        {"", "*", true},
        {"", "**", false},  // the empty text looks at the pattern before its stars are folded
        {"x", "**", true},
        {"", "?", false},
        {"", "?*", false},
        {"a", "?*", true},
        {"abc", "?*", true},
        {"abc", "abc", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"abc", "a?c", true},
        {"Abc", "a*", false},
        {"abc", "A*", false},
        {"ab", "ab*", true},
        {"ab", "ab**", true},
        {"abc", "*c", true},
        {"abc", "*b", false},
        {"abc", "a*b*c", true},
        {"abbbc", "a*bc", true},
        {"abcbd", "a*b?", true},
        {"abcabd", "*abd", true},
        {"abcab", "*abd", false},
        {"aaab", "*a*ab", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ippx", false},
        {"xaybzc", "*a*b*c", true},
        {"xaybzcq", "*a*b*c", false},
        {"aXbXc", "a*X*c", true},
        {"a", "a*?", false},
        {"ab", "a*?", true},
        {"abcd", "*?d", true},
        {"debug", "debug", true},
        {"level", "le*", true},
        {"+01:00", "+??:??", true},
        {"+01:000", "+??:??", false},
        {"-01:00", "+??:??", false},
        {"+01-00", "+??:??", false},
        {"a*c", "a\\*c", false},  // no escape character
        {"a\\bc", "a\\*c", true},
    };
    for (const Case& c : cases) {
        // Position 0 with the largest length means the whole text.
        EXPECT_EQ(globMatch(c.text, c.pattern, 0, 0xFFFFFFFFu), c.match)
            << '"' << c.text << "\" ~ \"" << c.pattern << '"';
    }
}

TEST(GlobMatch, PositionAndLength) {
    EXPECT_TRUE(globMatch("xxabc", "abc", 2, 0xFFFFFFFFu));
    EXPECT_FALSE(globMatch("xxabc", "abc", 1, 0xFFFFFFFFu));
    EXPECT_TRUE(globMatch("xxabc", "ab*", 2, 3));
    EXPECT_TRUE(globMatch("xxabc", "abc", 2, 1));  // only a zero length is looked at
    // A zero length fails at a position inside the text, even against "*", although an empty text
    // matches that pattern.
    EXPECT_FALSE(globMatch("abc", "*", 0, 0));
    EXPECT_FALSE(globMatch("abc", "abc", 2, 0));
    EXPECT_TRUE(globMatch("abc", "*", 3, 0));  // past the text the pattern alone decides
    // A position beyond the end is no error: it counts as an empty text, which the empty pattern
    // matches and "?" does not.
    EXPECT_TRUE(globMatch("abc", "", 7, 0));
    EXPECT_FALSE(globMatch("abc", "?", 3, 5));
}

// Only neighbouring stars are folded. In "*?*" the question mark between them demands a character,
// so both stay.
TEST(GlobMatch, CollapseStars) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"***", "*"}, {"a**b***", "a*b*"}, {"*?*", "*?*"}, {"abc", "abc"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(collapseStars(in), want) << in;
}

TEST(GlobMatch, LongTextsDoNotBlowUp) {
    // Only the latest star is retried, so this stays linear in practice.
    const std::string text(20000, 'a');
    // Retrying every star in turn would try a huge number of ways to split 20000 letters before
    // giving up on the missing b.
    EXPECT_FALSE(globMatch(text, "*a*a*a*a*a*b"));
    // With one b at the end the last star can take the remaining letters, so the same pattern
    // matches.
    EXPECT_TRUE(globMatch(text + "b", "*a*a*a*a*a*b"));
}

}  // namespace
