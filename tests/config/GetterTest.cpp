/*
 * Pins down what the reader's getters return and what they write, for good, bad, missing and
 * wrongly typed values. Most tests load the one text in kConf; the table of GetCase entries sends
 * a path through run(), which picks the getter, and probe(), which tells a written output from one
 * left alone. The other tests cover the debug lines of a lookup, the listing of sub-objects, paths
 * through a large block, and the forms that take a handle and answer 7 without a reader. The last
 * one compares the port getter with the warnings of a file load.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <sstream>
#include <string>

#include "ReaderFixture.h"
#include "common/TimeSpanParts.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::Message;
using VexaroTest::ReaderFixture;

namespace {

// A raw string, so the reader sees each backslash as typed here: "a\\b//c" reaches it with two
// backslashes, which its escape rule stores as one. The literal would end at a closing parenthesis
// followed directly by a quote, so keep the '=' between them. The two sec blocks hold different
// keys on purpose, to show which of them a path enters.
const char* const kConf = R"(
s(String)="  Mixed Case  "{}
lower(string)=x{}
b1(Bool)=TRUE{}  b2(Bool)=False{}  b3(Bool)=" true"{}  b4(Bool)=yes{}
i1(Integer)=42{}  i2(Integer)="  -17abc"{}  i3(Integer)=abc{}
i4(Integer)=99999999999{}  i5(Integer)=-99999999999{}  i6(Integer)=2147483648{}
r1(Real)=2.5{}  r2(Real)=x{}  r3(Real)="-1e3z"{}
p1(NetworkPort)=70000{}  p2(NetworkPort)=-1{}  p3(NetworkPort)=8080{}  p4(NetworkPort)=99999999999{}
p5(NetworkPort)=80O{}
d1(DirName)="a\\b//c"{}  d2(DirName)=""{}  d3(DirName)="\\\\srv\\share"{}
d4(DirName)="  /opt/x  "{}  d5(DirName)="   "{}  d6(DirName)="/a/"{}
f1(FileName)="dir\\sub//file.txt"{}  f2(FileName)="dir/"{}  f3(FileName)="*.txt"{}  f4(FileName)="a?"{}
f5(FileName)=""{}  f6(FileName)="C:\\dir\\"{}  f7(FileName)=" name.txt "{}
t1(TimeSpan)=P1D2H3M4S{}  t2(TimeSpan)=P-1H{}  t3(TimeSpan)=X1H{}  t4(TimeSpan)=""{}
novalue()=""{ child(String)=c{} }
sec()=""{ inner(Integer)=5{} }
sec()=""{ other(Integer)=6{} }
)";

// Names a getter together with its flags; the four string kinds are the combinations of trimming
// and lowering. A new kind needs its own case in run().
enum class Kind {
    String,
    TrimmedString,
    TrimmedLowerString,
    LowerString,
    Bool,
    Integer,
    Real,
    Port,
    Dir,
    File,
    Span,
    SignedFile
};

// probe() picks one of these by the type of the output. Do not pass a string literal directly: a
// pointer converts to bool more readily than to std::string, and would come out as "true".
std::string render(const std::string& v) { return v; }
std::string render(bool v) { return v ? "true" : "false"; }
std::string render(int v) { return std::to_string(v); }
std::string render(unsigned short v) { return std::to_string(v); }
// A stream drops trailing zeros, so 2.5 shows as "2.5" and -1e3 as "-1000", where std::to_string
// would give "2.500000".
std::string render(double v) {
    std::ostringstream os;
    os << v;
    return os.str();
}
// Zero fields are printed too, and the sign stands once in front: minus one hour is "-0d1h0m0s".
std::string render(const TimeSpanParts& p) {
    return (p.negative ? "-" : "") + std::to_string(p.days) + "d" + std::to_string(p.hours) + "h" +
           std::to_string(p.minutes) + "m" + std::to_string(p.seconds) + "s";
}

// Runs a getter twice from two different presets: an output that kept its
// preset both times shows as "<untouched>".
template <class T>
std::string probe(const std::function<int(T&)>& get, T a, T b, int& status) {
    // One preset would not do, because a getter may write the very value that was there. For b1
    // the presets are true and false: the first stays true, but the second turns from false to
    // true, so the output counts as written. The presets a and b must therefore differ.
    T first = a;
    status = get(first);
    T second = b;
    const int again = get(second);
    // The status may not depend on what the output held before the call.
    EXPECT_EQ(status, again);
    if (first == a && second == b) {
        return "<untouched>";
    }
    return render(first);
}

// Calls the getter for the kind and hands back the rendered output, with the status in the last
// parameter. The template argument of probe is spelled out because it cannot be deduced from a
// lambda; it also lets the literal presets become std::string.
std::string run(const ConfReader& r, Kind kind, const std::string& path, int& status) {
    switch (kind) {
        case Kind::String:
        case Kind::TrimmedString:
        case Kind::TrimmedLowerString:
        case Kind::LowerString: {
            const bool trim = kind == Kind::TrimmedString || kind == Kind::TrimmedLowerString;
            const bool lower = kind == Kind::LowerString || kind == Kind::TrimmedLowerString;
            return probe<std::string>([&](std::string& o) { return r.getString(path, o, trim, lower); },
                                      "<a>", "<b>", status);
        }
        case Kind::Bool:
            return probe<bool>([&](bool& o) { return r.getBool(path, o); }, true, false, status);
        case Kind::Integer:
            return probe<int>([&](int& o) { return r.getInteger(path, o); }, 111, 222, status);
        case Kind::Real:
            return probe<double>([&](double& o) { return r.getReal(path, o); }, 1.25, 2.25, status);
        case Kind::Port:
            return probe<unsigned short>([&](unsigned short& o) { return r.getNetworkPort(path, o); }, 11, 22,
                                         status);
        case Kind::Dir:
            return probe<std::string>([&](std::string& o) { return r.getDirName(path, o); }, "<a>", "<b>",
                                      status);
        case Kind::File:
            return probe<std::string>([&](std::string& o) { return r.getFileName(path, o, false); }, "<a>",
                                      "<b>", status);
        case Kind::SignedFile:
            return probe<std::string>([&](std::string& o) { return r.getFileName(path, o, true); }, "<a>",
                                      "<b>", status);
        // The presets differ in each field, the sign included.
        case Kind::Span:
            return probe<TimeSpanParts>([&](TimeSpanParts& o) { return r.getTimeSpan(path, o); },
                                        TimeSpanParts{9, 9, 9, 9, false}, TimeSpanParts{8, 8, 8, 8, true},
                                        status);
    }
    // Reached only with a value that is no enumerator; status is then left as the caller set it.
    return "";
}

// One row of the table. The name ends up in the test's name, so it must be unique and made of
// letters and digits; shown is the rendered output, or "<untouched>" when the getter must not
// write.
struct GetCase {
    const char* name;
    Kind kind;
    std::string path;
    int status;
    std::string shown;
};

// GoogleTest finds this by the argument's namespace, so it has to stay in the same one as GetCase.
// Without it a failure would print the bytes of the struct.
void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class Getters : public ::testing::TestWithParam<GetCase> {};

// Each row gets a fresh reader. The text must load without a message although it holds bad values
// such as port 70000: loadText does not report them, and the getters answer for them later.
TEST_P(Getters, StatusAndOutput) {
    const GetCase& c = GetParam();
    ReaderFixture f;
    f.reader().loadText(kConf, "main.conf");
    ASSERT_TRUE(f.messages().empty());
    // No getter is expected to answer -1, so a status that was never filled in fails the
    // comparison. run() has to come before that comparison, as it sets the status.
    int status = -1;
    EXPECT_EQ(run(f.reader(), c.kind, c.path, status), c.shown);
    EXPECT_EQ(status, c.status);
}

// kUntouched must stay the same text that probe() returns.
constexpr int OK = ConfReader::OK;
const std::string kUntouched = "<untouched>";

// The statuses other than OK: 1 for an entry with neither type nor value, 2 for not found, 3 for
// another type, 4 for a bad Bool, 5 for a value refused by the port, file name or time span
// getter. An empty value is fine once a type is written, as d2, f5 and t4 show. Integers are
// clamped instead of refused: 2147483648 is one above the range and gives 2147483647. The lambda
// at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    All, Getters,
    ::testing::Values(GetCase{"StringAsWritten", Kind::String, "s", OK, "  Mixed Case  "},
                      GetCase{"StringTrimmed", Kind::TrimmedString, "s", OK, "Mixed Case"},
                      GetCase{"StringTrimmedAndLowered", Kind::TrimmedLowerString, "s", OK, "mixed case"},
                      GetCase{"StringLoweredOnly", Kind::LowerString, "s", OK, "  mixed case  "},
                      GetCase{"NotFound", Kind::String, "nothing", 2, kUntouched},
                      GetCase{"EmptyPath", Kind::String, "", 2, kUntouched},
                      GetCase{"NoValueWithoutType", Kind::String, "novalue", 1, kUntouched},
                      GetCase{"NoValueFromEveryGetter", Kind::Integer, "novalue", 1, kUntouched},
                      GetCase{"WrongType", Kind::String, "i1", 3, kUntouched},
                      GetCase{"TypeWordIsCaseSensitive", Kind::String, "lower", 3, kUntouched},
                      GetCase{"ChildByDottedPath", Kind::String, "novalue.child", OK, "c"},
                      GetCase{"TrailingDotIsIgnored", Kind::String, "novalue.child.", OK, "c"},
                      GetCase{"EmptyComponentFindsNothing", Kind::String, "novalue..child", 2, kUntouched},
                      GetCase{"FirstOfDuplicateNamesOnly", Kind::Integer, "sec.other", 2, kUntouched},
                      GetCase{"FirstOfDuplicateNamesFound", Kind::Integer, "sec.inner", OK, "5"},
                      GetCase{"BoolUpperCase", Kind::Bool, "b1", OK, "true"},
                      GetCase{"BoolMixedCase", Kind::Bool, "b2", OK, "false"},
                      GetCase{"BoolWithBlankIsBad", Kind::Bool, "b3", 4, kUntouched},
                      GetCase{"BoolOtherWordIsBad", Kind::Bool, "b4", 4, kUntouched},
                      GetCase{"BoolWrongType", Kind::Bool, "s", 3, kUntouched},
                      GetCase{"Integer", Kind::Integer, "i1", OK, "42"},
                      GetCase{"IntegerBlanksSignAndTrailingLetters", Kind::Integer, "i2", OK, "-17"},
                      GetCase{"IntegerWithoutDigitsIsZero", Kind::Integer, "i3", OK, "0"},
                      GetCase{"IntegerClampedHigh", Kind::Integer, "i4", OK, "2147483647"},
                      GetCase{"IntegerClampedLow", Kind::Integer, "i5", OK, "-2147483648"},
                      GetCase{"IntegerJustAboveTheRange", Kind::Integer, "i6", OK, "2147483647"},
                      GetCase{"Real", Kind::Real, "r1", OK, "2.5"},
                      GetCase{"RealWithoutNumberIsZero", Kind::Real, "r2", OK, "0"},
                      GetCase{"RealStopsAtJunk", Kind::Real, "r3", OK, "-1000"},
                      // Only a port is one: no low 16 bits of a bigger number.
                      GetCase{"PortAboveTheRange", Kind::Port, "p1", 5, kUntouched},
                      GetCase{"PortMinusOne", Kind::Port, "p2", 5, kUntouched},
                      GetCase{"Port", Kind::Port, "p3", OK, "8080"},
                      GetCase{"PortOfAHugeNumber", Kind::Port, "p4", 5, kUntouched},
                      GetCase{"PortWithALetter", Kind::Port, "p5", 5, kUntouched},
                      GetCase{"DirNormalizedWithTrailingSeparator", Kind::Dir, "d1", OK, "a/b/c/"},
                      GetCase{"DirEmptyStaysEmpty", Kind::Dir, "d2", OK, ""},
                      GetCase{"DirNetworkPathKeepsLeadingPair", Kind::Dir, "d3", OK, "//srv/share/"},
                      GetCase{"DirBlanksAroundAreTrimmed", Kind::Dir, "d4", OK, "/opt/x/"},
                      GetCase{"DirOnlyBlanksStaysEmpty", Kind::Dir, "d5", OK, ""},
                      GetCase{"DirKeepsOneTrailingSeparator", Kind::Dir, "d6", OK, "/a/"},
                      GetCase{"DirWrongType", Kind::Dir, "s", 3, kUntouched},
                      GetCase{"FileNormalized", Kind::File, "f1", OK, "dir/sub/file.txt"},
                      GetCase{"FileTrailingSlashIsBad", Kind::File, "f2", 5, kUntouched},
                      GetCase{"FileStarIsBad", Kind::File, "f3", 5, kUntouched},
                      GetCase{"FileQuestionMarkIsBad", Kind::File, "f4", 5, kUntouched},
                      GetCase{"FileEmptyPasses", Kind::File, "f5", OK, ""},
                      GetCase{"FileTrailingBackslashIsBad", Kind::File, "f6", 5, kUntouched},
                      GetCase{"FileBlanksTrimmed", Kind::File, "f7", OK, "name.txt"},
                      GetCase{"FileSignatureNotListed", Kind::SignedFile, "f1", 2, kUntouched},
                      GetCase{"Span", Kind::Span, "t1", OK, "1d2h3m4s"},
                      GetCase{"SpanNegative", Kind::Span, "t2", OK, "-0d1h0m0s"},
                      GetCase{"SpanWithoutPIsBad", Kind::Span, "t3", 5, kUntouched},
                      GetCase{"SpanEmptyIsZero", Kind::Span, "t4", OK, "0d0h0m0s"},
                      GetCase{"SpanWrongType", Kind::Span, "s", 3, kUntouched}),
    [](const auto& info) { return std::string(info.param.name); });

// Four lookups, one for each way a lookup can end: a value, another type, nothing found, no value.
// The entry novalue has no type either, yet the line names the lack of a value and not a mismatch.
TEST(GetterLog, LinesOfALookup) {
    ReaderFixture f;
    f.reader().loadText(kConf, "main.conf");
    // Drops the lines written while loading, so that only those of the lookups are compared.
    f.log().clear();
    std::string out;
    f.reader().getString("novalue.child", out, false, false);
    f.reader().getString("i1", out, false, false);
    f.reader().getString("nothing", out, false, false);
    f.reader().getString("novalue", out, false, false);
    EXPECT_EQ(f.debugTexts(), (std::vector<std::string>{
                                  "ConfReader: Getting String novalue.child...",
                                  "ConfReader: Got raw value \"c\".",
                                  "ConfReader: Got final value \"c\".",
                                  "ConfReader: Getting String i1...",
                                  "ConfReader: Found, but type is \"Integer\", not \"String\".",
                                  "ConfReader: Getting String nothing...",
                                  "ConfReader: Not found.",
                                  "ConfReader: Getting String novalue...",
                                  "ConfReader: Found, but has no value.",
                              }));
    // Of the nine lines above, only the mismatch of types appears at level 1.
    EXPECT_EQ(f.debugTexts(1), (std::vector<std::string>{
                                   "ConfReader: Found, but type is \"Integer\", not \"String\".",
                               }));
}

// The list starts with an entry of its own to show that names are added behind it and nothing is
// cleared.
TEST(SubObjects, AppendsChildNamesWhateverTheType) {
    ReaderFixture f;
    f.reader().loadText(kConf, "main.conf");
    std::list<std::string> names{"kept"};
    EXPECT_EQ(f.reader().getSubObjects("novalue", names), OK);
    EXPECT_EQ(names, (std::list<std::string>{"kept", "child"}));
    EXPECT_EQ(f.debugTexts().back(), "ConfReader: Found 2 sub-objects.");

    // An entry without children is still found: the answer is OK and the list stays as it was.
    // Only a path that leads nowhere gives 2.
    EXPECT_EQ(f.reader().getSubObjects("s", names), OK);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(f.reader().getSubObjects("nothing", names), 2);
    EXPECT_EQ(f.debugTexts().back(), "ConfReader: None found.");
    EXPECT_EQ(names.size(), 2u);
}

// Names come in the order written, with repeats. The second b is listed although a path can reach
// only the first.
TEST(SubObjects, TopLevelEntriesByTheirNames) {
    ReaderFixture f;
    f.reader().loadText("jobs()=\"\"{ b()=\"\"{} a()=\"\"{} b()=\"\"{} }", "main.conf");
    std::list<std::string> names;
    EXPECT_EQ(f.reader().getSubObjects("jobs", names), OK);
    EXPECT_EQ(names, (std::list<std::string>{"b", "a", "b"}));
}

// A job table's worth of entries in one block: paths through it answer as
// the first entry of each name, with or without the rest of the path there.
TEST(Lookup, PathsThroughABlockOfManyEntries) {
    // Each job holds its own number under n, so a lookup that lands in the wrong job shows at
    // once.
    ReaderFixture f;
    std::string text = "jobs()=\"\"{\n";
    for (int i = 0; i < 200; ++i) {
        text += "job" + std::to_string(i) + "()=\"\"{ n(Integer)=" + std::to_string(i) + "{} }\n";
    }
    // Duplicates after the first: the first wins, even when it lacks the key.
    text += "job5()=\"\"{ n(Integer)=-5{} extra(Integer)=1{} }\n";
    // The first x has neither type nor value and the second is an Integer, so jobs.x must answer 1
    // and not give 3.
    text += "v(String)=first{} v(String)=second{} x()=\"\"{} x(Integer)=3{}\n}\n";
    f.reader().loadText(text, "main.conf");

    // A value of -1 means the getter must not write, as the output is preset to -1 below. The path
    // jobs.job5.extra gives 2 because the search stays in the first job5 and does not go on to the
    // later one that has the key. One dot at the end is ignored, but an empty part at the start or
    // in the middle finds nothing, and Job1 is not job1.
    const struct {
        const char* path;
        int status;
        int value;
    } cases[] = {
        {"jobs.job0.n", OK, 0},          {"jobs.job199.n", OK, 199},   {"jobs.job5.n", OK, 5},
        {"jobs.job5.extra", 2, -1},      {"jobs.job200.n", 2, -1},     {"jobs.job1.n.", OK, 1},
        {"jobs.job1..n", 2, -1},         {"jobs..job1.n", 2, -1},      {"jobs.x", 1, -1},
        {"jobs.job10.n", OK, 10},        {"jobs.job1", 1, -1},         {"", 2, -1},
        {"jobs.Job1.n", 2, -1},          {".jobs.job1.n", 2, -1},
    };
    for (const auto& c : cases) {
        int value = -1;
        EXPECT_EQ(f.reader().getInteger(c.path, value), c.status) << c.path;
        EXPECT_EQ(value, c.value) << c.path;
    }
    std::string v;
    EXPECT_EQ(f.reader().getString("jobs.v", v, false, false), OK);
    EXPECT_EQ(v, "first");
    // The first job5 holds 5 and the later one -5, so this tells which node was returned, with and
    // without the final dot.
    EXPECT_EQ(f.reader().findNode("jobs.job5")->getFirstChild()->getValue(), "5");
    EXPECT_EQ(f.reader().findNode("jobs.job5.")->getFirstChild()->getValue(), "5");
}

// Calls each getter in the form that takes a handle, and expects 7 with the outputs as they were.
// The paths and types are those of kConf, so a reader that still answered would give another
// status: p1, for one, would give 5. The string output is shared by four calls and compared once
// after them all.
void expectNoReader(const SmartPointer<ConfReader>& h) {
    std::string text = "p";
    bool flag = true;
    int number = 3;
    double real = 1.5;
    unsigned short port = 9;
    std::list<std::string> names;
    TimeSpanParts parts{1, 2, 3, 4, false};
    EXPECT_EQ(ConfReader::getValue(h, "s", "String", text), 7);
    EXPECT_EQ(ConfReader::getString(h, "s", text, true, true), 7);
    EXPECT_EQ(ConfReader::getBool(h, "b1", flag), 7);
    EXPECT_EQ(ConfReader::getInteger(h, "i1", number), 7);
    EXPECT_EQ(ConfReader::getReal(h, "r1", real), 7);
    EXPECT_EQ(ConfReader::getDirName(h, "d1", text), 7);
    EXPECT_EQ(ConfReader::getFileName(h, "f1", text, false), 7);
    EXPECT_EQ(ConfReader::getNetworkPort(h, "p1", port), 7);
    EXPECT_EQ(ConfReader::getSubObjects(h, "novalue", names), 7);
    EXPECT_EQ(ConfReader::getTimeSpan(h, "t1", parts), 7);
    EXPECT_EQ(text, "p");
    EXPECT_TRUE(flag);
    EXPECT_EQ(number, 3);
    EXPECT_EQ(real, 1.5);
    EXPECT_EQ(port, 9);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(parts, (TimeSpanParts{1, 2, 3, 4, false}));
}

TEST(NoReader, EveryGetterAnswersSevenThroughAnEmptyHandle) { expectNoReader(SmartPointer<ConfReader>()); }

// The copy is taken before destroy() is called on the fixture's handle, so the test shows that
// destroying through one handle ends the reader for the others too.
TEST(NoReader, EveryGetterAnswersSevenOnceTheReaderWasDestroyedForAll) {
    ReaderFixture f;
    f.reader().loadText(kConf, "main.conf");
    SmartPointer<ConfReader> other = f.handle();
    f.handle().destroy();
    expectNoReader(other);
}

// The counterpart to the tests above: with a live reader the same form gives the reader's own
// answer.
TEST(NoReader, HandleFormsPassThroughToALiveReader) {
    ReaderFixture f;
    f.reader().loadText(kConf, "main.conf");
    int number = 0;
    EXPECT_EQ(ConfReader::getInteger(f.handle(), "i1", number), OK);
    EXPECT_EQ(number, 42);
}

}  // namespace

// One rule for a NetworkPort value: what the getter refuses is what a load
// warns about, and nothing else.
TEST(NetworkPort, TheGetterAndTheLoadsWarningKeepOneRule) {
    // A port is digits only, from 0 to 65535; leading zeros are allowed, so "00080" is 80. Signs,
    // blanks and letters are refused, unlike in getInteger, which skips leading blanks and stops
    // at the first letter. The empty value is refused as well, though a DirName or TimeSpan may be
    // empty.
    const struct {
        const char* value;
        int port;  // -1: not a port
    } cases[] = {
        {"80", 80}, {"0", 0}, {"65535", 65535}, {"00080", 80}, {"65536", -1}, {"70000", -1},
        {"-1", -1}, {"+80", -1}, {" 80", -1}, {"80 ", -1}, {"80O", -1}, {"0x50", -1}, {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        VexaroTest::TestDir dir;
        // Written to a file and read with load(), because loadText gives no warning about such
        // values.
        VexaroTest::writeFile(dir / "main.conf", std::string("p(NetworkPort)=\"") + c.value + "\"{}");
        ReaderFixture f;
        f.reader().load(dir / "main.conf");
        // None of the accepted values is 7, so a 7 afterwards proves that nothing was written.
        unsigned short port = 7;
        const int status = f.reader().getNetworkPort("p", port);
        EXPECT_EQ(status, c.port < 0 ? ConfReader::BAD_VALUE : OK);
        EXPECT_EQ(port, c.port < 0 ? 7 : c.port);
        // Exactly one message for a refused value and none for an accepted one; this is what ties
        // the warning to the getter's rule.
        EXPECT_EQ(f.messages().size(), c.port < 0 ? 1u : 0u);
    }
}
