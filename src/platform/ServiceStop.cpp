/*
 * Keeps one process-wide stop request that threads can test, sleep on or raise. Besides direct
 * requests, a thread can register Polls, whose sources are asked for a cause when that same thread
 * calls requested() or sleeps. The mutex guards the request and the list of Polls, while two
 * atomics let the common test go without it. An eventfd that becomes readable with the stop wakes
 * sleeping threads.
 */
#include "platform/ServiceStop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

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
    // The live Polls, under mutex; their count read without it.
    std::vector<ServiceStop::Poll*> polls;
    std::atomic<std::size_t> pollCount{0};
};

// Never destroyed: a thread may ask while the process exits.
StopState& stopState() {
    // The union's empty destructor keeps s from being torn down, and the function-local static
    // constructs it once even when threads race to the first call.
    static union Holder {
        StopState s;
        Holder() : s() {}
        ~Holder() {}
    } holder;
    return holder.s;
}

// The stop's descriptor and the calling thread's wake descriptor in one.
UniqueFd stopOrWake(int stopFd, int threadWake) {
    // An epoll descriptor is itself readable when one of its members is, so a sleeper can wait on
    // this single one. A negative threadWake is left out; on failure the result is invalid and
    // sleep() falls back to short steps.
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
    // The first cause wins; later requests change neither the cause nor its time.
    if (s.set.load()) return false;
    s.request = Request{cause, currentClock().monotonicMillis()};
    s.set.store(true);
    // Written after set, so a woken thread finds the stop in place. Sleepers never read the
    // counter, so it stays readable for all of them.
    if (s.event.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(s.event.get(), &one, sizeof one);
    }
    return true;
}

bool ServiceStop::requested() {
    StopState& s = stopState();
    if (s.set.load()) return true;
    if (s.pollCount.load() != 0) lookAtSources();
    return s.set.load();
}

void ServiceStop::lookAtSources() {
    StopState& s = stopState();
    const ThreadId self = currentThreadId();
    std::vector<std::function<std::string()>> due;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.polls.empty()) return;
        const std::int64_t now = currentClock().monotonicMillis();
        for (Poll* poll : s.polls) {
            if (poll->thread_ != self) continue;
            // With an interval of 5000 and a last look at 12000, a call at 16999 skips the source
            // and one at 17000 takes it.
            const auto& last = poll->lastLook_;
            // Earlier than the last look only on a clock installed since (a test's).
            if (last && now >= *last && now - *last < poll->intervalMs_) continue;
            poll->lastLook_ = now;
            due.push_back(poll->source_);
        }
    }
    // Without the lock: a source may take its time (a read of the store).
    for (const auto& source : due) {
        const std::string cause = source ? source() : std::string();
        if (!cause.empty()) request(cause);
    }
}

std::int64_t ServiceStop::untilNextLook() {
    StopState& s = stopState();
    if (s.pollCount.load() == 0) return -1;
    const ThreadId self = currentThreadId();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::int64_t now = currentClock().monotonicMillis();
    std::int64_t next = -1;
    for (const Poll* poll : s.polls) {
        // An interval of 0 sets no time of its own: such a source is asked on every requested()
        // call, and shortens no sleep.
        if (poll->thread_ != self || poll->intervalMs_ <= 0 || !poll->lastLook_) continue;
        // An overdue look gives 1, which keeps it apart from the -1 for no look at all.
        const std::int64_t left = std::max<std::int64_t>(*poll->lastLook_ + poll->intervalMs_ - now, 1);
        if (next < 0 || left < next) next = left;
    }
    return next;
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
    // The deadline is fixed once, so early wakes do not lengthen the sleep. A sleep of 10000 with
    // a look due in 3000 first waits 3000, asks the source in requested(), then goes on with the
    // 7000 left.
    const std::int64_t until = clock.monotonicMillis() + std::max<std::int64_t>(ms, 0);
    UniqueFd both;
    for (;;) {
        self->checkpoint();
        if (requested()) return true;
        // Asked to end inside DeferTermination: as sleepMillis, at once.
        if (self->terminationRequested()) return false;
        std::int64_t left = until - clock.monotonicMillis();
        if (left <= 0) return false;
        if (const std::int64_t look = untilNextLook(); look >= 0) left = std::min(left, look);
        if (!both.valid() && s.event.valid()) both = stopOrWake(s.event.get(), self->wakeFd());
        if (both.valid()) {
            clock.sleepFor(left, both.get());
        } else {
            // Without the combined descriptor a step at a time, still ended by a termination request.
            clock.sleepFor(std::min<std::int64_t>(left, 100), self->wakeFd());
        }
    }
}

// The Poll belongs to the thread that constructs it, and other threads never run its source. The
// list holds its address until the destructor takes it out.
ServiceStop::Poll::Poll(std::function<std::string()> source, std::int64_t intervalMs)
    : thread_(currentThreadId()), source_(std::move(source)), intervalMs_(std::max<std::int64_t>(intervalMs, 0)) {
    StopState& s = stopState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.polls.push_back(this);
    s.pollCount.store(s.polls.size());
}

ServiceStop::Poll::~Poll() {
    StopState& s = stopState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.polls.erase(std::remove(s.polls.begin(), s.polls.end(), this), s.polls.end());
    s.pollCount.store(s.polls.size());
}

void ServiceStop::resetForTests() {
    StopState& s = stopState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.set.store(false);
    s.request = Request{};
    if (s.event.valid()) {
        // Draining the counter makes the descriptor unreadable again, so later sleeps do not end
        // at once. Registered Polls stay.
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(s.event.get(), &count, sizeof count);
    }
}

}  // namespace Vexaro::Platform
