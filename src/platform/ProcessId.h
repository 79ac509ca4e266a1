#pragma once

#include <cstdint>

namespace Vexaro::Platform {

// The operating system's id of this process.
std::uint32_t currentProcessId();

}  // namespace Vexaro::Platform
