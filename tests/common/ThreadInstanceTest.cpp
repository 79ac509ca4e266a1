/*
 * Runs bodies on threads through ThreadInstance and checks what status, exitCode and kill report
 * before the start, during the run and after the end. A typical test fills a Job, passes its
 * address to a ThreadInstance together with one of the small bodies below, and calls execute; the
 * body then reports back through the Job's atomics, which the test polls. An unforced kill works
 * in two stages: it queues WM_DESTROY, which a body may honour, and once the grace is over it
 * terminates the thread, which the body meets as a ThreadTerminated exception in a wait. The body
 * keeps using the test's own Job, so its thread must be done with the Job before that goes out of
 * scope.
 */
#include "common/JobException.h"
#include "common/ThreadInstance.h"
#include "platform/Clock.h"
#include "platform/Sleep.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadTerminated.h"
#include "platform/ThreadWait.h"
#include "support/SpawnedChild.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace Vexaro;
namespace P = Vexaro::Platform;

namespace {

// In milliseconds. As a wait it far outlasts kEndBound, so a body sleeping this long can end in
// time only by being terminated.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kEndBound = 30'000;  // only a hang reaches it

// Polls about once a millisecond and gives up after 30000 tries. It does not say whether the
// condition came true, so a caller that depends on it has to check again afterwards.
void spinUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 30000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// What a test body does and what it saw; handed to the routine as its argument.
struct Job {
    // The blocking call made by the body. Tests replace it to choose what the thread is waiting in
    // when it is ended.
    std::function<void()> wait = [] { P::sleepMillis(kHour); };
    // Returned by the body when its wait comes back normally; a terminated body does not get that
    // far.
    std::uint32_t result = 0;
    // The flags are atomic because one thread writes them while another reads them without a lock.
    std::atomic<bool> started{false};
    std::atomic<bool> unwound{false};
    std::atomic<bool> destroyQueued{false};
    std::atomic<bool> stop{false};
};

// Sets its flag when the enclosing scope is left, by return or by exception, which proves that the
// body's stack was really unwound.
struct Sentinel {
    std::atomic<bool>& flag;
    ~Sentinel() { flag = true; }
};

// Ignores its queue and waits; records whether WM_DESTROY was queued when it was ended.
std::uint32_t ignoring(void* arg) {
    auto& job = *static_cast<Job*>(arg);
    // Declared outside the try block, so it is destroyed after the handler has run. A test that
    // sees unwound set can therefore rely on destroyQueued being final.
    Sentinel s{job.unwound};
    try {
        job.started = true;
        job.wait();
    } catch (const P::ThreadTerminated&) {
        // Keep looks at the message without taking it out. The result may be empty, hence the test
        // of m before its message is read.
        const auto m = P::peekThreadMessage(P::PeekMode::Keep);
        job.destroyQueued = m && m->message == P::WM_DESTROY;
        // The termination has to travel on. Swallowing it here would let the body fall through and
        // return job.result as if its wait had ended normally.
        throw;
    }
    return job.result;
}

// Looks into its queue between short sleeps and leaves on WM_DESTROY with its wParam.
std::uint32_t polite(void* arg) {
    auto& job = *static_cast<Job*>(arg);
    job.started = true;
    for (;;) {
        // Remove takes the message out of the queue, so any message other than WM_DESTROY is
        // dropped and the loop goes back to sleep.
        if (auto m = P::peekThreadMessage(P::PeekMode::Remove); m && m->message == P::WM_DESTROY) {
            // kill passes its exit code along in wParam; returning it makes the thread end with
            // the code the killer asked for, such as 0xABCD below.
            return static_cast<std::uint32_t>(m->wParam);
        }
        P::sleepMillis(5);
    }
}

// Computes without ever waiting until told to stop.
std::uint32_t computing(void* arg) {
    auto& job = *static_cast<Job*>(arg);
    job.started = true;
    // Reads an atomic and makes no platform call, so a termination request finds no wait in which
    // it could take effect.
    while (!job.stop) {
    }
    return 0;
}

std::uint32_t throwing(void*) { throw std::runtime_error("body failed"); }

// Expects f to throw a JobException with exactly this code and text. An exception of another type
// is not caught here and fails the calling test.
void expectJobException(const std::function<void()>& f, int code, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no JobException";
    } catch (const JobException& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(e.message(), message);
    }
}

}  // namespace

