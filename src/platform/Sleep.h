#pragma once

#include <cstdint>

namespace Vexaro::Platform {

// The one sleep of the service: through the installed clock, and interruptible
// by a termination request to the calling thread (the thread layer wakes it).
void sleepMillis(std::int64_t ms);

}  // namespace Vexaro::Platform
