#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Vexaro {

// The one guard of the scheduler's job store and of every job in it. The main
// loop, the core's commands, the listener's connections and job threads all
// reach the same queue, lists and jobs; each store operation and each job
// operation takes this guard for its length, and a caller that needs several
// of them to see one state (find a job, then read where it was found; take the
// top job, run it, push it back) holds it around them.
//
// Recursive for its holder. It is never held across a wait for another thread:
// the operations that wait for a killed thread give it up for the wait
// (Release) and take it back afterwards, so a caller must not keep iterators
// into the store across a job's kill or time-out check.
class JobStoreGuard {
  public:
    static JobStoreGuard& instance();

    JobStoreGuard() = default;
    JobStoreGuard(const JobStoreGuard&) = delete;
    JobStoreGuard& operator=(const JobStoreGuard&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    bool heldByCurrentThread();

    // Gives up every level the calling thread holds (none is fine) for the
    // length of a scope, and takes them all back when it ends.
    class Release {
      public:
        explicit Release(JobStoreGuard& guard = instance());
        ~Release();
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;

      private:
        JobStoreGuard& guard_;
        unsigned depth_;
    };

  private:
    unsigned releaseAll();
    void retake(unsigned depth);

    std::mutex mutex_;
    std::condition_variable free_;
    std::thread::id owner_;
    unsigned depth_ = 0;
};

// Holds the guard for a scope.
using JobStoreLock = std::lock_guard<JobStoreGuard>;

}  // namespace Vexaro
