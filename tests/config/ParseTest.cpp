/*
 * Feeds configuration text to ConfReader and compares the resulting tree, numbered messages and
 * debug lines with what the grammar promises. The grammar table goes through loadText, which
 * reports a syntax error in the log and returns, while the Parse tests call parse directly and see
 * its return value or exception. The limit tests generate deep or long text in loops, and the Load
 * tests follow the tree across loads. Each test makes its own ReaderFixture, so neither tree nor
 * log carries over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ReaderFixture.h"
#include "common/ConfigException.h"
#include "config/ConfSearcher.h"
#include "config/Tokenizer.h"

using namespace Vexaro;
using VexaroTest::Message;
using VexaroTest::ReaderFixture;

namespace {

// Expected in the second parameter of message 2 and at the start of the last debug line, so a
// change of wording affects both checks. It is compared as a prefix because more text follows,
// such as the line number in the debug line.
const std::string kSyntaxTrace = "Configuration: Error in conf file. (Code: 1.1)";

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
// The size check comes first because the subtraction is unsigned: with 3 characters in s and 5 in
// suffix it would wrap, and compare would throw std::out_of_range.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct GrammarCase {
    const char* name;
    std::string text;
    // Written in the form of VexaroTest::dump. Error rows list the entries completed before the
    // error.
    std::string tree;       // what the reader holds afterwards
    std::string complaint;  // the debug line before the error, "" for none
    int line;               // line of the syntax error, 0 when the text is accepted
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on
// failure; without it the struct would show as raw bytes.
void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }

class Grammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(Grammar, BuildsTheTreeAndReportsErrorsWithTheirLine) {
    const GrammarCase& c = GetParam();
    ReaderFixture f;
    // Drops the records of the reader's creation, so that the first debug line left is the one
    // about building the tree.
    f.log().clear();
    f.reader().loadText(c.text, "main.conf");
    EXPECT_EQ(f.tree(), c.tree);

    const auto debugs = f.debugTexts(2);
    // front() and back() are undefined on an empty vector, so this has to end the test, not just
    // note the failure.
    ASSERT_FALSE(debugs.empty());
    EXPECT_EQ(debugs.front(), "ConfReader: Building DOM tree from file \"main.conf\"...");
    const auto messages = f.messages();
    if (c.line == 0) {
        EXPECT_EQ(debugs.back(), "ConfReader: DOM tree built.");
        EXPECT_TRUE(messages.empty());
        return;
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 2);
    // A string parameter is logged as an s, the text and the byte 0x1A, so this checks the whole
    // file name and the start of the second parameter. The escape ends after 1A because the next
    // character, s, is no hex digit.
    EXPECT_TRUE(startsWith(messages[0].params, "smain.conf\x1As" + kSyntaxTrace)) << messages[0].params;
    const std::string& lineDebug = debugs.back();
    EXPECT_TRUE(startsWith(lineDebug, "ConfReader: " + kSyntaxTrace)) << lineDebug;
    EXPECT_TRUE(endsWith(lineDebug, ", line " + std::to_string(c.line) + ".")) << lineDebug;
    if (!c.complaint.empty()) {
        // The complaint comes just before the error line, and the building line comes first, so
        // three records are the minimum. With a single record the unsigned index below would wrap.
        ASSERT_GE(debugs.size(), 3u);
        EXPECT_EQ(debugs[debugs.size() - 2], c.complaint);
    }
    EXPECT_EQ(std::count(debugs.begin(), debugs.end(), "ConfReader: DOM tree built."), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Language, Grammar,
    ::testing::Values(
        GrammarCase{"EmptyFile", "", "", "", 0}, GrammarCase{"OnlyBlanksAndLineEnds", " \t\r\n\n", "", "", 0},
        GrammarCase{"OneEntry", "port(Integer)=8080{}", "port(Integer)=[8080]{}", "", 0},
        GrammarCase{"QuotedValueLosesItsQuotes", "s(String)=\"a b\"{}\nt(String)='c'{}",
                    "s(String)=[a b]{}t(String)=[c]{}", "", 0},
        GrammarCase{"EmptyTypeAndEmptyValue", "a()=\"\"{}", "a()=[]{}", "", 0},
        GrammarCase{"NamesAndTypesKeepTheirQuotes", "\"x y\"('T')=v{}", "\"x y\"('T')=[v]{}", "", 0},
        GrammarCase{"BlocksNestInFileOrderWithDuplicates",
                    "p()=\"\"{\n  a(Integer)=1{}\n  b(Integer)=2{ c()=x{} }\n  a(Integer)=3{}\n}\nq()=y{}",
                    "p()=[]{a(Integer)=[1]{}b(Integer)=[2]{c()=[x]{}}a(Integer)=[3]{}}q()=[y]{}", "", 0},
        GrammarCase{"LayoutIsFree", "a\n(\nString\n)\n=\nv\n{\n}", "a(String)=[v]{}", "", 0},
        GrammarCase{"CrLfLineEnds", "a(String)=x{\r\n  b(String)=\"y\"{}\r\n}\r\n",
                    "a(String)=[x]{b(String)=[y]{}}", "", 0},
        GrammarCase{"BlocksLeftOpenAreClosedSilently", "a()=\"\"{ b(String)=x{ c(String)=y{",
                    "a()=[]{b(String)=[x]{c(String)=[y]{}}}", "", 0},
        GrammarCase{"EntryCutBeforeItsBraceIsDropped", "a(String)=x{}\nb(String)=y", "a(String)=[x]{}", "",
                    0},
        GrammarCase{"TopLevelClosingBraceEndsTheFile", "a(String)=x{}\n}\nb(String)=y{}", "a(String)=[x]{}",
                    "", 0},
        GrammarCase{"ValueIsAnyOneToken", "a(String)=#c\n{}b(String)={{}c(String)=//x\n{}",
                    "a(String)=[#c]{}b(String)=[{]{}c(String)=[//x]{}", "", 0},
        GrammarCase{"CommentInTypePlaceIsTheType", "a(/*t*/)=v{}", "a(/*t*/)=[v]{}", "", 0},
        GrammarCase{"BackslashesInValues", "a(DirName)=\"C:\\dir\"{}b(String)=\"x\\\\y \\\"q\\\"\"{}",
                    "a(DirName)=[C:\\dir]{}b(String)=[x\\y \"q\"]{}", "", 0},
        GrammarCase{"QuotedBracesAreText", "a(String)=\"}{=()\"{}", "a(String)=[}{=()]{}", "", 0},
        GrammarCase{"HashCommentBeforeEntry", "# settings\na(String)=x{}", "", "ConfReader: Missing '('.", 2},
        GrammarCase{"HighByteSplitsAName",
                    "caf\xE9"
                    "s(String)=x{}",
                    "", "ConfReader: Missing '('.", 1},
        GrammarCase{"MissingOpeningParenthesis", "a String)=x{}", "", "ConfReader: Missing '('.", 1},
        GrammarCase{"MissingClosingParenthesis", "a(String x)=y{}", "", "ConfReader: Missing ')'.", 1},
        GrammarCase{"MissingEquals", "a(String) x{}", "", "ConfReader: Missing '='.", 1},
        GrammarCase{"MissingOpeningBrace", "a(String)=x y(String)=z{}", "", "ConfReader: Missing '{'.", 1},
        GrammarCase{"BraceTakenAsValue", "a()={}", "", "ConfReader: Missing '{'.", 1},
        GrammarCase{"ErrorOnThirdLineKeepsEarlierEntries", "a(String)=x{}\nb(String)=y{}\nc(String=z{}",
                    "a(String)=[x]{}b(String)=[y]{}", "ConfReader: Missing ')'.", 3},
        GrammarCase{"ErrorInsideABlockLosesThatEntry",
                    "a(String)=x{}\nb()=\"\"{\n  c(String)=y{}\n  d e\n}\nz(String)=w{}", "a(String)=[x]{}",
                    "ConfReader: Missing '('.", 4},
        GrammarCase{"LineOfAMultiLineTokenIsWhereItEnds", "a(String)=x{}\nb /* one\ntwo\nthree */",
                    "a(String)=[x]{}", "ConfReader: Missing '('.", 4},
        GrammarCase{"UnclosedQuoteRunsToTheEnd", "a(String)=\"x{}\nb(String)=y{}\n", "", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Leaves the blocks open, which the grammar accepts at the end of the text: nested(2) gives
// n()=x{n()=x{. It contains no line end, so an error inside is on the line where it starts.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "n()=x{";
    }
    return text;
}

