// Zones whose changes the zone record cannot hold in full: the scan must still
// give a sound record and never fail. One executable per zone, TZ set by CTest.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/DateTime.h"
#include "common/TimeZoneInfo.h"
#include "platform/Clock.h"
#include "platform/LocalTime.h"

using namespace Vexaro;

namespace {

struct Case {
    const char* zone;
    std::int64_t now;  // the scan reads the local year after this one
    const char* record;
    std::int32_t checkedYear;  // a year the record must reproduce hour by hour (0: none)
};

const Case CASES[] = {
    // 2011 brings one change only (summer time made permanent): a fixed
    // offset, the one in effect now.
    {"Europe/Moscow", 1276603200, "+04:00", 0},
    // 2012 has two pairs of changes (summer time paused for Ramadan): the
    // first rise and the first fall make the record.
    {"Africa/Casablanca", 1308139200, "+00:00 (+01:00 4M5W6D2H-7M3W4D3H)", 0},
    // "The Friday before the last Sunday": in 2028 the fourth Friday, not the
    // last; the record holds for the year it was read from.
    {"Asia/Jerusalem", 1813060800, "+02:00 (+01:00 3M4W4D2H-10M5W6D2H)", 2028},
};

const Case* current() {
    const char* tz = std::getenv("TZ");
    const std::string value = tz ? tz : "";
    for (const Case& c : CASES) {
        const std::string name = c.zone;
        if (value.size() >= name.size() &&
            value.compare(value.size() - name.size(), name.size(), name) == 0) {
            return &c;
        }
    }
    return nullptr;
}

TEST(ZoneLimits, TheScanGivesASoundRecordForZonesBeyondTheRuleModel) {
    const Case* c = current();
    ASSERT_NE(c, nullptr) << "no case for TZ";
    Platform::SimulatedClock clock(c->now * 1000);
    Platform::ScopedClock scope(clock);
    const TimeZoneInfo zone = TimeZoneInfo::local();
    EXPECT_EQ(zone.toString(), c->record);
    if (zone.dstShift != 0) {
        EXPECT_TRUE(zone.start.valid());
        EXPECT_TRUE(zone.end.valid());
    }
    // Stamps and rounding work on whatever record came out.
    DateTime t(static_cast<std::time_t>(c->now));
    EXPECT_EQ(t.toString(false, false).size(), 19u);
    EXPECT_FALSE(t.roundDown(TimeSpan(604800)) > DateTime(static_cast<std::time_t>(c->now)));
    if (c->checkedYear == 0) return;
    int wrong = 0;
    const std::int64_t from = DateTime::daysFromCivil(c->checkedYear, 1, 1) * 86400;
    const std::int64_t to = DateTime::daysFromCivil(c->checkedYear + 1, 1, 1) * 86400;
    for (std::int64_t u = from; u < to; u += 1800) {
        if (zone.offsetAt(DateTime(static_cast<std::time_t>(u))) != Platform::localOffsetAt(u) &&
            ++wrong <= 5) {
            ADD_FAILURE() << "offset at " << u;
        }
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace {

// The record is read anew once its clock hour is over, also when the clock
// was set back, and every thread sees the new one.
TEST(ZoneLimits, TheRecordFollowsTheClockAcrossYearsAndBack) {
    const char* tz = std::getenv("TZ");
    if (tz == nullptr || !std::string(tz).ends_with("Asia/Jerusalem")) GTEST_SKIP();
    const char* const in2027 = "+02:00 (+01:00 3M5W4D2H-10M5W6D2H)";  // 26 March: the last Friday
    const char* const in2028 = "+02:00 (+01:00 3M4W4D2H-10M5W6D2H)";  // 24 March: the fourth
    Platform::SimulatedClock clock(1781524800LL * 1000);              // 2026-06-15
    Platform::ScopedClock scope(clock);
    EXPECT_EQ(TimeZoneInfo::local().toString(), in2027);
    clock.advance(365LL * 86400 * 1000);
    EXPECT_EQ(TimeZoneInfo::local().toString(), in2028);
    std::string seen;
    std::thread([&] { seen = TimeZoneInfo::local().toString(); }).join();
    EXPECT_EQ(seen, in2028);
    clock.setWall(1781524800LL * 1000);
    EXPECT_EQ(TimeZoneInfo::local().toString(), in2027);
    std::thread([&] { seen = TimeZoneInfo::local().toString(); }).join();
    EXPECT_EQ(seen, in2027);
}

}  // namespace
