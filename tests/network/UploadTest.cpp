// File transfer and the upload conversations against the server double.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NetworkFixture.h"
#include "common/ProtocolException.h"
#include "network/Protocol.h"
#include "network/UploadChecksum.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadWait.h"
#include "support/ServerDouble.h"

using namespace Vexaro;
using VexaroTest::bytes;
using VexaroTest::Connection;
using VexaroTest::Dir;
using VexaroTest::Kind;
using VexaroTest::NetMessage;
using VexaroTest::OpenedHook;
using VexaroTest::Script;
using VexaroTest::ServerDouble;

namespace fs = std::filesystem;

namespace {

const std::string TYPE = "FL_TY_W2K_PRC";

// Four bytes, highest first: 200000 is 0x00030D40 and gives 00 03 0D 40. The shift by 24 needs no
// mask, since the value has only 32 bits.
std::string scalar(std::uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }
// Strings and bodies have the same form on the wire, a four-byte length and then the bytes: "OK"
// is 00 00 00 02 and the two letters.
std::string str(const std::string& s) { return scalar(static_cast<std::uint32_t>(s.size())) + s; }

// The server's side of the conversations, step by step.
Script& opening(Script& s, bool checksummed) {
    // The two forms differ in this first exchange only; the log exchange after it is common to
    // both.
    if (checksummed) {
        s.expectWord("FL_TR_BG2_REQ").sendWord("FL_TR_BG2_ACK");
    } else {
        s.expectWord("FL_TR_BEG_REQ").sendWord("FL_TR_BEG_ACK");
    }
    return s.expectWord("FL_CL_LG_BREQ").sendWord("FL_CL_LG_BACK");
}
Script& closing(Script& s) {
    // The close is part of the conversation: the client ends the connection after the last
    // acknowledgement, and a script without this step would not notice one left open.
    return s.expectWord("FL_CL_LG_EREQ").sendWord("FL_CL_LG_EACK").expectWord("FL_TR_END_REQ").sendWord(
        "FL_TR_END_ACK").expectClose();
}
// One file taken: plain (body, "OK") or checksummed (checksum, "OK", body, "OK").
Script& takeFile(Script& s, bool checksummed, const std::string& content, const std::string& type = TYPE) {
    // The client sends nothing after the type word until the go-on has come. Scripts that change a
    // file at the offer rely on this pause.
    s.expectWord(type).sendWord("FL_GO_ON_____");
    // The checksum travels as decimal text in a string and not as a number, and its "OK" has to
    // come before the body.
    if (checksummed) s.expectString(std::to_string(UploadChecksum::foldPlain(0, content.data(), content.size()))).sendString("OK");
    // The content is captured by value, because the script runs on the double's side long after
    // this function has returned.
    return s.expectBody([content](const std::string& b) {
                 if (b != content) throw VexaroTest::ScriptFailure("body differs");
             })
        .sendString("OK")
        .sendWord("FL_ACKNOWLEDZ");
}
// What the client sends for takeFile.
std::string clientFile(bool checksummed, const std::string& content, const std::string& type = TYPE) {
    // The type word goes out bare, with no length in front. That is the difference between words
    // and strings in the raw stream.
    std::string out = type;
    if (checksummed) out += str(std::to_string(UploadChecksum::foldPlain(0, content.data(), content.size())));
    return out + str(content);
}

// A new file put in the path's place, as a writer that rewrites a file safely does.
void replaceByRename(const std::string& path, const std::string& content) {
    VexaroTest::writeFile(path + ".new", content);
    // The rename puts a different file under the path in one step. A descriptor opened before
    // still reads the old file, and its identity no longer matches the path's.
    fs::rename(path + ".new", path);
}

// The same file written over from its start: its identity stays.
void rewriteInPlace(const std::string& path, const std::string& content) {
    // Opened for reading and writing without truncation, so the file keeps its identity and its
    // size is never zero in between. The content must be as long as the old one, or a tail of the
    // old bytes stays.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f << content;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The bytes an element of the double's transcript took on the wire.
std::size_t wireSize(const VexaroTest::Element& e) {
    // Strings and bodies take their length and four bytes for it, a scalar is just the four bytes,
    // and a word counts as it is. The caller checks the sum of these against the raw stream.
    switch (e.kind) {
        case Kind::String:
        case Kind::Body:
            return 4 + std::size_t{e.value};
        case Kind::Scalar:
            return 4;
        default:
            return e.bytes.size();
    }
}
#endif

// Runs f on a thread of its own and waits for it at most 30 s: a call that
// never ends fails the test instead of hanging it. The thread, detached when
// it stays stuck, owns all it uses.
template <typename T>
std::optional<T> withinDeadline(std::function<T()> f) {
    // Shared with the thread, because after a timeout this function returns while the thread may
    // still set the value later.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    // Detached and not joined: joining a call that never ends would hang the test after all.
    std::thread([promise, f = std::move(f)] { promise->set_value(f()); }).detach();
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// Every test in this suite runs twice, with the parameter choosing the plain or the checksummed
// form. Scripts and calls take that choice from checksummed(), so client and double always speak
// the same form.
class UploadTest : public VexaroTest::NetworkTest, public ::testing::WithParamInterface<bool> {
  protected:
    // The double is listening by the time this body runs, since members are constructed first, so
    // its port can go into the client's configuration.
    UploadTest() { configureServer("127.0.0.1", server.port(), 5); }
    bool checksummed() const { return GetParam(); }
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = files / name;
        VexaroTest::writeFile(path, content);
        return path;
    }
    // The one place where the form decides the call. Tests that need their own thread call
    // sendFiles() or sendFilesV2() directly.
    int upload(const std::vector<std::string>& paths, bool del, Protocol::SentFiles* sent = nullptr,
               const std::string& type = TYPE, Protocol::Breakdown* breakdown = nullptr) {
        return checksummed() ? Protocol::sendFilesV2(paths, type, del, sent, nullptr, breakdown)
                             : Protocol::sendFiles(paths, type, del, sent, nullptr, breakdown);
    }
    // Waits for the conversation to end before the record is read; until then the double may still
    // be adding to it. It looks at the first conversation of the shared double only.
    VexaroTest::Record ended() {
        EXPECT_TRUE(server.waitEnded(1));
        return server.record(0);
    }
    // For tests in which the number and the order of the messages matter and their texts do not.
    std::vector<int> messageIds() const {
        std::vector<int> ids;
        for (const NetMessage& m : messages()) ids.push_back(m.id);
        return ids;
    }

    // Holds the data files alone, apart from the fixture's own directory, so files that turn up
    // beside them can only come from the upload.
    VexaroTest::TestDir files;
    ServerDouble server;
};

INSTANTIATE_TEST_SUITE_P(Forms, UploadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Checksummed" : "Plain"; });

TEST_P(UploadTest, TheWholeConversationByteForByte) {
    // The second file is larger than one 65536-byte step, so its body has to be put together from
    // several sends.
    const std::string a = "first file\n", b(200000, 'b');
    const std::vector<std::string> paths{file("a.dat", a), file("b.dat", b)};
    Script s;
    opening(s, checksummed());
    takeFile(s, checksummed(), a);
    takeFile(s, checksummed(), b);
    closing(s);
    server.addScript(s);
    Protocol::SentFiles sent;
    EXPECT_EQ(upload(paths, true, &sent), Protocol::UPLOAD_DONE);
    const VexaroTest::Record r = ended();
    EXPECT_TRUE(r.passed()) << r.describe();
    const std::string open = checksummed() ? "FL_TR_BG2_REQ" : "FL_TR_BEG_REQ";
    // The whole input as one text, without separators: any extra, missing or reordered byte fails
    // here, even one the script's steps would have let through.
    EXPECT_EQ(r.rawIn, open + "FL_CL_LG_BREQ" + clientFile(checksummed(), a) + clientFile(checksummed(), b) +
                           "FL_CL_LG_EREQFL_TR_END_REQ");
    // Both files were acknowledged and delete was asked for, so "sent" is true for both and both
    // are gone. The next test separates the two.
    EXPECT_EQ(sent, (Protocol::SentFiles{true, true}));
    EXPECT_FALSE(fs::exists(paths[0]));
    EXPECT_FALSE(fs::exists(paths[1]));
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(logged(3, "Sent 2 file(s) to server."));
}

TEST_P(UploadTest, WithoutDeleteAcknowledgedFilesStay) {
    const std::vector<std::string> paths{file("a.dat", "x")};
    Script s;
    opening(s, checksummed());
    takeFile(s, checksummed(), "x");
    closing(s);
    server.addScript(s);
    Protocol::SentFiles sent;
    // "sent" reports the acknowledgement and "del" decides about the removal: here the first is
    // true and the file stays.
    EXPECT_EQ(upload(paths, false, &sent), Protocol::UPLOAD_DONE);
    EXPECT_TRUE(ended().passed());
    EXPECT_EQ(sent, (Protocol::SentFiles{true}));
    EXPECT_EQ(VexaroTest::readFile(paths[0]), "x");
}

TEST_P(UploadTest, OnlyEmptyFilesOpenAndCloseTheConversationAndAreDeleted) {
    // Two empty files and a path with nothing at it. None of them may be offered, so the script
    // has no type word between opening and closing.
    const std::vector<std::string> paths{file("e1", ""), file("e2", ""), files / "missing"};
    Script s;
    opening(s, checksummed());
    closing(s);
    server.addScript(s);
    Protocol::SentFiles sent;
    // Delete is not asked for, and the empty files go all the same. They do not count as sent,
    // because the server never saw them.
    EXPECT_EQ(upload(paths, false, &sent), Protocol::UPLOAD_DONE);
    EXPECT_TRUE(ended().passed());
    EXPECT_FALSE(fs::exists(paths[0]));
    EXPECT_FALSE(fs::exists(paths[1]));
    EXPECT_EQ(sent, (Protocol::SentFiles{false, false, false}));
    // The missing path counts as empty: its removal fails.
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{39, LoggerUnit::ERROR, paths[2]}}));
    // The count in this line is that of the paths given, not that of the files transferred, which
    // is none here.
    EXPECT_TRUE(logged(3, "Sent 3 file(s) to server."));
}

