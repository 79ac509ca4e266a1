// VEXARO_TZ replaces the system's zone. Each executable runs with one value
// set by CTest; the cases for other values skip.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/DateTime.h"
#include "common/TimeZoneInfo.h"
#include "platform/Clock.h"
#include "platform/Environment.h"

using namespace Vexaro;

namespace {

// Each change is given in the wall time that holds before it: 02:00 at +01:00 in March and 03:00
// at +02:00 in October, both 01:00 UTC.
const char* const RULES = "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)";

// An unset variable matches no value, so the caller skips.
bool overrideIs(const std::string& value) {
    const char* v = std::getenv("VEXARO_TZ");
    return v != nullptr && value == v;
}

// The "Z" fixes the offset, so expected instants do not depend on the zone under test. The text
// must not carry an offset of its own.
DateTime utc(const std::string& text) { return DateTime(text + "Z"); }

TEST(ZoneOverride, TheVariableIsTheLocalZoneAndIsReadOnce) {
    const char* v = std::getenv("VEXARO_TZ");
    if (v == nullptr || *v == '\0') GTEST_SKIP();
    const DateTime first;
    // Must come before setEnv: only a record already read can show that the later value is
    // ignored.
    const TimeZoneInfo before = TimeZoneInfo::local();
    EXPECT_TRUE(before.set);
    ASSERT_TRUE(Platform::setEnv("VEXARO_TZ", "+07:00"));
    EXPECT_EQ(TimeZoneInfo::local(), before);
    EXPECT_EQ(DateTime(static_cast<std::time_t>(0)).timeZone(), before);
}

TEST(ZoneOverride, ZoneWithRules) {
    if (!overrideIs(RULES)) GTEST_SKIP();
    const TimeZoneInfo zone = TimeZoneInfo::local();
    EXPECT_EQ(zone.toString(), RULES);
    EXPECT_EQ(zone.stdOffset, 3600);
    EXPECT_EQ(zone.dstShift, 3600);
    EXPECT_EQ(zone.dstStart(2026).getSeconds(), utc("2026-03-29T01:00:00").getSeconds());
    EXPECT_EQ(zone.dstEnd(2026).getSeconds(), utc("2026-10-25T01:00:00").getSeconds());

    struct Case {
        const char* wall;
        int klass;
        const char* utc;
    };
    // The class comes from the wall time read at the standard offset. 02:30 on 29 March gives
    // 01:30 UTC, past the start, so the summer shift comes off too and leaves 00:30 UTC. 02:30 on
    // 25 October also counts as summer, which picks the first of its two occurrences.
    const Case cases[] = {
        {"2026-03-29T01:30:00", TimeZoneInfo::NEAR_START, "2026-03-29T00:30:00"},
        {"2026-03-29T02:30:00", TimeZoneInfo::IN_SUMMER, "2026-03-29T00:30:00"},  // skipped
        {"2026-10-25T02:30:00", TimeZoneInfo::IN_SUMMER, "2026-10-25T00:30:00"},  // repeated
        {"2026-10-25T03:30:00", TimeZoneInfo::NOT_IN_SUMMER, "2026-10-25T02:30:00"},
        {"2026-07-01T12:00:00", TimeZoneInfo::IN_SUMMER, "2026-07-01T10:00:00"},
        {"2026-01-15T12:00:00", TimeZoneInfo::NOT_IN_SUMMER, "2026-01-15T11:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wall);
        const DateTime provisional(static_cast<std::time_t>(utc(c.wall).getSeconds() - zone.stdOffset));
        EXPECT_EQ(zone.classify(provisional), c.klass);
        DateTimeFields f;
        DateTime::parseFields(c.wall, f);
        EXPECT_EQ(f.zone, zone);
        EXPECT_EQ(DateTime(f).getSeconds(), utc(c.utc).getSeconds());
        EXPECT_EQ(DateTime(c.wall).getSeconds(), utc(c.utc).getSeconds());
    }

    // 15:00 UTC is 16:00 at +01:00, but that day began at +02:00, so its midnight is 22:00 UTC the
    // day before. Using the offset of the afternoon would give 23:00.
    DateTime day = utc("2026-10-25T15:00:00");
    EXPECT_EQ(day.roundDown(TimeSpan(86400)).getSeconds(), utc("2026-10-24T22:00:00").getSeconds());
    // 25 October 2026 is a Sunday and weeks start on Monday, so the result is local midnight of 19
    // October.
    DateTime week = utc("2026-10-25T15:00:00");
    EXPECT_EQ(week.roundDown(TimeSpan(604800)).getSeconds(), utc("2026-10-18T22:00:00").getSeconds());
    DateTime second = utc("2026-10-25T15:00:07");
    EXPECT_EQ(second.roundDown(TimeSpan(1)).getSeconds(), utc("2026-10-25T15:00:07").getSeconds());

    EXPECT_EQ(utc("2026-07-01T10:00:00").toString(false, true), "2026-07-01T12:00:00+02:00");
    EXPECT_EQ(utc("2026-01-15T11:00:00").toString(true, true), "20260115T120000+0100");
    EXPECT_EQ(DateTime("2026-03-05T10:20:30+01:00").getSeconds(), utc("2026-03-05T09:20:30").getSeconds());
}

// 10:00 UTC in July shows as 05:00, with no summer hour added. The text read back has a space in
// place of the "T".
TEST(ZoneOverride, FixedOffsetWithoutSummerTime) {
    if (!overrideIs("-05:00")) GTEST_SKIP();
    const TimeZoneInfo zone = TimeZoneInfo::local();
    EXPECT_EQ(zone.stdOffset, -18000);
    EXPECT_EQ(zone.dstShift, 0);
    EXPECT_EQ(zone.toString(), "-05:00");
    EXPECT_EQ(utc("2026-07-01T10:00:00").toString(false, true), "2026-07-01T05:00:00-05:00");
    EXPECT_EQ(DateTime("2026-07-01 05:00:00").getSeconds(), utc("2026-07-01T10:00:00").getSeconds());
}

// Month 13 in the start rule discards the whole summer part, the valid end rule included. July
// therefore shows 11:00 for 10:00 UTC, where the intact rules give 12:00.
TEST(ZoneOverride, RuleOutOfRangeDropsSummerTimeButKeepsTheOffset) {
    if (!overrideIs("+01:00 (+01:00 13M5W6D2H-10M5W6D3H)")) GTEST_SKIP();
    const TimeZoneInfo zone = TimeZoneInfo::local();
    EXPECT_EQ(zone.stdOffset, 3600);
    EXPECT_EQ(zone.dstShift, 0);
    EXPECT_EQ(zone.start, DstRule());
    EXPECT_EQ(zone.toString(), "+01:00");
    EXPECT_EQ(utc("2026-07-01T10:00:00").toString(false, false), "2026-07-01T11:00:00");
}

}  // namespace
