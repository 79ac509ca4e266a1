#pragma once

#include <cstdint>

namespace Vexaro {

// The client's side of a distribution: asking the server to push one
// (poll), or fetching the files itself (pull). Both take
// serverConversationLock for their whole conversation.
class Distribution {
  public:
    // Asks the server to start a distribution to this client (statement
    // polldist, the built-in "PollDist" and the server's poll request).
    static std::uint32_t executePollDist(void* argument);
    // Fetches the distributed files one by one into the configuration
    // directory and places each; after configuration files the job table is
    // read again, once (statement pulldist, the built-in "PullDist", the
    // server's pull request and the offline synchronization). A refused name
    // ends the conversation.
    static std::uint32_t executePullDist(void* argument);
    // Both: 0 on success and at once while the job stop flag is set; -1 on
    // failure. The argument is not used.
};

}  // namespace Vexaro
