/*
 * Runs a real peer program as a child process and checks what an instance reports about it: its
 * command line, start errors, status, exit code, suspend count and the outcome of a kill. Most
 * tests go through one helper that starts the peer in a given mode and returns once the peer has
 * published its ready file, so that a signal meets a child that is set up. What changes in its own
 * time, such as an exit code or a vanishing process, is polled for instead of read once.
 */
#include "common/ProcessInstance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "common/JobException.h"
#include "platform/Clock.h"
#include "platform/Thread.h"
#include "platform/ThreadId.h"
#include "platform/ThreadWait.h"
#include "support/Peers.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::childPeer;
using VexaroTest::eventually;

namespace {

class ProcessInstanceTest : public ::testing::Test {
  protected:
    // A peer in a mode that publishes a ready file, started and waited for.
    std::unique_ptr<ProcessInstance> startReady(const std::string& mode, const std::string& ready) {
        // The path serves twice: as the peer's argument and as the file to wait for.
        return startReady(mode, ready, ready);
    }
    // For modes that take more than the path: args is the text after the mode, ready the file
    // alone. The text is split at blanks, so the path must hold none. A wait that fails is
    // recorded, but the instance is returned all the same.
    std::unique_ptr<ProcessInstance> startReady(const std::string& mode, const std::string& args,
                                                const std::string& ready) {
        auto p = std::make_unique<ProcessInstance>(childPeer().c_str(), (mode + " " + args).c_str(), true, false);
        p->execute();
        EXPECT_TRUE(eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
        return p;
    }

    // Any status but running ends the wait, not started included, so this tells something only
    // after execute().
    static bool waitEnded(JobInstance& p) {
        return eventually([&] { return p.status() != JobInstance::JI_RUNNING; });
    }

    // Reading stops at the first thing that is not a number; empty text gives an empty vector.
    static std::vector<long> numbers(const std::string& text) {
        std::vector<long> out;
        std::istringstream in(text);
        for (long n; in >> n;) out.push_back(n);
        return out;
    }

    // Returns the code of the JobException that f throws, or -1 if it throws nothing. Other
    // exceptions pass through.
    template <class F>
    static int jobCode(F f) {
        try {
            f();
        } catch (const JobException& e) {
            return e.code();
        }
        return -1;
    }

    VexaroTest::TestDir dir;
};

TEST(ProcessCommandLine, QuotedForLogsAndSplitForTheProgram) {
    using V = std::vector<std::string>;
    // The log line and the argument vector part ways on quotes: a program path with a blank gains
    // them in the line, one given in quotes keeps them there, and the vector holds neither. Shell
    // characters stay plain text, split at blanks only. Arguments of one blank give two blanks in
    // the line, the separator and the argument text, but add nothing to the vector.
    const struct {
        const char* program;
        const char* arguments;
        std::string line;
        V argv;
    } cases[] = {
        {"/bin/prog", "", "/bin/prog", {"/bin/prog"}},
        {"/bin/prog", "-i 3600", "/bin/prog -i 3600", {"/bin/prog", "-i", "3600"}},
        {"/opt/my dir/prog", "-i 60", "\"/opt/my dir/prog\" -i 60", {"/opt/my dir/prog", "-i", "60"}},
        {"\"/opt/my dir/prog\"", "x", "\"/opt/my dir/prog\" x", {"/opt/my dir/prog", "x"}},
        {"\"/bin/prog\"", "", "\"/bin/prog\"", {"/bin/prog"}},
        {"/bin/prog", "\"a b\" c\\d", "/bin/prog \"a b\" c\\d", {"/bin/prog", "a b", "c\\d"}},
        {"/bin/prog", "; rm -rf / `x` $(y)", "/bin/prog ; rm -rf / `x` $(y)",
         {"/bin/prog", ";", "rm", "-rf", "/", "`x`", "$(y)"}},
        {"/bin/prog", " ", "/bin/prog  ", {"/bin/prog"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + std::string(" | ") + c.arguments);
        ProcessInstance p(c.program, c.arguments, true, false);
        EXPECT_EQ(p.commandLine(), c.line);
        EXPECT_EQ(p.argumentVector(), c.argv);
        EXPECT_EQ(p.status(), JobInstance::JI_NOT_STARTED);
    }
}

TEST_F(ProcessInstanceTest, AProgramInABlankDirectoryGetsItsArgumentsIntact) {
    const std::string blankDir = dir / "with blank";
    std::filesystem::create_directories(blankDir);
    const std::string program = blankDir + "/peer";
    // A copy of the peer, so that a program that really runs has a blank in its path.
    std::filesystem::copy_file(childPeer(), program);
    ::chmod(program.c_str(), 0755);
    const std::string out = dir / "args";
    ProcessInstance p(program.c_str(), ("args \"" + out + "\" \"two words\" \\\"quoted\\\" plain").c_str(), true,
                      false);
    // The two extra characters are the quotes around the path.
    EXPECT_EQ(p.commandLine().substr(0, program.size() + 2), "\"" + program + "\"");
    p.execute();
    ASSERT_TRUE(waitEnded(p));
    // The peer ends each argument with a NUL, so the length is given: a plain literal would be cut
    // at the first one. 10 bytes for the first, 9 for the one whose escaped quotes survive, 6 for
    // the last make 25.
    EXPECT_EQ(VexaroTest::readFile(out), std::string("two words\0\"quoted\"\0plain\0", 25));
}

TEST_F(ProcessInstanceTest, AnArgumentVectorReachesTheProgramUnsplit) {
    // File names chosen by others must never split into, or inject, arguments.
    const std::string out = dir / "args";
    const std::vector<std::string> arguments = {"args", out, "name with \"quote\" and blank", "", "-o"};
    ProcessInstance p(childPeer(), arguments, true, false);
    // The line joins the arguments with single blanks and adds no quotes: the empty one shows only
    // as a second blank before -o. It could not be split back, which is why the vector is checked
    // separately.
    EXPECT_EQ(p.commandLine(), childPeer() + " args " + out + " name with \"quote\" and blank  -o");
    std::vector<std::string> expected = {childPeer()};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(p.argumentVector(), expected);
    p.execute();
    ASSERT_TRUE(waitEnded(p));
    // 28 bytes for the name with its NUL, 1 for the empty argument and 3 for -o make 32; the empty
    // one must arrive as an argument of its own.
    EXPECT_EQ(VexaroTest::readFile(out), std::string("name with \"quote\" and blank\0\0-o\0", 32));
}

TEST_F(ProcessInstanceTest, StatusAndExitCodeOfAChildThatEndsByItself) {
    // An exit status keeps only its low 8 bits, so a child that exits with 259 is seen as 3 (259 -
    // 256).
    const struct {
        const char* code;
        std::uint32_t expected;
    } cases[] = {{"0", 0}, {"7", 7}, {"259", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ProcessInstance p(childPeer().c_str(), (std::string("exit ") + c.code).c_str(), true, false);
        std::uint32_t code = 12345;
        EXPECT_EQ(p.exitCode(code), JobInstance::JI_NOT_STARTED);
        // Nothing runs yet, so there is nothing to kill: 0, as again below once the child has
        // ended.
        EXPECT_EQ(p.kill(), 0);
        p.execute();
        ASSERT_TRUE(waitEnded(p));
        EXPECT_EQ(p.status(), JobInstance::JI_FINISHED);
        EXPECT_EQ(p.exitCode(code), JobInstance::JI_EXIT_CODE);
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(p.kill(), 0);
    }
}

TEST_F(ProcessInstanceTest, AProgramThatCannotRunIsAClearStartError) {
    const std::string missing = dir / "no such program";
    ProcessInstance p(missing.c_str(), "-x", true, false);
    try {
        p.execute();
        FAIL() << "started a missing program";
    } catch (const JobException& e) {
        EXPECT_EQ(e.code(), JobException::JB_UNABLE_TO_START);
        // The outer quotes enclose the whole command line, the inner ones the path, which has
        // blanks. 2 is ENOENT.
        EXPECT_EQ(e.message(), "\"\"" + missing + "\" -x\", Win32 error code is : 2");
    }
    EXPECT_EQ(p.status(), JobInstance::JI_NOT_STARTED);
    std::uint32_t code = 12345;
    EXPECT_EQ(p.exitCode(code), JobInstance::JI_NOT_STARTED);
    // Without an exit code to report, the caller's variable is left alone.
    EXPECT_EQ(code, 12345u);
}

TEST_F(ProcessInstanceTest, KillOutcomes) {
    // A child that honours the polite stop ends with its own code or, dying of
    // it, with the kill's code: status 13. One that ignores it is terminated
    // after the grace period: status 12 and the kill's code, even 259.
    const struct {
        // With 0xFFFFFFFF asked for, the child that handles the signal still reports its own 0.
        // The 259 of a kill comes back whole, not cut to 3 as an exit status would be.
        const char* what;
        std::string mode;
        bool force;
        std::uint32_t code;
        std::uint32_t waitMs;
        int status;
        std::uint32_t exitCode;
    } cases[] = {
        {"handles SIGTERM", "honour", false, 0xFFFFFFFF, 10000, JobInstance::JI_STOPPED, 0},
        {"dies of SIGTERM", "sleep", false, 77, 10000, JobInstance::JI_STOPPED, 77},
        {"ignores SIGTERM", "ignore", false, 259, 250, JobInstance::JI_KILLED, 259},
        {"forced", "honour", true, 9, 10000, JobInstance::JI_KILLED, 9},
        {"no grace period", "ignore", false, 4, 0, JobInstance::JI_KILLED, 4},
    };
    // Each case gets a ready file of its own: one left by the case before would end the wait
    // before the new child is set up, and the signal could come too early.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = startReady(c.mode, dir / ("ready" + std::to_string(n++)));
        EXPECT_EQ(p->status(), JobInstance::JI_RUNNING);
        std::uint32_t code = 0;
        EXPECT_EQ(p->exitCode(code), JobInstance::JI_RUNNING);
        EXPECT_EQ(p->kill(c.force, c.code, c.waitMs), 1);
        EXPECT_EQ(p->status(), c.status);
        // The status is settled when kill() returns, but the exit code may follow a little later.
        ASSERT_TRUE(eventually([&] { return p->exitCode(code) == JobInstance::JI_EXIT_CODE; }));
        EXPECT_EQ(code, c.exitCode);
        // A second kill finds nothing to do and must not turn one outcome into the other.
        EXPECT_EQ(p->kill(), 0);
        EXPECT_EQ(p->status(), c.status);
    }
}

TEST_F(ProcessInstanceTest, KillStopsTheWholeGroup) {
    // Grandchildren that die of the polite stop, and ones that ignore it.
    const struct {
        // Both cases run the peer in mode "family"; this is only the file's name. The rest is
        // appended to its path, hence the leading blank.
        const char* ready;
        const char* rest;
    } cases[] = {{"family", " 3"}, {"family-ignore", " 2 ignore"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        const std::string ready = dir / c.ready;
        auto p = startReady("family", ready + c.rest, ready);
        const auto grandchildren = numbers(VexaroTest::readFile(ready));
        // With no pids the loop below would check nothing and pass.
        ASSERT_FALSE(grandchildren.empty());
        EXPECT_EQ(p->kill(false, 1, 1000), 1);
        // The status speaks for the child itself: it is stopped even where the grandchildren
        // ignore the signal and have to be ended by other means.
        EXPECT_EQ(p->status(), JobInstance::JI_STOPPED);
        for (long pid : grandchildren) {
            EXPECT_TRUE(eventually([&] { return VexaroTest::processGone(pid); })) << pid;
        }
    }
}

TEST_F(ProcessInstanceTest, ExecutedAgainOnlyOnceEnded) {
    auto p = startReady("sleep", dir / "ready");
    EXPECT_EQ(jobCode([&] { p->execute(); }), JobException::JB_STILL_RUNNING);
    EXPECT_EQ(p->status(), JobInstance::JI_RUNNING);
    EXPECT_EQ(p->kill(true, 1, 1000), 1);
    EXPECT_EQ(p->status(), JobInstance::JI_KILLED);
    // The first run's ready file still exists, so this start is not waited for; the forced kill
    // works however far the child has got.
    p->execute();
    EXPECT_EQ(p->status(), JobInstance::JI_RUNNING);
    EXPECT_EQ(p->kill(true, 2, 1000), 1);
    std::uint32_t code = 0;
    ASSERT_TRUE(eventually([&] { return p->exitCode(code) == JobInstance::JI_EXIT_CODE; }));
    // 2 belongs to the second run; a code kept from the first would be 1.
    EXPECT_EQ(code, 2u);
}

TEST_F(ProcessInstanceTest, DestroyingTheInstanceLeavesTheChildRunning) {
    long pid;
    {
        auto p = startReady("sleep", dir / "ready");
        pid = p->processId();
    }
    EXPECT_FALSE(VexaroTest::processGone(pid));
    // An ended child keeps its entry in the process table until its parent collects it, so the
    // check below needs a real end first.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Reaped all the same: nothing left in the process table.
    EXPECT_TRUE(eventually([&] { return !VexaroTest::processExists(pid); }));
}

TEST_F(ProcessInstanceTest, SuspendAndResumeCount) {
    ProcessInstance never(childPeer().c_str(), "exit 0", true, false);
    EXPECT_EQ(jobCode([&] { never.suspend(); }), JobException::JB_NEVER_STARTED);
    EXPECT_EQ(jobCode([&] { never.resume(); }), JobException::JB_NEVER_STARTED);

    auto p = startReady("sleep", dir / "ready");
    // suspend() answers the count after its step, resume() the count before it: 1, 2, then 2, 1.
    // At 0 resume() answers 0 and the count goes no lower.
    EXPECT_EQ(p->suspend(), 1u);
    EXPECT_EQ(p->suspend(), 2u);
    EXPECT_EQ(p->resume(), 2u);
    EXPECT_EQ(p->resume(), 1u);
    EXPECT_EQ(p->resume(), 0u);
    // A suspended child still takes the polite stop.
    EXPECT_EQ(p->suspend(), 1u);
    EXPECT_EQ(p->kill(false, 5, 10000), 1);
    EXPECT_EQ(p->status(), JobInstance::JI_STOPPED);
    // An ended child gives 0, where one never started throws.
    EXPECT_EQ(p->suspend(), 0u);
}

TEST_F(ProcessInstanceTest, AttachingChecksWhatRunsUnderThePid) {
    auto owner = startReady("honour", dir / "ready");
    const auto pid = static_cast<std::uint32_t>(owner->processId());

    // Refused in turn: no program named, a program other than the one running, and a second id
    // that is not the child's.
    EXPECT_EQ(jobCode([&] { ProcessInstance(pid, pid); }), JobException::JB_PROCESS);
    EXPECT_EQ(jobCode([&] { ProcessInstance(pid, pid, "/bin/sh"); }), JobException::JB_PROCESS);
    EXPECT_EQ(jobCode([&] { ProcessInstance(pid, static_cast<std::uint32_t>(::getpid()), childPeer()); }),
              JobException::JB_PROCESS);
    try {
        ProcessInstance(pid, pid);
    } catch (const JobException& e) {
        EXPECT_EQ(e.message(), "Unable to access process. Error code 22");
    }

    ProcessInstance attached(pid, pid, childPeer());
    EXPECT_EQ(attached.status(), JobInstance::JI_RUNNING);
    std::uint32_t code = 0;
    EXPECT_EQ(attached.exitCode(code), JobInstance::JI_RUNNING);
    // Attaching does not count as starting, so suspend() is refused as on a fresh instance.
    EXPECT_EQ(jobCode([&] { attached.suspend(); }), JobException::JB_NEVER_STARTED);
    // A grace no loaded machine outlasts: the child honours the polite stop,
    // but may take more than the usual second to get to it.
    EXPECT_EQ(attached.kill(false, 0xFFFFFFFF, 60000), 1);
    EXPECT_EQ(attached.status(), JobInstance::JI_STOPPED);
    ASSERT_TRUE(eventually([&] { return attached.exitCode(code) == JobInstance::JI_EXIT_CODE; }));
    // The attached instance reports the code given to kill(), although the child ended with its
    // own.
    EXPECT_EQ(code, 0xFFFFFFFFu);
    // The owner that started it sees the child's own code.
    ASSERT_TRUE(waitEnded(*owner));
    EXPECT_EQ(owner->exitCode(code), JobInstance::JI_EXIT_CODE);
    EXPECT_EQ(code, 0u);
}

}  // namespace

namespace {

TEST_F(ProcessInstanceTest, TheGraceIsRealTimeEvenOnASimulatedClock) {
    // A test's clock races through sleeps; a child does not.
    Platform::SimulatedClock clock(1700000000000);
    Platform::ScopedClock scoped(clock);
    auto p = startReady("honour", dir / "ready");
    EXPECT_EQ(p->kill(false, 1, 10000), 1);
    // Had the grace been counted on the simulated clock, it could have run out before the child
    // reacted, and the status would be killed.
    EXPECT_EQ(p->status(), JobInstance::JI_STOPPED);
}

TEST_F(ProcessInstanceTest, AnOwnerAskedToEndKillsAtOnceAndIsNotInterrupted) {
    auto p = startReady("honour", dir / "ready");
    Platform::Thread owner;
    ASSERT_EQ(owner.start([&]() -> std::uint32_t {
        // The thread asks for its own end first, so kill() runs with the request already pending.
        // The same child would otherwise get its 10 seconds and count as stopped.
        Platform::requestThreadTermination(Platform::currentThreadId(), 3);
        const int killed = p->kill(false, 6, 10000);
        return killed == 1 && p->status() == JobInstance::JI_KILLED ? 0 : 1;
    }),
              0);
    ASSERT_TRUE(owner.waitEnded(60000));
    // 0 also shows that the body reached its return: the pending request did not break off kill().
    EXPECT_EQ(owner.exitCode(), 0u);
    std::uint32_t code = 0;
    ASSERT_TRUE(eventually([&] { return p->exitCode(code) == JobInstance::JI_EXIT_CODE; }));
    // The kill's code, not the 0 this child ends with when it is given time.
    EXPECT_EQ(code, 6u);
}

}  // namespace
