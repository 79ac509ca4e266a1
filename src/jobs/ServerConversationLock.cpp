#include "jobs/ServerConversationLock.h"

#include <cstdint>

namespace Vexaro {

namespace {

// The timed enforce sleeps between tries through the thread layer, which a
// termination request interrupts; a blocking one could not be interrupted.
constexpr std::uint64_t WAIT_STEP_MS = 60 * 1000;

}  // namespace

Monopoly& serverConversationLock() {
    static Monopoly lock;
    return lock;
}

void takeServerConversationLock() {
    Monopoly& lock = serverConversationLock();
    while (!lock.enforce(WAIT_STEP_MS)) {
    }
}

}  // namespace Vexaro
