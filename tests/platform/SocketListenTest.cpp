// What a listener needs of the layer's sockets: accept failures told apart,
// and a wait for a whole request word.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "platform/Socket.h"
#include "platform/SocketError.h"

using namespace Vexaro::Platform;

namespace {

constexpr std::int64_t kGuard = 60 * 1000;
constexpr std::uint32_t kLoopback = 0x7F000001;

Socket listening() {
    Socket l = Socket::createStream();
    EXPECT_TRUE(l.valid());
    EXPECT_TRUE(l.bind(0));
    EXPECT_TRUE(l.listen());
    return l;
}

TEST(SocketListen, AWaitForBytesEndsWhenAllHaveComeOrThePeerHasClosed) {
    Socket l = listening();
    Socket client = Socket::createStream();
    ASSERT_TRUE(client.connect({kLoopback, l.localPort()}, kGuard));
    Ipv4Endpoint peer;
    Socket server = l.accept(peer, kGuard);
    ASSERT_TRUE(server.valid());

    ASSERT_EQ(client.send("PING_", 5, kGuard), 5);
    EXPECT_FALSE(server.waitPending(13, 100));  // five bytes are not a word
    EXPECT_EQ(SocketError::last(), SocketError::TIMED_OUT);
    ASSERT_EQ(client.send("REQ_____", 8, kGuard), 8);
    EXPECT_TRUE(server.waitPending(13, kGuard));
    // The low-water mark is back to one byte: a wait for less is not held up.
    char word[13];
    ASSERT_EQ(server.receive(word, sizeof word, kGuard), 13);
    ASSERT_EQ(client.send("X", 1, kGuard), 1);
    EXPECT_TRUE(server.waitPending(1, kGuard));
    ASSERT_EQ(server.receive(word, 1, kGuard), 1);

    // Fewer bytes and then the end: the wait is over, the read tells.
    ASSERT_EQ(client.send("AB", 2, kGuard), 2);
    EXPECT_EQ(client.close(), 0);
    EXPECT_TRUE(server.waitPending(13, kGuard));
}

TEST(SocketListen, AcceptWithoutDescriptorsLeftIsExhaustionNotABrokenSocket) {
    Socket l = listening();
    Socket client = Socket::createStream();
    ASSERT_TRUE(client.connect({kLoopback, l.localPort()}, kGuard));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor becomes the limit: no new one can be made.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    Ipv4Endpoint peer;
    Socket::AcceptFailure failure = Socket::AcceptFailure::None;
    Socket refused = l.accept(peer, kGuard, failure);
    const int code = SocketError::last();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(refused.valid());
    EXPECT_EQ(failure, Socket::AcceptFailure::Exhausted);
    EXPECT_EQ(code, SocketError::TOO_MANY_DESCRIPTORS);

    // The connection waited in the backlog.
    Socket taken = l.accept(peer, kGuard, failure);
    EXPECT_TRUE(taken.valid());
    EXPECT_EQ(failure, Socket::AcceptFailure::None);

    // A socket that is not listening is broken; a wait that runs out is a time-out.
    Socket idle = Socket::createStream();
    EXPECT_FALSE(idle.accept(peer, kGuard, failure).valid());
    EXPECT_EQ(failure, Socket::AcceptFailure::Broken);
    EXPECT_FALSE(l.accept(peer, 10, failure).valid());
    EXPECT_EQ(failure, Socket::AcceptFailure::TimedOut);
}

}  // namespace
