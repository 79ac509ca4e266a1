#include "platform/ServiceStop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/Clock.h"
#include "platform/ThreadControl.h"
#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

namespace {

struct StopState {
    std::mutex mutex;
    std::atomic<bool> set{false};
    // Under mutex.
    ServiceStop::Request request;
    // Readable once the stop is set: what sleeps wait on. Made with the state.
    UniqueFd event{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};

    // The Poll: its thread (0: none) is read by every ask; the rest only by
    // that thread, and by the Poll that it makes or ends there.
    std::atomic<ThreadId> pollThread{0};
    std::function<std::string()> source;
    std::int64_t interval = 0;
    std::optional<std::int64_t> lastLook;
};

// Never destroyed: a thread may ask while the process exits.
StopState& stopState() {
    static union Holder {
        StopState s;
        Holder() : s() {}
        ~Holder() {}
    } holder;
    return holder.s;
}

bool onPollThread(const StopState& s) {
    const ThreadId poller = s.pollThread.load();
    return poller != 0 && poller == currentThreadId();
}

// The Poll's thread only: looks at the source when its interval has passed.
void lookAtSource(StopState& s) {
    const std::int64_t now = currentClock().monotonicMillis();
    // Earlier than the last look only on a clock installed since (a test's).
    if (s.lastLook && now >= *s.lastLook && now - *s.lastLook < s.interval) return;
    s.lastLook = now;
    const std::string cause = s.source ? s.source() : std::string();
    if (!cause.empty()) ServiceStop::request(cause);
}

// Until the Poll's next look is due, on its thread; -1 when no look slices a sleep.
std::int64_t untilNextLook(const StopState& s) {
    if (!onPollThread(s) || s.interval <= 0 || !s.lastLook) return -1;
    return std::max<std::int64_t>(*s.lastLook + s.interval - currentClock().monotonicMillis(), 1);
}

// The stop's descriptor and the calling thread's wake descriptor in one.
UniqueFd stopOrWake(int stopFd, int threadWake) {
    UniqueFd both(::epoll_create1(EPOLL_CLOEXEC));
    if (!both.valid()) return both;
    epoll_event in{};
    in.events = EPOLLIN;
    if (::epoll_ctl(both.get(), EPOLL_CTL_ADD, stopFd, &in) != 0 ||
        (threadWake >= 0 && ::epoll_ctl(both.get(), EPOLL_CTL_ADD, threadWake, &in) != 0)) {
        both.reset();
    }
    return both;
}

}  // namespace

bool ServiceStop::request(const std::string& cause) {
    StopState& s = stopState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.set.load()) return false;
    s.request = Request{cause, currentClock().monotonicMillis()};
    s.set.store(true);
    if (s.event.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(s.event.get(), &one, sizeof one);
    }
    return true;
}

bool ServiceStop::requested() {
    StopState& s = stopState();
    if (s.set.load()) return true;
    if (onPollThread(s)) lookAtSource(s);
    return s.set.load();
}

std::optional<ServiceStop::Request> ServiceStop::current() {
    StopState& s = stopState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.set.load()) return std::nullopt;
    return s.request;
}

bool ServiceStop::sleep(std::int64_t ms) {
    StopState& s = stopState();
    const ThreadControl* self = ThreadControl::current();
    Clock& clock = currentClock();
    const std::int64_t until = clock.monotonicMillis() + std::max<std::int64_t>(ms, 0);
    UniqueFd both;
    for (;;) {
        self->checkpoint();
        if (requested()) return true;
        // Asked to end inside DeferTermination: as sleepMillis, at once.
        if (self->terminationRequested()) return false;
        std::int64_t left = until - clock.monotonicMillis();
        if (left <= 0) return false;
        if (const std::int64_t look = untilNextLook(s); look >= 0) left = std::min(left, look);
        if (!both.valid() && s.event.valid()) both = stopOrWake(s.event.get(), self->wakeFd());
        if (both.valid()) {
            clock.sleepFor(left, both.get());
        } else {
            // Without the combined descriptor a step at a time, still ended by a termination request.
            clock.sleepFor(std::min<std::int64_t>(left, 100), self->wakeFd());
        }
    }
}

ServiceStop::Poll::Poll(std::function<std::string()> source, std::int64_t intervalMs) {
    StopState& s = stopState();
    previousSource_ = std::move(s.source);
    previousInterval_ = s.interval;
    previousThread_ = s.pollThread.load();
    s.source = std::move(source);
    s.interval = std::max<std::int64_t>(intervalMs, 0);
    s.lastLook.reset();
    s.pollThread.store(currentThreadId());
}

ServiceStop::Poll::~Poll() {
    StopState& s = stopState();
    s.pollThread.store(0);
    s.source = std::move(previousSource_);
    s.interval = previousInterval_;
    s.lastLook.reset();
    s.pollThread.store(previousThread_);
}

void ServiceStop::resetForTests() {
    StopState& s = stopState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.set.store(false);
    s.request = Request{};
    if (s.event.valid()) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(s.event.get(), &count, sizeof count);
    }
}

}  // namespace Vexaro::Platform