TEST(GrammarLimits, NestingUpToTheCapIsAccepted) {
    ReaderFixture f;
    f.reader().loadText(nested(ConfReader::MAX_DEPTH), "deep.conf");
    EXPECT_TRUE(f.messages().empty());
    // One n per level, so a depth of 3 would give n.n.n. Finding this path shows that the
    // innermost entry was kept, not just that nothing was reported.
    std::string path = "n";
    for (int i = 1; i < ConfReader::MAX_DEPTH; ++i) {
        path += ".n";
    }
    EXPECT_NE(f.reader().findNode(path), nullptr);
}

TEST(GrammarLimits, NestingBeyondTheCapIsASyntaxErrorNotACrash) {
    // MAX_DEPTH + 1 is the first depth refused; 100000 levels would threaten the stack if a
    // recursive descent went to the bottom before refusing.
    for (int depth : {ConfReader::MAX_DEPTH + 1, 100000}) {
        ReaderFixture f;
        f.reader().loadText("ok(String)=1{}\n" + nested(depth), "deep.conf");
        const auto messages = f.messages();
        ASSERT_EQ(messages.size(), 1u) << depth;
        EXPECT_EQ(messages[0].id, 2);
        // The cap is spelled out as 200 here, not built from MAX_DEPTH, so check this text when
        // the constant changes.
        EXPECT_NE(messages[0].params.find("Blocks nested deeper than 200 levels."), std::string::npos);
        EXPECT_TRUE(endsWith(f.debugTexts(1).back(), ", line 2."));
        // No nested entry was finished, so the whole chain is dropped and the entry before it
        // stays.
        EXPECT_EQ(f.tree(), "ok(String)=[1]{}");
    }
}

