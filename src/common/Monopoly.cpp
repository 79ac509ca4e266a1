#include "common/Monopoly.h"

#include "platform/Clock.h"
#include "platform/Sleep.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace Vexaro {

namespace {

// Longer than any wait of the service, short enough that a deadline on the
// monotonic clock cannot overflow.
constexpr std::int64_t FOREVER_MS = std::int64_t{1} << 52;

std::string safeName(const std::string& name) {
    std::string s = name;
    for (char& c : s) {
        if (c == '/' || c == '\\') c = '_';
    }
    return s;
}

}  // namespace

Monopoly::Monopoly() = default;

Monopoly::Monopoly(const std::string& name) { setName(name); }

Monopoly::~Monopoly() {
    if (named_) {
        relax();
        // mutex_ goes with the object: its descriptor is closed and the name
        // is free, even when the holder thread cannot release it any more.
        return;
    }
    closing_ = true;
    // A thread polling with the timed enforce sees closing_ and leaves; wait
    // until it has, rather than for a fixed pause that may be too short.
    while (pollers_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A lock destroyed by its holder is let go first: a locked mutex must not be destroyed.
    if (depth_.load() > 0 && owner_.load() == Platform::currentThreadId()) {
        for (std::uint32_t d = depth_.exchange(0); d > 0; --d) section_.unlock();
        owner_ = 0;
    }
}

bool Monopoly::setName(const std::string& name) {
    if (depth_.load() != 0) return false;
    mutex_.reset();  // kept for the old name
    mutexName_ = safeName(name);
    named_ = true;
    return true;
}

bool Monopoly::enforce() {
    if (named_) return enforceNamed();
    section_.lock();
    ++depth_;
    owner_ = Platform::currentThreadId();
    return true;
}

bool Monopoly::enforceNamed() {
    if (++depth_ > 1) return true;
    if (mutexName_.empty()) {
        --depth_;
        return false;
    }
    // Kept between holds, with its descriptor, for as long as this object lives.
    if (!mutex_) mutex_ = std::make_unique<Platform::NamedMutex>(mutexName_);
    if (!mutex_->tryLock()) {
        --depth_;
        return false;
    }
    return true;
}

bool Monopoly::enforce(std::uint64_t timeoutMs) {
    if (timeoutMs == 0) return enforce();
    const auto limit = static_cast<std::int64_t>(std::min(timeoutMs, static_cast<std::uint64_t>(FOREVER_MS)));
    return enforceWithin(Wait{limit, POLL_MS, {}}) == Outcome::Held;
}

Monopoly::Outcome Monopoly::enforceWithin(const Wait& wait) {
    struct Polling {
        std::atomic<int>& n;
        explicit Polling(std::atomic<int>& c) : n(c) { ++n; }
        ~Polling() { --n; }
    } polling(pollers_);
    Platform::Clock& clock = Platform::currentClock();
    // Read after a first try that failed: a lock taken at once (a log line's)
    // costs no clock.
    std::optional<std::int64_t> deadline;
    for (;;) {
        bool closing = false;
        if (named_ ? enforce() : tryEnforce(&closing)) return Outcome::Held;
        if (closing) return Outcome::Closing;
        if (named_ && lastError() != EWOULDBLOCK) return Outcome::CannotOpen;
        if (!deadline)
            deadline = clock.monotonicMillis() + std::clamp<std::int64_t>(wait.limitMs, 0, FOREVER_MS);
        const std::int64_t left = *deadline - clock.monotonicMillis();
        if (left <= 0) return Outcome::TimedOut;
        if (wait.giveUp && wait.giveUp()) return Outcome::GivenUp;
        Platform::sleepMillis(std::clamp<std::int64_t>(wait.pollMs, 1, left));
    }
}

void* Monopoly::sharedPage() {
    if (!named_ || depth_.load() == 0 || !mutex_) return nullptr;
    return mutex_->sharedPage();
}

int Monopoly::sharedPageError() const { return named_ && mutex_ ? mutex_->pageError() : 0; }

int Monopoly::lastError() const {
    if (!named_) return 0;
    if (mutexName_.empty()) return EINVAL;
    return mutex_ ? mutex_->lastError() : 0;
}

bool Monopoly::tryEnforce(bool* closing) {
    if (named_) return false;
    if (closing_.load()) {
        if (closing) *closing = true;
        return false;
    }
    if (closing) *closing = false;
    if (!section_.try_lock()) return false;
    ++depth_;
    owner_ = Platform::currentThreadId();
    return true;
}

bool Monopoly::relax() {
    if (depth_.load() == 0) return true;
    if (named_) {
        if (--depth_ > 0) return true;
        if (!mutex_ || !mutex_->unlock()) {
            ++depth_;  // only the thread that took it can let it go
            return false;
        }
        return true;
    }
    if (owner_.load() != Platform::currentThreadId()) return false;
    if (--depth_ == 0) owner_ = 0;
    section_.unlock();
    return true;
}

}  // namespace Vexaro
