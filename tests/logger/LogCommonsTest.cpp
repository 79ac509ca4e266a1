/*
 * Checks how LogCommons turns a log record into one line of text and back, fills the directives of
 * a message text from a parameter string, escapes control characters and maps module numbers to
 * names. Expected lines are spelled out field by field with line(), while debugRecord() and
 * logRecord() build the records to send or to compare with. What serialized() writes goes back
 * through parse(), and expectSameRecord() compares the two records. The tests share nothing but
 * the constant FS, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>

#include "logger/handle/LogCommons.h"

using Vexaro::LogCommons;
using Vexaro::LogRecord;

namespace {

// A std::string rather than a literal, so that "Vexaro" + FS compiles as a concatenation.
const std::string FS = "\x1C";

// Joins fields, each followed by the record separator.
std::string line(std::initializer_list<std::string> fields) {
    // The last field gets a separator too, and an empty field shows as two separators in a row. A
    // line that must end without one is put together by hand with + FS +.
    std::string out;
    for (const auto& f : fields) out += f + FS;
    return out;
}

// Leaves severity and messageId as LogRecord sets them, since a debug line carries neither.
LogRecord debugRecord(int source, int module, int time, int level, std::string text, std::uint32_t thread) {
    LogRecord r;
    r.kind = LogRecord::KIND_DEBUG;
    r.sourceId = source;
    r.module = module;
    r.time.set(time);
    r.debugLevel = level;
    r.text = std::move(text);
    r.threadId = thread;
    return r;
}

// The parameters stand in the order of the fields on the line, so a case can be read against its
// expected line from left to right. debugLevel keeps its default.
LogRecord logRecord(int source, int module, int time, int severity, std::string text, std::uint32_t thread,
                    int messageId) {
    LogRecord r;
    r.kind = LogRecord::KIND_LOG;
    r.sourceId = source;
    r.module = module;
    r.time.set(time);
    r.severity = severity;
    r.text = std::move(text);
    r.threadId = thread;
    r.messageId = messageId;
    return r;
}

std::string serialized(const LogRecord& r) {
    // Starts out filled, so a serialize() that appended instead of replacing would fail each
    // comparison made through this helper.
    std::string out = "old content";
    LogCommons::serialize(r, out);
    return out;
}

// Compares only what the wanted kind carries on its line: severity and message id for a log
// record, the level for a debug record. The field of the other kind is not looked at, because
// parse() leaves it as it was.
void expectSameRecord(const LogRecord& got, const LogRecord& want, const std::string& what) {
    EXPECT_EQ(got.kind, want.kind) << what;
    EXPECT_EQ(got.sourceId, want.sourceId) << what;
    EXPECT_EQ(got.module, want.module) << what;
    EXPECT_EQ(got.time.getSeconds(), want.time.getSeconds()) << what;
    if (want.kind == LogRecord::KIND_LOG) {
        EXPECT_EQ(got.severity, want.severity) << what;
        EXPECT_EQ(got.messageId, want.messageId) << what;
    } else {
        EXPECT_EQ(got.debugLevel, want.debugLevel) << what;
        // A debug line has no message id field, so the parsed record must say NO_MESSAGE whatever
        // want holds.
        EXPECT_EQ(got.messageId, LogRecord::NO_MESSAGE) << what;
    }
    EXPECT_EQ(got.text, want.text) << what;
    EXPECT_EQ(got.threadId, want.threadId) << what;
}

}  // namespace

TEST(RecordLine, WritesEveryFieldFollowedByTheSeparator) {
    struct Case {
        const char* name;
        LogRecord record;
        std::string expected;
    };
    // The expected bytes are written by hand and not taken from parse(), so an error that both
    // directions share cannot hide here. Thread ids are unsigned in the record but signed on the
    // line: 0x80000000 is 2147483648, and less 2^32 that is -2147483648; 4294967295 becomes -1 in
    // the same way.
    const Case cases[] = {
        {"debug", debugRecord(1, 0, 0, 3, "x", 7), line({"Vexaro", "DEBUG", "1", "0", "0", "3", "x", "7"})},
        {"log with a parameter", logRecord(1, 5, 100, 2, "sx\x1A", 7, 14),
         line({"Vexaro", "LOG", "1", "5", "100", "2", "sx\x1A", "7", "14"})},
        {"log without parameters", logRecord(1, 3, 1700000000, 0, "", 12, 21),
         line({"Vexaro", "LOG", "1", "3", "1700000000", "0", "", "12", "21"})},
        {"negative numbers keep their sign", logRecord(-1, -4, 5, -2, "t", 1, -9),
         line({"Vexaro", "LOG", "-1", "-4", "5", "-2", "t", "1", "-9"})},
        {"extremes", logRecord(INT_MIN, INT_MAX, INT_MAX, INT_MIN, "t", 0, INT_MAX),
         line({"Vexaro", "LOG", "-2147483648", "2147483647", "2147483647", "-2147483648", "t", "0",
               "2147483647"})},
        {"thread id of 2^31 or more is written signed", debugRecord(1, 0, 0, 1, "", 0x80000000u),
         line({"Vexaro", "DEBUG", "1", "0", "0", "1", "", "-2147483648"})},
        {"thread id 4294967295", debugRecord(1, 0, 0, 1, "", 4294967295u),
         line({"Vexaro", "DEBUG", "1", "0", "0", "1", "", "-1"})},
        {"record separator in a debug text goes out as a blank",
         debugRecord(1, 0, 0, 3,
                     "a\x1C"
                     "b\x1C",
                     7),
         line({"Vexaro", "DEBUG", "1", "0", "0", "3", "a b ", "7"})},
        {"record separator in a log text goes out as a blank", logRecord(1, 0, 0, 2, "s\x1C\x1A", 7, 3),
         line({"Vexaro", "LOG", "1", "0", "0", "2", "s \x1A", "7", "3"})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialized(c.record), c.expected) << c.name;
    }
}

TEST(RecordLine, RoundTripsEveryRecord) {
    // No text here holds the record separator, because it comes back as a blank and would not
    // compare equal. The text with a zero byte needs its explicit length of 9 (4 + 1 + 4); without
    // it the string would end at "with".
    const LogRecord records[] = {
        debugRecord(1, 0, 0, 3, "x", 7),
        debugRecord(1, 2, 2147483647, 5, "LoggerUnit: Created logger for the Core module.", 1),
        debugRecord(3, -7, 123, -1, "", 0xFFFFFFFFu),
        debugRecord(1, 0, 0, 0, std::string("with\0zero", 9), 0x80000001u),
        logRecord(1, 5, 100, 2, "sx\x1A", 7, 14),
        logRecord(2, 64, 1, 4, "sa\x1An-1\x1As\x1A", 99, 99999),
        logRecord(INT_MIN, INT_MAX, INT_MIN, INT_MAX, "", 1, INT_MIN),
    };
    for (const auto& r : records) {
        const std::string text = serialized(r);
        LogRecord back;
        ASSERT_TRUE(LogCommons::parse(text, back)) << text;
        expectSameRecord(back, r, text);
    }
}

// A record whose text carried the separator arrives whole: only the separator
// became a blank, every later field kept its value.
TEST(RecordLine, TextWithSeparatorCannotShiftTheFieldsAfterIt) {
    // The literal is split after each \x1C because a hex escape takes in all hex digits that
    // follow, so "\x1C2" would be read as a single character. Had the separators gone out as they
    // are, the text would read back as "s1", the thread id as 2 and the message id as 3 instead of
    // 77 and 14.
    const LogRecord sent = logRecord(1, 3, 50, 2,
                                     "s1\x1C"
                                     "2\x1C"
                                     "3\x1A",
                                     77, 14);
    LogRecord back;
    ASSERT_TRUE(LogCommons::parse(serialized(sent), back));
    EXPECT_EQ(back.text, "s1 2 3\x1A");
    EXPECT_EQ(back.threadId, 77u);
    EXPECT_EQ(back.messageId, 14);
}

TEST(RecordLine, RejectsLinesWithoutTagAndKind) {
    // Tag and kind must match exactly: another case, a blank before or after, an empty field
    // between them or a separator in front of the tag each make the line invalid.
    const std::string rejected[] = {
        "",
        FS,
        "Vexaro",
        "Vexaro" + FS,
        line({"vexaro", "LOG", "1"}),
        line({"Vexaro ", "LOG", "1"}),
        line({" Vexaro", "LOG", "1"}),
        line({"VEXARO", "DEBUG", "1"}),
        line({"Vexaro", "INFO", "1"}),
        line({"Vexaro", "log", "1"}),
        line({"Vexaro", "LOG ", "1"}),
        line({"Vexaro", "", "LOG"}),
        "VexaroLOG" + FS,
        FS + line({"Vexaro", "LOG"}),
        "Vexaro\x1B"
        "LOG\x1B",
    };
    for (const auto& text : rejected) {
        LogRecord r;
        EXPECT_FALSE(LogCommons::parse(text, r)) << text;
    }
}

TEST(RecordLine, ReadsShortAndForeignLinesAsWritten) {
    struct Case {
        const char* name;
        std::string line;
        LogRecord expected;
    };
    // Missing fields read as zero or empty text. Numbers are read as signed 32-bit values and
    // clamped, and only then does the thread id become unsigned: "4294967295" stops at 0x7FFFFFFF,
    // while "-1" gives 0xFFFFFFFF. In the cut text, "a" stays the text, "b" is read as thread id
    // 0, and "7" lies past the last field of a debug line.
    const Case cases[] = {
        {"tag and kind only", "Vexaro" + FS + "LOG", logRecord(0, 0, 0, 0, "", 0, 0)},
        {"debug tag and kind only", line({"Vexaro", "DEBUG"}), debugRecord(0, 0, 0, 0, "", 0)},
        {"last field without separator", "Vexaro" + FS + "LOG" + FS + "4" + FS + "6",
         logRecord(4, 6, 0, 0, "", 0, 0)},
        {"text cut at a separator, the rest read as the next fields",
         line({"Vexaro", "DEBUG", "1", "0", "0", "3", "a", "b", "7"}), debugRecord(1, 0, 0, 3, "a", 0)},
        {"fields after the last one are ignored",
         line({"Vexaro", "LOG", "1", "2", "3", "4", "t", "5", "6", "7", "8"}),
         logRecord(1, 2, 3, 4, "t", 5, 6)},
        {"numbers read as atoi reads them",
         line({"Vexaro", "LOG", " 12", "+7", "-3x", "x9", "\t", "\n\v\f\r 8", "0042"}),
         logRecord(12, 7, -3, 0, "\t", 8, 42)},
        {"sign without digits and blank after the sign",
         line({"Vexaro", "LOG", "-", "- 5", "+", "+-1", "", "", ""}), logRecord(0, 0, 0, 0, "", 0, 0)},
        {"numbers beyond 32 bits saturate",
         line({"Vexaro", "LOG", "2147483648", "-2147483649", "99999999999999999999999",
               "-99999999999999999999", "", "4294967295", "2147483647"}),
         logRecord(INT_MAX, INT_MIN, INT_MAX, INT_MIN, "", 0x7FFFFFFFu, INT_MAX)},
        {"a time before 1970 reads as 1970", line({"Vexaro", "DEBUG", "1", "0", "-5", "1", "", "1"}),
         debugRecord(1, 0, 0, 1, "", 1)},
        {"a negative thread id is the unsigned 32-bit value",
         line({"Vexaro", "DEBUG", "1", "0", "0", "1", "", "-1"}), debugRecord(1, 0, 0, 1, "", 0xFFFFFFFFu)},
        {"bytes of every value in the text",
         line({"Vexaro", "DEBUG", "1", "0", "0", "1", "\x01\x7F\x80\xFF\x1A", "2"}),
         debugRecord(1, 0, 0, 1, "\x01\x7F\x80\xFF\x1A", 2)},
    };
    for (const auto& c : cases) {
        LogRecord back;
        ASSERT_TRUE(LogCommons::parse(c.line, back)) << c.name;
        expectSameRecord(back, c.expected, c.name);
    }
}

TEST(RecordLine, ParseLeavesTheFieldOfTheOtherKindAlone) {
    // One record goes through both calls. The debug line sets the level to 2 and leaves severity
    // 3; the log line then sets severity to 1 and leaves level 2. Code that reuses a record must
    // therefore look at kind before it reads either field.
    LogRecord r;
    r.severity = 3;
    r.debugLevel = 4;
    ASSERT_TRUE(LogCommons::parse(line({"Vexaro", "DEBUG", "1", "0", "0", "2", "x", "7"}), r));
    EXPECT_EQ(r.debugLevel, 2);
    EXPECT_EQ(r.severity, 3);
    ASSERT_TRUE(LogCommons::parse(line({"Vexaro", "LOG", "1", "0", "0", "1", "x", "7", "9"}), r));
    EXPECT_EQ(r.severity, 1);
    EXPECT_EQ(r.debugLevel, 2);
}

// Every cut of a valid line and random bytes behind a valid head must parse
// without reading out of bounds (the sanitizer builds watch this).
TEST(RecordLine, NeverFailsOnTruncatedOrGarbledLines) {
    const std::string full = line({"Vexaro", "LOG", "1", "5", "100", "2", "sx\x1A", "7", "14"});
    for (std::size_t n = 0; n <= full.size(); ++n) {
        LogRecord r;
        const bool ok = LogCommons::parse(full.substr(0, n), r);
        // The shortest valid line is 6 + 1 + 3 = 10 bytes, so cuts of 0 to 9 bytes fail and longer
        // ones parse. The kind needs no separator behind it.
        EXPECT_EQ(ok, n >= std::string("Vexaro" + FS + "LOG").size()) << n;
    }
    // The fixed seed repeats the same input on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 64);
    const std::string heads[] = {"", "Vexaro" + FS, "Vexaro" + FS + "LOG" + FS, "Vexaro" + FS + "DEBUG" + FS};
    for (int round = 0; round < 2000; ++round) {
        // Each head gets 500 of the 2000 rounds, so the garbage starts at the tag, at the kind, or
        // in the fields of either kind.
        std::string text = heads[round % 4];
        const int n = length(random);
        for (int i = 0; i < n; ++i) {
            const int b = byte(random);
            // Turns the 52 byte values divisible by 5 into separators, about one byte in five.
            // Left to chance it would be one in 256, and few lines would have several fields to
            // read.
            text += static_cast<char>(b % 5 == 0 ? 0x1C : b);
        }
        LogRecord r;
        const bool ok = LogCommons::parse(text, r);
        // Random bytes may or may not make a valid line, so only a successful parse is checked
        // further.
        if (ok) {
            EXPECT_TRUE(r.kind == LogRecord::KIND_LOG || r.kind == LogRecord::KIND_DEBUG);
        }
    }
}

TEST(Substitute, FillsDirectivesInOrder) {
    // Ends each parameter in the string; the letter in front of the value gives its type, s for
    // text and n for a number.
    const std::string A = "\x1A";
    const std::string M = "<\?\?\?>";
    struct Case {
        std::string text;
        std::string params;
        std::string expected;
    };
    // A parameter that does not fit its directive is still used up, but shown between backslashes:
    // "%i" with "sword" gives \word\, and an empty entry gives two backslashes. "%%" takes no
    // parameter, a missing end mark after the last one does no harm, and unused ones are dropped.
    // Inserted text is not searched again, so a parameter "%i" stays as it is.
    const Case cases[] = {
        {"Message %s has now been ignored %i times.", "sK" + A + "n3" + A,
         "Message K has now been ignored 3 times."},
        {"Message %s has now been ignored %i times.", "",
         "Message " + M + " has now been ignored " + M + " times."},
        {"no directives", "sunused" + A, "no directives"},
        {"", "sx" + A, ""},
        {"%d", "n5" + A, "\\5\\"},
        {"%p", "sx" + A, "\\x\\"},
        {"%f", "n-1" + A, "-1"},
        {"%i", "sword" + A, "\\word\\"},
        {"%s", "n5" + A, "\\5\\"},
        {"%q then %s", "sa" + A + "sb" + A, "\\a\\ then b"},
        {"100%%", "", "100%"},
        {"%%%s%%", "sX" + A, "%X%"},
        {"%%s", "sX" + A, "%s"},
        {"%", "sX" + A, M},
        {"ab%", "", "ab" + M},
        {"%s %s", "sv" + A, "v " + M},
        {"%zX", "", M + "X"},
        {"%s|%s", A + "sb" + A, "\\\\|b"},
        {"%s", "sA" + A + "sB" + A, "A"},
        {"%s", "sabc", "abc"},
        {"%s%s", "s" + A + "s" + A, ""},
        {"%s%i%s", "sa" + A + A + "sc" + A, "a\\\\c"},
        {"<%s>", "s%i" + A + "n1" + A, "<%i>"},
    };
    for (const auto& c : cases) {
        // substitute() changes its argument in place, so it works on a copy and c.text remains for
        // the failure message.
        std::string text = c.text;
        LogCommons::substitute(text, c.params);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

// For a printed line the parameters' control characters are escaped; the
// text's own stay, and so do backslashes and bytes above 0x7F.
TEST(Substitute, EscapesTheParametersOfAPrintedLine) {
    const std::string A = "\x1A";
    struct Case {
        std::string text;
        std::string params;
        std::string expected;
    };
    // An unescaped line feed in the first case would start a second printed line reading "CRITICAL
    // y". The zero byte is added as std::string(1, '\0') because a literal would end there.
    const Case cases[] = {
        {"File \"%s\" is damaged.", "sx\nCRITICAL y\ny\x1B.dat" + A,
         "File \"x\\nCRITICAL y\\ny\\x1B.dat\" is damaged."},
        {"%s", "s\r\t" + std::string(1, '\0') + "\x1F\x7F " + A, "\\r\\t\\x00\\x1F\\x7F "},
        {"%s", "sC:\\data\\new\\caf\xC3\xA9" + A, "C:\\data\\new\\caf\xC3\xA9"},
        {"%i: %s", "sa\nb" + A + "sc" + A, "\\a\\nb\\: c"},  // the wrong type, escaped all the same
        {"Own\tline\r\n%s", "s\n" + A, "Own\tline\r\n\\n"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        LogCommons::substituteEscaped(text, c.params);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

// Every byte below 0x20 and 0x7F is escaped wherever it stands in a text of
// any length; every other byte (0x80 to 0xFF too) stays.
TEST(Escape, EveryControlCharacterAndNothingElse) {
    std::string others;
    // The counter is an int because an unsigned char could never pass 0xFF and the loop would not
    // end. The result holds 223 bytes, 0x20 to 0xFF without 0x7F.
    for (int b = 0x20; b <= 0xFF; ++b) {
        if (b != 0x7F) others += static_cast<char>(b);
    }
    EXPECT_EQ(LogCommons::escaped(others), others);
    const struct {
        char c;
        const char* shown;
    } controls[] = {{'\0', "\\x00"}, {'\x01', "\\x01"}, {'\t', "\\t"}, {'\n', "\\n"},
                    {'\r', "\\r"},  {'\x1B', "\\x1B"}, {'\x1F', "\\x1F"}, {'\x7F', "\\x7F"}};
    for (std::size_t length = 1; length <= 20; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const auto& control : controls) {
                // The start is at most 98 and the length at most 20, well inside the 223 bytes, so
                // the piece always has its full length and text[at] exists.
                std::string text = others.substr(at * 7 % 100, length);
                text[at] = control.c;
                // With the control character in last place, at + 1 equals the size, for which
                // substr() returns an empty string.
                const std::string expected = text.substr(0, at) + control.shown + text.substr(at + 1);
                EXPECT_EQ(LogCommons::escaped(text), expected) << length << " " << at;
            }
        }
    }
}

TEST(ModuleTable, NamesAndNumbers) {
    const std::pair<int, const char*> names[] = {
        {0, "Core"},         {1, "Configuration"},
        {2, "Logger"},       {3, "Protocol"},
        {4, "Time"},         {5, "Cron"},
        {6, "IPC"},          {7, "ExecInfo"},
        {8, "<<Unknown>>"},  {11, "<<Unknown>>"},
        {57, "<<Unknown>>"}, {64, "<<Unknown>>"},
        {-1, "<<Unknown>>"}, {INT_MIN, "<<Unknown>>"},
    };
    for (const auto& [number, name] : names) EXPECT_EQ(LogCommons::moduleName(number), name) << number;

    // Case is ignored, but the whole name must match, blanks included. "log" is a second name for
    // module 2, and whatever is not found gives 64, a number that moduleName() shows as unknown.
    const std::pair<const char*, int> lookups[] = {
        {"Core", 0},          {"core", 0},     {"CORE", 0},
        {"configuration", 1}, {"Logger", 2},   {"log", 2},
        {"LOG", 2},           {"protocol", 3}, {"Time", 4},
        {"cron", 5},          {"IPC", 6},      {"execinfo", 7},
        {"ExecInfo", 7},      {"", 64},        {" core", 64},
        {"core ", 64},        {"Kern", 64},    {"<<Unknown>>", 64},
        {"cor", 64},          {"logs", 64},
    };
    for (const auto& [name, number] : lookups) EXPECT_EQ(LogCommons::moduleFromName(name), number) << name;
}
