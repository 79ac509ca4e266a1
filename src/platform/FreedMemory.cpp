#include "platform/FreedMemory.h"

#include <malloc.h>

namespace Vexaro::Platform {

namespace {

// The main arena and one more: the service's threads mostly wait.
constexpr int ALLOCATOR_ARENAS = 2;

}  // namespace

void releaseFreedMemory() { ::malloc_trim(0); }

void limitAllocatorArenas() { ::mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS); }

}  // namespace Vexaro::Platform
