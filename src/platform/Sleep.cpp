/*
 * Checks for a termination request on both sides of a clock sleep that the thread's wake
 * descriptor can cut short.
 */
#include "platform/Sleep.h"

#include "platform/Clock.h"
#include "platform/ThreadControl.h"

namespace Vexaro::Platform {

void sleepMillis(std::int64_t ms) {
    const ThreadControl* self = ThreadControl::current();
    self->checkpoint();
    currentClock().sleepFor(ms, self->wakeFd());
    self->checkpoint();
}

}  // namespace Vexaro::Platform