TEST_P(UploadTest, AnEmptyListMakesNoConnection) {
    EXPECT_EQ(upload({}, true), Protocol::UPLOAD_NO_FILES);
    // An empty list is settled before connecting: the double has not seen even the start of a
    // conversation.
    EXPECT_EQ(server.begun(), 0u);
}

TEST_P(UploadTest, NoServerMeansNoConnection) {
    // Port 0 leaves nothing to connect to. The file must outlive this although delete was asked
    // for.
    configureServer("127.0.0.1", 0);
    EXPECT_EQ(upload({file("a", "x")}, true), Protocol::UPLOAD_NO_CONNECTION);
    EXPECT_TRUE(fs::exists(files / "a"));
}

TEST_P(UploadTest, DoNotSendEndsTheOfferingAndLeavesTheFiles) {
    const std::vector<std::string> paths{file("a", "1"), file("b", "2")};
    Script s;
    opening(s, checksummed());
    // This answer ends the offering for all files, not just for the first: the script goes
    // straight to the closing, and a type word for "b" would break it. The upload still counts as
    // done, and the message names the file that was turned down.
    s.expectWord(TYPE).sendWord("FL_DO_NOT_SND");
    closing(s);
    server.addScript(s);
    EXPECT_EQ(upload(paths, true), Protocol::UPLOAD_DONE);
    EXPECT_TRUE(ended().passed());
    EXPECT_TRUE(fs::exists(paths[0]));
    EXPECT_TRUE(fs::exists(paths[1]));
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{25, LoggerUnit::ERROR, paths[0]}}));
}

TEST_P(UploadTest, ARefusedFileStaysEvenWithDelete) {
    const std::vector<std::string> paths{file("a", "data")};
    Script s;
    opening(s, checksummed());
    s.expectWord(TYPE).sendWord("FL_GO_ON_____");
    if (checksummed()) s.expectAnyString().sendString("OK");
    // The body arrives whole and its status is "OK", yet the verdict after it is a failure. The
    // verdict decides, so the file stays and is not marked as sent.
    s.expectBody().sendString("OK").sendWord("FL_FAILED____");
    closing(s);
    server.addScript(s);
    Protocol::SentFiles sent;
    EXPECT_EQ(upload(paths, true, &sent), Protocol::UPLOAD_DONE);
    EXPECT_TRUE(ended().passed());
    EXPECT_EQ(VexaroTest::readFile(paths[0]), "data");
    EXPECT_EQ(sent, (Protocol::SentFiles{false}));
    EXPECT_EQ(messageIds(), (std::vector<int>{24}));
}

TEST_P(UploadTest, AStatusOtherThanOkThenAnAcknowledgement) {
    // The plain form goes by the verdict; the checksummed one also by the status.
    const std::vector<std::string> paths{file("a", "data")};
    Script s;
    opening(s, checksummed());
    s.expectWord(TYPE).sendWord("FL_GO_ON_____");
    if (checksummed()) s.expectAnyString().sendString("OK");
    // The status is compared exactly, so the lower case "ok" is not "OK". The server's
    // acknowledgement follows all the same, which sets the two signals against each other.
    s.expectBody().sendString("ok").sendWord("FL_ACKNOWLEDZ");
    closing(s);
    server.addScript(s);
    Protocol::SentFiles sent;
    EXPECT_EQ(upload(paths, true, &sent), Protocol::UPLOAD_DONE);
    EXPECT_TRUE(ended().passed());
    // Plain: sent and deleted. Checksummed: not sent and kept. Message 36 about the odd status
    // appears in both.
    EXPECT_EQ(sent, (Protocol::SentFiles{!checksummed()}));
    EXPECT_EQ(fs::exists(paths[0]), checksummed());
    EXPECT_EQ(messageIds(), (std::vector<int>{36}));
}

TEST_P(UploadTest, AVerdictThatIsNeitherAcknowledgementNorFailureEndsTheConversation) {
    const std::vector<std::string> paths{file("a", "data"), file("b", "more")};
    Script s;
    opening(s, checksummed());
    s.expectWord(TYPE).sendWord("FL_GO_ON_____");
    if (checksummed()) s.expectAnyString().sendString("OK");
    // A word that is known but out of place here. The client can no longer tell where the server
    // stands, so it closes without the closing words, and "b" is never offered.
    s.expectBody().sendString("OK").sendWord("FL_GO_ON_____").expectClose();
    server.addScript(s);
    Protocol::SentFiles sent;
    EXPECT_EQ(upload(paths, true, &sent), Protocol::UPLOAD_PROTOCOL_FAILURE);
    EXPECT_TRUE(ended().passed());
    EXPECT_TRUE(fs::exists(paths[0]));
    EXPECT_TRUE(fs::exists(paths[1]));
    // Neither file may count as sent, although the first body was received with an "OK".
    EXPECT_EQ(sent, (Protocol::SentFiles{false, false}));
    EXPECT_EQ(messageIds(), (std::vector<int>{23, 42}));
}

