#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/StartReason.h"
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
    // How often the first start looks whether the listener listens.
    static constexpr std::int64_t LISTEN_POLL_MS = 50;
    // The registry stop signal is read again after this much monotonic time.
    static constexpr std::int64_t SIGNAL_READ_MS = 2000;

    // Whether the service was asked to stop, without waiting.
    using StopQuery = std::function<bool()>;

    explicit CoreRunner(Tick tick, Factory factory = {}, StopQuery stopRequested = {});

    // 0 after a stop request, 2 when no Core could be made, 2 to 12 after an
    // exception.
    int run();

    // The registry stop signal: "signal" under the settings key is exactly
    // "shutdown". Read at most once in two seconds of the monotonic clock.
    static bool isShutdownSignalled();

    // The executable's view of the starts: reason is called once when a
    // Core's start (the first or a restart's) ends the run; ready once the first Core
    // has completed its start-up and its listener listens (the runner waits
    // for that only when ready is set); reload is asked once a cycle whether
    // a reload was requested, and takes the request.
    void onStartFailed(std::function<void(const StartReason&)> reason) { startFailed_ = std::move(reason); }
    void onReady(std::function<void()> ready) { ready_ = std::move(ready); }
    void onReload(std::function<bool()> reload) { reload_ = std::move(reload); }
    // What asked the service to stop ("SIGTERM"), for the log; without an
    // answer "a stop request".
    void onStopCause(std::function<std::string()> cause) { stopCause_ = std::move(cause); }

    // What the runner was doing last ("create core", "monitor core", ...).
    const std::string& operation() const { return operation_; }

  private:
    int loop();
    int fail(int result);
    // After the first Core's start(): waits until its listener listens and
    // says so; false (after reporting why) when the listener ended first.
    bool completeFirstStart();
    void reloadWhenAsked();
    void reportStartFailure(const StartReason& reason);
    std::string stopCause() const;

    Tick tick_;
    Factory factory_;
    StopQuery stopRequested_;
    std::unique_ptr<Core> core_;
    std::string operation_;
    std::function<void(const StartReason&)> startFailed_;
    std::function<void()> ready_;
    std::function<bool()> reload_;
    std::function<std::string()> stopCause_;
    // The first Core completed its start-up.
    bool firstStarted_ = false;
    // A Core is being made or started: what ends the run now is a failed start.
    bool starting_ = false;
};

}  // namespace Vexaro
