// Ping with the laptop tolerance, the distribution poll, the pull of
// distributed files with their placement, and the lock that keeps the three
// conversations apart.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ConfigOnDisk.h"
#include "ConversationFixture.h"
#include "ReceivedMainConf.h"
#include "jobs/Distribution.h"
#include "jobs/DistributionRequests.h"
#include "jobs/Hello.h"
#include "jobs/OfflineSynch.h"
#include "jobs/Ping.h"
#include "jobs/ServerConversations.h"
#include "jobs/StatementTable.h"
#include "logger/handle/LoggerUnit.h"
#include "logger/handle/ParamStream.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"
#include "platform/FileSystem.h"
#include "platform/Sleep.h"
#include "support/Peers.h"
#include "support/TracedChild.h"

using namespace Vexaro;
using VexaroTest::Connection;
using VexaroTest::Dir;
using VexaroTest::Kind;
using VexaroTest::NetMessage;
using VexaroTest::Script;

namespace {

// Runs the client's side of the ping, poll and pull conversations against a scripted server and
// checks the result, the logged messages, the reconfigure calls and the files on disk. A test
// points main.conf at the server's port and queues one script for each expected connection before
// it calls ping, poll or pull. In these tests 0 means success, or a stop before the start, and -1
// means failure. Further tests kill the process just before an acknowledgement and check the table
// that offers the conversations to job definitions.
constexpr int ERR = LoggerUnit::ERROR;
constexpr int CRIT = LoggerUnit::CRITICAL;

// The cast to a signed 32-bit value lets a failure compare as -1, whatever integer type the job
// function returns.
std::int32_t ping() { return static_cast<std::int32_t>(Ping::executePing(nullptr)); }
std::int32_t poll() { return static_cast<std::int32_t>(Distribution::executePollDist(nullptr)); }
std::int32_t pull() { return static_cast<std::int32_t>(Distribution::executePullDist(nullptr)); }

Script pingScript() { return Script().expectWord("PING_REQ_____").sendWord("PING_ACK_____").expectClose(); }

// A file of a pull: the name as the server sends it and the body.
struct Offered {
    std::string name;
    std::string body;
};

// The server's side of a pull: each file offered, received "OK" and
// acknowledged, then the given last word after the next request.
Script pullScript(const std::vector<Offered>& files, const std::string& last = "PULL_REP_END_") {
    Script s;
    s.expectWord("PULL_BEG_REQ_").sendWord("PULL_BEG_ACK_");
    for (const Offered& f : files) {
        s.expectWord("PULL_REP_REQ_").sendWord("PULL_REP_ACK_").sendString(f.name).sendBody(f.body);
        s.expectString("OK").expectWord("FL_ACKNOWLEDZ");
    }
    // The client asks once more after the last file, so even an empty list needs one PULL_REP_REQ_
    // here. Two files make three requests, and the third is answered with the last word; a word
    // other than PULL_REP_END_ breaks off the pull at that point.
    s.expectWord("PULL_REP_REQ_").sendWord(last).expectClose();
    return s;
}

// Runs body in a child process under ptrace and kills the child as it enters
// the system call that would send FL_ACKNOWLEDZ: a crash right before the
// server counts a file delivered. nullopt where processes cannot be traced;
// false when the child ended before it got that far (within 60 s).
std::optional<bool> crashedAtTheAcknowledgement(const std::function<void()>& body) {
    const std::string ack = "FL_ACKNOWLEDZ";
    // The callback returns true to let the child go on and false to stop it at the entry of the
    // call, before a byte has left.
    const auto end = VexaroTest::traceSystemCalls(body, [&](const VexaroTest::SystemCallEntry& call) {
        if (call.number != SYS_sendto && call.number != SYS_write) return true;
        // In both calls argument 1 is the buffer and argument 2 its length. At most 64 bytes are
        // looked at, enough for the 13-byte word and a bound on the copy for large bodies.
        std::string sent(std::min<std::uint64_t>(call.args[2], 64), '\0');
        const iovec local{sent.data(), sent.size()};
        const iovec remote{reinterpret_cast<void*>(call.args[1]), sent.size()};
        // Copies from the child's memory into this process. If that fails the call is let through,
        // and a child that then runs to its end is reported as false.
        if (::process_vm_readv(call.pid, &local, 1, &remote, 1, 0) < 0) return true;
        return sent.find(ack) == std::string::npos;
    });
    // Three outcomes are kept apart: no tracing possible gives no value, a stop at the
    // acknowledgement gives true, and any other end gives false.
    if (end == VexaroTest::TraceEnd::Untraceable) return std::nullopt;
    return end == VexaroTest::TraceEnd::Stopped;
}

// A string or a file body as the server sends it: the size in four bytes, then the bytes.
std::string wireString(const std::string& text) {
    // The size goes out with its highest byte first: "OK" becomes 0, 0, 0, 2, 'O', 'K'. Each cast
    // to char keeps just the low eight bits of the shifted value.
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + text;
}

// Turns a series of pings into short texts that a table can list: run rewrites main.conf for each
// step, pings once and joins the result with the messages and the failure count, as in "failed
// counted 2".
class PingTest : public VexaroTest::ConversationTest {
  protected:
    // What each step sees: F a failed connection, S an answered ping, X a
    // server that accepts and then closes without an answer.
    std::vector<std::string> run(const std::string& steps, const std::string& laptop) {
        const int nobody = closedPort();
        std::vector<std::string> seen;
        for (const char step : steps) {
            // Only S and X queue a script. F connects to a port that refuses, so a script queued
            // for it would stay behind and answer a later step.
            if (step == 'S') server.addScript(pingScript());
            if (step == 'X') server.addScript(Script().expectWord("PING_REQ_____").closeNow());
            writeConfig("127.0.0.1", step == 'F' ? nobody : server.port(), laptop);
            // Drops what earlier steps and the reading of main.conf logged, so the text describes
            // this ping alone.
            capture().clear();
            const std::int32_t result = ping();
            std::string what = result == 0 ? "ok" : "failed";
            for (const NetMessage& m : jobMessages()) {
                what += " " + std::string(m.severity == CRIT ? "CRITICAL " : "ERROR ") + std::to_string(m.id);
            }
            for (const auto& [level, text] : debugLines()) {
                const std::string counting = ": Ping has now failed ";
                if (const auto at = text.find(counting); level == 1 && at != std::string::npos) {
                    // Cuts out the number between the fixed phrase and the next space: from ":
                    // Ping has now failed 2 times" it takes "2". The length given to substr is
                    // that space's position less the start of the number.
                    what += " counted " +
                            text.substr(at + counting.size(),
                                        text.find(' ', at + counting.size()) - at - counting.size());
                }
            }
            seen.push_back(what);
        }
        return seen;
    }
};

// Until the configured count is passed, a laptop's failed connections are only counted. The count
// belongs to the process, not to a single ping, so it carries over from step to step.
TEST_F(PingTest, TheLaptopToleratesAConfiguredNumberOfFailures) {
    struct Case {
        const char* what;
        std::string steps;
        std::string settings;
        std::vector<std::string> seen;
        std::int32_t failures;
    };
    const std::string laptop3 = "laptop(Bool)=true{ offline-warning(Integer)=3{} }";
    // In the first case the answered ping does not clear the count: the next failure reads 3, the
    // fourth passes the limit of 3 and raises CRITICAL 6, which leaves the count at 1, so the last
    // one reads 2. A failed exchange reports ERROR 6 even on a laptop, without a counting line,
    // yet it counts: in the last case the failed connection after it reads 2.
    const Case cases[] = {
        {"laptop, warning after 3",
         "FFSFFF",
         laptop3,
         {"failed counted 1", "failed counted 2", "ok", "failed counted 3", "failed CRITICAL 6",
          "failed counted 2"},
         2},
        {"laptop without a warning count",
         "FF",
         "laptop(Bool)=true{}",
         {"failed CRITICAL 6", "failed CRITICAL 6"},
         1},
        {"no laptop", "FFS", "", {"failed CRITICAL 6", "failed CRITICAL 6", "ok"}, 1},
        {"failed exchanges count too",
         "XXF",
         "",
         {"failed ERROR 6", "failed ERROR 6", "failed CRITICAL 6"},
         1},
        {"laptop counts exchanges silently", "XF", laptop3, {"failed ERROR 6", "failed counted 2"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The count outlives a case, so it has to be cleared or the first failure of a case would
        // not read 1.
        Ping::resetFailures();
        EXPECT_EQ(run(c.steps, c.settings), c.seen);
        EXPECT_EQ(Ping::failures(), c.failures);
    }
}

TEST_F(PingTest, ASuccessfulPingSaysSo) {
    writeConfig("127.0.0.1", server.port());
    server.addScript(pingScript());
    EXPECT_EQ(ping(), 0);
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
    EXPECT_TRUE(logged(5, "executePing-1: Started."));
    EXPECT_TRUE(logged(2, "executePing-1: Pinged server."));
}

// Drives the conversations through a job definition instead of calling them directly, which shows
// that registration connects the statements ping and polldist to the functions.
TEST_F(PingTest, AJobDefinitionRunsTheRegisteredConversations) {
    ServerConversations::registerAll();
    define(R"(Check {
        ping
        polldist
    })");
    writeConfig("127.0.0.1", server.port());
    // The scripts stand in the order of the statements: the first connection must be the ping and
    // the second the poll.
    server.addScript(pingScript());
    server.addScript(Script().expectWord("POL_DST_REQ__").sendWord("POL_DST_ACK__").expectClose());
    EXPECT_EQ(runJob("Check"), 0);
    ASSERT_TRUE(server.waitEnded(2));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
    EXPECT_TRUE(server.record(1).passed()) << server.record(1).describe();
    // A failed conversation ends the run with its result.
    writeConfig("127.0.0.1", closedPort());
    EXPECT_EQ(runJob("Check"), -1);
    // Still the two connections of the first run: the refused one never reached the server, and
    // the poll after the failed ping was not started against it.
    EXPECT_EQ(server.begun(), 2u);
}

// A stop signal counts as success, not failure: each conversation returns 0 without connecting and
// without a debug line.
TEST_F(PingTest, TheStopSignalEndsEveryConversationBeforeItStarts) {
    writeConfig("127.0.0.1", server.port());
    jobStopFlag.store(true);
    // Reading the configuration may have logged lines, and the last check requires that there are
    // none.
    capture().clear();
    EXPECT_EQ(ping(), 0);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(pull(), 0);
    EXPECT_EQ(server.begun(), 0u);
    EXPECT_TRUE(debugLines().empty());
}

// A word that is valid in another conversation and a server that cannot be reached lead to the
// same result: -1 and message 45 without parameters.
TEST_F(PingTest, ThePollAsksForADistribution) {
    server.addScript(Script().expectWord("POL_DST_REQ__").sendWord("POL_DST_ACK__").expectClose());
    server.addScript(Script().expectWord("POL_DST_REQ__").sendWord("PING_ACK_____").expectClose());
    writeConfig("127.0.0.1", server.port());
    EXPECT_EQ(poll(), 0);
    EXPECT_TRUE(logged(2, "executePollDist-1: Distribution initiated."));
    EXPECT_TRUE(jobMessages().empty());
    EXPECT_EQ(poll(), -1);
    EXPECT_EQ(jobMessages(), (std::vector<NetMessage>{{45, ERR, ""}}));
    writeConfig("127.0.0.1", closedPort());
    EXPECT_EQ(poll(), -1);
    // The capture is not cleared in between, so the list holds the failure from before as well as
    // the new one.
    EXPECT_EQ(jobMessages(), (std::vector<NetMessage>{{45, ERR, ""}, {45, ERR, ""}}));
    ASSERT_TRUE(server.waitEnded(2));
    EXPECT_TRUE(server.record(0).passed());
}

// The ping is held open by its script while the pull is started. If the pull did not wait, its
// connection would already be counted when the script looks.
TEST_F(PingTest, APullWaitsForTheConversationThatHoldsTheLock) {
    writeConfig("127.0.0.1", server.port());
    std::atomic<bool> pullStarted{false};
    std::atomic<std::size_t> begunDuringPing{0};
    // The script waits for the puller to run, allows 200 ms more and then notes how many
    // connections have begun. The answer to the ping goes out only after that, so the lock is
    // still held at that moment.
    server.addScript(Script()
                         .expectWord("PING_REQ_____")
                         .call([&](Connection&) {
                             while (!pullStarted.load()) Platform::sleepMillis(5);
                             // Give the pull time to get in, if nothing kept it out.
                             Platform::sleepMillis(200);
                             begunDuringPing = server.begun();
                         })
                         .sendWord("PING_ACK_____")
                         .expectClose());
    server.addScript(pullScript({}));
    // No conversation here returns -2, so a thread that never stored its result is noticed.
    std::int32_t pingResult = -2;
    std::thread pinger([&] { pingResult = ping(); });
    // The ping must have connected before the pull starts; otherwise the pull could take the lock
    // first and run into the ping's script.
    ASSERT_TRUE(VexaroTest::eventually([&] { return server.begun() == 1; }));
    std::int32_t pullResult = -2;
    std::thread puller([&] {
        // Set before the call, because pull itself blocks on the lock: set after it, the ping's
        // script would wait for the flag and the pull for the ping.
        pullStarted = true;
        pullResult = pull();
    });
    pinger.join();
    puller.join();
    EXPECT_EQ(pingResult, 0);
    EXPECT_EQ(pullResult, 0);
    EXPECT_EQ(begunDuringPing.load(), 1u);
    ASSERT_TRUE(server.waitEnded(2));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
    EXPECT_TRUE(server.record(1).passed()) << server.record(1).describe();
}

// Every test starts with main.conf pointing at the running server; one that needs an unreachable
// server writes the file again.
class PullTest : public VexaroTest::ConversationTest {
  protected:
    void SetUp() override { writeConfig("127.0.0.1", server.port()); }
};

// The client reconfigures for configuration files that arrived, not for the pull as such, so an
// empty one succeeds without a call.
TEST_F(PullTest, AnEmptyDistributionNeedsNoReconfiguration) {
    server.addScript(pullScript({}));
    EXPECT_EQ(pull(), 0);
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
    EXPECT_TRUE(hooks->calls().empty());
    EXPECT_TRUE(logged(2, "executePullDist-1: Distribution initiated."));
}

TEST_F(PullTest, FilesArePlacedAndConfigurationFilesReconfigureOnce) {
    // The names take one rule each: jobdefs.conf and a bare .xml move into Components, a library
    // goes to bin with a suffix, a name with a directory stays there, and other files stay at the
    // top.
    server.addScript(pullScript({{"jobdefs.conf", "definitions"},
                                 {"tool.dll", "library"},
                                 {"apps.xml", "applications"},
                                 {"Components\\own.xml", "in place"},
                                 {"notes.txt", "text"}}));
    EXPECT_EQ(pull(), 0);
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
    EXPECT_EQ(VexaroTest::readFile(conf + "Components/jobdefs.conf"), "definitions");
    EXPECT_EQ(VexaroTest::readFile(bin + "tool.dll_unchecked"), "library");
    EXPECT_EQ(VexaroTest::readFile(conf + "Components/apps.xml"), "applications");
    EXPECT_EQ(VexaroTest::readFile(conf + "Components/own.xml"), "in place");
    EXPECT_EQ(VexaroTest::readFile(conf + "notes.txt"), "text");
    // A file is first received under its own name in the configuration directory and then moved;
    // nothing may remain at the first place.
    EXPECT_FALSE(std::filesystem::exists(conf + "jobdefs.conf"));
    EXPECT_FALSE(std::filesystem::exists(conf + "tool.dll"));
    // Three of the five files are configuration files, yet there is one call with one flag: the
    // reconfigure comes after the whole pull, not after each file.
    EXPECT_EQ(hooks->calls(), std::vector<int>{CoreHooks::RECONFIGURE_JOBS});
    EXPECT_TRUE(logged(1, "Received file \"tool.dll\" from the server"));
    EXPECT_TRUE(logged(1, "Received distfile \"tool.dll\""));
    EXPECT_TRUE(jobMessages().empty());
}

// Placement and the reconfigure compare differently: b.XML still lands in Components like a
// lower-case .xml, but neither it nor a.CONF causes a reconfigure.
TEST_F(PullTest, OnlyExactConfigurationExtensionsReconfigure) {
    server.addScript(pullScript({{"a.CONF", "upper"}, {"a.txt", "text"}, {"b.XML", "upper xml"}}));
    EXPECT_EQ(pull(), 0);
    EXPECT_TRUE(hooks->calls().empty());
    EXPECT_EQ(VexaroTest::readFile(conf + "a.CONF"), "upper");
    EXPECT_EQ(VexaroTest::readFile(conf + "Components/b.XML"), "upper xml");
}

// A configuration file whose name also exists in the current directory is stored with ".tmp"
// added. The reconfigure still happens, although the stored name no longer ends in .conf.
TEST_F(PullTest, AConfigurationFileBesideTheProcessArrivesUnderATemporaryName) {
    const std::string before = std::filesystem::current_path();
    std::filesystem::create_directories(dir / "cwd");
    std::filesystem::current_path(dir / "cwd");
    VexaroTest::writeFile(dir / "cwd/main.conf", "the process's own");
    server.addScript(pullScript({{"main.conf", "distributed"}}));
    const std::int32_t result = pull();
    // The working directory belongs to the whole process, so it is restored before the first
    // check, and a failed check cannot leave later tests in a directory that is about to vanish.
    std::filesystem::current_path(before);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(VexaroTest::readFile(conf + "main.conf.tmp"), "distributed");
    EXPECT_EQ(VexaroTest::readFile(dir / "cwd/main.conf"), "the process's own");
    EXPECT_EQ(hooks->calls(), std::vector<int>{CoreHooks::RECONFIGURE_JOBS});
    EXPECT_TRUE(logged(1, "Received distfile \"main.conf.tmp\""));
}

// The file the reader loads, pulled: the reconfigure after the pull reads it
// again, and only a file a load takes whole, that holds what the start and
// the conversations need, replaces it.
TEST_F(PullTest, APulledMainConfReplacesTheOneInUseOnlyWhenItParsesWholeAndHoldsWhatIsNeeded) {
    const VexaroTest::ReceivedDirectories dirs{dir / "", bin, conf, dir / "log/", temp, dir / "data/"};
    VexaroTest::writeFile(dir / "plain", "a regular file");
    std::filesystem::create_directories(dir / "otherdata");
    const int port = server.port();
    const std::string working = VexaroTest::wholeMainConf(dirs, "127.0.0.1", port, 0);
    std::vector<VexaroTest::ReceivedRow> rows = {
        {"a syntax error", "this is { not a configuration", 1, "Missing '('.", "127.0.0.1", ""},
        // Ends inside the server's name: its quote takes the rest of the file.
        {"cut short", working.substr(0, working.find("127.0.0.1") + 9), 13,
         "The file ends inside the entry \"server-name\", before its '{'.", "127.0.0.1", ""},
    };
    for (auto& row : VexaroTest::receivedRows(dirs, port, 0)) rows.push_back(std::move(row));
    // One counter serves three checks: how many scripts must have ended, which record is the
    // latest (one less), and how many reconfigures there are in total.
    std::size_t pulls = 0;
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        VexaroTest::writeFile(mainConf(), working);
        reader->load(mainConf());
        std::filesystem::remove(mainConf() + ".received");
        capture().clear();
        server.addScript(pullScript({{"main.conf", c.body}}));
        // Refusing the text does not fail the pull: the file was transferred and acknowledged, so
        // the result is 0 and the refusal shows only in the message.
        EXPECT_EQ(pull(), 0);
        ASSERT_TRUE(server.waitEnded(++pulls));
        EXPECT_TRUE(server.record(pulls - 1).passed()) << server.record(pulls - 1).describe();
        // The reconfigure runs all the same.
        EXPECT_EQ(hooks->calls(), std::vector<int>(pulls, CoreHooks::RECONFIGURE_JOBS));

        const bool refused = c.line != 0;
        // Comparing two truth values covers both directions: the pushed-in text is on disk exactly
        // when the row is accepted.
        EXPECT_EQ(VexaroTest::readFile(mainConf()) == c.body, !refused);
        if (refused) {
            EXPECT_EQ(VexaroTest::readFile(mainConf()), working);
        }
        // The name in the reader must match what a later start would read from the disk, for
        // accepted and refused rows alike.
        EXPECT_EQ(VexaroTest::serverName(reader), c.serverName);
        EXPECT_EQ(VexaroTest::serverNameOnRestart(centre, mainConf()), c.serverName);
        if (!c.notMade.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.notMade));
        }
        if (refused) {
            EXPECT_TRUE(VexaroTest::readFile(mainConf() + ".received") == c.body);
            EXPECT_EQ(jobMessages(),
                      (std::vector<NetMessage>{{99, ERR,
                                                mainConf() + "|" + std::to_string(c.line) + "|" + c.cause +
                                                    "|" + mainConf() + ".received"}}));
        } else {
            EXPECT_FALSE(std::filesystem::exists(mainConf() + ".received"));
            EXPECT_TRUE(jobMessages().empty());
        }
    }
}

