#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Core.h"

namespace Vexaro {

// Keeps one Core alive on the service thread for as long as the service runs:
// creates and starts it, watches it once a cycle, replaces it when it asks for
// a restart or fails its status check, and ends on a stop request, the
// registry stop signal or DIE. An exception ends the run with a result that
// names its class.
class CoreRunner {
  public:
    // Makes a Core; null when none could be made. Tests hand in their own.
    using Factory = std::function<std::unique_ptr<Core>()>;
    // One cycle's wait; false once the service is asked to stop.
    using Tick = std::function<bool()>;

    static constexpr int FIRST_CHECK_CYCLES = 120;
    static constexpr int CHECK_CYCLES = 3600;
    static constexpr std::int64_t RESTART_PAUSE_MS = 5000;

    // Whether the service was asked to stop, without waiting.
    using StopQuery = std::function<bool()>;

    explicit CoreRunner(Tick tick, Factory factory = {}, StopQuery stopRequested = {});

    // 0 after a stop request, 2 when no Core could be made, 2 to 12 after an
    // exception.
    int run();

    // The registry stop signal: "signal" under the settings key is exactly
    // "shutdown". Read at most once in two seconds.
    static bool isShutdownSignalled();

    // What the runner was doing last ("create core", "monitor core", ...).
    const std::string& operation() const { return operation_; }

  private:
    int loop();
    int fail(int result);

    Tick tick_;
    Factory factory_;
    StopQuery stopRequested_;
    std::unique_ptr<Core> core_;
    std::string operation_;
};

}  // namespace Vexaro
