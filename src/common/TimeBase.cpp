/*
 * Keeps second counts in range; saturate clamps before it narrows, so 2147483648 gives 2147483647
 * instead of wrapping to a negative count.
 */
#include "common/TimeBase.h"

#include <limits>

namespace Vexaro {

void TimeBase::set(std::int32_t value) { seconds = value < 0 ? 0 : value; }

std::int32_t TimeBase::saturate(std::int64_t value) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value < lowest ? lowest : (value > highest ? highest : value));
}

}  // namespace Vexaro