TEST_P(UploadTest, AFailureWhileATypeWordIsInFlightNamesTheWord) {
    struct Case {
        std::string type;
        std::vector<NetMessage> messages;
    };
    // The message depends on the type word that was under way: 50 for the first, 48 for the
    // second, none for the third. The result is a protocol failure in all three.
    const Case cases[] = {
        {"FL_TY_W2K_PRC", {{50, LoggerUnit::ERROR, "FL_TY_W2K_PRC"}}},
        {"FL_TY_W2K_AIV", {{48, LoggerUnit::ERROR, "FL_TY_W2K_AIV"}}},
        {"FL_TY_W2K_SAR", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // A double of its own for each case, and the configuration pointed at its port, because a
        // script serves one conversation.
        ServerDouble cutting;
        configureServer("127.0.0.1", cutting.port(), 5);
        Script s;
        opening(s, checksummed());
        // The double closes after reading the word and before answering it, so the client is
        // waiting for the go-on when the failure hits.
        s.expectWord(c.type).closeNow();
        cutting.addScript(s);
        capture().clear();
        const std::string path = file("f", "content");
        EXPECT_EQ(upload({path}, true, nullptr, c.type), Protocol::UPLOAD_PROTOCOL_FAILURE);
        EXPECT_EQ(messages(), c.messages);
        EXPECT_EQ(VexaroTest::readFile(path), "content");
    }
}

TEST_P(UploadTest, AGzipFileGoesAsItsStoredBytes) {
    // The length of 7 is given because the literal ends in a zero byte, which a construction
    // without a length would cut off.
    const std::string gz = bytes({0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 0x03}) + std::string("\xcb\x48\xcd\xc9\xc9\x07\x00", 7) +
                           bytes({0x86, 0xa6, 0x10, 0x36, 5, 0, 0, 0});
    const std::vector<std::string> paths{file("data.gz", gz)};
    Script s;
    opening(s, checksummed());
    takeFile(s, checksummed(), gz);
    closing(s);
    server.addScript(s);
    EXPECT_EQ(upload(paths, true), Protocol::UPLOAD_DONE);
    const VexaroTest::Record r = ended();
    EXPECT_TRUE(r.passed()) << r.describe();
    // The body has to be the file's own bytes, not their unpacked content. The checksum below is
    // taken over the same bytes and worked out by the double's own function.
    EXPECT_EQ(r.values(Dir::In, Kind::Body), (std::vector<std::string>{gz}));
    if (checksummed()) {
        EXPECT_EQ(r.values(Dir::In, Kind::String),
                  (std::vector<std::string>{std::to_string(VexaroTest::uploadChecksum(gz))}));
    }
}

TEST_P(UploadTest, AnUnreadableFileIsSetAsideAndNeverOffered) {
    // Root reads every file: a directory stands in for one that cannot be read.
    const std::string bad = files / "bad";
    fs::create_directory(bad);
    const std::vector<std::string> paths{bad, file("good", "g")};
    Script s;
    opening(s, checksummed());
    takeFile(s, checksummed(), "g");
    closing(s);
    server.addScript(s);
    Protocol::SentFiles sent;
    EXPECT_EQ(upload(paths, true, &sent), Protocol::UPLOAD_DONE);
    EXPECT_TRUE(ended().passed()) << server.record(0).describe();
    // Set aside means renamed with ".problem" added, so a later run does not stumble over the same
    // path again. The good file behind it is still sent in the same conversation.
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_TRUE(fs::is_directory(bad + ".problem"));
    EXPECT_EQ(sent, (Protocol::SentFiles{false, true}));
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{33, LoggerUnit::ERROR, bad}}));
}

TEST_P(UploadTest, AFileTooLargeForItsSizeScalarStaysUnoffered) {
    const std::string huge = files / "huge";
    VexaroTest::writeFile(huge, "");
    // 4294967296 bytes, one more than the largest number four bytes can carry, 4294967295. Cut
    // down to 32 bits this size would go out as 0.
    fs::resize_file(huge, 0x100000000ull);  // sparse: nothing is written
    const std::vector<std::string> paths{huge, file("small", "s")};
    Script s;
    opening(s, checksummed());
    takeFile(s, checksummed(), "s");
    closing(s);
    server.addScript(s);
    EXPECT_EQ(upload(paths, true), Protocol::UPLOAD_DONE);
    EXPECT_TRUE(ended().passed()) << server.record(0).describe();
    // Message 33 is the same as for the unreadable file, but this one keeps its name and its size:
    // there is nothing wrong with its content.
    EXPECT_EQ(fs::file_size(huge), 0x100000000ull);
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{33, LoggerUnit::ERROR, huge}}));
}

TEST_P(UploadTest, AFileThatChangesSizeBeforeGoOnEndsTheConversationAndStays) {
    const std::string path = file("growing", "12345");
    Script s;
    opening(s, checksummed());
    // The file grows from 5 to 10 bytes while the client waits for the go-on. By then it has
    // opened the file and knows its size, so the change falls between measuring and sending.
    s.expectWord(TYPE)
        .call([path](Connection&) { VexaroTest::writeFile(path, "1234567890"); }, "grow the file")
        .sendWord("FL_GO_ON_____");
    // A checksummed body kept from the checksum's read is compared with the file just before it goes out.
    if (checksummed()) s.expectAnyString().sendString("OK");
    // The client closes instead of sending a body. Skipping just this file is not possible once
    // its type word has been answered.
    s.expectClose();
    server.addScript(s);
    Protocol::SentFiles sent;
    Protocol::Breakdown breakdown;
    EXPECT_EQ(upload({path}, true, &sent, TYPE, &breakdown), Protocol::UPLOAD_PROTOCOL_FAILURE);
    EXPECT_TRUE(ended().passed()) << server.record(0).describe();
    // This side ended it: nothing the server did to name.
    EXPECT_EQ(breakdown.cause.kind, ProtocolException::Cause::Kind::NONE);
    // The grown file stays under its own name, ready for a later run, and is not set aside as a
    // problem.
    EXPECT_EQ(VexaroTest::readFile(path), "1234567890");
    EXPECT_FALSE(fs::exists(path + ".problem"));
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{33, LoggerUnit::ERROR, path}}));
}

TEST_P(UploadTest, AFileCutShortWhileItsBodyIsSentEndsTheConversationAndStays) {
    // Far more than the connection buffers: the client is inside the body when
    // the double truncates the file, before it reads a byte of it.
    const std::string path = file("shrinking", std::string(16 << 20, 's'));
    Script s;
    opening(s, checksummed());
    s.expectWord(TYPE).sendWord("FL_GO_ON_____");
    if (checksummed()) s.expectAnyString().sendString("OK");
    // The double reads no body at all, so the client stands still with the buffers full when the
    // file shrinks to 100 bytes. The size of 16777216 has been announced and can no longer be met;
    // closing is the only way to keep the server from taking a wrong body.
    s.call([path](Connection&) { fs::resize_file(path, 100); }, "truncate the file").silence();
    server.addScript(s);
    Protocol::SentFiles sent;
    EXPECT_EQ(upload({path}, true, &sent), Protocol::UPLOAD_PROTOCOL_FAILURE);
    EXPECT_TRUE(ended().passed()) << server.record(0).reason;
    EXPECT_EQ(fs::file_size(path), 100u);
    EXPECT_FALSE(fs::exists(path + ".problem"));
    // The shortened file is left as it is, under its own name, and does not count as sent.
    EXPECT_EQ(sent, (Protocol::SentFiles{false}));
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{33, LoggerUnit::ERROR, path}}));
}

