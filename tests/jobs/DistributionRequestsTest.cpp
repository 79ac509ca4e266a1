// The push conversation and the poll and pull requests over the real listener.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConfigOnDisk.h"
#include "ReceivedMainConf.h"
#include "RequestsFixture.h"
#include "logger/handle/LoggerUnit.h"
#include "support/ServerDouble.h"

using namespace Vexaro;
using VexaroTest::Script;

namespace {

// Plays the requesting server against the client's real listener and checks both the wire
// conversation and what it leaves on disk. A test calls start, builds a Script, often with push
// for each file, and hands it to play, which connects, waits for the script to end and returns its
// record. Files, messages and the configure counter are read after that. Several pushes share one
// connection between DIST_BEG_REQ_ and DIST_END_REQ_, while the poll and pull test uses a second
// server double that the client itself connects to.
class DistributionRequests : public VexaroTest::JobRequestsTest {
  protected:
    // Plays the requesting server against the listener.
    VexaroTest::Record play(Script script) {
        const std::size_t index = server.connectTo(port, std::move(script));
        // Waits for a count of ended scripts, not for an index: the first connection has index 0
        // and needs one ended script. Reading the record earlier could show half a conversation.
        EXPECT_TRUE(server.waitEnded(index + 1, 60000));
        return server.record(index);
    }
    // Appends one accepted file to the script and returns that same script, so a caller can chain
    // what follows. The name goes out only after DIST_REP_ACK_, and the body is answered twice:
    // the string "OK", then the word FL_ACKNOWLEDZ.
    static Script& push(Script& s, const std::string& name, const std::string& content) {
        return s.sendWord("DIST_REP_REQ_")
            .expectWord("DIST_REP_ACK_")
            .sendString(name)
            .sendBody(content)
            .expectString("OK")
            .expectWord("FL_ACKNOWLEDZ");
    }
    // Everything under a directory, relative names.
    static std::set<std::string> listing(const std::string& directory) {
        // A set makes the comparison independent of the order in which the directory is walked.
        // Directories are entries too, so "Components" appears beside the files in it.
        std::set<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(directory)) {
            out.insert(std::filesystem::relative(e.path(), directory).string());
        }
        return out;
    }

    VexaroTest::ServerDouble server;
};

// The five names cover the placement rules: main.conf and vexaro.xml stay at the top of the
// configuration directory, JobDefs.conf moves into Components, a library goes to the bin
// directory, and a name with a directory keeps it.
TEST_F(DistributionRequests, APushOfSeveralFilesPlacesEachAndEndsWithTheConversation) {
    VexaroTest::writeFile(confDir + "main.conf", "old main");
    start();
    Script s;
    s.sendWord("DIST_BEG_REQ_").expectWord("DIST_BEG_ACK_");
    push(s, "main.conf", "new main");
    push(s, "JobDefs.conf", "jobs");
    // The explicit length of 9 (three control bytes and "binary") keeps the leading zero byte;
    // without it the string would end there and be empty. It shows that a body is carried as
    // bytes, not as text.
    push(s, "tool.dll", std::string("\0\1\2binary", 9));
    push(s, "Components\\view.xml", "<x/>");
    push(s, "vexaro.xml", "<v/>");
    // Another request inside the conversation is served, and the conversation goes on.
    s.sendWord("PING_REQ_____").expectWord("PING_ACK_____");
    s.sendWord("DIST_END_REQ_").expectWord("DIST_END_ACK_").expectClose();
    const auto r = play(s);
    EXPECT_TRUE(r.passed()) << r.reason << "\n" << r.describe();

    EXPECT_EQ(VexaroTest::readFile(confDir + "main.conf"), "new main");
    EXPECT_EQ(VexaroTest::readFile(confDir + "Components/JobDefs.conf"), "jobs");
    // A library gets the suffix "_unchecked" and does not appear under its own name in the
    // configuration directory, which the listing below confirms.
    EXPECT_EQ(VexaroTest::readFile(binDir + "tool.dll_unchecked"), std::string("\0\1\2binary", 9));
    EXPECT_EQ(VexaroTest::readFile(confDir + "Components/view.xml"), "<x/>");
    EXPECT_EQ(VexaroTest::readFile(confDir + "vexaro.xml"), "<v/>");
    // Comparing the whole tree also catches what single reads would miss: a temporary copy left
    // behind, or a file with a literal backslash in its name.
    EXPECT_EQ(listing(confDir), (std::set<std::string>{"main.conf", "vexaro.xml", "Components",
                                                       "Components/JobDefs.conf", "Components/view.xml"}));
    // The log keeps the name as it was sent, with the backslash, although the file on disk lies
    // under a forward slash.
    EXPECT_TRUE(logged(1, "Received distfile \"Components\\view.xml\""));
    // A pushed file does not reconfigure the service.
    EXPECT_EQ(hooks->configures.load(), 0);
    EXPECT_EQ(errorCount(), 0);
}

