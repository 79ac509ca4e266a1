// The service's one stop: set once, with the first cause and its moment;
// an hour-long sleep ended by it from another thread (and still by a
// termination request); a source that can only be looked at, looked at by its
// own thread alone, every interval of its sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/ServiceStop.h"
#include "platform/Thread.h"
#include "platform/ThreadTerminated.h"

using namespace Vexaro::Platform;

namespace {

constexpr std::int64_t kHour = 3'600'000;
// Only a hang reaches it.
constexpr std::int64_t kEndBound = 30'000;

class ServiceStopTest : public ::testing::Test {
  protected:
    ServiceStopTest() { ServiceStop::resetForTests(); }
    ~ServiceStopTest() override { ServiceStop::resetForTests(); }
};

TEST_F(ServiceStopTest, TheFirstCauseAndItsMomentStand) {
    SimulatedClock clock(1'700'000'000'000);
    ScopedClock scoped(clock);
    clock.advance(1000);
    EXPECT_FALSE(ServiceStop::requested());
    EXPECT_FALSE(ServiceStop::current());
    EXPECT_TRUE(ServiceStop::request("SIGTERM"));
    clock.advance(500);
    EXPECT_FALSE(ServiceStop::request("DIE")) << "a second way of stopping changes nothing";
    EXPECT_TRUE(ServiceStop::requested());
    ASSERT_TRUE(ServiceStop::current());
    EXPECT_EQ(ServiceStop::current()->cause, "SIGTERM");
    EXPECT_EQ(ServiceStop::current()->atMillis, 1000);
    EXPECT_TRUE(ServiceStop::sleep(kHour)) << "a sleep after the stop ends at once";
    EXPECT_EQ(clock.sleptMillis(), 0);
}

TEST_F(ServiceStopTest, AnotherThreadsStopEndsAnHourLongSleepAndATerminationRequestStillEndsOne) {
    const struct {
        const char* name;
        bool terminate;  // else the stop
    } cases[] = {{"the stop", false}, {"a termination request", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceStop::resetForTests();
        std::atomic<int> result{-1};
        std::atomic<bool> terminated{false};
        std::atomic<bool> sleeping{false};
        Thread sleeper;
        ASSERT_EQ(sleeper.start([&]() -> std::uint32_t {
            sleeping = true;
            try {
                result = ServiceStop::sleep(kHour) ? 1 : 0;
            } catch (const ThreadTerminated&) {
                terminated = true;
                throw;
            }
            return 0;
        }),
                  0);
        while (!sleeping) std::this_thread::yield();
        if (c.terminate) {
            ASSERT_TRUE(sleeper.requestTermination(7));
        } else {
            ASSERT_TRUE(ServiceStop::request("SIGTERM"));
        }
        ASSERT_TRUE(sleeper.waitEnded(kEndBound));
        EXPECT_EQ(terminated.load(), c.terminate);
        EXPECT_EQ(result.load(), c.terminate ? -1 : 1);
    }
}

// The registry value's way: a source the Poll's thread looks at every 2 s of
// its sleeps (an hour-long one included), and that no other thread's ask
// reads.
TEST_F(ServiceStopTest, APollsSourceIsLookedAtByItsThreadAloneEveryIntervalOfItsSleeps) {
    SimulatedClock clock(1'700'000'000'000);
    ScopedClock scoped(clock);
    constexpr std::int64_t interval = 2000;
    const std::int64_t writtenAt = 7'300;
    std::atomic<int> looks{0};
    const ServiceStop::Poll poll(
        [&] {
            ++looks;
            return std::string(clock.monotonicMillis() >= writtenAt ? "the registry value" : "");
        },
        interval);
    std::thread other([] { EXPECT_FALSE(ServiceStop::requested()); });
    other.join();
    EXPECT_EQ(looks.load(), 0) << "another thread looked at the source";

    EXPECT_TRUE(ServiceStop::sleep(kHour));
    ASSERT_TRUE(ServiceStop::current());
    EXPECT_EQ(ServiceStop::current()->cause, "the registry value");
    const std::int64_t seenAt = ServiceStop::current()->atMillis;
    EXPECT_GE(seenAt, writtenAt);
    EXPECT_LT(seenAt, writtenAt + interval);
    EXPECT_EQ(clock.sleptMillis(), seenAt) << "the sleep went on past the stop";
    // Once at the start, then once an interval.
    EXPECT_EQ(looks.load(), 1 + seenAt / interval);
}

}  // namespace
