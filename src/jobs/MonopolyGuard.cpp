/*
 * Forgets the lock before relaxing it, so a repeated release does nothing.
 */
#include "jobs/MonopolyGuard.h"

#include <utility>

namespace Vexaro {

bool MonopolyGuard::release() {
    Monopoly* lock = std::exchange(lock_, nullptr);
    return lock == nullptr || lock->relax();
}

}  // namespace Vexaro
