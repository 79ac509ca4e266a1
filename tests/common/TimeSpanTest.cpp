#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/TimeBase.h"

using namespace Vexaro;

namespace {

constexpr std::int32_t MIN32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t MAX32 = std::numeric_limits<std::int32_t>::max();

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
        EXPECT_EQ(b.isZero(), c.stored == 0);
    }
    EXPECT_TRUE(TimeBase().isZero());
}

TEST(TimeBase, ComparesCountsAndCopiesThem) {
    const TimeBase one = base(1);
    const TimeBase two = base(2);
    EXPECT_TRUE(one < two);
    EXPECT_FALSE(two < one);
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
