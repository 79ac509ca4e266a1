#pragma once

#include <atomic>
#include <functional>

#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

// Runs the service in the foreground of the calling process: the service main
// function on a thread of its own while the calling thread waits for SIGTERM
// and SIGINT and hands each to the control handler. A signal that arrives
// while the service accepts no controls is held until it does.
class ServiceDispatcher {
  public:
    // Blocks SIGTERM and SIGINT in the calling thread, so that every thread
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

    // Whether the service accepts controls now; a held signal is handed over
    // as soon as it does. Any thread.
    void acceptControls(bool accept);

  private:
    void wake();

    std::atomic<bool> accepting_{false};
    std::atomic<bool> ended_{false};
    UniqueFd wakeFd_;
};

}  // namespace Vexaro::Platform