// Each refusal must leave the stream in step: the listener reads the name, answers FL_FAILED____
// and is ready for the next word. The sender therefore sends no body after a refused name.
TEST_F(DistributionRequests, HostileNamesAreRefusedAndTheConversationGoesOn) {
    // A file outside the configuration directory whose content must survive the names that climb
    // out with "..".
    VexaroTest::writeFile(dir / "outside.conf", "mine");
    start();
    // The groups are: climbing out, characters reserved in file names, an empty name, names that
    // end in a directory, embedded zero and newline bytes, and an overlong name. The zero byte
    // needs the explicit length 3, or the name would be a plain "a".
    const std::vector<std::string> names = {"..\\outside.conf",
                                            "../outside.conf",
                                            "a:b",
                                            "x?.xml",
                                            "*.conf",
                                            "a<b",
                                            "a>b",
                                            "a|b",
                                            "a\"b",
                                            "",
                                            "sub\\",
                                            "sub/.",
                                            std::string("a\0b", 3),
                                            "a\nb",
                                            std::string(1100, 'n')};
    Script s;
    s.sendWord("DIST_BEG_REQ_").expectWord("DIST_BEG_ACK_");
    for (const std::string& name : names) {
        // Refused before any body: the next word follows at once.
        s.sendWord("DIST_REP_REQ_").expectWord("DIST_REP_ACK_").sendString(name).expectWord("FL_FAILED____");
    }
    // A good push after all the refusals proves the stream is still in step: one byte read too
    // many or too few would make this exchange fail.
    push(s, "after.conf", "accepted");
    s.sendWord("DIST_END_REQ_").expectWord("DIST_END_ACK_").expectClose();
    const auto r = play(s);
    EXPECT_TRUE(r.passed()) << r.reason << "\n" << r.describe();

    // One message 11 for each of the 15 names. It is counted here because the connection further
    // down has one more name refused.
    EXPECT_EQ(countMessages(11), static_cast<int>(names.size()));
    EXPECT_EQ(VexaroTest::readFile(dir / "outside.conf"), "mine");
    // No directory "sub" may appear either: a refused name must not create its parent on the way.
    EXPECT_EQ(listing(confDir), (std::set<std::string>{"Components", "after.conf"}));

    // Outside a conversation a refused name keeps the connection too.
    const auto plain = play(Script()
                                .sendWord("DIST_REP_REQ_")
                                .expectWord("DIST_REP_ACK_")
                                .sendString("..\\x")
                                .expectWord("FL_FAILED____")
                                .sendWord("PING_REQ_____")
                                .expectWord("PING_ACK_____")
                                .expectClose());
    EXPECT_TRUE(plain.passed()) << plain.reason << "\n" << plain.describe();
}

