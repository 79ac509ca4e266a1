/*
 * Implements simulated time that moves only while a driver thread sleeps. sleepFor sends a member
 * thread to park, which waits for its deadline, and any other thread to drive, which steps time
 * from one parked deadline to the next. Before each step drive calls settle, so that the woken
 * workers have parked again or ended. One mutex guards the state the threads share, and waiters
 * block on changed_. An expectWorker() call that no Worker scope follows makes settle wait without
 * end.
 */
#include "LockstepClock.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "platform/ThreadWait.h"

namespace VexaroTest {

namespace {

using Vexaro::Platform::ThreadId;

// The clock whose worker or passive sleeper the calling thread is, if any.
thread_local LockstepClock* memberOf = nullptr;

// Bounds, in real time, how long a waiter goes without looking again. Input on a wake descriptor
// and the end of a thread do not notify changed_, so an untimed wait would miss them.
constexpr std::chrono::microseconds kRecheck{200};

// Polls with a zero time-out, so it never blocks. A negative descriptor means there is no wake
// source. A pipe whose write end was closed counts as readable too, since poll reports the
// hang-up.
bool readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

LockstepClock::LockstepClock(std::int64_t startWallMillis) : wall_(startWallMillis) {}

LockstepClock* LockstepClock::current() {
    return dynamic_cast<LockstepClock*>(&Vexaro::Platform::currentClock());
}

std::int64_t LockstepClock::wallMillis() {
    std::lock_guard<std::mutex> l(mutex_);
    return wall_;
}

std::int64_t LockstepClock::monotonicMillis() {
    std::lock_guard<std::mutex> l(mutex_);
    return mono_;
}

bool LockstepClock::sleepFor(std::int64_t ms, int wakeFd) {
    if (ms < 0) ms = 0;
    return memberOf == this ? park(ms, wakeFd) : drive(ms, wakeFd);
}

void LockstepClock::expectWorker() {
    std::lock_guard<std::mutex> l(mutex_);
    ++expected_;
    changed_.notify_all();
}

void LockstepClock::settle() {
    std::unique_lock<std::mutex> l(mutex_);
    settle(l);
}

LockstepClock::Worker::Worker() : clock_(current()) {
    if (clock_ != nullptr) clock_->join(false);
}

LockstepClock::Worker::~Worker() {
    if (clock_ != nullptr) clock_->leave(false);
}

LockstepClock::Passive::Passive() {
    if (LockstepClock* clock = current()) clock->join(true);
}

LockstepClock::Passive::~Passive() {
    if (LockstepClock* clock = current()) clock->leave(true);
}

void LockstepClock::join(bool passive) {
    std::lock_guard<std::mutex> l(mutex_);
    WorkerRecord record;
    record.passive = passive;
    workers_[Vexaro::Platform::currentThreadId()] = record;
    if (!passive) ++entered_;
    ++running_;
    memberOf = this;
    changed_.notify_all();
}

void LockstepClock::leave(bool passive) {
    std::lock_guard<std::mutex> l(mutex_);
    const auto me = workers_.find(Vexaro::Platform::currentThreadId());
    if (me != workers_.end()) {
        if (me->second.state == State::Running) --running_;
        // A passive scope can close on a thread that lives on, so its record goes at once. A
        // worker's record stays as Leaving until settle finds that its thread has ended.
        if (passive) {
            workers_.erase(me);
        } else {
            me->second.state = State::Leaving;
        }
    }
    memberOf = nullptr;
    changed_.notify_all();
}

void LockstepClock::setPrimary(ThreadId id) {
    std::lock_guard<std::mutex> l(mutex_);
    primary_ = id;
}

ThreadId LockstepClock::primary() {
    std::lock_guard<std::mutex> l(mutex_);
    return primary_;
}

void LockstepClock::holdAt(std::int64_t wallMillis) {
    std::lock_guard<std::mutex> l(mutex_);
    holdAt_ = wallMillis;
    // A held thread looks again; waitHeld() waits for the new hold.
    held_ = 0;
    changed_.notify_all();
}

void LockstepClock::waitHeld() {
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait(l, [this] { return held_ != 0; });
}

void LockstepClock::release() {
    std::lock_guard<std::mutex> l(mutex_);
    holdAt_.reset();
    held_ = 0;
    changed_.notify_all();
}

void LockstepClock::setWall(std::int64_t wallMillis) {
    std::lock_guard<std::mutex> l(mutex_);
    // A held driver stays held until the next holdAt() or release(): the hold
    // moves with the step.
    if (holdAt_) *holdAt_ += wallMillis - wall_;
    wall_ = wallMillis;
}

void LockstepClock::advanceTo(std::int64_t mono) {
    if (mono <= mono_) return;
    wall_ += mono - mono_;
    mono_ = mono;
}

void LockstepClock::settle(std::unique_lock<std::mutex>& l) {
    for (;;) {
        bool leaving = false;
        for (auto w = workers_.begin(); w != workers_.end();) {
            if (w->second.state == State::Leaving && !Vexaro::Platform::isThreadRunning(w->first)) {
                w = workers_.erase(w);
                continue;
            }
            leaving = leaving || w->second.state == State::Leaving;
            ++w;
        }
        // Both totals only grow, so a worker that has come and gone still counts as entered.
        if (entered_ >= expected_ && running_ == 0 && !leaving) return;
        changed_.wait_for(l, kRecheck);
    }
}

bool LockstepClock::drive(std::int64_t ms, int wakeFd) {
    const ThreadId me = Vexaro::Platform::currentThreadId();
    std::unique_lock<std::mutex> l(mutex_);
    // With the wall at 10000 and a hold at 12000, a sleep of 5000 is held, while one of 2000 ends
    // exactly on the hold and passes.
    while (holdAt_ && wall_ + ms > *holdAt_) {
        if (held_ != 0 && held_ != me) {
            // Another thread sleeps: the held one goes on.
            holdAt_.reset();
            held_ = 0;
            changed_.notify_all();
            break;
        }
        held_ = me;
        changed_.notify_all();
        l.unlock();
        const bool woken = readable(wakeFd);
        l.lock();
        if (woken) return true;
        changed_.wait_for(l, kRecheck);
    }
    if (held_ == me) held_ = 0;
    l.unlock();
    if (readable(wakeFd)) return true;
    l.lock();
    settle(l);
    const std::int64_t target = mono_ + ms;
    // From 0 with a target of 1000 and workers due at 300 and 700, time stops at 300, 700 and
    // 1000. If the first worker sleeps another 200 at 300, its new deadline of 500 is found in the
    // next round.
    for (;;) {
        std::optional<std::int64_t> next;
        for (const auto& [id, w] : workers_) {
            if (w.state == State::Parked && w.deadline <= target)
                next = std::min(next.value_or(w.deadline), w.deadline);
        }
        if (!next) break;
        advanceTo(*next);
        for (auto& [id, w] : workers_) {
            if (w.state == State::Parked && w.deadline <= mono_) {
                // The driver marks and counts the worker itself, under the lock. If this were left
                // to the worker, settle could find running_ at zero and time would move on before
                // the worker woke.
                w.state = State::Running;
                ++running_;
            }
        }
        changed_.notify_all();
        settle(l);
    }
    advanceTo(target);
    changed_.notify_all();
    return false;
}

bool LockstepClock::park(std::int64_t ms, int wakeFd) {
    const ThreadId me = Vexaro::Platform::currentThreadId();
    std::unique_lock<std::mutex> l(mutex_);
    // The reference is used across unlocked stretches. That holds because inserting or erasing
    // other entries of a std::map does not move this one.
    WorkerRecord& w = workers_[me];
    w.state = State::Parked;
    w.deadline = mono_ + ms;
    --running_;
    if (w.passive && held_ != 0) {
        // Another thread sleeps: the held one goes on.
        holdAt_.reset();
        held_ = 0;
    }
    changed_.notify_all();
    for (;;) {
        if (w.state == State::Running) return false;
        if (w.passive && (primary_ == 0 || !Vexaro::Platform::isThreadRunning(primary_))) {
            // Nobody else moves time for it any more.
            w.state = State::Driving;
            const std::int64_t left = w.deadline - mono_;
            l.unlock();
            const bool woken = drive(left, wakeFd);
            l.lock();
            w.state = State::Running;
            ++running_;
            return woken;
        }
        l.unlock();
        const bool woken = readable(wakeFd);
        l.lock();
        if (woken) {
            // A driver may have reached the deadline during the poll and already counted this
            // thread as running; a second count would keep settle from ever returning.
            if (w.state == State::Parked) {
                w.state = State::Running;
                ++running_;
                changed_.notify_all();
            }
            return true;
        }
        changed_.wait_for(l, kRecheck);
    }
}

}  // namespace VexaroTest
