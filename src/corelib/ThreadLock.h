#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace VexaroCorelib {

// A recursive lock for the threads of one process: the owner may lock it
// again and it is released at the owner's last unlock. Only the owner
// unlocks. Owner and level are read by other threads without the mutex.
class ThreadLock {
  public:
    ThreadLock() = default;
    ThreadLock(const ThreadLock&) = delete;
    ThreadLock& operator=(const ThreadLock&) = delete;
    // Releases the lock completely when the destroying thread holds it.
    virtual ~ThreadLock();

    // True when the calling thread holds the lock afterwards; a non-blocking
    // call fails at once while another thread holds it.
    bool lock(bool blocking);
    // True when the calling thread owned the lock.
    bool unlock();

    // The owning thread (the platform's thread id), 0 when nobody holds it.
    std::uint32_t owner() const { return owner_.load(); }
    std::int32_t level() const { return level_.load(); }

  private:
    std::atomic<std::uint32_t> owner_{0};
    std::atomic<std::int32_t> level_{0};
    std::mutex mutex_;
};

// Holds a ThreadLock (blocking) for a scope.
class ThreadLockGuard {
  public:
    explicit ThreadLockGuard(ThreadLock& lock) : lock_(lock) { lock_.lock(true); }
    ~ThreadLockGuard() { lock_.unlock(); }
    ThreadLockGuard(const ThreadLockGuard&) = delete;
    ThreadLockGuard& operator=(const ThreadLockGuard&) = delete;

  private:
    ThreadLock& lock_;
};

}  // namespace VexaroCorelib
