// sendfiles against the server double: the form by version and registry, the
// fallback to the plain form, the result mapping, and what deletefiles keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "JobsFixture.h"
#include "common/FileUtils.h"
#include "common/SystemInfo.h"
#include "jobs/SendFiles.h"
#include "logger/handle/LoggerUnit.h"
#include "network/Protocol.h"
#include "support/ServerDouble.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::Dir;
using VexaroTest::Kind;
using VexaroTest::NetMessage;
using VexaroTest::OpenedHook;
using VexaroTest::Script;
using VexaroTest::ServerDouble;
using VexaroTest::writeFile;

namespace fs = std::filesystem;

namespace {

// Shortens the message tables below and serves as the severity that errors() picks out.
constexpr int ERR = LoggerUnit::ERROR;
// Statement number that send() puts into the statement it builds by hand; the tests that go
// through runJob name the statement in job text instead.
constexpr std::int32_t SENDFILES = 20;
// The type word expected for files of data type 8, which is the default of stateWith(), and for
// what the jobs below read from lists/inventory/.
const std::string INVENTORY = "FL_TY_W2K_AIV";

// The server's side, step by step.
Script& opening(Script& s, bool checksummed) {
    // The two forms of the conversation differ in this first exchange and in the checksum exchange
    // of offer(); the block opening that follows is the same for both.
    if (checksummed) {
        s.expectWord("FL_TR_BG2_REQ").sendWord("FL_TR_BG2_ACK");
    } else {
        s.expectWord("FL_TR_BEG_REQ").sendWord("FL_TR_BEG_ACK");
    }
    // Hands back the script it was given, not a copy, so a caller can chain further steps onto it,
    // as the broken conversations below do.
    return s.expectWord("FL_CL_LG_BREQ").sendWord("FL_CL_LG_BACK");
}
// Ends the block first and the transfer second, then waits for the client to close. Nothing may be
// added to a script after this.
Script& closing(Script& s) {
    return s.expectWord("FL_CL_LG_EREQ")
        .sendWord("FL_CL_LG_EACK")
        .expectWord("FL_TR_END_REQ")
        .sendWord("FL_TR_END_ACK")
        .expectClose();
}
// One file offered under `type`, then answered with `verdict`.
Script& offer(Script& s, bool checksummed, const std::string& content, const std::string& verdict,
              const std::string& type = INVENTORY) {
    // The type word is offered before anything about the file itself, so the server can still
    // decline it here; the test of deletefiles does that with FL_DO_NOT_SND in place of the go-on.
    s.expectWord(type).sendWord("FL_GO_ON_____");
    // The checksum travels as decimal text and is confirmed before the body follows. In the plain
    // form the script never uses the content, so there it serves only to show which file is meant.
    if (checksummed) s.expectString(std::to_string(VexaroTest::uploadChecksum(content))).sendString("OK");
    // The OK acknowledges the body, the verdict decides the file's fate. No check of the body is
    // passed here; tests that depend on the exact bytes hand expectBody a function of their own.
    return s.expectBody().sendString("OK").sendWord(verdict);
}
// A whole conversation that runs to its regular end. The pairs are content and verdict, and their
// order must be the order in which sendfiles takes the files, because the script is played step by
// step.
Script conversation(bool checksummed, const std::vector<std::pair<std::string, std::string>>& files) {
    Script s;
    opening(s, checksummed);
    for (const auto& [content, verdict] : files) offer(s, checksummed, content, verdict);
    closing(s);
    return s;
}

// Most tests call sendfiles directly through send() on a hand-made state; those that also need
// readdir or deletefiles define a job and run it with runJob.
class SendFilesTest : public VexaroTest::JobsTest {
  protected:
    void SetUp() override {
        // Comes first because the paths used from here on are relative to the test directory.
        enterTestDir();
        fs::create_directories("lists/inventory");
        useServer(server->port());
        // With 6.5 a test gets the checksummed form unless it sets another version itself.
        SystemInfo::setString("InstallVersion", "6.5");
    }
    // A data file under lists/inventory/.
    static std::string data(const std::string& name, const std::string& content) {
        // The relative path is returned as written, since the same spelling is later the key in
        // state.uploads and part of the logged messages.
        const std::string path = "lists/inventory/" + name;
        writeFile(path, content);
        return path;
    }
    // Runs the one statement without a job around it, against an empty program. "Job-1" is the
    // prefix the log lines then carry, while message 66 names just "Job".
    std::int32_t send(JobRunState& state, std::vector<std::string> args = {}) {
        const std::vector<JobStatement> prog = program({});
        return sendfiles(state, "Job-1", JobStatement(SENDFILES, std::move(args)), prog);
    }
    // Type 8 belongs to INVENTORY. Other values are passed to reach the refusal of unknown types.
    static JobRunState stateWith(std::list<std::string> files, std::int32_t type = 8) {
        JobRunState state;
        state.files = std::move(files);
        state.dataType = type;
        return state;
    }
    // Per path an upload was given: whether one counted it as sent.
    static std::map<std::string, bool> sentFlags(const JobRunState& state) {
        // A path that was never recorded is missing from the map, which is not the same as false:
        // false means that an upload was begun for it and not acknowledged.
        std::map<std::string, bool> out;
        for (const auto& [path, upload] : state.uploads) out[path] = upload.sent;
        return out;
    }
    // Tells which form the client opened with, as its first word is FL_TR_BG2_REQ or
    // FL_TR_BEG_REQ. The result is empty if the client sent no word at all, so a comparison fails
    // instead of reading past the end.
    std::string firstWord(std::size_t connection) const {
        const auto words = server->record(connection).values(Dir::In, Kind::Word);
        return words.empty() ? std::string() : words.front();
    }
    // The errors in the order they were logged, which the tests rely on when they look at the last
    // one or the one before it. Message 14 is left out and has to be looked for in messages() if a
    // test needs it.
    std::vector<NetMessage> errors() const {
        std::vector<NetMessage> out;
        for (const NetMessage& m : messages()) {
            if (m.severity == ERR && m.id != 14) out.push_back(m);
        }
        return out;
    }

