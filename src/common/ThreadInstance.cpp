/*
 * Runs one routine on a thread and can suspend, resume, stop and kill it, alone or in a group.
 * execute must have started the thread before suspend or resume, which throw otherwise. Both kill
 * overloads end in killTogether, which asks by message, waits a shared grace period and then
 * requests the termination of what still runs. status_ remembers a stop or a kill; for the rest
 * status() asks the thread.
 */
#include "common/ThreadInstance.h"

#include "common/JobException.h"
#include "platform/Sleep.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadWait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

namespace Vexaro {

namespace {

thread_local ThreadInstance::KillBeat* innermostKillBeat = nullptr;

constexpr std::uint64_t KILL_BEAT_MS = 500;

}  // namespace

// The beats form a stack per thread: each remembers the one before it, and the destructor puts
// that back. They must therefore be destroyed in reverse order, on the thread that made them.
ThreadInstance::KillBeat::KillBeat(std::function<void()> beat)
    : beat_(std::move(beat)), outer_(innermostKillBeat) {
    innermostKillBeat = this;
}

ThreadInstance::KillBeat::~KillBeat() { innermostKillBeat = outer_; }

void ThreadInstance::beat() {
    // Only the innermost beat is called; if its function is empty, the outer ones are not tried.
    if (innermostKillBeat != nullptr && innermostKillBeat->beat_) innermostKillBeat->beat_();
}

ThreadInstance::ThreadInstance(ThreadRoutine routine, void* argument) : routine_(routine), argument_(argument) {}

ThreadInstance::~ThreadInstance() {
    // A killed thread was already asked to end and waited for in killTogether, so it is not waited
    // for twice.
    if (thread_.running() && status_.load() != JI_KILLED) {
        thread_.requestTermination(0);
        thread_.waitEndedQuietly(TERMINATION_WAIT_MS);
    }
}

void ThreadInstance::execute() {
    int err = EINVAL;
    if (routine_ != nullptr) {
        // The lambda copies both pointers and does not capture this; what argument points to must
        // stay alive while the routine uses it.
        err = thread_.start([routine = routine_, argument = argument_] { return routine(argument); });
    }
    if (err != 0) {
        throw JobException(JobException::JB_UNABLE_TO_START, "Win32 error code is : " + std::to_string(err),
                           __FILE__, __LINE__);
    }
    status_ = JI_RUNNING;
}

unsigned ThreadInstance::suspend() {
    if (!thread_.started()) throw JobException(JobException::JB_NEVER_STARTED, "", __FILE__, __LINE__);
    if (!thread_.running()) return 0;
    return thread_.suspend();
}

unsigned ThreadInstance::resume() {
    if (!thread_.started()) throw JobException(JobException::JB_NEVER_STARTED, "", __FILE__, __LINE__);
    return thread_.resume();
}

int ThreadInstance::kill() { return kill(false, 0xFFFFFFFF, KILL_GRACE_MS); }

int ThreadInstance::kill(bool force, std::uint32_t exitCode, std::uint32_t waitMs) {
    return killTogether({this}, force, exitCode, waitMs).front();
}

std::vector<int> ThreadInstance::killTogether(const std::vector<ThreadInstance*>& threads, bool force,
                                              std::uint32_t exitCode, std::uint32_t waitMs,
                                              std::int64_t endWaitMs) {
    // Cleanup code, often run from destructors: a termination request to the
    // calling thread shortens the waits here instead of throwing.
    Platform::DeferTermination defer;
    // A result is 1 for a thread that was running at the call, whether or not it has ended on
    // return, and 0 for the others.
    std::vector<int> results(threads.size(), 0);
    std::vector<std::size_t> asked;  // told to stop, in their grace
    std::vector<std::size_t> forced;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        ThreadInstance& t = *threads[i];
        if (t.status() != JI_RUNNING) continue;
        results[i] = 1;
        // A thread that cannot take the message goes straight to its termination.
        if (!force && Platform::postThreadMessage(t.thread_.id(), Platform::WM_DESTROY, exitCode)) {
            asked.push_back(i);
        } else {
            forced.push_back(i);
        }
    }
    const auto anyRunning = [&] {
        return std::any_of(asked.begin(), asked.end(),
                           [&](std::size_t i) { return threads[i]->status() == JI_RUNNING; });
    };
    // An owner asked to end does not wait out the grace period.
    for (std::uint64_t elapsed = 0; elapsed < waitMs && anyRunning() && !Platform::terminationRequested();
         elapsed += 50) {
        // Steps of 50 ms give a beat at 0, 500, 1000 and so on. The grace is shared by the asked
        // threads, and elapsed has 64 bits so that a waitMs near the 32-bit maximum cannot make it
        // wrap.
        if (elapsed % KILL_BEAT_MS == 0) beat();
        Platform::sleepMillis(50);
    }
    for (const std::size_t i : asked) {
        if (threads[i]->status() == JI_RUNNING) {
            forced.push_back(i);
        } else {
            threads[i]->status_ = JI_STOPPED;
        }
    }
    std::vector<ThreadInstance*> ending;
    for (const std::size_t i : forced) {
        ThreadInstance& t = *threads[i];
        if (!t.thread_.requestTermination(exitCode)) {
            // It ended on its own just now: after the stop message, or by itself.
            if (!force) t.status_ = JI_STOPPED;
            continue;
        }
        t.status_ = JI_KILLED;
        ending.push_back(&t);
    }
    if (ending.empty()) return results;
    beat();
    // Threads end in real time, whatever clock the rest uses: one deadline for all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(endWaitMs);
    for (ThreadInstance* t : ending) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline left is negative and becomes 0. With endWaitMs 3000, a first thread
        // that takes 2000 leaves 1000 for the second.
        t->thread_.waitEndedQuietly(std::max<std::int64_t>(left.count(), 0));
    }
    return results;
}

int ThreadInstance::status() {
    const int remembered = status_.load();
    // The mark counts before the thread's own state, so a killed thread reports JI_KILLED even
    // while it is still ending.
    if (remembered == JI_KILLED || remembered == JI_STOPPED) return remembered;
    if (!thread_.started()) return JI_NOT_STARTED;
    return thread_.running() ? JI_RUNNING : JI_FINISHED;
}

int ThreadInstance::exitCode(std::uint32_t& code) {
    if (!thread_.started()) return JI_NOT_STARTED;
    const auto c = thread_.exitCode();
    // code is written only together with JI_EXIT_CODE; while there is no exit code yet, the
    // caller's value stays.
    if (!c) return JI_RUNNING;
    code = *c;
    return JI_EXIT_CODE;
}

}  // namespace Vexaro
