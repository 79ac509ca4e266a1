/*
 * Runs a real IPCServer on a mailslot in a private test directory and watches it from two sides.
 * Lines sent through IPCClient, or datagrams written straight to the socket, are handled on the
 * server's listener thread, which calls record or failing; the test thread reads the results from
 * the shared list. What the server logs goes through the LoggerCentre into CapturingMessenger. As
 * the listener works in its own time, tests first wait for its socket, a delivery or a change of
 * status, and only then check counts. Tests of waiting and timing install a simulated clock.
 */
#include "ipc/IPCServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/IPCClient.h"
#include "common/JobInstance.h"
#include "common/MailSlot.h"
#include "common/TimeException.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LogRecord.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"
#include "platform/MailslotPath.h"
#include "platform/ThreadId.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadTerminated.h"
#include "support/Peers.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::eventually;

namespace {

// Separates the fields of a line. Kept as a string of its own because in a literal the hex escape
// would swallow a following letter such as the C of COMMAND.
const std::string ESC = "\x1b";

// Keeps every debug line the server writes.
class CapturingMessenger : public LogMessenger {
  public:
    // Parses the finished log line back into a record, so the tests check what was really written.
    // Called from the listener thread as well as the test thread, hence the lock; a line that does
    // not parse is refused and not kept.
    bool send(const std::string& line) override {
        LogRecord r;
        if (!LogCommons::parse(line, r)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (r.kind == LogRecord::KIND_LOG) {
            messages_.push_back(r);
        } else {
            lines_.push_back({r.debugLevel, r.text});
        }
        return true;
    }
    // The numbered messages (LOG records), their parameters encoded in text.
    std::vector<LogRecord> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Returns a copy, so the callers can walk it without the lock while the listener goes on
    // logging.
    std::vector<std::pair<int, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Counts lines whose whole text is equal; use countContaining where the text has a variable
    // part, such as an error detail.
    int count(const std::string& text) {
        int n = 0;
        for (const auto& l : lines()) n += l.second == text;
        return n;
    }
    int countContaining(const std::string& part) {
        int n = 0;
        for (const auto& l : lines()) n += l.second.find(part) != std::string::npos;
        return n;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
    std::vector<LogRecord> messages_;
};

// Whether the record is the one ERROR of a mailslot that cannot be made,
// naming the server, the directory and the cause.
::testing::AssertionResult isMailslotError(const LogRecord& r, const std::string& directory,
                                           const std::string& cause) {
    // The parameters are searched for as parts of the encoded text, so neither their order nor
    // their number is checked.
    const std::string params = r.text;
    if (r.module != 6 || r.messageId != IPCServer::MSG_NO_MAILSLOT || r.severity != LoggerUnit::ERROR ||
        params.find("Vexaro_Core") == std::string::npos || params.find(directory) == std::string::npos ||
        params.find(cause) == std::string::npos) {
        return ::testing::AssertionFailure() << "module " << r.module << ", message " << r.messageId
                                             << ", severity " << r.severity << ": " << params;
    }
    return ::testing::AssertionSuccess();
}

struct Delivery {
    // The order matches the callback's parameters, and the expected values are written as plain
    // braces in that order. The defaulted comparison lets whole vectors be compared.
    std::string type, id, message, from;
    bool operator==(const Delivery&) const = default;
};

// What the callback received, and on which thread. Process-wide like the
// server's callback; every test runs in a process of its own.
std::mutex deliveredMutex;
// Guarded by deliveredMutex, like listenerThread: the listener writes both while the test thread
// polls.
std::vector<Delivery> delivered;
Platform::ThreadId listenerThread = 0;

// Runs on the listener thread, which is how a test learns that thread's id.
void record(const std::string& type, const std::string& id, const std::string& message, const std::string& from) {
    std::lock_guard<std::mutex> lock(deliveredMutex);
    delivered.push_back({type, id, message, from});
    listenerThread = Platform::currentThreadId();
}

// Fails on the ids "exception", "std" and "other"; otherwise records.
void failing(const std::string& type, const std::string& id, const std::string& message, const std::string& from) {
    // One throw for each way a failure can be told apart: the program's own exception, a standard
    // one, and a value that is no exception object at all.
    if (id == "exception") throw TimeException(5, "bad time", __FILE__, __LINE__);
    if (id == "std") throw std::runtime_error("std failure");
    if (id == "other") throw 42;
    // Not a failure but a request to end the thread, so the server must let it pass through
    // instead of logging it and going on.
    if (id == "terminate") throw Platform::ThreadTerminated(7);
    record(type, id, message, from);
}

std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(deliveredMutex);
    return delivered;
}

class IPCServerTest : public ::testing::Test {
  protected:
    // The environment is isolated before the logger is made and before a test body can start a
    // server, so nothing here runs against the real directories.
    IPCServerTest() {
        dir.isolateEnvironment();
        auto messenger = SmartPointer<LogMessenger>::make<CapturingMessenger>();
        // The plain pointer is taken before the handle goes to the centre; it may be used only as
        // long as the centre keeps the messenger alive.
        capture = static_cast<CapturingMessenger*>(messenger.get());
        centre = SmartPointer<LoggerCentre>::make(1, messenger);
    }

