/*
 * Checks the simulated clock, which tests move by hand, and the system clock behind the same
 * calls. currentClock() returns whichever is installed, and ScopedClock installs one for a scope.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace Vexaro::Platform;

TEST(Clock, SimulatedClockMovesOnlyWhenSleptOrMoved) {
    SimulatedClock sim(1'700'000'000'000);
    ScopedClock scope(sim);
    EXPECT_EQ(&currentClock(), &sim);
    EXPECT_EQ(currentClock().wallSeconds(), 1'700'000'000);
    // False means that the full time passed; -1 stands for no wake descriptor.
    EXPECT_FALSE(currentClock().sleepFor(60'000, -1));
    EXPECT_EQ(currentClock().wallMillis(), 1'700'000'060'000);
    EXPECT_EQ(currentClock().monotonicMillis(), 60'000);
    sim.setWall(1'600'000'000'000);  // set back: monotonic time stays
    EXPECT_EQ(currentClock().monotonicMillis(), 60'000);
    EXPECT_EQ(sim.sleptMillis(), 60'000);
}

TEST(Clock, SleepEndsEarlyWhenTheWakeDescriptorIsReadable) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The byte is never read, so the descriptor stays readable for both clocks.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    SystemClock real;
    EXPECT_TRUE(real.sleepFor(60'000, fds[0]));  // would hang for a minute otherwise
    SimulatedClock sim(0);
    EXPECT_TRUE(sim.sleepFor(60'000, fds[0]));
    // A sleep cut short at once must not move the simulated time.
    EXPECT_EQ(sim.wallMillis(), 0);
    close(fds[0]);
    close(fds[1]);
}

TEST(Clock, SystemClockIsInstalledByDefault) {
    // A null result shows that no earlier test left its clock installed.
    EXPECT_EQ(installClock(nullptr), nullptr);
    EXPECT_GT(currentClock().wallSeconds(), 1'600'000'000);
    EXPECT_FALSE(currentClock().sleepFor(1, -1));
}

TEST(Clock, CoarseWallTimeIsTheSimulatedTimeOrLagsTheSystemClock) {
    SimulatedClock sim(1'700'000'000'123);
    EXPECT_EQ(sim.coarseWallMillis(), 1'700'000'000'123);
    sim.advance(10);
    EXPECT_EQ(sim.coarseWallMillis(), 1'700'000'000'133);
    SystemClock real;
    const std::int64_t coarse = real.coarseWallMillis();
    EXPECT_GT(coarse, 1'600'000'000'000);
    EXPECT_LE(coarse, real.wallMillis());  // read first, never ahead
}
