#pragma once

#include <map>
#include <string>

#include "common/ThreadInstance.h"

namespace Vexaro {

// The job functions that talk to the server on the client's initiative:
// hello, ping, the distribution poll and pull, and offline synchronization.
class ServerConversations {
  public:
    // Statement codes of the job language.
    static constexpr int POLLDIST = 12;
    static constexpr int PULLDIST = 13;
    static constexpr int PING = 14;
    static constexpr int OFFLINESYNCH = 15;
    static constexpr int HELLOSERVER = 16;

    // Registers the five with the interpreter's StatementTable (at start-up).
    static void registerAll();
    // The scheduler's built-in functions among them, by name: "hello",
    // "ping", "PollDist", "PullDist", "OfflineSynch" (for JobFunctions).
    static std::map<std::string, ThreadRoutine> builtIns();
};

}  // namespace Vexaro
