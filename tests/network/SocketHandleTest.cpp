/*
 * Checks how a socket handle names, logs and closes itself, how the send and receive operations
 * behave on it, and how a connect ends. Most tests join a handle to a peer end through a local
 * pair, act on the handle and then look at what reached the peer and what the fixture captured as
 * log lines and messages. Serials come from one counter shared by the whole process, so the naming
 * test draws one first and works out the later names from it. The tests also hold the line between
 * a clean end by the peer, which leaves the socket open, and a socket error, which closes it and
 * throws.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "NetworkFixture.h"
#include "common/ProtocolException.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"
#include "network/SocketOps.h"
#include "platform/SocketError.h"

using namespace Vexaro;
using VexaroTest::bytes;
using VexaroTest::connectPair;
using VexaroTest::LocalListener;
using VexaroTest::NetMessage;
using VexaroTest::PeerEnd;

namespace {

class SocketHandleTest : public VexaroTest::NetworkTest {};

TEST_F(SocketHandleTest, SerialsArePaddedToFourDigitsAndProtocolSocketsKeepTheLastFour) {
    const std::string first = SocketHandle::nextSerial();
    ASSERT_GE(first.size(), 4u);
    const unsigned long n = std::stoul(first);
    // Adding 10000 and dropping the first digit pads to four: for n = 7 the next serial is 8,
    // 10008 becomes "0008". This works only while the serial is below 10000, so the test expects a
    // process that has drawn few serials so far.
    EXPECT_EQ(SocketHandle::nextSerial(), std::to_string(n + 1 + 10000).substr(1));

    SocketHandle h;
    // The handle draws a serial of its own, the second after the first one here. A new handle has
    // a name even before it has a host, a port or a socket.
    EXPECT_EQ(h.getName(), "unknown" + std::to_string(n + 2 + 10000).substr(1));
    EXPECT_TRUE(h.getHost().empty());
    EXPECT_EQ(h.getPort(), 0);
    EXPECT_FALSE(h.hasSocket());
    EXPECT_TRUE(logged(4, "SocketHandle: Created " + h.getName() + "."));

    // Serial 9999 and 10000: unknown10000 becomes Auto0000.
    while (std::stoul(SocketHandle::nextSerial()) < 9998) {
    }
    // The loop above ends when it has drawn 9998, so this protocol's socket gets 9999 and the next
    // one 10000. The socket is first created under its "unknown" name and then renamed, which is
    // why both lines are in the log.
    Protocol p9999;
    EXPECT_EQ(p9999.getSocket()->getName(), "Auto9999");
    Protocol p10000;
    EXPECT_EQ(p10000.getSocket()->getName(), "Auto0000");
    EXPECT_TRUE(logged(4, "SocketHandle: Created unknown10000."));
    EXPECT_TRUE(logged(4, "SocketHandle: Changed name from unknown10000 to Auto0000."));
}

TEST_F(SocketHandleTest, SerialsStayDistinctAcrossThreads) {
    // One list per thread, so the threads share nothing but the serial counter and no lock of the
    // test's can hide a race in it.
    std::vector<std::string> seen[4];
    std::vector<std::thread> threads;
    for (auto& list : seen) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 500; ++i) list.push_back(SocketHandle::nextSerial());
        });
    }
    for (auto& t : threads) t.join();
    // The set drops duplicates: 4 threads with 500 serials each leave 2000 entries only if no
    // serial was given out twice.
    std::set<std::string> all;
    for (const auto& list : seen) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 2000u);
}

TEST_F(SocketHandleTest, CloseLinesNameHostAndPortAndASecondCloseIsHarmless) {
    SocketHandle h;
    PeerEnd peer;
    connectPair(h, peer);
    // No host is set yet, so the close line names only the port. The host part appears in the
    // second close below, after setHost().
    h.setName("Listener");
    h.setPort(8080);
    EXPECT_TRUE(h.close());
    EXPECT_TRUE(logged(4, "SocketHandle: Attempting to close socket Listener..."));
    EXPECT_TRUE(logged(4, "SocketHandle: Close Listener, port number 8080 - SUCCEEDED."));
    EXPECT_FALSE(h.hasSocket());
    EXPECT_TRUE(peer.closedByOther());

    h.setHost("server.example");
    // Still returns true: a socket that is closed already is the wanted state, although the log
    // line says FAILED.
    EXPECT_TRUE(h.close());
    EXPECT_TRUE(logged(
        4, "SocketHandle: Close Listener, host \"server.example\", port number 8080 - FAILED because connection was "
           "already closed."));
    // Host, name and port stay readable after a close.
    EXPECT_EQ(h.getHost(), "server.example");
    EXPECT_EQ(h.getPort(), 8080);
}

TEST_F(SocketHandleTest, TheDestructorClosesWhatItHoldsAndSaysSo) {
    PeerEnd peer;
    {
        // The inner block ends the handle's life before the peer is looked at. A handle that holds
        // a socket logs three steps: destroying, the close and destroyed.
        SocketHandle h;
        connectPair(h, peer);
        h.setName("Auto0001");
    }
    EXPECT_TRUE(peer.closedByOther());
    EXPECT_TRUE(logged(4, "SocketHandle: Destroying socket Auto0001..."));
    EXPECT_TRUE(logged(4, "SocketHandle: Close Auto0001 - SUCCEEDED."));
    EXPECT_TRUE(logged(4, "SocketHandle: Destroyed Auto0001."));
    {
        // This handle never had a socket. Its destructor says that it does not own one and makes
        // no close attempt, and the last line includes the host because one was set.
        SocketHandle h;
        h.setName("Client0002");
        h.setHost("10.1.2.3");
    }
    EXPECT_TRUE(logged(4, "SocketHandle: We do not own socket Client0002, so we do not close it."));
    EXPECT_TRUE(logged(4, "SocketHandle: Destroyed Client0002, host \"10.1.2.3\"."));
}

TEST_F(SocketHandleTest, ADestructorWithoutALoggerDoesNotWaitForOne) {
    SocketHandle* h = new SocketHandle;  // destroyed below, after the logger is gone
    std::unique_ptr<SocketHandle> owner(h);
    // Takes the logger away while the handle is still alive. The handle was made before, with a
    // logger present, so only its destruction is tried without one.
    ProtocolHandler::reset();
    owner.reset();  // would hang if it waited for a logger
    SUCCEED();
}

TEST_F(SocketHandleTest, ThePeerOfAnAcceptedConnectionGetsItsName) {
    SocketHandle h;
    h.setHost("127.0.0.1");
    // The address is a number with the first part in the highest byte, so 0x7F000001 is 127.0.0.1.
    h.setPeer({0x7F000001, 40000});
    h.resolvePeer();
    // rfind with position 0 asks whether the text begins this way. The name inside the brackets
    // depends on the machine, so only the address in front and the closing bracket are checked.
    EXPECT_EQ(h.getHost().rfind("127.0.0.1 (", 0), 0u) << h.getHost();
    EXPECT_EQ(h.getHost().back(), ')');
}

// The socket operations on one end of a local pair.
class SocketOpsTest : public VexaroTest::NetworkTest {
  protected:
    // The base set-up comes first, as this override replaces it and the handle's log lines need
    // what it provides. The host is set because error messages begin with it.
    void SetUp() override {
        NetworkTest::SetUp();
        connectPair(h, peer);
        h.setHost("peer.example");
    }
    SocketHandle h;
    PeerEnd peer;
};

TEST_F(SocketOpsTest, Int32GoesOutBigEndian) {
    EXPECT_TRUE(SocketOps::sendInt32(&h, 1));
    EXPECT_TRUE(SocketOps::sendInt32(&h, 0xA1B2C3D4));
    // Eight bytes in one read: the highest byte of each number comes first, and nothing is put
    // between the two numbers.
    EXPECT_EQ(peer.read(8), bytes({0, 0, 0, 1, 0xA1, 0xB2, 0xC3, 0xD4}));
}

TEST_F(SocketOpsTest, Int32ArrivingInPiecesIsAssembled) {
    // Three writes with pauses between them, so that a single read is likely to return fewer than
    // four bytes. The receiving side has to go on reading until it has 12, 34, 56 and 78.
    std::thread writer([&] {
        peer.write(bytes({0x12}));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        peer.write(bytes({0x34, 0x56}));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        peer.write(bytes({0x78}));
    });
    std::uint32_t value = 0;
    EXPECT_TRUE(SocketOps::receiveInt32(&h, value));
    writer.join();
    EXPECT_EQ(value, 0x12345678u);
}

TEST_F(SocketOpsTest, Int32CutShortByThePeerIsFalseAndLeavesTheValue) {
    peer.write(bytes({0, 0}));
    peer.close();
    // A value no byte here could produce: two zero bytes arrive, and if they were stored at once
    // the 77 would be gone.
    std::uint32_t value = 77;
    EXPECT_FALSE(SocketOps::receiveInt32(&h, value));
    EXPECT_EQ(value, 77u);
    // A clean end is not a socket error: the socket stays until its owner closes it.
    EXPECT_TRUE(h.hasSocket());
}

TEST_F(SocketOpsTest, AFailedReceiveClosesLogsAndThrows) {
    // The timeouts turn the silence into a failed receive, which is the other way a receive can
    // end without its bytes. Unlike the clean end above, it closes the socket.
    h.setTimeouts(1000, 20);  // the peer stays silent
    char buf[4];
    int got = -1;
    try {
        SocketOps::receiveBuffer(&h, buf, sizeof buf, got);
        FAIL() << "no exception";
    } catch (const ProtocolException& e) {
        EXPECT_EQ(e.code(), ProtocolException::PR_RECEIVE);
        EXPECT_EQ(e.message(), "SocketOps::receiveBuffer: Failed to receive");
    }
    // The count is untouched after the exception, so a caller must not take it for the number of
    // bytes received.
    EXPECT_EQ(got, -1);
    EXPECT_FALSE(h.hasSocket());
    EXPECT_EQ(messages(),
              (std::vector<NetMessage>{
                  {2, LoggerUnit::ERROR,
                   "peer.example|Attempt to connect timed out without establishing a connection. (Code=10060)"}}));
}

TEST_F(SocketOpsTest, SendReportsTheCountOrTheErrorCode) {
    int result = 0;
    EXPECT_TRUE(SocketOps::send(&h, "abc", 3, result));
    EXPECT_EQ(result, 3);
    EXPECT_EQ(peer.read(3), "abc");
    peer.close();
    const std::string big(1 << 16, 'x');
    bool ok = true;
    // The first send after the peer's close need not fail yet, so up to four blocks of 64 KiB are
    // tried until one does. On failure the result holds the error code instead of the count.
    for (int i = 0; i < 4 && ok; ++i) ok = SocketOps::send(&h, big.data(), static_cast<int>(big.size()), result);
    EXPECT_FALSE(ok);
    EXPECT_EQ(result, Platform::SocketError::SHUT_DOWN);
    EXPECT_FALSE(SocketOps::sendInt32(&h, 1));
}

TEST_F(SocketOpsTest, SetOptionsOnATcpSocketAndErrorTexts) {
    LocalListener l;
    SocketHandle tcp;
    tcp.setHost("127.0.0.1");
    tcp.setPort(static_cast<std::uint16_t>(l.port()));
    // The connection is made without an accept(): the listener's queue is enough for the system to
    // complete it.
    ASSERT_EQ(SocketOps::connect(&tcp), SocketOps::CONNECTED);
    EXPECT_EQ(SocketOps::setOptions(&tcp), 0);
    EXPECT_EQ(SocketOps::setOptions(&h), -1);  // no TCP options on a local pair

    // The text is made from the last error stored for the thread, so it has to be set right before
    // each call. Code 0 has a text as well.
    Platform::SocketError::setLast(0);
    EXPECT_EQ(SocketOps::lastErrorText(), "Unknown. (Code=0)");
    Platform::SocketError::setLast(10061);
    EXPECT_EQ(SocketOps::lastErrorText(), "The attempt to connect was rejected. (Code=10061)");
}

class ConnectTest : public VexaroTest::NetworkTest {};

TEST_F(ConnectTest, OutcomesOfAConnect) {
    LocalListener open;
    const VexaroTest::RefusingPort refusing;
    const int closedPort = refusing.port();
    struct Case {
        const char* host;
        int port;
        int result;
        // What is expected of the message log and of the level 1 debug line. Only a failed lookup
        // writes a message of its own; a refused connect leaves that to its caller. A null debug
        // line belongs to the successful cases, which never read it.
        std::vector<NetMessage> messages;
        const char* debug1;
    };
    const Case cases[] = {
        {"127.0.0.1", open.port(), SocketOps::CONNECTED, {}, nullptr},
        {"localhost", open.port(), SocketOps::CONNECTED, {}, nullptr},
        {"127.0.0.1",
         closedPort,
         SocketOps::CONNECT_FAILED,
         {},
         "SocketOps: Socket WSA error. The attempt to connect was rejected. (Code=10061)"},
        {"bad host name",
         open.port(),
         SocketOps::LOOKUP_FAILED,
         {{61, LoggerUnit::ERROR, "bad host name|Authoritative answer: host not found. (Code=11001)"}},
         "SocketOps: Unable to get host \"bad host name\" by name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + std::string(":") + std::to_string(c.port));
        capture().clear();
        SocketHandle s;
        s.setHost(c.host);
        s.setPort(static_cast<std::uint16_t>(c.port));
        EXPECT_EQ(SocketOps::connect(&s), c.result);
        // A handle keeps a socket only after a successful connect; a failed one must not leave a
        // half-made socket behind.
        EXPECT_EQ(s.hasSocket(), c.result == SocketOps::CONNECTED);
        EXPECT_EQ(messages(), c.messages);
        EXPECT_TRUE(logged(5, "SocketOps: Attempting to open connection to host " + std::string(c.host) +
                                  ", port " + std::to_string(c.port) + "..."));
        if (c.result == SocketOps::CONNECTED) {
            EXPECT_TRUE(logged(4, "SocketOps: Opened connection to host \"" + std::string(c.host) + "\", port " +
                                      std::to_string(c.port) + "."));
            // Accepting and passing a number across shows that the handle is connected to this
            // listener, and not merely that connect() returned the right code.
            PeerEnd accepted = open.accept();
            EXPECT_TRUE(SocketOps::sendInt32(&s, 5));
            EXPECT_EQ(accepted.read(4), bytes({0, 0, 0, 5}));
        } else {
            EXPECT_TRUE(logged(1, c.debug1));
        }
    }
}

}  // namespace
