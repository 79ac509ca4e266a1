/*
 * Turns a termination mark into an exception at the points where a thread waits. waitEvents and
 * waitForTermination poll the caller's wake descriptor and loop back to checkpoint(), which throws
 * once the mark is set. BlockingCall covers a single system call through the record's enter and
 * leave pair, and DeferTermination raises a per-thread depth that keeps checkpoint() from
 * throwing.
 */
#include "platform/ThreadWait.h"

#include "platform/ThreadControl.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

namespace Vexaro::Platform {

namespace {

std::int64_t monotonicNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ThreadId attachCurrentThread() { return ThreadControl::current()->id(); }

bool requestThreadTermination(ThreadId id, std::uint32_t exitCode) {
    auto c = ThreadControl::find(id);
    return c && c->requestTermination(exitCode);
}

bool isThreadRunning(ThreadId id) { return ThreadControl::find(id) != nullptr; }

bool terminationRequested() {
    // A thread without a record cannot have been marked, so none is made here.
    const ThreadControl* c = ThreadControl::currentIfAny();
    return c && c->terminationRequested();
}

void checkTermination() {
    if (const ThreadControl* c = ThreadControl::currentIfAny()) c->checkpoint();
}

int wakeDescriptor() { return ThreadControl::current()->wakeFd(); }

int waitEvents(int fd, short events, std::int64_t timeoutMs) {
    ThreadControl* self = ThreadControl::current();
    // Fixed once, so rounds restarted after EINTR do not lengthen the wait.
    const std::int64_t deadline = timeoutMs < 0 ? -1 : monotonicNow() + timeoutMs;
    for (;;) {
        self->checkpoint();
        const bool marked = self->terminationRequested();
        int wait = -1;
        if (marked) {
            wait = 0;  // deferred: only look, never block
        } else if (deadline >= 0) {
            const std::int64_t left = deadline - monotonicNow();
            // The cap keeps the cast within int: a 2500000 ms wait polls for 1000000, 1000000,
            // then about 500000.
            wait = left <= 0 ? 0 : (left > 1000000 ? 1000000 : static_cast<int>(left));
        }
        pollfd p[2] = {{fd, events, 0}, {self->wakeFd(), POLLIN, 0}};
        // Nothing drains the wake descriptor, so polling it while marked would give r > 0 each
        // round and loop forever.
        const nfds_t n = (!marked && self->wakeFd() >= 0) ? 2 : 1;
        const int r = ::poll(p, n, wait);
        if (r < 0) {
            if (errno == EINTR) continue;  // a park signal, or any other
            return -errno;
        }
        // Events on fd win over a simultaneous wake; the throw then comes at the next wait.
        if (p[0].revents != 0) return p[0].revents;
        if (r > 0) continue;  // the wake descriptor: the checkpoint throws
        if (marked) return 0;
        if (deadline >= 0 && monotonicNow() >= deadline) return 0;
    }
}

bool waitReadable(int fd, std::int64_t timeoutMs) { return waitEvents(fd, POLLIN, timeoutMs) != 0; }

bool waitWritable(int fd, std::int64_t timeoutMs) { return waitEvents(fd, POLLOUT, timeoutMs) != 0; }

void waitForTermination() {
    ThreadControl* self = ThreadControl::current();
    for (;;) {
        self->checkpoint();
        if (self->terminationRequested()) return;  // deferred
        if (self->wakeFd() >= 0) {
            pollfd p{self->wakeFd(), POLLIN, 0};
            ::poll(&p, 1, -1);
        } else {
            ::poll(nullptr, 0, 1000);
        }
    }
}

BlockingCall::BlockingCall(int socketFd) {
    ThreadControl* self = ThreadControl::current();
    if (self->enterBlockingCall(socketFd)) {
        // Must precede checkpoint(): if that throws, the destructor never runs and the record
        // would keep the descriptor.
        self->leaveBlockingCall();
        self->checkpoint();
        skip_ = true;
    }
}

BlockingCall::~BlockingCall() {
    if (!skip_) ThreadControl::current()->leaveBlockingCall();
}

DeferTermination::DeferTermination() { ++ThreadControl::current()->deferDepth; }

DeferTermination::~DeferTermination() { --ThreadControl::current()->deferDepth; }

}  // namespace Vexaro::Platform