TEST(ThreadInstance, NeverStarted) {
    Job job;
    ThreadInstance t(ignoring, &job);
    EXPECT_EQ(t.status(), JobInstance::JI_NOT_STARTED);
    EXPECT_EQ(t.threadId(), 0u);
    EXPECT_EQ(t.kill(), 0);
    EXPECT_EQ(t.kill(true, 1, 0), 0);
    // An arbitrary marker: exitCode must leave its argument alone while there is no exit code to
    // give, and report the status instead.
    std::uint32_t code = 1234;
    EXPECT_EQ(t.exitCode(code), JobInstance::JI_NOT_STARTED);
    EXPECT_EQ(code, 1234u);
    expectJobException([&] { t.suspend(); }, JobException::JB_NEVER_STARTED, "");
    expectJobException([&] { t.resume(); }, JobException::JB_NEVER_STARTED, "");
    EXPECT_EQ(t.status(), JobInstance::JI_NOT_STARTED);
}

TEST(ThreadInstance, StatusAndExitCodeOfABodyThatReturns) {
    // 259 was the platform's "still active": it must not read as running.
    for (std::uint32_t result : {0u, 7u, 259u, 0xFFFFFFFFu}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        Job job;
        // Blocks until the test closes the write end, because end of file makes a pipe readable.
        // The test thus decides when the body returns.
        job.wait = [&] { P::waitReadable(fds[0], -1); };
        job.result = result;
        ThreadInstance t(ignoring, &job);
        t.execute();
        EXPECT_NE(t.threadId(), 0u);
        // Checked without waiting for job.started: the instance must count as running as soon as
        // execute has returned.
        EXPECT_EQ(t.status(), JobInstance::JI_RUNNING);
        std::uint32_t code = 1234;
        EXPECT_EQ(t.exitCode(code), JobInstance::JI_RUNNING);
        EXPECT_EQ(code, 1234u);
        ::close(fds[1]);
        ASSERT_TRUE(t.waitEnded(kEndBound));
        EXPECT_EQ(t.status(), JobInstance::JI_FINISHED) << result;
        EXPECT_EQ(t.exitCode(code), JobInstance::JI_EXIT_CODE);
        EXPECT_EQ(code, result);
        EXPECT_EQ(t.kill(), 0) << "an ended thread is not killed";
        EXPECT_EQ(t.status(), JobInstance::JI_FINISHED);
        ::close(fds[0]);
    }
}

