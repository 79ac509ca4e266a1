/*
 * Runs the socket layer against the kernel itself, over loopback TCP and socket pairs within one
 * process, so no outside host takes part. The fixture builds listeners and connected pairs, and
 * each test then drives both ends, using a second thread only where one end has to wait or read
 * while the other acts. Outcomes come back on two paths, the return value and SocketError::last(),
 * so the error is read right after the call that failed. Waits meant to succeed get an hour, and
 * waits meant to run out get a fraction of a second.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "platform/SocketError.h"
#include "platform/Thread.h"
#include "platform/ThreadTerminated.h"
#include "platform/ThreadWait.h"

using namespace Vexaro::Platform;

namespace {

// In milliseconds. It is far above what a passing run needs, so a slow machine does not turn a
// good result into a time-out.
constexpr std::int64_t kHour = 3600 * 1000;
constexpr std::uint32_t kLoopback = 0x7F000001;

TEST(SocketError, ErrnoAndLookupResultsMapToTheCodesAndTextsThatArePrinted) {
    struct Case {
        int code;
        int expected;
        const char* text;
    };
    // Each row is checked in two steps: the errno goes through fromErrno(), and the text is then
    // asked for by the mapped number, not by the errno. ECONNREFUSED must become 10061, and
    // text(10061) must give the sentence in the row.
    const Case errnos[] = {
        {ECONNREFUSED, 10061, "The attempt to connect was rejected"},
        {ETIMEDOUT, 10060, "Attempt to connect timed out without establishing a connection"},
        {EINTR, 10004, "A blocking call was canceled"},
        {EMFILE, 10024, "No more socket descriptors are available"},
        {EAGAIN, 10035, "Socket is marked as nonblocking and the connection cannot be completed immediately"},
        {ENETUNREACH, 10051, "The network cannot be reached from this host at this time"},
        {EADDRINUSE, 10048, "Socket's local address is already in use"},
        {ECONNRESET, 10054, "Unknown"},  // a code without a text of its own
        {EPIPE, 10058, "Unknown"},
        {ENOENT, ENOENT, "Unknown"},  // no counterpart: the number stays
    };
    for (const Case& c : errnos) {
        EXPECT_EQ(SocketError::fromErrno(c.code), c.expected) << c.code;
        EXPECT_EQ(SocketError::text(c.expected), c.text) << c.code;
    }
    // Lookup results have a mapping of their own because the EAI_ numbers are not errno values.
    // EAI_MEMORY shows the same rule as ENOENT above: a code without a counterpart passes through
    // unchanged.
    const Case lookups[] = {
        {EAI_NONAME, 11001, "Authoritative answer: host not found"},
        {EAI_AGAIN, 11002, "Nonauthoritative: host not found, or server failure"},
        {EAI_FAIL, 11003, "A nonrecoverable error occurred"},
        {EAI_NODATA, 11004, "Valid name, no data record of requested type"},
        {EAI_MEMORY, EAI_MEMORY, "Unknown"},
    };
    for (const Case& c : lookups) {
        EXPECT_EQ(SocketError::fromLookup(c.code), c.expected) << c.code;
        EXPECT_EQ(SocketError::text(c.expected), c.text) << c.code;
    }
    EXPECT_EQ(SocketError::text(0), "Unknown");

    // The system's own words, for what an operator reads; the service's text
    // for a code that no errno stands behind.
    EXPECT_EQ(SocketError::systemText(SocketError::ADDRESS_IN_USE), "Address already in use");
    EXPECT_EQ(SocketError::systemText(SocketError::ACCESS), "Permission denied");
    EXPECT_EQ(SocketError::systemText(SocketError::UNKNOWN_HOST), "Authoritative answer: host not found");
}

// Holds no sockets itself: the helpers hand them to the test, whose local variables own them and
// close them when it ends.
class SocketTest : public ::testing::Test {
protected:
    // A listening socket of the layer on a free port of every address.
    Socket listening() {
        Socket l = Socket::createStream();
        // EXPECT rather than ASSERT, because the fatal macros return without a value and this
        // helper has to return a socket.
        EXPECT_TRUE(l.valid());
        EXPECT_EQ(l.setReuseAddress(true), 0);
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide; localPort()
        // tells which one it was.
        EXPECT_TRUE(l.bind(0));
        EXPECT_TRUE(l.listen());
        return l;
    }
    // A connected pair over loopback TCP.
    void connectedPair(Socket& client, Socket& server) {
        Socket l = listening();
        client = Socket::createStream();
        // This returns before anything has called accept(): the kernel completes the handshake for
        // a listening socket and queues the connection. That is why one thread can play both
        // sides.
        ASSERT_TRUE(client.connect({kLoopback, l.localPort()}, kHour));
        Ipv4Endpoint peer;
        // The accepted connection has its own descriptor, so it stays usable when the listener
        // goes away at the end of this helper.
        server = l.accept(peer, kHour);
        ASSERT_TRUE(server.valid());
        EXPECT_EQ(peer.address, kLoopback);
        EXPECT_EQ(peer.dottedAddress(), "127.0.0.1");
    }
};

TEST_F(SocketTest, DescriptorsAreCloseOnExec) {
    Socket client, server, a, b;
    connectedPair(client, server);
    ASSERT_TRUE(Socket::pair(a, b));
    Socket l = listening();
    for (const Socket* s : {&client, &server, &a, &b, &l}) {
        // The five sockets cover the ways a descriptor comes about here: created, accepted, made
        // as a pair and listening. Without the flag a program started by exec would inherit them
        // and could keep a connection open after this process had closed it.
        EXPECT_TRUE(::fcntl(s->descriptor(), F_GETFD) & FD_CLOEXEC);
    }
}

TEST_F(SocketTest, BytesTravelBothWaysAndTheEndReadsAsZero) {
    Socket client, server;
    connectedPair(client, server);
    EXPECT_EQ(client.setNoDelay(true), 0);
    EXPECT_EQ(client.send("hello", 5, kHour), 5);
    char buf[16];
    std::string got;
    // TCP keeps the order of bytes but not the borders between sends, so the five bytes may arrive
    // in several pieces and are gathered until complete.
    while (got.size() < 5) {
        const long n = server.receive(buf, sizeof buf, kHour);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "hello");
    // Ends only the client's sending direction. The server has already read everything, so its
    // next receive returns 0, the mark of an orderly end, and not -1.
    EXPECT_TRUE(client.shutdownSend());
    EXPECT_EQ(server.receive(buf, sizeof buf, kHour), 0);
    EXPECT_EQ(server.close(), 0);
    EXPECT_FALSE(server.valid());
}

TEST_F(SocketTest, SendingToAVanishedPeerFailsWithoutSigpipe) {
    // A SIGPIPE would end this test process.
    Socket a, b;
    ASSERT_TRUE(Socket::pair(a, b));
    b.close();
    const std::vector<char> data(1 << 16, 'x');
    long n = 0;
    // Stops at the first failure. The peer is closed before the first send, so EPIPE is expected,
    // which the table above maps to 10058; the four rounds are only an upper bound.
    for (int i = 0; i < 4 && n >= 0; ++i) n = a.send(data.data(), data.size(), kHour);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(SocketError::last(), SocketError::SHUT_DOWN);
}

TEST_F(SocketTest, ASilentPeerEndsAReceiveAndASendAtTheTimeLimit) {
    Socket a, b;
    ASSERT_TRUE(Socket::pair(a, b));
    char buf[4];
    // Cleared first, so that a time-out left over from an earlier call cannot pass for the one
    // expected here.
    SocketError::setLast(0);
    EXPECT_EQ(a.receive(buf, sizeof buf, 20), -1);
    EXPECT_EQ(SocketError::last(), SocketError::TIMED_OUT);

    // Nobody reads b: the buffers fill and a send waits in vain.
    const std::vector<char> data(1 << 16, 'x');
    long n = 0;
    // The loop below has no count: it goes on while sends succeed and ends at the first one that
    // finds no room within its 20 ms. The error must then be the time-out, the same as for a
    // receive.
    SocketError::setLast(0);
    while (n >= 0) n = a.send(data.data(), data.size(), 20);
    EXPECT_EQ(SocketError::last(), SocketError::TIMED_OUT);
}

TEST_F(SocketTest, ATerminationRequestEndsABlockedReceive) {
    Socket a, b;
    ASSERT_TRUE(Socket::pair(a, b));
    std::atomic<bool> unwound{false};
    Thread t;
    // The receive has no time limit and nobody writes to the pair, so only the termination request
    // can end it. The exception is thrown on after the flag is set, because a body that swallowed
    // it would return 0 and the exit code would not be 7.
    ASSERT_EQ(t.start([&]() -> std::uint32_t {
        try {
            char c;
            a.receive(&c, 1, -1);
        } catch (const ThreadTerminated&) {
            unwound = true;
            throw;
        }
        return 0;
    }),
              0);
    EXPECT_TRUE(t.requestTermination(7));
    ASSERT_TRUE(t.waitEnded(kHour));
    EXPECT_EQ(t.exitCode(), 7u);
    EXPECT_TRUE(unwound);
}

TEST_F(SocketTest, BlockingReceivesCarryDataMeetTheirLimitAndLetFilesOut) {
    Socket client, server;
    connectedPair(client, server);
    // Switches the client to receives that wait inside the call itself. The time limit must hold
    // in this mode too, which the 20 ms receive on a silent connection shows.
    ASSERT_TRUE(client.setBlockingReceives(true));
    char buf[16];
    SocketError::setLast(0);
    EXPECT_EQ(client.receive(buf, sizeof buf, 20), -1);
    EXPECT_EQ(SocketError::last(), SocketError::TIMED_OUT);
    EXPECT_EQ(server.send("answer", 6, kHour), 6);
    std::string got;
    while (got.size() < 6) {
        const long n = client.receive(buf, sizeof buf, kHour, true);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "answer");
    // A file larger than the connection's buffers goes out in pieces while the peer reads.
    char path[] = "/tmp/vexaro-blocking-XXXXXX";
    // The name is removed right after the file is opened. The descriptor keeps the content alive,
    // and nothing stays in /tmp even if an assertion ends the test early.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    // 8 << 20 is 8,388,608 bytes, meant to exceed what the connection can buffer, so that one call
    // cannot simply hand over the whole file.
    const std::string content(8 << 20, 'f');
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    std::size_t received = 0;
    Thread reader;
    // The peer has to be read on another thread while this one sends; otherwise the buffers would
    // fill and sendFile() would wait for room that nobody makes.
    ASSERT_EQ(reader.start([&]() -> std::uint32_t {
        std::vector<char> b(1 << 16);
        // The total is tested before the next receive. The client stays open, so a receive after
        // the last byte would wait out its hour instead of reporting an end.
        for (long n; received < content.size() && (n = server.receive(b.data(), b.size(), kHour)) > 0;) {
            received += static_cast<std::size_t>(n);
        }
        return 0;
    }),
              0);
    std::int64_t offset = 0;
    bool fileFailed = false;
    while (offset < static_cast<std::int64_t>(content.size())) {
        // sendFile() moves offset forward by what it sent, and the remaining size is worked out
        // anew each time. A result of 0 is refused as well, since the loop would never get past
        // it.
        ASSERT_GT(client.sendFile(fd, offset, content.size() - static_cast<std::size_t>(offset), kHour, fileFailed), 0);
    }
    ASSERT_TRUE(reader.waitEnded(kHour));
    // The counter is a plain variable written by the reader, so it may be read only now, after the
    // wait for that thread's end.
    EXPECT_EQ(received, content.size());
    ::close(fd);
    // Still blocking for receives afterwards: a silent peer meets the limit again.
    EXPECT_EQ(client.receive(buf, sizeof buf, 20), -1);
    EXPECT_EQ(SocketError::last(), SocketError::TIMED_OUT);
}

TEST_F(SocketTest, ATerminationRequestEndsABlockingReceiveWheneverItComes) {
    // Requests that come before, just before and during the call: none may
    // leave the receive waiting (it has no time limit).
    for (int round = 0; round < 200; ++round) {
        Socket a, b;
        ASSERT_TRUE(Socket::pair(a, b));
        ASSERT_TRUE(a.setBlockingReceives(true));
        std::atomic<bool> unwound{false};
        std::atomic<bool> started{false};
        Thread t;
        ASSERT_EQ(t.start([&]() -> std::uint32_t {
            started = true;
            try {
                char c;
                a.receive(&c, 1, -1, true);
            } catch (const ThreadTerminated&) {
                unwound = true;
                throw;
            }
            return 0;
        }),
                  0);
        // Even rounds hold the request until the body runs, so it lands close to the receive. Odd
        // rounds send it straight after the start, possibly before the body's first line; it must
        // still surface inside the receive, because only there is it caught and noted.
        if (round % 2 == 0) {
            while (!started) std::this_thread::yield();
        }
        EXPECT_TRUE(t.requestTermination(7));
        ASSERT_TRUE(t.waitEnded(kHour)) << round;
        EXPECT_EQ(t.exitCode(), 7u);
        EXPECT_TRUE(unwound) << round;
    }
}

// A wait that the thread's termination request ends where the thread may not
// throw (cleanup under DeferTermination) returns at once and says that it was
// cut short, not that its time ran out: the peer did nothing wrong.
TEST_F(SocketTest, AWaitOfAThreadAskedToEndReturnsAtOnceWhereItMayNotThrowAndSaysSo) {
    Socket client, server;
    connectedPair(client, server);
    Socket listener = listening();
    // The cases share the sockets above and depend on their order: the send fills the client with
    // unread bytes, so the receive on the client has to come before it, or it would find data
    // instead of waiting. Each wait yields -1 when cut short, and accept() is translated to match.
    const struct {
        const char* name;
        std::function<long()> wait;
    } cases[] = {
        {"a receive", [&] {
             char c;
             return server.receive(&c, 1, -1, true);
         }},
        {"a receive inside its call", [&] {
             if (!client.setBlockingReceives(true)) return 0L;
             char c;
             return client.receive(&c, 1, -1, true);
         }},
        {"a send the peer does not take", [&] {
             // Nobody reads the client: the buffers fill and the send waits.
             const std::vector<char> data(1 << 16, 'x');
             long n = 0;
             while (n >= 0) n = server.send(data.data(), data.size(), -1);
             return n;
         }},
        {"an accept", [&] {
             Ipv4Endpoint peer;
             return listener.accept(peer, -1).valid() ? 0L : -1L;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<long> result{0};
        std::atomic<int> error{0};
        Thread t;
        ASSERT_EQ(t.start([&]() -> std::uint32_t {
            try {
                // Holds the body until the request has arrived, so that each case starts its wait
                // on a thread that is already asked to end.
                waitForTermination();
            } catch (const ThreadTerminated&) {
                // While this object lives, waits return instead of throwing. It is set up before
                // the wait under test and ends when the exception is thrown on.
                const DeferTermination defer;
                SocketError::setLast(0);
                result = c.wait();
                // Taken on the waiting thread straight after the wait, before other calls can
                // change it; the atomics carry both values to the main thread.
                error = SocketError::last();
                throw;
            }
            return 0;
        }),
                  0);
        EXPECT_TRUE(t.requestTermination(3));
        ASSERT_TRUE(t.waitEnded(kHour));
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, SocketError::INTERRUPTED);
        EXPECT_EQ(SocketError::text(error), "A blocking call was canceled");
    }
}

TEST_F(SocketTest, ConnectingToAClosedPortIsRefused) {
    std::uint16_t port;
    {
        Socket l = listening();
        // The port was just held by a real listener, which the end of this block closes, so
        // nothing is expected to answer there.
        port = l.localPort();
    }
    Socket s = Socket::createStream();
    EXPECT_FALSE(s.connect({kLoopback, port}, kHour));
    EXPECT_EQ(SocketError::last(), SocketError::CONNECTION_REFUSED);
}

TEST_F(SocketTest, AConnectThatIsNeverAnsweredEndsAtTheTimeLimit) {
    // A listener whose queue is full drops further handshakes unanswered.
    Socket l = Socket::createStream();
    ASSERT_TRUE(l.bind(0));
    ASSERT_TRUE(l.listen(0));
    std::vector<Socket> waiting;
    bool timedOut = false;
    // The test does not rely on how many connections the kernel still takes with a backlog of 0.
    // Accepted ones are kept open in the vector, and the first attempt that goes unanswered for
    // 200 ms ends the loop.
    for (int i = 0; i < 64 && !timedOut; ++i) {
        Socket s = Socket::createStream();
        if (s.connect({kLoopback, l.localPort()}, 200)) {
            waiting.push_back(std::move(s));
        } else {
            EXPECT_EQ(SocketError::last(), SocketError::TIMED_OUT);
            timedOut = true;
        }
    }
    EXPECT_TRUE(timedOut);
}

TEST_F(SocketTest, NamesResolveLocallyAndBadNamesGiveTheLookupCodes) {
    std::uint32_t address = 0;
    ASSERT_TRUE(Socket::resolve("127.0.0.1", address));
    EXPECT_EQ(address, kLoopback);
    ASSERT_TRUE(Socket::resolve("localhost", address));
    EXPECT_EQ(address, kLoopback);
    // Names that are refused without asking a name server.
    for (const char* bad : {"", "bad host name"}) {
        EXPECT_FALSE(Socket::resolve(bad, address)) << bad;
        EXPECT_EQ(SocketError::last(), SocketError::UNKNOWN_HOST) << bad;
    }
    std::string name;
    ASSERT_TRUE(Socket::reverseLookup(kLoopback, name));
    // Only checked for being non-empty, because the machine's own configuration decides which name
    // belongs to the loopback address.
    EXPECT_FALSE(name.empty());
}

TEST_F(SocketTest, AnAcceptWaitsAtMostItsLimit) {
    Socket l = listening();
    Ipv4Endpoint peer;
    EXPECT_FALSE(l.accept(peer, 20).valid());
    EXPECT_EQ(SocketError::last(), SocketError::TIMED_OUT);
}

TEST_F(SocketTest, AFileGoesOutFromItsDescriptorWithTheOffsetMoved) {
    char path[] = "/tmp/vexaro-sendfile-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const std::string content = "0123456789abcdef";
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    Socket a, b;
    ASSERT_TRUE(Socket::pair(a, b));
    // Offset 4 and length 6 select the bytes 4 to 9, "456789", and leave the offset at 10. The
    // write above left the descriptor's own position at 16, so sending from there would have found
    // nothing.
    std::int64_t offset = 4;
    // Starts as true so that the successful call has to clear it.
    bool fileFailed = true;
    EXPECT_EQ(a.sendFile(fd, offset, 6, kHour, fileFailed), 6);
    EXPECT_FALSE(fileFailed);
    EXPECT_EQ(offset, 10);
    // 16 is the size of the file: nothing is left to send, and that is reported as 0, not as an
    // error.
    std::int64_t atEnd = 16;
    EXPECT_EQ(a.sendFile(fd, atEnd, 6, kHour, fileFailed), 0);
    // A descriptor that cannot be read is the file's failure, not the connection's.
    std::int64_t start = 0;
    EXPECT_EQ(a.sendFile(-1, start, 6, kHour, fileFailed), -1);
    EXPECT_TRUE(fileFailed);
    char buf[16];
    // Exactly six bytes: the calls at the end of the file and on the bad descriptor put nothing on
    // the connection.
    EXPECT_EQ(b.receive(buf, sizeof buf, kHour), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    ::close(fd);
}

}  // namespace
