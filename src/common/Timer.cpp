/*
 * Holds a deadline to compare with the current time, and hands sleeps on to the platform.
 */
#include "common/Timer.h"

#include "platform/Sleep.h"

namespace Vexaro {

Timer::Timer() = default;

Timer& Timer::set(const DateTime& d) {
    deadline = d;
    return *this;
}

bool Timer::expired() const { return deadline < DateTime(); }

void Timer::sleep(std::uint32_t milliseconds) { Platform::sleepMillis(milliseconds); }

}  // namespace Vexaro
