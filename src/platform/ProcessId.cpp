#include "platform/ProcessId.h"

#include <unistd.h>

namespace Vexaro::Platform {

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace Vexaro::Platform
