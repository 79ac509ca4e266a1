// The foreground dispatcher: stop signals reach the control handler only
// while the service accepts controls, and one that came earlier is held.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "platform/ServiceDispatcher.h"
#include "support/Peers.h"

using namespace Vexaro::Platform;

namespace {

TEST(ServiceDispatcherTest, ASignalBeforeControlsAreAcceptedIsHeldThenHandedOver) {
    // As a shell leaves it for a program started in the background.
    ::signal(SIGINT, SIG_IGN);
    ASSERT_EQ(ServiceDispatcher::blockStopSignals(), 0);
    ServiceDispatcher dispatcher;
    std::atomic<bool> accepted{false};
    std::atomic<int> handed{0};
    std::atomic<bool> handedEarly{false};
    const int rc = dispatcher.run(
        [&] {
            ::kill(::getpid(), SIGTERM);
            // Give the waiting thread every chance to see it early.
            ::usleep(100000);
            accepted = true;
            dispatcher.acceptControls(true);
            VexaroTest::eventually([&] { return handed.load() > 0; });
            ::kill(::getpid(), SIGINT);
            VexaroTest::eventually([&] { return handed.load() > 1; });
        },
        [&] {
            if (!accepted) handedEarly = true;
            ++handed;
        });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(handedEarly);
    EXPECT_EQ(handed.load(), 2) << "SIGTERM and SIGINT are both a stop";
}

TEST(ServiceDispatcherTest, ASignalWhileNotAcceptingIsNeverHandedOver) {
    ASSERT_EQ(ServiceDispatcher::blockStopSignals(), 0);
    ServiceDispatcher dispatcher;
    std::atomic<int> handed{0};
    dispatcher.run(
        [&] {
            dispatcher.acceptControls(true);
            dispatcher.acceptControls(false);
            ::kill(::getpid(), SIGTERM);
            ::usleep(100000);
        },
        [&] { ++handed; });
    EXPECT_EQ(handed.load(), 0);
}

}  // namespace
