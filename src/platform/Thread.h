#pragma once

#include "platform/ThreadId.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace Vexaro::Platform {

class ThreadControl;

// Exit code of a thread whose body let an exception escape.
constexpr std::uint32_t kThreadFailedExitCode = 0xFFFFFFFF;

// Descriptors a thread started with its message descriptor (startWaitingForMessages)
// holds while its handle lives: its wake, end and message descriptors.
constexpr int kMessageThreadDescriptors = 3;

// A thread started through the layer, and the owning handle to it.
//
//     Platform::Thread t;
//     if (int err = t.start([] { return work(); })) { /* errno */ }
//     postThreadMessage(t.id(), WM_DESTROY);
//     t.waitEnded(1000);
//
// The body runs inside the entry wrapper, which no exception escapes:
// - the body's return value is the thread's exit code;
// - ThreadTerminated (a termination request reached one of the thread's waits)
//   ends it with the exit code the request asked for;
// - any other exception is reported through the exception reporter (below)
//   and ends it with kThreadFailedExitCode.
// The thread's message queue and id exist before the body runs and before
// start() returns, so it can be posted to at once.
//
// The handle is move-only. Its destructor never waits and never stops the
// thread: an ended thread is joined, a running one is let go and keeps what
// it needs (its record, its body) alive until it ends. Stopping is the
// owner's decision (ThreadInstance terminates on destruction).
class Thread {
public:
    using Body = std::function<std::uint32_t()>;

    Thread();
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts body on a new thread. 0 on success, else an errno value (EBUSY
    // while this handle's previous thread still runs). A handle whose thread
    // has ended may start again.
    int start(Body body);
    // The same for a thread that waits on its message descriptor
    // (messageDescriptor()): it is made here, and without it the thread does
    // not start.
    int startWaitingForMessages(Body body);

    bool started() const { return control_ != nullptr; }
    // The layer's id of the thread; 0 before start.
    ThreadId id() const;
    // Decided by whether the thread has ended, never by its exit code.
    bool running() const;
    bool ended() const;
    // The exit code once the thread has ended.
    std::optional<std::uint32_t> exitCode() const;

    // Waits until the thread has ended or timeoutMs (< 0: no limit) ran out;
    // true when it has ended. Interruptible: throws ThreadTerminated when the
    // calling thread is asked to end. waitEndedQuietly never throws and does
    // not watch the caller's wake descriptor (for destructors). Called on the
    // thread itself, both answer at once.
    bool waitEnded(std::int64_t timeoutMs);
    bool waitEndedQuietly(std::int64_t timeoutMs);

    // Asks the thread to end (see ThreadWait.h). False when it is not running.
    bool requestTermination(std::uint32_t exitCode);
    // Parks the thread on a signal until resumed. Returns the suspend count
    // after the call (1 the first time), 0 when the thread is not running.
    // On return the thread runs no more code of its own (within a bounded
    // wait for a thread that does not take signals).
    unsigned suspend();
    // Returns the suspend count before the call; at 0 nothing changes.
    unsigned resume();

private:
    int startWith(Body body, bool withMessages);
    void release();
    bool isCallingThread() const;

    std::shared_ptr<ThreadControl> control_;
    bool joinable_ = false;
};

// For tests: while it is open, the thread layer makes at most `count` more
// descriptors (wake, end and message descriptors of threads), as in a process
// that has run out of them. Process-wide; scopes do not nest.
class ScopedDescriptorShortage {
public:
    explicit ScopedDescriptorShortage(int count);
    ~ScopedDescriptorShortage();
    // Descriptors refused so far.
    int refused() const;
    ScopedDescriptorShortage(const ScopedDescriptorShortage&) = delete;
    ScopedDescriptorShortage& operator=(const ScopedDescriptorShortage&) = delete;
};

// Called on the ending thread for an exception that escaped a body, with the
// thread's id. The logger installs one; without one the report is one line
// on standard error. Returns the previous reporter.
using ThreadExceptionReporter = void (*)(ThreadId thread, std::exception_ptr error);
ThreadExceptionReporter setThreadExceptionReporter(ThreadExceptionReporter reporter);

}  // namespace Vexaro::Platform