TEST_F(PullTest, APlacementAPowerCutMayUndoIsAnErrorAndStillAcknowledged) {
    // Makes the sync of the directory Components fail with an I/O error while the others succeed.
    // The check uses the last part of the path, which would be empty if the path ended in a slash.
    Platform::FileSystem::ScopedDirectorySync failing([](const std::string& directory) {
        return std::filesystem::path(directory).filename() == "Components" ? EIO : 0;
    });
    server.addScript(pullScript({{"apps.xml", "applications"}, {"tool.dll", "library"}}));
    // The file is in place and readable, so the server gets its acknowledgement and the pull goes
    // on to the library. Only the durability of the move is in doubt, which message 40 reports
    // with the source, the target and the reason.
    EXPECT_EQ(pull(), 0);
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
    EXPECT_EQ(VexaroTest::readFile(conf + "Components/apps.xml"), "applications");
    EXPECT_EQ(VexaroTest::readFile(bin + "tool.dll_unchecked"), "library");
    EXPECT_EQ(jobMessages(),
              (std::vector<NetMessage>{
                  {40, ERR, conf + "apps.xml|" + conf + "Components/apps.xml|" + "Input/output error"}}));
}

// Files acknowledged before the wrong word stay where they were placed, but the pull as a whole
// failed, so there is no reconfigure although two of them are configuration files.
TEST_F(PullTest, AWrongWordEndsThePullWithoutReconfiguration) {
    server.addScript(pullScript({{"one.conf", "1"}, {"two.xml", "2"}, {"three.dll", "3"}}, "PING_ACK_____"));
    EXPECT_EQ(pull(), -1);
    EXPECT_EQ(jobMessages(), (std::vector<NetMessage>{{72, ERR, "BAD PROTOCOL"}}));
    EXPECT_EQ(VexaroTest::readFile(conf + "one.conf"), "1");
    EXPECT_EQ(VexaroTest::readFile(conf + "Components/two.xml"), "2");
    EXPECT_EQ(VexaroTest::readFile(bin + "three.dll_unchecked"), "3");
    EXPECT_TRUE(hooks->calls().empty());
}

