#pragma once

#include <cstddef>
#include <string>

namespace Vexaro::Platform {

// Where mailslots live: one AF_UNIX datagram socket per receiver in the
// runtime directory's "mailslot" folder, named after the mailslot in lower
// case (mailslot names ignore case), beside its owner lock "<name>.lock".
class MailslotPath {
public:
    // The largest message, its terminating zero byte included.
    static constexpr std::size_t kMaxMessageBytes = 65536;

    // A name that may become a path: 1 to 80 printable ASCII characters
    // without '/' or '\', not beginning with '.' and not ending in ".lock".
    static bool validName(const std::string& name);

    // The socket path of a mailslot, or an errno value: EINVAL for a name that
    // fails validName, ENAMETOOLONG when the path does not fit a socket
    // address, EPERM when the directories could be tampered with (not owned
    // by this user or root, or writable by others). A receiver also takes
    // away any access for others that the mailslot folder has.
    static int socketPath(const std::string& name, bool receiver, std::string& path);
};

}  // namespace Vexaro::Platform