TEST(ThreadInstance, BodyHonouringWmDestroyIsStopped) {
    Job job;
    ThreadInstance t(polite, &job);
    t.execute();
    // The body must be in its loop before kill is called, so that it is the body's own look into
    // the queue that ends it.
    spinUntil([&] { return job.started.load(); });
    // A generous grace: the body leaves as soon as it looks, long before.
    EXPECT_EQ(t.kill(false, 0xABCD, 30'000), 1);
    EXPECT_EQ(t.status(), JobInstance::JI_STOPPED);
    ASSERT_TRUE(t.waitEnded(kEndBound));
    EXPECT_EQ(t.status(), JobInstance::JI_STOPPED) << "remembered after the end";
    std::uint32_t code = 0;
    EXPECT_EQ(t.exitCode(code), JobInstance::JI_EXIT_CODE);
    EXPECT_EQ(code, 0xABCDu) << "the body got the exit code with the message";
    EXPECT_EQ(t.kill(), 0);
}

TEST(ThreadInstance, BodyIgnoringWmDestroyIsKilledInAnyWait) {
    int sv[2];
    // Nothing is ever written to this pair, so a wait on sv[0] can end only through the
    // termination.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    VexaroTest::SpawnedChild child({"sleep", "1000"});
    ASSERT_TRUE(child.started());
    // A pidfd becomes readable when its process exits. The child sleeps for 1000 seconds, so the
    // wait on it stays blocked too.
    const int pidfd = child.openPidfd();
    ASSERT_GE(pidfd, 0);

    struct Case {
        const char* what;
        std::function<void()> wait;
    } cases[] = {
        {"sleeping", [] { P::sleepMillis(kHour); }},
        {"socket", [&] { P::waitReadable(sv[0], -1); }},
        {"pidfd of a child", [&] { P::waitReadable(pidfd, kHour); }},
    };
    for (const auto& c : cases) {
        Job job;
        job.wait = c.wait;
        ThreadInstance t(ignoring, &job);
        t.execute();
        spinUntil([&] { return job.started.load(); });
        // The body does not look at its queue while it waits, so the 100 ms of grace run out and
        // the result is JI_KILLED, not JI_STOPPED.
        EXPECT_EQ(t.kill(false, 99, 100), 1) << c.what;
        EXPECT_EQ(t.status(), JobInstance::JI_KILLED) << c.what;
        ASSERT_TRUE(t.waitEnded(kEndBound)) << c.what;
        EXPECT_EQ(t.status(), JobInstance::JI_KILLED) << c.what;
        std::uint32_t code = 0;
        EXPECT_EQ(t.exitCode(code), JobInstance::JI_EXIT_CODE) << c.what;
        EXPECT_EQ(code, 99u) << c.what;
        EXPECT_TRUE(job.unwound) << c.what << ": destructors must run";
        EXPECT_TRUE(job.destroyQueued) << c.what << ": the polite message comes first";
    }
    // With a timeout of 0 this only asks whether the child has exited; ending the thread that
    // waited for it must leave it running.
    EXPECT_FALSE(P::waitReadable(pidfd, 0)) << "the child itself is not touched";
    ::close(pidfd);
    ::close(sv[0]);
    ::close(sv[1]);
}

// The two ways to kill without granting any time. They differ in whether WM_DESTROY is queued
// before the termination, which the body records in destroyQueued.
TEST(ThreadInstance, ForcedAndZeroGraceKills) {
    struct Case {
        bool force;
        std::uint32_t waitMs;
        bool destroyQueued;
    } cases[] = {
        {true, 0xFFFFFFFF, false},  // at once, without the message, whatever the grace
        {false, 0, true},           // the message, no sleep, then the termination
    };
    for (const auto& c : cases) {
        Job job;
        ThreadInstance t(ignoring, &job);
        t.execute();
        spinUntil([&] { return job.started.load(); });
        EXPECT_EQ(t.kill(c.force, 5, c.waitMs), 1);
        EXPECT_EQ(t.status(), JobInstance::JI_KILLED);
        ASSERT_TRUE(t.waitEnded(kEndBound));
        std::uint32_t code = 0;
        EXPECT_EQ(t.exitCode(code), JobInstance::JI_EXIT_CODE);
        EXPECT_EQ(code, 5u);
        EXPECT_EQ(job.destroyQueued, c.destroyQueued) << c.force;
        EXPECT_TRUE(job.unwound);
    }
}

TEST(ThreadInstance, KillOnAThreadAskedToEndFinishesWithoutThrowing) {
    // An owner that is being ended itself still stops its workers, at once.
    Job job;
    // The value -1 shows that the owner did not get as far as storing a result, since kill returns
    // 0 or 1 in these tests.
    std::atomic<int> killResult{-1}, workerStatus{-1};
    P::Thread owner;
    ASSERT_EQ(owner.start([&] {
        ThreadInstance worker(ignoring, &job);
        worker.execute();
        // The owner requests its own termination. The request stays pending until a wait, so the
        // lines up to kill still run.
        P::requestThreadTermination(P::attachCurrentThread(), 77);
        killResult = worker.kill(false, 1, 0xFFFFFFFF);  // a grace of weeks, cut short
        workerStatus = worker.status();
        // The pending termination is thrown here, so the return below is not reached and the owner
        // ends with 77 instead of 0.
        P::sleepMillis(kHour);  // the owner's own next wait ends it
        return 0u;
    }), 0);
    ASSERT_TRUE(owner.waitEnded(kEndBound));
    EXPECT_EQ(owner.exitCode(), 77u);
    EXPECT_EQ(killResult.load(), 1);
    EXPECT_EQ(workerStatus.load(), JobInstance::JI_KILLED);
    // The owner's end does not prove that the worker has ended as well, and the worker still uses
    // job, so its unwinding is awaited separately.
    spinUntil([&] { return job.unwound.load(); });
    EXPECT_TRUE(job.unwound);
}

TEST(ThreadInstance, BodyThatNeverWaitsIsReportedKilledAndLeftToFinish) {
    Job job;
    ThreadInstance t(computing, &job);
    t.execute();
    spinUntil([&] { return job.started.load(); });
    EXPECT_EQ(t.kill(true, 3, 0), 1);
    EXPECT_EQ(t.status(), JobInstance::JI_KILLED);
    EXPECT_FALSE(t.hasEnded()) << "it cannot be stopped before it waits";
    std::uint32_t code = 1234;
    // The two queries differ on purpose: status reports the kill at once, while exitCode keeps
    // answering JI_RUNNING until the thread has really ended.
    EXPECT_EQ(t.exitCode(code), JobInstance::JI_RUNNING);
    // Must come before waitEnded, as nothing else ends the loop. The body then returns 0 normally,
    // yet the status stays JI_KILLED.
    job.stop = true;
    ASSERT_TRUE(t.waitEnded(kEndBound));
    EXPECT_EQ(t.status(), JobInstance::JI_KILLED);
}

TEST(ThreadInstance, SuspendAndResumeCount) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Job job;
    job.wait = [&] { P::waitReadable(fds[0], -1); };
    ThreadInstance t(ignoring, &job);
    t.execute();
    spinUntil([&] { return job.started.load(); });
    // suspend returns the count after raising it, resume the count before lowering it: 0 to 1
    // gives 1, 1 to 2 gives 2, then 2 to 1 gives 2 and 1 to 0 gives 1. One more resume at zero
    // gives 0 and changes nothing.
    EXPECT_EQ(t.suspend(), 1u);
    EXPECT_EQ(t.suspend(), 2u);
    EXPECT_EQ(t.resume(), 2u);
    EXPECT_EQ(t.resume(), 1u);
    EXPECT_EQ(t.resume(), 0u);
    ::close(fds[1]);
    ASSERT_TRUE(t.waitEnded(kEndBound));
    // Ended is not the same as never started: here suspend returns 0, where an instance without a
    // run throws JB_NEVER_STARTED.
    EXPECT_EQ(t.suspend(), 0u) << "a finished thread";
    ::close(fds[0]);
}

TEST(ThreadInstance, DestroyingAnInstanceEndsItsThread) {
    Job job;
    P::ThreadId id = 0;
    {
        ThreadInstance t(ignoring, &job);
        t.execute();
        // Copied while the instance exists, because afterwards the id is the only way to ask about
        // the thread.
        id = t.threadId();
        spinUntil([&] { return job.started.load(); });
    }
    // Both conditions are needed: unwound is set while the body is being left, a little before the
    // thread itself is gone.
    spinUntil([&] { return job.unwound.load() && !P::isThreadRunning(id); });
    EXPECT_TRUE(job.unwound);
    EXPECT_FALSE(P::isThreadRunning(id));
}

TEST(ThreadInstance, ExceptionInBodyEndsTheThreadWithFailureCode) {
    // Capturing has to begin before the thread starts and is read after it has ended, so that the
    // whole error text is included.
    testing::internal::CaptureStderr();
    ThreadInstance t(throwing, nullptr);
    t.execute();
    ASSERT_TRUE(t.waitEnded(kEndBound));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("body failed"), std::string::npos);
    EXPECT_EQ(t.status(), JobInstance::JI_FINISHED);
    std::uint32_t code = 0;
    EXPECT_EQ(t.exitCode(code), JobInstance::JI_EXIT_CODE);
    // The status is a plain JI_FINISHED, so a failed body looks the same as one that returned
    // 0xFFFFFFFF itself.
    EXPECT_EQ(code, 0xFFFFFFFFu);
}