TEST(GrammarLimits, ALongFlatFileLoads) {
    std::string text;
    constexpr int kEntries = 100000;
    for (int i = 0; i < kEntries; ++i) {
        text += "e" + std::to_string(i) + "(Integer)=" + std::to_string(i) + "{}\n";
    }
    ReaderFixture f;
    f.reader().loadText(text, "flat.conf");
    // Starts at a number no entry holds, so a lookup that returned OK without writing its output
    // would be noticed.
    int value = -1;
    EXPECT_EQ(f.reader().getInteger("e99999", value), ConfReader::OK);
    EXPECT_EQ(value, 99999);
    std::list<std::string> names;
    // An entry with an empty block gives OK and an empty list, unlike a missing entry.
    EXPECT_EQ(f.reader().getSubObjects("e5", names), ConfReader::OK);
    EXPECT_TRUE(names.empty());
}

// parse itself, as the job-independent entry the loader builds on.
TEST(Parse, ReturnsFalseAtAClosingBraceAndTrueAtTheEnd) {
    ReaderFixture f;
    ConfSearcher searcher;
    const std::string text = "a(String)=x{} } b(String)=y{}";
    // Text and searcher are passed by address; being declared earlier, they outlive the tokenizer.
    Tokenizer tokenizer(&text, &searcher);
    DOMNode root("Root");
    EXPECT_FALSE(f.reader().parse(tokenizer, &root));
    EXPECT_EQ(VexaroTest::dump(&root), "a(String)=[x]{}");
    // The tokenizer resumes after the brace that ended the first call, and the new entry is
    // appended to the same root, so a is still there.
    EXPECT_TRUE(f.reader().parse(tokenizer, &root));
    EXPECT_EQ(VexaroTest::dump(&root), "a(String)=[x]{}b(String)=[y]{}");
}

// Called directly, parse lets the exception out, where loadText turns it into message 2. The
// exception carries just the code; the reason is in the debug line, here because an opening
// parenthesis stands where the block's brace is due.
TEST(Parse, ThrowsCfConfAfterItsDebugLine) {
    ReaderFixture f;
    ConfSearcher searcher;
    const std::string text = "a(String)=x(";
    Tokenizer tokenizer(&text, &searcher);
    DOMNode root("Root");
    try {
        f.reader().parse(tokenizer, &root);
        FAIL() << "no exception";
    } catch (const ConfigException& e) {
        EXPECT_EQ(e.code(), ConfigException::CF_CONF);
        EXPECT_EQ(e.message(), "");
    }
    EXPECT_EQ(f.debugTexts(1).back(), "ConfReader: Missing '{'.");
}

// A failed load does not fall back to the old tree: old is gone, new was complete and stays, and
// broken is dropped.
TEST(Load, SyntaxErrorReplacesThePreviousTreeWithWhatWasComplete) {
    ReaderFixture f;
    f.reader().loadText("old(String)=1{}", "main.conf");
    f.reader().loadText("new(String)=2{}\nbroken", "main.conf");
    EXPECT_EQ(f.tree(), "new(String)=[2]{}");
}

TEST(Load, NoTreeBeforeTheFirstLoad) {
    ReaderFixture f;
    // The dash means there is no tree at all, whereas an empty file gives a tree that dumps as an
    // empty string.
    EXPECT_EQ(f.tree(), "-");
    std::string value = "preset";
    EXPECT_EQ(f.reader().getValue("a", "String", value), ConfReader::NOT_FOUND);
    EXPECT_EQ(value, "preset");
}

TEST(Load, CreationAndDestructionAreLogged) {
    ReaderFixture f;
    auto debugs = f.debugTexts(1);
    EXPECT_NE(std::find(debugs.begin(), debugs.end(), "ConfReader: Created."), debugs.end());
    // Destroys the reader while the fixture still holds the messenger, so the log can be read
    // afterwards. From here on reader() must not be used.
    f.handle().reset();
    debugs = f.debugTexts(1);
    EXPECT_NE(std::find(debugs.begin(), debugs.end(), "ConfReader: Destroyed."), debugs.end());
}

}  // namespace
