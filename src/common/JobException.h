#pragma once

#include "common/Exception.h"

namespace Vexaro {

// Failures of running jobs: threads and child processes.
class JobException : public Exception {
  public:
    static constexpr int JB_NONE = 0;
    static constexpr int JB_NEVER_STARTED = 1;
    static constexpr int JB_UNABLE_TO_START = 2;
    static constexpr int JB_UNABLE_TO_TERMINATE = 3;
    static constexpr int JB_STILL_RUNNING = 4;
    static constexpr int JB_UNKNOWN_ERROR = 5;
    static constexpr int JB_MEM = 6;
    static constexpr int JB_PROCESS = 7;
    static constexpr int JB_THREAD = 8;

    static constexpr int CATEGORY = 61;

    using Exception::Exception;

    // The operating system's error number behind the failure; 0 when unknown.
    int systemError() const { return systemError_; }
    void setSystemError(int error) { systemError_ = error; }

    std::string toString() const override;
    int category() const override;

  private:
    int systemError_ = 0;
};

}  // namespace Vexaro
