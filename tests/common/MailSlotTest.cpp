/*
 * Checks how text lines travel through named mailslots, from the format IPCClient gives a line to
 * its arrival in a receiving MailSlot, within one process and between several. A test opens the
 * receiver before it expects a send to succeed, then polls for the lines, because they arrive some
 * time after the send returns. The fixture gives a test its own directory, under which the sockets
 * and the writer lock are found at run/mailslot and run/lock. Failures show as an IPCException
 * from MailSlot and as a plain false from IPCClient. The waits for the writer lock run on a
 * simulated clock, so their length can be compared to the millisecond.
 */
#include "common/MailSlot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/IPCClient.h"
#include "common/IPCException.h"
#include "common/Monopoly.h"
#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/MailslotPath.h"
#include "platform/MailslotSender.h"
#include "platform/ServiceStop.h"
#include "support/Peers.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::eventually;

namespace {

// Kept apart from the text that follows it: in one literal, "\x1bCOMMAND" would take the C as a
// further hex digit of the escape.
const std::string ESC = "\x1b";

class MailSlotTest : public ::testing::Test {
  protected:
    // The members are built before this body runs, so dir exists here, and the environment is set
    // before a test body opens its first slot.
    MailSlotTest() { dir.isolateEnvironment(); }

    // Receives until count lines have arrived (each receive() keeps its cap).
    static std::list<std::string> receiveAll(MailSlot& slot, std::size_t count) {
        // The same list goes into each receive(), which adds to it. It may end up longer than
        // count, as the last call can bring several lines; if the time runs out it is returned
        // short, and the caller's comparison fails.
        std::list<std::string> got;
        eventually([&] {
            slot.receive(got);
            return got.size() >= count;
        });
        return got;
    }

    // Gives the code of the IPCException f throws, or -1 if f returns normally, so a call that
    // wrongly succeeds fails the comparison. Other exceptions pass through to the test framework.
    template <class F>
    static int ipcCode(F f) {
        try {
            f();
        } catch (const IPCException& e) {
            return e.code();
        }
        return -1;
    }

