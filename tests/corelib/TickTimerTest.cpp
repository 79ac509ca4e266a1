/*
 * Drives the tick timer with a simulated clock to show how a 32-bit tick is extended to 64 bits.
 * The timer notices a wrap when the tick falls below the previous one, and this state is shared by
 * the whole process. Most checks therefore compare differences or remainders instead of absolute
 * values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "corelib/TickTimer.h"
#include "platform/Clock.h"

using namespace VexaroCorelib;
using Vexaro::Platform::ScopedClock;
using Vexaro::Platform::SimulatedClock;

namespace {

// 2^32 milliseconds, about 49.7 days, after which the raw tick starts again at 0.
constexpr std::int64_t wrapAt = std::int64_t{1} << 32;

// These two need a fresh process (ctest runs every case in one of its own):
// the tick state is process-wide.
TEST(TickTimer, MillisecondsBeforeAnyInstance) {
    EXPECT_EQ(TickTimer::toMilliseconds(1234), 1234u);
    TickTimer timer;
    EXPECT_EQ(TickTimer::toMilliseconds(1234), 1234u);
    // The largest value leaves no room for a multiplication on the way, which would overflow.
    EXPECT_EQ(TickTimer::toMilliseconds(UINT64_MAX), UINT64_MAX);
}

TEST(TickTimer, TheFirstCallReturnsTheRawTick) {
    SimulatedClock clock(0);
    ScopedClock scope(clock);
    clock.advance(wrapAt + 77);  // the raw tick is only the low 32 bits
    TickTimer timer;
    EXPECT_EQ(timer.getTicks(), 77u);
}

TEST(TickTimer, CountsOnAcrossTheWrap) {
    SimulatedClock clock(0);
    ScopedClock scope(clock);
    TickTimer timer;
    clock.advance(wrapAt - 32);
    const std::uint64_t before = timer.getTicks();
    EXPECT_EQ(before % wrapAt, static_cast<std::uint64_t>(wrapAt - 32));
    EXPECT_EQ(timer.getTicks(), before);  // an equal tick is no wrap
    clock.advance(32);
    const std::uint64_t after = timer.getTicks();
    EXPECT_EQ(after - before, 32u);
    EXPECT_EQ(after % wrapAt, 0u);
    // The longest step that can still be followed: a full 2^32 would bring back the same raw tick,
    // which counts as no wrap.
    clock.advance(wrapAt - 1);
    EXPECT_EQ(timer.getTicks() - after, static_cast<std::uint64_t>(wrapAt - 1));
    clock.advance(2);
    EXPECT_EQ(timer.getTicks() - after, static_cast<std::uint64_t>(wrapAt + 1));
    TickTimer other;  // the state is shared by every instance
    EXPECT_EQ(other.getTicks() - after, static_cast<std::uint64_t>(wrapAt + 1));
}

TEST(TickTimer, TwoThreadsCountEachWrapOnce) {
    SimulatedClock clock(0);
    ScopedClock scope(clock);
    TickTimer timer;
    clock.advance(wrapAt - 3000);
    // Subtracting the clock leaves the multiples of 2^32 counted earlier, so later ticks can be
    // compared with the clock directly.
    const std::uint64_t base = timer.getTicks() - static_cast<std::uint64_t>(clock.monotonicMillis());
    std::atomic<bool> done{false};
    const auto reader = [&] {
        std::uint64_t last = 0;
        while (!done.load()) {
            // The clock moves during the call, so it is read before and after; a correct tick lies
            // between the two readings.
            const auto low = static_cast<std::uint64_t>(clock.monotonicMillis());
            const std::uint64_t ticks = timer.getTicks() - base;
            const auto high = static_cast<std::uint64_t>(clock.monotonicMillis());
            // A counted false wrap would jump by 2^32 here.
            if (ticks < low || ticks > high || ticks < last) {
                ADD_FAILURE() << ticks << " outside " << low << ".." << high << " or below " << last;
                return;
            }
            last = ticks;
        }
    };
    std::thread a(reader);
    std::thread b(reader);
    // The clock starts 3000 before the wrap and ends 3000 past it, so the readers can meet the
    // wrap midway.
    for (int i = 0; i < 6000; ++i) clock.advance(1);
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(timer.getTicks() - base, static_cast<std::uint64_t>(clock.monotonicMillis()));
}

}  // namespace
