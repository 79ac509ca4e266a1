/*
 * Checks the arithmetic and the text form of TimeBase and TimeSpan, which both hold a count of
 * seconds in 32 bits. Tables of inputs and expected results are run row by row, with SCOPED_TRACE
 * naming the row that failed. Two rules run through them: results beyond the 32-bit range stick at
 * its nearest end instead of wrapping, and a TimeSpan may be negative while the one-argument set
 * stores zero for a negative count. Text is converted by way of TimeSpanParts, which keeps the
 * sign apart from the four amounts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/TimeBase.h"
#include "common/TimeException.h"
#include "common/TimeSpan.h"

using namespace Vexaro;

namespace {

// The ends of the range, at which saturated results stop. They are not symmetric: the magnitude of
// MIN32 is one more than MAX32.
constexpr std::int32_t MIN32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t MAX32 = std::numeric_limits<std::int32_t>::max();

// Fills the object through set, so a negative value would come back as zero.
TimeBase base(std::int32_t value) {
    TimeBase b;
    b.set(value);
    return b;
}

}  // namespace

TEST(TimeBase, SetStoresZeroForNegativeCounts) {
    const struct {
        std::int32_t in;
        std::int32_t stored;
    } cases[] = {{-5, 0}, {MIN32, 0}, {0, 0}, {7, 7}, {MAX32, MAX32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        TimeBase b;
        b.set(c.in);
        EXPECT_EQ(b.getSeconds(), c.stored);
        // Derived from the stored count, so the negative inputs must report zero as well.
        EXPECT_EQ(b.isZero(), c.stored == 0);
    }
    EXPECT_TRUE(TimeBase().isZero());
}

TEST(TimeBase, ComparesCountsAndCopiesThem) {
    const TimeBase one = base(1);
    const TimeBase two = base(2);
    EXPECT_TRUE(one < two);
    EXPECT_FALSE(two < one);
    // Equal counts are compared through two separate objects, to tell the strict operators from
    // those that accept equality.
    EXPECT_FALSE(one < base(1));
    EXPECT_TRUE(one <= two);
    EXPECT_TRUE(one <= base(1));
    EXPECT_FALSE(two <= one);
    EXPECT_TRUE(two > one);
    EXPECT_FALSE(one > base(1));
    EXPECT_TRUE(one == base(1));
    EXPECT_FALSE(one == two);
    EXPECT_TRUE(one != two);
    EXPECT_FALSE(one != base(1));
    TimeBase copy;
    copy = two;
    EXPECT_EQ(copy.getSeconds(), 2);
}

TEST(TimeBase, SaturateClampsIntoTheThirtyTwoBitRange) {
    // The limits are widened to 64 bits before 1 is added or subtracted; in 32 bits that step
    // would itself overflow before saturate saw the value.
    const struct {
        std::int64_t in;
        std::int32_t out;
    } cases[] = {
        {0, 0},
        {-1, -1},
        {MAX32, MAX32},
        {std::int64_t{MAX32} + 1, MAX32},
        {MIN32, MIN32},
        {std::int64_t{MIN32} - 1, MIN32},
        {std::numeric_limits<std::int64_t>::max(), MAX32},
        {std::numeric_limits<std::int64_t>::min(), MIN32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(TimeBase::saturate(c.in), c.out);
    }
}

namespace {

// Text for failure messages. It prints the sign and all four parts, including the zero ones that
// format leaves out, so a wrong part can be seen.
std::string show(const TimeSpanParts& p) {
    return std::string(p.negative ? "-" : "+") + std::to_string(p.days) + "d " + std::to_string(p.hours) +
           "h " + std::to_string(p.minutes) + "m " + std::to_string(p.seconds) + "s";
}

}  // namespace

// Checks each row in both directions. 90061 is 86400 + 3600 + 60 + 1, so it splits into one of
// each unit. The sign is written once, after the P, and applies to the whole span. MIN32 is the
// delicate row: its magnitude, 2147483648, does not fit in 32 bits, yet it has to come out as
// 24855 days, 3 hours, 14 minutes and 8 seconds.
TEST(TimeSpan, TextFormsAndPartsOfCounts) {
    const struct {
        std::int32_t seconds;
        TimeSpanParts parts;
        std::string text;
    } cases[] = {
        {90061, {1, 1, 1, 1, false}, "P1D1H1M1S"},
        {86400, {1, 0, 0, 0, false}, "P1D"},
        {3601, {0, 1, 0, 1, false}, "P1H1S"},
        {-3600, {0, 1, 0, 0, true}, "P-1H"},
        {0, {0, 0, 0, 0, false}, "P0"},
        {-90061, {1, 1, 1, 1, true}, "P-1D1H1M1S"},
        {59, {0, 0, 0, 59, false}, "P59S"},
        {3600, {0, 1, 0, 0, false}, "P1H"},
        {1800, {0, 0, 30, 0, false}, "P30M"},
        {-1, {0, 0, 0, 1, true}, "P-1S"},
        {-79200, {0, 22, 0, 0, true}, "P-22H"},
        {MAX32, {24855, 3, 14, 7, false}, "P24855D3H14M7S"},
        {MIN32, {24855, 3, 14, 8, true}, "P-24855D3H14M8S"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const TimeSpan span(c.seconds);
        EXPECT_EQ(span.parts(), c.parts) << show(span.parts());
        EXPECT_EQ(TimeSpan::format(c.parts), c.text);
        EXPECT_EQ(span.toString(), c.text);
        // What toString writes parses back to the same count.
        EXPECT_EQ(TimeSpan(TimeSpan::parse(span.toString())).getSeconds(), c.seconds);
    }
}

// format takes the parts as they are. The -3 hours are skipped, not subtracted, and 90 minutes are
// not carried into hours. Without a positive part the text is "P0", but with the negative flag set
// it is a bare "P-".
TEST(TimeSpan, FormatSkipsPartsThatAreNotPositive) {
    EXPECT_EQ(TimeSpan::format({0, -3, 0, 5, false}), "P5S");
    EXPECT_EQ(TimeSpan::format({0, 0, 0, 0, true}), "P-");
    EXPECT_EQ(TimeSpan::format({0, 25, 90, 61, false}), "P25H90M61S");
}

// Each unit letter is looked up on its own, and the digits directly before its first occurrence
// count. So the order is free in "P1H2D", the second D of "P1D2D" is ignored, "P1.5H" gives 5
// hours, and "P 5 D" gives nothing because a space precedes the D. Unknown and lower-case letters
// are passed over without an error. A minus counts right after the P, but not at the end of
// "P5D-".
TEST(TimeSpan, ParseReadsTheDigitsBeforeEachLetter) {
    const struct {
        std::string text;
        TimeSpanParts parts;
        std::int32_t seconds;
    } cases[] = {
        {"", {0, 0, 0, 0, false}, 0},
        {"P", {0, 0, 0, 0, false}, 0},
        {"P0", {0, 0, 0, 0, false}, 0},
        {"P1D", {1, 0, 0, 0, false}, 86400},
        {"P30M", {0, 0, 30, 0, false}, 1800},
        {"P-2H", {0, 2, 0, 0, true}, -7200},
        {"P-5D", {5, 0, 0, 0, true}, -432000},
        {"P5D-", {5, 0, 0, 0, false}, 432000},
        {"P1D2D", {1, 0, 0, 0, false}, 86400},
        {"PT1H", {0, 1, 0, 0, false}, 3600},
        {"P90M", {0, 0, 90, 0, false}, 5400},
        {"P1H2D", {2, 1, 0, 0, false}, 176400},
        {"P1.5H", {0, 5, 0, 0, false}, 18000},
        {"P1Y", {0, 0, 0, 0, false}, 0},
        {"P1D1H1M1S", {1, 1, 1, 1, false}, 90061},
        {"P-1D1H1M1S", {1, 1, 1, 1, true}, -90061},
        {"P1M1S", {0, 0, 1, 1, false}, 61},
        {"PD", {0, 0, 0, 0, false}, 0},
        {"P1d1h", {0, 0, 0, 0, false}, 0},
        {"P007M", {0, 0, 7, 0, false}, 420},
        {"P 5 D", {0, 0, 0, 0, false}, 0},
        // Beyond the 32-bit range: digit runs and sums saturate.
        {"P2147483647S", {0, 0, 0, MAX32, false}, MAX32},
        {"P2147483648S", {0, 0, 0, MAX32, false}, MAX32},
        {"P99999999999999999999D", {MAX32, 0, 0, 0, false}, MAX32},
        {"P30000D", {30000, 0, 0, 0, false}, MAX32},
        {"P-30000D", {30000, 0, 0, 0, true}, MIN32},
        {"P24855D23H", {24855, 23, 0, 0, false}, MAX32},
        {"P-24855D3H14M8S", {24855, 3, 14, 8, true}, MIN32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const TimeSpanParts parts = TimeSpan::parse(c.text);
        EXPECT_EQ(parts, c.parts) << show(parts);
        // The sum saturates separately from the parts: 30000 days is a valid part, but its
        // 2592000000 seconds exceed the range and become MAX32.
        EXPECT_EQ(TimeSpan(parts).getSeconds(), c.seconds);
    }
}

// The first character must be exactly an upper-case P, with no space or sign before it. The empty
// text is not among these; it parses as zero.
TEST(TimeSpan, ParseRejectsTextsNotStartingWithP) {
    for (const std::string text : {"p1D", "1D", " P1D", "-P1D", "0"}) {
        SCOPED_TRACE(text);
        try {
            TimeSpan::parse(text);
            ADD_FAILURE() << "no exception";
        } catch (const TimeException& e) {
            EXPECT_EQ(e.code(), TimeException::TM_INPUT);
            EXPECT_EQ(e.message(), "Expected 'P' in beginning of time span.");
            // Stops the test if the list is not exactly one entry long, so that the index below
            // stays within it.
            ASSERT_EQ(e.locations().size(), 1u);
            EXPECT_EQ(e.locations()[0].name, "TimeSpan.");
        }
    }
}

// The days may lie between -24855 and 24855, as 24856 days would be 2147558400 seconds and out of
// range. When several values are bad, the first in the order of the parameters decides the error
// code. Passing the checks does not rule out saturation: 24855 days and 23:59:59 are each in
// range, but add up to 2147558399 and are stored as MAX32.
TEST(TimeSpan, SetChecksDaysThenHoursMinutesSeconds) {
    const struct {
        // The days alone carry a sign; the other values are added to them. One negative day and 2
        // hours is -86400 + 7200, which is -79200.
        std::int32_t days;
        std::uint32_t hours;
        std::uint32_t minutes;
        std::uint32_t seconds;
        int error;  // 0: accepted
        std::int32_t result;
    } cases[] = {
        {24855, 0, 0, 0, 0, 2147472000},
        {-24855, 0, 0, 0, 0, -2147472000},
        {1, 2, 3, 4, 0, 93784},
        {-1, 2, 0, 0, 0, -79200},
        {0, 23, 59, 59, 0, 86399},
        {24855, 23, 59, 59, 0, MAX32},
        {24856, 0, 0, 0, TimeException::TM_DAYS, 0},
        {-24856, 0, 0, 0, TimeException::TM_DAYS, 0},
        {0, 24, 0, 0, TimeException::TM_HOURS, 0},
        {0, 0, 60, 0, TimeException::TM_MINUTES, 0},
        {0, 0, 0, 60, TimeException::TM_SECONDS, 0},
        {99999, 99, 0, 0, TimeException::TM_DAYS, 0},
        {0, 24, 60, 60, TimeException::TM_HOURS, 0},
        {0, 0, 60, 60, TimeException::TM_MINUTES, 0},
        // Hours, minutes and seconds are unsigned: a negative one is too large.
        {0, static_cast<std::uint32_t>(-1), 0, 0, TimeException::TM_HOURS, 0},
        {0, 0, static_cast<std::uint32_t>(-1), 0, TimeException::TM_MINUTES, 0},
        {0, 0, 0, static_cast<std::uint32_t>(-1), TimeException::TM_SECONDS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.days) + "d " + std::to_string(c.hours) + "h " +
                     std::to_string(c.minutes) + "m " + std::to_string(c.seconds) + "s");
        // A value that none of the rows produces, so that a change made by a rejected set shows
        // up.
        TimeSpan span(-42);
        if (c.error == 0) {
            // set returns the object itself, so calls can be chained.
            EXPECT_EQ(&span.set(c.days, c.hours, c.minutes, c.seconds), &span);
            EXPECT_EQ(span.getSeconds(), c.result);
            continue;
        }
        try {
            span.set(c.days, c.hours, c.minutes, c.seconds);
            ADD_FAILURE() << "no exception";
        } catch (const TimeException& e) {
            EXPECT_EQ(e.code(), c.error);
            EXPECT_EQ(e.message(), "");
            ASSERT_EQ(e.locations().size(), 1u);
            EXPECT_EQ(e.locations()[0].name, "TimeSpan.");
        }
        // A rejected call must leave the old count whole, even where the days were valid and a
        // later value failed.
        EXPECT_EQ(span.getSeconds(), -42);
    }
}

// Unlike set, the constructors take any amount, so 25 hours is simply 90000 seconds. Four times
// MAX32 needs a sum wider than 32 bits before it is clamped.
TEST(TimeSpan, ConstructorsSumWithoutRangeChecksButSaturate) {
    const struct {
        std::int32_t days, hours, minutes, seconds;
        std::int32_t result;
    } plain[] = {
        {1, 1, 1, 1, 90061},
        {0, 0, 0, -5, -5},
        {0, 25, 0, 0, 90000},
        {-1, 2, 0, 0, -79200},
        {30000, 0, 0, 0, MAX32},
        {-30000, 0, 0, 0, MIN32},
        {MAX32, MAX32, MAX32, MAX32, MAX32},
        {MIN32, MIN32, MIN32, MIN32, MIN32},
    };
    for (const auto& c : plain) {
        SCOPED_TRACE(std::to_string(c.days) + " " + std::to_string(c.hours) + " " +
                     std::to_string(c.minutes) + " " + std::to_string(c.seconds));
        EXPECT_EQ(TimeSpan(c.days, c.hours, c.minutes, c.seconds).getSeconds(), c.result);
    }
    // Here the flag negates the whole sum: 1 day 2:03:04 becomes -93784. The sign must be applied
    // before clamping. 24855 days 3:14:08 is 2147483648, which gives exactly MIN32 when negative;
    // clamped first, it would end at -2147483647.
    const struct {
        TimeSpanParts parts;
        std::int32_t result;
    } fromParts[] = {
        {{1, 2, 3, 4, false}, 93784},      {{1, 2, 3, 4, true}, -93784},
        {{0, 0, 0, 0, true}, 0},           {{24855, 3, 14, 7, false}, MAX32},
        {{24855, 3, 14, 8, false}, MAX32}, {{24855, 3, 14, 8, true}, MIN32},
        {{24855, 3, 14, 9, true}, MIN32},  {{MAX32, MAX32, MAX32, MAX32, true}, MIN32},
    };
    for (const auto& c : fromParts) {
        SCOPED_TRACE(show(c.parts));
        EXPECT_EQ(TimeSpan(c.parts).getSeconds(), c.result);
    }
    EXPECT_EQ(TimeSpan().getSeconds(), 0);
    const TimeSpan original(77);
    const TimeSpan copy(original);
    EXPECT_EQ(copy.getSeconds(), 77);
}

TEST(TimeSpan, ComparesSignedAndKeepsTheBaseSetRule) {
    EXPECT_TRUE(TimeSpan(-5) < TimeSpan(3));
    EXPECT_TRUE(TimeSpan(MIN32) < TimeSpan(MAX32));
    EXPECT_TRUE(TimeSpan(-5) <= TimeSpan(-5));
    EXPECT_TRUE(TimeSpan(0) > TimeSpan(-1));
    EXPECT_TRUE(TimeSpan(-1) != TimeSpan(1));
    TimeSpan span(100);
    // The constructor keeps a negative count, but the one-argument set follows the TimeBase rule
    // and stores 0.
    span.set(-5);
    EXPECT_EQ(span.getSeconds(), 0);
    span.set(30);
    EXPECT_EQ(span.getSeconds(), 30);
}

// The sum has to be formed in more than 32 bits and then clamped. Operands of opposite sign cannot
// leave the range: MIN32 + MAX32 is exactly -1.
TEST(TimeSpan, AdditionSaturates) {
    const struct {
        std::int32_t a, b, sum;
    } cases[] = {
        {1, 2, 3},          {-5, 3, -2},           {MAX32, 1, MAX32},  {MAX32, MAX32, MAX32},
        {MIN32, -1, MIN32}, {MIN32, MIN32, MIN32}, {MIN32, MAX32, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
        EXPECT_EQ((TimeSpan(c.a) + TimeSpan(c.b)).getSeconds(), c.sum);
    }
}

// The divisor is cut to its integer part before dividing: 61 / 2.9 is computed as 61 / 2 and gives
// 30, not 21. A divisor of 0.5 therefore becomes 0 and leaves the span unchanged. The bounds
// follow the 32-bit range, so -2147483648.0 still divides while 2147483648.0 is ignored. MIN32 /
// -1 is 2147483648, one too many, and saturates to MAX32.
TEST(TimeSpan, DivisionTruncatesAndIgnoresUnusableDivisors) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::int32_t seconds;
        double divisor;
        std::int32_t result;
    } cases[] = {
        {61, 2.0, 30},
        {-61, 2.0, -30},
        {61, 2.9, 30},
        {61, -2.5, -30},
        {60, 1.0, 60},
        {MAX32, 2147483647.0, 1},
        {100, 2147483647.0, 0},
        {61, -2147483648.0, 0},
        {MIN32, -2147483648.0, 1},
        // Would overflow in 32 bits.
        {MIN32, -1.0, MAX32},
        // Integer part 0, not a number, or beyond 32 bits: unchanged.
        {61, 0.0, 61},
        {61, 0.5, 61},
        {61, -0.9, 61},
        {61, std::nan(""), 61},
        {61, inf, 61},
        {61, -inf, 61},
        {61, 2147483648.0, 61},
        {61, -2147483649.0, 61},
        {61, 1e300, 61},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " / " + std::to_string(c.divisor));
        EXPECT_EQ((TimeSpan(c.seconds) / c.divisor).getSeconds(), c.result);
    }
}
