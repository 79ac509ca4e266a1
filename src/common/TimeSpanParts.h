#pragma once

#include <cstdint>

namespace Vexaro {

// The split form of a span: magnitudes, with the sign apart.
struct TimeSpanParts {
    std::int32_t days = 0;
    std::int32_t hours = 0;
    std::int32_t minutes = 0;
    std::int32_t seconds = 0;
    bool negative = false;

    bool operator==(const TimeSpanParts&) const = default;
};

}  // namespace Vexaro
