/*
 * Waits with epoll on the descriptors given to add() and on two that wait() itself registers, for
 * wakes and for messages. Each registration carries a 64-bit key that comes back with its events;
 * by that key wait() handles its own two and passes the others on to the caller.
 */
#include "platform/Poller.h"

#include <sys/epoll.h>

#include <cerrno>

#include "platform/ThreadMessages.h"
#include "platform/ThreadWait.h"

namespace Vexaro::Platform {

namespace {

// The two highest values are reserved: events of a descriptor added with one of them would be
// taken for a wake or a message and not reach the caller.
constexpr std::uint64_t WAKE_KEY = ~std::uint64_t{0};
constexpr std::uint64_t MESSAGE_KEY = ~std::uint64_t{0} - 1;
constexpr int MAX_EVENTS = 256;

}  // namespace

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool Poller::add(int fd, std::uint64_t key) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = key;
    return ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &e) == 0;
}

void Poller::remove(int fd) {
    epoll_event e{};
    ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, &e);
}

void Poller::wait(std::vector<Event>& out, std::int64_t timeoutMs, bool& messagePending) {
    out.clear();
    messagePending = false;
    if (!threadWatched_) {
        threadWatched_ = true;
        wakeFd_ = wakeDescriptor();
        messageFd_ = messageDescriptor();
        if (wakeFd_ >= 0) add(wakeFd_, WAKE_KEY);
        if (messageFd_ >= 0) add(messageFd_, MESSAGE_KEY);
    }
    checkTermination();
    // Marked inside DeferTermination: only look, never block.
    const int wait = terminationRequested() ? 0
                     : timeoutMs < 0        ? -1
                     : timeoutMs > 1000000  ? 1000000
                                            : static_cast<int>(timeoutMs);
    // With more than 256 descriptors ready, the rest come in later calls: the registrations are
    // level-triggered, so unread input is reported again.
    epoll_event events[MAX_EVENTS];
    int n = ::epoll_wait(fd_.get(), events, MAX_EVENTS, wait);
    if (n < 0) n = 0;  // a signal (a park): the caller looks again
    for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == WAKE_KEY) {
            checkTermination();
            continue;
        }
        if (key == MESSAGE_KEY) {
            messagePending = true;
            continue;
        }
        Event e;
        e.key = key;
        e.readable = (events[i].events & EPOLLIN) != 0;
        // A peer that sends data and then closes can set both flags in one event, so hungUp does
        // not mean that nothing is left to read.
        e.hungUp = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        out.push_back(e);
    }
}

}  // namespace Vexaro::Platform
