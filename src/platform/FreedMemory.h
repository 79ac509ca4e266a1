#pragma once

namespace Vexaro::Platform {

// Gives the heap memory freed by threads that have ended back to the system.
// The allocator keeps it in per-thread arenas otherwise, and a burst of
// short-lived threads leaves the resident size higher each time.
void releaseFreedMemory();

// Caps the allocator's arenas for the whole process (every thread, not only
// the connection workers), so that bursts of short-lived threads share a few
// arenas instead of leaving freed memory scattered over many. Call before the
// first thread starts.
void limitAllocatorArenas();

}  // namespace Vexaro::Platform
