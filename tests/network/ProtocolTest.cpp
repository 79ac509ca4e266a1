/*
 * Checks the wire protocol from single elements up to whole conversations. Scalars travel as four
 * bytes with the highest first, strings as such a length followed by their bytes, and type words
 * as 13 bytes with no length. The first tests speak over a local socket pair, with the test
 * playing the other end. The dispatch tests then feed words to handleMessages, which calls the
 * table's handlers until one answers false or something throws. The last group connects to a
 * configured local listener and checks time limits, warnings and a stop during a wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "NetworkFixture.h"
#include "common/ConfigException.h"
#include "common/FileException.h"
#include "common/ProtocolException.h"
#include "network/Protocol.h"
#include "network/SocketOps.h"
#include "platform/Thread.h"
#include "platform/ThreadTerminated.h"
#include "platform/ThreadWait.h"
#include "support/Peers.h"

using namespace Vexaro;
using VexaroTest::bytes;
using VexaroTest::connectPair;
using VexaroTest::LocalListener;
using VexaroTest::NetMessage;
using VexaroTest::PeerEnd;

namespace {

// The code of the ProtocolException that f throws; -1 when it throws none.
int codeOf(const std::function<void()>& f, std::string* detail = nullptr,
           ProtocolException::Cause* cause = nullptr) {
    // Catches ProtocolException alone; an exception of another type leaves this function and fails
    // the test. When nothing is thrown, detail and cause keep what the caller put in them.
    try {
        f();
    } catch (const ProtocolException& e) {
        if (detail != nullptr) *detail = e.message();
        if (cause != nullptr) *cause = e.cause();
        return e.code();
    }
    return -1;
}

// A protocol on one end of a local pair; the test speaks on the other.
class ProtocolTest : public VexaroTest::NetworkTest {
  protected:
    void SetUp() override {
        NetworkTest::SetUp();
        connectPair(socket, peer);
        // The host name is the first part of the logged receive error, which a later test compares
        // as "peer.example|".
        socket.setHost("peer.example");
    }
    SocketHandle socket;
    PeerEnd peer;
    // Borrows the socket above and closes it when destroyed. Members are destroyed in reverse
    // order, so it has to be declared after the socket.
    Protocol protocol{&socket};
};

TEST_F(ProtocolTest, ElementsGoOutByteForByte) {
    struct Case {
        const char* what;
        std::function<void(Protocol&)> send;
        std::string wire;
    };
    // "OK" shows the layout: length 0, 0, 0, 2, then 0x4F and 0x4B. The length is what lets a
    // string carry a NUL, and an empty string is its four length bytes alone.
    const Case cases[] = {
        {"scalar 1", [](Protocol& p) { p.sendScalar(1); }, bytes({0, 0, 0, 1})},
        {"scalar max", [](Protocol& p) { p.sendScalar(0xFFFFFFFF); }, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"empty string", [](Protocol& p) { p.sendString(""); }, bytes({0, 0, 0, 0})},
        {"OK", [](Protocol& p) { p.sendString("OK"); }, bytes({0, 0, 0, 2, 0x4F, 0x4B})},
        {"string with a NUL", [](Protocol& p) { p.sendString(std::string("a\0b", 3)); },
         bytes({0, 0, 0, 3, 'a', 0, 'b'})},
        {"type word", [](Protocol& p) { p.sendType("FL_GO_ON_____"); }, "FL_GO_ON_____"},
    };
    for (const Case& c : cases) {
        c.send(protocol);
        // Reading exactly the expected count and then finding nothing pending catches both wrong
        // bytes and surplus ones.
        EXPECT_EQ(peer.read(c.wire.size()), c.wire) << c.what;
        EXPECT_TRUE(peer.nothingPending()) << c.what;
    }
    EXPECT_TRUE(logged(5, "Sent scalar = -1."));  // the value as a signed number
    EXPECT_TRUE(logged(5, "Sent string = \"OK\"."));
    EXPECT_TRUE(logged(5, "Sent type \"FL_GO_ON_____\"."));
}

TEST_F(ProtocolTest, ElementsAreReadWhateverPiecesTheyArriveIn) {
    // One word, one scalar and one string: 13 + 4 + 9 = 26 bytes. The scalar bytes 0, 0, 1, 2 make
    // 0x102, logged below as 258.
    const std::string stream = "FL_GO_ON_____" + bytes({0, 0, 0x01, 0x02}) + bytes({0, 0, 0, 5}) + "hello";
    for (const bool byteAtATime : {false, true}) {
        std::thread writer([&] {
            if (!byteAtATime) {
                peer.write(stream);
                return;
            }
            // The pause between bytes makes it likely that one read gets only part of an element,
            // so the receiver has to go on until it is complete.
            for (char c : stream) {
                peer.write(std::string(1, c));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        EXPECT_EQ(protocol.receiveType(), "FL_GO_ON_____");
        EXPECT_EQ(protocol.receiveScalar(), 0x102u);
        EXPECT_EQ(protocol.receiveString(), "hello");
        // Joined inside the loop because destroying a running std::thread ends the program, and
        // because the next round writes to the same connection.
        writer.join();
    }
    EXPECT_TRUE(logged(5, "Received type \"FL_GO_ON_____\"."));
    EXPECT_TRUE(logged(5, "Received scalar = 258."));
    EXPECT_TRUE(logged(5, "Received string \"hello\"."));
}

TEST_F(ProtocolTest, ALongStringComesInPiecesAndLeavesTheNextElementUnread) {
    // 70000 is 0x11170, hence the length bytes 0, 1, 0x11, 0x70.
    const std::string text(70000, 'z');
    // The peer writes from its own thread. With 70017 bytes to send, a write on the test's thread
    // could block on full buffers before anything is read.
    std::thread writer([&] { peer.write(bytes({0, 1, 0x11, 0x70}) + text + "NEXT_WORD____"); });
    EXPECT_EQ(protocol.receiveString(), text);
    writer.join();
    // The word comes out whole only if the string read stopped exactly at its announced length.
    EXPECT_EQ(protocol.receiveType(), "NEXT_WORD____");
}

TEST_F(ProtocolTest, WordsWithOtherBytesComeInTheirDiagnosticForm) {
    struct Case {
        std::string wire;
        std::string word;
    };
    // Upper-case letters, digits and underscores pass unchanged. Other bytes add a hex part, and
    // control and high bytes also show as a star, while 0x7F stays as it is. The hex digits are
    // not padded: each NUL gives a single 0, so the five NULs of the first case end as 00000, but
    // 0x1F gives 1F.
    const Case cases[] = {
        {std::string("FL_GO_ON\0\0\0\0\0", 13), "FL_GO_ON***** {hex:464C5F474F5F4F4E00000}"},
        {"fl_go_on_____", "fl_go_on_____ {hex:666C5F676F5F6F6E5F5F5F5F5F}"},
        {"FL_GO_ON_____", "FL_GO_ON_____"},
        {"0123456789ABZ", "0123456789ABZ"},
        {"FL GO\x7F\x80\xFF" "ON__\x1F", "FL GO\x7F**ON__* {hex:464C20474F7F80FF4F4E5F5F1F}"},
    };
    for (const Case& c : cases) {
        peer.write(c.wire);
        EXPECT_EQ(protocol.receiveType(), c.word);
    }
}

TEST_F(ProtocolTest, APeerThatClosesInsideAnElementGivesAReceiveFailure) {
    struct Case {
        const char* what;
        std::string sent;
        std::function<void(Protocol&)> receive;
    };
    // The cuts fall before, inside and just short of an element: twelve bytes lack one of the 13
    // in a word, and the last string announces 9 bytes but brings 4.
    const Case cases[] = {
        {"nothing before a word", "", [](Protocol& p) { p.receiveType(); }},
        {"half a word", "FL_GO", [](Protocol& p) { p.receiveType(); }},
        {"twelve bytes of a word", "FL_GO_ON____", [](Protocol& p) { p.expectType("FL_GO_ON_____"); }},
        {"half a scalar", bytes({0, 0}), [](Protocol& p) { p.receiveScalar(); }},
        {"half a string length", bytes({0, 0, 0}), [](Protocol& p) { p.receiveString(); }},
        {"half a string", bytes({0, 0, 0, 9}) + "abcd", [](Protocol& p) { p.receiveString(); }},
    };
    for (const Case& c : cases) {
        // A new pair for each case, since closing the peer uses up the connection.
        SocketHandle s;
        PeerEnd other;
        connectPair(s, other);
        Protocol p(&s);
        // Bytes written before the close can still be read, so the receiver gets the partial
        // element first and meets the end of the stream after it.
        other.write(c.sent);
        other.close();
        ProtocolException::Cause cause;
        EXPECT_EQ(codeOf([&] { c.receive(p); }, nullptr, &cause), ProtocolException::PR_RECEIVE) << c.what;
        EXPECT_EQ(cause.text(), "closed by the server") << c.what;
    }
}

TEST_F(ProtocolTest, AHugeAnnouncedStringIsRefusedAndTheConnectionClosed) {
    // The length reads as 4294967295, far above the limit of 1048576, and is refused on its own.
    // With the announced bytes left unread there is no telling where the next element starts, so
    // the connection cannot go on.
    peer.write(bytes({0xFF, 0xFF, 0xFF, 0xFF}) + "more");
    ProtocolException::Cause cause;
    EXPECT_EQ(codeOf([&] { protocol.receiveString(); }, nullptr, &cause), ProtocolException::PR_RECEIVE);
    EXPECT_EQ(cause.text(),
              "protocol error: expected a string of at most 1048576 bytes, received a length of 4294967295");
    EXPECT_FALSE(socket.hasSocket());
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].id, 2);
    // A result of 0 from rfind with start 0 means that the text begins with this prefix. What
    // follows the bar is left open.
    EXPECT_EQ(messages()[0].params.rfind("peer.example|", 0), 0u);

    // The limit itself is still taken.
    SocketHandle s;
    PeerEnd other;
    connectPair(s, other);
    Protocol p(&s);
    const std::string limit(Protocol::MAX_STRING_LENGTH, 'q');
    // The bytes 0, 0x10, 0, 0 are 0x100000 = 1048576, exactly the limit. The writer needs its own
    // thread, because this much data may not fit the buffers before reading begins.
    std::thread writer([&] { other.write(bytes({0, 0x10, 0, 0}) + limit); });
    EXPECT_EQ(p.receiveString(), limit);
    writer.join();
}

TEST_F(ProtocolTest, WordsOfAnotherLengthAreRefusedBeforeAnythingIsSent) {
    // Lengths 12, 14 and 0 against the required 13.
    for (const std::string word : {"FL_GO_ON____", "FL_GO_ON______", ""}) {
        // Without this, messages from the previous word would be in the list that is compared with
        // a single entry.
        capture().clear();
        EXPECT_EQ(codeOf([&] { Protocol::checkType(word); }), ProtocolException::PR_TYPE_LENGTH);
        EXPECT_EQ(messages(), (std::vector<NetMessage>{
                                  {15, LoggerUnit::FATAL, "Invalid type length for type \"" + word + "\""}}));
        std::string detail;
        EXPECT_EQ(codeOf([&] { protocol.sendType(word); }, &detail), ProtocolException::PR_TYPE_LENGTH);
        // The exception carries the bare word as its detail, whereas the logged message puts it
        // into a sentence.
        EXPECT_EQ(detail, word);
    }
    EXPECT_EQ(Protocol::checkType("FL_GO_ON_____"), "FL_GO_ON_____");
    // Checked after all three words: sendType has to test the length before its first byte goes
    // out.
    EXPECT_TRUE(peer.nothingPending());
}

TEST_F(ProtocolTest, ExpectTypeNamesBothWordsOnAMismatch) {
    // Both words go out in one write. The first expectType takes 13 bytes and leaves the second
    // word for the call that has to fail.
    peer.write("FL_ACKNOWLEDZFL_FAILED____");
    EXPECT_TRUE(protocol.expectType("FL_ACKNOWLEDZ"));
    std::string detail;
    ProtocolException::Cause cause;
    EXPECT_EQ(codeOf([&] { protocol.expectType("FL_ACKNOWLEDZ"); }, &detail, &cause),
              ProtocolException::PR_TYPE);
    // The mismatch is told twice: as a full sentence in the exception's message and as a shorter
    // "protocol error" text in its cause.
    EXPECT_EQ(detail, "Received protocol type \"FL_FAILED____\", expected \"FL_ACKNOWLEDZ\".");
    EXPECT_EQ(cause.kind, ProtocolException::Cause::Kind::UNEXPECTED);
    EXPECT_EQ(cause.text(), "protocol error: expected \"FL_ACKNOWLEDZ\", received \"FL_FAILED____\"");
}

TEST_F(ProtocolTest, SendingOnAClosedConnectionFails) {
    peer.close();
    const std::string big(1 << 20, 'x');
    const std::function<void()> sends[] = {
        [&] {
            // A send may succeed into local buffers before the close is noticed, so up to 8 MiB
            // are pushed until one call throws. This entry comes first because a single short send
            // might still get through.
            for (int i = 0; i < 8; ++i) protocol.sendString(big);
        },
        [&] { protocol.sendType("FL_GO_ON_____"); },
        [&] { protocol.sendScalar(1); },
    };
    for (const auto& send : sends) {
        ProtocolException::Cause cause;
        // The two short sends run on a connection that has already failed and must still report
        // the same code and cause.
        EXPECT_EQ(codeOf(send, nullptr, &cause), ProtocolException::PR_SEND);
        EXPECT_EQ(cause.text(), "closed by the server");
    }
}

TEST_F(ProtocolTest, ASendThePeerDoesNotTakeEndsAtTheIdleLimit) {
    // The second number is the idle limit in milliseconds. It is kept short because the test has
    // to sit through it.
    socket.setTimeouts(1000, 50);  // the peer reads nothing: the pair's buffers fill
    const std::string big(1 << 20, 'x');
    ProtocolException::Cause cause;
    EXPECT_EQ(codeOf(
                  [&] {
                      // Up to 64 MiB, meant to be more than the buffers of both ends take, so that
                      // one of the sends has to wait for the peer.
                      for (int i = 0; i < 64; ++i) protocol.sendString(big);
                  },
                  nullptr, &cause),
              ProtocolException::PR_SEND);
    // This limit is worded in ms, whereas the 1000 ms limit of the silent server test below reads
    // as "1 s".
    EXPECT_EQ(cause.text(), "no data taken by the server within the idle time-out of 50 ms");
}

TEST_F(ProtocolTest, ABorrowedSocketIsClosedButNotDeleted) {
    {
        // The inner scope runs the destructor here, so its effect on the socket can be checked
        // while the handle still exists. The fixture's protocol borrows the same handle and later
        // finds it without a connection.
        Protocol p(&socket);
    }
    EXPECT_FALSE(socket.hasSocket());
    EXPECT_TRUE(peer.closedByOther());
    EXPECT_EQ(socket.getHost(), "peer.example");
    EXPECT_TRUE(logged(4, "Created protocol instance."));
    EXPECT_TRUE(logged(4, "Destroying protocol instance."));
}

// The dispatch loop.
class DispatchTest : public ProtocolTest {
  protected:
    // Records (word, host) of every handler call and answers with result.
    RequestHandler recorder(bool result) {
        // The handler keeps a pointer to the fixture, so a table holding it must not outlive the
        // test. The first check makes sure that the handler gets the same protocol that runs the
        // loop.
        return [this, result](Protocol* p, const std::string& type, const std::string& host) {
            EXPECT_EQ(p, &protocol);
            calls.push_back(type + "@" + host);
            return result;
        };
    }
    std::vector<std::string> calls;
};

TEST_F(DispatchTest, HandlersRunWhileTheyAnswerTrue) {
    RequestMap table{{"GO_ON_REQ____", recorder(true)}, {"STOP_REQ_____", recorder(false)}};
    // Four words are sent but three are handled: true, true, then false ends the loop. The fourth
    // stays on the connection for the receiveType call below.
    peer.write("GO_ON_REQ____GO_ON_REQ____STOP_REQ_____GO_ON_REQ____");
    protocol.handleMessages("10.0.0.7 (srv)", table);
    EXPECT_EQ(calls, (std::vector<std::string>{"GO_ON_REQ____@10.0.0.7 (srv)", "GO_ON_REQ____@10.0.0.7 (srv)",
                                               "STOP_REQ_____@10.0.0.7 (srv)"}));
    // The host argument replaces the name the fixture gave the socket.
    EXPECT_EQ(socket.getHost(), "10.0.0.7 (srv)");
    EXPECT_TRUE(logged(4, "Handling protocol message from host \"10.0.0.7 (srv)\"."));
    EXPECT_EQ(protocol.receiveType(), "GO_ON_REQ____");  // the loop read no further
}

TEST_F(DispatchTest, AWordWithoutAnEntryGoesToTheDefaultOrEndsTheDispatch) {
    peer.write("UNKNOWN_REQ__");
    std::string detail;
    EXPECT_EQ(codeOf([&] { protocol.handleMessages("h", RequestMap{{"STOP_REQ_____", recorder(false)}}); },
                     &detail),
              ProtocolException::PR_TYPE);
    EXPECT_EQ(detail, "UNKNOWN_REQ__");

    // The failed dispatch consumed the first word but left the connection open, so another one can
    // be sent on it.
    peer.write("UNKNOWN_REQ__");
    protocol.handleMessages("h", RequestMap{{Protocol::DEFAULT_TYPE, recorder(false)}});
    // The default handler is told the word that arrived, not the key it was found under.
    EXPECT_EQ(calls, (std::vector<std::string>{"UNKNOWN_REQ__@h"}));

    // A bad word never matches an entry.
    peer.write("stop_req_____");
    // The lower-case word reaches the lookup in its diagnostic form, hex part included, and that
    // is also the detail of the exception.
    EXPECT_EQ(codeOf([&] { protocol.handleMessages("h", RequestMap{{"STOP_REQ_____", recorder(false)}}); },
                     &detail),
              ProtocolException::PR_TYPE);
    EXPECT_EQ(detail, "stop_req_____ {hex:73746F705F7265715F5F5F5F5F}");
}

TEST_F(DispatchTest, WhatAHandlerThrowsLeavesTheLoop) {
    struct Case {
        const char* what;
        std::function<void()> thrower;
        int code;
        std::string detail;
    };
    // A ProtocolException keeps its code and detail. Other exceptions come out as a
    // ProtocolException with code 0 and the key of the entry whose handler ran: DEFAULT______
    // here, although the word sent was ANY_WORD_____.
    const Case cases[] = {
        {"protocol", [] { throw ProtocolException(ProtocolException::PR_SEND, "x", __FILE__, __LINE__); },
         ProtocolException::PR_SEND, "x"},
        {"other Exception", [] { throw ConfigException(1, "y", __FILE__, __LINE__); }, 0, "DEFAULT______"},
        {"std::exception", [] { throw std::runtime_error("z"); }, 0, "DEFAULT______"},
    };
    for (const Case& c : cases) {
        peer.write("ANY_WORD_____");
        std::string detail;
        RequestMap table{{Protocol::DEFAULT_TYPE, [&](Protocol*, const std::string&, const std::string&) {
                              c.thrower();
                              // Not reached, since each thrower throws, but it gives the lambda
                              // the bool result a handler must have.
                              return true;
                          }}};
        EXPECT_EQ(codeOf([&] { protocol.handleMessages("h", table); }, &detail), c.code) << c.what;
        EXPECT_EQ(detail, c.detail) << c.what;
    }
    // A file failure passes as it is.
    peer.write("ANY_WORD_____");
    // The body only throws, so without the stated bool the result would be deduced as void and the
    // lambda would not fit the table.
    RequestMap table{{"ANY_WORD_____", [](Protocol*, const std::string&, const std::string&) -> bool {
                          throw FileException(2, "f", __FILE__, __LINE__);
                      }}};
    // FileException is the exception to the conversion above: it reaches the caller with its own
    // type.
    EXPECT_THROW(protocol.handleMessages("h", table), FileException);
}

TEST_F(DispatchTest, AHandlerMayDispatchANestedBlockOnTheSameConnection) {
    // The inner table has an end word of its own, whose handler answers false and so ends the
    // inner loop alone.
    RequestMap inner{{"INNER_REQ____", recorder(true)}, {"INNER_END____", recorder(false)}};
    RequestMap outer{{"BLOCK_BEGIN__",
                      [&](Protocol* p, const std::string&, const std::string& host) {
                          // The nested call reads INNER_REQ____ twice and then INNER_END____. The
                          // true that follows sends the outer loop on to STOP_REQ_____. The host
                          // is handed on because each dispatch sets it on the socket.
                          p->handleMessages(host, inner);
                          return true;
                      }},
                     {"STOP_REQ_____", recorder(false)}};
    peer.write("BLOCK_BEGIN__INNER_REQ____INNER_REQ____INNER_END____STOP_REQ_____");
    protocol.handleMessages("h", outer);
    EXPECT_EQ(calls, (std::vector<std::string>{"INNER_REQ____@h", "INNER_REQ____@h", "INNER_END____@h",
                                               "STOP_REQ_____@h"}));
}

TEST_F(DispatchTest, AnAcceptedSocketIsTakenOverWithItsHost) {
    SocketHandle accepted;
    PeerEnd client;
    connectPair(accepted, client);
    accepted.setHost("192.168.0.9");
    client.write("STOP_REQ_____");
    std::vector<std::string> seen;
    {
        // Made with one socket and then dispatched on another. From that call on, getSocket gives
        // the accepted one, and the host passed to the handlers is the one stored there.
        Protocol p(&socket);
        p.handleMessages(RequestMap{{"STOP_REQ_____",
                                     [&](Protocol* q, const std::string& type, const std::string& host) {
                                         EXPECT_EQ(q->getSocket(), &accepted);
                                         seen.push_back(type + "@" + host);
                                         return false;
                                     }}},
                         &accepted);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"STOP_REQ_____@192.168.0.9"}));
    // The protocol closed the connection it spoke on, not the one it was made with.
    EXPECT_FALSE(accepted.hasSocket());
    EXPECT_TRUE(socket.hasSocket());
}

// Connecting to the configured server.
class ProtocolConnectTest : public VexaroTest::NetworkTest {};

TEST_F(ProtocolConnectTest, ConnectsToTheConfiguredServerAndSpeaks) {
    LocalListener server;
    // The blanks around the address are deliberate: the host must come out trimmed.
    configureServer("  127.0.0.1 ", server.port());
    Protocol p;
    // Made without a socket, the protocol brings its own, whose name starts with "Auto".
    EXPECT_EQ(p.getSocket()->getName().rfind("Auto", 0), 0u);
    ASSERT_TRUE(p.connect());
    EXPECT_EQ(p.getSocket()->getHost(), "127.0.0.1");
    EXPECT_EQ(p.getSocket()->getPort(), server.port());
    EXPECT_EQ(p.getSocket()->getIdleTimeout(), SocketHandle::DEFAULT_IDLE_TIMEOUT_MS);
    EXPECT_EQ(p.getSocket()->getConnectTimeout(), SocketHandle::DEFAULT_CONNECT_TIMEOUT_MS);
    EXPECT_TRUE(logged(4, "Connected to host \"127.0.0.1\"."));
    // Connecting does not wait for this call: the system completes a connection to a listening
    // socket before it is accepted, so one thread can play both sides.
    PeerEnd accepted = server.accept();
    p.sendType("HELLO_REQ____");
    EXPECT_EQ(accepted.read(13), "HELLO_REQ____");
    accepted.write("HELLO_ACK____");
    EXPECT_TRUE(p.expectType("HELLO_ACK____"));
}

TEST_F(ProtocolConnectTest, FailedConnectsWarnWithHostAndPort) {
    // Stays in scope to the end of the test, as its port has to refuse connections in each round.
    const VexaroTest::RefusingPort refusing;
    const int closedPort = refusing.port();
    struct Case {
        std::string host;
        int port;  // -1: not configured
        NetMessage warning;
    };
    // A host that cannot be resolved gives message 9, the others message 22. 65536 is 0x10000,
    // whose low 16 bits are 0, so it ends like a port that is missing.
    const Case cases[] = {
        {"127.0.0.1", closedPort, {22, LoggerUnit::WARNING, "127.0.0.1|" + std::to_string(closedPort)}},
        {"bad host name", 4000, {9, LoggerUnit::WARNING, "bad host name|4000"}},
        {"127.0.0.1", -1, {22, LoggerUnit::WARNING, "127.0.0.1|0"}},
        {"127.0.0.1", 0, {22, LoggerUnit::WARNING, "127.0.0.1|0"}},
        {"127.0.0.1", 65536, {22, LoggerUnit::WARNING, "127.0.0.1|0"}},  // the low 16 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        configureServer(c.host, c.port);
        capture().clear();
        Protocol p;
        EXPECT_FALSE(p.connect());
        EXPECT_FALSE(p.getSocket()->hasSocket());
        const std::vector<NetMessage> got = messages();
        ASSERT_FALSE(got.empty());
        // Only the last message is compared; others may come before it.
        EXPECT_EQ(got.back(), c.warning);
        // Without a port nothing is attempted at all.
        EXPECT_EQ(logged(5, "SocketOps: Attempting to open connection to host " + c.host + ", port 0..."), false);
    }
}

TEST_F(ProtocolConnectTest, ASilentServerEndsTheConversationAtTheIdleLimit) {
    LocalListener server;
    // The last argument is the idle limit in seconds, read back below as 1000 ms.
    configureServer("127.0.0.1", server.port(), 1);
    Protocol p;
    ASSERT_TRUE(p.connect());
    EXPECT_EQ(p.getSocket()->getIdleTimeout(), 1000);
    // The accepted end is held in a variable because the test is about a peer that stays connected
    // and silent, not one that closes.
    PeerEnd accepted = server.accept();  // accepts, then says nothing
    p.sendType("HELLO_REQ____");
    ProtocolException::Cause cause;
    EXPECT_EQ(codeOf([&] { p.expectType("HELLO_ACK____"); }, nullptr, &cause), ProtocolException::PR_RECEIVE);
    // ERROR 2 keeps the socket error's own words; the cause names the idle limit.
    EXPECT_EQ(cause.text(), "no answer within the idle time-out of 1 s");
    EXPECT_FALSE(p.getSocket()->hasSocket());
    EXPECT_EQ(messages().back(),
              (NetMessage{2, LoggerUnit::ERROR,
                          "127.0.0.1|Attempt to connect timed out without establishing a connection. (Code=10060)"}));
}

// A wait for the server's answer that a stop ended (the job's thread asked to
// end where it may not throw) says so: not the server's silence, not the idle
// limit.
TEST_F(ProtocolConnectTest, AnAnswerWaitEndedByAStopSaysSo) {
    LocalListener server;
    // An hour of idle time is far beyond the 60 seconds allowed for the thread to end, so the idle
    // limit cannot be what ends the wait.
    configureServer("127.0.0.1", server.port(), 3600);
    std::atomic<bool> waiting{false};
    std::atomic<int> code{-1};
    // Starts as a closed connection, so the check for NONE passes only if the exception's cause
    // was really stored. It needs no atomic, because it is read after the thread has ended.
    ProtocolException::Cause cause = ProtocolException::Cause::closed();
    Platform::Thread job;
    ASSERT_EQ(job.start([&]() -> std::uint32_t {
        Protocol p;
        if (!p.connect()) return 1;
        p.sendType("HELLO_REQ____");
        // Set after the connect and the send. A stop requested earlier could end the thread in one
        // of those calls instead of in the wait below.
        waiting = true;
        try {
            Platform::waitForTermination();
        } catch (const Platform::ThreadTerminated&) {
            // While this object lives, the pending stop may not be thrown. The receive therefore
            // cannot leave with ThreadTerminated and fails with an ordinary ProtocolException,
            // which codeOf can catch.
            const Platform::DeferTermination defer;
            code = codeOf([&] { p.expectType("HELLO_ACK____"); }, nullptr, &cause);
            // Lets the termination go on once the result is stored; the deferral ends as the block
            // is left.
            throw;
        }
        return 0;
    }),
              0);
    PeerEnd accepted = server.accept();  // accepts, then says nothing
    // If the connect fails, the job returns 1 without setting the flag and the test stops here.
    ASSERT_TRUE(VexaroTest::eventually([&] { return waiting.load(); }));
    ASSERT_TRUE(job.requestTermination(7));
    ASSERT_TRUE(job.waitEnded(60000));
    EXPECT_EQ(code.load(), ProtocolException::PR_RECEIVE);
    EXPECT_EQ(cause.kind, ProtocolException::Cause::Kind::NONE) << cause.text();
    EXPECT_EQ(messages().back(),
              (NetMessage{2, LoggerUnit::ERROR, "127.0.0.1|A blocking call was canceled. (Code=10004)"}));
}

TEST_F(ProtocolConnectTest, TheTimeLimitsComeFromTheConfiguration) {
    struct Case {
        std::string keys;
        std::int64_t connectMs;
        std::int64_t idleMs;
    };
    // The keys are in seconds: 5 gives 5000 ms. Zero, a negative number, a value that is no number
    // and a key of the wrong type each leave the default, 30 seconds for connecting and 300 for
    // idling.
    const Case cases[] = {
        {"", 30000, 300000},
        {"connect-timeout(Integer)=5{} idle-timeout(Integer)=7{}", 5000, 7000},
        {"connect-timeout(Integer)=0{} idle-timeout(Integer)=-3{}", 30000, 300000},
        {"connect-timeout(Integer)=x{} idle-timeout(String)=9{}", 30000, 300000},
    };
    for (const Case& c : cases) {
        configure("protocol()=\"\"{ network()=\"\"{ connection()=\"\"{ " + c.keys + " } } }");
        SocketHandle s;
        Protocol::configureTimeouts(s);
        EXPECT_EQ(s.getConnectTimeout(), c.connectMs) << c.keys;
        EXPECT_EQ(s.getIdleTimeout(), c.idleMs) << c.keys;
    }
}

}  // namespace
