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
// a restart or fails its status check, and ends on the service's stop
// (Platform::ServiceStop: a stop signal, the registry stop signal, which a
// running Core looks at in every wait of this thread, or DIE). An exception
// ends the run with a result that names its class.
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
    explicit CoreRunner(Tick tick, Factory factory = {});

    // 0 after a stop request, 2 when no Core could be made, 2 to 12 after an
    // exception.
    int run();

    // The executable's view of the starts: reason is called once when a
    // Core's start (the first or a restart's) ends the run; ready once the first Core
    // has completed its start-up and its listener listens (the runner waits
    // for that only when ready is set); reload is asked once a cycle whether
    // a reload was requested, and takes the request.
    void onStartFailed(std::function<void(const StartReason&)> reason) { startFailed_ = std::move(reason); }
    void onReady(std::function<void()> ready) { ready_ = std::move(ready); }
    void onReload(std::function<bool()> reload) { reload_ = std::move(reload); }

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
    // What asked the service's stop, for the log.
    static std::string stopCause();

    Tick tick_;
    Factory factory_;
    std::unique_ptr<Core> core_;
    std::string operation_;
    std::function<void(const StartReason&)> startFailed_;
    std::function<void()> ready_;
    std::function<bool()> reload_;
    // The first Core completed its start-up.
    bool firstStarted_ = false;
    // A Core is being made or started: what ends the run now is a failed start.
    bool starting_ = false;
};

}  // namespace Vexaro
