// The service entry in-process: what a hang-up signal hands on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "platform/ServiceStop.h"
#include "vexaro-client/ServiceEntry.h"

using namespace Vexaro;

namespace {

TEST(ServiceEntryTest, AHangUpBeforeTheServiceIsReadyIsDroppedAndAfterItHandsOnOneReload) {
    unsetenv("NOTIFY_SOCKET");
    ServiceEntry entry([](ServiceEntry&) { return 0; });
    entry.hangUp();
    EXPECT_FALSE(entry.takeReload()) << "a reload before the first Core is ready must not wait for it";
    entry.reportReady();
    EXPECT_TRUE(entry.ready());
    EXPECT_FALSE(entry.takeReload());
    // Two signals before the runner's next cycle make one reload.
    entry.hangUp();
    entry.hangUp();
    EXPECT_TRUE(entry.takeReload());
    EXPECT_FALSE(entry.takeReload());
}

// Whichever way the service's stop comes, the runner's cycle wait ends at once
// and says the service stops; a stop control sets the stop, its cause the
// signal that asked it ("a stop request" for a control without one).
TEST(ServiceEntryTest, TheStopEndsTheCycleWaitWhicheverWayItComes) {
    unsetenv("NOTIFY_SOCKET");
    ServiceEntry entry([](ServiceEntry&) { return 0; });
    struct Reset {
        ~Reset() { Platform::ServiceStop::resetForTests(); }
    } reset;
    const struct {
        const char* name;
        std::function<void()> stop;
        const char* cause;
    } cases[] = {
        {"a stop control", [&] { entry.serviceCtrlHandler(ServiceEntry::CONTROL_STOP); }, "a stop request"},
        {"a shutdown control", [&] { entry.serviceCtrlHandler(ServiceEntry::CONTROL_SHUTDOWN); },
         "a stop request"},
        {"the registry value", [] { Platform::ServiceStop::request("the registry value signal \"shutdown\""); },
         "the registry value signal \"shutdown\""},
        {"DIE", [] { Platform::ServiceStop::request("DIE"); }, "DIE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ServiceStop::resetForTests();
        c.stop();
        EXPECT_FALSE(entry.serviceTick());
        ASSERT_TRUE(Platform::ServiceStop::current());
        EXPECT_EQ(Platform::ServiceStop::current()->cause, c.cause);
    }
}

}  // namespace
