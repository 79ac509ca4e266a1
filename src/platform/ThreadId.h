#pragma once

#include <cstdint>

namespace Vexaro::Platform {

// The layer's own thread ids: taken from a process-wide counter on a thread's
// first use and never reused (the kernel recycles its ids quickly). 0 is never
// a valid id.
using ThreadId = std::uint32_t;

ThreadId currentThreadId();

}  // namespace Vexaro::Platform
