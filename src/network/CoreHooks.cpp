/*
 * Guards one process-wide hooks handle with a mutex and forwards calls through a copy of it.
 */
#include "network/CoreHooks.h"

#include <utility>

namespace Vexaro {

SmartPointer<CoreHooks> CoreHooks::install(SmartPointer<CoreHooks> newHooks) {
    std::lock_guard<std::mutex> guard(mutex);
    // Returning the old handle leaves its release to the caller, after the mutex is unlocked.
    return std::exchange(hooks, std::move(newHooks));
}

SmartPointer<CoreHooks> CoreHooks::installed() {
    std::lock_guard<std::mutex> guard(mutex);
    return hooks.isNull() ? SmartPointer<CoreHooks>() : hooks;
}

bool CoreHooks::callConfigure(std::uint8_t flags) {
    const SmartPointer<CoreHooks> h = installed();
    // The mutex is free again here, so configure may itself call install without deadlocking.
    return !h.isNull() && h->configure(flags);
}

void CoreHooks::callRequestRestart() {
    const SmartPointer<CoreHooks> h = installed();
    if (!h.isNull()) h->requestRestart();
}

}  // namespace Vexaro