    // Created with the fixture, so SetUp can already ask for its port. Tests with a table replace
    // it for each case, which starts record(), begun() and waitEnded() from zero again; useServer
    // must follow each replacement, as the client would otherwise keep the old port.
    std::unique_ptr<ServerDouble> server = std::make_unique<ServerDouble>();
};

// The checksummed form is used if the version is high enough or TransferProtocol is exactly "v2".
TEST_F(SendFilesTest, TheFormFollowsTheVersionAndTheRegistry) {
    struct Case {
        const char* version;   // null: not installed
        const char* transfer;  // null: no value
        bool checksummed;
    };
    // The pairs mark the borders of the rule: 5.3 is too low and 5.4 is enough, yet 5.10 counts as
    // lower than 5.4, so versions are not compared part by part. "V2" does not count because case
    // matters, and "v1" does not hold 6.5 back.
    const Case cases[] = {
        {"5.3", "v2", true},     {"5.3", "V2", false},     {"5.3", nullptr, false}, {"5.10", nullptr, false},
        {"5.10", "v2", true},    {"5.4", nullptr, true},   {"6.5", nullptr, true},  {"6.5", "v1", true},
        {"UNKNOWN", "v2", true}, {"x5.9", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << (c.transfer ? c.transfer : "-"));
        server = std::make_unique<ServerDouble>();
        useServer(server->port());
        SystemInfo::setString("InstallVersion", c.version);
        // Set on each turn, also where the case has no value, because the one from the case before
        // would otherwise stay in force.
        SystemInfo::setString("TransferProtocol", c.transfer ? c.transfer : "");
        JobRunState state = stateWith({data("a.xml", "<a/>\n")});
        server->addScript(conversation(c.checksummed, {{"<a/>\n", "FL_ACKNOWLEDZ"}}));
        // Without this the lines logged by an earlier case would satisfy the checks below.
        capture().clear();
        EXPECT_EQ(send(state), 0);
        // The record is complete only once the conversation has ended, so the wait has to come
        // before any look at it. The same holds in the tests below.
        ASSERT_TRUE(server->waitEnded(1));
        EXPECT_TRUE(server->record(0).passed()) << server->record(0).describe();
        EXPECT_EQ(firstWord(0), c.checksummed ? "FL_TR_BG2_REQ" : "FL_TR_BEG_REQ");
        EXPECT_TRUE(logged(2, "Job-1: Sending Inventory data file(s) to server..."));
        EXPECT_TRUE(logged(2, "Job-1: 1 Inventory data file(s) sent OK."));
        EXPECT_EQ(sentFlags(state), (std::map<std::string, bool>{{"lists/inventory/a.xml", true}}));
    }
}

TEST_F(SendFilesTest, AServerWithoutTheChecksummedFormGetsThePlainOneOnANewConnection) {
    JobRunState state = stateWith({data("a.xml", "one\n"), data("b.xml", "two\n")});
    // One script is played per connection, in the order added. FL_UNKNOWN___ is the answer that
    // makes the client give up this connection and open the next one in the plain form.
    server->addScript(Script().expectWord("FL_TR_BG2_REQ").sendWord("FL_UNKNOWN___").expectClose());
    server->addScript(conversation(false, {{"one\n", "FL_ACKNOWLEDZ"}, {"two\n", "FL_ACKNOWLEDZ"}}));
    // The direct call passes the argument as "qdelete"; the job texts further down write it as a
    // quoted "delete".
    EXPECT_EQ(send(state, {"qdelete"}), 0);
    ASSERT_TRUE(server->waitEnded(2));
    EXPECT_TRUE(server->record(1).passed()) << server->record(1).describe();
    EXPECT_EQ(firstWord(1), "FL_TR_BEG_REQ");
    // Falling back is part of normal work and must not leave an error in the log.
    EXPECT_TRUE(errors().empty());
    // "delete": the conversation deleted what the server acknowledged.
    EXPECT_FALSE(fs::exists("lists/inventory/a.xml"));
    EXPECT_FALSE(fs::exists("lists/inventory/b.xml"));
    EXPECT_TRUE(logged(2, "Job-1: 2 Inventory data file(s) sent OK."));
}

TEST_F(SendFilesTest, FailedConversationsAndBadTypes) {
    data("a.xml", "x\n");
    // A broken conversation: the server goes away after its opening answer.
    {
        JobRunState state = stateWith({"lists/inventory/a.xml"});
        server->addScript(Script().expectWord("FL_TR_BG2_REQ").sendWord("FL_TR_BG2_ACK").closeNow());
        EXPECT_EQ(send(state), -1);
        // Only the last error is compared here. The cause is logged ahead of it, and a later test
        // checks that message in detail.
        EXPECT_EQ(errors().back(), (NetMessage{49, ERR, ""}));
        // The upload is recorded although it failed. That entry with sent == false is what lets a
        // later deletefiles keep the file.
        EXPECT_EQ(sentFlags(state), (std::map<std::string, bool>{{"lists/inventory/a.xml", false}}));
    }
    // No server at all.
    {
        const VexaroTest::RefusingPort nobody;
        ASSERT_NE(nobody.port(), 0);
        useServer(nobody.port());
        capture().clear();
        JobRunState state = stateWith({"lists/inventory/a.xml"});
        EXPECT_EQ(send(state), -1);
        // With no connection there is no conversation to explain, so 49 stands alone, without the
        // 98 that a broken conversation adds.
        EXPECT_EQ(errors(), (std::vector<NetMessage>{{49, ERR, ""}}));
        EXPECT_EQ(sentFlags(state), (std::map<std::string, bool>{{"lists/inventory/a.xml", false}}));
    }
    // A data type outside the table: nothing is sent, nothing is recorded.
    for (const std::int32_t type : {0, 20, -3}) {
        capture().clear();
        JobRunState state = stateWith({"lists/inventory/a.xml"}, type);
        EXPECT_EQ(send(state), -1);
        // The refused number is reported as it is: type 20 gives "Job|20" and -3 gives "Job|-3".
        EXPECT_EQ(errors(), (std::vector<NetMessage>{{66, ERR, "Job|" + std::to_string(type)}}));
        // No entry may be made here, as deletefiles treats files with a failed upload differently
        // from files that were never tried; the last test shows the difference.
        EXPECT_TRUE(state.uploads.empty());
    }
    // Nothing to send: no connection, no message.
    capture().clear();
    // Type 0 is one of the refused types above, so the silence here shows that the empty list is
    // noticed before the type is looked at.
    JobRunState empty = stateWith({}, 0);
    EXPECT_EQ(send(empty), 0);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(debugLines().size(), 2u);
    // None of the failures above removed the file.
    EXPECT_TRUE(fs::exists("lists/inventory/a.xml"));
}

TEST_F(SendFilesTest, AConversationTheServerBreaksOffSaysWhyBeforeErrorFortyNine) {
    // Each case writes the server's whole script, up to the point where it goes wrong, and names
    // the text expected as the last part of message 98.
    struct Case {
        const char* what;
        bool checksummed;
        int idleSeconds;  // the smallest the configuration takes where the server falls silent
        std::function<void(Script&)> server;
        std::string cause;
    };
    // Covers three ways to break off, namely closing, falling silent and sending a wrong word, at
    // different stages. For a wrong word the cause lists what would have been accepted, which
    // after an offer is two words.
    const Case cases[] = {
        {"closed after the greeting", false, 5,
         [](Script& s) { s.expectWord("FL_TR_BEG_REQ").sendWord("FL_TR_BEG_ACK").closeNow(); },
         "closed by the server"},
        {"closed after the checksummed greeting", true, 5,
         [](Script& s) { s.expectWord("FL_TR_BG2_REQ").sendWord("FL_TR_BG2_ACK").closeNow(); },
         "closed by the server"},
        {"closed after its go-on", false, 5,
         [](Script& s) { opening(s, false).expectWord(INVENTORY).sendWord("FL_GO_ON_____").closeNow(); },
         "closed by the server"},
        {"silent after the greeting", false, 1,
         [](Script& s) { s.expectWord("FL_TR_BEG_REQ").sendWord("FL_TR_BEG_ACK").silence(); },
         "no answer within the idle time-out of 1 s"},
        {"silent after an offer", true, 1,
         [](Script& s) { opening(s, true).expectWord(INVENTORY).silence(); },
         "no answer within the idle time-out of 1 s"},
        {"a wrong word for the block", false, 5,
         [](Script& s) {
             s.expectWord("FL_TR_BEG_REQ")
                 .sendWord("FL_TR_BEG_ACK")
                 .expectWord("FL_CL_LG_BREQ")
                 .sendWord("FL_BOGUS_____")
                 .expectClose();
         },
         "protocol error: expected \"FL_CL_LG_BACK\", received \"FL_BOGUS_____\""},
        {"a wrong answer to an offer", true, 5,
         [](Script& s) { opening(s, true).expectWord(INVENTORY).sendWord("FL_TR_END_ACK").expectClose(); },
         "protocol error: expected \"FL_GO_ON_____\" or \"FL_DO_NOT_SND\", received \"FL_TR_END_ACK\""},
    };
    data("a.xml", "kept\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server = std::make_unique<ServerDouble>();
        // The silent cases really wait for this time to run out, hence 1 second there; the others
        // get 5, so that a slow run is not mistaken for silence.
        useServer(server->port(), "", c.idleSeconds);
        // The version has to select the form the script was written for, or the very first word
        // would already be wrong.
        SystemInfo::setString("InstallVersion", c.checksummed ? "6.5" : "5.0");
        Script s;
        c.server(s);
        server->addScript(s);
        capture().clear();
        JobRunState state = stateWith({"lists/inventory/a.xml"});
        // Deletion is asked for so that the check of the file's content below means something: a
        // broken conversation must leave the file alone even then.
        EXPECT_EQ(send(state, {"qdelete"}), -1);
        ASSERT_TRUE(server->waitEnded(1));
        EXPECT_TRUE(server->record(0).passed()) << server->record(0).describe();
        // Once the server has accepted the opening, a failure is final. A second connection would
        // mean that the fallback to the plain form had been tried.
        EXPECT_EQ(server->begun(), 1u);
        const std::vector<NetMessage> said = errors();
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back(), (NetMessage{49, ERR, ""}));
        // The cause must stand directly before the closing 49. The empty message stands in when
        // there is just one error, so the comparison fails instead of indexing out of range.
        const NetMessage why = said.size() >= 2 ? said[said.size() - 2] : NetMessage{0, 0, ""};
        EXPECT_EQ(why, (NetMessage{98, ERR, "127.0.0.1|" + std::to_string(server->port()) + "|" + c.cause}));
        // A conversation that had begun must not be reported as a failure to connect.
        EXPECT_EQ(why.params.find("connect"), std::string::npos);
        EXPECT_EQ(messagesNumbered(98).size(), 1u);
        EXPECT_EQ(VexaroTest::readFile(dir / "lists/inventory/a.xml"), "kept\n");
    }

