#pragma once

#include <cstdint>

namespace VexaroCorelib {

// Extends the 32-bit millisecond tick count (the low 32 bits of the platform
// clock's monotonic milliseconds, wrapping after about 49.7 days) to a count
// that keeps rising across wraps. The state is process-wide, shared by every
// instance, and safe to use from several threads.
class TickTimer {
  public:
    TickTimer();
    TickTimer(const TickTimer&) = default;
    TickTimer& operator=(const TickTimer&) = default;
    virtual ~TickTimer();

    // wraps × 2^32 + the current 32-bit tick.
    virtual std::uint64_t getTicks();

    // ticks × 1000 / ticks per second (1000 ticks per second: the argument itself).
    static std::uint64_t toMilliseconds(std::uint64_t ticks);
};

}  // namespace VexaroCorelib