TEST_F(DistributionRequests, AFailedReceptionLeavesTheFileAsItWas) {
    // CutShort breaks the connection inside the body, NoCopy blocks the temporary copy, and
    // NoReplace blocks the final step onto the target name.
    enum class Fault { CutShort, NoCopy, NoReplace };
    struct Case {
        const char* what;
        Fault fault;
        const char* name;
        int message;  // ERROR 4 (protocol) or 5 (file)
    };
    const Case cases[] = {
        {"body cut short", Fault::CutShort, "main.conf", 4},
        // A directory where the safe write wants its copy: whoever runs the test cannot write it.
        {"copy cannot be made", Fault::NoCopy, "main.conf", 5},
        // A directory of that name is never replaced by a file.
        {"file cannot be replaced", Fault::NoReplace, "Components", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a rebuilt tree, so an obstacle from the case before cannot
        // influence the next one.
        std::filesystem::remove_all(confDir);
        std::filesystem::create_directories(confDir + "Components");
        VexaroTest::writeFile(confDir + "main.conf", "old main");
        VexaroTest::writeFile(confDir + "Components/kept.xml", "kept");
        if (c.fault == Fault::NoCopy) std::filesystem::create_directories(confDir + ".main.conf.vxtmp");
        // Taken after the obstacle is in place, so the directory that blocks the copy counts as
        // part of the expected state and has to remain as well.
        const std::set<std::string> before = listing(confDir);
        capture().clear();
        // The listener starts in the first case and serves the others too, so each later case also
        // shows that the failed reception before it did no lasting harm.
        if (listener.isNull()) start();

        Script s;
        s.sendWord("DIST_BEG_REQ_").expectWord("DIST_BEG_ACK_");
        s.sendWord("DIST_REP_REQ_").expectWord("DIST_REP_ACK_").sendString(c.name);
        switch (c.fault) {
            case Fault::CutShort:
                // Announces 1000 bytes, sends 15 and closes, which leaves the receiver waiting for
                // 985 bytes that never come.
                s.sendScalar(1000).sendRaw("only part of it").closeNow();
                break;
            case Fault::NoCopy:
            case Fault::NoReplace:
                // Refused before the body is read: the conversation ends with it unread.
                s.expectString("ERROR").expectWord("FL_FAILED____").expectClose();
                break;
        }
        const auto r = play(s);
        EXPECT_TRUE(r.passed()) << r.reason << "\n" << r.describe();

        // The script can end before the handler has logged its error, above all when this side
        // closes first, so the message is waited for.
        EXPECT_TRUE(VexaroTest::eventually([&] { return countMessages(c.message) == 1; }));
        EXPECT_EQ(VexaroTest::readFile(confDir + "main.conf"), "old main");
        EXPECT_EQ(VexaroTest::readFile(confDir + "Components/kept.xml"), "kept");
        // Neither a partial file nor a leftover copy may remain, whichever step failed.
        EXPECT_EQ(listing(confDir), before);
    }
}

// A begin inside a conversation is answered but opens no second level. If each begin called into a
// new conversation, 100000 of them would pile up as many nested calls on one thread's stack.
TEST_F(DistributionRequests, RepeatedBeginsNeitherNestNorGrow) {
    // Each line would cost a record: keep the protocol's chatter out.
    LoggerUnit::setGlobalDebugLevel(4);
    start();
    constexpr int kBegins = 100000;
    VexaroTest::RawClient client(port);
    ASSERT_TRUE(client.connected());
    std::string request;
    // Each word has 13 bytes, so the request is 100001 * 13 = 1300013 bytes, sent as one stream
    // without waiting for answers.
    request.reserve((kBegins + 1) * 13);
    for (int i = 0; i < kBegins; ++i) request += "DIST_BEG_REQ_";
    request += "DIST_END_REQ_";
    // The answers come while the requests still go out.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < request.size()) {
            // send may take only part of what is left, so the offset advances by its result.
            // MSG_NOSIGNAL turns a connection closed by the listener into an error return; without
            // it SIGPIPE would end the whole test process.
            const ssize_t n = ::send(client.fd(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    });
    // The reading has to come before the join. Joined first, the writer could block for good:
    // unread answers fill the buffers, the listener stops reading, and the rest of the request
    // cannot go out.
    const std::string reply = client.readToEnd();
    writer.join();

    std::string expected;
    expected.reserve(request.size());
    for (int i = 0; i < kBegins; ++i) expected += "DIST_BEG_ACK_";
    expected += "DIST_END_ACK_";
    // The sizes are compared on their own so that a failure prints two numbers; the plain truth
    // check after it keeps more than a megabyte of text out of the report.
    EXPECT_EQ(reply.size(), expected.size());
    EXPECT_TRUE(reply == expected);
    // One dispatch for the connection and one for the conversation, however many begins.
    int dispatches = 0;
    for (const auto& [level, text] : debugLines()) {
        dispatches += text.rfind("Handling protocol message from host ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(dispatches, 2);
    EXPECT_EQ(countMessages(2), 0);
}

// An unknown word gets no answer at all: the connection just closes, and the word and the peer's
// address go into a warning.
TEST_F(DistributionRequests, AnUnknownWordInsideEndsTheConversation) {
    start();
    const auto r = play(Script()
                            .sendWord("DIST_BEG_REQ_")
                            .expectWord("DIST_BEG_ACK_")
                            .sendWord("NO_SUCH_WORD_")
                            .expectClose());
    EXPECT_TRUE(r.passed()) << r.reason << "\n" << r.describe();
    // The close can reach this side before the warning is logged, so the message is waited for
    // before its parameters are compared.
    EXPECT_TRUE(VexaroTest::eventually([&] { return countMessages(3) == 1; }));
    EXPECT_TRUE(hasMessage(3, LoggerUnit::WARNING, "NO_SUCH_WORD_|" + localPeerText()));
}

// The answer to a CMD_ request carries the outcome of the conversation it started: ACK when that
// succeeded, NCK when it was refused. It can only be sent once that conversation is over.
TEST_F(DistributionRequests, PollAndPullAnswerAfterTheirConversation) {
    // Takes the role of the configured server, to which the client connects itself. Its scripts
    // are used in the order of the connections: the poll, the first pull, the second pull.
    VexaroTest::ServerDouble central;
    // The poll is refused, the pull brings a configuration file.
    central.addScript(Script().expectWord("POL_DST_REQ__").sendWord("POL_DST_NAK__").expectClose());
    central.addScript(Script()
                          .expectWord("PULL_BEG_REQ_")
                          .sendWord("PULL_BEG_ACK_")
                          .expectWord("PULL_REP_REQ_")
                          .sendWord("PULL_REP_ACK_")
                          .sendString("pulled.conf")
                          .sendBody("pulled")
                          .expectString("OK")
                          .expectWord("FL_ACKNOWLEDZ")
                          .expectWord("PULL_REP_REQ_")
                          .sendWord("PULL_REP_END_")
                          .expectClose());
    // The second pull is refused.
    central.addScript(Script().expectWord("PULL_BEG_REQ_").sendWord("PULL_BEG_NAK_").expectClose());
    start(central.port());
    EXPECT_EQ(exchange("CMD_POLDI_REQ"), "CMD_POLDI_NCK");
    EXPECT_EQ(exchange("CMD_PULDI_REQ"), "CMD_PULDI_ACK");
    EXPECT_EQ(exchange("CMD_PULDI_REQ"), "CMD_PULDI_NCK");
    ASSERT_TRUE(central.waitEnded(3));
    for (const auto& r : central.records()) EXPECT_TRUE(r.passed()) << r.reason << "\n" << r.describe();
    EXPECT_EQ(VexaroTest::readFile(confDir + "pulled.conf"), "pulled");
    // The one configure belongs to the pull that brought pulled.conf; the refused poll and the
    // refused pull add none.
    EXPECT_EQ(hooks->configures.load(), 1);
}

// The file the reader loads, pushed and then read again at the server's
// reconfigure request: only a file a load takes whole, that holds what the
// start and the conversations need, replaces it.
TEST_F(DistributionRequests, APushedMainConfReplacesTheOneInUseOnlyWhenItParsesWholeAndHoldsWhatIsNeeded) {
    const std::string mainConf = confDir + "main.conf";
    // The Core's configure reads the file again.
    hooks->onConfigure = [this, mainConf] { reader->load(mainConf); };
    start();
    const VexaroTest::ReceivedDirectories dirs{dir / "", binDir, confDir, dir / "log/", dir / "temp/",
                                               dir / "data/"};
    VexaroTest::writeFile(dir / "plain", "a regular file");
    std::filesystem::create_directories(dir / "otherdata");
    const int serverPort = 1;
    const std::string working = VexaroTest::wholeMainConf(dirs, "127.0.0.1", serverPort, CONFIGURED_PORT);
    // The name sent and the path it resolves to are kept apart because the error message quotes
    // the resolved spelling, while the files are checked under the plain one.
    struct Row {
        VexaroTest::ReceivedRow row;
        std::string name;  // as the server sends it
        std::string path;  // where it resolves
    };
    // The third row sends ".\main.conf", which resolves to "./main.conf" in the same directory.
    // The check must recognise the file in use under that spelling too, or the text would replace
    // it unchecked.
    std::vector<Row> rows = {
        {{"a syntax error", "this is { not a configuration", 1, "Missing '('.", "127.0.0.1", ""},
         "main.conf",
         mainConf},
        {{"no entry", "", 1, "The file holds no entry.", "127.0.0.1", ""}, "main.conf", mainConf},
        {{"a '}' first, spelled another way", "}\n" + working, 1,
          "A '}' closes no block: what follows it is not read.", "127.0.0.1", ""},
         ".\\main.conf",
         confDir + "./main.conf"},
    };
    for (auto& row : VexaroTest::receivedRows(dirs, serverPort, CONFIGURED_PORT)) {
        rows.push_back({std::move(row), "main.conf", mainConf});
    }
    for (const auto& [c, name, path] : rows) {
        SCOPED_TRACE(c.what);
        // Every row begins with the working file on disk and in the reader and with no ".received"
        // file, so its result does not depend on the row before.
        VexaroTest::writeFile(mainConf, working);
        reader->load(mainConf);
        std::filesystem::remove(mainConf + ".received");
        capture().clear();
        // The counter runs on over the rows, so each row compares against its own starting value.
        const int configures = hooks->configures.load();

        Script s;
        s.sendWord("DIST_BEG_REQ_").expectWord("DIST_BEG_ACK_");
        push(s, name, c.body);
        s.sendWord("DIST_END_REQ_").expectWord("DIST_END_ACK_").expectClose();
        const auto pushed = play(s);
        EXPECT_TRUE(pushed.passed()) << pushed.reason;
        const auto asked = play(Script().sendWord("CMD_HUP_D_REQ").expectWord("CMD_HUP_D_ACK").expectClose());
        EXPECT_TRUE(asked.passed()) << asked.reason << "\n" << asked.describe();
        // The acknowledgement may arrive before the configure has run. The checks below read its
        // effects, so the test stops here if it never comes.
        ASSERT_TRUE(VexaroTest::eventually([&] { return hooks->configures.load() == configures + 1; }));

        // A row's line number doubles as the verdict: 0 marks a text that must be accepted, any
        // other value is the line the error has to name.
        const bool refused = c.line != 0;
        EXPECT_EQ(VexaroTest::readFile(mainConf) == c.body, !refused);
        if (refused) {
            EXPECT_EQ(VexaroTest::readFile(mainConf), working);
        }
        // The reader in use and a separate read of the file must give the same server name, so
        // that a restart changes nothing.
        EXPECT_EQ(VexaroTest::serverName(reader), c.serverName);
        EXPECT_EQ(VexaroTest::serverNameOnRestart(centre, mainConf), c.serverName);
        if (!c.notMade.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.notMade));
        }
        if (refused) {
            // The refused text is kept in full beside the file in use, and the one error names the
            // path, the line, the cause and that copy.
            EXPECT_TRUE(VexaroTest::readFile(mainConf + ".received") == c.body);
            EXPECT_EQ(errorCount(), 1);
            EXPECT_TRUE(hasMessage(
                99, LoggerUnit::ERROR,
                path + "|" + std::to_string(c.line) + "|" + c.cause + "|" + path + ".received"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(mainConf + ".received"));
            EXPECT_EQ(errorCount(), 0);
        }
    }

    // The job definitions keep their own rule: placed as they come.
    capture().clear();
    Script s;
    // The same kind of broken text that is refused as main.conf is accepted under this name. The
    // push stands outside a conversation, so the connection closes after this one file.
    push(s, "jobdefs.conf", "this is { not a definition").expectClose();
    const auto r = play(s);
    EXPECT_TRUE(r.passed()) << r.reason << "\n" << r.describe();
    EXPECT_EQ(VexaroTest::readFile(confDir + "Components/jobdefs.conf"), "this is { not a definition");
    EXPECT_EQ(errorCount(), 0);
}

}  // namespace