    // A server that cannot be reached: ERROR 49 alone, after the warning that names it.
    const VexaroTest::RefusingPort nobody;
    ASSERT_NE(nobody.port(), 0);
    useServer(nobody.port());
    for (const char* version : {"5.0", "6.5"}) {
        SCOPED_TRACE(version);
        SystemInfo::setString("InstallVersion", version);
        capture().clear();
        JobRunState state = stateWith({"lists/inventory/a.xml"});
        EXPECT_EQ(send(state), -1);
        EXPECT_EQ(errors(), (std::vector<NetMessage>{{49, ERR, ""}}));
        // One warning is expected under 6.5 as well, so an unreachable server is not reported a
        // second time for the plain form.
        EXPECT_EQ(messagesNumbered(22),
                  (std::vector<NetMessage>{
                      {22, LoggerUnit::WARNING, "127.0.0.1|" + std::to_string(nobody.port())}}));
    }
}

// Calls reportUpload directly, without a server, to pin down how each result of an upload becomes
// a return value and a message.
TEST_F(SendFilesTest, ResultsAsLogged) {
    struct Case {
        int result;
        std::int32_t returned;
        std::vector<NetMessage> messages;
    };
    // Having nothing to send counts as success with a notice. A missing connection and a protocol
    // failure share 49, and whatever is not named falls to 41, such as 1, 2 and 99.
    // UPLOAD_NOT_CHECKSUMMED is a failure here, since by this point no fallback follows any more.
    const Case cases[] = {
        {Protocol::UPLOAD_DONE, 0, {}},
        {Protocol::UPLOAD_NO_FILES, 0, {{47, LoggerUnit::NOTICE, "LmQuery"}}},
        {Protocol::UPLOAD_NO_CONNECTION, -1, {{49, ERR, ""}}},
        {Protocol::UPLOAD_PROTOCOL_FAILURE, -1, {{49, ERR, ""}}},
        {1, -1, {{41, ERR, ""}}},
        {2, -1, {{41, ERR, ""}}},
        {Protocol::UPLOAD_OTHER_FAILURE, -1, {{41, ERR, ""}}},
        {Protocol::UPLOAD_NOT_CHECKSUMMED, -1, {{41, ERR, ""}}},
        {99, -1, {{41, ERR, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        capture().clear();
        EXPECT_EQ(reportUpload(c.result, "Job-1", 3, "LmQuery"), c.returned);
        EXPECT_EQ(messages(), c.messages);
        // Compares two truth values, so the line with the count must appear for UPLOAD_DONE and
        // must be absent for all other results.
        EXPECT_EQ(logged(2, "Job-1: 3 LmQuery data file(s) sent OK."), c.result == Protocol::UPLOAD_DONE);
    }
}

// Four files meet three fates: acknowledged, refused after the body, and declined before it.
// deletefiles may remove the acknowledged ones alone.
TEST_F(SendFilesTest, DeletefilesKeepsWhatWasNotSent) {
    SystemInfo::setString("InstallVersion", "5.0");
    data("a.xml", "acknowledged\n");
    data("b.xml", "refused\n");
    data("c.xml", "acknowledged too\n");
    data("d.xml", "never offered\n");
    Script s;
    opening(s, false);
    offer(s, false, "acknowledged\n", "FL_ACKNOWLEDZ");
    // A refusal concerns this file and not the conversation, which goes on with c.xml.
    offer(s, false, "refused\n", "FL_FAILED____");
    offer(s, false, "acknowledged too\n", "FL_ACKNOWLEDZ");
    // After FL_DO_NOT_SND no body follows; the client goes straight to the end of the block. d.xml
    // thus counts as not sent although nothing failed.
    s.expectWord(INVENTORY).sendWord("FL_DO_NOT_SND");
    closing(s);
    server->addScript(s);
    define(R"(Send {
        readdir "lists/inventory/", "*.xml"
        sendfiles
        deletefiles
    })");
    EXPECT_EQ(runJob("Send"), 0);
    ASSERT_TRUE(server->waitEnded(1));
    EXPECT_TRUE(server->record(0).passed()) << server->record(0).describe();
    EXPECT_EQ(fs::exists("lists/inventory/a.xml"), false);
    EXPECT_EQ(fs::exists("lists/inventory/b.xml"), true);
    EXPECT_EQ(fs::exists("lists/inventory/c.xml"), false);
    EXPECT_EQ(fs::exists("lists/inventory/d.xml"), true);
    // Each kept file is named in the log, whether the server refused it or did not want it.
    EXPECT_TRUE(logged(3, "Send-1: Keeping file \"lists/inventory/b.xml\": it was not sent."));
    EXPECT_TRUE(logged(3, "Send-1: Keeping file \"lists/inventory/d.xml\": it was not sent."));
    EXPECT_TRUE(messagesNumbered(67).empty());
}

// deletefiles goes by the file that was sent and not by its name: new data under the same name has
// not reached the server and would be lost.
TEST_F(SendFilesTest, DeletefilesKeepsAFilePutInThePlaceOfOneThatWasSent) {
    struct Case {
        bool checksummed;
        bool deleteArgument;  // sendfiles "delete": the conversation deleted the sent file itself
        bool inPlace;         // the sent file itself rewritten, not replaced by rename
    };
    // Rewriting in place is not combined with "delete", because the sent file is already gone when
    // the hook runs and there is nothing left to rewrite.
    const Case cases[] = {
        {true, false, false}, {false, false, false}, {true, true, false},
        {false, true, false}, {true, false, true},   {false, false, true},
    };
    define(R"(Send {
        readdir "lists/inventory/", "*.xml"
        sendfiles
        deletefiles
    }
    SendDelete {
        readdir "lists/inventory/", "*.xml"
        sendfiles "delete"
        deletefiles
    })");
    const std::string a = "lists/inventory/a.xml", b = "lists/inventory/b.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.checksummed ? "checksummed" : "plain") << (c.deleteArgument ? ", delete" : "")
                     << (c.inPlace ? ", in place" : ""));
        server = std::make_unique<ServerDouble>();
        useServer(server->port());
        SystemInfo::setString("InstallVersion", c.checksummed ? "6.5" : "5.0");
        data("a.xml", "sent\n");
        data("b.xml", "also sent\n");
        server->addScript(
            conversation(c.checksummed, {{"sent\n", "FL_ACKNOWLEDZ"}, {"also sent\n", "FL_ACKNOWLEDZ"}}));
        // After a's FL_ACKNOWLEDZ, while the conversation goes on with b.
        OpenedHook hook([&](const std::string& path) {
            // Opening b is the signal that a has been dealt with. Acting on any other path would
            // change a too early, before its acknowledgement.
            if (path != b) return;
            if (c.inPlace) {
                writeFile(a, "new data, not sent\n");
            } else {
                // The rename puts a different file under the old name in one step, whereas the
                // branch above keeps the file and changes its content. Both have to be noticed.
                // The name ending in ".new" does not match the job's pattern.
                writeFile(a + ".new", "new data, not sent\n");
                fs::rename(a + ".new", a);
            }
        });
        capture().clear();
        EXPECT_EQ(runJob(c.deleteArgument ? "SendDelete" : "Send"), 0);
        ASSERT_TRUE(server->waitEnded(1));
        EXPECT_TRUE(server->record(0).passed()) << server->record(0).describe();
        EXPECT_EQ(VexaroTest::readFile(dir / a), "new data, not sent\n");
        // b was left alone, so it must be gone in all cases; this shows that a was spared for its
        // change and not because deletion failed altogether.
        EXPECT_FALSE(fs::exists(b));
        EXPECT_TRUE(
            logged(3, "The file \"" + a + "\" was replaced after it was opened; it stays for a later run."));
        // Other files may cause message 67, but a.xml may not, as leaving it in place is intended.
        for (const NetMessage& m : messagesNumbered(67)) EXPECT_EQ(m.params.find("a.xml"), std::string::npos);
        fs::remove(a);
    }
}