TEST(ThreadInstance, ExecuteFailsCleanlyAndRunsAgainOnceEnded) {
    ThreadInstance none(nullptr, nullptr);
    expectJobException([&] { none.execute(); }, JobException::JB_UNABLE_TO_START, "Win32 error code is : 22");
    EXPECT_EQ(none.status(), JobInstance::JI_NOT_STARTED);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Job job;
    job.wait = [&] { P::waitReadable(fds[0], -1); };
    job.result = 4;
    ThreadInstance t(ignoring, &job);
    t.execute();
    // A second start during a run is refused and must leave the first run undisturbed, as the
    // status check after it shows.
    expectJobException([&] { t.execute(); }, JobException::JB_UNABLE_TO_START, "Win32 error code is : 16");
    EXPECT_EQ(t.status(), JobInstance::JI_RUNNING);
    ::close(fds[1]);
    ASSERT_TRUE(t.waitEnded(kEndBound));
    EXPECT_EQ(t.status(), JobInstance::JI_FINISHED);
    // Replaced only after the first run has ended, because the body calls job.wait from its own
    // thread. The empty function lets the second run return at once.
    job.wait = [] {};
    t.execute();
    ASSERT_TRUE(t.waitEnded(kEndBound));
    std::uint32_t code = 0;
    EXPECT_EQ(t.exitCode(code), JobInstance::JI_EXIT_CODE);
    EXPECT_EQ(code, 4u);
    ::close(fds[0]);
}