// A pull treats a refused name differently from a push: the server sends the body without waiting
// for a verdict, so the client reads it all, answers "ERROR" and ends the pull.
TEST_F(PullTest, RefusedNamesAreDrainedAnsweredAndEndThePull) {
    // The length 9 keeps the zero byte inside "nul\0.conf"; the literal alone would give "nul",
    // which is not the name to be tested.
    const std::string names[] = {
        "..\\x.conf", "a/../b.conf", std::string("nul\0.conf", 9), "", std::string(10 * 1024, 'n'), "x?.xml",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 20));
        // Connections add up over the rounds, so the count before the pull is the index of the
        // record this round will get.
        const std::size_t index = server.begun();
        // A good file comes first, to show that a later refusal does not take it back. The 100000
        // bytes behind the refused name must be read: closing a TCP connection with unread data
        // can reset it and cost the server the "ERROR".
        server.addScript(Script()
                             .expectWord("PULL_BEG_REQ_")
                             .sendWord("PULL_BEG_ACK_")
                             .expectWord("PULL_REP_REQ_")
                             .sendWord("PULL_REP_ACK_")
                             .sendString("kept.conf")
                             .sendBody("first")
                             .expectString("OK")
                             .expectWord("FL_ACKNOWLEDZ")
                             .expectWord("PULL_REP_REQ_")
                             .sendWord("PULL_REP_ACK_")
                             .sendString(name)
                             .sendBody(std::string(100000, 'b'))
                             .expectString("ERROR")
                             .expectClose());
        capture().clear();
        EXPECT_EQ(pull(), -1);
        ASSERT_TRUE(server.waitEnded(index + 1));
        EXPECT_TRUE(server.record(index).passed()) << server.record(index).describe();
        // A name of megabytes is logged cut, with its length.
        const std::string logged = name.size() <= ParamStream::MAX_TEXT_LENGTH
                                       ? name
                                       : name.substr(0, ParamStream::MAX_TEXT_LENGTH) + " [... " +
                                             std::to_string(name.size()) + " bytes]";
        // Two messages are expected in this order: 11 names the refused file, and 72 reports that
        // it ended the pull.
        EXPECT_EQ(jobMessages(), (std::vector<NetMessage>{{11, ERR, logged}, {72, ERR, "BAD PROTOCOL"}}));
        EXPECT_EQ(VexaroTest::readFile(conf + "kept.conf"), "first");
    }
    // kept.conf arrived in every round, yet a pull that fails does not reconfigure.
    EXPECT_TRUE(hooks->calls().empty());
    // Nothing was written beside the configuration directory.
    const std::vector<std::string> expected = {"bin", "conf", "registry", "run", "syslog.sock", "temp"};
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_NE(std::find(expected.begin(), expected.end(), entry.path().filename().string()),
                  expected.end())
            << entry.path();
    }
}

