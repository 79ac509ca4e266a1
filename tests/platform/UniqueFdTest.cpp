#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

using Vexaro::Platform::UniqueFd;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
};

TEST(UniqueFd, OwnsExactlyOneDescriptorAcrossMovesResetsAndRelease) {
    const Pipe p;
    ASSERT_GE(p.read, 0);
    {
        UniqueFd a(p.read);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), p.read);
        a = std::move(b);
        UniqueFd& same = a;
        a = std::move(same);  // a self-move keeps the descriptor
        EXPECT_EQ(a.get(), p.read);
        EXPECT_TRUE(isOpen(p.read));

        a.reset(p.write);  // the old one goes, the new one is held
        EXPECT_FALSE(isOpen(p.read));
        EXPECT_EQ(a.release(), p.write);
        EXPECT_FALSE(a.valid());
    }
    // Released: nobody closed it.
    EXPECT_TRUE(isOpen(p.write));
    { UniqueFd owner(p.write); }
    EXPECT_FALSE(isOpen(p.write));
}

TEST(UniqueFd, CloseReportsTheFailureAndLeavesNothingHeld) {
    const Pipe p;
    ASSERT_GE(p.read, 0);
    UniqueFd fd(p.read);
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd.valid());
    EXPECT_FALSE(isOpen(p.read));
    EXPECT_EQ(fd.close(), 0);  // nothing held: nothing to fail

    UniqueFd stale(p.read);  // a number closed behind its back
    EXPECT_EQ(stale.close(), EBADF);
    EXPECT_FALSE(stale.valid());
    ::close(p.write);
}

}  // namespace
