#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/ThreadId.h"

namespace Vexaro::Platform {

// The service's stop: one for the process. Whichever way a stop comes (SIGTERM
// or SIGINT, the registry value, DIE) sets it, once: the first cause and the
// moment it came, on the process clock's monotonic time, stand, and nothing
// clears it while the process runs. A restart of the Core is no stop and does
// not set it.
//
// Every wait of the service that a stop must end asks it (requested()) or
// sleeps through it (sleep()), and a wait it ended says so in its line ("...:
// the service is stopping."). The jobs' stop flag and a thread's termination
// request are separate: they are set where they mean the stop (and on a
// restart too).
class ServiceStop {
  public:
    struct Request {
        // What asked the stop ("SIGTERM", "the registry value signal \"shutdown\"", ...).
        std::string cause;
        // Clock::monotonicMillis when it came.
        std::int64_t atMillis = 0;
    };

    // Sets the stop; false when it was set already (the first cause stands).
    // Any thread, the signal dispatcher's included.
    static bool request(const std::string& cause);
    // Whether the stop was set. On a thread with Polls, first looks at those
    // that are due.
    static bool requested();
    // The stop, once set.
    static std::optional<Request> current();
    // Sleeps up to ms through the installed clock, as sleepMillis does
    // (ThreadTerminated when the thread is asked to end; inside
    // DeferTermination it returns at once), and ends at once when the stop
    // is set: true then. On a thread with Polls it looks at each of them every
    // interval meanwhile.
    static bool sleep(std::int64_t ms);

    // A way to stop that can only be looked at (a value in the registry
    // store). While it lives, the thread that made it looks at `source` in
    // requested() and sleep(), at most once per intervalMs of the monotonic
    // clock (0: at every ask, never sliced into a sleep); a non-empty answer
    // sets the stop with that cause. A thread may have several.
    class Poll {
      public:
        Poll(std::function<std::string()> source, std::int64_t intervalMs);
        ~Poll();
        Poll(const Poll&) = delete;
        Poll& operator=(const Poll&) = delete;

      private:
        friend class ServiceStop;
        const ThreadId thread_;
        const std::function<std::string()> source_;
        const std::int64_t intervalMs_;
        // Under the stop's lock.
        std::optional<std::int64_t> lastLook_;
    };

    // For tests that run several services one after the other in one
    // process: the stop unset again.
    static void resetForTests();

  private:
    // The calling thread's Polls that are due, looked at.
    static void lookAtSources();
    // Until the calling thread's next look is due; -1 when none slices a sleep.
    static std::int64_t untilNextLook();
};

}  // namespace Vexaro::Platform
