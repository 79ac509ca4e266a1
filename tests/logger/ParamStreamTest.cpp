/*
 * Checks the text that ParamStream builds from a message's parameters and how
 * LogCommons::substitute puts it into a message. Values go in with <<, and str() returns them in
 * order, each as a letter (s for text, n for numbers), the value and the byte 0x1A. As that byte
 * marks the end of a parameter, the tests follow what becomes of it inside a value. Most
 * expectations are whole encoded strings built with the shared SEP.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "logger/handle/LogCommons.h"
#include "logger/handle/ParamStream.h"

using Vexaro::LogCommons;
using Vexaro::ParamStream;

namespace {

// The stream is built by a callable, so it comes into being only when the loop reaches its case.
// Some builders hold references to locals of the test, so they must run before it returns.
struct EncodingCase {
    const char* name;
    std::function<ParamStream()> build;
    std::string expected;
};

// A std::string rather than a literal, because "s" + SEP needs one operand of class type.
const std::string SEP = "\x1A";

}  // namespace

TEST(ParamStream, EncodesEachParameterAsLetterValueAndSeparator) {
    const std::string withSep = "ab\x1A";
    // The variable gives the null pointer the type const char*, so it is streamed as a C text.
    const char* nullText = nullptr;
    const EncodingCase cases[] = {
        {"text and number", [] { return ParamStream::create() << std::string("abc") << 42; },
         "sabc" + SEP + "n42" + SEP},
        {"no parameters", [] { return ParamStream::create(); }, ""},
        {"empty string", [] { return ParamStream::create() << std::string(); }, "s" + SEP},
        {"empty C text", [] { return ParamStream::create() << ""; }, "s" + SEP},
        {"null C text is an empty text", [&] { return ParamStream::create() << nullText; }, "s" + SEP},
        {"string ending in separator gets no second one", [&] { return ParamStream::create() << withSep; },
         "sab" + SEP},
        {"C text ending in separator gets no second one",
         [&] { return ParamStream::create() << withSep.c_str(); }, "sab" + SEP},
        {"separator alone", [] { return ParamStream::create() << std::string(SEP); }, "s" + SEP},
        {"signed then unsigned", [] { return ParamStream::create() << -5 << 4294967295u; },
         "n-5" + SEP + "n4294967295" + SEP},
        {"extreme ints", [] { return ParamStream::create() << INT_MIN << INT_MAX << 0u; },
         "n-2147483648" + SEP + "n2147483647" + SEP + "n0" + SEP},
        {"long values are not cut to 32 bits",
         [] { return ParamStream::create() << 5000000000L << 18446744073709551615UL; },
         "n5000000000" + SEP + "n18446744073709551615" + SEP},
        {"nested stream keeps order",
         [] { return ParamStream::create() << "a" << (ParamStream::create() << 1 << "b") << 2; },
         "sa" + SEP + "n1" + SEP + "sb" + SEP + "n2" + SEP},
        {"empty stream adds nothing", [] { return ParamStream::create() << "a" << ParamStream::create(); },
         "sa" + SEP},
        {"inner separator of a string becomes a blank",
         [] {
             // The literal is split because a hex escape takes in every hex digit after it:
             // unsplit, the b would become part of the escape.
             return ParamStream::create() << std::string(
                                                 "a\x1A"
                                                 "b")
                                          << 7;
         },
         "sa b" + SEP + "n7" + SEP},
        {"inner separator of a C text becomes a blank, the trailing one stays",
         [] {
             // Only the very last byte counts as the parameter's own end. The separators after a
             // and b turn into blanks, which gives "a b " and then one separator.
             return ParamStream::create() << "a\x1A"
                                             "b\x1A\x1A";
         },
         "sa b " + SEP},
        {"record separator becomes a blank", [] { return ParamStream::create() << "x\x1Cy\x1C"; },
         "sx y " + SEP},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.build().str(), c.expected) << c.name;
    }
}

TEST(ParamStream, AppendingItselfDoublesItsParameters) {
    ParamStream p = ParamStream::create() << "a" << 1;
    // Source and target are the same object, so exactly the content from before the call must be
    // added, once.
    p << p;
    EXPECT_EQ(p.str(), "sa" + SEP + "n1" + SEP + "sa" + SEP + "n1" + SEP);
}

TEST(ParamStream, CopiesAreIndependent) {
    ParamStream a = ParamStream::create() << "a";
    ParamStream b(a);
    b << 2;
    EXPECT_EQ(a.str(), "sa" + SEP);
    EXPECT_EQ(b.str(), "sa" + SEP + "n2" + SEP);
}

// A hostile value must not shift the parameters after it when a message text
// is filled in.
TEST(ParamStream, HostileTextCannotShiftLaterParameters) {
    // Left as it is, the inner separator would end the first parameter at "evil" and offer 666 to
    // %i. Blanked, the whole value stays one parameter and %i gets the 5.
    const ParamStream p = ParamStream::create() << "evil\x1An666\x1A"
                                                   "x"
                                                << 5;
    std::string text = "%s=%i";
    LogCommons::substitute(text, p.str());
    EXPECT_EQ(text, "evil n666 x=5");
}

// A text from outside (a job argument, a distributed file) may be megabytes
// long: every text parameter is cut at 4 KiB, never inside a UTF-8 sequence,
// and says how long it was. A path (at most 4,095 bytes) stays whole.
TEST(ParamStream, LongTextsAreCutAndSayTheirLength) {
    const std::string path(4095, 'p');
    const std::string limit(ParamStream::MAX_TEXT_LENGTH, 'q');
    // kept leaves out the type letter and the separator, so it serves for both the encoding and
    // the substituted text.
    struct Case {
        const char* what;
        std::string value;
        std::string kept;
    };
    // The note gives the byte length before the cut. With 4095 u's and a two-byte character, byte
    // 4096 would be half a character, so the cut moves back to 4095; the note says 4095 + 2 + 9 =
    // 4106. With 4094 e's the same character ends exactly at 4096 and stays.
    const Case cases[] = {
        {"the longest path", path, path},
        {"exactly the limit", limit, limit},
        {"one byte over", limit + "r", limit + " [... 4097 bytes]"},
        {"eight mebibytes", std::string(8u << 20, 'h'), std::string(4096, 'h') + " [... 8388608 bytes]"},
        {"a two-byte sequence across the cut", std::string(4095, 'u') + "\xC3\xA9" + std::string(9, 'v'),
         std::string(4095, 'u') + " [... 4106 bytes]"},
        {"a three-byte sequence across the cut", std::string(4094, 'e') + "\xE2\x82\xAC" + "tail",
         std::string(4094, 'e') + " [... 4101 bytes]"},
        {"a sequence that ends at the cut", std::string(4094, 'e') + "\xC3\xA9" + "tail",
         std::string(4094, 'e') + "\xC3\xA9 [... 4100 bytes]"},
        {"separators before the cut and at its end",
         "a\x1A\x1C" + std::string(4092, 'b') + "\x1A" + std::string(100, 'c'),
         "a  " + std::string(4092, 'b') + "  [... 4196 bytes]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 7 shows that a cut text still ends in its separator and leaves the next parameter
        // intact.
        EXPECT_EQ((ParamStream::create() << c.value << 7).str(), "s" + c.kept + SEP + "n7" + SEP);
        EXPECT_EQ((ParamStream::create() << c.value.c_str() << 7).str(), "s" + c.kept + SEP + "n7" + SEP);
        std::string text = "%s=%i";
        LogCommons::substitute(text, (ParamStream::create() << c.value << 7).str());
        EXPECT_EQ(text, c.kept + "=7");
    }
}
