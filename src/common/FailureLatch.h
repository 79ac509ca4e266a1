#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace Vexaro {

// Names whose failure was reported and has not ended since: a failure that
// repeats is reported once, and its end once. Thread-safe; a success costs one
// atomic load while nothing is failing.
class FailureLatch {
  public:
    // True when name was not failing yet: report the failure now.
    bool failed(const std::string& name);
    // True when name was failing: report that it ended.
    bool succeeded(const std::string& name);

  private:
    std::mutex mutex_;
    std::set<std::string> failing_;
    std::atomic<bool> any_{false};
};

}  // namespace Vexaro
