// The zone rules against the C library's own reading of POSIX TZ rules, and
// the probe of the system zone. Each case runs in a process of its own, so
// setting TZ here touches no other test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "corelib/DateTime.h"
#include "corelib/DateTimeDetails.h"
#include "corelib/TimeZone.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/LocalTime.h"

using namespace VexaroCorelib;
namespace Platform = Vexaro::Platform;

namespace {

// The DateTime count at the start of 1970. Counts are in milliseconds, so the tests subtract this
// and divide by 1000 to get Unix seconds, and do the reverse to get back.
constexpr std::int64_t epoch = DateTime::unixEpoch;

// The variable alone is not enough: the local zone has to be loaded again to take effect. A
// failing ASSERT_TRUE leaves just this helper, so the calling test would carry on.
void useTz(const std::string& tz) {
    ASSERT_TRUE(Platform::setEnv("TZ", tz));
    Platform::loadLocalZone();
}

std::string hhmm(std::int64_t minutes) {
    // The sign is split off first so that it appears once: -90 gives "-01:30", where dividing the
    // negative value would give -1 and -30.
    const std::int64_t m = minutes < 0 ? -minutes : minutes;
    char text[48];
    std::snprintf(text, sizeof text, "%s%02lld:%02lld", minutes < 0 ? "-" : "+",
                  static_cast<long long>(m / 60), static_cast<long long>(m % 60));
    return text;
}

// POSIX writes offsets west-positive and counts weekdays from Sunday.
std::string posixOffset(std::int64_t minutesEast) {
    // The sign is flipped, and a resulting plus is cut off: 60 minutes east gives "-01:00", 300
    // minutes west gives "05:00", and 0 gives "00:00".
    return hhmm(-minutesEast).substr(minutesEast > 0 ? 0 : 1);
}

// One set of rules that can be written in two notations, so that TimeZone and the C library are
// given the same zone. Weekdays count from Monday as 0, and hours are wall-clock hours just before
// the change.
struct RandomZone {
    std::int64_t offsetMinutes;
    std::int64_t shiftMinutes;
    int startMonth, startWeek, startWeekday, startHour;
    int endMonth, endWeek, endWeekday, endHour;

