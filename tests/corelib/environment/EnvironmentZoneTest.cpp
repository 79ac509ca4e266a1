// The process zone as the globals build it at start-up: VEXARO_TZ in each of
// its forms, or the system zone without it. CTest runs one executable per
// value (see CMakeLists.txt); the rows below say what each must give. The
// zone of a process without VEXARO_TZ is the system's, whatever TZ says.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "corelib/DateTime.h"
#include "corelib/DateTimeDetails.h"
#include "corelib/Globals.h"
#include "platform/Clock.h"
#include "platform/Environment.h"

using namespace VexaroCorelib;

namespace {

constexpr std::int64_t hour = 3600000;

struct Expected {
    const char* variable;  // null: unset
    std::int64_t offset;
    std::int64_t shift;
    const char* start;
    const char* end;
    // The system zone's rules, and the offset less its shift.
    bool systemRules;
};

const Expected rows[] = {
    {"+01:00 (+01:00 3M5W6D2H-10M5W6D3H)", hour, hour, "3M5W6D2H", "10M5W6D3H", false},
    {"+0100 (+0100 3M5W6D2H-10M5W6D3H)", hour, hour, "3M5W6D2H", "10M5W6D3H", false},
    {"+01:00 (+01:00 13M5W6D2H-10M5W6D3H)", hour, 0, "0M0W0D0H", "0M0W0D0H", false},
    {"+1300", 13 * hour, 0, "0M0W0D0H", "0M0W0D0H", false},
    {"-05:30", -5 * hour - 1800000, 0, "0M0W0D0H", "0M0W0D0H", false},
    // A number is the offset in effect with summer time, under the system zone's rules.
    {"120", 2 * hour, 0, "", "", true},
    {nullptr, 0, 0, "", "", true},
};

std::string ruleText(const DstRule& r) {
    return std::to_string(r.month) + "M" + std::to_string(r.week) + "W" + std::to_string(r.weekday) + "D" +
           std::to_string(r.hour) + "H";
}

struct Want {
    std::int64_t offset;
    std::int64_t shift;
    std::string start;
    std::string end;
};

Want expected() {
    const char* value = std::getenv("VEXARO_TZ");
    for (const Expected& row : rows) {
        if (value == nullptr ? row.variable != nullptr
                             : row.variable == nullptr || std::string(row.variable) != value) {
            continue;
        }
        if (!row.systemRules) return {row.offset, row.shift, row.start, row.end};
        const TimeZone system = TimeZone::probeSystemZone();
        const std::int64_t offset =
            value == nullptr ? system.standardOffset() : row.offset - system.dstShift();
        return {offset, system.dstShift(), ruleText(system.startRule()), ruleText(system.endRule())};
    }
    ADD_FAILURE() << "no row for VEXARO_TZ=" << (value ? value : "(unset)");
    return {};
}

void checkZone(const TimeZone& zone, const Want& want) {
    EXPECT_TRUE(zone.loaded());
    EXPECT_EQ(zone.standardOffset(), want.offset);
    EXPECT_EQ(zone.dstShift(), want.shift);
    EXPECT_EQ(ruleText(zone.startRule()), want.start);
    EXPECT_EQ(ruleText(zone.endRule()), want.end);
}

TEST(EnvironmentZone, EveryDateTimeTakesTheZone) {
    const Want want = expected();
    checkZone(DateTime().zone(), want);
    TimeZone loaded;
    loaded.loadProcessZone();
    checkZone(loaded, want);
    if (std::getenv("VEXARO_TZ") != nullptr) {
        checkZone(processZone, want);
    } else {
        EXPECT_FALSE(processZone.loaded());  // the system zone is probed when first needed
    }

    // A wall-clock time of the process zone (the fields carry no zone of their own).
    DateTimeDetails wall;
    wall.year = 2026;
    wall.month = 7;
    wall.day = 1;
    wall.hour = 12;
    wall.local = true;
    DateTimeDetails utc = wall;
    utc.local = false;
    const bool summer =
        DateTime().zone().isDst(DateTime(utc.toMilliseconds() - want.offset, DateTime().zone()));
    EXPECT_EQ(utc.toMilliseconds() - wall.toMilliseconds(), want.offset + (summer ? want.shift : 0));
}

TEST(EnvironmentZone, ReadOnceForTheLifeOfTheProcess) {
    const Want want = expected();
    Vexaro::Platform::SimulatedClock clock(Vexaro::Platform::currentClock().wallMillis());
    Vexaro::Platform::ScopedClock scope(clock);
    ASSERT_TRUE(Vexaro::Platform::setEnv("VEXARO_TZ", "+07:00"));
    clock.advance(3 * hour);
    checkZone(DateTime().zone(), want);
    TimeZone later;
    later.loadProcessZone();
    checkZone(later, want);
}

}  // namespace