TEST_F(SendFilesTest, AFolderInThePatternSendsAndDeletesTheFileListedNotItsNeighbour) {
    // The job's directory may be a link; a folder of the pattern below it may
    // not, at any level: what it leads to is neither sent, renamed nor deleted.
    fs::create_directories("lists/sar/old");
    fs::create_directories("lists/sar/deep");
    fs::create_directories("outside/deep");
    fs::create_directories("links");
    // A link's target is resolved from the folder the link lies in: "../lists/sar" from links/
    // leads to lists/sar, and the deeper the link, the more "../" it takes to reach outside/.
    ASSERT_EQ(::symlink("../lists/sar", "links/sar"), 0);
    ASSERT_EQ(::symlink("../../outside", "lists/sar/away"), 0);
    ASSERT_EQ(::symlink("../../../outside", "lists/sar/deep/away"), 0);
    // Has the same name as the listed file but lies one level higher. Code that dropped the
    // pattern's folder when joining paths would send or delete this one.
    writeFile("lists/sar/a.hpf", "never asked for\n");
    struct Case {
        const char* directory;
        const char* pattern;
        const char* folder;  // where the files lie
        bool sent;
        const char* link = nullptr;  // the linked folder the skips name
    };
    // The second case reaches the folder through a linked job directory, which is allowed. In the
    // last one the link is the upper of two pattern folders, so checking just the innermost folder
    // would miss it.
    const Case cases[] = {
        {"lists/sar/", "old/*.hpf", "lists/sar/old/", true},
        {"links/sar/", "old/*.hpf", "lists/sar/old/", true},
        {"lists/sar/", "away/*.hpf", "outside/", false, "lists/sar/away"},
        {"lists/sar/", "deep/away/*.hpf", "outside/", false, "lists/sar/deep/away"},
        {"lists/sar/", "away/deep/*.hpf", "outside/deep/", false, "lists/sar/away"},
    };
    // One server double serves all cases here, so connections are counted on; a skipped case must
    // leave the number unchanged.
    std::size_t connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + c.pattern);
        capture().clear();
        const std::string folder = c.folder;
        const std::string listed = c.directory + FileUtils::patternFolder(c.pattern);
        writeFile(folder + "a.hpf", "listed\n");
        // This content is refused before anything is offered, which is why the script below
        // expects a single file. The file is then renamed to bad.error.
        writeFile(folder + "bad.hpf", "\x01\n");
        if (c.sent) {
            Script s;
            opening(s, true);
            s.expectWord("FL_TY_W2K_HPF").sendWord("FL_GO_ON_____");
            s.expectString(std::to_string(VexaroTest::uploadChecksum("listed\n"))).sendString("OK");
            // The neighbour's content differs, so sending the wrong file makes the script fail,
            // which passed() then reports.
            s.expectBody([](const std::string& b) {
                 if (b != "listed\n") throw VexaroTest::ScriptFailure("body differs");
             })
                .sendString("OK")
                .sendWord("FL_ACKNOWLEDZ");
            closing(s);
            server->addScript(s);
        }
        const std::string readdir = " readdir \"" + std::string(c.directory) + "\", \"" + c.pattern + "\"\n";
        // Tidy runs deletefiles without a send before it, to show that a linked folder also stops
        // plain deletion.
        define("Send {\n" + readdir + " sendfiles \"delete\"\n}\nTidy {\n" + readdir + " deletefiles\n}\n");
        EXPECT_EQ(runJob("Send"), 0);
        if (c.sent) {
            ++connections;
            ASSERT_TRUE(server->waitEnded(connections));
            EXPECT_TRUE(server->record(connections - 1).passed())
                << server->record(connections - 1).describe();
            EXPECT_FALSE(fs::exists(folder + "a.hpf"));
            EXPECT_TRUE(fs::exists(folder + "bad.error"));
            EXPECT_EQ(errors(),
                      (std::vector<NetMessage>{{80, ERR, "FileException|60.27|" + listed + "bad.hpf"}}));
            EXPECT_TRUE(logged(5, "Deleted the file \"" + listed + "a.hpf\" from local disk."));
            // The next case uses the same folder and must not find the renamed file of this one.
            fs::remove(folder + "bad.error");
        } else {
            EXPECT_EQ(server->begun(), connections);
            EXPECT_EQ(runJob("Tidy"), 0);
            // Neither file was deleted, and bad.hpf was not renamed either, so the files behind
            // the link were not touched at all.
            EXPECT_EQ(VexaroTest::readFile(dir / (folder + "a.hpf")), "listed\n");
            EXPECT_EQ(VexaroTest::readFile(dir / (folder + "bad.hpf")), "\x01\n");
            EXPECT_TRUE(errors().empty());
            for (const char* name : {"a.hpf", "bad.hpf"}) {
                EXPECT_TRUE(logged(2, "readdir: Skipping \"" + listed + name + "\": its folder \"" + c.link +
                                          "\" is a link."));
            }
            fs::remove(folder + "a.hpf");
            fs::remove(folder + "bad.hpf");
        }
        EXPECT_EQ(VexaroTest::readFile(dir / "lists/sar/a.hpf"), "never asked for\n");
        // The next turn defines Send and Tidy again with another directory, so the old definitions
        // have to go first.
        Cron::jobDefinitions.clear();
    }
}

