#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/SmartPointer.h"

namespace Vexaro {

// What the protocol and the job functions ask of the Core, which lives above
// them: the Core derives from this class and installs itself at start-up
// (install), tests install a stub. The flags are process-wide and lock-free,
// written on one thread and read on another.
class CoreHooks {
  public:
    // configure's flags.
    static constexpr std::uint8_t RECONFIGURE_LOGGER = 0x01;
    static constexpr std::uint8_t RECONFIGURE_JOBS = 0x02;

    virtual ~CoreHooks() = default;

    // Reads the configuration again (runs the configuration builder, reads
    // main.conf and the version file, runs the counter mapper); with
    // RECONFIGURE_LOGGER the logger and with RECONFIGURE_JOBS the job
    // definitions and jobs are configured again; with both, the collector
    // siblings are told too. Runs on the calling thread.
    virtual bool configure(std::uint8_t flags) = 0;
    // Asks the Core's monitor to end the core in order and start a new one.
    virtual void requestRestart() = 0;

    // Installs the hooks (an empty handle removes them) and returns the previous ones.
    static SmartPointer<CoreHooks> install(SmartPointer<CoreHooks> hooks);
    // The installed hooks, or an empty handle. The handle keeps them alive
    // while a call runs, whatever install does meanwhile.
    static SmartPointer<CoreHooks> installed();

    // Calls on the installed hooks; without any: false, respectively nothing.
    static bool callConfigure(std::uint8_t flags);
    static void callRequestRestart();

    // Set by the listener's status-check request; cleared and read by the
    // Core's status check.
    static inline std::atomic<bool> listenerAlive{false};
    // Set by the Core when a collector answers a dump request; cleared and
    // polled by the send-data requests.
    static inline std::atomic<bool> progMeterDumped{false};
    static inline std::atomic<bool> hostPerfDumped{false};
    static inline std::atomic<bool> recorderDumped{false};

  private:
    static inline std::mutex mutex;
    static inline SmartPointer<CoreHooks> hooks;
};

}  // namespace Vexaro