    std::string zoneText() const {
        return hhmm(offsetMinutes) + " (" + hhmm(shiftMinutes) + " " +
               rule(startMonth, startWeek, startWeekday, startHour) + "-" +
               rule(endMonth, endWeek, endWeekday, endHour) + ")";
    }
    // The summer offset is written in full and not as a shift. With 60 and 60 minutes and the
    // usual European rules this gives "STD-01:00DST-02:00,M3.5.0/2,M10.5.0/3".
    std::string tz() const {
        return "STD" + posixOffset(offsetMinutes) + "DST" + posixOffset(offsetMinutes + shiftMinutes) + "," +
               posix(startMonth, startWeek, startWeekday, startHour) + "," +
               posix(endMonth, endWeek, endWeekday, endHour);
    }
    static std::string rule(int m, int w, int d, int h) {
        return std::to_string(m) + "M" + std::to_string(w) + "W" + std::to_string(d) + "D" +
               std::to_string(h) + "H";
    }
    static std::string posix(int m, int w, int d, int h) {
        // Shifts the weekday from Monday-based to Sunday-based: Sunday goes from 6 to 0, Monday
        // from 0 to 1.
        return "M" + std::to_string(m) + "." + std::to_string(w) + "." + std::to_string((d + 1) % 7) + "/" +
               std::to_string(h);
    }
};

// Takes the remainder of the raw generator output because the standard fixes that output but not
// the results of its distributions, so a seed gives the same zones everywhere. Adding or moving a
// pick changes the zones after it.
RandomZone randomZone(std::mt19937& rng) {
    const auto pick = [&rng](int lo, int hi) {
        return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
    };
    RandomZone z{};
    z.offsetMinutes = pick(-48, 56) * 15;  // -12:00 to +14:00
    z.shiftMinutes = pick(1, 4) * 30;
    z.startMonth = pick(1, 12);
    // Draws again until the two months are 2 to 10 apart, since TimeZone rejects closer pairs.
    // January and December are 11 apart by number but neighbours across the new year.
    do {
        z.endMonth = pick(1, 12);
    } while (std::abs(z.endMonth - z.startMonth) < 2 || std::abs(z.endMonth - z.startMonth) > 10);
    z.startWeek = pick(1, 5);
    z.endWeek = pick(1, 5);
    z.startWeekday = pick(0, 6);
    z.endWeekday = pick(0, 6);
    z.startHour = pick(0, 23);
    z.endHour = pick(0, 23);
    return z;
}

std::int64_t unixSeconds(std::int64_t count) { return (count - epoch) / 1000; }

// Each zone goes to the C library through TZ and to TimeZone as text. The offsets one second
// before and exactly at each change pin the changes to the second; random times then test the
// stretches between them.
TEST(TimeZoneSystem, RulesAgreeWithTheCLibrary) {
    std::mt19937 rng(20240611);
    for (int n = 0; n < 40; ++n) {
        const RandomZone rz = randomZone(rng);
        useTz(rz.tz());
        const TimeZone zone(rz.zoneText());
        ASSERT_TRUE(zone.isValid()) << rz.zoneText();
        const std::int64_t standard = rz.offsetMinutes * 60;
        const std::int64_t summer = standard + rz.shiftMinutes * 60;
        // These years keep the compared instants within signed 32-bit Unix seconds.
        for (std::int64_t year = 1971; year <= 2037; ++year) {
            const std::int64_t s = unixSeconds(zone.dstStart(year));
            const std::int64_t e = unixSeconds(zone.dstEnd(year));
            const std::string where = rz.zoneText() + " = " + rz.tz() + ", " + std::to_string(year);
            ASSERT_EQ(Platform::localOffsetAt(s - 1), standard) << where << " before the start";
            ASSERT_EQ(Platform::localOffsetAt(s), summer) << where << " at the start";
            ASSERT_EQ(Platform::localOffsetAt(e - 1), summer) << where << " before the end";
            ASSERT_EQ(Platform::localOffsetAt(e), standard) << where << " at the end";

            // Instants anywhere in the year, and wall-clock times away from the changes.
            for (int k = 0; k < 12; ++k) {
                DateTimeDetails f;
                f.year = year;
                f.month = 1 + static_cast<std::int64_t>(rng() % 12);
                // Day 28 exists in every month, so no date spills over into the next one.
                f.day = 1 + static_cast<std::int64_t>(rng() % 28);
                f.hour = static_cast<std::int64_t>(rng() % 24);
                f.minute = static_cast<std::int64_t>(rng() % 60);
                // The fields are still read as UTC here; further down the same fields are read as
                // local time.
                const std::int64_t count = f.toMilliseconds();
                const bool dst = Platform::localOffsetAt(unixSeconds(count)) == summer;
                ASSERT_EQ(zone.isDst(DateTime(count, zone)), dst) << where << " at " << unixSeconds(count);

                // The same fields as wall-clock time, when no change is within a day.
                const std::int64_t guess = count - standard * 1000;
                bool near = false;
                // The neighbouring years count too, because a change in the first days of January
                // or the last of December can lie within a day of a date in the other year.
                for (std::int64_t y = year - 1; y <= year + 1; ++y) {
                    near = near || std::llabs(guess - zone.dstStart(y)) < 86400000 ||
                           std::llabs(guess - zone.dstEnd(y)) < 86400000;
                }
                // Around a change some wall-clock times are skipped or occur twice, and the two
                // sides may resolve those differently.
                if (near) continue;
                f.local = true;
                f.zone = zone;
                std::tm tm{};
                tm.tm_year = static_cast<int>(year - 1900);
                tm.tm_mon = static_cast<int>(f.month - 1);
                tm.tm_mday = static_cast<int>(f.day);
                tm.tm_hour = static_cast<int>(f.hour);
                tm.tm_min = static_cast<int>(f.minute);
                ASSERT_EQ(unixSeconds(f.toMilliseconds()), Platform::instantOfLocal(tm))
                    << where << " wall " << unixSeconds(count);
            }
        }
    }
}

// What a probe should find for one TZ text at one moment. The offset and shift are in
// milliseconds, and the rules are given as text.
struct ProbeCase {
    const char* what;
    const char* tz;
    std::int64_t nowUnixMillis;
    std::int64_t offset;
    std::int64_t shift;
    const char* start;
    const char* end;
};

std::string ruleText(const DstRule& r) { return RandomZone::rule(r.month, r.week, r.weekday, r.hour); }

// The TZ and the simulated clock must be in place before the probe. After comparing the rules it
// found, the helper walks through the whole local year, which also catches rules that look right
// but change at the wrong moment.
void checkProbe(const ProbeCase& c) {
    useTz(c.tz);
    Platform::SimulatedClock clock(c.nowUnixMillis);
    Platform::ScopedClock scope(clock);
    const TimeZone zone = TimeZone::probeSystemZone();
    EXPECT_TRUE(zone.loaded()) << c.what;
    EXPECT_EQ(zone.standardOffset(), c.offset) << c.what;
    EXPECT_EQ(zone.dstShift(), c.shift) << c.what;
    EXPECT_EQ(ruleText(zone.startRule()), c.start) << c.what;
    EXPECT_EQ(ruleText(zone.endRule()), c.end) << c.what;
    // Whatever it found holds for every hour of that year.
    std::tm now{};
    ASSERT_TRUE(Platform::localFields(c.nowUnixMillis / 1000, now));
    std::tm first{};
    // Month 0 and day 1 give local midnight of 1 January; a day left at 0 would mean the last day
    // of December.
    first.tm_year = now.tm_year;
    first.tm_mday = 1;
    std::tm next = first;
    next.tm_year += 1;
    for (std::int64_t t = Platform::instantOfLocal(first); t < Platform::instantOfLocal(next); t += 3600) {
        const std::int64_t count = t * 1000 + epoch;
        // Rebuilds the offset from the zone's own answers, to be compared with the C library's
        // seconds turned into milliseconds.
        const std::int64_t offset =
            zone.standardOffset() + (zone.isDst(DateTime(count, zone)) ? zone.dstShift() : 0);
        ASSERT_EQ(offset, Platform::localOffsetAt(t) * std::int64_t{1000}) << c.what << " at " << t;
    }
}

// 2026-06-15T10:20:30Z
constexpr std::int64_t june2026 = 1781518830000;

// POSIX assumes 02:00 when a rule names no hour, hence 2H for the start. Its Sunday 0 comes back
// as 6.
TEST(TimeZoneSystem, ProbeOfANorthernZone) {
    checkProbe(
        {"northern", "CET-1CEST,M3.5.0,M10.5.0/3", june2026, 3600000, 3600000, "3M5W6D2H", "10M5W6D3H"});
}

// Summer time spans the new year here, so the start rule is the later one in the calendar, and the
// June probe falls in standard time.
TEST(TimeZoneSystem, ProbeOfASouthernZone) {
    checkProbe(
        {"southern", "AEST-10AEDT,M10.1.0,M4.1.0/3", june2026, 36000000, 3600000, "10M1W6D2H", "4M1W6D3H"});
}

// The Saturday rule turns into a first-Sunday rule because in 2026 the first Saturday of both
// months is followed by the month's first Sunday. In a month beginning on a Sunday it would be the
// second.
TEST(TimeZoneSystem, ProbeOfZonesChangingAtMidnight) {
    // Summer time from midnight: 23:00 is followed by 01:00 of the next day.
    checkProbe({"from midnight", "CST5CDT,M3.2.0/0,M11.1.0/1", june2026, -18000000, 3600000, "3M2W6D0H",
                "11M1W6D1H"});
    // A change at 24:00 of a Saturday is 00:00 of the Sunday, never hour 24.
    checkProbe({"at 24:00", "<-04>4<-03>,M9.1.6/24,M4.1.6/24", june2026, -14400000, 3600000, "9M1W6D0H",
                "4M1W6D0H"});
}

// Without summer time the shift is 0 and both rules stay at zero. The half-hour zone checks that
// minutes survive: 5.5 hours are 19800000 milliseconds.
TEST(TimeZoneSystem, ProbeOfZonesWithoutSummerTime) {
    checkProbe({"UTC", "UTC0", june2026, 0, 0, "0M0W0D0H", "0M0W0D0H"});
    checkProbe({"east", "<+0530>-5:30", june2026, 19800000, 0, "0M0W0D0H", "0M0W0D0H"});
    // Beyond 2038 with 64-bit time.
    checkProbe({"northern in 2050", "CET-1CEST,M3.5.0,M10.5.0/3", 2538000000000, 3600000, 3600000, "3M5W6D2H",
                "10M5W6D3H"});
}

// The copy is still good when exactly 3600000 milliseconds have passed and is replaced one
// millisecond later. A default DateTime takes its zone from the same copy.
TEST(TimeZoneSystem, TheProcessZoneIsProbedOnceAnHour) {
    useTz("CET-1CEST,M3.5.0,M10.5.0/3");
    Platform::SimulatedClock clock(june2026);
    Platform::ScopedClock scope(clock);
    TimeZone zone;
    zone.loadProcessZone();
    EXPECT_EQ(zone.standardOffset(), 3600000);
    // The system zone changes; within the hour the process keeps its copy.
    useTz("EST5EDT,M3.2.0,M11.1.0");
    clock.advance(3600000);
    zone.loadProcessZone();
    EXPECT_EQ(zone.standardOffset(), 3600000);
    EXPECT_EQ(DateTime().zone().standardOffset(), 3600000);
    clock.advance(1);
    zone.loadProcessZone();
    EXPECT_EQ(zone.standardOffset(), -18000000);
    EXPECT_EQ(ruleText(zone.startRule()), "3M2W6D2H");
}

TEST(TimeZoneSystem, UtcSecondsOfFields) {
    std::tm f{};
    f.tm_year = 70;
    f.tm_mday = 1;
    EXPECT_EQ(TimeZone::utcSeconds(f), 0);
    f.tm_year = 69;
    // 1969 gives -1 and not a negative count of seconds; the true value for this date would be
    // -31536000.
    EXPECT_EQ(TimeZone::utcSeconds(f), -1);
    f.tm_year = 150;  // 2050-03-01T12:00:00, beyond 32 bits
    f.tm_mon = 2;
    f.tm_hour = 12;
    EXPECT_EQ(TimeZone::utcSeconds(f), 2529748800);
}

}  // namespace
