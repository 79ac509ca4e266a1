#include "common/Monopoly.h"

#include "platform/Sleep.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace Vexaro {

namespace {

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
    struct Polling {
        std::atomic<int>& n;
        explicit Polling(std::atomic<int>& c) : n(c) { ++n; }
        ~Polling() { --n; }
    } polling(pollers_);
    const std::uint64_t tries = timeoutMs / 10 + 1;
    for (std::uint64_t i = 0; i < tries; ++i) {
        bool closing = false;
        if (named_ ? enforce() : tryEnforce(&closing)) return true;
        if (closing) return false;
        Platform::sleepMillis(10);
    }
    return false;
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