TEST_F(SendFilesTest, AFileChangedInPlaceBetweenItsBodyAndItsAcknowledgementStays) {
    // None is the control: the same steps without a change must end with the file deleted,
    // otherwise the kept files would prove nothing.
    enum class Change { None, Appended, SameSize };
    define(R"(SendDelete {
        readdir "lists/inventory/", "*.xml"
        sendfiles "delete"
    }
    SendThenDelete {
        readdir "lists/inventory/", "*.xml"
        sendfiles
        deletefiles
    })");
    const std::string path = "lists/inventory/a.xml";
    // Both forms, both ways of deleting and the three changes make twelve runs, each with its own
    // server and a freshly written file.
    for (const bool checksummed : {false, true}) {
        for (const char* job : {"SendDelete", "SendThenDelete"}) {
            for (const Change change : {Change::None, Change::Appended, Change::SameSize}) {
                SCOPED_TRACE(testing::Message() << (checksummed ? "checksummed " : "plain ") << job << " "
                                                << static_cast<int>(change));
                server = std::make_unique<ServerDouble>();
                useServer(server->port());
                SystemInfo::setString("InstallVersion", checksummed ? "6.5" : "5.0");
                data("a.xml", "as sent\n");
                // Back in time first: a file-system clock coarser than the steps cannot hide the change.
                fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
                // Run by the script after the body has arrived and before the acknowledgement goes
                // out. The client has then read the old content but has not yet been told that it
                // may delete the file.
                const auto act = [&, change](VexaroTest::Connection&) {
                    if (change == Change::Appended) {
                        std::ofstream(dir / path, std::ios::app) << "more\n";
                    } else if (change == Change::SameSize) {
                        // Opened for reading and writing so that the file is not truncated. "AS
                        // SENT\n" covers the eight bytes of "as sent\n" exactly, so the size gives
                        // nothing away and the change must be noticed in another way.
                        std::fstream f(dir / path, std::ios::in | std::ios::out | std::ios::binary);
                        f << "AS SENT\n";
                    }
                };
                Script s;
                opening(s, checksummed);
                s.expectWord(INVENTORY).sendWord("FL_GO_ON_____");
                if (checksummed) s.expectString(std::to_string(VexaroTest::uploadChecksum("as sent\n"))).sendString("OK");
                // Proves that the server received the old content, so whatever is in the file
                // after the change has not been sent.
                s.expectBody([](const std::string& b) {
                     if (b != "as sent\n") throw VexaroTest::ScriptFailure("body differs");
                 })
                    .sendString("OK")
                    .call(act, "change the file")
                    .sendWord("FL_ACKNOWLEDZ");
                closing(s);
                server->addScript(s);
                capture().clear();
                EXPECT_EQ(runJob(job), 0);
                ASSERT_TRUE(server->waitEnded(1));
                EXPECT_TRUE(server->record(0).passed()) << server->record(0).describe();
                // Keeping a changed file is told in the log but is not an error, as the send
                // itself succeeded.
                EXPECT_TRUE(errors().empty());
                const bool kept = change != Change::None;
                EXPECT_EQ(fs::exists(path), kept);
                if (kept) {
                    EXPECT_EQ(VexaroTest::readFile(dir / path),
                              change == Change::Appended ? "as sent\nmore\n" : "AS SENT\n");
                    EXPECT_TRUE(logged(
                        3, "The file \"" + path + "\" was replaced after it was opened; it stays for a later run."));
                }
                // Does nothing if the file is already gone, as after Change::None.
                fs::remove(path);
            }
        }
    }
}

