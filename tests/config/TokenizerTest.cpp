/*
 * Runs configuration text through a Tokenizer and compares the ordered pieces, each with its
 * significance flag, against a table of expected cuts. The Tokenizer is handed the text and a
 * searcher by pointer, and repeated calls to next() fill one Token until it returns false. Further
 * tests cover null pointers, the reported position and a searcher that never advances. The last
 * two call ConfSearcher directly, pinning the start, length and npos conventions of its two
 * scanning methods.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/ConfSearcher.h"
#include "config/Token.h"
#include "config/Tokenizer.h"

using namespace Vexaro;

namespace {

// A token as the test writes it: its bytes and whether it is significant.
struct Piece {
    std::string text;
    bool significant;
    // Compares both members, so a correct cut with the wrong significance still fails.
    bool operator==(const Piece&) const = default;
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// Piece. PrintToString escapes control bytes, which keeps a failing "\r" or NUL piece readable.
void PrintTo(const Piece& p, std::ostream* os) {
    *os << (p.significant ? "S" : "b") << "[" << ::testing::PrintToString(p.text) << "]";
}

// Both the text and the searcher are passed by address and must outlive the walk. The single Token
// is refilled on each pass, so its text and flag go into a Piece before the next call.
std::vector<Piece> lex(const std::string& text) {
    ConfSearcher searcher;
    Tokenizer tokenizer(&text, &searcher);
    std::vector<Piece> out;
    Token token;
    while (tokenizer.next(token)) {
        out.push_back({token.getText(), token.isSignificant()});
    }
    return out;
}

Piece S(std::string t) { return {std::move(t), true}; }
Piece B(std::string t) { return {std::move(t), false}; }

struct LexCase {
    const char* name;
    // A std::string rather than a C string, so that a case can carry NUL bytes. Such a case needs
    // the s suffix, or the text would end at the first NUL.
    std::string text;
    // In every row the pieces joined in order give the input back: blanks and comments are tokens
    // too, and no byte is dropped.
    std::vector<Piece> tokens;
};

class LexTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexTable, CutsTheTextAsTheLanguageSays) { EXPECT_EQ(lex(GetParam().text), GetParam().tokens); }

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Tokens, LexTable,
    ::testing::Values(
        LexCase{
            "Entry", "a(String)=x{}", {S("a"), S("("), S("String"), S(")"), S("="), S("x"), S("{"), S("}")}},
        LexCase{"EachBlankRunIsOneRepeatedByte", "a  \t\tb", {S("a"), B("  "), B("\t\t"), S("b")}},
        LexCase{"LineEndIsSignificantDelimiter", "a\n\nb", {S("a"), S("\n"), S("\n"), S("b")}},
        LexCase{"CrIsABlank", "a\r\nb", {S("a"), B("\r"), S("\n"), S("b")}},
        LexCase{"HashCommentToLineEnd", "# c d\r\nx", {S("# c d\r"), S("\n"), S("x")}},
        LexCase{"HashInsideWordIsOrdinary", "a#b c", {S("a#b"), B(" "), S("c")}},
        LexCase{"SlashInsideWordIsOrdinary", "a/b/", {S("a/b/")}}, LexCase{"LoneSlash", "/", {S("/")}},
        LexCase{"LineCommentEndsWord", "ab// c d", {S("ab"), S("// c d")}},
        LexCase{"LineCommentLeavesCrOut", "// c\r\nx", {S("// c"), B("\r"), S("\n"), S("x")}},
        LexCase{"LineCommentCrAtEnd", "// c\r", {S("// c"), B("\r")}},
        LexCase{"EmptyLineCommentBeforeCrLf", "//\r\n", {S("//"), B("\r"), S("\n")}},
        LexCase{"BlockCommentSpansLines", "/* a\n b */x", {S("/* a\n b */"), S("x")}},
        LexCase{"BlockCommentEndsWord", "a/*b*/c", {S("a"), S("/*b*/"), S("c")}},
        LexCase{"UnclosedBlockComment", "/* a\nb", {S("/* a\nb")}},
        LexCase{"BlockCommentNeedsItsOwnStar", "/*/x", {S("/*/x")}},
        LexCase{"QuotedTextKeepsBlanksAndDelimiters", "\"a b{=}\"c", {S("\"a b{=}\""), S("c")}},
        LexCase{"QuoteEndsWord", "ab'c'", {S("ab"), S("'c'")}},
        LexCase{"OtherQuoteDoesNotClose", "'a\"b' x", {S("'a\"b'"), B(" "), S("x")}},
        LexCase{"EscapedQuoteDoesNotClose", "\"a\\\"b\" x", {S("\"a\\\"b\""), B(" "), S("x")}},
        LexCase{"EscapedBackslashThenClose", "\"a\\\\\"x", {S("\"a\\\\\""), S("x")}},
        LexCase{"UnclosedQuoteRunsToEnd", "'abc\n}", {S("'abc\n}")}},
        LexCase{"UnclosedQuoteEndingInBackslash", "\"ab\\", {S("\"ab\\")}},
        LexCase{"HighBytesSeparateWords", "a\xC3\xA9z", {S("a"), B("\xC3"), B("\xA9"), S("z")}},
        LexCase{"HighBytesStayInQuotes", "\"\xC3\xA9\"", {S("\"\xC3\xA9\"")}},
        LexCase{"NulIsABlank", "a\0\0b"s, {S("a"), B("\0\0"s), S("b")}},
        LexCase{"DelimitersAreTokensOfTheirOwn", "(){}==", {S("("), S(")"), S("{"), S("}"), S("="), S("=")}},
        LexCase{"EmptyText", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tokenizer, WithoutTextOrLexerGivesNothing) {
    ConfSearcher searcher;
    const std::string text = "a";
    Token token;
    Tokenizer noText(nullptr, &searcher);
    EXPECT_FALSE(noText.next(token));
    Tokenizer noLexer(&text, nullptr);
    EXPECT_FALSE(noLexer.next(token));
}