TEST_P(UploadTest, ACutAtAnyPointLosesAndCorruptsNothingAndNeverHangs) {
    const std::string a(3000, 'a'), b = "second", c(70000, 'c');
    // The complete conversation. It is run once uncut to learn its two byte streams, and each
    // round below plays a copy of it with one cut.
    Script full;
    opening(full, checksummed());
    takeFile(full, checksummed(), a);
    takeFile(full, checksummed(), b);
    takeFile(full, checksummed(), c);
    closing(full);
    VexaroTest::Record wholeRecord;
    {
        ServerDouble whole;
        configureServer("127.0.0.1", whole.port(), 5);
        whole.addScript(full);
        // The result of the uncut run is checked first, because positions taken from a broken
        // conversation would make all later rounds meaningless.
        EXPECT_EQ(upload({file("a", a), file("b", b), file("c", c)}, true), Protocol::UPLOAD_DONE);
        ASSERT_TRUE(whole.waitEnded(1));
        wholeRecord = whole.record(0);
    }
    // Each cut is a direction and a byte count: true counts what the double has received, false
    // what it has sent.
    std::vector<std::pair<bool, std::size_t>> cuts;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Every element of either stream (each word, length, checksum, body and
    // answer) cut at its start, after its first byte, after a length's four
    // bytes, in its middle and before its last byte: a quarter of the cuts
    // below, which take minutes under a sanitizer on a loaded two-core machine.
    for (const bool received : {true, false}) {
        // A set, since the offsets coincide for short elements. A word of 13 bytes gives 0, 1, 4,
        // 6 and 12, a scalar of 4 bytes only 0, 1, 2 and 3.
        std::set<std::size_t> at;
        std::size_t begin = 0;
        for (const VexaroTest::Element& e : wholeRecord.transcript) {
            if (e.dir != (received ? Dir::In : Dir::Out)) continue;
            const std::size_t size = wireSize(e);
            for (const std::size_t offset :
                 {std::size_t{0}, std::size_t{1}, std::size_t{4}, size / 2, size - 1}) {
                if (offset < size) at.insert(begin + offset);
            }
            begin += size;
        }
        // The element sizes must add up to the raw stream; otherwise the cuts would drift away
        // from the borders they are meant for.
        ASSERT_EQ(begin, (received ? wholeRecord.rawIn : wholeRecord.rawOut).size());
        for (const std::size_t n : at) cuts.push_back({received, n});
    }
#else
    // Every cut position of the client's stream (bodies in steps) and of the server's.
    const std::size_t inBytes = wholeRecord.rawIn.size(), outBytes = wholeRecord.rawOut.size();
    // Byte by byte through the first 200 positions and wherever fewer than 200 are left, 997 at a
    // time in between. The words and lengths at the ends are tried closely without a round for
    // each byte of the large bodies.
    for (std::size_t n = 0; n < inBytes; n += (n < 200 || inBytes - n < 200) ? 1 : 997) cuts.push_back({true, n});
    for (std::size_t n = 0; n < outBytes; ++n) cuts.push_back({false, n});
#endif
    // Every cut is played twice, the second time with a stop request waiting in the thread's
    // queue, so that both reasons to end early meet.
    for (const bool stopPending : {false, true}) {
        for (const auto& [received, n] : cuts) {
            SCOPED_TRACE((received ? "after receiving " : "after sending ") + std::to_string(n) +
                         (stopPending ? ", stop pending" : ""));
            ServerDouble cutting;
            configureServer("127.0.0.1", cutting.port(), 5);
            Script s = full;
            if (received) {
                s.closeAfterReceived(n);
            } else {
                s.closeAfterSent(n);
            }
            cutting.addScript(s);
            // Written anew in each round, since the round before may have deleted some of them.
            const std::vector<std::string> paths{file("a", a), file("b", b), file("c", c)};
            // Posted to this very thread, on which the upload runs. Attaching first gives the id
            // under which the thread receives messages.
            if (stopPending) Platform::postThreadMessage(Platform::attachCurrentThread(), Platform::WM_DESTROY);
            Protocol::SentFiles sent;
            Protocol::Breakdown breakdown;
            const int result = upload(paths, true, &sent, TYPE, &breakdown);
            if (stopPending) {
                // Left for the job's interpreter.
                const auto m = Platform::peekThreadMessage(Platform::PeekMode::Remove);
                // The upload may look at the request but must leave it in the queue. Removing it
                // here also keeps it from reaching the next round.
                EXPECT_TRUE(m && m->message == Platform::WM_DESTROY);
            }
            ASSERT_TRUE(cutting.waitEnded(1));
            // Counted from what the double sent. That is an upper limit: an acknowledgement may
            // have left the double without reaching the client in full.
            const std::string rawOut = cutting.record(0).rawOut;
            std::size_t acknowledged = 0;
            for (std::size_t at = rawOut.find("FL_ACKNOWLEDZ"); at != std::string::npos;
                 at = rawOut.find("FL_ACKNOWLEDZ", at + 1)) {
                ++acknowledged;
            }
            // Which of these results it is depends on where the cut falls, so the round accepts
            // them all and judges by the files instead. The third can come only from the
            // checksummed form's opening.
            EXPECT_TRUE(result == Protocol::UPLOAD_DONE || result == Protocol::UPLOAD_PROTOCOL_FAILURE ||
                        (checksummed() && result == Protocol::UPLOAD_NOT_CHECKSUMMED))
                << result;
            const std::string contents[] = {a, b, c};
            std::size_t gone = 0;
            for (std::size_t i = 0; i < paths.size(); ++i) {
                // Only two states are allowed for a file: still there with its full content and
                // not marked as sent, or gone and marked as sent.
                if (fs::exists(paths[i])) {
                    EXPECT_EQ(VexaroTest::readFile(paths[i]), contents[i]) << paths[i];
                    EXPECT_FALSE(sent[i]);
                } else {
                    EXPECT_TRUE(sent[i]) << paths[i];
                    ++gone;
                }
                // A lost connection says nothing against the file, so none may be set aside.
                EXPECT_FALSE(fs::exists(paths[i] + ".problem"));
            }
            // Deleted only what the server acknowledged, in order.
            EXPECT_LE(gone, acknowledged);
            // Wherever it fell, the cut is the server's close: never a silence, never nothing.
            if (result == Protocol::UPLOAD_PROTOCOL_FAILURE) {
                EXPECT_EQ(breakdown.cause.text(), "closed by the server");
                EXPECT_EQ(breakdown.host, "127.0.0.1");
                EXPECT_EQ(breakdown.port, cutting.port());
            }
            if (stopPending && checksummed()) {
                // With a stop waiting, the checksummed form offers no further file after the one
                // in progress, so at most the first can be gone.
                EXPECT_LE(gone, 1u);
            }
        }
    }
}

TEST_P(UploadTest, AFileWhoseSizeChangesAfterItsChecksumOrOpenSendsNothingOfIt) {
    // Small bodies go out of the bytes read for the checksum, large ones from
    // the file: either way a change of size after the read sends nothing of it.
    struct Case {
        const char* what;
        // Sizes on both sides of UploadFile::SMALL_BODY, with changes in both directions.
        // "Emptied" is listed too, as an empty file is otherwise treated apart and deleted.
        std::size_t before, after;
    };
    const Case cases[] = {
        {"small, grown", 5, 10},
        {"small, cut short", 5, 2},
        {"small, emptied", 5, 0},
        {"large, grown", 100000, 100001},
        {"large, cut short", 100000, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerDouble changing;
        configureServer("127.0.0.1", changing.port(), 5);
        const std::string path = file("changing", std::string(c.before, 'o'));
        Script s;
        opening(s, checksummed());
        s.expectWord(TYPE)
            .call([&](Connection&) { VexaroTest::writeFile(path, std::string(c.after, 'n')); },
                  "change the file")
            .sendWord("FL_GO_ON_____");
        // In the checksummed form a small file's checksum still goes out, and the change is found
        // before the body. For a large file the change is found earlier, and the client closes
        // without sending a checksum. The plain form closes right after the go-on in either case.
        if (checksummed() && c.before <= UploadFile::SMALL_BODY) s.expectAnyString().sendString("OK");
        s.expectClose();
        changing.addScript(s);
        capture().clear();
        Protocol::SentFiles sent;
        EXPECT_EQ(upload({path}, true, &sent), Protocol::UPLOAD_PROTOCOL_FAILURE);
        ASSERT_TRUE(changing.waitEnded(1));
        EXPECT_TRUE(changing.record(0).passed()) << changing.record(0).describe();
        // The file has its changed content, so it was neither deleted nor touched, and "sent" is
        // false in spite of the delete that was asked for.
        EXPECT_EQ(VexaroTest::readFile(path), std::string(c.after, 'n'));
        EXPECT_FALSE(fs::exists(path + ".problem"));
        EXPECT_EQ(sent, (Protocol::SentFiles{false}));
        EXPECT_EQ(messages(), (std::vector<NetMessage>{{33, LoggerUnit::ERROR, path}}));
    }
}

TEST_P(UploadTest, AFileReplacedAfterItWasOpenedIsSentAsOpenedButNeverDeleted) {
    // The open descriptor still reads the old file; the path names the new one.
    for (const bool afterTheBody : {false, true}) {
        // With "keep" the upload deletes nothing itself, but the caller still goes by "sent". So
        // the result list has to be right in both settings.
        for (const bool del : {true, false}) {
            SCOPED_TRACE(std::string(afterTheBody ? "after the body" : "at the offer") +
                         (del ? ", delete" : ", keep"));
            ServerDouble replacing;
            configureServer("127.0.0.1", replacing.port(), 5);
            // The second file shows that a replaced file does not end the conversation: it is sent
            // and deleted as usual.
            const std::string path = file("replaced", "old bytes"), next = file("next", "next file");
            const auto replace = [path](Connection&) { replaceByRename(path, "new bytes"); };
            Script s;
            opening(s, checksummed());
            s.expectWord(TYPE);
            // At the offer the old file is already open, so the old bytes are still what goes out.
            if (!afterTheBody) s.call(replace, "replace the file");
            s.sendWord("FL_GO_ON_____");
            if (checksummed())
                s.expectString(std::to_string(VexaroTest::uploadChecksum("old bytes"))).sendString("OK");
            s.expectBody([](const std::string& b) {
                // The body must be the old content in both variants. New bytes here would mean
                // that the path was opened a second time.
                if (b != "old bytes") throw VexaroTest::ScriptFailure("body differs");
            });
            // After the body and before the verdict: the last point at which the path can change
            // before the client decides about deleting it.
            if (afterTheBody) s.call(replace, "replace the file");
            s.sendString("OK").sendWord("FL_ACKNOWLEDZ");
            takeFile(s, checksummed(), "next file");
            closing(s);
            replacing.addScript(s);
            capture().clear();
            Protocol::SentFiles sent;
            EXPECT_EQ(upload({path, next}, del, &sent), Protocol::UPLOAD_DONE);
            ASSERT_TRUE(replacing.waitEnded(1));
            EXPECT_TRUE(replacing.record(0).passed()) << replacing.record(0).describe();
            ASSERT_TRUE(fs::exists(path));
            EXPECT_EQ(VexaroTest::readFile(path), "new bytes");
            // A caller deletes what counts as sent: the new file does not.
            EXPECT_EQ(sent, (Protocol::SentFiles{false, true}));
            // The untouched neighbour follows the setting alone: gone with delete, kept without.
            EXPECT_EQ(fs::exists(next), !del);
            EXPECT_TRUE(messages().empty());
            EXPECT_TRUE(logged(
                3, "The file \"" + path + "\" was replaced after it was opened; it stays for a later run."));
        }
    }
}

TEST_P(UploadTest, AFileThatTurnsUpWhereAnEmptyOrMissingOneWasOpenedStays) {
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "empty" : "missing");
        ServerDouble quiet;
        configureServer("127.0.0.1", quiet.port(), 5);
        const std::string path = files / "empty";
        // Clears what the round before left, since in the second round the path must not exist
        // when it is opened.
        fs::remove(path);
        if (existed) VexaroTest::writeFile(path, "");
        Script s;
        opening(s, checksummed());
        closing(s);
        quiet.addScript(s);
        // Between its open and its delete: no step of the conversation lies there.
        const OpenedHook hook([path](const std::string& p) {
            if (p == path) replaceByRename(path, "written since");
        });
        capture().clear();
        EXPECT_EQ(upload({path}, true), Protocol::UPLOAD_DONE);
        ASSERT_TRUE(quiet.waitEnded(1));
        EXPECT_TRUE(quiet.record(0).passed()) << quiet.record(0).describe();
        // An empty file is removed without being offered, so the removal has to check that the
        // path still names what was opened. In the "missing" round nothing was opened, and
        // whatever is there now must stay.
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(VexaroTest::readFile(path), "written since");
        EXPECT_TRUE(messages().empty());
    }
}