TEST_F(PullTest, AnAbsoluteNameLandsInsideTheConfigurationDirectory) {
    // An absolute path of the test's own, so that a fault writes nowhere else.
    const std::string absolute = dir / "outside/x.txt";
    // The leading slash is dropped and the rest is appended, so "/a/outside/x.txt" becomes
    // "a/outside/x.txt" below the configuration directory.
    const std::string inside = conf + absolute.substr(1);
    // The parent directories are made in advance, so the test depends only on where the name leads
    // and not on whether the client creates directories.
    std::filesystem::create_directories(std::filesystem::path(inside).parent_path());
    server.addScript(pullScript({{absolute, "contained"}}));
    EXPECT_EQ(pull(), 0);
    EXPECT_EQ(VexaroTest::readFile(inside), "contained");
    EXPECT_FALSE(std::filesystem::exists(dir / "outside"));
}

// Announces 1000 bytes and sends 11 before it closes, which breaks the connection in the middle of
// a body.
TEST_F(PullTest, ALostConnectionInTheLoopReportsItsCode) {
    server.addScript(Script()
                         .expectWord("PULL_BEG_REQ_")
                         .sendWord("PULL_BEG_ACK_")
                         .expectWord("PULL_REP_REQ_")
                         .sendWord("PULL_REP_ACK_")
                         .sendString("cut.conf")
                         .sendScalar(1000)
                         .sendRaw("only a part")
                         .closeNow());
    EXPECT_EQ(pull(), -1);
    const std::vector<NetMessage> got = jobMessages();
    // Other messages may come before the one for the pull, so only the last is compared; taking it
    // from an empty list would be undefined.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (NetMessage{72, ERR, "3.6"}));
    // The partial body must not appear under the final name.
    EXPECT_FALSE(std::filesystem::exists(conf + "cut.conf"));
    EXPECT_TRUE(hooks->calls().empty());
}

