/*
 * Runs a body on its own pthread and lets the owning Thread object start it, wait for its end, ask
 * it to stop, or let it go. Owner and running thread share a ThreadControl: startWith creates it
 * and hands a raw pointer to entry, which takes its own reference before the starter goes on. The
 * record therefore outlives a Thread object that is destroyed or reassigned early. entry turns
 * each way the body can end into an exit code, and EndOfThread passes that code to the record
 * last.
 */
#include "platform/Thread.h"

#include "platform/ThreadControl.h"
#include "platform/ThreadTerminated.h"
#include "platform/ThreadWait.h"

#include <cxxabi.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace Vexaro::Platform {

namespace {

std::atomic<ThreadExceptionReporter> reporter{nullptr};

// Rethrowing is the way to get at the exception's message; one not derived from std::exception
// keeps the initial text.
void reportOnStderr(ThreadId id, std::exception_ptr error) {
    std::string what = "an exception of unknown type";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "Vexaro: thread %u ended by an uncaught exception: %s\n", id, what.c_str());
}

void report(ThreadId id, std::exception_ptr error) {
    try {
        // Loaded once into r, so a reporter exchanged by another thread meanwhile cannot become
        // null between the test and the call.
        if (ThreadExceptionReporter r = reporter.load()) {
            r(id, error);
        } else {
            reportOnStderr(id, error);
        }
    } catch (...) {
        // A failing reporter must not end the process either.
    }
}

// Ends the record however the wrapper is left, forced unwinding included.
struct EndOfThread {
    // This value stands when forced unwinding leaves entry, since no handler sets a code on that
    // path.
    std::uint32_t code = kThreadFailedExitCode;
    ~EndOfThread() { ThreadControl::releaseCallingThread(code); }
};

void* entry(void* arg) {
    // arg is a bare pointer, valid because the starter holds its reference until waitAttached
    // returns. The thread's own reference must exist before signalAttached.
    std::shared_ptr<ThreadControl> self = static_cast<ThreadControl*>(arg)->shared_from_this();
    ThreadControl::adoptForCallingThread(self);
    self->signalAttached();
    // Declared after self, so it is destroyed first and the record is still held while the end is
    // reported.
    EndOfThread end;
    try {
        // Moved into a local so that whatever the body captured is destroyed on this thread,
        // before its end is reported.
        Thread::Body body = std::move(self->body);
        self->body = nullptr;
        end.code = body();
    } catch (const ThreadTerminated& t) {
        end.code = t.exitCode();
    } catch (abi::__forced_unwind&) {
        // Needs its own handler ahead of the catch-all: the C library aborts the process if forced
        // unwinding is swallowed.
        throw;  // pthread_exit: must go on unwinding
    } catch (...) {
        report(self->id(), std::current_exception());
        end.code = kThreadFailedExitCode;
    }
    return nullptr;
}

// Polls directly instead of using waitReadable, so the thread layer's handling of a termination
// request to the caller does not come into play. The monotonic clock keeps the limit unaffected by
// changes of the system time.
bool waitEndedFd(const ThreadControl& c, std::int64_t timeoutMs) {
    if (c.ended()) return true;
    if (c.endedFd() < 0) return false;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t start = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t left =
                start + timeoutMs - (static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
            // With a limit of 0 this leaves before the first poll, making the call a plain check.
            if (left <= 0) break;
            // Capped to fit poll's int. A limit of 2500000 ms is waited in rounds of about
            // 1000000, 1000000 and 500000; a poll that times out just goes round again.
            wait = left > 1000000 ? 1000000 : static_cast<int>(left);
        }
        pollfd p{c.endedFd(), POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    // The record decides, not poll's result, so an error or a late end is answered correctly.
    return c.ended();
}

}  // namespace

ThreadExceptionReporter setThreadExceptionReporter(ThreadExceptionReporter r) { return reporter.exchange(r); }

ScopedDescriptorShortage::ScopedDescriptorShortage(int count) { ThreadControl::limitDescriptors(count); }

ScopedDescriptorShortage::~ScopedDescriptorShortage() { ThreadControl::limitDescriptors(-1); }

int ScopedDescriptorShortage::refused() const { return ThreadControl::refusedDescriptors(); }

Thread::Thread() = default;

Thread::~Thread() { release(); }

// Clearing the source's joinable_ leaves one object responsible for the join or detach.
Thread::Thread(Thread&& other) noexcept
    : control_(std::move(other.control_)), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        release();
        control_ = std::move(other.control_);
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

// Joins or detaches the pthread once, then drops the record. A thread still running is detached,
// not stopped, and goes on with the reference entry holds.
void Thread::release() {
    if (control_ && joinable_) {
        if (control_->ended()) {
            ::pthread_join(control_->native, nullptr);  // only its last steps are left
        } else {
            ::pthread_detach(control_->native);
        }
    }
    joinable_ = false;
    control_.reset();
}

int Thread::start(Body body) { return startWith(std::move(body), false); }

int Thread::startWaitingForMessages(Body body) { return startWith(std::move(body), true); }

int Thread::startWith(Body body, bool withMessages) {
    // Only a running thread blocks a new start; one that has ended is joined by release() and the
    // object used again.
    if (running()) return EBUSY;
    release();
    auto c = std::make_shared<ThreadControl>(true, withMessages);
    if (c->error() != 0) return c->error();
    // Must be in place before pthread_create, because entry may take it at once.
    c->body = std::move(body);
    const int r = ::pthread_create(&c->native, nullptr, entry, c.get());
    if (r != 0) return r;
    // Keeps c alive until the new thread has its own reference. On the failure returns above,
    // control_ stays empty.
    c->waitAttached();
    control_ = std::move(c);
    joinable_ = true;
    return 0;
}

ThreadId Thread::id() const { return control_ ? control_->id() : 0; }

bool Thread::running() const { return control_ && !control_->ended(); }

bool Thread::ended() const { return control_ && control_->ended(); }

std::optional<std::uint32_t> Thread::exitCode() const {
    if (!ended()) return std::nullopt;
    return control_->exitCode();
}

bool Thread::waitEnded(std::int64_t timeoutMs) {
    if (!control_) return false;
    if (control_->ended() || isCallingThread()) return control_->ended();
    // The result is ignored: whether the wait succeeded or ran out, ended() gives the answer.
    waitReadable(control_->endedFd(), timeoutMs);
    return control_->ended();
}

bool Thread::waitEndedQuietly(std::int64_t timeoutMs) {
    if (!control_) return false;
    if (isCallingThread()) return control_->ended();
    return waitEndedFd(*control_, timeoutMs);
}

// A thread never waits for its own end.
bool Thread::isCallingThread() const { return control_ && control_->id() == currentThreadId(); }

bool Thread::requestTermination(std::uint32_t exitCode) {
    return control_ && control_->requestTermination(exitCode);
}

unsigned Thread::suspend() {
    if (!control_) return 0;
    const int n = control_->suspend();
    // A negative result would become a huge unsigned count, so it is answered as 0, as for an
    // object without a thread.
    return n < 0 ? 0u : static_cast<unsigned>(n);
}

unsigned Thread::resume() {
    if (!control_) return 0;
    return static_cast<unsigned>(control_->resume());
}

}  // namespace Vexaro::Platform
