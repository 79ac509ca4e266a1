/*
 * Defines the scheduler's failure codes and its category, 5, which callers need beside the code
 * because the numbers from 0 to 4 recur in other exception classes.
 */
#pragma once

#include "common/Exception.h"

namespace Vexaro {

// Failures of the scheduler.
class CronException : public Exception {
  public:
    static constexpr int CR_NONE = 0;
    static constexpr int CR_MEM = 1;
    static constexpr int CR_IS_RUNNING = 2;
    static constexpr int CR_NOT_RUNNING = 3;
    static constexpr int CR_NO_MESSAGE_FILE = 4;

    static constexpr int CATEGORY = 5;

    using Exception::Exception;

    std::string toString() const override;
    int category() const override;
};

}  // namespace Vexaro
