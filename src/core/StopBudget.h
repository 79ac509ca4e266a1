#pragma once

#include <cstdint>

#include "common/ThreadInstance.h"
#include "core/Core.h"
#include "cron/Cron.h"
#include "ipc/IPCServer.h"
#include "network/Listener.h"
#include "platform/ServiceUnit.h"

namespace Vexaro {

// Every wait of the service's stop, in the order the stop meets them, each the
// named constant that the waiting code uses: the longest a stop takes is their
// sum, whatever the server, the jobs and their children do. The unit's stop
// limit (TimeoutStopSec) leaves MARGIN_MS beside it, and the operator's guide
// ("How long a stop takes") gives each of them; tests hold both to this table.
class StopBudget {
  public:
    struct Wait {
        const char* what;
        std::int64_t ms;
    };

    static constexpr Wait WAITS[] = {
        // A SIGTERM during a status check: a connect of the check does not
        // look at the stop; its other waits end as the stop comes.
        {"status check in progress: its connect", Core::STATUS_PASS_MS},
        {"final transmission", Core::FINAL_TRANSMISSION_BUDGET_MS},
        {"final transmission: its end once cut short", Core::FINAL_TRANSMISSION_END_WAIT_MS},
        // The kill of every job (Cron::KILL_PASS_LIMIT_MS) runs inside it.
        {"scheduler's stop", Cron::STOP_LIMIT_MS},
        {"IPC server's stop", IPCServer::STOP_WAIT_MS},
        {"IPC server's listener: its stop message", ThreadInstance::KILL_GRACE_MS},
        {"IPC server's listener: its termination", ThreadInstance::TERMINATION_WAIT_MS},
        {"network listener: its stop message", ThreadInstance::KILL_GRACE_MS},
        {"network listener: its termination", ThreadInstance::TERMINATION_WAIT_MS},
        {"connections", Listener::TERMINATE_WAIT_MS},
        {"configure run in progress", Core::CONFIGURE_END_WAIT_MS},
        // Only when the scheduler's stop gave up.
        {"scheduler's loop, ended by force", Cron::END_LIMIT_MS},
    };

    static constexpr std::int64_t total() {
        std::int64_t sum = 0;
        for (const Wait& w : WAITS) sum += w.ms;
        return sum;
    }

    // What the unit's limit leaves beside the waits: the work between them
    // (log lines, the ends of threads that ended in time).
    static constexpr std::int64_t MARGIN_MS = 10000;
    static constexpr std::int64_t UNIT_LIMIT_MS = std::int64_t{Platform::ServiceUnit::STOP_TIMEOUT_S} * 1000;
};

static_assert(StopBudget::total() + StopBudget::MARGIN_MS <= StopBudget::UNIT_LIMIT_MS,
              "every wait of the stop together must fit in the unit's stop limit");

}  // namespace Vexaro
