/*
 * Keeps the failing names in a mutex-guarded set; any_ mirrors whether the set holds something, so
 * succeeded() can return without locking.
 */
#include "common/FailureLatch.h"

namespace Vexaro {

bool FailureLatch::failed(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool added = failing_.insert(name).second;
    any_.store(true, std::memory_order_release);
    return added;
}

bool FailureLatch::succeeded(const std::string& name) {
    if (!any_.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    const bool ended = failing_.erase(name) == 1;
    // Recomputed under the lock, because other names may still be failing.
    any_.store(!failing_.empty(), std::memory_order_release);
    return ended;
}

}  // namespace Vexaro
