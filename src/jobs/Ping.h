#pragma once

#include <cstdint>

namespace Vexaro {

// Asks whether the server answers (statement ping and the built-in "ping").
// On a laptop (protocol.network.laptop) only every
// protocol.network.laptop.offline-warning-th failed connection counts as
// CRITICAL; those in between are counted in a debug line.
class Ping {
  public:
    // 0 when the server answered, and at once while the job stop flag is
    // set; -1 otherwise. The argument is not used.
    static std::uint32_t executePing(void* argument);

    // The process-wide count of failed pings (tests).
    static std::int32_t failures();
    static void resetFailures();
};

}  // namespace Vexaro
