#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

// Runs the service in the foreground of the calling process: the service main
// function on a thread of its own while the calling thread waits for SIGTERM
// and SIGINT and hands each to the control handler. A signal that arrives
// while the service accepts no controls is held until it does.
class ServiceDispatcher {
  public:
    // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, so that every thread
    // started afterwards has them blocked too; call it before the first
    // thread starts. 0 or an errno value.
    static int blockStopSignals();

    ServiceDispatcher();
    ServiceDispatcher(const ServiceDispatcher&) = delete;
    ServiceDispatcher& operator=(const ServiceDispatcher&) = delete;

    // Returns once serviceMain has returned: 0, or an errno value when the
    // service could not be started (then serviceMain never ran).
    // onSignal runs on the calling thread.
    int run(const std::function<void()>& serviceMain, const std::function<void()>& onSignal);

    // SIGHUP is taken too (it would otherwise end the process) and handed to
    // onHangUp on the calling thread of run(), at once, whatever the service
    // accepts; without a handler it is dropped. Set before run().
    void onHangUp(std::function<void()> onHangUp) { onHangUp_ = std::move(onHangUp); }

    // Whether the service accepts controls now; a held signal is handed over
    // as soon as it does. Any thread.
    void acceptControls(bool accept);

    // The stop signal last received ("SIGTERM", "SIGINT"); empty before one. Any thread.
    std::string stopSignalName() const;

  private:
    void wake();

    std::atomic<bool> accepting_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int> stopSignal_{0};
    UniqueFd wakeFd_;
    std::function<void()> onHangUp_;
};

}  // namespace Vexaro::Platform
