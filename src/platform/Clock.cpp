/*
 * Time reads and sleeps go through one process-wide clock pointer, and a system clock built on
 * first use serves while that pointer is null. The system clock blocks in poll or nanosleep
 * against a deadline, while the simulated one only adds to atomic counters. Both look at a wake
 * descriptor without reading from it, so it cuts later sleeps short too until its owner drains it.
 */
#include "platform/Clock.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

namespace Vexaro::Platform {

namespace {

std::int64_t readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR && timeoutMs == 0);
    // An error or hang-up on the descriptor counts as well, since poll reports those unasked.
    return r > 0;
}

SystemClock& systemClock() {
    static SystemClock instance;
    return instance;
}

std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& currentClock() {
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

Clock* installClock(Clock* c) { return installed.exchange(c, std::memory_order_acq_rel); }

std::int64_t SystemClock::wallMillis() { return readClock(CLOCK_REALTIME); }

std::int64_t SystemClock::coarseWallMillis() { return readClock(CLOCK_REALTIME_COARSE); }

std::int64_t SystemClock::monotonicMillis() { return readClock(CLOCK_MONOTONIC); }

bool SystemClock::sleepFor(std::int64_t ms, int wakeFd) {
    if (ms < 0) ms = 0;
    // Bounded by the monotonic clock so a wall clock set back never stretches a sleep.
    const std::int64_t deadline = monotonicMillis() + ms;
    // A poll that has just timed out has looked at the descriptor already: an
    // idle service wakes once per period, not twice.
    bool lookedJustNow = false;
    for (;;) {
        const std::int64_t left = deadline - monotonicMillis();
        // A zero or negative sleep gets here on the first pass and still looks at wakeFd once.
        if (left <= 0) return wakeFd >= 0 && !lookedJustNow && readable(wakeFd, 0);
        // The cap keeps the wait within poll's int: 2500000 ms becomes two rounds of 1000000 and
        // one of about 500000.
        const int chunk = left > 1000000 ? 1000000 : static_cast<int>(left);
        if (wakeFd >= 0) {
            pollfd p{wakeFd, POLLIN, 0};
            const int r = ::poll(&p, 1, chunk);
            if (r > 0) return true;
            // An interrupted poll returns -1, so the descriptor counts as not looked at and the
            // loop waits for what is left.
            lookedJustNow = r == 0;
        } else {
            timespec ts{chunk / 1000, (chunk % 1000) * 1000000L};
            ::nanosleep(&ts, nullptr);
        }
    }
}

SimulatedClock::SimulatedClock(std::int64_t startWallMillis) : wall_(startWallMillis) {}

std::int64_t SimulatedClock::wallMillis() { return wall_.load(); }

std::int64_t SimulatedClock::monotonicMillis() { return mono_.load(); }

bool SimulatedClock::sleepFor(std::int64_t ms, int wakeFd) {
    if (wakeFd >= 0 && readable(wakeFd, 0)) return true;
    if (ms > 0) {
        advance(ms);
        slept_ += ms;
    }
    return false;
}

void SimulatedClock::advance(std::int64_t ms) {
    wall_ += ms;
    mono_ += ms;
}

void SimulatedClock::setWall(std::int64_t wallMillis) { wall_.store(wallMillis); }

}  // namespace Vexaro::Platform
