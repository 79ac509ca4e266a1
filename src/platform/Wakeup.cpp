/*
 * Keeps a wake in an eventfd counter until a sleep reads it. The sleeper waits on an epoll set
 * that joins this counter with its own thread's wake descriptor, so one wait ends for either.
 */
#include "platform/Wakeup.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/ThreadControl.h"

namespace Vexaro::Platform {

Wakeup::Wakeup() : event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Wakeup::~Wakeup() = default;

void Wakeup::wake() {
    if (!event_.valid()) return;
    const std::uint64_t one = 1;
    // A full counter is a wake given already.
    [[maybe_unused]] const ssize_t n = ::write(event_.get(), &one, sizeof one);
}

bool Wakeup::sleep(std::int64_t ms) {
    const ThreadControl* self = ThreadControl::current();
    self->checkpoint();
    const int threadWake = self->wakeFd();
    // The set is rebuilt when a thread with another wake descriptor sleeps. A failed step drops
    // it, so the next sleep tries again.
    if (event_.valid() && (!both_.valid() || bothFor_ != threadWake)) {
        both_.reset(::epoll_create1(EPOLL_CLOEXEC));
        bothFor_ = threadWake;
        epoll_event in{};
        in.events = EPOLLIN;
        if (both_.valid() && (::epoll_ctl(both_.get(), EPOLL_CTL_ADD, event_.get(), &in) != 0 ||
                              (threadWake >= 0 && ::epoll_ctl(both_.get(), EPOLL_CTL_ADD, threadWake, &in) != 0))) {
            both_.reset();
        }
    }
    // Without the combined descriptor the sleep still ends for a termination.
    const bool cut = currentClock().sleepFor(ms, both_.valid() ? both_.get() : threadWake);
    self->checkpoint();
    if (!cut || !event_.valid()) return false;
    // The read takes the whole counter, so three earlier wakes end one sleep. At zero the
    // non-blocking read fails and the answer is false.
    std::uint64_t count = 0;
    return ::read(event_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

}  // namespace Vexaro::Platform
