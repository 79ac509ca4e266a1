#pragma once

namespace Vexaro::Platform {

// Gives the heap memory freed by threads that have ended back to the system.
// The allocator keeps it in per-thread arenas otherwise, and a burst of
// short-lived threads leaves the resident size higher each time.
void releaseFreedMemory();

}  // namespace Vexaro::Platform
