#pragma once

#include <cstdint>
#include <string>

namespace Vexaro {

class Protocol;

// The server's fourteen send-data requests: each is acknowledged at once,
// then runs a job definition of a fixed name on a thread of its own while the
// connection waits for the run to end. Three of them first ask a collector
// (ProgMeter, HostPerf) over its mailslot to dump its data and wait up to
// DUMP_WAIT_MS for its reply, which the Core records in the reply flags of
// CoreHooks. Several requests may run at once, also for the same definition:
// definitions that must not overlap guard themselves with `monopolize`.
class SendDataRequests {
  public:
    static constexpr std::int64_t DUMP_WAIT_MS = 10 * 1000;
    static constexpr std::int64_t DUMP_POLL_MS = 100;
    static constexpr std::int64_t RUN_POLL_MS = 1000;

    // The handler of all fourteen words; false.
    static bool handleSendDataRequest(Protocol* protocol, const std::string& type, const std::string& host);
};

}  // namespace Vexaro
