/*
 * Drives the scripted double over real loopback sockets and checks each exchange from both ends:
 * the bytes the client gets and the record the double keeps. Where the double listens, its scripts
 * are added before a client connects, because each connection takes its script by order of
 * arrival. The client then talks and reads until the double closes, and `waitEnded` or `stop`
 * comes before a record is read, since a running connection could still change it. One test turns
 * the roles round and lets the double connect to a plain listener; the last checks the checksum
 * and padding helpers without a socket.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/Peers.h"
#include "support/RawClient.h"
#include "support/ServerDouble.h"

using namespace VexaroTest;

namespace {

// The length is given because the bytes start with zeros: built from the bare literal, the string
// would end at the first zero and be empty.
const std::string kOneScalar("\x00\x00\x00\x01", 4);
// A string on the wire: length 2 in four big-endian bytes, then the two characters, 6 bytes in
// all.
const std::string kOkString("\x00\x00\x00\x02OK", 6);

}  // namespace

TEST(ServerDouble, SpeaksEveryElementByteForByteBothWays) {
    // Before the double: its handler writes it until the double has stopped.
    std::string body;
    ServerDouble server;
    server.addScript(Script()
                         .sendWord("FL_TR_BEG_ACK")
                         .sendScalar(1)
                         .sendString("OK")
                         .sendString("")
                         .sendBody("abc")
                         .expectWord("FL_TR_BEG_REQ")
                         .expectScalar(0x01020304)
                         .expectString("RESEND")
                         .expectAnyString()
                         .expectBody([&](const std::string& b) { body = b; })
                         .expectClose());
    RawClient c(server.port());
    ASSERT_TRUE(c.connected());
    // 34 bytes: 13 + 4 + 6 + 4 + 7. The empty string is its zero length alone. The last literal is
    // split before "abc" because a, b and c are hex digits and would otherwise be taken into the
    // \x03 escape.
    const std::string expectedOut = "FL_TR_BEG_ACK" + kOneScalar + kOkString + std::string(4, '\0') +
                                    std::string(
                                        "\x00\x00\x00\x03"
                                        "abc",
                                        7);
    // Reads by count, not to the end: the double now waits for the client's elements and keeps the
    // connection open.
    EXPECT_EQ(c.read(expectedOut.size()), expectedOut);
    // The body is the two bytes ff 00, which shows that high and zero bytes pass through unchanged
    // and that the length alone ends an element.
    const std::string in = "FL_TR_BEG_REQ" + std::string("\x01\x02\x03\x04", 4) +
                           std::string("\x00\x00\x00\x06", 4) + "RESEND" +
                           std::string("\x00\x00\x00\x01Z", 5) + std::string("\x00\x00\x00\x02\xff\x00", 6);
    c.send(in);
    // Closes only the sending direction. This satisfies the final `expectClose` while the client
    // can still read and see the double close.
    c.closeWrite();
    EXPECT_EQ(c.readToEnd(), "");  // the double closes once the script is done
    ASSERT_TRUE(server.waitEnded(1));
    const Record r = server.record(0);
    EXPECT_TRUE(r.passed()) << r.describe();
    EXPECT_EQ(r.rawOut, expectedOut);
    EXPECT_EQ(r.rawIn, in);
    EXPECT_EQ(body, std::string("\xff\x00", 2));
    EXPECT_EQ(r.values(Dir::In, Kind::String), (std::vector<std::string>{"RESEND", "Z"}));
    EXPECT_EQ(r.values(Dir::In, Kind::Word), (std::vector<std::string>{"FL_TR_BEG_REQ"}));
    // The transcript holds both directions in one sequence, so entry 0 is the word sent first and
    // entry 1 the scalar after it.
    EXPECT_EQ(r.transcript.at(1).value, 1u);
    EXPECT_EQ(r.transcript.at(1).bytes, kOneScalar);
}

TEST(ServerDouble, WordsArrivingInPiecesAreWholeAndAMismatchFailsItsStep) {
    ServerDouble server;
    server.addScript(
        Script().expectWord("FL_GO_ON_____").expectWord("FL_ACKNOWLEDZ").sendWord("NEVER_SENT___"));
    RawClient c(server.port());
    // One send per character, so the double may get the word in up to 13 pieces and has to gather
    // them before it compares.
    for (char ch : std::string("FL_GO_ON_____")) c.send(std::string(1, ch));
    // Also 13 bytes and different only in case, so it fails only if words are compared
    // case-sensitively.
    c.send("fl_acknowledz");
    EXPECT_EQ(c.readToEnd(), "");  // closed on the mismatch, nothing further sent
    ASSERT_TRUE(server.waitEnded(1));
    const Record r = server.record(0);
    EXPECT_FALSE(r.passed());
    // Steps count from 0: the first word matched, the second failed, and the send after it never
    // ran.
    EXPECT_EQ(r.failedStep, 1u);
    EXPECT_NE(r.reason.find("\"fl_acknowledz\", expected \"FL_ACKNOWLEDZ\""), std::string::npos) << r.reason;
    // The mismatching word is recorded too, so a failure dump shows what really arrived.
    EXPECT_EQ(r.values(Dir::In, Kind::Word), (std::vector<std::string>{"FL_GO_ON_____", "fl_acknowledz"}));
}

TEST(ServerDouble, FaultsCutTheStreamWhereTheyAreSet) {
    const std::string out = "FL_TR_BEG_ACK" + kOkString;
    struct Case {
        const char* name;
        Script script;
        std::string clientSends;
        std::string clientGets;
        std::string doubleGot;
        bool byFault;
    };
    // Limits count bytes across elements. 16 sent is the 13-byte word plus 3 of the 4 length
    // bytes, so the client is left with a cut length; 7 received leaves "FL_TR_B" of the word. The
    // last case announces 4294967280 bytes and sends two, which passes because a scalar and raw
    // bytes are sent as given.
    Case cases[] = {
        {"close after 5 sent", Script().sendWord("FL_TR_BEG_ACK").sendString("OK").closeAfterSent(5), "",
         out.substr(0, 5), "", true},
        {"close after 13+3 sent", Script().sendWord("FL_TR_BEG_ACK").sendString("OK").closeAfterSent(16), "",
         out.substr(0, 16), "", true},
        {"close after 7 received",
         Script().expectWord("FL_TR_BEG_REQ").sendString("OK").closeAfterReceived(7), "FL_TR_BEG_REQ", "",
         "FL_TR_B", true},
        {"byte at a time", Script().sendWord("FL_TR_BEG_ACK").sendString("OK").byteAtATime(0), "", out, "",
         false},
        {"wrong size announced", Script().sendScalar(0xFFFFFFF0u).sendRaw("xy"), "",
         std::string("\xff\xff\xff\xf0xy", 6), "", false},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        ServerDouble server;
        server.addScript(k.script);
        RawClient c(server.port());
        if (!k.clientSends.empty()) c.send(k.clientSends);
        EXPECT_EQ(c.readToEnd(), k.clientGets);
        ASSERT_TRUE(server.waitEnded(1));
        const Record r = server.record(0);
        // A connection cut by a fault still passes; only `closedByFault` tells it from a script
        // that ran to its end.
        EXPECT_TRUE(r.passed()) << r.describe();
        EXPECT_EQ(r.closedByFault, k.byFault);
        EXPECT_EQ(r.rawIn, k.doubleGot);
        EXPECT_EQ(r.rawOut, k.clientGets);
    }
}

TEST(ServerDouble, ServesConnectionsAtOnceEachWithItsScriptInOrder) {
    ServerDouble server;
    server.addScript(Script().expectWord("FIRST________").sendWord("ONE__________"));
    server.addScript(Script().expectWord("LATER________").sendWord("TWO__________"));
    RawClient a(server.port());
    // The first client must be connected before the others start, or it might not get the first
    // script.
    ASSERT_TRUE(a.connected());
    // Accepted in the order of connecting. The first connection waits for its word
    // while the later ones (the last script repeats) are served to the end.
    RawClient b(server.port());
    RawClient c(server.port());
    b.send("LATER________");
    c.send("LATER________");
    // If connections were served one after another, this read would get nothing, because the first
    // one is still waiting for a word that is sent only further down.
    EXPECT_EQ(b.readToEnd(), "TWO__________");
    EXPECT_EQ(c.readToEnd(), "TWO__________");
    a.send("FIRST________");
    EXPECT_EQ(a.readToEnd(), "ONE__________");
    ASSERT_TRUE(server.waitEnded(3));
    for (const auto& r : server.records()) EXPECT_TRUE(r.passed()) << r.describe();
}

TEST(ServerDouble, HandlerLoopsOverAnUploadOfUnknownLength) {
    // Before the double: its handler writes it until the double has stopped.
    std::vector<std::string> bodies;
    ServerDouble server;
    server.addScript(Script().call(
        [&](Connection& c) {
            // Two rounds here: a word, the go-on reply, a body ("a", then an empty one) and "OK";
            // the third word ends the loop.
            for (;;) {
                const std::string w = c.readWord();
                if (w == "FL_CL_LG_EREQ") break;
                c.writeWord("FL_GO_ON_____");
                bodies.push_back(c.readBody());
                c.writeString("OK");
            }
            c.writeWord("FL_CL_LG_EACK");
        },
        "upload loop"));
    RawClient c(server.port());
    // Everything is sent at once, without waiting for replies, so each read in the handler must
    // take exactly its own element and leave the rest for the next.
    c.send("FL_TY_W2K_PRC" +
           std::string("\x00\x00\x00\x01"
                       "a",
                       5) +
           "FL_TY_W2K_PRC" + std::string(4, '\0') + "FL_CL_LG_EREQ");
    EXPECT_EQ(c.readToEnd(), "FL_GO_ON_____" + kOkString + "FL_GO_ON_____" + kOkString + "FL_CL_LG_EACK");
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed());
    EXPECT_EQ(bodies, (std::vector<std::string>{"a", ""}));
}

TEST(ServerDouble, RefusesAHugeAnnouncedLengthWithoutReadingIt) {
    ServerDouble server;
    server.addScript(Script().expectAnyString().sendWord("NOT_REACHED__"));
    RawClient c(server.port());
    // Announces 4294967295 bytes, far above the default limit of 268435456, and sends none of
    // them. The client stays open, so the end it reads next comes from the refusal and not from a
    // failed read of the content.
    c.send(std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(c.readToEnd(), "");
    ASSERT_TRUE(server.waitEnded(1));
    const Record r = server.record(0);
    EXPECT_FALSE(r.passed());
    EXPECT_NE(r.reason.find("4294967295"), std::string::npos) << r.reason;
}

TEST(ServerDouble, PlaysTheRequestingSideAgainstAListener) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    // The port was left at 0 for the bind, so the system chose one; this call writes it into the
    // same struct, from which both connects take it.
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ServerDouble server;
    const auto index =
        server.connectTo(ntohs(a.sin_port), Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____"));
    // Blocks until the double's own thread has connected, then hands the accepted socket to the
    // client helper.
    RawClient peer(::accept(lfd, nullptr, nullptr));
    ::close(lfd);
    EXPECT_EQ(peer.read(13), "PING_REQ_____");
    peer.send("PING_ACK_____");
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(index).passed()) << server.record(index).describe();
    EXPECT_EQ(peer.readToEnd(), "");

    // Nobody listens there any more: the record fails at its first step.
    const auto refused = server.connectTo(ntohs(a.sin_port), Script().sendWord("PING_REQ_____"));
    // Waits for 2, because the count covers every connection of this double and the first has
    // already ended.
    ASSERT_TRUE(server.waitEnded(2));
    const Record r = server.record(refused);
    EXPECT_FALSE(r.passed());
    EXPECT_EQ(r.failedStep, 0u);
    EXPECT_NE(r.reason.find("connect"), std::string::npos);
}

TEST(ServerDouble, SilenceRecordsWhatArrivesAndStopEndsWaitingConnections) {
    ServerDouble server;
    server.addScript(Script().silence());
    server.addScript(Script().pause(3600 * 1000).sendWord("NEVER________"));
    RawClient quiet(server.port());
    RawClient paused(server.port());
    RawClient stillSilent(server.port());  // the last script repeats: a pause again
    quiet.send("FL_TR_BEG_REQ");
    quiet.closeWrite();
    EXPECT_EQ(quiet.readToEnd(), "");
    // The one ended connection can only be the silent one: the other two are in pauses of an hour.
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed());
    EXPECT_EQ(server.record(0).rawIn, "FL_TR_BEG_REQ");
    // `stop` must find all three running; a connection not yet begun would have no record and the
    // count below would fall short.
    ASSERT_TRUE(eventually([&] { return server.begun() == 3; }));
    server.stop();  // must not wait out the pauses
    // Checked without a wait, so `stop` may return only after every connection has ended.
    EXPECT_EQ(server.ended(), 3u);
    EXPECT_EQ(paused.readToEnd(), "");
    // A pause cut short by `stop` counts as a failure, unlike a fault set in the script.
    EXPECT_FALSE(server.record(1).passed());
    EXPECT_NE(server.record(1).reason.find("stopped"), std::string::npos);
}

TEST(ServerDouble, ConnectionWithoutAScriptFails) {
    ServerDouble server;
    RawClient c(server.port());
    EXPECT_EQ(c.readToEnd(), "");
    // A connection without a script still gets a record and counts as ended.
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_FALSE(server.record(0).passed());
}

TEST(ServerDouble, UploadChecksumCountsBytesAsSigned) {
    struct {
        std::string bytes;
        std::uint64_t sum;
    } cases[] = {
        {"", 0},
        {"abc", 136518},
        {"\xff", 18446744073709551615ull},
        {"\x80\x7f", static_cast<std::uint64_t>(-128) * 37 + 127},
    };
    for (const auto& k : cases) EXPECT_EQ(uploadChecksum(k.bytes), k.sum) << k.bytes;
    // Folding in pieces gives the sum of the whole.
    EXPECT_EQ(uploadChecksum("c", uploadChecksum("ab")), 136518u);
    EXPECT_EQ(padWord("FL_GO_ON"), "FL_GO_ON_____");
}
