/*
 * Keeps a thread's id in a thread_local, so the shared counter is touched once per thread.
 */
#include "platform/ThreadId.h"

#include <atomic>

namespace Vexaro::Platform {

ThreadId currentThreadId() {
    static std::atomic<ThreadId> next{1};
    thread_local const ThreadId id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

}  // namespace Vexaro::Platform
