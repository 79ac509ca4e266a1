#include "common/ThreadInstance.h"

#include "common/JobException.h"
#include "platform/Sleep.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadWait.h"

#include <cerrno>
#include <string>
#include <utility>

namespace Vexaro {

namespace {

thread_local ThreadInstance::KillBeat* innermostKillBeat = nullptr;

constexpr std::uint64_t KILL_BEAT_MS = 500;

}  // namespace

ThreadInstance::KillBeat::KillBeat(std::function<void()> beat)
    : beat_(std::move(beat)), outer_(innermostKillBeat) {
    innermostKillBeat = this;
}

ThreadInstance::KillBeat::~KillBeat() { innermostKillBeat = outer_; }

void ThreadInstance::beat() {
    if (innermostKillBeat != nullptr && innermostKillBeat->beat_) innermostKillBeat->beat_();
}

ThreadInstance::ThreadInstance(ThreadRoutine routine, void* argument) : routine_(routine), argument_(argument) {}

ThreadInstance::~ThreadInstance() {
    if (thread_.running()) {
        thread_.requestTermination(0);
        thread_.waitEndedQuietly(TERMINATION_WAIT_MS);
    }
}

void ThreadInstance::execute() {
    int err = EINVAL;
    if (routine_ != nullptr) {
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

int ThreadInstance::kill() { return kill(false, 0xFFFFFFFF, 1000); }

int ThreadInstance::kill(bool force, std::uint32_t exitCode, std::uint32_t waitMs) {
    // Cleanup code, often run from destructors: a termination request to the
    // calling thread shortens the waits here instead of throwing.
    Platform::DeferTermination defer;
    if (status() != JI_RUNNING) return 0;
    if (!force && Platform::postThreadMessage(thread_.id(), Platform::WM_DESTROY, exitCode)) {
        // An owner asked to end does not wait out the grace period.
        for (std::uint64_t elapsed = 0;
             elapsed < waitMs && status() == JI_RUNNING && !Platform::terminationRequested(); elapsed += 50) {
            if (elapsed % KILL_BEAT_MS == 0) beat();
            Platform::sleepMillis(50);
        }
        if (status() != JI_RUNNING) {
            status_ = JI_STOPPED;
            return 1;
        }
    }
    if (!thread_.requestTermination(exitCode)) {
        // It ended on its own just now: after the stop message, or by itself.
        if (!force) status_ = JI_STOPPED;
        return 1;
    }
    status_ = JI_KILLED;
    beat();
    thread_.waitEndedQuietly(TERMINATION_WAIT_MS);
    return 1;
}

int ThreadInstance::status() {
    const int remembered = status_.load();
    if (remembered == JI_KILLED || remembered == JI_STOPPED) return remembered;
    if (!thread_.started()) return JI_NOT_STARTED;
    return thread_.running() ? JI_RUNNING : JI_FINISHED;
}

int ThreadInstance::exitCode(std::uint32_t& code) {
    if (!thread_.started()) return JI_NOT_STARTED;
    const auto c = thread_.exitCode();
    if (!c) return JI_RUNNING;
    code = *c;
    return JI_EXIT_CODE;
}

}  // namespace Vexaro
