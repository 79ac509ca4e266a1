/*
 * Values written into a ParamStream become tokens, a type number with a text, and the tests check
 * both that stored form and what comes back out of it. drain and get look at the raw tokens, while
 * the >> operators turn them back into values. One cursor per stream drives both kinds of reading,
 * so the order of reads and appends matters. Later cases check what copies, moves and interned
 * strings do to tokens and cursor, and where the virtual text hooks take part.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/InternedString.h"
#include "corelib/ParamStream.h"

using namespace VexaroCorelib;

namespace {

// Comparable twin of StreamToken, so that token lists can be checked whole with one EXPECT_EQ.
struct Tok {
    std::int32_t type;
    std::string text;
    bool operator==(const Tok&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tok& t) { return os << t.type << ":\"" << t.text << '"'; }

// Every token still to be read (the stream's cursor moves to the end).
std::vector<Tok> drain(ParamStream& s) {
    std::vector<Tok> out;
    StreamToken t;
    while (s.get(t)) out.push_back({t.type, t.text});
    return out;
}

TEST(ParamStream, EveryTypeIsWrittenAsItsTokenText) {
    ParamStream s;
    // The braces fix the exact integer type, since the overload chosen decides the token's type
    // number.
    s << true << false << std::int32_t{-5} << std::uint32_t{4294967295u} << std::int64_t{-9000000000}
      << std::uint64_t{18446744073709551615u} << 2.5 << 1e20 << std::string("a\nb\\c") << "lit\n"
      << std::int8_t{-1} << std::uint16_t{65535} << std::u16string(u"\u20ACx\n") << u"";
    // Texts are stored escaped: a newline turns into backslash and n, a backslash is doubled. 2.5
    // stays short, but 1e20 gets a three-digit exponent. The wide text is stored as bytes, low
    // byte first, after escaping: 20AC gives AC 20, x gives 78 00, and the newline gives 5C 00 6E
    // 00, eight bytes in total. Its length is passed explicitly because the first zero byte would
    // otherwise end the string.
    const std::vector<Tok> want = {
        {0, "1"},
        {0, "0"},
        {3, "-5"},
        {4, "4294967295"},
        {5, "-9000000000"},
        {6, "18446744073709551615"},
        {7, "2.5"},
        {7, "1.000000000000000e+020"},
        {9, "a\\nb\\\\c"},
        {9, "lit\\n"},
        {12, "-1"},
        {13, "65535"},
        {10, std::string("\xAC\x20x\0\\\0n\0", 8)},
        {10, ""},
    };
    EXPECT_EQ(drain(s), want);
}

TEST(ParamStream, ValuesReadBackAsWritten) {
    ParamStream s;
    const std::u16string wide = u"w\\\n\u00e9";
    s << 5 << std::string("a\nb") << true << std::uint32_t{7} << std::int64_t{-1234567890123}
      << std::uint64_t{99} << -0.125 << std::int8_t{-1} << std::uint16_t{40000} << wide << "";
    std::int32_t i = 0;
    std::string text;
    bool flag = false;
    std::uint32_t u = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double d = 0;
    std::int8_t c = 0;
    std::uint16_t u16 = 0;
    std::u16string w;
    std::string empty = "x";
    s >> i >> text >> flag >> u >> i64 >> u64 >> d >> c >> u16 >> w >> empty;
    EXPECT_EQ(i, 5);
    EXPECT_EQ(text, "a\nb");
    EXPECT_TRUE(flag);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(i64, -1234567890123);
    EXPECT_EQ(u64, 99u);
    EXPECT_EQ(d, -0.125);
    EXPECT_EQ(c, -1);
    EXPECT_EQ(u16, 40000);
    EXPECT_EQ(w, wide);
    EXPECT_EQ(empty, "");
    i = 77;
    s >> i;  // nothing left: unchanged
    EXPECT_EQ(i, 77);
}

TEST(ParamStream, AMistypedReadLeavesTheValueAndConsumesTheToken) {
    ParamStream s;
    s << std::string("text") << 9 << std::u16string(u"wide") << std::uint32_t{3};
    std::int32_t i = -1;
    s >> i;
    EXPECT_EQ(i, -1);
    s >> i;
    EXPECT_EQ(i, 9);
    std::string narrow = "kept";
    s >> narrow;  // a wide text is not a narrow one
    EXPECT_EQ(narrow, "kept");
    std::int32_t signedValue = -1;
    s >> signedValue;  // unsigned token, signed read
    EXPECT_EQ(signedValue, -1);
    StreamToken t;
    // Three of the four reads failed, yet each used up its token.
    EXPECT_FALSE(s.get(t));
}

TEST(ParamStream, PutRefusesUnknownTypesAndEmptyNonTexts) {
    struct Case {
        std::int32_t type;
        std::string text;
        bool accepted;
    };
    // -1 and 14 lie just outside the type range. Inside it the text is not checked for sense, so
    // type 1 takes "x", but an empty text is refused for 0, 3 and 7 and accepted for 9 and 10.
    const Case cases[] = {
        {-1, "x", false}, {14, "x", false}, {0, "", false}, {3, "", false},  {7, "", false},
        {9, "", true},    {10, "", true},   {1, "x", true}, {11, "y", true}, {13, "0", true},
    };
    ParamStream s;
    std::vector<Tok> want;
    for (const Case& c : cases) {
        EXPECT_EQ(s.put(StreamToken{c.type, c.text}), c.accepted) << c.type << " \"" << c.text << '"';
        if (c.accepted) want.push_back({c.type, c.text});
    }
    EXPECT_EQ(drain(s), want);
    // The operators go through put: an empty narrow text is a token, an empty wide one too.
    ParamStream o;
    o << std::string() << std::u16string();
    EXPECT_EQ(drain(o), (std::vector<Tok>{{9, ""}, {10, ""}}));
}

TEST(ParamStream, TheCursorSeesAppendsOnlyWhileNotAtTheEnd) {
    ParamStream s;
    StreamToken t;
    EXPECT_FALSE(s.get(t));
    s << 1;  // the first token of an empty stream rewinds it
    s << 2;
    EXPECT_EQ(drain(s), (std::vector<Tok>{{3, "1"}, {3, "2"}}));
    s << 3;  // the cursor stayed at the end: not seen
    EXPECT_FALSE(s.get(t));

    ParamStream partly;
    partly << 1 << 2;
    // One of two tokens is read, so the cursor rests on the second and the append lands ahead of
    // it.
    ASSERT_TRUE(partly.get(t));
    partly << 3;  // still reading: seen
    EXPECT_EQ(drain(partly), (std::vector<Tok>{{3, "2"}, {3, "3"}}));
}

TEST(ParamStream, CopiesAndAssignmentsReadFromTheFirstToken) {
    ParamStream s;
    s << 1 << 2 << 3;
    StreamToken t;
    // The two reads put the source's cursor on the third token, so a copy that took over the
    // cursor would give just 3.
    ASSERT_TRUE(s.get(t));
    ASSERT_TRUE(s.get(t));
    const std::vector<Tok> all = {{3, "1"}, {3, "2"}, {3, "3"}};

    ParamStream copy(s);
    EXPECT_EQ(drain(copy), all);
    ParamStream assigned;
    assigned << 99;
    assigned = s;
    EXPECT_EQ(drain(assigned), all);
    ParamStream viaAssign;
    viaAssign.assign(s);
    EXPECT_EQ(drain(viaAssign), all);
    // The source reads on where it was.
    EXPECT_EQ(drain(s), (std::vector<Tok>{{3, "3"}}));
    // Assigned to itself, a stream rewinds and keeps its tokens.
    ParamStream& self = s;
    // Clearing the target before copying would lose the tokens here, as source and target are the
    // same object.
    s = self;
    EXPECT_EQ(drain(s), all);
    s.assign(s);
    EXPECT_EQ(drain(s), all);
}

TEST(ParamStream, CopiesAndMovesOutliveTheirSource) {
    // Held by pointer so it can be destroyed before the results are read; a copy still tied to the
    // source's token list or cursor would then read freed memory.
    auto source = std::make_unique<ParamStream>();
    *source << 1 << 2 << 3;
    StreamToken t;
    ASSERT_TRUE(source->get(t));
    ParamStream copy(*source);
    ParamStream assigned;
    assigned = *source;
    ParamStream moved(std::move(*source));
    source.reset();
    EXPECT_EQ(drain(copy), (std::vector<Tok>{{3, "1"}, {3, "2"}, {3, "3"}}));
    EXPECT_EQ(drain(assigned), (std::vector<Tok>{{3, "1"}, {3, "2"}, {3, "3"}}));
    // A move is the same stream in a new place: it reads on.
    EXPECT_EQ(drain(moved), (std::vector<Tok>{{3, "2"}, {3, "3"}}));

    // Fully read: the moved cursor is at the end of the new list, not of the old one.
    auto done = std::make_unique<ParamStream>();
    *done << 1;
    ASSERT_TRUE(done->get(t));
    ParamStream movedDone;
    movedDone << 5;
    movedDone = std::move(*done);
    done.reset();
    EXPECT_FALSE(movedDone.get(t));
    movedDone << 6;  // at the end of a non-empty stream: not seen
    EXPECT_FALSE(movedDone.get(t));

    // The moved-from stream is empty and usable.
    ParamStream from;
    from << 1;
    ParamStream to(std::move(from));
    EXPECT_FALSE(from.get(t));
    // The stream is empty again, so this counts as a first token and rewinds the cursor to it.
    from << 8;
    EXPECT_EQ(drain(from), (std::vector<Tok>{{3, "8"}}));
    EXPECT_EQ(drain(to), (std::vector<Tok>{{3, "1"}}));
}

TEST(ParamStream, WideTokensAreLittleEndianCodeUnits) {
    ParamStream s;
    s << std::u16string(u"\u0102\u00FF");
    EXPECT_EQ(drain(s), (std::vector<Tok>{{10, std::string("\x02\x01\xFF\x00", 4)}}));
    ParamStream odd;
    ASSERT_TRUE(odd.put(StreamToken{10, std::string("a\0b", 3)}));  // an odd last byte is dropped
    std::u16string w;
    odd >> w;
    EXPECT_EQ(w, u"a");
}

TEST(ParamStream, InternedStringsGoAsNarrowOrWideTexts) {
    InternedString narrow, wide, none;
    narrow.assign(std::string("stream\nnarrow"));
    wide.assign(std::u16string(u"stream-wide"));
    ParamStream s;
    s << narrow << wide << none;
    // Draining a copy leaves the cursor of s at its first token for the reads below.
    ParamStream copy(s);
    const auto tokens = drain(copy);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], (Tok{9, "stream\\nnarrow"}));
    EXPECT_EQ(tokens[1].type, 10);
    EXPECT_EQ(tokens[2], (Tok{9, ""}));
    InternedString a, b;
    s >> a >> b;
    EXPECT_FALSE(a.isWide());
    EXPECT_EQ(a.text(), "stream\nnarrow");
    // Reading interns the text again while narrow still holds its entry, so both share one index.
    EXPECT_EQ(a.index(), narrow.index());
    EXPECT_TRUE(b.isWide());
    EXPECT_EQ(b.wideText(), u"stream-wide");
    InternedString c;
    ParamStream numbers;
    numbers << 4;
    numbers >> c;  // not a text: nothing assigned
    EXPECT_EQ(c.index(), InternedString::noIndex);
    for (InternedString* h : {&narrow, &wide, &a, &b}) h->release();
}

// A stream whose hooks mark every text on its way in and out.
class MarkingStream : public ParamStream {
  public:
    // The put hooks add a mark in front and the get hooks one behind, so the result tells which
    // hooks ran. "s" becomes "<s" when written and "<s>" when read; the literal "lit" skips the
    // put hook and ends as "lit>".
    void preparePut(std::string& text) override { text = "<" + text; }
    void preparePutWide(std::u16string& text) override { text = u"<" + text; }
    void finishGet(std::string& text) override { text += ">"; }
    void finishGetWide(std::u16string& text) override { text += u">"; }
};

TEST(ParamStream, HooksSeeStringObjectsButNotLiterals) {
    MarkingStream s;
    const std::string given = "s";
    s << given << "lit" << std::u16string(u"w") << u"wl";
    EXPECT_EQ(given, "s");  // the hook works on a copy
    std::string a, b;
    std::u16string c, d;
    s >> a >> b >> c >> d;
    EXPECT_EQ(a, "<s>");
    EXPECT_EQ(b, "lit>");
    EXPECT_EQ(c, u"<w>");
    EXPECT_EQ(d, u"wl>");
}

TEST(ParamStream, NarrowIntegersKeepTheirLowBits) {
    ParamStream s;
    // put takes the texts unchecked, so values too large for their type can be stored. 300 is 256
    // + 44 and leaves 44 in 8 bits; -1 leaves 65535 in 16 unsigned bits; -128 just fits. A bool
    // token with the text "no" reads as true.
    ASSERT_TRUE(s.put(StreamToken{12, "300"}));
    ASSERT_TRUE(s.put(StreamToken{13, "-1"}));
    ASSERT_TRUE(s.put(StreamToken{12, "-128"}));
    ASSERT_TRUE(s.put(StreamToken{0, "no"}));
    std::int8_t c = 0;
    std::uint16_t u = 0;
    std::int8_t lowest = 0;
    bool b = false;
    s >> c >> u >> lowest >> b;
    EXPECT_EQ(c, 44);
    EXPECT_EQ(u, 65535);
    EXPECT_EQ(lowest, std::numeric_limits<std::int8_t>::min());
    EXPECT_TRUE(b);
}

}  // namespace
