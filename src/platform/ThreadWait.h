#pragma once

#include "platform/ThreadId.h"

#include <cstdint>

namespace Vexaro::Platform {

// Termination requests and interruptible waits.
//
// Forced termination of a thread is a request: it marks the thread and makes
// its wake descriptor readable. Every blocking wait of the layer (sleepMillis,
// the waits below, Thread::waitEnded) also waits on the calling thread's wake
// descriptor and, once the thread is marked, throws ThreadTerminated, so that
// destructors run and locks and files are released on the way out. A thread
// that computes without waiting ends at its next wait (or checkTermination()).
//
// While an exception is already unwinding the stack, or inside a
// DeferTermination scope, a marked thread's waits do not throw: they return
// at once as if their time had run out. That keeps destructors that wait
// (a kill in a destructor, say) from ending the process.

// Registers the calling thread with the layer (a thread the layer did not
// start, such as the main thread) and returns its id. Threads are registered
// on first use of any operation of the layer anyway; call this where a thread
// must be known before it has used any (it then can be posted to and asked
// to end, and counts as running for isThreadRunning).
ThreadId attachCurrentThread();

// Asks a thread to end: marks it and wakes it (a suspended thread is let run
// to its next wait). The first request's exit code stands. False when there
// is no such running thread.
bool requestThreadTermination(ThreadId id, std::uint32_t exitCode);

// True while the thread is known to the layer and has not ended. A foreign
// thread that never used the layer is not known.
bool isThreadRunning(ThreadId id);

// True when the calling thread has been asked to end.
bool terminationRequested();

// Throws ThreadTerminated when the calling thread has been asked to end (and
// no DeferTermination scope is open): for loops that compute without waiting.
void checkTermination();

// The calling thread's wake descriptor: readable once it was asked to end.
// For platform code that builds its own poll sets; -1 when none could be made.
int wakeDescriptor();

// Waits until fd reports one of events (poll(2) bits), the time runs out or
// the calling thread is asked to end (ThreadTerminated).
// timeoutMs < 0: no limit. Measured on the real monotonic clock, not the
// clock seam, because a descriptor's peer lives in real time.
// Returns the reported poll bits (> 0; POLLHUP, POLLERR and POLLNVAL count),
// 0 when the time ran out (or, marked inside DeferTermination, at once), or
// -errno when poll itself failed.
int waitEvents(int fd, short events, std::int64_t timeoutMs);

// waitEvents for POLLIN / POLLOUT. True when fd is ready, hung up or in error
// (the following read or write tells which); false when the time ran out.
bool waitReadable(int fd, std::int64_t timeoutMs);
bool waitWritable(int fd, std::int64_t timeoutMs);

// Waits, without a time limit and without polling, until the calling thread
// is asked to end (ThreadTerminated; inside DeferTermination it returns).
void waitForTermination();

// A hot wait that blocks inside one system call instead of polling first: a
// receive on a socket in blocking mode whose time limit is SO_RCVTIMEO. Open
// the scope right before the call and close it right after. A termination
// request to the thread while the scope is open interrupts the call: a signal
// (without SA_RESTART) makes it return EINTR, and one that lands just before
// the call begins cuts the socket's receive time-out to nothing, so the call
// returns at once (EAGAIN). After either, call checkTermination().
class BlockingCall {
public:
    // Throws ThreadTerminated when the thread was already asked to end; where
    // it may not throw (DeferTermination, unwinding), skip() tells instead.
    explicit BlockingCall(int socketFd);
    ~BlockingCall();
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
    // The thread was asked to end: do not make the call (it would wait).
    bool skip() const { return skip_; }

private:
    bool skip_ = false;
};

// Within its scope the calling thread's waits never throw ThreadTerminated:
// once the thread is marked they return at once instead. For cleanup code
// that waits and may run in a destructor. Scopes nest.
class DeferTermination {
public:
    DeferTermination();
    ~DeferTermination();
    DeferTermination(const DeferTermination&) = delete;
    DeferTermination& operator=(const DeferTermination&) = delete;
};

}  // namespace Vexaro::Platform
