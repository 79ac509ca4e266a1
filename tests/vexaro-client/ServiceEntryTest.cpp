// The service entry in-process: what a hang-up signal hands on.
#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
