#pragma once

#include "common/JobInstance.h"
#include "platform/Thread.h"
#include "platform/ThreadId.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace Vexaro {

// Form of every thread body the service runs: one untyped argument (owned by
// the caller) in, the thread's exit code out.
using ThreadRoutine = std::uint32_t (*)(void* argument);

// A worker thread of the process as a JobInstance.
//
// Stopping is polite first and forced second. The polite stop posts
// WM_DESTROY (wParam: the exit code asked for) to the thread's queue; a body
// that is to be stopped politely looks into its queue
// (Platform::peekThreadMessage) and leaves when it finds it. The forced stop
// is a termination request: the thread ends at its next wait of the platform
// layer (Platform::ThreadTerminated unwinds it, destructors run) with the kill's
// exit code. A body that computes without ever waiting cannot be stopped; kill
// waits a bounded time for it, reports it killed all the same, and the layer
// keeps the thread's own record alive (see waitEnded, for owners that must
// keep what the body uses).
//
// All JobException codes of the class: JB_UNABLE_TO_START (execute),
// JB_NEVER_STARTED (suspend, resume before execute).
class ThreadInstance : public JobInstance {
public:
    // How long a forced stop waits for the thread to reach its next wait.
    static constexpr std::int64_t TERMINATION_WAIT_MS = 2000;
    // The grace of the plain kill().
    static constexpr std::uint32_t KILL_GRACE_MS = 1000;

    // Nothing is started yet: status 14, thread id 0.
    ThreadInstance(ThreadRoutine routine, void* argument);
    // A thread that still runs is terminated (exit code 0) and waited for a
    // bounded time; one that does not end then is let go. A thread that a kill
    // ended by force was waited for then: it is let go at once.
    ~ThreadInstance() override;

    // Starts the thread: status 17. Failure (also while the previous run of
    // this instance still runs): JobException JB_UNABLE_TO_START with
    // "Win32 error code is : " and the errno value.
    void execute() override;
    // Parks the thread. The suspend count now in force (1 the first time),
    // 0 for a thread that has ended; JB_NEVER_STARTED before execute.
    unsigned suspend() override;
    // The suspend count before the call; JB_NEVER_STARTED before execute.
    unsigned resume() override;
    // kill(false, 0xFFFFFFFF, KILL_GRACE_MS).
    int kill() override;
    // 0 when the thread was not running. Unless forced: WM_DESTROY(exitCode)
    // is posted and the status polled every 50 ms for up to waitMs; ended in
    // time: status 13, 1. Otherwise the thread is asked to end with exitCode
    // and waited for up to TERMINATION_WAIT_MS: status 12, 1. Never throws
    // Platform::ThreadTerminated: on a thread that is itself asked to end it
    // skips the grace period and goes straight to the termination.
    int kill(bool force, std::uint32_t exitCode, std::uint32_t waitMs);
    // Kills the threads as kill() kills one, all together, so that many
    // threads that ignore the stop message take one grace period, not one
    // each: the message reaches every running one before the grace begins
    // (each thus gets at least waitMs from its own), and the termination then
    // reaches every one still running at once, with one wait of endWaitMs for
    // all of them. kill's results, in the order given.
    static std::vector<int> killTogether(const std::vector<ThreadInstance*>& threads, bool force,
                                         std::uint32_t exitCode, std::uint32_t waitMs,
                                         std::int64_t endWaitMs = TERMINATION_WAIT_MS);
    // A remembered 12 or 13; otherwise 14 before execute, 17 while the thread
    // runs, 11 once it has ended, whatever its exit code.
    int status() override;
    int exitCode(std::uint32_t& code) override;
    // The layer's id of the started thread (0 before execute): for posting
    // and for MonopolyRegistry::releaseThread.
    Platform::ThreadId threadId() const { return thread_.id(); }

    // While one lives, the kills made on its thread call its beat before each
    // wait for a stopped thread and every 500 ms of the grace period: an
    // owner that must keep showing that it is alive (the scheduler's loop)
    // does so through any number of kills in a row. Scopes nest; the
    // innermost beats.
    class KillBeat {
    public:
        explicit KillBeat(std::function<void()> beat);
        ~KillBeat();
        KillBeat(const KillBeat&) = delete;
        KillBeat& operator=(const KillBeat&) = delete;

    private:
        friend class ThreadInstance;
        std::function<void()> beat_;
        KillBeat* outer_;
    };

    // Whether the thread has really ended (status() keeps answering 12 after
    // a kill whose thread is still on its way out).
    bool hasEnded() const { return thread_.ended(); }
    // Waits up to timeoutMs (< 0: no limit) for the thread to end; true when
    // it has. Interruptible (Platform::ThreadTerminated).
    bool waitEnded(std::int64_t timeoutMs) { return thread_.waitEnded(timeoutMs); }

private:
    // The innermost KillBeat of the calling thread, if any.
    static void beat();

    Platform::Thread thread_;
    ThreadRoutine routine_;
    void* argument_;
};

}  // namespace Vexaro
