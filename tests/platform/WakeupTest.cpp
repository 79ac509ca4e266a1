// A sleep that another thread cuts short: on the simulated clock (a wake
// given first) and on the real one (a wake from another thread, and a
// termination request, both while the sleep lasts an hour).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Clock.h"
#include "platform/Thread.h"
#include "platform/ThreadTerminated.h"
#include "platform/Wakeup.h"

using namespace Vexaro::Platform;

namespace {

constexpr std::int64_t kHour = 3'600'000;
// Only a hang reaches it.
constexpr std::int64_t kEndBound = 30'000;

TEST(WakeupTest, AWakeEndsOneSleepAndIsUsedUp) {
    SimulatedClock clock(1'700'000'000'000);
    ScopedClock scoped(clock);
    Wakeup wakeup;
    EXPECT_FALSE(wakeup.sleep(500)) << "nothing woke it";
    EXPECT_EQ(clock.sleptMillis(), 500);
    wakeup.wake();
    wakeup.wake();
    EXPECT_TRUE(wakeup.sleep(500)) << "a wake given before the sleep ends it";
    EXPECT_EQ(clock.sleptMillis(), 500) << "at once";
    EXPECT_FALSE(wakeup.sleep(500)) << "two wakes before one sleep end that one only";
    EXPECT_EQ(clock.sleptMillis(), 1000);
}

TEST(WakeupTest, AnotherThreadEndsAnHourLongSleep) {
    Wakeup wakeup;
    std::atomic<int> result{-1};
    std::atomic<bool> sleeping{false};
    Thread sleeper;
    ASSERT_EQ(sleeper.start([&]() -> std::uint32_t {
        sleeping = true;
        result = wakeup.sleep(kHour) ? 1 : 0;
        return 0;
    }),
              0);
    while (!sleeping) std::this_thread::yield();
    wakeup.wake();
    ASSERT_TRUE(sleeper.waitEnded(kEndBound));
    EXPECT_EQ(result.load(), 1);
}

TEST(WakeupTest, ATerminationRequestStillEndsTheSleeperThread) {
    Wakeup wakeup;
    std::atomic<bool> terminated{false};
    std::atomic<bool> sleeping{false};
    Thread sleeper;
    ASSERT_EQ(sleeper.start([&]() -> std::uint32_t {
        sleeping = true;
        try {
            wakeup.sleep(kHour);
        } catch (const ThreadTerminated&) {
            terminated = true;
            throw;
        }
        return 0;
    }),
              0);
    while (!sleeping) std::this_thread::yield();
    ASSERT_TRUE(sleeper.requestTermination(7));
    ASSERT_TRUE(sleeper.waitEnded(kEndBound));
    EXPECT_TRUE(terminated.load());
}

}  // namespace
