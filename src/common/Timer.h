#pragma once

#include <cstdint>

#include "common/DateTime.h"

namespace Vexaro {

// A deadline and the service's millisecond sleep.
class Timer {
  public:
    // The deadline is now.
    Timer();
    virtual ~Timer() = default;

    Timer& set(const DateTime& deadline);
    // The deadline lies before the current second.
    bool expired() const;

    // Suspends the calling thread through the platform clock (a test's
    // simulated clock moves on instead).
    static void sleep(std::uint32_t milliseconds);

  private:
    DateTime deadline;
};

}  // namespace Vexaro
