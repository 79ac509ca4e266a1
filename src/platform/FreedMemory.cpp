#include "platform/FreedMemory.h"

#include <malloc.h>

namespace Vexaro::Platform {

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace Vexaro::Platform
