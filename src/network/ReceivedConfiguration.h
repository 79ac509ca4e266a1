#pragma once

#include <optional>
#include <string>

namespace Vexaro {

// What a main.conf received from the server must hold before it replaces the
// one in use: all of it taken by a load, every block it opens closed, and
// what the start and the conversations with the server need, read as the
// reader reads it (types and references included): a server name and port,
// a client port (where there is one) and bind attempts (where they are set)
// that the listener can use, and the six directories as the start judges
// them, without making any. A file edited on the machine is not held to
// this: the start and a reload keep their own rules.
class ReceivedConfiguration {
  public:
    struct Refusal {
        // Where to look: the line of the entry at fault; for a missing entry
        // the line where its enclosing block begins (1 without that block).
        int line = 1;
        // A sentence that names the entry or the open block.
        std::string cause;
    };

    // nullopt: the file may be put in place. Never throws but for a
    // termination request.
    static std::optional<Refusal> check(const std::string& fileName);
};

}  // namespace Vexaro
