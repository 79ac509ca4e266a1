#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

// One readiness set (epoll) for many descriptors, used by one thread: the
// listener's wait for accepted connections' first bytes. Its waits also end
// on a termination request to the calling thread (ThreadTerminated) and on a
// message posted to it, so a thread that waits here needs no polling.
class Poller {
public:
    struct Event {
        std::uint64_t key = 0;
        // Enough bytes to read (the socket's receive low-water mark).
        bool readable = false;
        // The peer closed its side, or the descriptor failed.
        bool hungUp = false;
    };

    Poller();
    bool valid() const { return fd_.valid(); }

    // Watches fd for input (as far as its low-water mark) and for the peer's
    // end; key comes back with its events. False with the errno otherwise.
    bool add(int fd, std::uint64_t key);
    void remove(int fd);

    // Waits until an event, a message in the calling thread's queue
    // (messagePending) or the time (< 0: none) ran out; out is replaced.
    // Inside DeferTermination a marked thread returns at once.
    void wait(std::vector<Event>& out, std::int64_t timeoutMs, bool& messagePending);

private:
    UniqueFd fd_;
    int wakeFd_ = -1;
    int messageFd_ = -1;
    bool threadWatched_ = false;
};

}  // namespace Vexaro::Platform
