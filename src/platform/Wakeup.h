#pragma once

#include <cstdint>

#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

// A sleep that another thread can cut short: one thread sleeps through it,
// any thread wakes it. A wake given while nobody sleeps ends the next sleep
// at once. The sleep goes through the installed clock and, like sleepMillis,
// ends in ThreadTerminated when the sleeping thread is asked to end.
class Wakeup {
  public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Ends the current or the next sleep.
    void wake();
    // Sleeps up to ms on the calling thread; true when a wake ended it (the
    // wake is then used up).
    bool sleep(std::int64_t ms);

  private:
    UniqueFd event_;
    // The event and the sleeping thread's wake descriptor in one readable
    // descriptor, made for the thread that sleeps.
    UniqueFd both_;
    int bothFor_ = -1;
};

}  // namespace Vexaro::Platform
