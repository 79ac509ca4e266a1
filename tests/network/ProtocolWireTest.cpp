// The message layer against the scripted server double, whose wire code is its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "NetworkFixture.h"
#include "common/ProtocolException.h"
#include "network/Protocol.h"
#include "network/SocketOps.h"
#include "support/ServerDouble.h"

using namespace Vexaro;
using VexaroTest::bytes;
using VexaroTest::Dir;
using VexaroTest::Kind;
using VexaroTest::NetMessage;
using VexaroTest::Script;
using VexaroTest::ServerDouble;

namespace {

// Gives -1 when f throws nothing. Exceptions other than ProtocolException pass through to the
// test.
int codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ProtocolException& e) {
        return e.code();
    }
    return -1;
}

class ProtocolWireTest : public VexaroTest::NetworkTest {
  protected:
    // A protocol connected to the double as the configured server.
    std::unique_ptr<Protocol> connected(int idleSeconds = 0) {
        configureServer("127.0.0.1", server.port(), idleSeconds);
        auto p = std::make_unique<Protocol>();
        // An ASSERT macro would not compile here, as it returns without a value. After a failed
        // connect the caller therefore still gets the protocol, and its next calls fail.
        EXPECT_TRUE(p->connect());
        return p;
    }
    ServerDouble server;
};

