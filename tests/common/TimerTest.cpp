/*
 * Pins down how Timer rounds to whole seconds: a deadline in second N has passed only from the
 * start of second N+1. The fixture installs a simulated clock 250 ms into a second, so a test can
 * step to the last millisecond before expiry and then onto it.
 */
#include <gtest/gtest.h>

#include "common/Timer.h"
#include "platform/Clock.h"

using namespace Vexaro;

namespace {

// Time moves only when the test or a sleep moves it.
class TimerTest : public ::testing::Test {
  protected:
    Platform::SimulatedClock clock{1'781'524'800'250};  // a quarter second into a second
    Platform::ScopedClock scope{clock};
};

TEST_F(TimerTest, ANewTimerExpiresFromTheNextSecondOn) {
    const Timer timer;
    EXPECT_FALSE(timer.expired());
    clock.advance(749);
    EXPECT_FALSE(timer.expired());
    clock.advance(1);
    EXPECT_TRUE(timer.expired());
}

TEST_F(TimerTest, DeadlinesExpireOnlyOnceTheirSecondIsOver) {
    const struct {
        std::int32_t offset;       // deadline from now, seconds
        std::int64_t laterMillis;  // how long after setting it we look
        bool expired;
    } cases[] = {
        {60, 0, false},     {60, 59'999, false}, {60, 60'749, false}, {60, 60'750, true},
        {60, 61'000, true}, {-1, 0, true},       {-3600, 0, true},    {0, 0, false},
    };
    // Offset 60 from 800.250 (last digits of the time) sets the deadline at 860, which is over at
    // 861.000, or 60'750 ms later.
    for (const auto& c : cases) {
        Platform::SimulatedClock local(1'781'524'800'250);
        Platform::ScopedClock use(local);
        Timer timer;
        timer.set(DateTime() + TimeSpan(c.offset));
        local.advance(c.laterMillis);
        EXPECT_EQ(timer.expired(), c.expired) << c.offset << " s, " << c.laterMillis << " ms later";
    }
}

TEST_F(TimerTest, SleepGoesThroughThePlatformClock) {
    Timer::sleep(1500);
    Timer::sleep(0);
    EXPECT_EQ(clock.sleptMillis(), 1500);
    EXPECT_EQ(clock.wallMillis(), 1'781'524'801'750);
    // Made at 801.750, so the 250 ms sleep just reaches the next full second.
    const Timer fresh;
    Timer::sleep(250);
    EXPECT_TRUE(fresh.expired());
}

}  // namespace