TEST(ThreadInstance, DeadlineFollowsTheInstalledClock) {
    P::SimulatedClock clock(1'700'000'000'000);
    // Declared after the clock it refers to, so it is destroyed first.
    P::ScopedClock scope(clock);
    Job job;
    ThreadInstance t(ignoring, &job);
    EXPECT_EQ(t.getDeadline().getSeconds(), 1'700'000'000) << "now, at construction";
    EXPECT_FALSE(t.isDeadlineSet());
    clock.advance(3'600'000);
    EXPECT_FALSE(t.deadlinePassed()) << "not set: never passed";
    // The simulated time is now 1'700'003'600 s, so the deadline is 1'700'003'660. Advancing by 60
    // s reaches exactly that second, which does not count as passed; one second more does.
    t.setDeadline(DateTime() + TimeSpan(60));
    t.setDeadlineSet(true);
    clock.advance(60'000);
    EXPECT_FALSE(t.deadlinePassed()) << "the deadline's own second has not passed it";
    clock.advance(1'000);
    EXPECT_TRUE(t.deadlinePassed());
}

TEST(ThreadInstance, ThreadDestroyingItsOwnInstanceEndsAtItsNextWait) {
    // The core may tear down what owns the very thread it runs on.
    struct Self {
        // The thread reaches its own instance through this pointer, so the struct must outlive the
        // thread.
        std::unique_ptr<ThreadInstance> instance;
        std::atomic<bool> go{false}, destroyed{false}, unwound{false};
    } self;
    self.instance = std::make_unique<ThreadInstance>(
        [](void* arg) -> std::uint32_t {
            auto& s = *static_cast<Self*>(arg);
            Sentinel sentinel{s.unwound};
            while (!s.go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            s.instance.reset();  // terminates this very thread, without waiting for itself
            s.destroyed = true;
            P::sleepMillis(kHour);
            return 0u;
        },
        &self);
    self.instance->execute();
    // Read before go is set, since from then on the thread may destroy the instance at any moment.
    const P::ThreadId id = self.instance->threadId();
    self.go = true;
    // waitEnded went away with the instance, so the end is polled by id. It must be awaited
    // because the thread still writes into self, which lives on this stack.
    spinUntil([&] { return self.unwound.load() && !P::isThreadRunning(id); });
    EXPECT_TRUE(self.destroyed);
    EXPECT_TRUE(self.unwound);
}
