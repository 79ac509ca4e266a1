/*
 * Drives the platform's threads through their handles and, by id, through free functions. A
 * termination request marks a thread, and the thread meets it in its next wait or check as a
 * ThreadTerminated exception, so destructors run and the request's code becomes the exit code
 * unless the body decides otherwise. The tests hold threads in place with pipes and atomic flags,
 * act on them from outside, wait for the end within a bound and only then read the results.
 * Message queues, suspension and a shortage of descriptors are tested the same way.
 */
#include "platform/Thread.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadTerminated.h"
#include "platform/ThreadWait.h"
#include "platform/Sleep.h"
#include "support/SpawnedChild.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Vexaro::Platform;

namespace {

constexpr std::int64_t kHour = 3'600'000;
// Generous bound for a thread to end once it must; only a hang reaches it.
constexpr std::int64_t kEndBound = 30'000;

// A pipe for handing a thread a go or holding it in a wait.
struct Pipe {
    // -1 stands for no descriptor, and the destructor skips such an end.
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    // The threads held by a pipe only wait for the byte and do not read it, so the pipe stays
    // readable and a later wait on it returns at once.
    void signal() const { EXPECT_EQ(::write(w, "x", 1), 1); }
    void closeWrite() {
        ::close(w);
        // Forgets the number so that the destructor does not close it a second time; by then it
        // could belong to another descriptor.
        w = -1;
    }
};

// Sets a flag when destroyed: shows that a thread's stack was unwound.
struct Sentinel {
    // A reference, so the flag has to outlive the thread whose stack holds this object.
    std::atomic<bool>& flag;
    ~Sentinel() { flag = true; }
};

// Polls about every millisecond, up to 30000 times, then returns without saying whether the
// condition came true. The assertion that follows has to settle that.
void spinUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 30000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST(Thread, ExitCodeIsTheBodysResultAndRunningIsDecidedByTheEnd) {
    // 259 was the platform's "still active" code: a thread that returns it has ended all the same.
    for (std::uint32_t code : {0u, 7u, 259u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        Pipe go;
        Thread t;
        // The body stays in its wait until go.signal(), so the checks before it meet a thread that
        // is certain to be running and has no exit code yet.
        ASSERT_EQ(t.start([&, code] {
            waitReadable(go.r, -1);
            return code;
        }), 0);
        EXPECT_NE(t.id(), 0u);
        EXPECT_TRUE(t.running());
        EXPECT_TRUE(isThreadRunning(t.id()));
        EXPECT_FALSE(t.exitCode().has_value());
        go.signal();
        ASSERT_TRUE(t.waitEnded(kEndBound));
        EXPECT_FALSE(t.running()) << code;
        EXPECT_FALSE(isThreadRunning(t.id())) << code;
        EXPECT_EQ(t.exitCode(), code);
    }
}

TEST(Thread, QueueExistsBeforeTheBodyRunsAndKeepsOrder) {
    Pipe go;
    std::vector<ThreadMessage> seen;
    std::optional<ThreadMessage> kept;
    Thread t;
    ASSERT_EQ(t.start([&] {
        waitReadable(go.r, -1);
        // Looks at the first message without taking it. The loop after it must therefore still
        // find all three, starting with the same one.
        kept = peekThreadMessage(PeekMode::Keep);
        while (auto m = peekThreadMessage(PeekMode::Remove)) seen.push_back(*m);
        return 0u;
    }), 0);
    // Posted before the body looked: nothing is lost.
    EXPECT_TRUE(postThreadMessage(t.id(), WM_USER + 1, 11, -1));
    // 0xFFFFFFFF here and -1 above check that wide and negative parameters come out as they went
    // in.
    EXPECT_TRUE(postThreadMessage(t.id(), WM_DESTROY, 0xFFFFFFFF, 0));
    EXPECT_TRUE(postThreadMessage(t.id(), WM_QUIT));
    go.signal();
    ASSERT_TRUE(t.waitEnded(kEndBound));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->message, WM_USER + 1);
    ASSERT_EQ(seen.size(), 3u);  // peeking without removing left the first one there
    EXPECT_EQ(seen[0].message, WM_USER + 1);
    EXPECT_EQ(seen[0].wParam, 11u);
    EXPECT_EQ(seen[0].lParam, -1);
    EXPECT_EQ(seen[1].message, WM_DESTROY);
    EXPECT_EQ(seen[1].wParam, 0xFFFFFFFFu);
    EXPECT_EQ(seen[2].message, WM_QUIT);
}

TEST(Thread, PostFailsForUnknownAndEndedThreads) {
    EXPECT_FALSE(postThreadMessage(0, WM_DESTROY));
    Thread t;
    ASSERT_EQ(t.start([] { return 0u; }), 0);
    ASSERT_TRUE(t.waitEnded(kEndBound));
    // The handle still knows the id of the ended thread, but the id no longer leads anywhere:
    // posting and both ways of requesting termination must report failure.
    EXPECT_FALSE(postThreadMessage(t.id(), WM_DESTROY));
    EXPECT_FALSE(requestThreadTermination(t.id(), 1));
    EXPECT_FALSE(t.requestTermination(1));
}

TEST(Thread, QueueIsBounded) {
    Pipe go;
    Thread t;
    ASSERT_EQ(t.start([&] {
        waitReadable(go.r, -1);
        return 0u;
    }), 0);
    // The body never looks at its queue, so the messages pile up until the 10001st is refused. The
    // bound of 20000 ends the loop if no limit were in force, and the count would then be wrong.
    int accepted = 0;
    while (postThreadMessage(t.id(), WM_USER) && accepted <= 20000) ++accepted;
    EXPECT_EQ(accepted, 10000);
    go.signal();
    ASSERT_TRUE(t.waitEnded(kEndBound));
}

namespace {
// The reporter is a plain function and cannot capture the test's variables, so what it learns is
// left here. The string is not atomic and is read only after the thread has ended.
std::atomic<int> reports{0};
std::atomic<ThreadId> reportedId{0};
std::string reportedWhat;
void recordingReporter(ThreadId id, std::exception_ptr e) {
    reportedId = id;
    try {
        // Throwing the exception again is how its type is found out. The int branch shows that
        // things not derived from std::exception reach the reporter as well; 42 becomes "int 42".
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        reportedWhat = x.what();
    } catch (int v) {
        reportedWhat = "int " + std::to_string(v);
    }
    ++reports;
}
}  // namespace

TEST(Thread, NoExceptionEscapesABody) {
    struct Case {
        std::function<std::uint32_t()> body;
        std::string what;
    } cases[] = {
        {[]() -> std::uint32_t { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {[]() -> std::uint32_t { throw 42; }, "int 42"},
    };
    // The earlier reporter is kept and put back after the loop, because the last part of the test
    // needs the behaviour without this one.
    ThreadExceptionReporter previous = setThreadExceptionReporter(recordingReporter);
    for (const auto& c : cases) {
        reports = 0;
        Thread t;
        ASSERT_EQ(t.start(c.body), 0);
        ASSERT_TRUE(t.waitEnded(kEndBound));
        EXPECT_EQ(t.exitCode(), kThreadFailedExitCode);
        EXPECT_EQ(reports.load(), 1);
        EXPECT_EQ(reportedId.load(), t.id());
        EXPECT_EQ(reportedWhat, c.what);
    }
    setThreadExceptionReporter(previous);

    // Without a reporter: one line on standard error, and the process lives on.
    testing::internal::CaptureStderr();
    Thread t;
    ASSERT_EQ(t.start([]() -> std::uint32_t { throw std::logic_error("no reporter"); }), 0);
    ASSERT_TRUE(t.waitEnded(kEndBound));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no reporter"), std::string::npos) << err;
    EXPECT_EQ(t.exitCode(), kThreadFailedExitCode);
}

TEST(Thread, TerminationEndsEveryKindOfWaitWithDestructorsRun) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    VexaroTest::SpawnedChild child({"sleep", "1000"});
    ASSERT_TRUE(child.started());
    // A pidfd becomes readable when its process ends. The child sleeps for 1000 seconds, so during
    // the test it stays unreadable and a wait on it really waits.
    const int pidfd = child.openPidfd();
    ASSERT_GE(pidfd, 0);

    struct Case {
        const char* what;
        // Each wait lasts an hour or has no limit, while the test allows 30 seconds for the end. A
        // thread that ends within that bound was ended by the request.
        std::function<void()> wait;
    } cases[] = {
        {"sleep", [] { sleepMillis(kHour); }},
        {"socket", [&] { waitReadable(sv[0], kHour); }},
        {"socket without limit", [&] { waitReadable(sv[0], -1); }},
        {"pidfd", [&] { waitReadable(pidfd, kHour); }},
        {"own end", [] {
             Thread inner;
             inner.start([] {
                 sleepMillis(kHour);
                 return 0u;
             });
             try {
                 inner.waitEnded(-1);
             } catch (...) {
                 // A request reaches only the outer thread, and a handle lets a running thread go
                 // on without it. The inner thread is therefore told to end and waited for before
                 // the exception travels on.
                 inner.requestTermination(0);
                 inner.waitEndedQuietly(kEndBound);
                 throw;
             }
         }},
    };
    for (const auto& c : cases) {
        std::atomic<bool> unwound{false};
        std::atomic<bool> waiting{false};
        Thread t;
        ASSERT_EQ(t.start([&] {
            // Created before the flag below is raised, so a request sent after that flag always
            // finds an object whose destructor can prove the unwinding.
            Sentinel s{unwound};
            waiting = true;
            c.wait();
            return 0u;  // not reached
        }), 0);
        spinUntil([&] { return waiting.load(); });
        EXPECT_TRUE(t.requestTermination(12345)) << c.what;
        ASSERT_TRUE(t.waitEnded(kEndBound)) << c.what;
        EXPECT_EQ(t.exitCode(), 12345u) << c.what;
        EXPECT_TRUE(unwound) << c.what;
    }
    ::close(pidfd);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(Thread, ComputingThreadEndsAtItsNextCheck) {
    Thread t;
    ASSERT_EQ(t.start([] {
        // The loop has no other way out: checkTermination() throws once the request has arrived.
        for (;;) checkTermination();
        return 0u;
    }), 0);
    EXPECT_TRUE(t.requestTermination(3));
    ASSERT_TRUE(t.waitEnded(kEndBound));
    EXPECT_EQ(t.exitCode(), 3u);
}

TEST(Thread, FirstRequestsCodeStandsAndADeferringBodyMayChooseItsOwn) {
    Pipe go;
    Thread t;
    ASSERT_EQ(t.start([&] {
        // Waits on the pipe only; the code is read later, at the check.
        DeferTermination defer;
        while (!terminationRequested()) waitReadable(go.r, 10);
        // Under DeferTermination the request is only something to ask about. Nobody signals the
        // pipe, so the loop notices the request between waits of 10 ms and this 0 becomes the exit
        // code, although the request said 1.
        return 0u;
    }), 0);
    EXPECT_TRUE(t.requestTermination(1));
    ASSERT_TRUE(t.waitEnded(kEndBound));
    EXPECT_EQ(t.exitCode(), 0u);  // the body chose to return

    Thread u;
    ASSERT_EQ(u.start([] {
        sleepMillis(kHour);
        return 0u;
    }), 0);
    EXPECT_TRUE(requestThreadTermination(u.id(), 1));
    // The result is not checked, since the thread may or may not still be there. In both cases the
    // code of the first request, 1, must stand.
    requestThreadTermination(u.id(), 2);  // may find it ended already
    ASSERT_TRUE(u.waitEnded(kEndBound));
    EXPECT_EQ(u.exitCode(), 1u);
}

TEST(Thread, MarkedThreadWaitsReturnAtOnceWhileUnwindingOrDeferred) {
    // Destructors that wait run on a marked thread: they must neither hang nor end the process.
    struct SleepyCleanup {
        std::atomic<int>& done;
        // Destructors are noexcept by default, so an exception leaving the sleep would end the
        // process. It must return at once instead, and the counter shows that the line after it
        // was reached.
        ~SleepyCleanup() {
            sleepMillis(kHour);
            done++;
        }
    };
    std::atomic<int> done{0};
    std::atomic<bool> waiting{false};
    bool deferredSleepReturned = false, deferredWaitTimedOut = false;
    Pipe never;
    Thread t;
    ASSERT_EQ(t.start([&] {
        try {
            // Lives in the try block, so its destructor runs while the stack unwinds towards the
            // handler. That covers the unwinding case before the handler covers the deferred one.
            SleepyCleanup c{done};
            waiting = true;
            sleepMillis(kHour);
        } catch (const ThreadTerminated&) {
            DeferTermination defer;
            sleepMillis(kHour);
            deferredSleepReturned = true;
            // The pipe never gets a byte. The wait returns false long before its hour is up, so
            // under deferral a false result does not prove that the time has passed.
            deferredWaitTimedOut = !waitReadable(never.r, kHour);
            throw;
        }
        return 0u;
    }), 0);
    spinUntil([&] { return waiting.load(); });
    t.requestTermination(9);
    ASSERT_TRUE(t.waitEnded(kEndBound));
    EXPECT_EQ(t.exitCode(), 9u);
    EXPECT_EQ(done.load(), 1);
    EXPECT_TRUE(deferredSleepReturned);
    EXPECT_TRUE(deferredWaitTimedOut);
}

TEST(Thread, ForeignThreadIsRegisteredOnFirstUse) {
    std::atomic<ThreadId> id{0};
    std::atomic<bool> gotMessage{false}, terminated{false};
    Pipe go;
    std::thread foreign([&] {
        // A std::thread has no handle of this layer. Attaching gives it an id, which the main
        // thread picks up through the atomic and uses for posting and terminating.
        id = attachCurrentThread();
        waitReadable(go.r, -1);
        auto m = peekThreadMessage(PeekMode::Remove);
        gotMessage = m && m->message == WM_CLOSE;
        try {
            sleepMillis(kHour);
        } catch (const ThreadTerminated& t) {
            terminated = t.exitCode() == 77;
        }
    });
    spinUntil([&] { return id.load() != 0; });
    EXPECT_TRUE(isThreadRunning(id));
    EXPECT_TRUE(postThreadMessage(id, WM_CLOSE));
    go.signal();
    // The request may go out only after the message has been taken. Sent earlier, it could end the
    // wait on the pipe, which lies outside the try block, and the exception would leave the
    // std::thread.
    spinUntil([&] { return gotMessage.load(); });
    EXPECT_TRUE(requestThreadTermination(id, 77));
    foreign.join();
    EXPECT_TRUE(gotMessage);
    EXPECT_TRUE(terminated);
    EXPECT_FALSE(isThreadRunning(id));
    EXPECT_FALSE(postThreadMessage(id, WM_CLOSE));
}

TEST(Thread, WaitEventsReportsReadinessTimeOutAndHangUp) {
    Pipe p;
    // A limit of 0 only looks and does not wait.
    EXPECT_FALSE(waitReadable(p.r, 0));
    EXPECT_FALSE(waitReadable(p.r, 5));
    EXPECT_TRUE(waitWritable(p.w, 0));
    p.signal();
    EXPECT_TRUE(waitReadable(p.r, kHour));
    EXPECT_EQ(waitEvents(p.r, POLLIN, 0) & POLLIN, POLLIN);
    char c;
    ASSERT_EQ(::read(p.r, &c, 1), 1);
    p.closeWrite();
    EXPECT_TRUE(waitReadable(p.r, kHour));  // hang-up ends the wait; the read tells
    // Duplicating and closing at once yields a number that was valid a moment ago and is no longer
    // open.
    const int closed = ::dup(p.r);
    ::close(closed);
    EXPECT_NE(waitEvents(closed, POLLIN, kHour) & POLLNVAL, 0) << "a closed descriptor is reported, not waited on";
}

TEST(Thread, SuspendParksTheThreadUntilResumed) {
    std::atomic<std::uint64_t> counter{0};
    Thread t;
    ASSERT_EQ(t.start([&] {
        for (;;) {
            counter++;
            checkTermination();
        }
        return 0u;
    }), 0);
    spinUntil([&] { return counter.load() > 0; });
    // suspend() returns the count after the call and resume() the count before it: 1 and 2 on the
    // way up, then 2, 1 and finally 0 for a thread that was not suspended. Only the resume that
    // takes the count to zero lets the thread run.
    EXPECT_EQ(t.suspend(), 1u);
    EXPECT_EQ(t.suspend(), 2u);
    // Read straight after suspend() returns, so the thread has to be parked by then; one more
    // increment would fail the comparison below.
    const std::uint64_t parked = counter.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(counter.load(), parked) << "a suspended thread went on running";
    EXPECT_EQ(t.resume(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(counter.load(), parked) << "one resume of two let it run";
    EXPECT_EQ(t.resume(), 1u);
    spinUntil([&] { return counter.load() > parked; });
    EXPECT_GT(counter.load(), parked);
    EXPECT_EQ(t.resume(), 0u);

    // A suspended thread asked to end gets going and ends.
    EXPECT_EQ(t.suspend(), 1u);
    // No resume() comes first: the request alone has to release the parked thread, or the wait
    // below would run out.
    EXPECT_TRUE(t.requestTermination(4));
    ASSERT_TRUE(t.waitEnded(kEndBound));
    EXPECT_EQ(t.exitCode(), 4u);
    // An ended thread can no longer be suspended, which shows as 0.
    EXPECT_EQ(t.suspend(), 0u);
}

TEST(Thread, ThreadCanSuspendItselfUntilResumed) {
    std::atomic<bool> before{false}, after{false};
    Thread self;
    std::atomic<Thread*> handle{nullptr};
    ASSERT_EQ(self.start([&] {
        // The body may run before start() has returned in the main thread, so it holds here until
        // the handle is published.
        spinUntil([&] { return handle.load() != nullptr; });
        before = true;
        handle.load()->suspend();
        after = true;
        return 0u;
    }), 0);
    handle = &self;
    spinUntil([&] { return before.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(after) << "a thread that suspended itself went on";
    // The flag is raised just before the thread suspends itself, so an early resume() may find
    // nothing to undo and return 0. It is repeated until it returns 1, which means that it
    // released the thread.
    spinUntil([&] { return self.resume() == 1u; });
    ASSERT_TRUE(self.waitEnded(kEndBound));
    EXPECT_TRUE(after);
}

TEST(Thread, HandleLetsARunningThreadGoAndAnEndedOneIsJoined) {
    std::atomic<bool> unwound{false};
    ThreadId id = 0;
    {
        Thread t;
        ASSERT_EQ(t.start([&] {
            Sentinel s{unwound};
            sleepMillis(kHour);
            return 0u;
        }), 0);
        // The id has to be saved before the handle goes, as it is the only way left to reach the
        // thread.
        id = t.id();
    }
    // The thread outlived its handle and can still be reached by id.
    EXPECT_TRUE(isThreadRunning(id));
    EXPECT_TRUE(requestThreadTermination(id, 0));
    // Without a handle there is no waitEnded(). Both conditions are needed, because the stack is
    // unwound shortly before the thread stops counting as running.
    spinUntil([&] { return unwound.load() && !isThreadRunning(id); });
    EXPECT_TRUE(unwound);

    Thread t;
    ASSERT_EQ(t.start([] { return 1u; }), 0);
    ASSERT_TRUE(t.waitEnded(kEndBound));
    ASSERT_EQ(t.start([] { return 2u; }), 0);  // a handle whose thread ended starts again
    ASSERT_TRUE(t.waitEnded(kEndBound));
    EXPECT_EQ(t.exitCode(), 2u);
    // The exit code moves along with the thread, and the old handle is left as if it had never
    // been started.
    Thread moved = std::move(t);
    EXPECT_EQ(moved.exitCode(), 2u);
    EXPECT_FALSE(t.started());
}

TEST(Thread, APostWakesAWaitOnTheMessageDescriptorUntilTheQueueIsEmpty) {
    std::atomic<int> woken{0};
    std::atomic<int> handled{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> bothPosted{false};
    Thread t;
    ASSERT_EQ(t.start([&]() -> std::uint32_t {
                  const int fd = messageDescriptor();
                  ready = true;
                  // Both messages are queued before the first wait, so one wake sees two.
                  while (!bothPosted) std::this_thread::yield();
                  for (;;) {
                      // No time limit: only a post can end this wait.
                      EXPECT_TRUE(waitReadable(fd, -1));
                      // Two wakes are expected in all: the first takes both WM_USER and WM_USER +
                      // 1, the second takes WM_DESTROY and ends the body with 7.
                      ++woken;
                      const auto first = peekThreadMessage(PeekMode::Remove);
                      // Still readable while a message is left.
                      if (first && first->message == WM_USER) {
                          EXPECT_TRUE(waitReadable(fd, 0));
                          peekThreadMessage(PeekMode::Remove);
                      }
                      // Once the queue is empty the descriptor must be quiet again, or the next
                      // wait would return without a message and raise the count.
                      EXPECT_FALSE(waitReadable(fd, 0));
                      if (first && first->message == WM_DESTROY) return 7;
                      ++handled;
                  }
              }),
              0);
    while (!ready) std::this_thread::yield();
    ASSERT_TRUE(postThreadMessage(t.id(), WM_USER));
    ASSERT_TRUE(postThreadMessage(t.id(), WM_USER + 1));
    bothPosted = true;
    while (handled.load() < 1) std::this_thread::yield();
    // Posted only after the first round is finished, so it cannot join that round's messages and
    // has to cause a wake of its own.
    ASSERT_TRUE(postThreadMessage(t.id(), WM_DESTROY));
    ASSERT_TRUE(t.waitEnded(60000));
    EXPECT_EQ(t.exitCode(), 7u);
    EXPECT_EQ(woken.load(), 2);
}

TEST(Thread, AMessagePostedBeforeTheDescriptorWasMadeIsSeen) {
    std::atomic<bool> posted{false};
    Thread t;
    ASSERT_EQ(t.start([&]() -> std::uint32_t {
                  while (!posted) std::this_thread::yield();
                  // The post comes before the descriptor exists, so the descriptor has to start
                  // out readable. Otherwise this wait without a limit would not end, since no
                  // further message follows.
                  return waitReadable(messageDescriptor(), -1) ? 1 : 0;
              }),
              0);
    ASSERT_TRUE(postThreadMessage(t.id(), WM_USER));
    posted = true;
    ASSERT_TRUE(t.waitEnded(60000));
    EXPECT_EQ(t.exitCode(), 1u);
}

// A thread that waits for messages gets its message descriptor with the
// others: short of one, it does not start at all, rather than start unable
// to hear of a post.
TEST(Thread, AThreadWaitingForMessagesStartsWithItsDescriptorOrNotAtAll) {
    attachCurrentThread();  // its wait below needs none of the shortage's descriptors
    std::atomic<bool> ran{false};
    {
        // One descriptor fewer than such a thread needs: the start must report EMFILE, leave the
        // handle unstarted and never run the body.
        ScopedDescriptorShortage shortage(kMessageThreadDescriptors - 1);
        Thread t;
        EXPECT_EQ(t.startWaitingForMessages([&]() -> std::uint32_t {
            ran = true;
            return 0;
        }),
                  EMFILE);
        EXPECT_FALSE(t.started());
        EXPECT_EQ(shortage.refused(), 1);
    }
    EXPECT_FALSE(ran.load());
    std::atomic<int> fd{-1};
    {
        // Now exactly the needed number. The start succeeds with nothing refused, so the constant
        // is neither too low nor, given the failure above, too high.
        ScopedDescriptorShortage shortage(kMessageThreadDescriptors);
        Thread t;
        ASSERT_EQ(t.startWaitingForMessages([&]() -> std::uint32_t {
            fd = messageDescriptor();
            return 0;
        }),
                  0);
        ASSERT_TRUE(t.waitEnded(kEndBound));
        EXPECT_EQ(shortage.refused(), 0);
    }
    EXPECT_GE(fd.load(), 0);
}