TEST_P(UploadTest, AFileRewrittenInPlaceIsSentWithItsNewBytesOrKeptNeverDeletedUnsent) {
    // Same file, same size: neither its identity nor its size tells the change.
    for (const bool afterTheChecksum : {false, true}) {
        // The plain form has no checksum, so for it there is only the change at the offer.
        if (afterTheChecksum && !checksummed()) continue;
        SCOPED_TRACE(afterTheChecksum ? "after the checksum" : "at the offer");
        // Both are set by the double while the upload runs, and read only after waitEnded() has
        // returned.
        std::string body;
        bool bodyCame = false;
        ServerDouble rewriting;
        configureServer("127.0.0.1", rewriting.port(), 5);
        const std::string path = file("rewritten", "old bytes");
        const auto rewrite = [path](Connection&) { rewriteInPlace(path, "new bytes"); };
        Script s;
        opening(s, checksummed());
        s.expectWord(TYPE);
        if (!afterTheChecksum) s.call(rewrite, "rewrite the file");
        s.sendWord("FL_GO_ON_____");
        if (checksummed()) {
            s.expectAnyString();
            if (afterTheChecksum) s.call(rewrite, "rewrite the file");
            s.sendString("OK");
        }
        // One free step instead of a fixed order, because two endings are allowed here: the client
        // sends a body, or it notices the change and closes. Fixed steps would force one of them.
        s.call(
            [&](Connection& c) {
                try {
                    body = c.readBody();
                } catch (const VexaroTest::ScriptFailure&) {
                    return;  // the client kept the file and closed
                }
                bodyCame = true;
                c.writeString("OK");
                c.writeWord("FL_ACKNOWLEDZ");
                // The rest of the conversation by hand, as the closing steps apply only if a body
                // has come.
                c.expectWord("FL_CL_LG_EREQ");
                c.writeWord("FL_CL_LG_EACK");
                c.expectWord("FL_TR_END_REQ");
                c.writeWord("FL_TR_END_ACK");
                c.expectClose();
            },
            "a body, or the end");
        rewriting.addScript(s);
        Protocol::SentFiles sent;
        // The result is not compared, since it differs between the two permitted endings. What
        // counts is the state of the file.
        upload({path}, true, &sent);
        ASSERT_TRUE(rewriting.waitEnded(1));
        EXPECT_TRUE(rewriting.record(0).passed()) << rewriting.record(0).describe();
        // The rule is that the new bytes are never lost: either they are still in the file and
        // nothing counts as sent, or the file is gone and the server has received exactly these
        // bytes.
        if (fs::exists(path)) {
            EXPECT_EQ(VexaroTest::readFile(path), "new bytes");
            EXPECT_EQ(sent, (Protocol::SentFiles{false}));
        } else {
            EXPECT_TRUE(bodyCame);
            EXPECT_EQ(body, "new bytes");
        }
        EXPECT_FALSE(fs::exists(path + ".problem"));
    }
}