TEST(Tokenizer, PositionIsTheEndOfTheLastTokenAndStaysWithinTheText) {
    ConfSearcher searcher;
    const std::string text = "ab = 'open";
    Tokenizer tokenizer(&text, &searcher);
    Token token;
    ASSERT_TRUE(tokenizer.next(token));
    // "ab" covers offsets 0 and 1, so its end is 2.
    EXPECT_EQ(tokenizer.getPosition(), 2u);
    while (tokenizer.next(token)) {
    }
    // Relies on the failed call that ended the loop leaving the last token in place.
    EXPECT_EQ(token.getText(), "'open");
    EXPECT_EQ(tokenizer.getPosition(), text.size());
    EXPECT_FALSE(tokenizer.next(token));
}

// A lexer that does not move forward must not make the tokenizer spin.
class StuckSearcher : public StringSearcher {
  public:
    // Reports no blanks and hands back the start position, so neither scan makes progress.
    std::size_t skipBlanks(const std::string&, std::size_t& count, std::size_t pos,
                           std::size_t) const override {
        count = 0;
        return pos;
    }
    std::size_t findTokenEnd(const std::string&, bool& significant, std::size_t pos,
                             std::size_t) const override {
        significant = true;
        return pos;
    }
};

TEST(Tokenizer, LexerThatDoesNotAdvanceEndsTheWalk) {
    StuckSearcher searcher;
    const std::string text = "abc";
    Tokenizer tokenizer(&text, &searcher);
    Token token;
    EXPECT_FALSE(tokenizer.next(token));
}

TEST(ConfSearcher, FindTokenEndHonoursTheLengthLimit) {
    ConfSearcher searcher;
    bool significant = false;
    const std::string text = "abcdef \"quoted text\"";
    EXPECT_EQ(searcher.findTokenEnd(text, significant, 0, 3), 3u);
    // The last argument is a length, not an end offset: the quote opens at 7, and 7 + 5 gives 12.
    EXPECT_EQ(searcher.findTokenEnd(text, significant, 7, 5), 12u);  // unclosed within the range
    EXPECT_EQ(searcher.findTokenEnd(text, significant, 7, std::string::npos), text.size());
    // Starting at the end of the text yields npos, unlike a token that reaches the end, which
    // yields the size.
    EXPECT_EQ(searcher.findTokenEnd(text, significant, text.size(), std::string::npos), std::string::npos);
}

TEST(ConfSearcher, SkipBlanksStopsAtLineEndsAndWords) {
    ConfSearcher searcher;
    // A nonzero start value shows that the count is overwritten, not added to.
    std::size_t count = 99;
    // Space and tab count as one run here, although the tokenizer splits them by byte. The line
    // end at offset 2 stops the scan.
    EXPECT_EQ(searcher.skipBlanks(" \t\nx", count, 0, std::string::npos), 2u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(searcher.skipBlanks("  x", count, 0, std::string::npos), 2u);
    // With nothing after the blanks the result is npos, so only the count tells how many there
    // were.
    EXPECT_EQ(searcher.skipBlanks("   ", count, 0, std::string::npos), std::string::npos);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(searcher.skipBlanks("ab", count, 1, std::string::npos), 1u);
    EXPECT_EQ(count, 0u);
}

}  // namespace