// A refused start and an unreachable server both give message 71, while failures after
// PULL_BEG_ACK_ give 72, so the number tells whether the loop was reached.
TEST_F(PullTest, FailuresBeforeTheLoop) {
    server.addScript(Script().expectWord("PULL_BEG_REQ_").sendWord("PULL_REP_END_").expectClose());
    EXPECT_EQ(pull(), -1);
    EXPECT_EQ(jobMessages(), (std::vector<NetMessage>{{71, ERR, ""}}));
    writeConfig("127.0.0.1", closedPort());
    EXPECT_EQ(pull(), -1);
    EXPECT_EQ(jobMessages(), (std::vector<NetMessage>{{71, ERR, ""}, {71, ERR, ""}}));
}

// The same fixture under a suite name of its own, by which these tests can be selected or left
// out.
class DistributionCrashTest : public PullTest {};

// A crash right before the acknowledgement finds the file where it belongs,
// pulled or pushed: a file the server counts delivered is never left unplaced.
TEST_F(DistributionCrashTest, AFileIsPlacedBeforeTheServerCountsItDelivered) {
    struct Case {
        const char* what;  // also the body
        bool pushed;
        std::string name;
        std::string placed;
    };
    const Case cases[] = {
        {"pulled definitions", false, "jobdefs.conf", conf + "Components/jobdefs.conf"},
        {"pulled library", false, "tool.dll", bin + "tool.dll_unchecked"},
        {"pushed definitions", true, "jobdefs.conf", conf + "Components/jobdefs.conf"},
        {"pushed view", true, "view.xml", conf + "Components/view.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<bool> crashed;
        if (c.pushed) {
            // The push handler runs on a connected socket pair, without a listener. Name and body
            // are written before it starts and wait in the socket's buffer, so no second thread
            // has to feed it. The request word itself is passed as an argument.
            SocketHandle socket;
            VexaroTest::PeerEnd peer;
            VexaroTest::connectPair(socket, peer);
            peer.write(wireString(c.name) + wireString(c.what));
            Protocol protocol(&socket);
            crashed = crashedAtTheAcknowledgement(
                [&] { DistributionRequests::handleDistReplace(&protocol, "DIST_REP_REQ_", "server"); });
            // The child had its own copy of this socket and is dead by now. The copy in this
            // process must close too, or the peer would never see the end of the stream.
            socket.close();
            // The body was answered; the acknowledgement never left.
            if (crashed) {
                EXPECT_EQ(peer.readToEnd(), "DIST_REP_ACK_" + wireString("OK"));
            }
        } else {
            const std::size_t index = server.begun();
            server.addScript(pullScript({{c.name, c.what}}));
            crashed = crashedAtTheAcknowledgement([] { pull(); });
            // Asks whether there is a result, not whether it is true: false would also enter here,
            // and the later check on the value reports it.
            if (crashed) {
                // The server runs in this process and survives the child; its script ends when the
                // connection breaks. The record is compared by its words, since a script cut off
                // there is not expected to pass.
                ASSERT_TRUE(server.waitEnded(index + 1));
                const VexaroTest::Record r = server.record(index);
                EXPECT_EQ(r.values(Dir::In, Kind::String), std::vector<std::string>{"OK"});
                // The second request was for the file, and no FL_ACKNOWLEDZ follows it, so the
                // server has not counted the file as delivered although "OK" arrived.
                EXPECT_EQ(r.values(Dir::In, Kind::Word),
                          (std::vector<std::string>{"PULL_BEG_REQ_", "PULL_REP_REQ_"}));
            }
        }
        if (!crashed) GTEST_SKIP() << "processes cannot be traced here";
        EXPECT_TRUE(*crashed);
        EXPECT_EQ(VexaroTest::readFile(c.placed), c.what);
        // The move out of the receiving place was complete as well: the file lies only where it
        // belongs.
        EXPECT_FALSE(std::filesystem::exists(conf + c.name));
    }
}

TEST(ServerConversationsTest, RegisteredByCodeAndOfferedByName) {
    // The statement table is shared by the whole process, so it is emptied first, to show that
    // registerAll fills it, and again afterwards, to leave nothing to later tests.
    StatementTable::clear();
    ServerConversations::registerAll();
    for (const int code : {12, 13, 14, 15, 16}) EXPECT_NE(StatementTable::jobFunction(code), nullptr) << code;
    StatementTable::clear();
    // Called after the table was emptied, which shows that the list by name does not depend on the
    // registration.
    const auto builtIns = ServerConversations::builtIns();
    EXPECT_EQ(builtIns.at("hello"), &Hello::executeHelloServer);
    EXPECT_EQ(builtIns.at("ping"), &Ping::executePing);
    EXPECT_EQ(builtIns.at("PollDist"), &Distribution::executePollDist);
    EXPECT_EQ(builtIns.at("PullDist"), &Distribution::executePullDist);
    EXPECT_EQ(builtIns.at("OfflineSynch"), &OfflineSynch::executeSynch);
    // The lookups above would not notice an additional entry; the size does, so a new conversation
    // has to be added here too.
    EXPECT_EQ(builtIns.size(), 5u);
}

}  // namespace