TEST_P(UploadTest, ALinkOrADeviceInADataFilesPlaceIsNeitherFollowedNorSetAside) {
    // Outside the data directory, so that a link followed by mistake would show: its content would
    // be offered, or the file renamed or deleted.
    const std::string elsewhere = dir / "elsewhere";
    VexaroTest::writeFile(elsewhere, "not a data file");
    struct Case {
        const char* what;
        std::function<int(const std::string&)> make;
    };
    // Each of these would do harm if opened like a data file: /dev/zero has no end, the link leads
    // to a foreign file, and opening a FIFO for reading blocks until a writer comes.
    const Case cases[] = {
        {"a link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }},
        {"a link to a regular file",
         [&](const std::string& p) { return ::symlink(elsewhere.c_str(), p.c_str()); }},
        {"a FIFO without a writer", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerDouble refusing;
        configureServer("127.0.0.1", refusing.port(), 5);
        const std::string path = files / "listed";
        fs::remove(path);
        ASSERT_EQ(c.make(path), 0);
        // symlink_status() looks at the entry itself. status() would follow the link and report
        // the type of its target.
        const fs::file_type kind = fs::symlink_status(path).type();
        const std::string next = file("next", "next file");
        Script s;
        opening(s, checksummed());
        takeFile(s, checksummed(), "next file");
        closing(s);
        refusing.addScript(s);
        capture().clear();
        using Outcome = std::pair<int, Protocol::SentFiles>;
        // Everything is captured by value, the form included, because a stuck thread would outlive
        // this test and its fixture. For the same reason it does not call upload(), which needs
        // the fixture.
        const std::optional<Outcome> o = withinDeadline<Outcome>([path, next, checksummed = checksummed()] {
            Protocol::SentFiles sent;
            const int result = checksummed ? Protocol::sendFilesV2({path, next}, TYPE, true, &sent)
                                           : Protocol::sendFiles({path, next}, TYPE, true, &sent);
            return Outcome{result, sent};
        });
        ASSERT_TRUE(o) << "the upload does not end";
        EXPECT_EQ(o->first, Protocol::UPLOAD_DONE);
        ASSERT_TRUE(refusing.waitEnded(1));
        EXPECT_TRUE(refusing.record(0).passed()) << refusing.record(0).describe();
        EXPECT_EQ(o->second, (Protocol::SentFiles{false, true}));
        // The entry is still there and still of the same kind, so it was neither deleted nor
        // replaced.
        EXPECT_EQ(fs::symlink_status(path).type(), kind);
        // Asked through symlink_status(), as a renamed link whose target does not exist would
        // otherwise count as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".problem")));
        EXPECT_EQ(VexaroTest::readFile(elsewhere), "not a data file");
        EXPECT_FALSE(fs::exists(next));
        EXPECT_TRUE(messages().empty());
        EXPECT_TRUE(logged(3, "The file \"" + path + "\" is not a regular file; it is not sent."));
        fs::remove(path);
    }
}

TEST_P(UploadTest, BodiesOfEverySizeAroundTheOneSendBoundaryCrossWhole) {
    std::vector<std::string> contents;
    // One byte below, at and above 65536 and 262144, and the smallest body that is sent at all. An
    // error of one in splitting or joining the sends shows at these sizes.
    for (const std::size_t n : {1u, 65535u, 65536u, 65537u, 256u * 1024u - 1u, 256u * 1024u, 256u * 1024u + 1u}) {
        std::string c(n, '\0');
        // The values run through all 256 bytes before they repeat, since 7 has no common factor
        // with 256. A lost, doubled or shifted byte therefore changes the body, which a body of
        // equal bytes would show only by its length.
        for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<char>(i * 7 + n);
        contents.push_back(c);
    }
    std::vector<std::string> paths;
    Script s;
    opening(s, checksummed());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        paths.push_back(file("f" + std::to_string(i), contents[i]));
        takeFile(s, checksummed(), contents[i]);
    }
    closing(s);
    server.addScript(s);
    EXPECT_EQ(upload(paths, true), Protocol::UPLOAD_DONE);
    const VexaroTest::Record r = ended();
    EXPECT_TRUE(r.passed()) << r.reason;
    EXPECT_EQ(r.values(Dir::In, Kind::Body), contents);
}

// The progress lines of the plain form's body, in order.
class ProgressLinesTest : public VexaroTest::NetworkTest {
  protected:
    // Sends one file of the given size in the plain form and returns the debug lines between the
    // announcement of its size and the end of the transfer, each with its level in front.
    std::vector<std::string> bodyLines(std::size_t size) {
        ServerDouble server;
        configureServer("127.0.0.1", server.port(), 5);
        const std::string path = files / "body";
        VexaroTest::writeFile(path, std::string(size, 'p'));
        Script s;
        opening(s, false);
        takeFile(s, false, std::string(size, 'p'));
        closing(s);
        server.addScript(s);
        // Drops the lines from earlier calls in the same test, or the search below would find an
        // older transfer first.
        capture().clear();
        EXPECT_EQ(Protocol::sendFiles({path}, TYPE, false), Protocol::UPLOAD_DONE);
        EXPECT_TRUE(server.waitEnded(1));
        EXPECT_TRUE(server.record(0).passed()) << server.record(0).reason;
        std::vector<std::string> lines;
        bool inBody = false;
        for (const auto& [level, text] : debugLines()) {
            // Everything from this line on is kept, whatever its prefix, because the "Sent scalar"
            // line belongs to the body as well. The closing line ends the loop and is not kept.
            if (text.rfind("Protocol::sendFile:    The file is", 0) == 0) inBody = true;
            if (text == "Protocol::sendFile:    File transfer completed.") break;
            if (inBody) lines.push_back(std::to_string(level) + " " + text);
        }
        return lines;
    }
    // The three lines of one step. "chunk" is what is asked for, "got" what the file gave, "sent"
    // the total so far and "left" what remains of the file.
    static std::vector<std::string> triple(int chunk, int got, int sent, int left) {
        return {"5 Protocol::sendFile:    Reading the next " + std::to_string(chunk) + " bytes from the file...",
                "5 Protocol::sendFile:    Got " + std::to_string(got) + " bytes from the file - sending these...",
                "5 Protocol::sendFile:    Sent " + std::to_string(sent) + " bytes, " + std::to_string(left) +
                    " remaining."};
    }
    static std::vector<std::string> head(int size) {
        return {"5 Protocol::sendFile:    The file is " + std::to_string(size) + " bytes long - sending file size...",
                "5 Sent scalar = " + std::to_string(size) + ".",
                "5 Protocol::sendFile:    File size sent. Sending file data..."};
    }
    static std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
    VexaroTest::TestDir files;
};

TEST_F(ProgressLinesTest, EveryChunkIsReadThenSentThenCountedAsTheStepsGo) {
    // A file smaller than a step: the step is cut to 5 bytes, and nothing remains after it.
    EXPECT_EQ(bodyLines(5), join({head(5), triple(5, 5, 5, 0)}));
    // Exactly one full step. There is no second, empty one after it.
    EXPECT_EQ(bodyLines(65536), join({head(65536), triple(65536, 65536, 65536, 0)}));
    // Three full steps and a rest: 200001 - 3 * 65536 = 3393. The last step still asks for 65536
    // bytes although fewer remain, unlike the 5-byte file, where the first step asks for 5.
    EXPECT_EQ(bodyLines(200001), join({head(200001), triple(65536, 65536, 65536, 134465),
                                       triple(65536, 65536, 131072, 68929), triple(65536, 65536, 196608, 3393),
                                       triple(65536, 3393, 200001, 0)}));
}

TEST_F(ProgressLinesTest, BelowLevelFiveNoneIsWrittenAndTheChecksummedFormHasNone) {
    // The lines are written at level 5, so at 4 the list is empty although the transfer itself is
    // checked as before.
    Vexaro::LoggerUnit::setGlobalDebugLevel(4);
    EXPECT_TRUE(bodyLines(200001).empty());
    // Back to 5 before the checksummed upload. At level 4 the absence of the lines would prove
    // nothing about that form.
    Vexaro::LoggerUnit::setGlobalDebugLevel(5);
    ServerDouble server;
    configureServer("127.0.0.1", server.port(), 5);
    const std::string path = files / "body";
    VexaroTest::writeFile(path, std::string(200001, 'q'));
    Script s;
    opening(s, true);
    takeFile(s, true, std::string(200001, 'q'));
    closing(s);
    server.addScript(s);
    EXPECT_EQ(Protocol::sendFilesV2({path}, TYPE, false), Protocol::UPLOAD_DONE);
    ASSERT_TRUE(server.waitEnded(1));
    // Searches the whole captured log and not just a section, as the markers that bodyLines()
    // looks for are themselves among the lines that must be missing.
    for (const auto& [level, text] : debugLines()) EXPECT_EQ(text.find("Protocol::sendFile:"), std::string::npos) << text;
}

// The checksummed form's own exchanges.
class ResendTest : public VexaroTest::NetworkTest {
  protected:
    ResendTest() { configureServer("127.0.0.1", server.port(), 5); }
    VexaroTest::TestDir files;
    ServerDouble server;
};

TEST_F(ResendTest, ResendTwiceThenOk) {
    const std::string path = files / "a";
    VexaroTest::writeFile(path, "payload");
    Script s;
    opening(s, true);
    // The checksum is expected once, before the first body. A repeat resends the body alone.
    s.expectWord(TYPE).sendWord("FL_GO_ON_____").expectString(std::to_string(VexaroTest::uploadChecksum("payload")));
    // Two repeats and then "OK", which makes three bodies. Only after the last status does the
    // verdict follow.
    s.sendString("OK").expectBody().sendString("RESEND").expectBody().sendString("RESEND").expectBody().sendString("OK");
    s.sendWord("FL_ACKNOWLEDZ");
    closing(s);
    server.addScript(s);
    Protocol::SentFiles sent;
    EXPECT_EQ(Protocol::sendFilesV2({path}, TYPE, true, &sent), Protocol::UPLOAD_DONE);
    ASSERT_TRUE(server.waitEnded(1));
    const VexaroTest::Record r = server.record(0);
    EXPECT_TRUE(r.passed()) << r.describe();
    EXPECT_EQ(r.values(Dir::In, Kind::Body), (std::vector<std::string>(3, "payload")));
    // One string in all: the checksum. The bodies are recorded under their own kind.
    EXPECT_EQ(r.values(Dir::In, Kind::String).size(), 1u);
    EXPECT_EQ(sent, (Protocol::SentFiles{true}));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ResendTest, AfterAResendTheFileIsReadAgain) {
    // The first body is what was checksummed; later ones are the file as it is
    // then, and a file whose size changed meanwhile ends the conversation.
    for (const bool sameSize : {true, false}) {
        SCOPED_TRACE(sameSize ? "same size" : "other size");
        ServerDouble resending;
        configureServer("127.0.0.1", resending.port(), 5);
        const std::string path = files / "a";
        VexaroTest::writeFile(path, "payload");
        // "PAYLOAD" has the same 7 bytes in length as "payload"; the other text is longer, so the
        // size known from the open no longer fits.
        const std::string changed = sameSize ? "PAYLOAD" : "payload, longer";
        Script s;
        opening(s, true);
        s.expectWord(TYPE).sendWord("FL_GO_ON_____").expectString(std::to_string(VexaroTest::uploadChecksum("payload")));
        // The file changes after its first body has been read in full and before the RESEND, so
        // only the second body can show it.
        s.sendString("OK").expectBody().call([&](Connection&) { VexaroTest::writeFile(path, changed); }, "change it");
        s.sendString("RESEND");
        if (sameSize) {
            s.expectBody().sendString("OK").sendWord("FL_ACKNOWLEDZ");
            closing(s);
        } else {
            // With another size no second body goes out. The client closes, and the file stays
            // with its new content.
            s.expectClose();
        }
        resending.addScript(s);
        capture().clear();
        Protocol::SentFiles sent;
        EXPECT_EQ(Protocol::sendFilesV2({path}, TYPE, true, &sent),
                  sameSize ? Protocol::UPLOAD_DONE : Protocol::UPLOAD_PROTOCOL_FAILURE);
        ASSERT_TRUE(resending.waitEnded(1));
        const VexaroTest::Record r = resending.record(0);
        EXPECT_TRUE(r.passed()) << r.describe();
        if (sameSize) {
            EXPECT_EQ(r.values(Dir::In, Kind::Body), (std::vector<std::string>{"payload", "PAYLOAD"}));
            // The deletion is right here: the last body the server acknowledged is what the file
            // holds now.
            EXPECT_FALSE(fs::exists(path));
        } else {
            EXPECT_EQ(r.values(Dir::In, Kind::Body), (std::vector<std::string>{"payload"}));
            EXPECT_EQ(VexaroTest::readFile(path), changed);
            EXPECT_EQ(messages(), (std::vector<NetMessage>{{33, LoggerUnit::ERROR, path}}));
        }
    }
}

TEST_F(ResendTest, AResendTakesTheFileAsItIsWhenItIsReadAgain) {
    // Rewritten in place at the same size, after the file's time was set back:
    // before the RESEND the new bytes are what the acknowledgement is for (the
    // file goes); after the resent body they were never sent (the file stays).
    for (const bool beforeTheResend : {true, false}) {
        SCOPED_TRACE(beforeTheResend ? "before the resend" : "after the resent body");
        ServerDouble resending;
        configureServer("127.0.0.1", resending.port(), 5);
        const std::string path = files / "a";
        VexaroTest::writeFile(path, "payload");
        // An hour back, so that the rewrite is sure to change the file's time. Written within the
        // same tick of the file system's clock, the old and the new time could be equal and the
        // change would go unseen.
        fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
        const auto rewrite = [&](Connection&) { rewriteInPlace(path, "PAYLOAD"); };
        Script s;
        opening(s, true);
        s.expectWord(TYPE).sendWord("FL_GO_ON_____").expectString(std::to_string(VexaroTest::uploadChecksum("payload")));
        s.sendString("OK").expectBody();
        // Before the RESEND the file is read again with its new bytes, so the state the client
        // compares with later is that of this second reading.
        if (beforeTheResend) s.call(rewrite, "rewrite");
        s.sendString("RESEND").expectBody();
        // After the resent body the server holds the old bytes, so the acknowledgement does not
        // cover what is in the file now.
        if (!beforeTheResend) s.call(rewrite, "rewrite");
        s.sendString("OK").sendWord("FL_ACKNOWLEDZ");
        closing(s);
        resending.addScript(s);
        capture().clear();
        EXPECT_EQ(Protocol::sendFilesV2({path}, TYPE, true), Protocol::UPLOAD_DONE);
        ASSERT_TRUE(resending.waitEnded(1));
        const VexaroTest::Record r = resending.record(0);
        EXPECT_TRUE(r.passed()) << r.describe();
        EXPECT_EQ(r.values(Dir::In, Kind::Body),
                  (std::vector<std::string>{"payload", beforeTheResend ? "PAYLOAD" : "payload"}));
        // The two rounds must end differently: deleted when the new bytes were sent, kept when
        // they were not. The log line about the replaced file comes with the second only.
        EXPECT_EQ(fs::exists(path), !beforeTheResend);
        EXPECT_EQ(logged(3, "The file \"" + path + "\" was replaced after it was opened; it stays for a later run."),
                  !beforeTheResend);
        EXPECT_TRUE(messages().empty());
    }
}

TEST_F(ResendTest, ResendForEverGivesUpAfter999BodiesWithFailsend) {
    const std::string path = files / "a";
    VexaroTest::writeFile(path, "payload");
    // A leftover under the target name, to show that the rename takes its place instead of failing
    // because of it.
    VexaroTest::writeFile(path + ".failsend", "an older one");
    int bodies = 0;
    Script s;
    opening(s, true);
    s.expectWord(TYPE).sendWord("FL_GO_ON_____").expectAnyString().sendString("OK");
    s.call(
        [&bodies](Connection& c) {
            // Each of the 999 bodies is answered with RESEND, the last one too. The client then
            // sends no further body and waits for the verdict, which the next step supplies.
            for (int i = 0; i < 999; ++i) {
                if (c.readBody() != "payload") c.fail("body differs");
                ++bodies;
                c.writeString("RESEND");
            }
        },
        "999 resends");
    s.sendWord("FL_FAILED____");
    closing(s);
    server.addScript(s);
    Protocol::SentFiles sent;
    EXPECT_EQ(Protocol::sendFilesV2({path}, TYPE, true, &sent), Protocol::UPLOAD_DONE);
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).reason;
    EXPECT_EQ(bodies, 999);
    EXPECT_FALSE(fs::exists(path));
    // The file is moved aside with its content intact and the older one is gone, so a later run
    // does not start the same 999 rounds again.
    EXPECT_EQ(VexaroTest::readFile(path + ".failsend"), "payload");
    EXPECT_EQ(sent, (Protocol::SentFiles{false}));
    // The order matters: 76 for giving up comes first, 24 for the server's failure verdict second.
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{76, LoggerUnit::ERROR, path}, {24, LoggerUnit::ERROR, path}}));
}

