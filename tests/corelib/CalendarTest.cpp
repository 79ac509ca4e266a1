/*
 * Checks the calendar arithmetic in both directions, from a millisecond count to date fields and
 * back, and the carrying of fields that are out of range. Expected values come from a table file
 * for the broad sweep and from hand-picked cases for the edges. Most comparisons go through one
 * text form, so a mismatch shows the date, time, week, weekday and day of the year together. Days
 * are numbered from 1 for 1 January 1900, so that midnight has the count 86400000, while count 0
 * stands for an unset time and reads as the same date. Tests that need the current time put a
 * simulated clock in place first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/Calendar.h"
#include "corelib/DateTime.h"
#include "corelib/DateTimeDetails.h"
#include "platform/Clock.h"

using namespace VexaroCorelib;
using Vexaro::Platform::ScopedClock;
using Vexaro::Platform::SimulatedClock;

namespace {

// One line of calendar.txt. The members stand in the order of the file's columns, and
// calendarTable reads them in that order.
struct Row {
    std::int64_t year, month, day, hour, minute, second, millisecond, count, weekday, yearDay, week;
};

// Written by data/calendar_oracle.py from Python's datetime.
std::vector<Row> calendarTable() {
    // A file that cannot be opened gives no rows and no error here; the size check in the table
    // test is what notices it.
    std::ifstream in(std::string(VEXARO_TEST_DATA_DIR) + "/calendar.txt");
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Row r{};
        fields >> r.year >> r.month >> r.day >> r.hour >> r.minute >> r.second >> r.millisecond >> r.count >>
            r.weekday >> r.yearDay >> r.week;
        // A line with fewer than eleven readable numbers, such as a blank one, leaves the stream
        // failed and is dropped, so no half-filled row gets into the comparison.
        if (fields) rows.push_back(r);
    }
    return rows;
}

// Reads the fields as they stand and does not normalize them, so month 13 would be printed as 13.
// Years are padded to four digits but may be longer. The casts make the arguments fit %lld on
// platforms where std::int64_t is long.
std::string dateText(const DateTimeDetails& d) {
    char text[80];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld wk%lld wd%lld yd%lld",
                  static_cast<long long>(d.year), static_cast<long long>(d.month),
                  static_cast<long long>(d.day), static_cast<long long>(d.hour),
                  static_cast<long long>(d.minute), static_cast<long long>(d.second),
                  static_cast<long long>(d.millisecond), static_cast<long long>(d.week),
                  static_cast<long long>(d.weekday), static_cast<long long>(d.yearDay));
    return text;
}

// Copies the row into DateTimeDetails so that both sides of a comparison are formatted by the same
// code. Week, weekday and day of the year come straight from the table and are not recomputed.
std::string rowText(const Row& r) {
    DateTimeDetails d;
    d.year = r.year;
    d.month = r.month;
    d.day = r.day;
    d.hour = r.hour;
    d.minute = r.minute;
    d.second = r.second;
    d.millisecond = r.millisecond;
    d.week = r.week;
    d.weekday = r.weekday;
    d.yearDay = r.yearDay;
    return dateText(d);
}

TEST(Calendar, CountsAndFieldsAgreeWithTheTable) {
    const std::vector<Row> rows = calendarTable();
    // Without this a missing or shortened file would let the loop below pass with little or
    // nothing checked.
    ASSERT_GT(rows.size(), 2000u);
    const TimeZone none;
    for (const Row& r : rows) {
        const DateTimeDetails fields(DateTime(r.count, none));
        EXPECT_EQ(dateText(fields), rowText(r)) << "count " << r.count;

        // Week, weekday and day of the year keep their defaults here: the count has to come from
        // the date and time alone.
        DateTimeDetails back;
        back.year = r.year;
        back.month = r.month;
        back.day = r.day;
        back.hour = r.hour;
        back.minute = r.minute;
        back.second = r.second;
        back.millisecond = r.millisecond;
        EXPECT_EQ(back.toMilliseconds(), r.count) << rowText(r);

        EXPECT_EQ(weekOfYear(r.year, r.month, r.day), r.week) << rowText(r);
        // Weekdays run from 0 for Monday. Day number 1, 1 January 1900, was a Monday and gives 0.
        EXPECT_EQ(weekdayOf(dayNumber(r.year, r.month, r.day)), r.weekday) << rowText(r);
        EXPECT_EQ(dayOfYear(r.year, r.month, r.day), r.yearDay) << rowText(r);
    }
}

// By day numbers, count 0 would fall on 31 December 1899, which is day 0. It is shown as the
// default date, 1 January 1900, instead.
TEST(Calendar, CountZeroIsTheUnsetTime) {
    const DateTimeDetails fields(DateTime(0, TimeZone()));
    EXPECT_EQ(dateText(fields), "1900-01-01 00:00:00.000 wk1 wd0 yd1");
    EXPECT_TRUE(fields.normalized);
    EXPECT_FALSE(fields.local);
}

TEST(Calendar, NegativeCountsAreReadUnsigned) {
    // -1 is the largest unsigned count: some 584 million years on.
    const DateTimeDetails fields(DateTime(-1, TimeZone()));
    // 2^64 milliseconds divided by about 31557 million per year is roughly 584.5 million years. A
    // signed reading would land before 1900.
    EXPECT_GT(fields.year, 584000000);
    EXPECT_EQ(fields.millisecond, 615);  // 2^64 - 1 = ...551615
    EXPECT_TRUE(fields.month >= 1 && fields.month <= 12);
}

TEST(Calendar, FreeFunctions) {
    struct Leap {
        std::int64_t year;
        bool leap;
    };
    for (const Leap& c : {Leap{1900, false}, Leap{2000, true}, Leap{2004, true}, Leap{2100, false},
                          Leap{2400, true}, Leap{2023, false}}) {
        EXPECT_EQ(isLeapYear(c.year), c.leap) << c.year;
    }
    EXPECT_EQ(daysInMonth(1900, 2), 28);
    EXPECT_EQ(daysInMonth(2000, 2), 29);
    EXPECT_EQ(daysInMonth(2001, 4), 30);
    // A month outside 1 to 12 is taken to have 31 days and is no error.
    EXPECT_EQ(daysInMonth(2001, 0), 31);
    EXPECT_EQ(daysInMonth(2001, 13), 31);
    EXPECT_EQ(leapDaysBefore(1900), 0);
    // Of the years 1900 to 1904 just 1904 is a leap year, because 1900 is a century not divisible
    // by 400. Up to 2000 there are 25.
    EXPECT_EQ(leapDaysBefore(1905), 1);
    EXPECT_EQ(leapDaysBefore(2001), 25);
    EXPECT_EQ(daysBeforeYear(1901), 365);
    EXPECT_EQ(dayNumber(1900, 1, 1), 1);
    EXPECT_EQ(dayNumber(1899, 12, 31), 0);
    // Months past December count 31 days.
    EXPECT_EQ(dayOfYear(2001, 14, 1), 365 + 31 + 1);
}

// Each case starts from fields marked as not normalized and compares the whole result, including
// the derived week, weekday and day of the year.
TEST(Calendar, NormalizeBringsFieldsIntoRange) {
    struct Case {
        const char* what;
        std::int64_t year, month, day, hour, minute, second, millisecond;
        const char* want;
    };
    // Months are settled before days. For month 15, day 0 of 2001, month 15 becomes March 2002 and
    // day 0 is the day before its first, 28 February 2002. For month 14, day -30 of 2003, the
    // month is February 2004, day 0 is 31 January and day -30 is 1 January. The order also decides
    // the cases around 1900: month 13 of 1899 is already January 1900 when the year is checked,
    // but hour 48 of 31 December 1899 is still in 1899 and gives the defaults.
    const Case cases[] = {
        {"hour 25 of New Year's Eve", 2001, 12, 31, 25, 0, 0, 0, "2002-01-01 01:00:00.000 wk1 wd1 yd1"},
        {"minute -1 of 1 March", 2001, 3, 1, 0, -1, 0, 0, "2001-02-28 23:59:00.000 wk9 wd2 yd59"},
        {"minute -1 of 1 March, leap year", 2000, 3, 1, 0, -1, 0, 0, "2000-02-29 23:59:00.000 wk9 wd1 yd60"},
        {"29 February 1900", 1900, 2, 29, 0, 0, 0, 0, "1900-03-01 00:00:00.000 wk9 wd3 yd60"},
        {"month 24", 2001, 24, 5, 0, 0, 0, 0, "2002-12-05 00:00:00.000 wk49 wd3 yd339"},
        {"month 0", 2001, 0, 5, 0, 0, 0, 0, "2000-12-05 00:00:00.000 wk49 wd1 yd340"},
        {"month -12", 2001, -12, 5, 0, 0, 0, 0, "1999-12-05 00:00:00.000 wk48 wd6 yd339"},
        {"month 15, day 0: the last of February", 2001, 15, 0, 0, 0, 0, 0,
         "2002-02-28 00:00:00.000 wk9 wd3 yd59"},
        {"month 14, day -30", 2003, 14, -30, 12, 0, 0, 0, "2004-01-01 12:00:00.000 wk1 wd3 yd1"},
        {"day 0 of January", 2001, 1, 0, 0, 0, 0, 0, "2000-12-31 00:00:00.000 wk52 wd6 yd366"},
        {"day 400", 2001, 1, 400, 0, 0, 0, 0, "2002-02-04 00:00:00.000 wk6 wd0 yd35"},
        {"milliseconds -1", 2001, 1, 1, 0, 0, 0, -1, "2000-12-31 23:59:59.999 wk52 wd6 yd366"},
        {"seconds 3600", 2001, 1, 1, 0, 0, 3600, 0, "2001-01-01 01:00:00.000 wk1 wd0 yd1"},
        // Large values are divided, never stepped through one unit at a time
        // (expected values from Python's calendar shifted by 400-year cycles).
        {"10^15 milliseconds", 2001, 1, 1, 0, 0, 0, 1000000000000000,
         "33689-09-27 01:46:40.000 wk39 wd1 yd270"},
        {"-10^12 seconds", 40000, 1, 1, 0, 0, -1000000000000, 0, "8311-04-06 22:13:20.000 wk14 wd3 yd96"},
        {"10^12 days", 2001, 1, 1000000000000, 0, 0, 0, 0, "2737909007-12-28 00:00:00.000 wk53 wd0 yd362"},
        // Before 1900 after borrowing: the defaults.
        {"1 January 1900 less a millisecond", 1900, 1, 1, 0, 0, 0, -1, "1900-01-01 00:00:00.000 wk1 wd0 yd1"},
        {"month 0 of 1900", 1900, 0, 15, 10, 0, 0, 0, "1900-01-01 00:00:00.000 wk1 wd0 yd1"},
        {"year 1850", 1850, 6, 15, 10, 0, 0, 0, "1900-01-01 00:00:00.000 wk1 wd0 yd1"},
        // Carries come after that check.
        {"hour 48 of 31 December 1899", 1899, 12, 31, 48, 0, 0, 0, "1900-01-01 00:00:00.000 wk1 wd0 yd1"},
        {"month 13 of 1899 is January 1900", 1899, 13, 5, 0, 0, 0, 0, "1900-01-05 00:00:00.000 wk1 wd4 yd5"},
    };
    for (const Case& c : cases) {
        DateTimeDetails d;
        d.year = c.year;
        d.month = c.month;
        d.day = c.day;
        d.hour = c.hour;
        d.minute = c.minute;
        d.second = c.second;
        d.millisecond = c.millisecond;
        // Set to a value other than the default, so the check below shows that normalize() leaves
        // it alone.
        d.local = true;
        d.normalized = false;
        d.normalize();
        EXPECT_EQ(dateText(d), c.want) << c.what;
        EXPECT_TRUE(d.normalized) << c.what;
        EXPECT_TRUE(d.local) << c.what;
    }
}

// The flag is believed without looking at the fields. Code that sets fields by hand must clear it,
// or values out of range stay as they are.
TEST(Calendar, NormalizeDoesNothingToNormalizedFields) {
    DateTimeDetails d;
    d.month = 13;
    d.normalize();  // normalized is still true
    EXPECT_EQ(d.month, 13);
}

// toMilliseconds() may be called on fields out of range: it gives the count of the normalized date
// and leaves the object and its flag unchanged.
TEST(Calendar, ConversionNormalizesACopy) {
    DateTimeDetails d;
    d.year = 2001;
    d.month = 3;
    d.day = 1;
    d.minute = -1;
    d.normalized = false;
    DateTimeDetails expected;
    expected.year = 2001;
    expected.month = 2;
    expected.day = 28;
    expected.hour = 23;
    expected.minute = 59;
    EXPECT_EQ(d.toMilliseconds(), expected.toMilliseconds());
    EXPECT_EQ(d.minute, -1);
    EXPECT_FALSE(d.normalized);
}

TEST(Calendar, NowAndSetNowReadTheSameClock) {
    // 2026-06-15T10:20:30.456Z
    SimulatedClock clock(1781518830456);
    ScopedClock scope(clock);
    // The clock counts from 1970. 1 January 1970 has day number 25568, and 25568 times 86400000 is
    // the 2209075200000 added here.
    EXPECT_EQ(DateTime::now(), 1781518830456 + 2209075200000);

    DateTimeDetails d;
    d.normalized = false;
    d.local = true;  // fields that were local before: UTC now
    d.setNow();
    EXPECT_EQ(dateText(d), "2026-06-15 10:20:30.456 wk25 wd0 yd166");
    // setNow() resets local to false but does not touch normalized. The conversion below still
    // agrees, since normalizing fields already in range changes nothing.
    EXPECT_FALSE(d.normalized);
    EXPECT_FALSE(d.local);
    EXPECT_EQ(d.toMilliseconds(), DateTime::now());
}

// The simulated clock shows a time far from zero, so a default constructor that read the clock
// would be caught.
TEST(Calendar, DefaultDateTimeIsCountZeroNotNow) {
    SimulatedClock clock(1781518830456);
    ScopedClock scope(clock);
    const DateTime t;
    EXPECT_EQ(t.value(), 0);
    EXPECT_TRUE(t.zone().loaded());  // the process zone
}

}  // namespace
