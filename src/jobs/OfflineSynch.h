#pragma once

#include <cstdint>

namespace Vexaro {

// Synchronization of a client that is not always connected: once an hour
// at most, when the server answers a ping, the job definition "SendData"
// runs in place, and after more than 23 hours since the last one a
// distribution is pulled too (statement offlinesynch and the built-in
// "OfflineSynch"). The two times live in memory only.
class OfflineSynch {
  public:
    static constexpr std::int32_t SYNCH_INTERVAL_SECONDS = 3600;
    static constexpr std::int32_t PULL_INTERVAL_SECONDS = 82800;

    // 0 when the run waits or completes, and at once while the job stop flag
    // is set; -1 when the server cannot be reached, the ping fails or there
    // is no definition "SendData". The argument is not used.
    static std::uint32_t executeSynch(void* argument);

    // Both times back to the instant 0, as at the start of the process (tests).
    static void reset();
};

}  // namespace Vexaro
