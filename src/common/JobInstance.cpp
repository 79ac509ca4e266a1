#include "common/JobInstance.h"

#include "platform/Clock.h"

namespace Vexaro {

JobInstance::JobInstance() { setDeadline(DateTime()); }

DateTime JobInstance::getDeadline() const {
    std::lock_guard lk(deadlineGuard_);
    return deadline_;
}

void JobInstance::setDeadline(const DateTime& deadline) {
    Platform::Clock& clock = Platform::currentClock();
    const std::int64_t wall = clock.wallMillis();
    const std::int64_t monotonic = clock.monotonicMillis();
    std::lock_guard lk(deadlineGuard_);
    deadline_ = deadline;
    monotonicDeadline_ = monotonic + (std::int64_t{deadline.getSeconds()} * 1000 - wall);
}

bool JobInstance::deadlinePassed(std::int64_t monotonicNow) const {
    if (!deadlineSet_.load()) return false;
    std::lock_guard lk(deadlineGuard_);
    // Past once the deadline's own second is over, as the wall clock's whole
    // seconds would say without a step.
    return monotonicNow - monotonicDeadline_ >= 1000;
}

bool JobInstance::deadlinePassed() const {
    return deadlinePassed(Platform::currentClock().monotonicMillis());
}

}  // namespace Vexaro