TEST_F(ProtocolWireTest, EveryElementCrossesByteForByteBothWays) {
    // The steps run in this order and mirror the calls below, so the two lists must be changed
    // together.
    server.addScript(Script()
                         .expectWord("FL_TR_BEG_REQ")
                         .expectScalar(1)
                         .expectString("OK")
                         .expectString("")
                         .expectScalar(0xFFFFFFFF)
                         .sendWord("FL_TR_BEG_ACK")
                         .sendScalar(0x01020304)
                         .sendString("RESEND")
                         .sendString("")
                         .expectClose());
    {
        // The protocol lives in an inner scope because its destructor closes the connection. The
        // script's last step waits for that close, so waitEnded has to come after the scope.
        auto p = connected();
        p->sendType("FL_TR_BEG_REQ");
        p->sendScalar(1);
        p->sendString("OK");
        p->sendString("");
        p->sendScalar(0xFFFFFFFF);
        EXPECT_EQ(p->receiveType(), "FL_TR_BEG_ACK");
        EXPECT_EQ(p->receiveScalar(), 0x01020304u);
        EXPECT_EQ(p->receiveString(), "RESEND");
        EXPECT_EQ(p->receiveString(), "");
    }
    ASSERT_TRUE(server.waitEnded(1));
    const VexaroTest::Record r = server.record(0);
    EXPECT_TRUE(r.passed()) << r.describe();
    // Compares the raw bytes as well, so the result does not rest on how the double parsed them.
    EXPECT_EQ(r.rawIn, "FL_TR_BEG_REQ" + bytes({0, 0, 0, 1}) + bytes({0, 0, 0, 2, 0x4F, 0x4B}) + bytes({0, 0, 0, 0}) +
                           bytes({0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(ProtocolWireTest, ElementsSentAByteAtATimeArriveWhole) {
    // A length of 300 is 0x12C and the scalar 70000 is 0x11170, so both numbers spread over
    // several bytes that arrive one at a time.
    const std::string text(300, 'k');
    server.addScript(Script()
                         .byteAtATime(0)
                         .sendWord("DIST_BEG_REQ_")
                         .sendScalar(70000)
                         .sendString(text)
                         .sendWord("DIST_END_REQ_")
                         .expectClose());
    {
        auto p = connected();
        EXPECT_TRUE(p->expectType("DIST_BEG_REQ_"));
        EXPECT_EQ(p->receiveScalar(), 70000u);
        EXPECT_EQ(p->receiveString(), text);
        EXPECT_EQ(p->receiveType(), "DIST_END_REQ_");
    }
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
}

TEST_F(ProtocolWireTest, AServerThatClosesInsideAnyElementGivesAReceiveFailure) {
    // The full answer is a word, a scalar and a string; the double cuts it after
    // every count of bytes in turn.
    const std::string answer = "FL_GO_ON_____" + bytes({0, 0, 0, 7}) + bytes({0, 0, 0, 3}) + "abc";
    // The answer has 13 + 4 + 4 + 3 = 24 bytes, so the cuts run from 0 to 23; all 24 would be a
    // complete answer. A cut at 13 lets the word through and fails in the scalar, and one at 21
    // fails in the string's text.
    for (std::size_t cut = 0; cut < answer.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A new double for each cut keeps its conversation at index 0 and its script separate from
        // the earlier ones.
        ServerDouble cutting;
        cutting.addScript(Script().closeAfterSent(cut).sendRaw(answer));
        configureServer("127.0.0.1", cutting.port());
        Protocol p;
        ASSERT_TRUE(p.connect());
        EXPECT_EQ(codeOf([&] {
                      p.expectType("FL_GO_ON_____");
                      p.receiveScalar();
                      p.receiveString();
                  }),
                  ProtocolException::PR_RECEIVE);
        ASSERT_TRUE(cutting.waitEnded(1));
        // Makes sure that the connection ended through the planned cut and not for some other
        // reason.
        EXPECT_TRUE(cutting.record(0).closedByFault);
    }
}

TEST_F(ProtocolWireTest, ASilentServerMeetsTheIdleLimit) {
    server.addScript(Script().expectWord("HELLO_REQ____").silence());
    {
        auto p = connected(1);
        p->sendType("HELLO_REQ____");
        EXPECT_EQ(codeOf([&] { p->expectType("HELLO_ACK____"); }), ProtocolException::PR_RECEIVE);
        EXPECT_FALSE(p->getSocket()->hasSocket());  // closed by the failure: the double sees the end
    }
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
    EXPECT_EQ(messages().back().id, 2);
}

TEST_F(ProtocolWireTest, WrongAndLowerCaseWordsAreMismatches) {
    // The second word has 8 letters, and the five NULs sent after it fill it up to 13 bytes, so
    // the two steps are read as one word.
    server.addScript(Script().sendWord("fl_go_on_____").sendWord("FL_GO_ON").sendRaw(std::string(5, '\0')).expectClose());
    {
        auto p = connected();
        std::string detail;
        // If nothing were thrown, detail would stay empty and the comparison below would fail.
        try {
            p->expectType("FL_GO_ON_____");
        } catch (const ProtocolException& e) {
            EXPECT_EQ(e.code(), ProtocolException::PR_TYPE);
            detail = e.message();
        }
        EXPECT_EQ(detail,
                  "Received protocol type \"fl_go_on_____ {hex:666C5F676F5F6F6E5F5F5F5F5F}\", expected "
                  "\"FL_GO_ON_____\".");
        // A mismatch, unlike a failed receive, leaves the connection open, so the next word can
        // still be read.
        EXPECT_EQ(p->receiveType(), "FL_GO_ON***** {hex:464C5F474F5F4F4E00000}");
    }
    ASSERT_TRUE(server.waitEnded(1));
}

TEST_F(ProtocolWireTest, AHugeAnnouncedLengthIsRefusedUnreadAndTheConnectionEnds) {
    // 0xFFFFFFF0 is 4294967280, above the string limit. The 64 bytes behind it are there to be
    // left unread.
    server.addScript(Script().sendScalar(0xFFFFFFF0).sendRaw(std::string(64, 'x')).silence());
    {
        auto p = connected();
        EXPECT_EQ(codeOf([&] { p->receiveString(); }), ProtocolException::PR_RECEIVE);
        EXPECT_FALSE(p->getSocket()->hasSocket());
    }
    ASSERT_TRUE(server.waitEnded(1));
    const VexaroTest::Record r = server.record(0);
    EXPECT_TRUE(r.passed()) << r.describe();
    // The refusal sends nothing back; the double sees only the close.
    EXPECT_EQ(r.rawIn, "");
}

// The double plays the requesting server against a listening socket of ours.
TEST_F(ProtocolWireTest, RequestsOfTheServerAreDispatchedOnAnAcceptedConnection) {
    // Binding to port 0 lets the system choose a free port, which localPort then passes to the
    // double.
    Platform::Socket listening = Platform::Socket::createStream();
    ASSERT_TRUE(listening.bind(0));
    ASSERT_TRUE(listening.listen());
    // The double's steps run in the background, so this thread is free to accept and dispatch. The
    // index finds the record of this conversation later.
    const std::size_t index = server.connectTo(
        listening.localPort(),
        Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____").sendWord("JOB_RUN_REQ__").sendString("hello")
            .expectWord("JOB_RUN_ACK__").expectScalar(21).expectClose());

    Platform::Ipv4Endpoint peer;
    SocketHandle accepted;
    accepted.adopt(listening.accept(peer, 30000));
    ASSERT_TRUE(accepted.hasSocket());
    accepted.setPeer(peer);
    accepted.setHost(peer.dottedAddress());
    std::vector<std::string> seen;
    RequestMap table{
        {"PING_REQ_____",
         [&](Protocol* p, const std::string& type, const std::string& host) {
             seen.push_back(type + "@" + host);
             // checkType returns the word it has checked, so it can stand right inside the send.
             p->sendType(Protocol::checkType("PING_ACK_____"));
             return true;
         }},
        {"JOB_RUN_REQ__",
         [&](Protocol* p, const std::string& type, const std::string&) {
             // The string belongs to this request, so the handler has to read it itself. Left on
             // the connection, its bytes would be taken for the next type word.
             seen.push_back(type + ":" + p->receiveString());
             p->sendType("JOB_RUN_ACK__");
             p->sendScalar(21);
             return false;
         }},
    };
    {
        // The destructor at the end of this scope closes the accepted connection, the close the
        // script expects last.
        Protocol p(&accepted);
        p.handleMessages(table, &accepted);
    }
    EXPECT_FALSE(accepted.hasSocket());
    ASSERT_TRUE(server.waitEnded(1));
    const VexaroTest::Record r = server.record(index);
    EXPECT_TRUE(r.passed()) << r.describe();
    EXPECT_EQ(seen, (std::vector<std::string>{"PING_REQ_____@127.0.0.1", "JOB_RUN_REQ__:hello"}));
}

TEST_F(ProtocolWireTest, AServerThatAnswersAWordWithoutAnEntryEndsTheDispatch) {
    Platform::Socket listening = Platform::Socket::createStream();
    ASSERT_TRUE(listening.bind(0));
    ASSERT_TRUE(listening.listen());
    server.connectTo(listening.localPort(), Script().sendWord("NO_SUCH_REQ__").expectClose());
    Platform::Ipv4Endpoint peer;
    SocketHandle accepted;
    accepted.adopt(listening.accept(peer, 30000));
    {
        Protocol p(&accepted);
        // The table is empty, without even a default entry, so the first word ends the dispatch.
        EXPECT_EQ(codeOf([&] { p.handleMessages(RequestMap{}, &accepted); }), ProtocolException::PR_TYPE);
    }
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
}

}  // namespace
