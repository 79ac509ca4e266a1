#pragma once

#include <cstdint>

namespace Vexaro {

// An instance a job handed back when it reaped it.
struct EndedInstance {
    std::int32_t status = 0;     // 11 to 14
    std::uint32_t exitCode = 0;  // 0 when the instance reported none
};

}  // namespace Vexaro
