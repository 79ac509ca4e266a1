// Instants, their fields, text forms and zone arithmetic. Nothing here depends
// on the machine's zone: every case that needs one carries it explicitly (the
// local zone itself is covered by the zone tests, which run with TZ set).

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "common/DateTime.h"
#include "common/DstRule.h"
#include "common/TimeZoneInfo.h"
#include "platform/Clock.h"

using namespace Vexaro;

namespace {

// The last instant, 2038-01-19T03:14:07 UTC. The constant has 32 bits, so the tests widen it
// before adding to it.
constexpr std::int32_t MAX = DateTime::MAX_SECONDS;

// Reads a zone text: a standard offset, optionally followed in brackets by the summer shift and
// the rules for its start and end. Text without a readable offset gives offset 0.
TimeZoneInfo zoneOf(const std::string& text) {
    TimeZoneInfo z;
    z.parse(text);
    return z;
}

// Berlin-like and Sydney-like rules, written out.
const std::string CENTRAL = "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)";
// In a rule, M is the month, W the week of the month with 5 for the last, D the weekday with
// Monday as 0, and H the hour on the wall clock. So 10M1W6D2H is the first Sunday of October at
// 02:00, and 4M1W6D3H the first Sunday of April at 03:00. A start later in the year than the end
// means that summer time runs across New Year.
const std::string SYDNEY = "+10:00 (+01:00 10M1W6D2H-4M1W6D3H)";
// Clocks change on Fridays at midnight: the offset changes inside a week.
const std::string CAIRO = "+02:00 (+01:00 4M5W4D0H-10M5W4D0H)";

// The Z makes the text UTC, which keeps the machine's zone out. It goes through DateTime's own
// parser; gmtimeSeconds below gives expected values without it.
std::int64_t utc(const std::string& text) { return DateTime(text + "Z").getSeconds(); }

// Takes the full year and a month from 1, and converts them to what std::tm counts: years from
// 1900 and months from 0.
std::int64_t gmtimeSeconds(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// An instant that shows itself in the given zone.
DateTime inZone(std::int64_t t, const std::string& zone) {
    DateTime d(static_cast<std::time_t>(t));
    // Only the zone is attached; the count of seconds stays as given.
    d.zone = zoneOf(zone);
    return d;
}

TEST(DateTime, CountsAreClampedIntoTheInstantRange) {
    const struct {
        std::int64_t in;
        std::int32_t out;
    } cases[] = {{-5, 0}, {0, 0}, {MAX, MAX}, {std::int64_t{MAX} + 5, MAX}, {std::int64_t{1} << 40, MAX}};
    // The value 2^40 has 32 zero low bits: cutting it to 32 bits before clamping would give 0
    // instead of MAX.
    for (const auto& c : cases) {
        const DateTime d(static_cast<std::time_t>(c.in));
        EXPECT_EQ(d.getSeconds(), c.out) << c.in;
        EXPECT_FALSE(d.zone.set);
    }
}

TEST(DateTime, ArithmeticClampsAndKeepsTheZone) {
    // Ten seconds before the end plus 100 stops at MAX, and 5 minus 10 stops at 0. Neither may
    // wrap around.
    DateTime nearEnd = inZone(MAX - 10, CENTRAL);
    nearEnd += TimeSpan(100);
    EXPECT_EQ(nearEnd.getSeconds(), MAX);
    EXPECT_EQ((DateTime(static_cast<std::time_t>(5)) - TimeSpan(10)).getSeconds(), 0);
    EXPECT_EQ((DateTime(static_cast<std::time_t>(5)) + TimeSpan(-10)).getSeconds(), 0);
    const DateTime moved = inZone(1000, CENTRAL) + TimeSpan(60);
    EXPECT_EQ(moved.getSeconds(), 1060);
    EXPECT_EQ(moved.zone, zoneOf(CENTRAL));
    // The difference between the two ends of the range still fits a signed 32-bit span, in both
    // directions.
    EXPECT_EQ((DateTime(static_cast<std::time_t>(MAX)) - DateTime(static_cast<std::time_t>(0))).getSeconds(),
              MAX);
    EXPECT_EQ((DateTime(static_cast<std::time_t>(0)) - DateTime(static_cast<std::time_t>(MAX))).getSeconds(),
              -MAX);
    // Comparisons look at the counts only.
    EXPECT_TRUE(inZone(5, CENTRAL) == DateTime(static_cast<std::time_t>(5)));
}

TEST(DateTime, NowComesFromThePlatformClockAndIsClamped) {
    // The 999 ms are cut off, not rounded up. A clock before 1970 gives 0 and one beyond the range
    // gives MAX.
    const struct {
        std::int64_t wallMillis;
        std::int32_t seconds;
    } cases[] = {{1'781'524'800'999, 1'781'524'800}, {-5'000, 0}, {(std::int64_t{MAX} + 100) * 1000, MAX}};
    for (const auto& c : cases) {
        Platform::SimulatedClock clock(c.wallMillis);
        // Makes the simulated clock the current one until the end of the loop body, so the default
        // constructor and setNow both read it.
        Platform::ScopedClock scope(clock);
        EXPECT_EQ(DateTime().getSeconds(), c.seconds);
        DateTime d(static_cast<std::time_t>(7));
        d.setNow();
        EXPECT_EQ(d.getSeconds(), c.seconds);
    }
}

TEST(DateTime, BusyWaitSleepsOnTheClockInsteadOfSpinning) {
    Platform::SimulatedClock clock(1'000'000);
    Platform::ScopedClock scope(clock);
    DateTime::busyWait(5);
    // Five seconds become 5000 ms of sleep, and the simulated wall clock moves on by the same
    // amount. A wait of 0 adds no sleep.
    EXPECT_EQ(clock.sleptMillis(), 5000);
    EXPECT_EQ(clock.wallMillis(), 1'005'000);
    DateTime::busyWait(0);
    EXPECT_EQ(clock.sleptMillis(), 5000);
}

// Fields are clamped from the year down, and the parts of the maximum instant hold a field only
// while the field before it was lowered. For 2040-05-05 12:00 the year becomes 2038 and the month
// 1; day 5 is below 19 and stays, so hour 12 stays too. For 2040-02-25 12:00 the day drops to 19
// and the hour to 3, but minute 0 needs no lowering and ends the chain.
TEST(DateTime, SetClampsFieldsAlongTheMaximumsChain) {
    struct Case {
        int y, mo, d, h, mi, s;
        std::int64_t expect;
    };
    const Case cases[] = {
        {2040, 5, 5, 12, 0, 0, gmtimeSeconds(2038, 1, 5, 12, 0, 0)},
        {2040, 2, 25, 12, 0, 0, gmtimeSeconds(2038, 1, 19, 3, 0, 0)},  // the minute was not lowered
        {2040, 2, 25, 12, 59, 59, MAX},
        {1969, 12, 31, 0, 0, 0, gmtimeSeconds(1970, 12, 31, 0, 0, 0)},
        {2026, 13, 10, 7, 0, 0, gmtimeSeconds(2026, 12, 10, 7, 0, 0)},
        {2026, 12, 0, 7, 0, 0, gmtimeSeconds(2026, 12, 1, 7, 0, 0)},
        {2026, 2, 31, 7, 0, 0, gmtimeSeconds(2026, 2, 28, 7, 0, 0)},
        {2026, 12, 10, 25, -1, 70, gmtimeSeconds(2026, 12, 10, 23, 0, 59)},
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, MAX},
        {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, 0},
    };
    for (const Case& c : cases) {
        DateTime d(static_cast<std::time_t>(12345));
        // With this default zone the fields count as UTC, as the expected values do.
        d.set(c.y, c.mo, c.d, c.h, c.mi, c.s, TimeZoneInfo(), true);
        EXPECT_EQ(d.getSeconds(), c.expect) << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi;
    }
}

TEST(DateTime, FieldsBeyondTheMaximumLeaveTheInstantUnchanged) {
    // The year 2038 is not lowered, so the chain does not start and June stays beyond the range.
    // In the last case the year is lowered, but month 1 is not, so day 25 stays. The second case
    // is one second past the maximum. In all three neither the count nor the zone is taken over.
    for (const auto& f : {std::vector<int>{2038, 6, 1, 0, 0, 0}, std::vector<int>{2038, 1, 19, 3, 14, 8},
                          std::vector<int>{2040, 1, 25, 0, 0, 0}}) {
        DateTime d = inZone(12345, SYDNEY);
        d.set(f[0], f[1], f[2], f[3], f[4], f[5], zoneOf(CENTRAL), true);
        EXPECT_EQ(d.getSeconds(), 12345) << f[0] << "-" << f[1] << "-" << f[2];
        EXPECT_EQ(d.zone, zoneOf(SYDNEY));
    }
}

TEST(DateTime, WallClockFieldsNearTheEndsOfTheRangeClampInsteadOfWrapping) {
    DateTime early(static_cast<std::time_t>(999));
    // Half past midnight at +01:00 is 1800 seconds before 1970 and becomes 0; the zone is still
    // taken over.
    early.set(1970, 1, 1, 0, 30, 0, zoneOf("+01:00"), true);
    EXPECT_EQ(early.getSeconds(), 0);
    EXPECT_EQ(early.zone, zoneOf("+01:00"));
    DateTime late(static_cast<std::time_t>(999));
    // The fields read as UTC are exactly MAX and pass. The offset then adds five hours, and the
    // result is clamped back.
    late.set(2038, 1, 19, 3, 14, 7, zoneOf("-05:00"), true);
    EXPECT_EQ(late.getSeconds(), MAX);
    DateTime exact(static_cast<std::time_t>(999));
    // At +01:00 these fields name MAX itself, but the range is checked on the fields as UTC,
    // before the offset is applied.
    exact.set(2038, 1, 19, 4, 14, 7, zoneOf("+01:00"), true);
    EXPECT_EQ(exact.getSeconds(), 999);  // its UTC reading of the fields is already beyond
}

TEST(DateTime, CalendarHelpers) {
    // The year 2000 is a leap year although it divides by 100, and a month outside 1 to 12 counts
    // as 31 days.
    const struct {
        int month, year, days;
    } months[] = {{2, 2000, 29}, {2, 2001, 28}, {2, 2028, 29}, {13, 2001, 31}, {4, 2026, 30}, {12, 2026, 31}};
    for (const auto& c : months)
        EXPECT_EQ(DateTime::daysInMonth(c.month, c.year), c.days) << c.month << "/" << c.year;

    std::tm tm{};
    // std::tm counts years from 1900, so 69 is 1969 and 139 is 2039. Both lie outside the accepted
    // years and give -1.
    tm.tm_year = 69;
    EXPECT_EQ(DateTime::tmToSeconds(tm), -1);
    tm.tm_year = 139;
    EXPECT_EQ(DateTime::tmToSeconds(tm), -1);
    tm = DateTime::utcTm(MAX);
    EXPECT_EQ(DateTime::tmToSeconds(tm), MAX);
    tm.tm_sec += 1;
    // Within 2038 the count runs on past MAX, so the result needs 64 bits and the caller has to
    // clamp it.
    EXPECT_EQ(DateTime::tmToSeconds(tm), std::int64_t{MAX} + 1);
    tm.tm_year = 126;
    tm.tm_mon = 0;
    tm.tm_mday = 32;  // counts on into February
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    EXPECT_EQ(DateTime::tmToSeconds(tm), gmtimeSeconds(2026, 2, 1, 0, 0, 0));

    DateTimeFields f;
    DateTime(static_cast<std::time_t>(0)).utcDate(f);
    // Weekdays count from Monday as 0; 1970-01-01 was a Thursday. This differs from tm_wday, which
    // starts at Sunday.
    EXPECT_EQ(f.weekday, 3);
    DateTime(static_cast<std::time_t>(utc("2026-12-10T07:15:40"))).utcDate(f);
    EXPECT_EQ(f.year, 2026);
    EXPECT_EQ(f.month, 12);
    EXPECT_EQ(f.day, 10);
    EXPECT_EQ(f.weekday, 3);
}

TEST(DateTime, UtcSplitAgreesWithTheRuntimeForManyInstants) {
    // Steps of 25200130 seconds, about 292 days, visit changing dates and times of day. The bound
    // keeps the furthest probe, t + 400000, inside the range.
    for (std::int64_t t = 0; t < MAX - 400000; t += 3'600'017 * 7 + 11) {
        // Twice in the same day, then elsewhere: the day cache must not change a result.
        for (const std::int64_t u : {t, t + 1, t + 86399 - t % 86400, t + 400000}) {
            const time_t tt = static_cast<time_t>(u);
            std::tm want{};
            gmtime_r(&tt, &want);
            const std::tm got = DateTime::utcTm(tt);
            ASSERT_EQ(got.tm_year, want.tm_year) << u;
            ASSERT_EQ(got.tm_mon, want.tm_mon) << u;
            ASSERT_EQ(got.tm_mday, want.tm_mday) << u;
            ASSERT_EQ(got.tm_hour, want.tm_hour) << u;
            ASSERT_EQ(got.tm_min, want.tm_min) << u;
            ASSERT_EQ(got.tm_sec, want.tm_sec) << u;
            ASSERT_EQ(got.tm_wday, want.tm_wday) << u;
            ASSERT_EQ(got.tm_yday, want.tm_yday) << u;
        }
    }
}

TEST(DateTime, ThreadsStampingDifferentDaysNeverMixTheirFields) {
    const std::int64_t days[] = {utc("2026-12-10T07:15:40"), utc("1999-02-28T23:59:59"),
                                 utc("2037-07-04T12:00:00"), utc("1970-01-01T00:00:01")};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < 20000; ++i) {
                // At the same i the four threads work on four different days, and each thread
                // changes day at every step. The added seconds also carry the 1999 entry from 28
                // February into 1 March.
                const std::int64_t t = days[(k + i) % 4] + i % 60;
                const time_t tt = static_cast<time_t>(t);
                std::tm want{};
                gmtime_r(&tt, &want);
                char buf[32];
                strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &want);
                // Mismatches are only counted here; the total is judged after the threads have
                // been joined.
                if (DateTime(tt).toUtcString(false, false) != buf) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DateTime, TextForms) {
    const DateTime zero = inZone(0, "+00:00");
    EXPECT_EQ(zero.toString(false, false), "1970-01-01T00:00:00");
    EXPECT_EQ(DateTime(static_cast<std::time_t>(86399)).toUtcString(true, false), "19700101T235959Z");

    // The zone rules apply to each instant: the same Central zone gives +01:00 in December and
    // +02:00 in July. The compact form drops the separators of the offset as well. In the last row
    // 02:44:07 plus one hour would be 03:44:07, past the maximum, so the text shows 03:14:07.
    const struct {
        const char* instant;
        const char* zone;
        bool compact, withOffset;
        const char* text;
    } cases[] = {
        {"2026-12-10T07:15:40", CENTRAL.c_str(), false, false, "2026-12-10T08:15:40"},
        {"2026-12-10T07:15:40", CENTRAL.c_str(), true, false, "20261210T081540"},
        {"2026-12-10T07:15:40", CENTRAL.c_str(), false, true, "2026-12-10T08:15:40+01:00"},
        {"2026-07-10T07:15:40", CENTRAL.c_str(), true, true, "20260710T091540+0200"},
        {"2026-07-10T07:15:40", "-03:30", false, true, "2026-07-10T03:45:40-03:30"},
        {"2026-07-10T07:15:40", "-03:30", true, true, "20260710T034540-0330"},
        {"2038-01-19T02:44:07", "+01:00", false, true,
         "2038-01-19T03:14:07+01:00"},  // clamped at the maximum
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inZone(utc(c.instant), c.zone).toString(c.compact, c.withOffset), c.text)
            << c.instant << c.zone;
    }

    const DateTime t(static_cast<std::time_t>(utc("2026-12-10T07:15:40")));
    EXPECT_EQ(t.toUtcString(false, false), "2026-12-10T07:15:40Z");
    EXPECT_EQ(t.toUtcString(true, false), "20261210T071540Z");
    // The digits stay UTC even with a zone attached; its offset is only written after the Z.
    EXPECT_EQ(inZone(t.getSeconds(), CENTRAL).toUtcString(false, true), "2026-12-10T07:15:40Z+01:00");

    DateTimeFields f;
    f.year = 2026;
    f.month = 2;
    f.day = 3;
    f.hour = 7;
    f.minute = 5;
    f.second = 9;
    EXPECT_EQ(DateTime::formatDate(f, false), "2026-02-03");
    EXPECT_EQ(DateTime::formatDate(f, true), "20260203");
    EXPECT_EQ(DateTime::formatTime(f, false), "07:05:09");
    EXPECT_EQ(DateTime::formatTime(f, true), "070509");
}

