/*
 * Checks how zone texts are parsed, when the resulting rules switch, and how instants and
 * wall-clock times convert, against dates worked out by hand. Two zones carry most of the work: a
 * northern one, whose summer time lies inside the year, and a southern one, whose summer time
 * spans the new year. The helpers build UTC counts from calendar fields, so expected values can be
 * read as dates. Start hours are in standard time and end hours in summer time, which explains
 * most of the differences between rule and result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "corelib/DateTime.h"
#include "corelib/DateTimeDetails.h"
#include "corelib/DstRule.h"
#include "corelib/TimeZone.h"

using namespace VexaroCorelib;

namespace {

constexpr std::int64_t hour = 3600000;
constexpr std::int64_t minute = 60000;

// The standard offset comes first, then in brackets the summer shift and the start and end rules.
// Weekday 6 is Sunday, counting from Monday as 0, and week 5 means the last one of the month.
const char* const berlin = "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)";
// The start month comes after the end month, which marks summer time across the new year.
const char* const sydney = "+10:00 (+01:00 10M1W6D2H-4M1W6D3H)";

std::int64_t utc(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h, std::int64_t mi = 0) {
    DateTimeDetails f;
    f.year = y;
    f.month = mo;
    f.day = d;
    f.hour = h;
    f.minute = mi;
    f.normalized = false;
    return f.toMilliseconds();
}

// Wall-clock fields of the zone to a UTC count.
std::int64_t wall(const TimeZone& zone, std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h,
                  std::int64_t mi = 0) {
    DateTimeDetails f;
    f.year = y;
    f.month = mo;
    f.day = d;
    f.hour = h;
    f.minute = mi;
    f.normalized = false;
    // With this flag and the zone set, the fields are read as the zone's wall-clock time; without
    // them the result would be the same as from utc().
    f.local = true;
    f.zone = zone;
    return f.toMilliseconds();
}

// The reference moment is fixed, and its zone matters for texts that are just a number: those take
// over its summer rules.
TimeZone parsed(const std::string& text, const TimeZone& referenceZone = TimeZone()) {
    TimeZone zone;
    zone.parse(text, DateTime(utc(2026, 7, 1, 12), referenceZone));
    return zone;
}

std::string ruleText(const DstRule& r) {
    return std::to_string(r.month) + "M" + std::to_string(r.week) + "W" + std::to_string(r.weekday) + "D" +
           std::to_string(r.hour) + "H";
}

// The whole text must match, sign included, so a trailing blank or a missing sign gives 0. That
// result looks the same as a real zero offset. The sign applies to the minutes as well: "-05:30"
// is -19800000 milliseconds.
TEST(TimeZone, OffsetTexts) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    const Case cases[] = {
        {"+01:00", hour},     {"-05:30", -5 * hour - 30 * minute},
        {"-0530", -19800000}, {"+1300", 13 * hour},
        {"+0100xyz", 0},      {"01:00", 0},
        {"+01:00 ", 0},       {"", 0},
        {"+1:00", hour},      {"-00:45", -45 * minute},
    };
    for (const Case& c : cases) EXPECT_EQ(TimeZone::parseOffset(c.text), c.want) << '"' << c.text << '"';
}

// Each number belongs to the letter after it, which is why the order is free. Parsing keeps values
// that are out of range, such as month 13, and leaves the judgement to inRange().
TEST(TimeZone, RuleTexts) {
    struct Case {
        const char* text;
        const char* want;
    };
    // In the last row -250 would wrap to 6 in eight bits and pass for a real hour.
    const Case cases[] = {
        {"3M5W6D2H", "3M5W6D2H"},
        {"2H6D5W3M", "3M5W6D2H"},   // any order
        {"10M1W", "10M1W0D0H"},     // missing letters leave 0
        {"x3M", "0M0W0D0H"},        // atoi of "x3"
        {"3M5W6D2H7", "3M5W6D2H"},  // digits after the last letter are dropped
        {"13M5W6D2H", "13M5W6D2H"},
        // Beyond 8 bits a value stays out of range instead of wrapping into it (257 would be 1).
        {"257M5W6D2H", "-1M5W6D2H"},
        {"3M5W6D-250H", "3M5W6D-1H"},
    };
    for (const Case& c : cases) EXPECT_EQ(ruleText(DstRule::parse(c.text)), c.want) << c.text;
    EXPECT_FALSE(DstRule().isSet());
    EXPECT_TRUE(DstRule::parse("3M5W6D2H").inRange());
    EXPECT_FALSE(DstRule::parse("257M5W6D2H").inRange());
}

TEST(TimeZone, ZoneTexts) {
    const TimeZone withDst(berlin);
    // Without a shift in the reference zone the last two rows would prove nothing, so the test
    // stops here if it is missing.
    ASSERT_EQ(withDst.dstShift(), hour);
    struct Case {
        const char* what;
        const char* text;
        bool referenceHasDst;
        std::int64_t offset;
        std::int64_t shift;
        const char* start;
        const char* end;
        bool valid;
    };
    // A month out of range drops summer time and leaves a valid zone, while months too close
    // together keep their rules and make it invalid. A plain number is in minutes or, if large
    // enough, milliseconds: 1000000 still counts as minutes and gives 60000000000, but 3600000 is
    // one hour. With the reference's rules the shift is subtracted: 120 minutes less 60 leave one
    // hour. Text without a number counts as 0, hence minus one hour.
    const Case cases[] = {
        {"full form", berlin, false, hour, hour, "3M5W6D2H", "10M5W6D3H", true},
        {"full form without colons", "+0100 (+0100 3M5W6D2H-10M5W6D3H)", false, hour, hour, "3M5W6D2H",
         "10M5W6D3H", true},
        {"colon only in the shift", "-0330 (+00:30 10M1W6D2H-4M1W6D3H)", false, -3 * hour - 30 * minute,
         30 * minute, "10M1W6D2H", "4M1W6D3H", true},
        {"end month 13: no summer time", "+01:00 (+01:00 3M5W6D2H-13M5W6D3H)", false, hour, 0, "0M0W0D0H",
         "0M0W0D0H", true},
        {"start month 257: no summer time", "+01:00 (+01:00 257M5W6D2H-10M5W6D3H)", false, hour, 0,
         "0M0W0D0H", "0M0W0D0H", true},
        {"months one apart", "+01:00 (+01:00 3M5W6D2H-4M5W6D3H)", false, hour, hour, "3M5W6D2H", "4M5W6D3H",
         false},
        {"months eleven apart", "+01:00 (+01:00 1M5W6D2H-12M5W6D3H)", false, hour, hour, "1M5W6D2H",
         "12M5W6D3H", false},
        {"months ten apart", "+01:00 (+01:00 1M5W6D2H-11M5W6D3H)", false, hour, hour, "1M5W6D2H", "11M5W6D3H",
         true},
        {"offset", "-0530", false, -19800000, 0, "0M0W0D0H", "0M0W0D0H", true},
        {"offset east of +12", "+1300", false, 13 * hour, 0, "0M0W0D0H", "0M0W0D0H", true},
        {"offset +14", "+14:00", false, 14 * hour, 0, "0M0W0D0H", "0M0W0D0H", true},
        {"offset beyond +14", "+14:01", false, 14 * hour + minute, 0, "0M0W0D0H", "0M0W0D0H", false},
        {"offset -12", "-12:00", false, -12 * hour, 0, "0M0W0D0H", "0M0W0D0H", true},
        {"offset beyond -12", "-1201", false, -12 * hour - minute, 0, "0M0W0D0H", "0M0W0D0H", false},
        {"offset with trailing text", "+0100xyz", false, 0, 0, "0M0W0D0H", "0M0W0D0H", true},
        {"minutes", "60", false, hour, 0, "0M0W0D0H", "0M0W0D0H", true},
        {"negative minutes", "-90", false, -90 * minute, 0, "0M0W0D0H", "0M0W0D0H", true},
        {"milliseconds", "3600000", false, hour, 0, "0M0W0D0H", "0M0W0D0H", true},
        {"a million minutes", "1000000", false, 60000000000, 0, "0M0W0D0H", "0M0W0D0H", false},
        // The number is the offset in effect with summer time, whatever the season.
        {"minutes with the reference's rules", "120", true, hour, hour, "3M5W6D2H", "10M5W6D3H", true},
        {"no number at all", "CET", true, -hour, hour, "3M5W6D2H", "10M5W6D3H", true},
    };
    for (const Case& c : cases) {
        const TimeZone z = parsed(c.text, c.referenceHasDst ? withDst : TimeZone());
        // Loaded only says that a text was taken in, so it is true even for rows that are not
        // valid.
        EXPECT_TRUE(z.loaded()) << c.what;
        EXPECT_EQ(z.standardOffset(), c.offset) << c.what;
        EXPECT_EQ(z.dstShift(), c.shift) << c.what;
        EXPECT_EQ(ruleText(z.startRule()), c.start) << c.what;
        EXPECT_EQ(ruleText(z.endRule()), c.end) << c.what;
        EXPECT_EQ(z.isValid(), c.valid) << c.what;
    }
}

// A cleared zone is valid although it is not loaded, so isValid() alone does not tell whether a
// zone was ever set. Clearing a copy must also remove its rules, or it would not equal a new zone.
TEST(TimeZone, ClearedAndCopiedZones) {
    const TimeZone cleared;
    EXPECT_FALSE(cleared.loaded());
    EXPECT_TRUE(cleared.isValid());
    const TimeZone zone(berlin);
    TimeZone copy(zone);
    EXPECT_EQ(copy, zone);
    copy.clear();
    EXPECT_EQ(copy, cleared);
    copy.assign(zone);
    EXPECT_EQ(copy, zone);
}

TEST(TimeZone, TransitionsOfTheRules) {
    const TimeZone z(berlin);
    // 02:00 standard time less one hour is 01:00 UTC. The end below gives the same hour, as 03:00
    // summer time is two hours ahead.
    EXPECT_EQ(z.dstStart(2026), utc(2026, 3, 29, 1));
    EXPECT_EQ(z.dstEnd(2026), utc(2026, 10, 25, 1));
    // March 2021 has four Sundays: week 5 is the fourth.
    EXPECT_EQ(z.dstStart(2021), utc(2021, 3, 28, 1));
    // Weekday 0 is Monday. With a zero offset the start hour is already UTC, while the end at
    // 03:00 summer time is 02:00 UTC.
    const TimeZone fifth("+00:00 (+01:00 3M5W0D2H-10M1W0D3H)");
    // March 2021 has five Mondays (1st to 29th).
    EXPECT_EQ(fifth.dstStart(2021), utc(2021, 3, 29, 2));
    EXPECT_EQ(fifth.dstEnd(2021), utc(2021, 10, 4, 2));

    const TimeZone south(sydney);
    EXPECT_EQ(south.dstStart(2026), utc(2026, 10, 3, 16));  // Sunday 4 October, 02:00 standard
    EXPECT_EQ(south.dstEnd(2026), utc(2026, 4, 4, 16));     // Sunday 5 April, 03:00 summer time

    // Having no summer time and having unusable rules look alike here: both give 0 for the changes
    // and false for isDst.
    for (const char* none : {"+01:00", "+01:00 (+01:00 3M5W6D2H-4M5W6D3H)"}) {
        const TimeZone z2(none);
        EXPECT_EQ(z2.dstStart(2026), 0) << none;
        EXPECT_EQ(z2.dstEnd(2026), 0) << none;
        EXPECT_FALSE(z2.isDst(DateTime(utc(2026, 7, 1, 0), z2))) << none;
    }
    // The status is what tells the two apart.
    EXPECT_EQ(
        TimeZone("+01:00 (+01:00 3M5W6D2H-4M5W6D3H)").dstStatus(DateTime(utc(2026, 7, 1, 0), TimeZone())),
        TimeZone::statusInvalid);
}

// Summer time includes its first millisecond and excludes its end, so each change is tested at the
// exact instant and one millisecond earlier.
TEST(TimeZone, SummerTimeOfInstants) {
    const TimeZone north(berlin);
    const TimeZone south(sydney);
    struct Case {
        const TimeZone* zone;
        std::int64_t instant;
        bool dst;
    };
    // In the south the test is turned round: an instant is in summer time if it lies before the
    // end or from the start on, so January and October both qualify.
    const Case cases[] = {
        {&north, utc(2026, 3, 29, 1) - 1, false},  {&north, utc(2026, 3, 29, 1), true},
        {&north, utc(2026, 7, 1, 0), true},        {&north, utc(2026, 10, 25, 1) - 1, true},
        {&north, utc(2026, 10, 25, 1), false},     {&north, utc(2026, 12, 31, 23), false},
        {&south, utc(2026, 1, 15, 0), true},       {&south, utc(2026, 4, 4, 16) - 1, true},
        {&south, utc(2026, 4, 4, 16), false},      {&south, utc(2026, 7, 1, 0), false},
        {&south, utc(2026, 10, 3, 16) - 1, false}, {&south, utc(2026, 10, 3, 16), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.zone->isDst(DateTime(c.instant, *c.zone)), c.dst) << c.instant;
    }
}

// Each row checks the final conversion and the status behind it. Times in the skipped and the
// repeated hour must also give one definite result.
TEST(TimeZone, WallClockTimesToUtc) {
    const TimeZone north(berlin);
    const TimeZone south(sydney);
    struct Case {
        const char* what;
        const TimeZone* zone;
        std::int64_t y, mo, d, h, mi;
        std::int64_t want;
        std::uint32_t status;
    };
    // The skipped 02:30 is read as summer time and gives 00:30 UTC, the same instant as 01:30
    // standard time. The repeated 02:30 is read as summer time too, so northern 02:59 gives 00:59
    // UTC and 03:00 gives 02:00 UTC; no wall-clock time leads to the hour between.
    const Case cases[] = {
        {"winter", &north, 2026, 1, 15, 12, 0, utc(2026, 1, 15, 11), TimeZone::statusStandard},
        {"summer", &north, 2026, 7, 1, 12, 0, utc(2026, 7, 1, 10), TimeZone::statusDst},
        {"before the skipped hour", &north, 2026, 3, 29, 1, 30, utc(2026, 3, 29, 0, 30),
         TimeZone::statusNearStart},
        {"skipped hour: summer time", &north, 2026, 3, 29, 2, 30, utc(2026, 3, 29, 0, 30),
         TimeZone::statusDst},
        {"repeated hour: summer time", &north, 2026, 10, 25, 2, 30, utc(2026, 10, 25, 0, 30),
         TimeZone::statusDst},
        {"the end hour itself", &north, 2026, 10, 25, 3, 0, utc(2026, 10, 25, 2), TimeZone::statusStandard},
        {"southern summer", &south, 2026, 1, 15, 12, 0, utc(2026, 1, 15, 1), TimeZone::statusDst},
        {"southern winter", &south, 2026, 7, 1, 12, 0, utc(2026, 7, 1, 2), TimeZone::statusStandard},
        {"southern repeated hour", &south, 2026, 4, 5, 2, 30, utc(2026, 4, 4, 15, 30),
         TimeZone::statusNearEnd},
        // Standard time from the end on, as in the north (the end hour is not summer time again).
        {"southern end hour itself", &south, 2026, 4, 5, 3, 0, utc(2026, 4, 4, 17), TimeZone::statusStandard},
        {"southern skipped hour", &south, 2026, 10, 4, 2, 30, utc(2026, 10, 3, 15, 30), TimeZone::statusDst},
        {"southern before the skipped hour", &south, 2026, 10, 4, 1, 30, utc(2026, 10, 3, 15, 30),
         TimeZone::statusNearStart},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wall(*c.zone, c.y, c.mo, c.d, c.h, c.mi), c.want) << c.what;
        // dstStatus expects the fields read as standard time, since the season is not known yet.
        // Berlin 12:00 on 1 July is first 11:00 UTC; the status then says summer time, and the
        // missing hour makes it 10:00.
        const std::int64_t provisional = utc(c.y, c.mo, c.d, c.h, c.mi) - c.zone->standardOffset();
        EXPECT_EQ(c.zone->dstStatus(DateTime(provisional, *c.zone)), c.status) << c.what;
    }
}

TEST(TimeZone, DateTimeTakesOnlyValidZones) {
    const TimeZone valid(berlin);
    const TimeZone invalid("+01:00 (+01:00 3M5W6D2H-4M5W6D3H)");
    EXPECT_EQ(DateTime(5, valid).zone(), valid);
    // An invalid zone is replaced by a cleared one without an error, so a caller who needs to know
    // must check isValid() beforehand.
    EXPECT_EQ(DateTime(5, invalid).zone(), TimeZone());
    const DateTimeDetails fields(DateTime(utc(2026, 7, 1, 0), valid));
    EXPECT_EQ(fields.zone, valid);
    // The fields carry the zone along but are not marked as its wall-clock time.
    EXPECT_FALSE(fields.local);
}

}  // namespace