TEST_F(SendFilesTest, DeletefilesAfterAFailedSendKeepsEverythingItWasGiven) {
    data("a.xml", "one\n");
    data("b.xml", "two\n");
    // The checksummed opening fails, and so does the plain one that follows.
    server->addScript(Script().expectWord("FL_TR_BG2_REQ").closeNow());
    define(R"(Send {
        readdir "lists/inventory/", "*.xml"
        sendfiles "delete"
        deletefiles
    }
    Untyped {
        readdir "lists/other/", "*.xml"
        sendfiles
        deletefiles
    })");
    // The job goes on after the failed send, so deletefiles does run and has to decide by itself
    // to keep the files.
    EXPECT_EQ(runJob("Send"), 0);
    // The plain form's connection reached the server, which closed it at once.
    EXPECT_EQ(errors(),
              (std::vector<NetMessage>{
                  {98, ERR, "127.0.0.1|" + std::to_string(server->port()) + "|closed by the server"},
                  {49, ERR, ""}}));
    // Both files stay although neither was offered, since the failed send was given them both.
    EXPECT_TRUE(fs::exists("lists/inventory/a.xml"));
    EXPECT_TRUE(fs::exists("lists/inventory/b.xml"));

    // A send that never reached a conversation does not keep them: the
    // files of an unknown type would otherwise pile up.
    fs::create_directories("lists/other");
    writeFile("lists/other/c.xml", "three\n");
    capture().clear();
    EXPECT_EQ(runJob("Untyped"), 0);
    // Files read from lists/other/ carry type 0, which is refused before any upload is recorded,
    // so deletefiles finds no reason to keep c.xml.
    EXPECT_EQ(errors(), (std::vector<NetMessage>{{66, ERR, "Untyped|0"}}));
    EXPECT_FALSE(fs::exists("lists/other/c.xml"));
    // Only the first job connected: once in each form.
    EXPECT_EQ(server->begun(), 2u);
}

}  // namespace