TEST(DateTime, LocalisingClampsAtTheMaximum) {
    // Half an hour before the maximum is 02:44:07. Adding the hour of the zone overshoots, so
    // localise must stop at 03:14:07.
    DateTimeFields f = DateTime(static_cast<std::time_t>(MAX - 1800)).fields();
    f.zone = zoneOf("+01:00");
    // The flag tells localise whether the fields are local already. zoneOf has set it, so it is
    // cleared to let the first call work.
    f.zone.set = false;
    f.localise();
    EXPECT_TRUE(f.zone.set);
    EXPECT_EQ(f.year, 2038);
    EXPECT_EQ(f.month, 1);
    EXPECT_EQ(f.day, 19);
    EXPECT_EQ(f.hour, 3);
    EXPECT_EQ(f.minute, 14);
    EXPECT_EQ(f.second, 7);
    EXPECT_EQ(f.weekday, 1);
    const DateTimeFields before = f;
    // The zone is marked as set by now; adding the offset a second time would be wrong.
    f.localise();  // already local
    EXPECT_EQ(f.hour, before.hour);
}

TEST(DateTime, DatesAndTimesAreReadFromEitherForm) {
    struct Case {
        const char* text;
        bool date;
        int a, b, c;  // as read; 1970-01-01 / 00:00:00 where nothing is
    };
    // The parser checks the form but not the range: an oversized year saturates at INT_MAX and is
    // left for set to clamp. A date with slashes gives no fields, a missing day is 1, and a
    // fraction of a second is ignored.
    const Case cases[] = {
        {"2026-12-10", true, 2026, 12, 10},
        {"20261210", true, 2026, 12, 10},
        {"2026-12", true, 2026, 12, 1},
        {"202612", true, 2026, 12, 1},
        {"2026121", true, 2026, 12, 1},
        {"2026/12/10", true, 1970, 1, 1},
        {"", true, 1970, 1, 1},
        {"99999999999-1-1", true, INT_MAX, 1, 1},
        {"7:5:3", false, 7, 5, 3},
        {"07:05:03", false, 7, 5, 3},
        {"070503", false, 7, 5, 3},
        {"0705", false, 7, 5, 0},
        {"07:05:03.250", false, 7, 5, 3},
        {"7h05", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        DateTimeFields f;
        // Cleared first so that a text without a readable time, such as "7h05", is expected to end
        // at 00:00:00.
        f.hour = f.minute = f.second = 0;
        if (c.date) {
            DateTime::parseDate(c.text, f);
            EXPECT_EQ(f.year, c.a) << c.text;
            EXPECT_EQ(f.month, c.b) << c.text;
            EXPECT_EQ(f.day, c.c) << c.text;
        } else {
            DateTime::parseTime(c.text, f);
            EXPECT_EQ(f.hour, c.a) << c.text;
            EXPECT_EQ(f.minute, c.b) << c.text;
            EXPECT_EQ(f.second, c.c) << c.text;
        }
    }
}

TEST(DateTime, LeadingNumbersSaturate) {
    // Leading blanks and one sign are accepted, and reading stops at the first other character.
    // Text without a number gives 0, and a value too large for 32 bits stops at the nearer limit.
    const struct {
        const char* text;
        std::int32_t value;
    } cases[] = {{"42", 42},
                 {"  42abc", 42},
                 {"-7", -7},
                 {"+7", 7},
                 {"", 0},
                 {"x1", 0},
                 {"99999999999999999999", INT_MAX},
                 {"-99999999999999999999", INT_MIN}};
    for (const auto& c : cases) EXPECT_EQ(DateTime::leadingNumber(c.text), c.value) << c.text;
}

TEST(DateTime, UtcTextsReadBackAsTheInstantTheyWereWrittenFrom) {
    for (const std::int64_t t :
         {std::int64_t{0}, std::int64_t{86399}, utc("2026-12-10T07:15:40"), std::int64_t{MAX}}) {
        const DateTime d(static_cast<std::time_t>(t));
        for (const bool compact : {false, true}) {
            // Both written forms must be readable. The Z marks the text as UTC and leaves the zone
            // unset.
            const DateTime back(d.toUtcString(compact, false));
            EXPECT_EQ(back.getSeconds(), t) << d.toUtcString(compact, false);
            EXPECT_FALSE(back.zone.set);
        }
    }
    EXPECT_EQ(DateTime("20261210T071011Z").getSeconds() % 60, 11);
    EXPECT_EQ(DateTime("2026-12-10 07:10:11Z").getSeconds(), DateTime("2026-12-10T07:10:11Z").getSeconds());
    EXPECT_EQ(DateTime(std::string()).getSeconds(), 0);
    EXPECT_EQ(DateTime("2038-06-01T00:00:00Z").getSeconds(), 0);  // beyond the range: nothing read
    // Here the year is lowered to 2038, which brings June down to January, and day 1 stays. The
    // text above already has the year 2038, so it is not lowered and is refused.
    EXPECT_EQ(DateTime("2040-06-01T00:00:00Z").getSeconds(), utc("2038-01-01T00:00:00"));
}

TEST(DateTime, ExplicitOffsetsNameTheirInstantEvenAtAClockChange) {
    // Whatever the local rules: a text with "+hh:mm" is the fields less that offset.
    const struct {
        const char* text;
        const char* utc;
    } cases[] = {
        {"2026-03-29T02:30:00+02:00", "2026-03-29T00:30:00"},
        {"2026-03-29T01:30:00+01:00", "2026-03-29T00:30:00"},
        {"2026-10-25T02:30:00+02:00", "2026-10-25T00:30:00"},
        {"2026-10-25T02:30:00+01:00", "2026-10-25T01:30:00"},
        {"20261025T023000+0100", "2026-10-25T01:30:00"},
        {"2026-04-05T02:30:00+11:00", "2026-04-04T15:30:00"},
        {"2026-04-05T02:30:00+10:00", "2026-04-04T16:30:00"},
        {"2026-07-01T12:00:00-03:30", "2026-07-01T15:30:00"},
        {"2026-07-01T12:00:00-90", "2026-07-01T13:30:00"},
        {"1970-01-01T00:30:00+01:00", "1970-01-01T00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(DateTime(c.text).getSeconds(), utc(c.utc)) << c.text;
    EXPECT_TRUE(DateTime("2026-07-01T12:00:00+05:30").zone.set);
}

TEST(DateTime, AWholeZoneTextAsDesignatorReadsTheFieldsByItsRules) {
    // The leading +01:00 is the standard offset, not the one in force in July. The rules add the
    // summer hour, so 12:00 is 10:00 UTC here and 11:00 UTC in January.
    const DateTime summer("2026-07-01T12:00:00+01:00 (+01:00 3M5W6D2H-10M5W6D3H)");
    EXPECT_EQ(summer.getSeconds(), utc("2026-07-01T10:00:00"));
    EXPECT_EQ(summer.zone, zoneOf(CENTRAL));
    EXPECT_EQ(summer.toString(false, true), "2026-07-01T12:00:00+02:00");
    EXPECT_EQ(DateTime("2026-01-15T12:00:00+01:00 (+01:00 3M5W6D2H-10M5W6D3H)").getSeconds(),
              utc("2026-01-15T11:00:00"));
}

TEST(TimeZoneInfo, OffsetTexts) {
    // A sign and both pairs of digits are required, with nothing after them; other text reads as
    // 0. The sign covers the minutes too: "-0130" is -(3600 + 1800) = -5400.
    const struct {
        const char* text;
        std::int32_t seconds;
    } reads[] = {{"+0530", 19800}, {"-08:00", -28800}, {"+5", 0},      {"+01:00", 3600},
                 {"-0130", -5400}, {"0100", 0},        {"+01:00x", 0}, {"", 0}};
    for (const auto& c : reads) EXPECT_EQ(TimeZoneInfo::parseOffset(c.text), c.seconds) << c.text;
    // Seconds beyond the full minute are not written, so 3661 becomes "+01:01" and would not read
    // back as the same number.
    const struct {
        std::int32_t seconds;
        const char* text;
    } writes[] = {{3600, "+01:00"}, {-12600, "-03:30"}, {0, "+00:00"}, {3661, "+01:01"}, {-50400, "-14:00"}};
    for (const auto& c : writes) EXPECT_EQ(TimeZoneInfo::offsetToString(c.seconds), c.text) << c.seconds;
}

TEST(TimeZoneInfo, ZoneTextsReadAndWriteTheSameRecord) {
    const TimeZoneInfo z = zoneOf(CENTRAL);
    EXPECT_TRUE(z.set);
    EXPECT_EQ(z.stdOffset, 3600);
    // The shift is added to the standard offset while summer time is in force: 3600 + 3600 makes
    // +02:00.
    EXPECT_EQ(z.dstShift, 3600);
    EXPECT_EQ(z.start, DstRule(3, 5, 6, 2));
    EXPECT_EQ(z.end, DstRule(10, 5, 6, 3));
    for (const char* text : {"+01:00 (+01:00 3M5W6D2H-10M5W6D3H)", "+10:30 (+00:30 10M1W6D2H-4M1W6D2H)",
                             "-05:00", "+05:30", "-03:30 (+01:00 3M2W6D2H-11M1W6D2H)"}) {
        EXPECT_EQ(zoneOf(text).toString(), text);
    }
    // One bad part drops the whole summer rule but keeps the standard offset. The rows break it
    // with month 13, week 0, weekday 7, hour 24, an overflowing month and a missing second rule.
    // Keeping only half of a rule would shift times on wrong dates.
    const struct {
        const char* text;
        std::int32_t stdOffset;
    } dropped[] = {{"+01:00 (+01:00 13M5W6D2H-10M5W6D3H)", 3600},
                   {"+01:00 (+01:00 3M0W6D2H-10M5W6D3H)", 3600},
                   {"+02:00 (+01:00 3M5W7D2H-10M5W6D3H)", 7200},
                   {"+02:00 (+01:00 3M5W6D24H-10M5W6D3H)", 7200},
                   {"-01:00 (+01:00 99999999999M5W6D2H-10M5W6D3H)", -3600},
                   {"+01:00 (+01:00 3M5W6D2H", 3600}};
    for (const auto& c : dropped) {
        const TimeZoneInfo d = zoneOf(c.text);
        EXPECT_EQ(d.stdOffset, c.stdOffset) << c.text;
        EXPECT_EQ(d.dstShift, 0) << c.text;
        EXPECT_EQ(d.start, DstRule()) << c.text;
        EXPECT_EQ(d.end, DstRule()) << c.text;
    }
}

TEST(DstRule, TextForms) {
    EXPECT_EQ(DstRule(10, 5, 6, 3).toString(), "10M5W6D3H");
    // The letters may come in any order, since each one names the field for the number before it.
    // Text after the last letter is ignored, and a field that is not given stays 0.
    EXPECT_EQ(DstRule::parse("2H6D5W3M"), DstRule(3, 5, 6, 2));
    EXPECT_EQ(DstRule::parse("3M5W6D2Hxyz"), DstRule(3, 5, 6, 2));
    EXPECT_EQ(DstRule::parse("3M6D"), DstRule(3, 0, 6, 0));
    EXPECT_EQ(DstRule::parse("M5W"), DstRule(0, 5, 0, 0));
    // The piece up to W is "3m5", and its leading number is 3, so the week becomes 3 and not 5.
    EXPECT_EQ(DstRule::parse("3m5W"), DstRule(0, 3, 0, 0));  // lower case is no letter
    EXPECT_FALSE(DstRule::parse("3m5W").valid());
}

TEST(TimeZoneInfo, RuleDaysAndTransitionInstants) {
    // The start hour is read in standard time and the end hour in summer time. Central 2026 starts
    // at 02:00 less one hour and ends at 03:00 less two, so both changes fall at 01:00 UTC. Week 5
    // means the last such weekday, even in a month that has only four.
    const struct {
        const char* zone;
        int year;
        const char* start;
        const char* end;
    } cases[] = {
        {"+01:00 (+01:00 3M5W6D2H-10M5W6D3H)", 2026, "2026-03-29T01:00:00", "2026-10-25T01:00:00"},
        {"+10:00 (+01:00 10M1W6D2H-4M1W6D3H)", 2026, "2026-10-03T16:00:00", "2026-04-04T16:00:00"},
        // June 2025 starts on a Sunday and has four Saturdays: the last is the 28th.
        {"+00:00 (+01:00 6M5W5D2H-1M5W5D2H)", 2025, "2025-06-28T02:00:00", "2025-01-25T01:00:00"},
        // January 2026 starts on a Thursday and has five Saturdays: the last is the 31st.
        {"+00:00 (+01:00 1M5W5D2H-6M5W5D2H)", 2026, "2026-01-31T02:00:00", "2026-06-27T01:00:00"},
        {"-05:00 (+01:00 3M2W6D2H-11M1W6D2H)", 2027, "2027-03-14T07:00:00", "2027-11-07T06:00:00"},
    };
    for (const auto& c : cases) {
        const TimeZoneInfo z = zoneOf(c.zone);
        EXPECT_EQ(z.dstStart(c.year).getSeconds(), utc(c.start)) << c.zone;
        EXPECT_EQ(z.dstEnd(c.year).getSeconds(), utc(c.end)) << c.zone;
    }
    // A zone without rules has no changes and answers with instant 0.
    EXPECT_EQ(TimeZoneInfo().dstStart(2026).getSeconds(), 0);
    EXPECT_EQ(zoneOf("+00:00").dstEnd(2026).getSeconds(), 0);
}

TEST(TimeZoneInfo, WallClockTimesAroundBothChangesOfBothHemispheres) {
    // Central 01:30 and the skipped 02:30 on 29 March both give 00:30 UTC: the first is taken at
    // +01:00, the second at +02:00. A time that occurs twice in autumn is read as its first,
    // summer occurrence, so 02:30 on 25 October is also 00:30 UTC. From the hour named by the end
    // rule onwards, standard time holds.
    const struct {
        const std::string& zone;
        const char* wall;
        int klass;
        const char* utc;
    } cases[] = {
        {CENTRAL, "2026-03-29T01:30:00", TimeZoneInfo::NEAR_START, "2026-03-29T00:30:00"},
        {CENTRAL, "2026-03-29T02:30:00", TimeZoneInfo::IN_SUMMER, "2026-03-29T00:30:00"},
        {CENTRAL, "2026-10-25T02:30:00", TimeZoneInfo::IN_SUMMER, "2026-10-25T00:30:00"},
        {CENTRAL, "2026-10-25T03:00:00", TimeZoneInfo::NOT_IN_SUMMER, "2026-10-25T02:00:00"},
        {CENTRAL, "2026-10-25T03:30:00", TimeZoneInfo::NOT_IN_SUMMER, "2026-10-25T02:30:00"},
        {CENTRAL, "2026-07-01T12:00:00", TimeZoneInfo::IN_SUMMER, "2026-07-01T10:00:00"},
        {CENTRAL, "2026-01-15T12:00:00", TimeZoneInfo::NOT_IN_SUMMER, "2026-01-15T11:00:00"},
        // Sydney: summer time ends at 03:00 on 2026-04-05, when the clock goes back to 02:00.
        {SYDNEY, "2026-04-05T01:59:59", TimeZoneInfo::NEAR_END, "2026-04-04T14:59:59"},
        {SYDNEY, "2026-04-05T02:30:00", TimeZoneInfo::NEAR_END, "2026-04-04T15:30:00"},
        {SYDNEY, "2026-04-05T03:00:00", TimeZoneInfo::NOT_IN_SUMMER, "2026-04-04T17:00:00"},
        {SYDNEY, "2026-04-05T03:30:00", TimeZoneInfo::NOT_IN_SUMMER, "2026-04-04T17:30:00"},
        {SYDNEY, "2026-10-04T01:30:00", TimeZoneInfo::NEAR_START, "2026-10-03T15:30:00"},
        {SYDNEY, "2026-10-04T02:30:00", TimeZoneInfo::IN_SUMMER, "2026-10-03T15:30:00"},
        {SYDNEY, "2026-01-15T12:00:00", TimeZoneInfo::IN_SUMMER, "2026-01-15T01:00:00"},
        {SYDNEY, "2026-07-15T12:00:00", TimeZoneInfo::NOT_IN_SUMMER, "2026-07-15T02:00:00"},
    };
    for (const auto& c : cases) {
        const TimeZoneInfo z = zoneOf(c.zone);
        SCOPED_TRACE(c.zone + " " + c.wall);
        // classify expects the wall clock time reduced by the standard offset alone, whatever the
        // season; finding out about the summer hour is its own task.
        EXPECT_EQ(z.classify(DateTime(static_cast<std::time_t>(utc(c.wall) - z.stdOffset))), c.klass);
        DateTimeFields f;
        // The text splits at the T: the time starts at index 11 and the date is the first ten
        // characters.
        DateTime::parseTime(std::string(c.wall).substr(11), f);
        DateTime::parseDate(std::string(c.wall).substr(0, 10), f);
        f.zone = z;
        const DateTime d(f);
        EXPECT_EQ(d.getSeconds(), utc(c.utc));
        EXPECT_EQ(d.zone, z);
    }
}

TEST(TimeZoneInfo, SummerTimeAndOffsetAtInstants) {
    const TimeZoneInfo central = zoneOf(CENTRAL);
    const TimeZoneInfo sydney = zoneOf(SYDNEY);
    // Summer time includes its first second and excludes its end. Sydney still has it on 31
    // December, when the start of that year has passed and the next end lies in the following
    // year.
    const struct {
        const TimeZoneInfo& zone;
        const char* at;
        bool summer;
        std::int32_t offset;
    } cases[] = {
        {central, "2026-03-29T00:59:59", false, 3600}, {central, "2026-03-29T01:00:00", true, 7200},
        {central, "2026-10-25T00:59:59", true, 7200},  {central, "2026-10-25T01:00:00", false, 3600},
        {sydney, "2026-04-04T15:59:59", true, 39600},  {sydney, "2026-04-04T16:00:00", false, 36000},
        {sydney, "2026-10-03T15:59:59", false, 36000}, {sydney, "2026-10-03T16:00:00", true, 39600},
        {sydney, "2026-12-31T23:00:00", true, 39600},
    };
    for (const auto& c : cases) {
        const DateTime t(static_cast<std::time_t>(utc(c.at)));
        EXPECT_EQ(c.zone.isDst(t), c.summer) << c.at;
        EXPECT_EQ(c.zone.offsetAt(t), c.offset) << c.at;
    }
    EXPECT_FALSE(zoneOf("+05:30").isDst(DateTime(static_cast<std::time_t>(utc("2026-07-01T00:00:00")))));
    EXPECT_EQ(zoneOf("+05:30").offsetString(DateTime(static_cast<std::time_t>(0)), true), "+0530");
}

TEST(DateTime, RoundingDownOntoTheWallClockGrid) {
    const struct {
        // A literal such as "+05:30" makes a temporary string here; the braces bind it to the
        // reference, so it lives as long as the table.
        const std::string& zone;
        const char* at;
        std::int32_t span;
        const char* expect;
    } cases[] = {
        {CENTRAL, "2026-10-25T15:00:00", 86400, "2026-10-24T22:00:00"},   // local midnight in summer time
        {CENTRAL, "2026-10-25T15:00:00", 604800, "2026-10-18T22:00:00"},  // Monday 00:00 local
        {CENTRAL, "2026-10-25T15:00:07", 1, "2026-10-25T15:00:07"},
        {CENTRAL, "2026-10-25T15:00:07", 0, "2026-10-25T15:00:07"},
        {CENTRAL, "2026-10-25T15:20:07", 3600, "2026-10-25T15:00:00"},
        {CENTRAL, "2026-10-25T01:30:00", 3600, "2026-10-25T01:00:00"},  // the second 02:xx hour
        {CENTRAL, "2026-10-25T00:30:00", 3600, "2026-10-25T00:00:00"},  // the first one
        {CENTRAL, "2026-03-29T12:00:00", 86400, "2026-03-28T23:00:00"},
        {"+05:30", "2026-07-01T20:00:00", 86400, "2026-07-01T18:30:00"},
        {"+05:30", "2026-07-01T20:00:00", 7200, "2026-07-01T18:30:00"},
        // The offset changes on Friday: Monday 00:00 is in summer time, Saturday not.
        {CAIRO, "2026-10-31T12:00:00", 604800, "2026-10-25T21:00:00"},
        {CAIRO, "2026-04-25T12:00:00", 604800, "2026-04-19T22:00:00"},
        {CAIRO, "2026-04-24T12:00:00", 86400, "2026-04-23T22:00:00"},  // the day begins at 01:00
    };
    for (const auto& c : cases) {
        // The instant carries Sydney's zone while the grid comes from the argument. Rounding must
        // use the argument's midnight and leave the instant's own zone as it was.
        DateTime t = inZone(utc(c.at), SYDNEY);
        // The rounded wall clock time takes the offset in force at that time, not the one at the
        // start. At 15:00 UTC on 25 October Central is at +01:00, but its midnight was still at
        // +02:00 and so is 22:00 UTC the day before. Spans of 0 and 1 change nothing.
        t.roundDown(TimeSpan(c.span), zoneOf(c.zone));
        EXPECT_EQ(t.getSeconds(), utc(c.expect)) << c.zone << " " << c.at << " by " << c.span;
        EXPECT_EQ(t.zone, zoneOf(SYDNEY));
    }
    DateTime early(static_cast<std::time_t>(100));
    // Local midnight lies on 31 December 1969, before the range, so the result is 0.
    EXPECT_EQ(early.roundDown(TimeSpan(86400), zoneOf("-05:00")).getSeconds(), 0);
}

}  // namespace
