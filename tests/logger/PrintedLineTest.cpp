/*
 * Checks how a log record becomes a printed line, from the small helpers for severity names, ids
 * and raw parameters up to LogCommons::formatLine, which joins such parts. The record function
 * supplies records with a fixed source, thread and time, and each test changes what it is about.
 * Expected time stamps come from the record's own time, so the results do not depend on the local
 * zone of the machine.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/TimeZoneInfo.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LogRecord.h"

using namespace Vexaro;

namespace {

// The match is exact, without trimming or folding case. NONE and NOTHING share 5, and a name that
// is not known gives 6, even "5", since digits are not read as a number.
TEST(SeverityNamesTest, OnlyTheExactUpperCaseNamesAreKnown) {
    const struct {
        const char* name;
        int number;
    } cases[] = {
        {"NOTICE", 0}, {"WARNING", 1}, {"ERROR", 2},   {"CRITICAL", 3}, {"FATAL", 4},
        {"NONE", 5},   {"NOTHING", 5}, {"warning", 6}, {"Error", 6},    {" ERROR", 6},
        {"ERROR ", 6}, {"", 6},        {"DEBUG", 6},   {"5", 6},
    };
    for (const auto& c : cases) EXPECT_EQ(LogCommons::severityFromName(c.name), c.number) << c.name;
}

// Names and numbers map both ways only for 0 to 4: NONE gives 5, but 5 gives an empty name.
TEST(SeverityNamesTest, NumbersOutsideZeroToFourHaveNoName) {
    const char* names[] = {"NOTICE", "WARNING", "ERROR", "CRITICAL", "FATAL"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(LogCommons::severityName(i), names[i]);
        EXPECT_EQ(LogCommons::severityFromName(LogCommons::severityName(i)), i);
    }
    for (int n : {-1, 5, 6, 7, 99999}) EXPECT_EQ(LogCommons::severityName(n), "") << n;
}

// Message 99999 stands for no message: three blanks replace the point and two digits, so "(3.00)
// " is as wide as "(1.05.14)". 99998 is still printed as a number. The source gets no leading
// zero.
TEST(IdTextTest, ModuleAndMessageGetTwoDigitsAndNoMessageKeepsTheWidth) {
    const struct {
        int source, module, message;
        const char* text;
    } cases[] = {
        {1, 5, 14, "(1.05.14)"},  {1, 12, 100, "(1.12.100)"}, {3, 0, 99999, "(3.00)   "},
        {1, 2, 3, "(1.02.03)"},   {1, 5, 0, "(1.05.00)"},     {12, 57, 99998, "(12.57.99998)"},
        {1, 5, -1, "(1.05.-1)"},  // compared unsigned, so no leading 0
        {-2, 5, 9, "(-2.05.09)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogCommons::idText(c.source, c.module, c.message), c.text) << c.text;
    }
}

// In the first case the leading s is dropped, the separator after abc becomes two blanks and
// swallows the n, and 42 ends in two more blanks. The byte 0x1B works the same way, hiding the x
// in the fifth case.
TEST(RawParametersTest, SeparatorsShowAsTwoBlanksAndHideTheNextTypeLetter) {
    const struct {
        std::string encoded;
        std::string shown;
    } cases[] = {
        {"sabc\x1An42\x1A", "abc  42  "},
        {"", ""},
        {"s", ""},
        {"s\x1A", "  "},
        {"sa\x1Bxb", "a  b"},
        {"n-5\x1An4294967295\x1A", "-5  4294967295  "},
    };
    for (const auto& c : cases) EXPECT_EQ(LogCommons::rawParameters(c.encoded), c.shown) << c.shown;
}

// severityOrLevel goes into the severity of a log record and into the debug level of any other
// kind. The message argument counts only for log records.
LogRecord record(std::uint8_t kind, int severityOrLevel, int module, int message, std::string text) {
    LogRecord r;
    r.kind = kind;
    r.sourceId = 1;
    r.module = module;
    r.time.set(1'704'462'301);
    if (kind == LogRecord::KIND_LOG) {
        r.severity = severityOrLevel;
        r.messageId = message;
    } else {
        r.debugLevel = severityOrLevel;
        // Without a message number the id prints as "(1.05)" and blanks.
        r.messageId = LogRecord::NO_MESSAGE;
    }
    r.text = std::move(text);
    r.threadId = 1234;
    return r;
}

TEST(PrintedLineTest, BothFormsOfEveryKindOfRecord) {
    const std::uint8_t LOG = LogRecord::KIND_LOG;
    const std::uint8_t DEBUG = LogRecord::KIND_DEBUG;
    // The name is padded to eight characters and followed by a blank, so "ERROR" takes nine
    // places; "debug-12345678" is longer and is not cut. The short form starts with the severity
    // number, or with 9 for a debug record whatever its level.
    const struct {
        LogRecord rec;
        // Matters for log records only: the debug record with false here still prints its own
        // text.
        bool found;
        std::string head;  // the time-stamped form up to its time stamp
        std::string tail;  // what follows the time stamp
        std::string shortForm;
    } cases[] = {
        {record(LOG, 2, 5, 14, "T"), true, "ERROR    ", " (1.05.14) 1234: T", "2(1.05.14) 1234: T"},
        {record(LOG, 1, 5, 14, "T"), true, "WARNING  ", " (1.05.14) 1234: T", "1(1.05.14) 1234: T"},
        {record(LOG, 3, 5, 14, "T"), true, "CRITICAL ", " (1.05.14) 1234: T", "3(1.05.14) 1234: T"},
        {record(LOG, 0, 0, 8, "Up."), true, "NOTICE   ", " (1.00.08) 1234: Up.", "0(1.00.08) 1234: Up."},
        {record(LOG, 4, 3, 15, ""), true, "FATAL    ", " (1.03.15) 1234: ", "4(1.03.15) 1234: "},
        // A number without a name pads the empty name.
        {record(LOG, 7, 5, 14, "T"), true, "         ", " (1.05.14) 1234: T", "7(1.05.14) 1234: T"},
        {record(LOG, -1, 5, 14, "T"), true, "         ", " (1.05.14) 1234: T", "-1(1.05.14) 1234: T"},
        {record(DEBUG, 3, 0, 0, "x y"), false, "debug-3  ", " (1.00)    1234: x y", "9(1.00)    1234: x y"},
        {record(DEBUG, 0, 12, 0, ""), true, "debug-0  ", " (1.12)    1234: ", "9(1.12)    1234: "},
        {record(DEBUG, 12345678, 2, 0, "t"), true, "debug-12345678 ", " (1.02)    1234: t",
         "9(1.02)    1234: t"},
        // Not in the catalogue: the raw parameters, when there are any.
        {record(LOG, 2, 5, 14, ""), false, "ERROR    ", " (1.05.14) 1234: (Message not found.)",
         "2(1.05.14) 1234: (Message not found.)"},
        {record(LOG, 2, 5, 14, "sabc\x1An42\x1A"), false, "ERROR    ",
         " (1.05.14) 1234: (Message not found.) Parameters: abc  42  ",
         "2(1.05.14) 1234: (Message not found.) Parameters: abc  42  "},
        // A text with "%" directives is printed as it stands.
        {record(DEBUG, 1, 2, 0, "100%s %i %%"), true, "debug-1  ", " (1.02)    1234: 100%s %i %%",
         "9(1.02)    1234: 100%s %i %%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortForm);
        // Taken from the same record that is printed, so only the layout around the stamp is
        // compared.
        const std::string stamp = c.rec.time.toString(false, false);
        EXPECT_EQ(LogCommons::formatLine(c.rec, true, c.found), c.head + stamp + c.tail);
        EXPECT_EQ(LogCommons::formatLine(c.rec, false, c.found), c.shortForm);
    }
}

// A debug text or a record's raw parameters print their control characters
// escaped, so that a word from outside cannot start a line of its own; a debug
// text's own line breaks (CR LF before "  >  ", or at its end) stay.
TEST(PrintedLineTest, ControlCharactersOfOutsideWordsAreEscaped) {
    const std::uint8_t LOG = LogRecord::KIND_LOG;
    const std::uint8_t DEBUG = LogRecord::KIND_DEBUG;
    // Has the shape of a stamped line, so a raw line break in front of it would make it look like
    // a separate record.
    const std::string forged = "CRITICAL 2026-12-14T05:00:00 (1.00.01) 2: Forged line";
    // A break stays raw only as CR LF directly before "  >  " with two blanks on each side, or as
    // the last CR LF of the text. So of two at the end the first is escaped, and a lone LF before
    // the mark is escaped too. Backslashes are not doubled and UTF-8 bytes pass unchanged.
    const struct {
        LogRecord rec;
        bool found;
        std::string text;  // what follows "1234: " in both forms
    } cases[] = {
        {record(DEBUG, 1, 3, 0, "Input file 'x\n" + forged + "\ny\x1B.dat' is corrupt"), true,
         "Input file 'x\\n" + forged + "\\ny\\x1B.dat' is corrupt"},
        // A trace: its own breaks stay, a break inside its message does not.
        {record(DEBUG, 1, 3, 0, "File: File does not exist. (Code: 60.2)\r\n  >  (a\r\n" + forged +
                                    ")\r\n  >  FileGZ.(45)"),
         true,
         "File: File does not exist. (Code: 60.2)\r\n  >  (a\\r\\n" + forged + ")\r\n  >  FileGZ.(45)"},
        {record(DEBUG, 1, 0, 0, "Logger is online.\r\n"), true, "Logger is online.\r\n"},
        {record(DEBUG, 1, 0, 0, "a\nb\rc\td\x01" + std::string(1, '\0') + "\x7F\r\n\r\n"), true,
         "a\\nb\\rc\\td\\x01\\x00\\x7F\\r\\n\r\n"},
        {record(DEBUG, 1, 0, 0, "\n  >  x\r\n >  y"), true, "\\n  >  x\\r\\n >  y"},
        {record(DEBUG, 1, 0, 0, "C:\\new\\x64\\caf\xC3\xA9"), true, "C:\\new\\x64\\caf\xC3\xA9"},
        {record(LOG, 2, 5, 14, "sa\nb\x1An4\x1A"), false, "(Message not found.) Parameters: a\\nb  4  "},
        // A found text is already filled with escaped parameters.
        {record(LOG, 2, 5, 14, "done"), true, "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string full = LogCommons::formatLine(c.rec, true, c.found);
        // The marker is seven characters long, so adding 7 to its position leaves just the text.
        // The first match is the thread id, which comes before any text.
        EXPECT_EQ(full.substr(full.find(" 1234: ") + 7), c.text);
        const std::string brief = LogCommons::formatLine(c.rec, false, c.found);
        EXPECT_EQ(brief.substr(brief.find(" 1234: ") + 7), c.text);
    }
}

// Records come many to the second, and the stamp of the last one is kept:
// a record of the same second shown in another zone must not get it.
TEST(PrintedLineTest, StampIsTheTimeOfEachRecordInItsOwnZone) {
    TimeZoneInfo five;
    five.parse("+05:00");
    TimeZoneInfo three;
    three.parse("-03:30");
    // The order of the rows matters. Neighbours share a second but differ in zone, or share a zone
    // but differ in second, so a stamp kept by only one of the two would show up as a wrong line.
    struct Case {
        std::int32_t seconds;
        const TimeZoneInfo* zone;  // null: the local zone
    } cases[] = {
        {1'704'462'301, nullptr},
        {1'704'462'301, &five},
        {1'704'462'301, nullptr},
        {1'704'462'301, &three},
        {1'704'462'302, &three},
        {1'704'462'301, &three},
        {0, nullptr},
    };
    for (const auto& c : cases) {
        LogRecord r = record(LogRecord::KIND_DEBUG, 1, 0, 0, "t");
        r.time.set(c.seconds);
        // A null zone leaves the one the new record came with.
        if (c.zone != nullptr) r.time.zone = *c.zone;
        const std::string stamp = r.time.toString(false, false);
        SCOPED_TRACE(stamp);
        EXPECT_EQ(LogCommons::formatLine(r, true, true), "debug-1  " + stamp + " (1.00)    1234: t");
    }
}

TEST(PrintedLineTest, ThreadIdsPrintSigned) {
    LogRecord r = record(LogRecord::KIND_DEBUG, 1, 0, 0, "t");
    // All 32 bits set read as -1 when taken as signed.
    r.threadId = 0xFFFFFFFFu;
    EXPECT_EQ(LogCommons::formatLine(r, false, true), "9(1.00)    -1: t");
}

}  // namespace