TEST_F(ResendTest, AChecksumAnsweredOtherThanOkSendsNoBody) {
    const std::string path = files / "a";
    VexaroTest::writeFile(path, "payload");
    Script s;
    opening(s, true);
    // After the refused checksum the verdict follows at once. The client has to read it without
    // having sent a body, or the two sides would be out of step for the closing.
    s.expectWord(TYPE).sendWord("FL_GO_ON_____").expectAnyString().sendString("NO").sendWord("FL_FAILED____");
    closing(s);
    server.addScript(s);
    EXPECT_EQ(Protocol::sendFilesV2({path}, TYPE, true), Protocol::UPLOAD_DONE);
    ASSERT_TRUE(server.waitEnded(1));
    const VexaroTest::Record r = server.record(0);
    EXPECT_TRUE(r.passed()) << r.describe();
    EXPECT_TRUE(r.values(Dir::In, Kind::Body).empty());
    EXPECT_TRUE(fs::exists(path));
    std::vector<int> ids;
    for (const NetMessage& m : messages()) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<int>{36, 24}));
}

TEST_F(ResendTest, AServerWithoutTheChecksummedOpeningGivesSix) {
    const std::string path = files / "a";
    VexaroTest::writeFile(path, "payload");
    // The unknown answer to the first word ends the conversation: the client closes without the
    // log exchange or any file. The result alone tells the caller, with no message written.
    server.addScript(Script().expectWord("FL_TR_BG2_REQ").sendWord("FL_UNKNOWN___").expectClose());
    EXPECT_EQ(Protocol::sendFilesV2({path}, TYPE, true), Protocol::UPLOAD_NOT_CHECKSUMMED);
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(ResendTest, AStopRequestEndsTheOfferingAfterTheFileInProgress) {
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) {
        // Ten files with different contents, so that the script can tell that it is the first one
        // that arrives.
        paths.push_back(files / ("f" + std::to_string(i)));
        VexaroTest::writeFile(paths.back(), "data" + std::to_string(i));
    }
    Script s;
    opening(s, true);
    // The request is waiting before the upload begins, and still one file goes through. The check
    // comes after a file, and the conversation is then closed in the regular way.
    takeFile(s, true, "data0");
    closing(s);
    server.addScript(s);
    ASSERT_TRUE(Platform::postThreadMessage(Platform::attachCurrentThread(), Platform::WM_DESTROY));
    Protocol::SentFiles sent;
    EXPECT_EQ(Protocol::sendFilesV2(paths, TYPE, true, &sent), Protocol::UPLOAD_DONE);
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
    EXPECT_FALSE(fs::exists(paths[0]));
    // The nine others were never offered and must still be there, although delete was asked for.
    for (int i = 1; i < 10; ++i) EXPECT_TRUE(fs::exists(paths[i]));
    EXPECT_TRUE(logged(5, "sendFilesV2 REceived WM_DESTROY, so quitting"));
    // Left for the job's interpreter; taken here, since the thread runs more tests.
    const auto m = Platform::peekThreadMessage(Platform::PeekMode::Remove);
    EXPECT_TRUE(m && m->message == Platform::WM_DESTROY);
}

