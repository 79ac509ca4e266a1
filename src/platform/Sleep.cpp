#include "platform/Sleep.h"

#include "platform/Clock.h"

namespace Vexaro::Platform {

void sleepMillis(std::int64_t ms) { currentClock().sleepFor(ms, -1); }

}  // namespace Vexaro::Platform