    VexaroTest::TestDir dir;
};

TEST(IPCLine, FieldsEachEndWithEscAndCannotForgeEachOther) {
    // The sender field is left out altogether when empty, while an empty type, id or message still
    // leaves its ESC: four empty fields give "Vexaro" and four ESCs. An ESC or zero byte inside a
    // field becomes a space, so "RECONFIG", ESC, "DIE" stays one field. The strings with a zero
    // byte state their length, since a plain literal would end at that byte.
    const struct {
        const char* what;
        std::string type, id, message, from, line;
    } cases[] = {
        {"status reply to self", "COMMAND", "", "IPC_STATUS_OK", "Vexaro_Core",
         "Vexaro" + ESC + "COMMAND" + ESC + ESC + "IPC_STATUS_OK" + ESC + "Vexaro_Core" + ESC},
        {"no sender", "REPLY", "STATUS", "ok", "", "Vexaro" + ESC + "REPLY" + ESC + "STATUS" + ESC + "ok" + ESC},
        {"all empty", "", "", "", "", "Vexaro" + ESC + ESC + ESC + ESC},
        {"esc in a field", "COMMAND", "", "RECONFIG" + ESC + "DIE", "",
         "Vexaro" + ESC + "COMMAND" + ESC + ESC + "RECONFIG DIE" + ESC},
        {"zero in a field", "LOGMSG", std::string("a\0b", 3), "m", std::string("x\0", 2),
         "Vexaro" + ESC + "LOGMSG" + ESC + "a b" + ESC + "m" + ESC + "x " + ESC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IPCClient::line(c.type, c.id, c.message, c.from), c.line);
    }
}

TEST_F(MailSlotTest, ClientLinesReachTheReceiverInOrder) {
    MailSlot receiver(IPC::RECEIVER, "Vexaro_Core");
    std::list<std::string> none;
    // With nothing waiting, receive() neither throws nor adds an empty line.
    receiver.receive(none);
    EXPECT_TRUE(none.empty());

    // The other letter case is deliberate: both spellings must lead to the same slot.
    IPCClient client("VEXARO_CORE");
    ASSERT_TRUE(client.send("COMMAND", "", "IPC_STATUS_OK", "Vexaro_Core"));
    ASSERT_TRUE(client.send("REPLY", "STATUS", "", ""));
    ASSERT_TRUE(client.sendLine("plain"));
    const std::list<std::string> expected{
        "Vexaro" + ESC + "COMMAND" + ESC + ESC + "IPC_STATUS_OK" + ESC + "Vexaro_Core" + ESC,
        "Vexaro" + ESC + "REPLY" + ESC + "STATUS" + ESC + ESC,
        "plain",
    };
    EXPECT_EQ(receiveAll(receiver, 3), expected);
}

TEST_F(MailSlotTest, AMessageEndsAtItsFirstZeroByte) {
    MailSlot receiver(IPC::RECEIVER, "zero");
    // Sends bytes straight to the socket, below MailSlot, so that the receiving side alone decides
    // where a message ends. Of the 8 bytes of "cut\0here" only "cut" arrives, and a lone zero byte
    // still counts as a message, an empty one.
    Platform::MailslotSender raw;
    ASSERT_EQ(raw.open("zero"), 0);
    const std::string messages[] = {"no zero at all", std::string("cut\0here", 8), std::string("\0", 1)};
    for (const auto& m : messages) ASSERT_EQ(raw.send(m.data(), m.size(), 1000), 0);
    EXPECT_EQ(receiveAll(receiver, 3), (std::list<std::string>{"no zero at all", "cut", ""}));
}

TEST_F(MailSlotTest, OneReceiveTakesAtMostItsCap) {
    MailSlot receiver(IPC::RECEIVER, "cap");
    MailSlot sender(IPC::SENDER, "cap");
    // 40 more than one call may take, so a second receive() is needed to get the remainder.
    const std::size_t total = MailSlot::MAX_PER_RECEIVE + 40;
    for (std::size_t i = 0; i < total; ++i) sender.send(std::to_string(i));
    // The socket itself holds only a few: nearly all wait in the receiver's queue.
    std::list<std::string> first;
    // Stops at the first call that brings anything, so first holds the yield of a single receive()
    // and its size can be compared with the cap.
    ASSERT_TRUE(eventually([&] {
        receiver.receive(first);
        return !first.empty();
    }));
    EXPECT_EQ(first.size(), MailSlot::MAX_PER_RECEIVE);
    std::list<std::string> rest = receiveAll(receiver, total - first.size());
    EXPECT_EQ(rest.size(), total - first.size());
    // Joined again so that the numbering is checked across the border between the two calls:
    // nothing lost, doubled or out of order.
    first.splice(first.end(), rest);
    std::size_t i = 0;
    for (const auto& m : first) EXPECT_EQ(m, std::to_string(i++));
}

TEST_F(MailSlotTest, WrongDirectionAndUnreachableTargets) {
    MailSlot receiver(IPC::RECEIVER, "dir");
    MailSlot sender(IPC::SENDER, "dir");
    MailSlot domain(IPC::DOMAIN_SENDER, "dir");
    MailSlot nobody(IPC::SENDER, "nobody_reads_this");
    // Neither a missing receiver nor an unusable name is reported by the constructor; both come
    // out at the first send.
    MailSlot badName(IPC::SENDER, "../escape");
    std::list<std::string> out;
    EXPECT_EQ(ipcCode([&] { receiver.send("x"); }), IPCException::IC_NOT_SENDER);
    EXPECT_EQ(ipcCode([&] { sender.receive(out); }), IPCException::IC_NOT_RECEIVER);
    EXPECT_EQ(ipcCode([&] { domain.send("x"); }), IPCException::IC_CANNOT_SEND);
    EXPECT_EQ(ipcCode([&] { nobody.send("x"); }), IPCException::IC_CANNOT_SEND);
    EXPECT_EQ(ipcCode([&] { badName.send("x"); }), IPCException::IC_CANNOT_SEND);
    // The limit is exclusive: a message of exactly kMaxMessageBytes is refused even though a
    // receiver of this name is open.
    EXPECT_EQ(ipcCode([&] { sender.send(std::string(Platform::MailslotPath::kMaxMessageBytes, 'x')); }),
              IPCException::IC_CANNOT_SEND);

    try {
        nobody.send("x");
        FAIL() << "sent to nobody";
    } catch (const IPCException& e) {
        EXPECT_EQ(e.message(), "No such file or directory");
    }

    // The client answers false instead of throwing.
    IPCClient client("nobody_reads_this");
    EXPECT_FALSE(client.send("COMMAND", "", "RECONFIG", "Vexaro_Core"));
}

// A file where the mailslot folder should be: the sender says so, with the
// folder, as the start does; it is not a folder that went missing.
TEST_F(MailSlotTest, ASenderMeetingAFileInPlaceOfTheFolderSaysNotADirectory) {
    VexaroTest::writeFile(dir / "run/mailslot", "");
    MailSlot sender(IPC::SENDER, "Vexaro_Core");
    try {
        sender.send("x");
        FAIL() << "sent through a file";
    } catch (const IPCException& e) {
        EXPECT_EQ(e.code(), IPCException::IC_CANNOT_SEND);
        // The exception carries the folder and a cause in the program's own wording beside
        // message(), which holds the system's text for the error.
        EXPECT_EQ(e.directory(), dir / "run/mailslot");
        EXPECT_EQ(e.cause(), "not a directory");
        EXPECT_EQ(e.message(), "Not a directory");
    }
}

TEST_F(MailSlotTest, ASecondReceiverOfTheNameIsRefused) {
    MailSlot first(IPC::RECEIVER, "Vexaro_Core");
    try {
        // Differs from the first name in letter case only, and first is still alive, so the name
        // counts as taken.
        MailSlot second(IPC::RECEIVER, "vexaro_core");
        FAIL() << "two receivers of one name";
    } catch (const IPCException& e) {
        EXPECT_EQ(e.code(), IPCException::IC_CANNOT_CREATE_COMM);
        // Here the message is the bare error number as text, unlike the failed sends above, which
        // give the system's words.
        EXPECT_EQ(e.message(), std::to_string(EADDRINUSE));
    }
}

TEST_F(MailSlotTest, TheClientFindsARestartedReceiver) {
    // Made before a receiver exists, and kept for the whole test: the same client must reach both
    // receivers in turn.
    IPCClient client("restart");
    auto receiver = std::make_unique<MailSlot>(IPC::RECEIVER, "restart");
    ASSERT_TRUE(client.sendLine("first"));
    EXPECT_EQ(receiveAll(*receiver, 1), std::list<std::string>{"first"});
    // The old receiver has to go first. Assigning a new one directly would construct it while the
    // old one still held the name, and the second receiver would be refused.
    receiver.reset();
    EXPECT_FALSE(client.sendLine("nobody there"));
    receiver = std::make_unique<MailSlot>(IPC::RECEIVER, "restart");
    EXPECT_TRUE(client.sendLine("second"));
    EXPECT_EQ(receiveAll(*receiver, 1), std::list<std::string>{"second"});
}

TEST_F(MailSlotTest, ALockNotObtainedInTimeFailsTheSend) {
    // The retries pause on the clock: a simulated one shows the pauses add
    // up to the limit, without a tight spin.
    Platform::SimulatedClock clock(1700000000000);
    Platform::ScopedClock scoped(clock);
    MailSlot receiver(IPC::RECEIVER, "locked");
    MailSlot sender(IPC::SENDER, "locked");
    // Takes the lock that a send needs, by its name, so the sends below find it held until
    // relax().
    Monopoly other("Vexaro_MailSlot");
    ASSERT_TRUE(other.enforce());
    // The caller's bound shortens the wait, never lengthens it; the
    // service's stop ends one that ends on it between two tries, and says so.
    // The stop comes 25 ms into the wait (looked for at every ask).
    std::int64_t began = 0;
    // Reads began by reference, so each case restarts the 25 ms by setting it anew. The stop falls
    // due in the longer waits of the other cases too, but only a Wait whose second value is true
    // ends on it.
    const Platform::ServiceStop::Poll stopAfter25ms(
        [&] { return std::string(clock.monotonicMillis() - began >= 25 ? "a test's stop" : ""); }, 0);
    const std::string inTime = "The lock \"Vexaro_MailSlot\" was not obtained in time.";
    const std::string stopping = "The lock \"Vexaro_MailSlot\" was not obtained: the service is stopping.";
    // The 505 ms are expected exactly, so a wait may not overrun its bound to finish a whole
    // pause. In the last case the looks come every LOCK_POLL_MS, and the third is the first at or
    // after 25 ms.
    const struct {
        const char* name;
        std::optional<MailSlot::Wait> wait;
        std::int64_t waited;
        // Refers to the two strings above, which must outlive this array.
        const std::string& said;
    } cases[] = {
        {"the default", std::nullopt, MailSlot::LOCK_WAIT_MS, inTime},
        {"a shorter bound", MailSlot::Wait{505, false}, 505, inTime},
        {"a longer bound", MailSlot::Wait{60000, false}, MailSlot::LOCK_WAIT_MS, inTime},
        {"nothing left", MailSlot::Wait{0, false}, 0, inTime},
        {"ended by the stop at the look after it", MailSlot::Wait{60000, true}, 3 * MailSlot::LOCK_POLL_MS,
         stopping},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ServiceStop::resetForTests();
        // The clock's total of slept time runs on through the cases, so only the difference
        // belongs to this one.
        const std::int64_t before = clock.sleptMillis();
        began = clock.monotonicMillis();
        try {
            if (c.wait) {
                sender.send("blocked", *c.wait);
            } else {
                sender.send("blocked");
            }
            FAIL() << "sent without the lock";
        } catch (const IPCException& e) {
            EXPECT_EQ(e.code(), IPCException::IC_CANNOT_SEND);
            EXPECT_EQ(e.message(), c.said);
        }
        EXPECT_EQ(clock.sleptMillis() - before, c.waited);
    }
    Platform::ServiceStop::resetForTests();
    other.relax();
    sender.send("free");
    // Only this line arrives: the refused sends left nothing behind in the slot.
    EXPECT_EQ(receiveAll(receiver, 1), std::list<std::string>{"free"});
}

// A writer lock whose file cannot be opened (lock/ left to root, or as here a
// directory in its place) is nobody's to wait for: the send fails at once,
// naming the lock file and the system's words, and a send once it opens again
// goes through.
TEST_F(MailSlotTest, AWriterLockThatCannotBeOpenedFailsTheSendAtOnce) {
    Platform::SimulatedClock clock(1700000000000);
    Platform::ScopedClock scoped(clock);
    MailSlot receiver(IPC::RECEIVER, "spoilt");
    MailSlot sender(IPC::SENDER, "spoilt");
    const std::string lockFile = dir / "run/lock/Vexaro_MailSlot.lock";
    // Creates lock/ as well as a directory under the lock file's own name, so opening that name as
    // a file fails.
    std::filesystem::create_directories(lockFile);
    try {
        sender.send("blocked");
        FAIL() << "sent without the lock";
    } catch (const IPCException& e) {
        EXPECT_EQ(e.code(), IPCException::IC_CANNOT_SEND);
        EXPECT_EQ(e.message(), "The lock file \"" + lockFile + "\" cannot be opened (Is a directory).");
    }
    // No time slept means no retry: the send did not treat this as a lock held by someone else.
    EXPECT_EQ(clock.sleptMillis(), 0);
    std::filesystem::remove(lockFile);
    sender.send("after");
    EXPECT_EQ(receiveAll(receiver, 1), std::list<std::string>{"after"});
}

TEST_F(MailSlotTest, LinesTravelBetweenProcessesBothWays) {
    // A sibling reading its own mailslot, written to by this process.
    const std::string ready = dir / "ready";
    const std::string out = dir / "out";
    Platform::ChildProcess sibling;
    ASSERT_EQ(sibling.spawn({VexaroTest::mailslotSibling(), "receive", "Vexaro_ProgMeter", "2", ready, out}, false), 0);
    // A send before the sibling's slot is open would just return false, so the test waits for the
    // file by which the sibling reports that it is ready.
    ASSERT_TRUE(eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
    IPCClient client("Vexaro_ProgMeter");
    ASSERT_TRUE(client.send("COMMAND", "", "RECONFIG", "Vexaro_Core"));
    ASSERT_TRUE(client.send("COMMAND", "DUMP", "DUMP", "Vexaro_Core"));
    // Reading the output only after the sibling has ended makes sure that both lines have been
    // written.
    ASSERT_TRUE(sibling.waitEnded(60000));
    EXPECT_EQ(sibling.exitCode(), 0u);
    EXPECT_EQ(VexaroTest::readFile(out), "Vexaro" + ESC + "COMMAND" + ESC + ESC + "RECONFIG" + ESC + "Vexaro_Core" +
                                             ESC + "\n" + "Vexaro" + ESC + "COMMAND" + ESC + "DUMP" + ESC + "DUMP" +
                                             ESC + "Vexaro_Core" + ESC + "\n");

    // This process reading, a sibling and an outside program writing.
    MailSlot receiver(IPC::RECEIVER, "Vexaro_Core");
    Platform::ChildProcess writer;
    ASSERT_EQ(writer.spawn({VexaroTest::mailslotSibling(), "send", "Vexaro_Core", "REPLY", "PROGMETERDUMP", "done"},
                           false),
              0);
    // The first writer has ended before the second starts, which is why its line can be expected
    // at the front.
    ASSERT_TRUE(writer.waitEnded(60000));
    EXPECT_EQ(writer.exitCode(), 0u);
    std::string path;
    ASSERT_EQ(Platform::MailslotPath::socketPath("Vexaro_Core", false, path), 0);
    Platform::ChildProcess outside;
    // The doubled backslashes pass \x1b on as four characters of text, and {i} is passed as it
    // stands; the peer turns them into the ESC byte and the running number.
    ASSERT_EQ(outside.spawn({"python3", VexaroTest::mailslotPeer(), "send", path, "12",
                             "Vexaro\\x1bLOGMSG\\x1b{i}\\x1bline\\x1b"},
                            false),
              0);
    ASSERT_TRUE(outside.waitEnded(60000));
    EXPECT_EQ(outside.exitCode(), 0u);
    // One line from the sibling and 12 from the outside program, numbered 0 to 11 in the order
    // they were sent.
    const auto got = receiveAll(receiver, 13);
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got.front(), "Vexaro" + ESC + "REPLY" + ESC + "PROGMETERDUMP" + ESC + "done" + ESC);
    int i = 0;
    for (auto it = std::next(got.begin()); it != got.end(); ++it, ++i) {
        EXPECT_EQ(*it, "Vexaro" + ESC + "LOGMSG" + ESC + std::to_string(i) + ESC + "line" + ESC);
    }
}

}  // namespace
