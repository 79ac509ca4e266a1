/*
 * Builds a recursive lock from a mutex, a condition variable, an owner and a depth. The mutex
 * covers just the bookkeeping of a call; the guard itself counts as held while depth_ is above
 * zero. Release drops all levels of its thread at once and restores them through retake().
 */
#include "cron/JobStoreGuard.h"

namespace Vexaro {

JobStoreGuard& JobStoreGuard::instance() {
    static JobStoreGuard guard;
    return guard;
}

void JobStoreGuard::lock() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> l(mutex_);
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return;
    }
    free_.wait(l, [this] { return depth_ == 0; });
    owner_ = me;
    depth_ = 1;
}

bool JobStoreGuard::try_lock() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> l(mutex_);
    if (depth_ > 0 && owner_ != me) return false;
    owner_ = me;
    ++depth_;
    return true;
}

void JobStoreGuard::unlock() {
    std::lock_guard<std::mutex> l(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
    if (--depth_ == 0) {
        owner_ = std::thread::id();
        free_.notify_one();
    }
}

bool JobStoreGuard::heldByCurrentThread() {
    std::lock_guard<std::mutex> l(mutex_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
}

unsigned JobStoreGuard::releaseAll() {
    std::lock_guard<std::mutex> l(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return 0;
    // A holder three levels deep gets 3 here and retake() restores 3, so its three later unlocks
    // still balance.
    const unsigned held = depth_;
    depth_ = 0;
    owner_ = std::thread::id();
    free_.notify_one();
    return held;
}

void JobStoreGuard::retake(unsigned depth) {
    // Zero means the caller held nothing, so it must not come out owning the guard.
    if (depth == 0) return;
    std::unique_lock<std::mutex> l(mutex_);
    free_.wait(l, [this] { return depth_ == 0; });
    owner_ = std::this_thread::get_id();
    depth_ = depth;
}

JobStoreGuard::Release::Release(JobStoreGuard& guard) : guard_(guard), depth_(guard.releaseAll()) {}

JobStoreGuard::Release::~Release() { guard_.retake(depth_); }

}  // namespace Vexaro
