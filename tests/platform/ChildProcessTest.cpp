/*
 * Runs real processes through ChildProcess and checks how they start, end, receive signals and are
 * taken over. Most tests spawn the helper program whose path childPeer() returns, choose its
 * behaviour by its first argument, wait with waitEnded, and then compare the state, the exit code
 * or a file the helper wrote. Tests that act on a live child go through startReady, which returns
 * once the helper's ready file exists. The last test starts nothing and checks splitArguments
 * against a table.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>

#include "support/Peers.h"
#include "support/TestDir.h"

using Vexaro::Platform::ChildProcess;
using VexaroTest::childPeer;
using VexaroTest::eventually;
using VexaroTest::readFile;

namespace {

class ChildProcessTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so file names in here need to differ only
    // within one test.
    VexaroTest::TestDir dir;

    // Starts the peer in a mode that publishes a ready file, and waits for it.
    void startReady(ChildProcess& child, const std::vector<std::string>& mode, const std::string& ready) {
        // The ready path goes between the mode and the mode's own arguments: {"family", "3"}
        // becomes peer, family, ready path, 3. The mode must therefore hold at least one element.
        std::vector<std::string> argv{childPeer(), mode[0], ready};
        argv.insert(argv.end(), mode.begin() + 1, mode.end());
        ASSERT_EQ(child.spawn(argv, false), 0);
        // A spawn result of 0 only says that the program started. The file shows that the peer has
        // got far enough to be signalled or inspected.
        ASSERT_TRUE(eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
    }

    // Reading stops at the first token that is not a number, and an empty text gives an empty
    // vector, so callers check the size before they index.
    static std::vector<long> numbers(const std::string& text) {
        std::vector<long> out;
        std::istringstream in(text);
        for (long n; in >> n;) out.push_back(n);
        return out;
    }
};

TEST_F(ChildProcessTest, ExitCodeIsTheChildsOwnWhateverItsValue) {
    // 259 was "still active" where the service came from; here it is just a code (259 & 0xff).
    const struct {
        const char* code;
        std::uint32_t expected;
    } cases[] = {{"0", 0}, {"7", 7}, {"255", 255}, {"259", 3}};
    // Each code gets a fresh object, so no result can be left over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ChildProcess child;
        ASSERT_EQ(child.spawn({childPeer(), "exit", c.code}, false), 0);
        ASSERT_TRUE(child.waitEnded(30000));
        EXPECT_EQ(child.state(), ChildProcess::State::Ended);
        EXPECT_EQ(child.exitCode(), c.expected);
    }
}

TEST_F(ChildProcessTest, AFailedExecIsAFailedStart) {
    const std::string plain = dir / "not-executable";
    // The content is a valid script, so the missing execute permission is the sole reason for the
    // start to fail. With no execute bit set at all, even root gets EACCES.
    VexaroTest::writeFile(plain, "#!/bin/sh\nexit 0\n");
    ::chmod(plain.c_str(), 0644);
    const struct {
        std::string program;
        int error;
    } cases[] = {{dir / "missing", ENOENT}, {plain, EACCES}, {"", ENOENT}, {"no-such-program-in-path", ENOENT}};
    // The exec error comes back from spawn itself, not later as an exit code, and the object stays
    // in the None state as if nothing had been started.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        ChildProcess child;
        EXPECT_EQ(child.spawn({c.program}, false), c.error);
        EXPECT_EQ(child.state(), ChildProcess::State::None);
    }
}

TEST_F(ChildProcessTest, ArgumentsArriveUnsplitAndUninterpreted) {
    const std::string out = dir / "args";
    // Each of these would change if the arguments were joined and split again or passed through a
    // shell: blanks, quotes, a variable, a command separator, an empty argument and a backslash.
    const std::vector<std::string> args{"a b", "\"quoted\"", "$HOME", "; rm -rf x", "", "back\\slash"};
    std::vector<std::string> argv{childPeer(), "args", out};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child;
    ASSERT_EQ(child.spawn(argv, false), 0);
    ASSERT_TRUE(child.waitEnded(30000));
    std::string expected;
    // The peer ends each argument with a NUL, so the empty one still shows as a NUL of its own.
    // The length is given explicitly because appending the literal "\0" would add nothing.
    for (const auto& a : args) expected += a + std::string(1, '\0');
    EXPECT_EQ(readFile(out), expected);
}

TEST_F(ChildProcessTest, ChildLeadsItsOwnProcessGroup) {
    const std::string out = dir / "group";
    ChildProcess child;
    ASSERT_EQ(child.spawn({childPeer(), "group", out}, false), 0);
    ASSERT_TRUE(child.waitEnded(30000));
    const auto ids = numbers(readFile(out));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], child.pid());
    EXPECT_EQ(ids[1], child.pid());
    // A child left in the test's own group would make any signal sent to the child's group hit the
    // test run too.
    EXPECT_NE(ids[1], static_cast<long>(::getpgrp()));
}

TEST_F(ChildProcessTest, OnlyStandardDescriptorsUnlessInheritanceIsAsked) {
    // A descriptor someone forgot to mark close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are expected in the child anyway, so the check below tells something only if
    // this descriptor lies above them.
    ASSERT_GE(leaked, 3);
    for (const bool inherit : {false, true}) {
        SCOPED_TRACE(inherit);
        // Each round has its own file, so the second cannot pass on the first one's list.
        const std::string out = dir / (inherit ? "fds-inherit" : "fds");
        ChildProcess child;
        ASSERT_EQ(child.spawn({childPeer(), "fds", out}, inherit), 0);
        ASSERT_TRUE(child.waitEnded(30000));
        const auto fds = numbers(readFile(out));
        bool hasLeaked = false;
        for (long fd : fds) {
            // With inheritance on, other descriptors of the test process may show up as well, so
            // that round looks only for the one opened here.
            if (!inherit) {
                EXPECT_LE(fd, 2) << "descriptor " << fd << " reached the child";
            }
            hasLeaked = hasLeaked || fd == leaked;
        }
        EXPECT_EQ(hasLeaked, inherit);
    }
    ::close(leaked);
}

TEST_F(ChildProcessTest, ExitCodeAfterAStop) {
    // Died of our signal: the code given to stop(); its own code when it
    // handled the signal; 128 + signal when somebody else killed it.
    ChildProcess honours;
    // The peer catches the stop and exits with 5, so the 42 given to stop() must not show.
    startReady(honours, {"honour", "5"}, dir / "honour");
    ASSERT_EQ(honours.stop(false, 42), 0);
    ASSERT_TRUE(honours.waitEnded(30000));
    EXPECT_EQ(honours.exitCode(), 5u);

    ChildProcess dies;
    startReady(dies, {"sleep"}, dir / "sleep");
    ASSERT_EQ(dies.stop(false, 42), 0);
    ASSERT_TRUE(dies.waitEnded(30000));
    EXPECT_EQ(dies.exitCode(), 42u);

    ChildProcess ignores;
    startReady(ignores, {"ignore"}, dir / "ignore");
    ASSERT_EQ(ignores.stop(false, 42), 0);
    // The forced stop's code replaces the 42 of the polite one. 259 comes back whole, not as 3,
    // because it never passes through the eight bits of a process's exit status.
    ASSERT_EQ(ignores.stop(true, 259), 0);
    ASSERT_TRUE(ignores.waitEnded(30000));
    EXPECT_EQ(ignores.exitCode(), 259u);

    ChildProcess other;
    startReady(other, {"sleep"}, dir / "other");
    // Sent past the object, so there is no stop code to report and the signal number counts.
    ASSERT_EQ(::kill(other.pid(), SIGUSR1), 0);
    ASSERT_TRUE(other.waitEnded(30000));
    EXPECT_EQ(other.exitCode(), 128u + SIGUSR1);

    // After the end there is no process left to stop, and the call reports this instead of
    // success.
    EXPECT_EQ(other.stop(true, 1), ESRCH);
}

TEST_F(ChildProcessTest, StopReachesTheGrandchildren) {
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        const std::string ready = dir / (force ? "family-force" : "family");
        ChildProcess child;
        startReady(child, {"family", "3"}, ready);
        // In this mode the ready file also lists the process ids of the grandchildren.
        const auto grandchildren = numbers(readFile(ready));
        ASSERT_EQ(grandchildren.size(), 3u);
        ASSERT_EQ(child.stop(force, 1), 0);
        ASSERT_TRUE(child.waitEnded(30000));
        // The grandchildren are not children of the test process, so it cannot wait for them and
        // polls until they are gone.
        for (long pid : grandchildren) {
            EXPECT_TRUE(eventually([&] { return VexaroTest::processGone(pid); })) << pid;
        }
        EXPECT_TRUE(eventually([&] { return !child.groupAlive(); }));
    }
}

TEST_F(ChildProcessTest, GrandchildrenIgnoringThePoliteStopAreKilledWithTheGroup) {
    const std::string ready = dir / "family";
    ChildProcess child;
    startReady(child, {"family", "2", "ignore"}, ready);
    const auto grandchildren = numbers(readFile(ready));
    ASSERT_EQ(grandchildren.size(), 2u);
    ASSERT_EQ(child.stop(false, 1), 0);
    ASSERT_TRUE(child.waitEnded(30000));
    // The leader has obeyed and ended, yet the group lives on through the two members that ignored
    // the signal. Waiting for the leader therefore does not prove that the whole family is gone.
    EXPECT_TRUE(child.groupAlive());
    child.killGroup();
    for (long pid : grandchildren) {
        EXPECT_TRUE(eventually([&] { return VexaroTest::processGone(pid); })) << pid;
    }
}

TEST_F(ChildProcessTest, AStopJustAfterTheLeaderEndedStillReachesItsGroup) {
    // A forced stop that follows a polite one's grace may find the leader
    // already gone: its answer is ESRCH, but what it started must not live on.
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        const std::string ready = dir / (force ? "orphans-force" : "orphans");
        ChildProcess child;
        startReady(child, {"family", "2"}, ready);
        const auto grandchildren = numbers(readFile(ready));
        ASSERT_EQ(grandchildren.size(), 2u);
        // A positive pid addresses one process, not its group, so the grandchildren survive this.
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);  // the leader alone
        ASSERT_TRUE(child.waitEnded(30000));
        ASSERT_TRUE(child.groupAlive());
        // ESRCH speaks for the leader only; the group has still been signalled, as the loop below
        // shows.
        EXPECT_EQ(child.stop(force, 1), ESRCH);
        for (long pid : grandchildren) {
            EXPECT_TRUE(eventually([&] { return VexaroTest::processGone(pid); })) << pid;
        }
        EXPECT_TRUE(eventually([&] { return !child.groupAlive(); }));
        child.killGroup();  // a failed check must not leave them running
    }
}

TEST_F(ChildProcessTest, AnEndedLeadersNumberTakenByANewcomerIsNeverSignalled) {
    // pid numbers wrap (often at 32768): once a child's group is gone, its
    // number may lead somebody else's group. Made to happen at once here by
    // asking the kernel for that number.
    if (::geteuid() != 0) GTEST_SKIP() << "choosing a process's number needs root";
    ChildProcess child;
    ASSERT_EQ(child.spawn({"true"}, false), 0);
    ASSERT_TRUE(child.waitEnded(30000));
    // The number stays readable after the end, and the kernel can hand it out again only once the
    // child has been reaped.
    const pid_t number = child.pid();

    pid_t wanted = number;
    // Fields left at zero ask for nothing special, so with SIGCHLD as the exit signal the call
    // behaves like fork().
    clone_args args{};
    args.exit_signal = SIGCHLD;
    // The kernel expects the address of an array of wanted ids as an integer; one entry sets the
    // id in the current pid namespace.
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
    const long newcomer = ::syscall(SYS_clone3, &args, sizeof args);
    // In the newcomer the call returns 0. It takes its own number as group id and then sleeps for
    // good, so it never runs the rest of the test.
    if (newcomer == 0) {
        ::setpgid(0, 0);
        for (;;) ::pause();
    }
    if (newcomer < 0) GTEST_SKIP() << "the number was taken again at once: " << std::strerror(errno);
    ASSERT_EQ(newcomer, number);
    // Until the newcomer has called setpgid no group bears the number, and the checks below would
    // pass without proving anything.
    ASSERT_TRUE(eventually([&] { return ::getpgid(number) == number; }));

    EXPECT_FALSE(child.groupAlive());
    child.killGroup();
    child.stop(true, 1);
    // With WNOHANG, 0 means that the child exists and has not ended; a killed one would give its
    // pid.
    EXPECT_EQ(::waitpid(number, nullptr, WNOHANG), 0) << "the newcomer was killed";
    ::kill(number, SIGKILL);
    ::waitpid(number, nullptr, 0);
}

TEST_F(ChildProcessTest, ARunningChildIsReapedAfterItsObjectIsGone) {
    long pid;
    {
        ChildProcess child;
        startReady(child, {"sleep"}, dir / "ready");
        pid = child.pid();
    }
    // The destructor has run by now, and the child must have outlived it.
    ASSERT_TRUE(VexaroTest::processExists(pid));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Not a zombie waiting for us: gone from the process table.
    EXPECT_TRUE(eventually([&] { return !VexaroTest::processExists(pid); }));
}

TEST_F(ChildProcessTest, StartsAgainOnceEndedButNotWhileRunning) {
    ChildProcess child;
    ASSERT_EQ(child.spawn({childPeer(), "exit", "1"}, false), 0);
    ASSERT_TRUE(child.waitEnded(30000));
    EXPECT_EQ(child.exitCode(), 1u);
    startReady(child, {"sleep"}, dir / "ready");
    EXPECT_EQ(child.state(), ChildProcess::State::Running);
    // The refused start must leave the running child alone: the stop below still ends it with 9,
    // not 2.
    EXPECT_EQ(child.spawn({childPeer(), "exit", "2"}, false), EBUSY);
    ASSERT_EQ(child.stop(true, 9), 0);
    ASSERT_TRUE(child.waitEnded(30000));
    EXPECT_EQ(child.exitCode(), 9u);
    // The 9 given to the earlier stop must not stick to the next run, which reports its own 2.
    ASSERT_EQ(child.spawn({childPeer(), "exit", "2"}, false), 0);
    ASSERT_TRUE(child.waitEnded(30000));
    EXPECT_EQ(child.exitCode(), 2u);
}

TEST_F(ChildProcessTest, SuspendParksAndResumeContinues) {
    ChildProcess child;
    startReady(child, {"sleep"}, dir / "ready");
    auto state = [&] {
        const std::string s = readFile("/proc/" + std::to_string(child.pid()) + "/stat");
        // The state letter follows the program name, as in "12 (name) S". The name may itself
        // contain blanks and parentheses, so the last closing one is searched for, and the letter
        // stands two places after it.
        const auto close = s.rfind(')');
        return close == std::string::npos ? '?' : s[close + 2];
    };
    ASSERT_EQ(child.suspend(), 0);
    EXPECT_TRUE(eventually([&] { return state() == 'T'; }));
    ASSERT_EQ(child.resume(), 0);
    EXPECT_TRUE(eventually([&] { return state() != 'T'; }));
    ASSERT_EQ(child.stop(true, 0), 0);
    EXPECT_TRUE(child.waitEnded(30000));
}

TEST_F(ChildProcessTest, AdoptionChecksTheExecutableAndTheThread) {
    ChildProcess owner;
    startReady(owner, {"sleep"}, dir / "ready");
    const int pid = owner.pid();
    const std::string link = dir / "peer-link";
    ASSERT_EQ(::symlink(childPeer().c_str(), link.c_str()), 0);

    // Process, thread and executable must all fit together. A link passes because it leads to the
    // same program, while a different and a missing program give the same error.
    const struct {
        const char* what;
        int pid;
        int tid;
        std::string executable;
        int result;
    } cases[] = {
        {"the program", pid, pid, childPeer(), 0},
        {"a link to it", pid, pid, link, 0},
        {"no executable", pid, pid, "", EINVAL},
        {"another program", pid, pid, "/bin/sh", ENOEXEC},
        {"a missing program", pid, pid, dir / "missing", ENOEXEC},
        {"a thread of another process", pid, static_cast<int>(::getpid()), childPeer(), ESRCH},
        {"no process", 0, 0, childPeer(), ESRCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This object goes away at the end of each round, and the later rounds rely on the process
        // still running.
        ChildProcess adopted;
        EXPECT_EQ(adopted.adopt(c.pid, c.tid, c.executable), c.result);
        EXPECT_EQ(adopted.state(), c.result ? ChildProcess::State::None : ChildProcess::State::Running);
    }

    ChildProcess adopted;
    ASSERT_EQ(adopted.adopt(pid, pid, childPeer()), 0);
    EXPECT_TRUE(adopted.adopted());
    ASSERT_EQ(adopted.stop(true, 3), 0);
    ASSERT_TRUE(adopted.waitEnded(30000));
    // An adopted process reports the unknown code even though stop() was given 3.
    EXPECT_EQ(adopted.exitCode(), ChildProcess::kUnknownExitCode);
    ASSERT_TRUE(owner.waitEnded(30000));
    // The owner did not ask for this stop, so to it the child was killed by somebody else: 128 + 9
    // = 137.
    EXPECT_EQ(owner.exitCode(), 128u + SIGKILL);
    // A pid that no longer runs anything cannot be adopted.
    EXPECT_NE(ChildProcess().adopt(pid, pid, childPeer()), 0);
}

TEST(ChildProcessArguments, SplitLikeTheWindowsRuntime) {
    using V = std::vector<std::string>;
    // Backslashes are special only before a quote, where each pair gives one and an odd one left
    // over makes the quote literal. Thus a\\"b c" becomes a\b c, and a\\\"b becomes a\"b. A
    // doubled quote inside quotes gives one quote.
    const struct {
        const char* text;
        V args;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  lead  trail  ", {"lead", "trail"}},
        {"-i 3600", {"-i", "3600"}},
        {"\"a b\" c", {"a b", "c"}},
        {"x\"a b\"y", {"xa by"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"\"unterminated arg", {"unterminated arg"}},
        {"C:\\dir\\file.txt", {"C:\\dir\\file.txt"}},
        {"a\\\\b", {"a\\\\b"}},
        {"\\\"quote", {"\"quote"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"\"a\"\"b\"", {"a\"b"}},
        {"\"dir with blank\\\\\" next", {"dir with blank\\", "next"}},
        {"trailing\\", {"trailing\\"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ChildProcess::splitArguments(c.text), c.args);
    }
}

}  // namespace
