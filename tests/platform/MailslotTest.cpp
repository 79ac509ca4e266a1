/*
 * Passes messages between MailslotSender and MailslotReceiver over Unix datagram sockets and
 * checks what reaches take, in which order, and what is refused. A name becomes a lower-case
 * socket path under the runtime directory, which the fixture isolates for its tests. The
 * receiver's thread empties the socket into a queue, and take hands out from that queue, so tests
 * poll until enough has come. rawSend goes past the sender's own checks to deliver oversize,
 * forged or descriptor-carrying datagrams, and takeNotices tells what the receiver refused or
 * dropped.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/ChildProcess.h"
#include "platform/Environment.h"
#include "platform/MailslotPath.h"
#include "platform/MailslotReceiver.h"
#include "platform/MailslotSender.h"
#include "platform/RuntimeTree.h"
#include "support/Peers.h"
#include "support/TestDir.h"

using namespace Vexaro::Platform;
using VexaroTest::eventually;

namespace {

class MailslotTest : public ::testing::Test {
protected:
    MailslotTest() { dir.isolateEnvironment(); }

    std::string pathOf(const std::string& name) {
        std::string path;
        EXPECT_EQ(MailslotPath::socketPath(name, false, path), 0);
        return path;
    }

    // Waits until the receiver holds count messages and takes them all.
    static std::vector<std::string> takeAll(MailslotReceiver& r, std::size_t count) {
        // take appends, so got grows over the polls. Running out of time is not reported here: the
        // list comes back short and the caller's comparison fails. It may also exceed count, which
        // shows a message delivered twice.
        std::vector<std::string> got;
        eventually([&] {
            r.take(got, 10000);
            return got.size() >= count;
        });
        return got;
    }

    static int send(MailslotSender& s, const std::string& text) { return s.send(text.data(), text.size(), 1000); }

    // A raw datagram to the path, optionally claiming another user or carrying descriptors.
    static int rawSend(const std::string& path, const std::string& data, long uid = -1, int passFd = -1) {
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        iovec iov{const_cast<char*>(data.data()), data.size()};
        // Room for both control messages, aligned because it is accessed as cmsghdr. The used
        // length starts at 0 and grows with each one added: credentials fill the first slot, and
        // the descriptor goes into the second, or into the first when no uid is claimed.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_name = &addr;
        msg.msg_namelen = sizeof addr;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (uid >= 0 || passFd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = 0;
            cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
            if (uid >= 0) {
                ucred cred{::getpid(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)};
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_CREDENTIALS;
                c->cmsg_len = CMSG_LEN(sizeof cred);
                std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
                msg.msg_controllen += CMSG_SPACE(sizeof cred);
                c = reinterpret_cast<cmsghdr*>(control + CMSG_SPACE(sizeof cred));
            }
            if (passFd >= 0) {
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
                msg.msg_controllen += CMSG_SPACE(sizeof(int));
            }
        }
        const ssize_t r = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        // Read before close, which could overwrite errno.
        const int rc = r < 0 ? errno : 0;
        ::close(sock);
        return rc;
    }

    // Includes the descriptor opendir itself uses; both counts that are compared contain it, so it
    // cancels out.
    static int openDescriptors() {
        int n = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
            ::closedir(d);
        }
        return n;
    }

    VexaroTest::TestDir dir;
};

TEST(MailslotNames, OnlyNamesThatCannotEscapeTheirFolder) {
    // Backslash, blanks, control characters and bytes above 0x7f are refused besides the slash, as
    // is a leading dot. The ending .lock is refused in upper case too, while lock alone has no dot
    // and passes.
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"Vexaro_Core", true},   {"Vexaro_ProgMeter", true}, {"a.b-c", true},   {"", false},
        {".", false},            {"..", false},              {".hidden", false}, {"a/b", false},
        {"..\\x", false},        {"a b", false},             {"tab\t", false},   {"ctl\x1b", false},
        {"high\xe9", false},     {"x.lock", false},          {"x.LOCK", false},  {"lock", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MailslotPath::validName(c.name), c.valid);
    }
    EXPECT_TRUE(MailslotPath::validName(std::string(80, 'a')));
    EXPECT_FALSE(MailslotPath::validName(std::string(81, 'a')));
}

TEST_F(MailslotTest, NamesIgnoreCaseAndMessagesKeepTheirOrder) {
    MailslotReceiver receiver;
    ASSERT_EQ(receiver.open("Vexaro_Probe"), 0);
    EXPECT_EQ(pathOf("VEXARO_PROBE"), runtimeDir() + "/mailslot/vexaro_probe");
    MailslotSender sender;
    ASSERT_EQ(sender.open("VEXARO_probe"), 0);
    // The length 13 is given because the text holds a zero: 3 + 1 + 9 bytes. The empty message is
    // one of its own and must neither vanish nor end the reading.
    const std::vector<std::string> sent{"one", std::string("two\0with zero", 13), "", "three"};
    for (const auto& m : sent) ASSERT_EQ(send(sender, m), 0);
    EXPECT_EQ(takeAll(receiver, sent.size()), sent);
    std::vector<std::string> none;
    EXPECT_EQ(receiver.take(none, 10), 0u);
}

// The directories are made once per process: when a cleaner removed them,
// the next receiver makes them again.
TEST_F(MailslotTest, ARemovedRuntimeDirectoryIsMadeAgain) {
    {
        MailslotReceiver first;
        ASSERT_EQ(first.open("Vexaro_First"), 0);
    }
    std::filesystem::remove_all(runtimeDir());
    MailslotReceiver receiver;
    ASSERT_EQ(receiver.open("Vexaro_Probe"), 0);
    MailslotSender sender;
    ASSERT_EQ(sender.open("Vexaro_Probe"), 0);
    ASSERT_EQ(send(sender, "after"), 0);
    EXPECT_EQ(takeAll(receiver, 1), std::vector<std::string>{"after"});
}

TEST_F(MailslotTest, TakeStopsAtItsLimitAndTheRestWaits) {
    MailslotReceiver receiver;
    ASSERT_EQ(receiver.open("limit"), 0);
    MailslotSender sender;
    ASSERT_EQ(sender.open("limit"), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(send(sender, std::to_string(i)), 0);
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        // A poll may find fewer than three, so each asks for what is still missing and the total
        // cannot pass three; messages 3 and 4 stay for the later take.
        receiver.take(got, 3 - got.size());
        return got.size() == 3;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"}));
    got = takeAll(receiver, 2);
    EXPECT_EQ(got, (std::vector<std::string>{"3", "4"}));
}

TEST_F(MailslotTest, ABurstFarBeyondTheKernelQueueArrivesWhole) {
    MailslotReceiver receiver;
    ASSERT_EQ(receiver.open("burst"), 0);
    MailslotSender sender;
    ASSERT_EQ(sender.open("burst"), 0);
    std::vector<std::string> sent;
    for (int i = 0; i < 500; ++i) {
        sent.push_back("message " + std::to_string(i));
        // Nothing is taken while these are sent, so the receiver has to move them out of the small
        // kernel queue by itself for the sends to succeed.
        ASSERT_EQ(send(sender, sent.back()), 0) << i;
    }
    EXPECT_EQ(takeAll(receiver, sent.size()), sent);
}

TEST_F(MailslotTest, AFullReceiverFailsTheSenderInsteadOfLosingMessages) {
    MailslotReceiver receiver;
    ASSERT_EQ(receiver.open("full"), 0);
    MailslotSender sender;
    ASSERT_EQ(sender.open("full"), 0);
    std::size_t accepted = 0;
    int rc = 0;
    // Stops at twice the queue, so the loop ends even if the receiver never says it is full.
    while (accepted < MailslotReceiver::kQueueMessages * 2) {
        rc = sender.send("x", 1, 50);
        // The socket holds about ten datagrams: short of a full queue, a full
        // socket only says that the receiver's thread has not emptied it yet.
        if (rc == EAGAIN && accepted < MailslotReceiver::kQueueMessages) {
            // The retry is itself the send of this message: its result lands in rc, and a success
            // is counted below. If it stays at EAGAIN, the loop ends and the check on accepted
            // fails.
            eventually([&] { return (rc = sender.send("x", 1, 50)) != EAGAIN; });
        }
        if (rc) break;
        ++accepted;
    }
    EXPECT_EQ(rc, EAGAIN);
    EXPECT_GE(accepted, MailslotReceiver::kQueueMessages);
    // Every message the sender was told about is there.
    EXPECT_EQ(takeAll(receiver, accepted).size(), accepted);
    // Room again once the service has read.
    EXPECT_EQ(send(sender, "again"), 0);
    EXPECT_EQ(takeAll(receiver, 1), std::vector<std::string>{"again"});
}

TEST_F(MailslotTest, ASecondReceiverOfTheNameIsRefused) {
    MailslotReceiver first;
    ASSERT_EQ(first.open("Single"), 0);
    MailslotReceiver second;
    EXPECT_EQ(second.open("SINGLE"), EADDRINUSE);
    // Refusal must not have harmed the first receiver.
    MailslotSender sender;
    ASSERT_EQ(sender.open("single"), 0);
    ASSERT_EQ(send(sender, "still here"), 0);
    EXPECT_EQ(takeAll(first, 1), std::vector<std::string>{"still here"});
    first.close();
    EXPECT_EQ(second.open("single"), 0);
}

TEST_F(MailslotTest, ASecondReceiverInAnotherProcessIsRefused) {
    MailslotReceiver first;
    ASSERT_EQ(first.open("shared"), 0);
    const pid_t pid = ::fork();
    // The child leaves by _exit so that its copies of first and other are not destroyed: a
    // receiver's destructor removes the socket file, which the parent still uses.
    if (pid == 0) {
        MailslotReceiver other;
        ::_exit(other.open("shared") == EADDRINUSE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(MailslotTest, AStaleSocketOfADeadReceiverIsReplaced) {
    const std::string path = pathOf("stale");
    {
        // What a receiver that crashed leaves behind: a socket nobody reads.
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        // bind creates the socket file and close does not remove it, so the name stays behind
        // without a reader. Opening a sender on it gets ECONNREFUSED, and not ENOENT as for a name
        // that has no file.
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(sock);
    }
    MailslotSender sender;
    EXPECT_EQ(sender.open("stale"), ECONNREFUSED);
    MailslotReceiver receiver;
    ASSERT_EQ(receiver.open("stale"), 0);
    ASSERT_EQ(sender.open("stale"), 0);
    ASSERT_EQ(send(sender, "fresh"), 0);
    EXPECT_EQ(takeAll(receiver, 1), std::vector<std::string>{"fresh"});
}

TEST_F(MailslotTest, ASenderFindsARestartedReceiverAfterReopening) {
    MailslotSender sender;
    EXPECT_EQ(sender.open("restart"), ENOENT);
    auto receiver = std::make_unique<MailslotReceiver>();
    ASSERT_EQ(receiver->open("restart"), 0);
    ASSERT_EQ(sender.open("restart"), 0);
    ASSERT_EQ(send(sender, "before"), 0);
    EXPECT_EQ(takeAll(*receiver, 1), std::vector<std::string>{"before"});
    receiver.reset();
    EXPECT_EQ(::access(pathOf("restart").c_str(), F_OK), -1) << "socket left behind";
    // The sender is connected to the old receiver's socket, so the send fails; the new receiver
    // has another socket, which open finds under the same path.
    EXPECT_NE(send(sender, "lost"), 0);
    receiver = std::make_unique<MailslotReceiver>();
    ASSERT_EQ(receiver->open("restart"), 0);
    ASSERT_EQ(sender.open("restart"), 0);
    ASSERT_EQ(send(sender, "after"), 0);
    EXPECT_EQ(takeAll(*receiver, 1), std::vector<std::string>{"after"});
}

TEST_F(MailslotTest, OversizeMessagesAreDroppedAndReported) {
    MailslotReceiver receiver;
    ASSERT_EQ(receiver.open("size"), 0);
    const std::string path = pathOf("size");
    const std::string largest(MailslotPath::kMaxMessageBytes, 'a');
    const std::string tooLarge(MailslotPath::kMaxMessageBytes + 1, 'b');
    // Sent first on purpose: when the datagram of exactly the limit has arrived, the one a byte
    // larger has been dealt with, so its notice can be read without waiting.
    ASSERT_EQ(rawSend(path, tooLarge), 0);
    ASSERT_EQ(rawSend(path, largest), 0);
    EXPECT_EQ(takeAll(receiver, 1), std::vector<std::string>{largest});
    const auto notices = receiver.takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, MailslotReceiver::Notice::Kind::Oversize);
    EXPECT_EQ(notices[0].size, tooLarge.size());
    EXPECT_EQ(notices[0].uid, static_cast<long>(::geteuid()));

    MailslotSender sender;
    ASSERT_EQ(sender.open("size"), 0);
    EXPECT_EQ(sender.send(tooLarge.data(), tooLarge.size(), 100), EMSGSIZE);
}

TEST_F(MailslotTest, OtherUsersAreRefusedAndReportedOncePerUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "claiming another user's credentials needs root";
    MailslotReceiver receiver;
    ASSERT_EQ(receiver.open("guarded"), 0);
    const std::string path = pathOf("guarded");
    // The literal is split because a hex escape takes in the hex digits that follow: the C of
    // COMMAND and the D of DIE would become part of the escape before them.
    const std::string forged = "Vexaro\x1b" "COMMAND\x1b\x1b" "DIE\x1b";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rawSend(path, forged, 65534), 0);
    ASSERT_EQ(rawSend(path, forged, 65533), 0);
    // Uid 0 is the receiver's own user here, so this one is let through, and being last it shows
    // that the four before it have been judged. Three from 65534 and one from 65533 make two
    // notices.
    ASSERT_EQ(rawSend(path, "from root", 0), 0);
    EXPECT_EQ(takeAll(receiver, 1), std::vector<std::string>{"from root"});
    const auto notices = receiver.takeNotices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].kind, MailslotReceiver::Notice::Kind::RefusedSender);
    EXPECT_EQ(notices[0].uid, 65534);
    EXPECT_EQ(notices[0].pid, static_cast<long>(::getpid()));
    EXPECT_EQ(notices[1].uid, 65533);
}

TEST_F(MailslotTest, DescriptorsPassedAlongAreClosed) {
    MailslotReceiver receiver;
    ASSERT_EQ(receiver.open("fds"), 0);
    // Counted with the receiver already open. The local copy is closed after sending, so a
    // difference at the end would be the copy that the kernel handed to the receiver along with
    // the message.
    const int before = openDescriptors();
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(rawSend(pathOf("fds"), "with a descriptor", -1, fd), 0);
    ::close(fd);
    EXPECT_EQ(takeAll(receiver, 1), std::vector<std::string>{"with a descriptor"});
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(MailslotTest, DirectoriesOthersCouldTamperWithAreRefusedOrTightened) {
    const RuntimeTree::Place place = RuntimeTree::folder(RuntimeTree::Folder::Mailslot, RuntimeTree::USE);
    ASSERT_TRUE(place.usable());
    const std::string slots = place.path;
    // The mailslot folder is brought back to owner-only access when a receiver opens, whereas a
    // runtime directory with loose access, further down, makes both ends refuse with EPERM.
    ASSERT_EQ(::chmod(slots.c_str(), 0775), 0);
    MailslotReceiver receiver;
    ASSERT_EQ(receiver.open("tight"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(slots.c_str(), &st), 0);
    // The group loses its access as others do.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    receiver.close();

    // A runtime directory its group can write is refused like one anybody can.
    for (const mode_t mode : {0777, 0770}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(runtimeDir().c_str(), mode), 0);
        EXPECT_EQ(receiver.open("tight"), EPERM);
        MailslotSender sender;
        EXPECT_EQ(sender.open("tight"), EPERM);
    }
    // The runtime directory is still 0770 here, so EINVAL in place of EPERM shows that the name is
    // judged before the directories are.
    EXPECT_EQ(receiver.open("bad/name"), EINVAL);
}

TEST_F(MailslotTest, AnOutsideSenderReachesTheReceiver) {
    MailslotReceiver receiver;
    ASSERT_EQ(receiver.open("Outside"), 0);
    ChildProcess peer;
    // A sender in another language, which is given the bare socket path. It has to end before
    // anything is taken, so the receiver holds its 25 messages by itself until then.
    ASSERT_EQ(peer.spawn({"python3", VexaroTest::mailslotPeer(), "send", pathOf("outside"), "25", "line {i}"}, false),
              0);
    ASSERT_TRUE(peer.waitEnded(60000));
    ASSERT_EQ(peer.exitCode(), 0u);
    const auto got = takeAll(receiver, 25);
    ASSERT_EQ(got.size(), 25u);
    // The peer closes each line with a zero byte, and the receiver passes it on as part of the
    // message.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(got[i], "line " + std::to_string(i) + std::string(1, '\0'));
}

}  // namespace