// Files the server sends.
class ReceiveFileTest : public VexaroTest::NetworkTest {
  protected:
    ReceiveFileTest() { configureServer("127.0.0.1", server.port(), 5); }
    VexaroTest::TestDir files;
    ServerDouble server;
};

TEST_F(ReceiveFileTest, ABodyIsStoredAndAnsweredOk) {
    const std::string path = files / "main.conf";
    VexaroTest::writeFile(path, "old");
    const std::string body(150000, 'n');
    // Two bodies over one connection, each answered before the next is sent. The second is empty
    // and still needs its "OK".
    server.addScript(Script().sendBody(body).expectString("OK").sendBody("").expectString("OK").expectClose());
    {
        // The block ends the protocol's life, and with it the connection; the script's last step
        // waits for that close.
        Protocol p;
        ASSERT_TRUE(p.connect());
        p.receiveFile(path);
        // A length of 0 still makes a file. Receiving treats an empty body as content, while
        // sending skips empty files.
        p.receiveFile(files / "empty");
    }
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
    EXPECT_EQ(VexaroTest::readFile(path), body);
    EXPECT_TRUE(fs::exists(files / "empty"));
    EXPECT_EQ(fs::file_size(files / "empty"), 0u);
}

TEST_F(ReceiveFileTest, ACutShortBodyLeavesTheOldFileExactlyAsItWas) {
    struct Case {
        const char* what;
        Script script;
    };
    // The cut falls inside the four bytes of the length, or after 10 of the 100 bytes announced.
    // In the last case the connection stays open, and only the timeout ends the wait.
    Case cases[] = {
        {"inside the size", Script().sendRaw(bytes({0, 0})).closeNow()},
        {"inside the body", Script().sendRaw(scalar(100) + std::string(10, 'x')).closeNow()},
        {"silence inside the body", Script().sendRaw(scalar(100) + std::string(10, 'x')).silence()},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerDouble cutting;
        configureServer("127.0.0.1", cutting.port(), 1);
        cutting.addScript(c.script);
        const std::string path = files / "main.conf";
        VexaroTest::writeFile(path, "the configuration");
        {
            Protocol p;
            ASSERT_TRUE(p.connect());
            // The exception is the only sign of the failure, so a caller has to catch it to learn
            // that the old file is still in use.
            EXPECT_THROW(p.receiveFile(path), ProtocolException);
        }
        ASSERT_TRUE(cutting.waitEnded(1));
        EXPECT_EQ(VexaroTest::readFile(path), "the configuration");
        // Lists the whole directory: the old file must be there unchanged, and no partly written
        // file may be left beside it.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(files.path())) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, (std::vector<std::string>{"main.conf"}));
    }
}

TEST(UploadChecksumTest, KnownValuesAndEveryFormAgrees) {
    // Each step multiplies the sum by 37 and adds the byte: 97 * 37 + 98 = 3687, and 3687 * 37 +
    // 99 = 136518.
    EXPECT_EQ(UploadChecksum::fold(0, "abc", 3), 136518u);
    // Bytes count as signed: 0xFF is -1, which wraps to the largest 64-bit number. Taken as
    // unsigned it would give 255.
    EXPECT_EQ(UploadChecksum::fold(0, "\xff", 1), 18446744073709551615u);
    EXPECT_EQ(UploadChecksum::fold(0, "", 0), 0u);
    // A fixed seed, so that a failure comes back with the same data. The random bytes include
    // values above 127, where the sign matters.
    std::mt19937_64 random(7);
    std::string data(100000, '\0');
    for (char& ch : data) ch = static_cast<char>(random());
    // Lengths around the block size, from unaligned starts, continued from a sum.
    for (const std::size_t length : {1u, 255u, 256u, 257u, 511u, 513u, 4096u, 99990u}) {
        // Odd starts give the block-wise forms unaligned data. The longest piece ends at 7 + 99990
        // = 99997, still inside the 100000 bytes.
        for (const std::size_t start : {0u, 1u, 7u}) {
            const char* p = data.data() + start;
            // The byte-by-byte form is the reference for the others. Starting from 12345 and not 0
            // shows that each form carries an earlier sum through its blocks.
            const std::uint64_t plain = UploadChecksum::foldPlain(12345, p, length);
            EXPECT_EQ(UploadChecksum::fold(12345, p, length), plain) << length << "@" << start;
            EXPECT_EQ(UploadChecksum::foldWith("portable", 12345, p, length), plain) << length << "@" << start;
            EXPECT_EQ(UploadChecksum::foldWith("avx2", 12345, p, length), plain) << length << "@" << start;
        }
    }
    // The double's own computation agrees, pieces folded one after another too.
    const std::uint64_t whole = UploadChecksum::fold(0, data.data(), data.size());
    EXPECT_EQ(whole, VexaroTest::uploadChecksum(data));
    // The sum after the first 1000 bytes is all that has to be carried over, so a file can be read
    // in pieces of any size with the same result.
    EXPECT_EQ(UploadChecksum::fold(UploadChecksum::fold(0, data.data(), 1000), data.data() + 1000, data.size() - 1000),
              whole);
}

TEST_F(ResendTest, AChecksumStopsOnceItReadMoreThanTheFileHeldAtItsOpen) {
    // A regular file of size 0 whose reads go on for hundreds of GiB: as a file
    // that grows as fast as it is read, it has no checksum.
    const std::optional<bool> got = withinDeadline<bool>([] {
        // Belongs to the lambda and not to the test, because the thread may still write to it
        // after the deadline has passed.
        std::uint64_t sum = 0;
        return Protocol::getCheckSum("/proc/self/pagemap", sum);
    });
    // Keeps two failures apart: no value means the call never ended, false means it ended and
    // refused the file, as it should.
    ASSERT_TRUE(got) << "the checksum does not end";
    EXPECT_FALSE(*got);
}

TEST_F(ResendTest, GetCheckSumReadsTheStoredBytes) {
    const std::string path = files / "x";
    VexaroTest::writeFile(path, "abc");
    std::uint64_t sum = 0;
    EXPECT_TRUE(Protocol::getCheckSum(path, sum));
    // The same number as for the three bytes folded directly, so nothing is added to or taken from
    // what the file holds.
    EXPECT_EQ(sum, 136518u);
    EXPECT_TRUE(logged(5, "Protocol::getCheckSum:    Got checksum (136518) from file \"" + path + "\"."));
    // A value that no earlier step produced: when the file is missing, the call returns false and
    // the 9 stays, so a caller's sum is not overwritten.
    sum = 9;
    EXPECT_FALSE(Protocol::getCheckSum(files / "missing", sum));
    EXPECT_EQ(sum, 9u);
}

}  // namespace
