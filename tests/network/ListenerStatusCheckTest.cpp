// The listener's status check against stand-ins of the test: which tries it
// makes again, what ends them, and the port it asks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "ListenerFixture.h"
#include "network/CoreHooks.h"
#include "network/ListenerStatusCheck.h"
#include "platform/Socket.h"

using namespace Vexaro;
using VexaroTest::LocalListener;
using VexaroTest::PeerEnd;

namespace {

constexpr std::int64_t kGuardMs = 60000;

// The check's connections go to listeners of the test, the first one to the
// configured client port, the later ones where the seam sends them.
class StatusCheckTries : public VexaroTest::ListenerTest {
  protected:
    StatusCheckTries() { pickedPort.reset(); }
    ~StatusCheckTries() override { ListenerStatusCheck::setPortChoice({}); }

    void configureClientPort(int clientPort) {
        Settings s;
        s.network = "client-port(NetworkPort)=" + std::to_string(clientPort) + "{}";
        configureListener(s);
        CoreHooks::listenerAlive = false;
    }
    // Try n (from 1) asks ports[n - 1], the last one from then on.
    static void sendTriesTo(std::vector<std::uint16_t> ports) {
        ListenerStatusCheck::setPortChoice([ports](int n, std::uint16_t) {
            return ports[std::min<std::size_t>(static_cast<std::size_t>(n), ports.size()) - 1];
        });
    }
    int unableLines() const {
        int n = 0;
        for (const auto& [level, text] : debugLines())
            n += level == 1 && text.rfind("Unable to open connection to listener thread. Error code ", 0) == 0
                     ? 1
                     : 0;
        return n;
    }
};

TEST_F(StatusCheckTries, OnlyACheckClosedUnansweredIsTriedAgain) {
    LocalListener stand;
    configureClientPort(stand.port());
    ListenerStatusCheck check;
    EXPECT_EQ(check.tries(), 1);
    PeerEnd first = stand.accept();
    // Not yet read: the listener may still serve it.
    EXPECT_FALSE(check.retryIfDropped(kGuardMs));
    // Closed unread, as a flooded listener closes what it cannot take.
    first.close();
    ASSERT_TRUE(VexaroTest::eventually([&] { return check.retryIfDropped(kGuardMs); }));
    EXPECT_EQ(check.tries(), 2);
    PeerEnd second = stand.accept();
    EXPECT_EQ(second.read(13), "STATUS_CHECK_");
    // Served: the handler sets the flag, then closes.
    CoreHooks::listenerAlive = true;
    second.close();
    EXPECT_FALSE(check.retryIfDropped(kGuardMs));
    EXPECT_EQ(check.tries(), 2);
    EXPECT_TRUE(logged(2, "Status check 1 went unanswered; trying again."));
    EXPECT_EQ(unableLines(), 0);
}

TEST_F(StatusCheckTries, ARefusedConnectEndsTheTries) {
    // Bound, not listening: refused, and no other process can take the port meanwhile.
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bound, 0);
    PeerEnd holder(bound);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&a), &length), 0);
    configureClientPort(ntohs(a.sin_port));
    ListenerStatusCheck check;
    EXPECT_TRUE(logged(1, "Unable to open connection to listener thread. Error code 3"));
    EXPECT_FALSE(check.retryIfDropped(kGuardMs));
    EXPECT_EQ(check.tries(), 1);
    EXPECT_EQ(unableLines(), 1);
}

TEST_F(StatusCheckTries, AConnectThatTimesOutWithinItsLimitIsTriedAgain) {
    LocalListener closing;
    // Its one place in the accept queue is taken: a new connect's SYN is dropped.
    LocalListener full(0);
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    PeerEnd takenEnd(taken);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(full.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(taken, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    configureClientPort(closing.port());
    sendTriesTo({static_cast<std::uint16_t>(closing.port()), static_cast<std::uint16_t>(full.port()),
                 static_cast<std::uint16_t>(closing.port())});
    ListenerStatusCheck check;
    closing.accept().close();
    // The second try waits at most its limit for the full queue, not the configured 30 s.
    ASSERT_TRUE(VexaroTest::eventually([&] { return check.retryIfDropped(100); }));
    EXPECT_EQ(check.tries(), 2);
    EXPECT_EQ(unableLines(), 1);
    ASSERT_TRUE(check.retryIfDropped(kGuardMs));
    EXPECT_EQ(check.tries(), 3);
    EXPECT_EQ(closing.accept().read(13), "STATUS_CHECK_");
}

// The asking side's own shortage says nothing about the listener: a try
// that found no descriptor for its socket, or no local port for its connect,
// is tried again as one that went unanswered.
TEST_F(StatusCheckTries, AShortageOfTheAskingSideIsTriedAgain) {
    using Step = Platform::ScopedSocketFault::Step;
    const struct {
        const char* name;
        Step step;
        int error;
    } cases[] = {
        {"no descriptor for the socket", Step::Create, EMFILE},
        {"no local port for the connect", Step::Connect, EADDRNOTAVAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalListener stand;
        configureClientPort(stand.port());
        capture().clear();
        Platform::ScopedSocketFault fault(c.step, c.error, 2);
        ListenerStatusCheck check;
        EXPECT_TRUE(check.retryIfDropped(kGuardMs));
        EXPECT_TRUE(check.retryIfDropped(kGuardMs));
        ASSERT_EQ(check.tries(), 3);
        EXPECT_EQ(fault.failed(), 2);
        EXPECT_EQ(unableLines(), 2);
        PeerEnd asked = stand.accept();
        EXPECT_EQ(asked.read(13), "STATUS_CHECK_");
        // Now waiting for the listener's answer: nothing to try again.
        EXPECT_FALSE(check.retryIfDropped(kGuardMs));
        EXPECT_EQ(check.tries(), 3);
    }
}

}  // namespace
