// The Core's mailslot: commands with their replies and prefix rules, sibling
// log lines, dump replies, the pending slot, and the status check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "CoreFixture.h"
#include "common/IPCClient.h"
#include "common/MailSlot.h"
#include "common/Monopoly.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LogRecord.h"
#include "network/CoreHooks.h"
#include "network/ListenerStatusCheck.h"
#include "platform/MailslotSender.h"
#include "platform/ServiceStop.h"
#include "platform/Socket.h"
#include "support/FakeSyslogDaemon.h"

using namespace Vexaro;
using namespace VexaroTest;

namespace {

const char* const PEER = "CoreTestPeer";

class CoreCommandsTest : public CoreFixture {
  protected:
    void SetUp() override { ASSERT_NO_THROW(startCore()); }

    // Sends a command from the peer and lets one monitor step run it.
    int run(const std::string& command, const std::string& from = PEER) {
        EXPECT_TRUE(sendToCore("COMMAND", "", command, from));
        EXPECT_TRUE(eventually([&] { return Core::pendingCommand() == command; })) << command;
        EXPECT_EQ(Core::pendingSender(), from);
        const int result = core->monitor();
        EXPECT_EQ(Core::pendingCommand(), "") << "the slot is freed after the command ran";
        return result;
    }
};

TEST_F(CoreCommandsTest, CommandsAnswerTheirSender) {
    MailSlot peer(IPC::RECEIVER, PEER);
    const struct {
        const char* command;
        const char* logLine;
        const char* replyId;
        const char* reply;
    } cases[] = {
        {"GETVERSION", "IPC: Received order to stat version.", "VERSION", "5.5.1"},
        {"GETCRON", "IPC: Received order to send cron tab.", "CRON", nullptr},
        {"GETSTATUS", "IPC: Received order to perform status check.", "STATUS", "OK"},
        {"GETSTATUSNOW", "IPC: Received order to perform status check.", "STATUS", "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(run(c.command), Core::GO_ON);
        const std::vector<std::string> fields = receiveLine(peer);
        ASSERT_EQ(fields.size(), 5u);
        EXPECT_EQ(fields[0], "Vexaro");
        EXPECT_EQ(fields[1], "REPLY");
        EXPECT_EQ(fields[2], c.replyId);
        if (c.reply != nullptr) {
            EXPECT_EQ(fields[3], c.reply);
        }
        EXPECT_EQ(fields[4], "Vexaro_Core");
        EXPECT_TRUE(logHasInOrder({std::string("Received command \"") + c.command + "\".", c.logLine}));
    }
    EXPECT_TRUE(logHas("IPC to CoreTestPeer: Sent version (5.5.1)."));
    EXPECT_TRUE(logHas("IPC to CoreTestPeer: Sent cron tab:"));
}

TEST_F(CoreCommandsTest, CommandsWithoutAReply) {
    const struct {
        const char* command;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"getstatus", Core::GO_ON, {"Received unknown order \"getstatus\". Ignoring it."}},
        {"STARTCRON", Core::GO_ON, {"Received unknown order \"STARTCRON\". Ignoring it."}},
        {"GETSTATU", Core::GO_ON, {"Received unknown order \"GETSTATU\". Ignoring it."}},
        {"STARTCRONX",
         Core::GO_ON,
         {"IPC: Received order to start cron job no 0.",
          "IPC: Unable to start job, because the number is invalid."}},
        {"STARTCRON  -7x",
         Core::GO_ON,
         {"IPC: Received order to start cron job no -7.",
          "IPC: Unable to start job, because the number is invalid."}},
        {"STARTCRON99999999999",
         Core::GO_ON,
         {"IPC: Received order to start cron job no 99999999999.",
          "IPC: Unable to start job, because the number is invalid."}},
        {"REFRESHCRON", Core::GO_ON, {"IPC: Received order to refresh cron tab."}},
        {"RESTART", Core::RESTART, {"IPC: Received order to restart.", "Was signaled to restart."}},
        {"DIE", Core::QUIT, {"IPC: Received order to die.", "(1.00.19)", "(1.00.20)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(run(c.command), c.result);
        std::vector<std::string> lines = {std::string("Received command \"") + c.command + "\"."};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        const std::string text = log();
        std::size_t at = text.rfind(lines.front());
        for (const std::string& l : lines) {
            at = text.find(l, at);
            ASSERT_NE(at, std::string::npos) << l << "\n" << text;
        }
        Core::restartRequested = false;
        // DIE is the service's stop; a restart is none.
        EXPECT_EQ(Platform::ServiceStop::requested(), std::string(c.command) == "DIE");
    }
    ASSERT_TRUE(Platform::ServiceStop::current());
    EXPECT_EQ(Platform::ServiceStop::current()->cause, "DIE");
    // DIE left the quit flag cleared for the next step.
    EXPECT_EQ(core->monitor(), Core::GO_ON);
}

TEST_F(CoreCommandsTest, ReconfigRunsTheSiblingsAgainAndTellsTheCollectors) {
    MailSlot progMeter(IPC::RECEIVER, "Vexaro_ProgMeter");
    // One flag alone leaves the collectors alone.
    for (const std::uint8_t flags : {Core::CONFIGURE_LOGGER, Core::CONFIGURE_CRON}) {
        EXPECT_TRUE(Core::configure(flags));
    }
    EXPECT_FALSE(logHas("Core: Signalling"));
    const int buildsBefore = countOf(readFile(dir / "builder.runs"), "pid=");
    EXPECT_EQ(run("RECONFIG"), Core::GO_ON);
    EXPECT_EQ(countOf(readFile(dir / "builder.runs"), "pid="), buildsBefore + 1);
    const std::vector<std::string> told = receiveLine(progMeter);
    EXPECT_EQ(told, (std::vector<std::string>{"Vexaro", "COMMAND", "", "RECONFIG", "Vexaro_Core"}));
    // HostPerf does not run: its failure is logged and the reconfiguration goes on.
    EXPECT_TRUE(logHasInOrder({"IPC: Received order to reconfigure.",
                               "Core: Signalling Vexaro_ProgMeter to reconfigure.",
                               "Core: Signalling Vexaro_HostPerf to reconfigure.",
                               "Core: IPC: ", "Core: Finished (re)configuring."}));
}

TEST_F(CoreCommandsTest, AReplyNeverGoesAnywhereButAMailslot) {
    const std::string outside = dir / "outside";
    for (const std::string& from : {std::string(""), std::string("../../outside"), dir / "outside"}) {
        SCOPED_TRACE(from);
        EXPECT_EQ(run("GETVERSION", from), Core::GO_ON);
        EXPECT_TRUE(logHasInOrder({"IPC: Received order to stat version.", "Not a mailslot name"}));
    }
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_FALSE(logHas("Sent version"));
}

TEST_F(CoreCommandsTest, SiblingLinesGoToTheLogAndDumpRepliesSetTheirFlags) {
    LogRecord record;
    record.kind = LogRecord::KIND_DEBUG;
    record.sourceId = 7;
    record.module = 6;
    record.debugLevel = 1;
    record.text = "a line of the sibling";
    std::string line;
    LogCommons::serialize(record, line);
    ASSERT_TRUE(sendToCore("LOGMSG", "", line, "Vexaro_HostPerf"));
    EXPECT_TRUE(eventually([&] { return logHas("a line of the sibling"); }));

    const struct {
        const char* id;
        std::atomic<bool>& flag;
    } dumps[] = {{"PROGMETERDUMP", CoreHooks::progMeterDumped},
                 {"HOSTPERFDUMP", CoreHooks::hostPerfDumped},
                 {"RECORDERDUMP", CoreHooks::recorderDumped}};
    for (const auto& d : dumps) {
        SCOPED_TRACE(d.id);
        EXPECT_FALSE(d.flag);
        ASSERT_TRUE(sendToCore("REPLY", d.id, "", "Vexaro_HostPerf"));
        EXPECT_TRUE(eventually([&] { return d.flag.load(); }));
    }
    // The self-test line only marks the IPC server alive; it never takes the slot.
    Core::ipcAlive = false;
    ASSERT_TRUE(sendToCore("COMMAND", "", "IPC_STATUS_OK", PEER));
    EXPECT_TRUE(eventually([] { return Core::ipcAlive.load(); }));
    EXPECT_EQ(Core::pendingCommand(), "");
    // Unknown types and ids change nothing.
    ASSERT_TRUE(sendToCore("NOTATYPE", "", "DIE", PEER));
    ASSERT_TRUE(sendToCore("REPLY", "OTHERDUMP", "", PEER));
    ASSERT_TRUE(sendToCore("COMMAND", "", "GETVERSION", PEER));
    EXPECT_TRUE(eventually([] { return Core::pendingCommand() == "GETVERSION"; }));
}

TEST_F(CoreCommandsTest, ASecondCommandWaitsForTheFirstToRun) {
    MailSlot peer(IPC::RECEIVER, PEER);
    ASSERT_TRUE(sendToCore("COMMAND", "", "GETVERSION", PEER));
    ASSERT_TRUE(sendToCore("COMMAND", "", "GETCRON", "CoreTestOther"));
    ASSERT_TRUE(eventually([] { return Core::pendingCommand() == "GETVERSION"; }));
    EXPECT_EQ(Core::pendingSender(), PEER);
    EXPECT_EQ(core->monitor(), Core::GO_ON);
    EXPECT_EQ(receiveLine(peer)[2], "VERSION");
    // Now the waiting callback takes the slot, with its own sender.
    ASSERT_TRUE(eventually([] { return Core::pendingCommand() == "GETCRON"; }));
    EXPECT_EQ(Core::pendingSender(), "CoreTestOther");
    EXPECT_EQ(core->monitor(), Core::GO_ON);
}

TEST_F(CoreCommandsTest, StatusCheckFindsAllThreeAlive) {
    // The check connects once: the listener thread must have bound its port.
    ASSERT_TRUE(VexaroTest::eventually([&] { return logHas("Listening for connections"); }));
    EXPECT_EQ(core->statusCheck(), 3);
    EXPECT_TRUE(Core::evaluateStatus(3));
    EXPECT_TRUE(logHasInOrder(
        {"StatusCheck: Performing status check...", "StatusCheck: The Cron thread is functioning properly.",
         "StatusCheck: The IPCServer thread is functioning properly.",
         "StatusCheck: The Network Listener thread is functioning properly.", "Core status: OK."}));
}

TEST_F(CoreCommandsTest, StatusCheckWaitsFortySecondsForADeadThreadThenFails) {
    // The check connects once: the listener thread must have bound its port.
    ASSERT_TRUE(VexaroTest::eventually([&] { return logHas("Listening for connections"); }));
    Core::cron->stop(false, true);
    struct Restore {
        FastThreadClock& clock;
        ~Restore() { clock.fastForward({}, 0); }
    } restore{clock};
    // Each of the check's waits passes at once, but only after the two live
    // threads have shown themselves in real time.
    clock.fastForward([] { return Core::ipcAlive.load() && Core::listenerAlive.load(); });
    const std::int64_t began = clock.monotonicMillis();
    EXPECT_EQ(core->statusCheck(), 2);
    // The whole check on the test clock, its tries included: its 40 s.
    EXPECT_EQ(clock.monotonicMillis() - began, 40000);
    clock.fastForward({}, 0);
    EXPECT_FALSE(Core::evaluateStatus(2));
    EXPECT_TRUE(logHasInOrder({"StatusCheck: The Cron thread is not functioning properly.",
                               "StatusCheck: The IPCServer thread is functioning properly.",
                               "StatusCheck: The Network Listener thread is functioning properly.",
                               "Core status: FAIL."}));
    EXPECT_EQ(core->monitor(), Core::RESTART);
    EXPECT_TRUE(logHas("The main cron loop has died."));
}

// Another program holds the machine-wide writer lock of the mailslots: each
// self-test waits for it and fails, and is sent again. The check still ends
// within its 40 s on the test clock, every wait for the lock included; the
// service's stop, coming during such a wait, ends it at the wait's next look,
// without a verdict, and the wait says that the stop ended it.
TEST_F(CoreCommandsTest, AStatusCheckWithTheWriterLockHeldElsewhereKeepsItsTime) {
    ASSERT_TRUE(VexaroTest::eventually([&] { return logHas("Listening for connections"); }));
    Monopoly writers("Vexaro_MailSlot");
    ASSERT_TRUE(writers.enforce());
    // The listener is asked only after the first self-test has waited.
    std::atomic<int> listenerTries{0};
    ListenerStatusCheck::setPortChoice([&](int n, std::uint16_t port) {
        listenerTries = n;
        return port;
    });
    struct Restore {
        FastThreadClock& clock;
        ~Restore() {
            ListenerStatusCheck::setPortChoice({});
            clock.fastForward({}, 0);
        }
    } restore{clock};
    const struct {
        const char* name;
        std::int64_t stopAfter;  // on the test clock, from the check's start; < 0: no stop
        std::int64_t took;       // the check's whole time on the test clock, at most
    } cases[] = {
        {"no stop", -1, 40000},
        // Inside the fifth self-test's wait for the lock.
        {"a stop while a self-test waits for the lock", 9005, 9005 + MailSlot::LOCK_POLL_MS},
    };
    // The stop comes at its moment on the test clock, looked for at every ask.
    std::int64_t began = 0;
    std::int64_t stopAfter = -1;
    const Platform::ServiceStop::Poll stopAt(
        [&] {
            return std::string(stopAfter >= 0 && clock.monotonicMillis() - began >= stopAfter ? "SIGTERM" : "");
        },
        0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = log();
        // Each wait passes at once once the two threads that can answer have.
        listenerTries = 0;
        clock.fastForward([&] {
            return Core::cronAlive.load() && (listenerTries.load() == 0 || Core::listenerAlive.load());
        });
        began = clock.monotonicMillis();
        stopAfter = c.stopAfter;
        const int count = core->statusCheck();
        const std::int64_t took = clock.monotonicMillis() - began;
        clock.fastForward({}, 0);
        const bool stopped = Platform::ServiceStop::requested();
        stopAfter = -1;
        Platform::ServiceStop::resetForTests();
        const std::string lines = log().substr(before.size());
        EXPECT_NE(lines.find("The lock \"Vexaro_MailSlot\" was not obtained in time."), std::string::npos);
        if (c.stopAfter < 0) {
            EXPECT_EQ(count, 2);
            EXPECT_EQ(took, c.took);
            EXPECT_FALSE(stopped);
            EXPECT_EQ(core->silentThreads(), "the IPCServer thread");
            EXPECT_NE(lines.find("StatusCheck: The IPCServer thread is not functioning properly."),
                      std::string::npos);
        } else {
            EXPECT_GE(took, c.stopAfter);
            EXPECT_LE(took, c.took);
            EXPECT_TRUE(stopped);
            EXPECT_TRUE(logHasInOrder(
                {"The lock \"Vexaro_MailSlot\" was not obtained: the service is stopping.",
                 "StatusCheck: Given up: the service is stopping."}));
            EXPECT_EQ(lines.find("functioning properly."), std::string::npos) << lines;
        }
    }
}

// GETSTATUS while the service stops: the check ends at once and its asker
// gets no answer, neither OK nor a FAIL that no failure caused.
TEST_F(CoreCommandsTest, AStatusCheckAskedWhileTheServiceStopsAnswersNothing) {
    MailSlot peer(IPC::RECEIVER, PEER);
    Platform::ServiceStop::request("SIGTERM");
    EXPECT_EQ(run("GETSTATUS"), Core::GO_ON);
    // Sent after where the status answer would have gone: it arrives first.
    EXPECT_EQ(run("GETVERSION"), Core::GO_ON);
    EXPECT_EQ(receiveLine(peer)[2], "VERSION");
    EXPECT_TRUE(logHasInOrder({"IPC: Received order to perform status check.",
                               "StatusCheck: Given up: the service is stopping.",
                               "IPC: Received order to stat version."}));
    EXPECT_FALSE(logHas("Core status:"));
}

// A command that still finds the slot taken after its ten waits is dropped,
// and says so once: its word and its sender. The service's stop ends the wait
// at once (no monitor step would run the command), and the line says that.
TEST_F(CoreCommandsTest, ACommandDroppedAfterItsWaitIsSaidOnce) {
    MailSlot peer(IPC::RECEIVER, PEER);
    ASSERT_TRUE(sendToCore("COMMAND", "", "GETVERSION", PEER));
    ASSERT_TRUE(eventually([] { return Core::pendingCommand() == "GETVERSION"; }));
    const std::string dropped = "The command \"GETCRON\" from \"CoreTestOther\" was dropped";
    const struct {
        const char* name;
        std::int64_t stopAfter;  // ms of the waits; < 0: no stop
        std::int64_t slept;      // at most, and at least when there is no stop
        const char* said;
        const char* level;
    } cases[] = {
        {"the command before it still runs", -1, 10000, ": the command before it still ran after 10 s.",
         "WARNING  "},
        // Within the one-second wait the stop came in.
        {"the service stops meanwhile", 2500, 3000, ": the service is stopping.", "debug-1  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(install + "Log/VexaroDebug.log");
        Platform::ServiceStop::resetForTests();
        // The callback's one-second waits pass at once on this thread; the
        // stop comes as the wait passes its moment.
        const std::int64_t sleptBefore = clock.slept();
        clock.fastForward(
            [&] {
                if (c.stopAfter >= 0 && clock.slept() - sleptBefore >= c.stopAfter) {
                    Platform::ServiceStop::request("SIGTERM");
                }
                return true;
            },
            10000);
        Core::ipcCallback("COMMAND", "", "GETCRON", "CoreTestOther");
        clock.fastForward({}, 0);
        const std::int64_t slept = clock.slept() - sleptBefore;
        EXPECT_LE(slept, c.slept);
        EXPECT_GE(slept, c.stopAfter < 0 ? c.slept : c.stopAfter);
        EXPECT_EQ(Core::pendingCommand(), "GETVERSION");
        EXPECT_EQ(Core::pendingSender(), PEER);
        EXPECT_TRUE(eventually([&] { return logHas(dropped); }));
        EXPECT_TRUE(logLineWith(dropped).starts_with(c.level)) << logLineWith(dropped);
        EXPECT_NE(logLineWith(dropped).find(dropped + c.said), std::string::npos) << logLineWith(dropped);
        EXPECT_EQ(countOf(log(), dropped), 1);
        if (c.stopAfter < 0) {
            EXPECT_NE(logLineWith(dropped).find("(1.00.41)"), std::string::npos);
        }
    }
    // The pending one is untouched and runs.
    Platform::ServiceStop::resetForTests();
    EXPECT_EQ(core->monitor(), Core::GO_ON);
    EXPECT_EQ(receiveLine(peer)[2], "VERSION");
    EXPECT_FALSE(logHas("Received command \"GETCRON\"."));
}

// A check that passed but whose answer cannot be sent is no failed check:
// the answer that went nowhere has a line of its own.
TEST_F(CoreCommandsTest, AStatusAnswerThatCannotBeSentIsNoFailedCheck) {
    ASSERT_TRUE(VexaroTest::eventually([&] { return logHas("Listening for connections"); }));
    // A mailslot name nobody reads.
    EXPECT_EQ(run("GETSTATUS", "CoreTestGone"), Core::GO_ON);
    EXPECT_TRUE(eventually([&] { return logHas("to GETSTATUS could not be sent"); }));
    const std::string unsent = "The answer \"OK\" to GETSTATUS could not be sent to \"CoreTestGone\" (4.5).";
    EXPECT_TRUE(logHasInOrder({"Core status: OK.", unsent}));
    EXPECT_TRUE(logLineWith(unsent).starts_with("WARNING ")) << logLineWith(unsent);
    EXPECT_NE(logLineWith(unsent).find("(1.00.42)"), std::string::npos);
    EXPECT_FALSE(logHas("(1.00.03)"));
    EXPECT_FALSE(logHas("The status check failed"));
}

// The asking side's own shortage (no descriptor for the mailslot or the
// socket, no local port) is no silence of the threads: each try that could
// not be made is made again within the check's passes.
TEST_F(CoreCommandsTest, AShortageOfTheAskingSideIsTriedAgainWithinThePasses) {
    ASSERT_TRUE(VexaroTest::eventually([&] { return logHas("Listening for connections"); }));
    using Step = Platform::ScopedSocketFault::Step;
    const struct {
        const char* name;
        int mailslotFaults;
        Step step;
        int error;
        int socketFaults;
    } cases[] = {
        {"the self-test cannot be sent", 3, Step::Create, 0, 0},
        {"no descriptor for the listener's socket", 0, Step::Create, EMFILE, 3},
        {"no local port for the listener's connect", 0, Step::Connect, EADDRNOTAVAIL, 3},
        {"both", 2, Step::Create, EMFILE, 2},
    };
    struct Restore {
        FastThreadClock& clock;
        ~Restore() { clock.fastForward({}, 0); }
    } restore{clock};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ScopedMailslotSendFault mailslotFault(EMFILE, c.mailslotFaults);
        Platform::ScopedSocketFault socketFault(c.step, c.error, c.socketFaults);
        // Each one-second wait passes at once, once the threads asked by a
        // try that went out have shown themselves.
        clock.fastForward([&] {
            return Core::cronAlive.load() && (mailslotFault.passed() == 0 || Core::ipcAlive.load()) &&
                   (socketFault.passed() == 0 || Core::listenerAlive.load());
        });
        EXPECT_EQ(core->statusCheck(), 3);
        EXPECT_EQ(mailslotFault.failed(), c.mailslotFaults);
        EXPECT_EQ(socketFault.failed(), c.socketFaults);
    }
    EXPECT_FALSE(logHas("thread is not functioning properly."));
}

// Closes the connections it is handed unread, as a listener under a flood of
// connections closes those it cannot take, whoever sent them.
class UnreadCloser {
  public:
    UnreadCloser() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~UnreadCloser() { ::close(fd_); }
    UnreadCloser(const UnreadCloser&) = delete;
    UnreadCloser& operator=(const UnreadCloser&) = delete;

    std::uint16_t port() const { return port_; }
    // Closes what is waiting; true once `count` have been closed in all.
    bool closeUntil(int count) {
        while (closed_ < count) {
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return false;
            ::close(fd);
            ++closed_;
        }
        return true;
    }
    int closed() const { return closed_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    int closed_ = 0;
};

TEST_F(CoreCommandsTest, AStatusCheckClosedUnreadTriesAgainWithinItsPasses) {
    ASSERT_TRUE(VexaroTest::eventually([&] { return logHas("Listening for connections"); }));
    const struct {
        int closedUnread;  // the first tries that the closer gets
        int count;
        int tries;
    } cases[] = {
        {3, 3, 4},
        // Every try closed: one a pass, until the passes are over.
        {1000, 2, 40},
    };
    struct Restore {
        FastThreadClock& clock;
        ~Restore() {
            ListenerStatusCheck::setPortChoice({});
            clock.fastForward({}, 0);
        }
    } restore{clock};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closedUnread);
        UnreadCloser closer;
        ASSERT_NE(closer.port(), 0);
        int tries = 0;
        ListenerStatusCheck::setPortChoice([&](int n, std::uint16_t port) {
            tries = n;
            return n <= c.closedUnread ? closer.port() : port;
        });
        // Each one-second wait passes at once, but only after the closer has
        // closed every try handed to it, and the threads have shown themselves.
        clock.fastForward([&] {
            const bool closed = closer.closeUntil(std::min(tries, c.closedUnread));
            return closed && Core::cronAlive.load() && Core::ipcAlive.load() &&
                   (tries <= c.closedUnread || Core::listenerAlive.load());
        });
        const std::int64_t sleptBefore = clock.slept();
        EXPECT_EQ(core->statusCheck(), c.count);
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(closer.closed(), std::min(c.tries, c.closedUnread));
        // The tries' own time comes off the passes: never longer than they.
        EXPECT_LE(clock.slept() - sleptBefore, 40000);
        const std::string retried =
            "Status check " + std::to_string(c.tries - 1) + " went unanswered; trying again.";
        EXPECT_TRUE(logHas(retried));
    }
    EXPECT_TRUE(logHasInOrder({"StatusCheck: The Network Listener thread is functioning properly.",
                               "StatusCheck: The Network Listener thread is not functioning properly."}));
}

// Another receiver holds the service's mailslot name: the IPC server's thread
// ends, and the next monitor step restarts the Core.
class CoreWithoutMailslotTest : public CoreFixture {};

TEST_F(CoreWithoutMailslotTest, DeadIPCServerRestartsTheCore) {
    FakeSyslogDaemon syslog(dir / "syslog.sock");
    ASSERT_TRUE(syslog.bound());
    MailSlot taken(IPC::RECEIVER, "Vexaro_Core");
    ASSERT_NO_THROW(startCore());
    EXPECT_TRUE(eventually([&] { return core->ipcServerStatus() != JobInstance::JI_RUNNING; }));
    EXPECT_EQ(core->monitor(), Core::RESTART);
    EXPECT_TRUE(logHas("The IPC server has died."));
    // A restart for a failure is an ERROR, in the log file and the system log.
    const std::string line = "Vexaro Core restarts after a failure: the IPC server has died.";
    EXPECT_TRUE(eventually([&] { return logHas(line); }));
    EXPECT_EQ(countOf(log(), line), 1);
    EXPECT_TRUE(logLineWith(line).starts_with("ERROR ")) << logLineWith(line);
    EXPECT_NE(logLineWith(line).find("(1.00.40)"), std::string::npos);
    EXPECT_TRUE(syslog.receivesEndingWith(line));
}

}  // namespace