    // Waits for at least n deliveries. A test that must rule out extra ones has to compare the
    // size or the whole list afterwards.
    bool deliveredCount(std::size_t n) {
        return eventually([&] { return deliveries().size() >= n; });
    }

    // The listener makes its mailslot in its own time.
    static bool listening(const std::string& name) {
        // A refused path fails at once, since waiting would not help; otherwise the socket file's
        // appearance is the sign that the name is in use.
        std::string path;
        if (Platform::MailslotPath::socketPath(name, false, path) != 0) return false;
        return eventually([&] { return ::access(path.c_str(), F_OK) == 0; });
    }

    // Waits for the mailslot first, because a line sent before it exists would have no receiver.
    // One client sends all lines in order and stops at the first that fails, so the last line's
    // effect can stand for those before it.
    static bool sendLines(const std::string& target, const std::vector<std::string>& lines) {
        if (!listening(target)) return false;
        IPCClient client(target);
        for (const auto& l : lines) {
            if (!client.sendLine(l)) return false;
        }
        return true;
    }

    // Declared first and so destroyed last, after the logger centre.
    VexaroTest::TestDir dir;
    CapturingMessenger* capture;  // owned by the centre's messenger handle
    SmartPointer<LoggerCentre> centre;
};

// Eight lines go out, five arrive. "vexaro", "Vexaro1" and the empty line are ignored, so the
// address must match exactly. Missing fields arrive empty, a sixth field ("E") is dropped, and the
// last field counts even without a closing separator ("no end").
TEST_F(IPCServerTest, AddressedLinesReachTheCallbackAsTheirFields) {
    IPCServer server("Vexaro_Core", centre, &record);
    EXPECT_EQ(server.status(), JobInstance::JI_RUNNING);
    ASSERT_TRUE(sendLines("Vexaro_Core", {
                                             "Vexaro" + ESC + "COMMAND" + ESC + ESC + "GETSTATUS" + ESC + "Sib" + ESC,
                                             "vexaro" + ESC + "COMMAND" + ESC + ESC + "DIE" + ESC,
                                             "Vexaro1" + ESC + "COMMAND" + ESC + ESC + "DIE" + ESC,
                                             "Vexaro" + ESC + "REPLY" + ESC + "STATUS" + ESC,
                                             "Vexaro" + ESC + "A" + ESC + "B" + ESC + "C" + ESC + "D" + ESC + "E" + ESC,
                                             "Vexaro",
                                             "",
                                             "Vexaro" + ESC + "LOGMSG" + ESC + "x" + ESC + "no end",
                                         }));
    // The last line sent is one that is delivered, so once five have arrived the ignored ones are
    // already logged and can be counted without another wait.
    ASSERT_TRUE(deliveredCount(5));
    const std::vector<Delivery> expected{
        {"COMMAND", "", "GETSTATUS", "Sib"}, {"REPLY", "STATUS", "", ""}, {"A", "B", "C", "D"},
        {"", "", "", ""},                    {"LOGMSG", "x", "no end", ""},
    };
    EXPECT_EQ(deliveries(), expected);
    EXPECT_EQ(capture->count("IPC: The message was not adressed to Vexaro. Ignoring it."), 3);
    EXPECT_EQ(capture->count("IPC: Received message line \"Vexaro" + ESC + "REPLY" + ESC + "STATUS" + ESC + "\"."),
              1);
    EXPECT_EQ(capture->count("IPC: Created server \"Vexaro_Core\"."), 1);
    EXPECT_EQ(capture->count("IPC: MailSlot created \"Vexaro_Core\"."), 1);
}

TEST_F(IPCServerTest, StopEndsTheListenerAndFreesTheName) {
    {
        IPCServer server("Vexaro_Core", centre, &record);
        // The checks after this do not poll: stop must not return before the listener has ended
        // and logged its exit.
        server.stop();
        EXPECT_NE(server.status(), JobInstance::JI_RUNNING);
        EXPECT_EQ(capture->count("IPC: Exitited IPC listener."), 1);
        EXPECT_EQ(capture->count("IPC: Stopped server \"Vexaro_Core\"."), 1);
        // A new server of the name right after stop: the old one let it go.
        IPCServer next("Vexaro_Core", centre, &record);
        ASSERT_TRUE(sendLines("Vexaro_Core", {"Vexaro" + ESC + "COMMAND" + ESC + ESC + "IPC_STATUS_OK" + ESC}));
        ASSERT_TRUE(deliveredCount(1));
        EXPECT_EQ(deliveries()[0].message, "IPC_STATUS_OK");
    }
    // Two, because both servers live to the end of the block; the stopped one logs its destruction
    // as well.
    EXPECT_EQ(capture->count("IPC: Destroyed server \"Vexaro_Core\"."), 2);
}

TEST_F(IPCServerTest, AStopMessageToTheListenerThreadEndsItsLoop) {
    IPCServer server("Vexaro_Core", centre, &record);
    // Sent only to learn the listener's thread id, which record stores with the delivery.
    ASSERT_TRUE(sendLines("Vexaro_Core", {"Vexaro" + ESC + "COMMAND" + ESC + ESC + "GETVERSION" + ESC}));
    ASSERT_TRUE(deliveredCount(1));
    Platform::ThreadId listener;
    {
        std::lock_guard<std::mutex> lock(deliveredMutex);
        listener = listenerThread;
    }
    // Takes the place of stop: the loop has to end by the message alone.
    ASSERT_TRUE(Platform::postThreadMessage(listener, Platform::WM_DESTROY, 0xFFFFFFFF));
    ASSERT_TRUE(eventually([&] { return server.status() != JobInstance::JI_RUNNING; }));
    EXPECT_EQ(server.status(), JobInstance::JI_FINISHED);
    EXPECT_EQ(capture->count("IPC: Received message to exit IPC listener."), 1);
    // Stopping a server whose listener has already finished by itself still counts as stopped, not
    // as timed out.
    server.stop();
    EXPECT_EQ(capture->count("IPC: Stopped server \"Vexaro_Core\"."), 1);
}

// The server is destroyed without a stop and without waiting for its mailslot, so the destructor
// may meet a listener that is still starting.
TEST_F(IPCServerTest, DestroyingARunningServerEndsItsListener) {
    { IPCServer server("Vexaro_Core", centre, &record); }
    EXPECT_EQ(capture->count("IPC: Destroyed server \"Vexaro_Core\"."), 1);
    // The name is free again.
    MailSlot again(IPC::RECEIVER, "Vexaro_Core");
}

// The three failing lines come first. That "fine" arrives shows the loop outlived each of them,
// and that their log lines are already there to be counted.
TEST_F(IPCServerTest, ACallbackFailureIsLoggedAndTheServerGoesOn) {
    IPCServer server("Vexaro_Core", centre, &failing);
    ASSERT_TRUE(sendLines("Vexaro_Core", {
                                             "Vexaro" + ESC + "COMMAND" + ESC + "exception" + ESC + ESC,
                                             "Vexaro" + ESC + "COMMAND" + ESC + "std" + ESC + ESC,
                                             "Vexaro" + ESC + "COMMAND" + ESC + "other" + ESC + ESC,
                                             "Vexaro" + ESC + "COMMAND" + ESC + "fine" + ESC + ESC,
                                         }));
    ASSERT_TRUE(deliveredCount(1));
    EXPECT_EQ(deliveries()[0].id, "fine");
    EXPECT_EQ(server.status(), JobInstance::JI_RUNNING);
    // Each text belongs to another kind of throw: the TimeException brings its own "Time: "
    // prefix, the standard exception its what(), and the int only "Unknown error".
    EXPECT_EQ(capture->countContaining("The message callback failed. Time: "), 1);
    EXPECT_EQ(capture->countContaining("The message callback failed. std failure"), 1);
    EXPECT_EQ(capture->countContaining("The message callback failed. Unknown error"), 1);
}

TEST_F(IPCServerTest, ATerminationRequestInTheCallbackIsNotSwallowed) {
    IPCServer server("Vexaro_Core", centre, &failing);
    ASSERT_TRUE(sendLines("Vexaro_Core", {"Vexaro" + ESC + "COMMAND" + ESC + "terminate" + ESC + ESC}));
    ASSERT_TRUE(eventually([&] { return server.status() != JobInstance::JI_RUNNING; }));
    // Checked only after the status has changed, or a zero would prove nothing. The missing exit
    // line shows that the exception left the loop without passing its normal end.
    EXPECT_EQ(capture->countContaining("The message callback failed."), 0);
    EXPECT_EQ(capture->count("IPC: Exitited IPC listener."), 0);
}

TEST_F(IPCServerTest, ANameOwnedElsewhereEndsTheListenerAndStopTimesOut) {
    // Stop waits out its whole limit in this test; on the simulated clock that costs no real time.
    // The clock comes before the server, so it is still installed when the server is destroyed.
    Platform::SimulatedClock clock(1700000000000);
    Platform::ScopedClock scoped(clock);
    // Must exist before the server starts, so that the listener finds the name taken.
    MailSlot owner(IPC::RECEIVER, "Vexaro_Core");
    IPCServer server("Vexaro_Core", centre, &record);
    ASSERT_TRUE(eventually([&] { return server.status() != JobInstance::JI_RUNNING; }));
    EXPECT_EQ(capture->countContaining("IPC: Unable to create communication channel. (Code: 4.2)"), 1);
    const std::vector<LogRecord> errors = capture->messages();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(isMailslotError(errors[0], dir / "run/mailslot", "Address already in use"));
    // The listener ended by an error, not by a request, and stop reports this as a timeout after
    // at least STOP_WAIT_MS of simulated sleep. Compare the listener ended by a message, where
    // stop succeeds.
    server.stop();
    EXPECT_EQ(capture->count("IPC: Stopping server \"Vexaro_Core\" timed out."), 1);
    EXPECT_GE(clock.sleptMillis(), IPCServer::STOP_WAIT_MS);
}

// The runtime directory became one that others could tamper with after the
// start looked at it: the listener ends, and one ERROR says where and why.
TEST_F(IPCServerTest, AMailslotThatCannotBeMadeOnceRunningIsOneErrorNamingTheDirectoryAndTheCause) {
    // Gives mode 1777. The sticky bit, which makes such a mode acceptable for a shared temporary
    // directory, must not make it acceptable here.
    std::filesystem::permissions(dir / "run", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    {
        // The block destroys the server before the messages are read, so a second ERROR written
        // during its end would be counted too.
        IPCServer server("Vexaro_Core", centre, &record);
        ASSERT_TRUE(eventually([&] { return server.status() != JobInstance::JI_RUNNING; }));
    }
    const std::vector<LogRecord> errors = capture->messages();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(isMailslotError(errors[0], dir / "run", "writable by others"));
    std::string path;
    EXPECT_NE(Platform::MailslotPath::socketPath("Vexaro_Core", false, path), 0);
    // The refusal must come before anything is created in the directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "run/mailslot"));
}

TEST_F(IPCServerTest, OnceAMinuteASummaryOfThePasses) {
    Platform::SimulatedClock clock(1700000000000);
    Platform::ScopedClock scoped(clock);
    IPCServer server("Vexaro_Core", centre, &record);
    // Ends right before the number, so that the text after this prefix starts with the count of
    // passes. The spelling has to match the server's text exactly.
    const std::string summary = "IPC: Server \"Vexaro_Core\": Checking for incomming messages. Done so ";
    const std::string sleeping = "IPC: Server \"Vexaro_Core\": Now sleeping for a while.";
    // The pass writes the summary, then the sleeping line: wait for both before stopping.
    ASSERT_TRUE(eventually([&] { return capture->countContaining(summary) >= 1 && capture->count(sleeping) >= 1; }));
    // Stopped before the lines are read, so the listener adds no more of them.
    server.stop();
    for (const auto& [level, text] : capture->lines()) {
        if (text.find(summary) == 0) {
            EXPECT_EQ(level, 5);
            // A minute of one pass a second.
            const int passes = std::stoi(text.substr(summary.size()));
            // stoi reads the leading digits and ignores the words behind them. The range leaves
            // room for a pass more or less at either end of the minute.
            EXPECT_GE(passes, 58);
            EXPECT_LE(passes, 61);
        }
    }
    EXPECT_GE(capture->count(sleeping), 1);
}

TEST_F(IPCServerTest, SendersOfOtherUsersAreLoggedOnceAndNotHeard) {
    if (::geteuid() != 0) GTEST_SKIP() << "claiming another user's credentials needs root";
    IPCServer server("Vexaro_Core", centre, &record);
    ASSERT_TRUE(listening("Vexaro_Core"));
    std::string path;
    ASSERT_EQ(Platform::MailslotPath::socketPath("Vexaro_Core", false, path), 0);
    // The closing zero byte is added as a string of length one, because a literal "\0" would be
    // taken as a C string and add nothing.
    const std::string forged = "Vexaro" + ESC + "COMMAND" + ESC + ESC + "DIE" + ESC + std::string(1, '\0');
    // Three datagrams from the same foreign user but one log line expected: the refusal is logged
    // once, not for every message.
    for (int i = 0; i < 3; ++i) {
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        iovec iov{const_cast<char*>(forged.data()), forged.size()};
        // Aligned for cmsghdr, as the header is written in place. CMSG_SPACE sizes the buffer with
        // its padding, while cmsg_len below takes CMSG_LEN, which leaves the final padding out.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr msg{};
        msg.msg_name = &addr;
        msg.msg_namelen = sizeof addr;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        // The kernel checks these values and lets only a privileged process claim ids that are not
        // its own; this is why the test is skipped without root.
        const ucred cred{::getpid(), 65534, 65534};
        std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
        ASSERT_GE(::sendmsg(sock, &msg, 0), 0);
        ::close(sock);
    }
    // Sent last as a marker: when it arrives, the forged datagrams before it have been dealt with,
    // so a list of exactly one shows that none was heard.
    ASSERT_TRUE(sendLines("Vexaro_Core", {"Vexaro" + ESC + "COMMAND" + ESC + ESC + "GETVERSION" + ESC}));
    ASSERT_TRUE(deliveredCount(1));
    EXPECT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(deliveries()[0].message, "GETVERSION");
    EXPECT_EQ(capture->countContaining("IPC: Server \"Vexaro_Core\": Refused messages from user 65534"), 1);
}

TEST_F(IPCServerTest, AnOversizeMessageIsDroppedAndLogged) {
    IPCServer server("Vexaro_Core", centre, &record);
    ASSERT_TRUE(listening("Vexaro_Core"));
    std::string path;
    ASSERT_EQ(Platform::MailslotPath::socketPath("Vexaro_Core", false, path), 0);
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // Ten bytes over the limit. It goes out by a raw sendto, and the kernel accepts it, so the
    // limit under test is the one the server applies on receiving.
    const std::string huge(Platform::MailslotPath::kMaxMessageBytes + 10, 'x');
    ASSERT_GE(::sendto(sock, huge.data(), huge.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
    ASSERT_TRUE(sendLines("Vexaro_Core", {"Vexaro" + ESC + "COMMAND" + ESC + ESC + "GETCRON" + ESC}));
    ASSERT_TRUE(deliveredCount(1));
    EXPECT_EQ(deliveries().size(), 1u);
    // The log must name the full size that was sent, not the size of the part that fitted the
    // server's buffer.
    EXPECT_EQ(capture->countContaining("Dropped a message of " + std::to_string(huge.size()) + " bytes"), 1);
}

}  // namespace
