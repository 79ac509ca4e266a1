#include "common/JobInstance.h"

namespace Vexaro {

DateTime JobInstance::getDeadline() const {
    std::lock_guard lk(deadlineGuard_);
    return deadline_;
}

void JobInstance::setDeadline(const DateTime& deadline) {
    std::lock_guard lk(deadlineGuard_);
    deadline_ = deadline;
}

bool JobInstance::deadlinePassed() const {
    if (!deadlineSet_.load()) return false;
    const DateTime now;
    std::lock_guard lk(deadlineGuard_);
    return deadline_ < now;
}

}  // namespace Vexaro
