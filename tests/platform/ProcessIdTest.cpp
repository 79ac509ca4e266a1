#include "platform/ProcessId.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace Platform = Vexaro::Platform;

// A process whose /proc belongs to an outer pid namespace sees its own number
// there under another one: it cannot name itself or judge others' numbers.
TEST(ProcessIdTest, SpaceIsEmptyWhenProcIsNotThisProcesssOwn) {
    const std::string own = Platform::processSpaceId();
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.find_first_of(" \t\n"), std::string::npos) << "one word";

    Platform::setProcIsOwnForTest(false);
    EXPECT_EQ(Platform::processSpaceId(), "");
    Platform::setProcIsOwnForTest(true);
    EXPECT_EQ(Platform::processSpaceId(), own);
    Platform::setProcIsOwnForTest(std::nullopt);
    EXPECT_EQ(Platform::processSpaceId(), own);
}

// The same in a real pid namespace whose /proc was left as it was.
TEST(ProcessIdTest, SpaceIsEmptyInANewPidNamespaceWithTheOuterProc) {
    // Exit codes of the process inside: 0 empty, 1 not empty; 2 no namespace.
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(2);
        const pid_t inner = fork();
        if (inner < 0) _exit(2);
        if (inner == 0) _exit(Platform::processSpaceId().empty() ? 0 : 1);
        int status = 0;
        if (waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) _exit(2);
        _exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no pid namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "a process numbered 1 in its namespace took the outer /proc for its own";
}
