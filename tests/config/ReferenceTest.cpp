/*
 * Checks how getValue replaces ${path} inside a value with the value of another entry. A single
 * configuration supplies most cases: the table compares status, output and message 3 for each
 * lookup, and a separate test runs the entries that never resolve. Other tests build their own
 * text to reach the size and reference caps. The last one fixes the exact debug lines of one
 * successful and two failed expansions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ReaderFixture.h"

using namespace Vexaro;
using VexaroTest::Message;
using VexaroTest::ReaderFixture;

namespace {

// The b entries multiply: b1 becomes two b2, then four b3, then four b1 again, so each round has
// four times the references. The self entry grows by one x per pass, while loop1 and loop2 swap
// without growing, so a size cap alone could not end them.
const char* const kConf = R"(
base(DirName)="/opt/app"{}
name(String)=vexaro{}
num(Integer)=81{}
untyped()=""{}
full(String)="${base}bin/${name}"{}
nested(String)="<${full}>"{}
dir(DirName)="${base}//data"{}
port(NetworkPort)="${num}"{}
open(String)="a${name"{}
missing(String)="x${nope}y"{}
partial(String)="${name}-${nope}"{}
novalue(String)="${untyped}"{}
self(String)="x${self}"{}
loop1(String)="${loop2}"{}
loop2(String)="${loop1}"{}
bomb(String)="${b1}${b1}"{}
b1(String)="${b2}${b2}"{}
b2(String)="${b3}${b3}"{}
b3(String)="${b1}"{}
sub()=""{ inner(String)="${name}!"{} }
viaPath(String)="${sub.inner}"{}
braceFirst(String)="}${name}"{}
)";

struct RefCase {
    const char* name;
    std::string path;
    std::string type;
    // The plain number of a ConfReader status: 0 is OK and 6 is UNTERMINATED_REFERENCE.
    int status;
    std::string value;  // what getValue leaves in its output
    bool message3;      // numbered message 3 with the path
};

void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

class References : public ::testing::TestWithParam<RefCase> {};

TEST_P(References, ExpandInPlace) {
    const RefCase& c = GetParam();
    ReaderFixture f;
    f.reader().loadText(kConf, "main.conf");
    // Loading does not resolve references, so even the cyclic entries load without a message. An
    // empty log here also means that what is found later comes from getValue.
    ASSERT_TRUE(f.messages().empty());
    // A marker that no entry contains; finding it afterwards shows that the output was not
    // written.
    std::string value = "<preset>";
    EXPECT_EQ(f.reader().getValue(c.path, c.type, value), c.status);
    EXPECT_EQ(value, c.value);
    if (c.message3) {
        EXPECT_EQ(f.messages(), (std::vector<Message>{{3, "s" + c.path + "\x1A"}}));
    } else {
        EXPECT_TRUE(f.messages().empty());
    }
}

// Inserted values are expanded in turn, and a DirName gets its closing slash when inserted: for
// dir, /opt/app becomes /opt/app/, then /opt/app///data, which is cleaned to /opt/app/data/. If a
// reference fails, the output keeps what was expanded so far, as in vexaro-${nope}. If the entry
// itself is missing or has another type, the output is left alone.
INSTANTIATE_TEST_SUITE_P(
    Values, References,
    ::testing::Values(
        RefCase{"TwoReferencesAndText", "full", "String", 0, "/opt/app/bin/vexaro", false},
        RefCase{"InsertedReferencesExpandToo", "nested", "String", 0, "</opt/app/bin/vexaro>", false},
        RefCase{"DirNameCleanedAfterExpansion", "dir", "DirName", 0, "/opt/app/data/", false},
        RefCase{"ReferredTypeIsNotCompared", "port", "NetworkPort", 0, "81", false},
        RefCase{"DottedPathInReference", "viaPath", "String", 0, "vexaro!", false},
        RefCase{"ClosingBraceBeforeReferenceIsText", "braceFirst", "String", 0, "}vexaro", false},
        RefCase{"Unterminated", "open", "String", 6, "a${name", true},
        RefCase{"ReferredEntryMissing", "missing", "String", 2, "x${nope}y", false},
        RefCase{"PartlyExpandedWhenALaterOneIsMissing", "partial", "String", 2, "vexaro-${nope}", false},
        RefCase{"ReferredEntryWithoutType", "novalue", "String", 1, "${untyped}", false},
        RefCase{"WrongTypeLeavesOutputAlone", "full", "DirName", 3, "<preset>", false},
        RefCase{"NotFoundLeavesOutputAlone", "none", "String", 2, "<preset>", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Entries that refer to themselves must end, with status 6, in bounded time and memory.
TEST(ReferenceLimits, SelfAndCyclicReferencesStop) {
    for (const char* path : {"self", "loop1", "bomb"}) {
        ReaderFixture f;
        f.reader().loadText(kConf, "main.conf");
        std::string value;
        EXPECT_EQ(f.reader().getValue(path, "String", value), ConfReader::UNTERMINATED_REFERENCE) << path;
        // The output may hold a partial expansion after the failure, but it must stay within the
        // cap.
        EXPECT_LE(value.size(), ConfReader::MAX_EXPANDED_SIZE) << path;
        EXPECT_EQ(f.messages(), (std::vector<Message>{{3, std::string("s") + path + "\x1A"}})) << path;
        std::string out = "kept";
        // Unlike getValue, getString leaves its output untouched on this failure. It runs after
        // the message check, which expects exactly one message.
        EXPECT_EQ(f.reader().getString(path, out, true, false), ConfReader::UNTERMINATED_REFERENCE);
        EXPECT_EQ(out, "kept");
    }
}

TEST(ReferenceLimits, ExpansionBeyondTheSizeCapStops) {
    // Just over half the cap, so one copy fits and two do not: a cap of 100 would give 51 and 102.
    const std::string big(ConfReader::MAX_EXPANDED_SIZE / 2 + 1, 'x');
    ReaderFixture f;
    f.reader().loadText(
        "big(String)=\"" + big + "\"{}\none(String)=\"${big}\"{}\ntwo(String)=\"${big}${big}\"{}",
        "main.conf");
    std::string value;
    EXPECT_EQ(f.reader().getValue("one", "String", value), ConfReader::OK);
    EXPECT_EQ(value, big);
    EXPECT_EQ(f.reader().getValue("two", "String", value), ConfReader::UNTERMINATED_REFERENCE);
}

TEST(ReferenceLimits, ManyReferencesWithinTheCapExpand) {
    std::string text = "v(String)=\".\"{}\nall(String)=\"";
    // Uses exactly the permitted number of references, so an off-by-one in the count would show.
    // Each ${v} shrinks to one dot, which makes the result's length equal to the count.
    for (int i = 0; i < ConfReader::MAX_REFERENCES; ++i) {
        text += "${v}";
    }
    text += "\"{}";
    ReaderFixture f;
    f.reader().loadText(text, "main.conf");
    std::string value;
    EXPECT_EQ(f.reader().getValue("all", "String", value), ConfReader::OK);
    EXPECT_EQ(value, std::string(ConfReader::MAX_REFERENCES, '.'));
}

TEST(ReferenceLog, LinesOfAnExpansion) {
    ReaderFixture f;
    f.reader().loadText(kConf, "main.conf");
    // Removes the lines logged by creation and loading, since the comparison below covers the
    // whole log in order.
    f.log().clear();
    std::string value;
    f.reader().getValue("full", "String", value);
    f.reader().getValue("missing", "String", value);
    f.reader().getValue("novalue", "String", value);
    // The reference line shows /opt/app as stored, while the final value has the added slash.
    // Failed lookups end with their reason and log no final value.
    EXPECT_EQ(f.debugTexts(), (std::vector<std::string>{
                                  "ConfReader: Getting String full...",
                                  "ConfReader: Got raw value \"${base}bin/${name}\".",
                                  "ConfReader: Reference \"base\" = \"/opt/app\".",
                                  "ConfReader: Reference \"name\" = \"vexaro\".",
                                  "ConfReader: Got final value \"/opt/app/bin/vexaro\".",
                                  "ConfReader: Getting String missing...",
                                  "ConfReader: Got raw value \"x${nope}y\".",
                                  "ConfReader: Found, but reference inside value was not.",
                                  "ConfReader: Getting String novalue...",
                                  "ConfReader: Got raw value \"${untyped}\".",
                                  "ConfReader: Found, but reference inside value didn't have a value.",
                              }));
}

}  // namespace
