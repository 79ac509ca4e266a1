#include "common/JobInstance.h"

#include "platform/Clock.h"

namespace Vexaro {

JobInstance::JobInstance() : deadline_(Platform::currentClock().wallSeconds()) {}

bool JobInstance::deadlinePassed() const {
    return deadlineSet_.load() && deadline_.load() < Platform::currentClock().wallSeconds();
}

}  // namespace Vexaro
