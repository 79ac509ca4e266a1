#pragma once

#include <optional>
#include <string>

namespace Vexaro::Platform {

// Who holds a named mutex, for the operator: its holder writes its process id
// into "<lock file>.pid" beside the lock file, so that a refused second
// instance can name it. Only a hint: a holder that never wrote it, or a file
// left by an ended holder, is possible (the lock itself decides).
class LockHolder {
  public:
    // The lock file of the name, and the file beside it.
    static std::string lockPath(const std::string& name);
    static std::string pidPath(const std::string& name);
    // Writes the calling process's id; false when it could not, and then no
    // record is left (an old one would name another process).
    static bool record(const std::string& name);
    // The id written, when there is one.
    static std::optional<long> recorded(const std::string& name);
};

}  // namespace Vexaro::Platform
