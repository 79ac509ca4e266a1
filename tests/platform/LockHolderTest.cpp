#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/LockHolder.h"
#include "support/TestDir.h"

using namespace Vexaro::Platform;

namespace {

// A holder whose record cannot be written (here its copy's name is taken;
// on a full file system its write fails) leaves no record: an ended
// holder's would name another process to the operator.
TEST(LockHolder, ARecordThatCannotBeWrittenLeavesNoOldOneBehind) {
    VexaroTest::TestDir dir;
    dir.isolateEnvironment();
    const std::string name = "HolderTest";
    ASSERT_TRUE(LockHolder::record(name));
    EXPECT_EQ(LockHolder::recorded(name), static_cast<long>(::getpid()));

    VexaroTest::writeFile(LockHolder::pidPath(name), "4242\n");
    std::filesystem::create_directory(LockHolder::pidPath(name) + ".tmp");
    EXPECT_FALSE(LockHolder::record(name));
    EXPECT_EQ(LockHolder::recorded(name), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(LockHolder::pidPath(name)));
}

}  // namespace
