#pragma once

#include "platform/ThreadId.h"
#include "platform/ThreadMessage.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Vexaro::Platform {

// The layer's record of one thread: its message queue, its wake descriptor
// and termination mark, its suspend count and, for threads the layer started,
// its end. Internal to the thread layer: other code uses Thread.h,
// ThreadMessages.h and ThreadWait.h.
//
// Records live in a process-wide table by thread id from the moment the thread
// exists for the layer (started through Thread, or a foreign thread on first
// use) until it ends; posts, liveness and termination requests look them up
// there. A record itself lives on as long as someone holds it (the thread, a
// Thread handle), so a handle can still read the exit code.
class ThreadControl : public std::enable_shared_from_this<ThreadControl> {
public:
    // Queue limit; a post to a full queue fails (as the service's platform did).
    static constexpr std::size_t kQueueLimit = 10000;

    // forLayerThread: also makes the descriptor that signals the thread's end;
    // withMessages: and the message descriptor, so that the thread never finds
    // itself without one. error() tells whether the descriptors could be made.
    explicit ThreadControl(bool forLayerThread, bool withMessages = false);
    ~ThreadControl();
    ThreadControl(const ThreadControl&) = delete;
    ThreadControl& operator=(const ThreadControl&) = delete;

    int error() const { return error_; }
    ThreadId id() const { return id_.load(std::memory_order_acquire); }
    // Readable once termination was requested; -1 when it could not be made.
    int wakeFd() const { return wakeFd_; }
    // Readable once the thread has ended (layer threads only), else -1.
    int endedFd() const { return endedFd_; }
    // Readable while the queue holds a message; made on first use (-1 when it
    // cannot be), so threads that never wait for messages pay nothing, unless
    // it was made with the record.
    int messageFd();

    // For tests: at most `count` more descriptors made by the layer, negative
    // for no limit (see ScopedDescriptorShortage in Thread.h).
    // Also counts the refusals from 0 again.
    static void limitDescriptors(int count);
    static int refusedDescriptors();

    // Binds the record to the calling thread and enters it in the table.
    void attachCallingThread();

    bool post(const ThreadMessage& m);
    std::optional<ThreadMessage> peek(bool remove);

    // Marks the thread and wakes it; false when it has already ended.
    bool requestTermination(std::uint32_t exitCode);
    bool terminationRequested() const { return terminate_.load(std::memory_order_acquire); }
    std::uint32_t terminationCode() const { return terminateCode_.load(std::memory_order_acquire); }

    // Suspend count after the call, or -1 when the thread has ended.
    int suspend();
    // Suspend count before the call.
    int resume();

    // Ends the record: no signals, posts or suspends reach the thread after it.
    void markEnded(std::uint32_t exitCode);
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    std::uint32_t exitCode() const { return exitCode_.load(std::memory_order_acquire); }

    // Handshake between a starter and a new layer thread.
    void signalAttached();
    void waitAttached();

    // Body of a layer thread; run and cleared on the thread itself.
    std::function<std::uint32_t()> body;
    // Native handle for joining (layer threads), set by the starter.
    pthread_t native{};

    // Depth of DeferTermination scopes on the owning thread (only it touches it).
    int deferDepth = 0;

    // True when a wait on this (the calling) thread must throw ThreadTerminated
    // now: termination was asked for, no DeferTermination scope is open, and no
    // exception is unwinding the stack (a throw from a destructor would end
    // the process).
    bool mustThrow() const;
    // Throws ThreadTerminated when mustThrow().
    void checkpoint() const;

    // The calling thread's record, registering a foreign thread on first use.
    // Null only when its descriptors could not be made.
    static ThreadControl* current();
    // The calling thread's record if it has one.
    static ThreadControl* currentIfAny();
    // The live record of a thread id (null when unknown or ended).
    static std::shared_ptr<ThreadControl> find(ThreadId id);
    // Used by the entry wrapper: the thread takes its own record.
    static void adoptForCallingThread(std::shared_ptr<ThreadControl> c);
    // Used by the entry wrapper when the thread ends.
    static void releaseCallingThread(std::uint32_t exitCode);

    // Called by the park signal's handler on the thread to be suspended.
    void parkFromSignal(void* ucontext);

    // A wait blocking inside one system call on a socket (see BlockingCall in
    // ThreadWait.h): set by the owning thread around the call, -1 outside.
    // A termination request cuts the socket's receive time-out and signals
    // the thread while it is set. True when the thread was asked to end
    // before it was set.
    bool enterBlockingCall(int fd);
    // Returns once no termination request still works on the descriptor: the
    // caller may close it after.
    void leaveBlockingCall();

private:
    void sendPark();  // caller holds m_ and knows the thread has not ended

    std::atomic<ThreadId> id_{0};
    int error_ = 0;
    int wakeFd_ = -1;
    int endedFd_ = -1;
    int messageFd_ = -1;  // guarded by m_
    pthread_t self_{};
    bool attached_ = false;  // guarded by m_
    bool ready_ = false;     // guarded by m_: attached and in the table

    mutable std::mutex m_;
    std::condition_variable attachedCv_;
    std::deque<ThreadMessage> queue_;  // guarded by m_

    std::atomic<bool> terminate_{false};
    std::atomic<int> blockingFd_{-1};
    // A termination request is cutting blockingFd_'s time-out.
    std::atomic<bool> cutting_{false};
    std::atomic<std::uint32_t> terminateCode_{0};
    std::atomic<int> suspendCount_{0};
    std::atomic<bool> parked_{false};
    std::atomic<bool> ended_{false};
    std::atomic<std::uint32_t> exitCode_{0};
};

}  // namespace Vexaro::Platform
