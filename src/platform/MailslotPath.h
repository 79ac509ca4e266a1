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

    // Where a mailslot could not be had: the directory, and why in words.
    struct Failure {
        std::string directory;
        std::string cause;
    };

    // A name that may become a path: 1 to 80 printable ASCII characters
    // without '/' or '\', not beginning with '.' and not ending in ".lock".
    static bool validName(const std::string& name);

    // The socket path of a mailslot, or an errno value: EINVAL for a name that
    // fails validName, ENAMETOOLONG when the path does not fit a socket
    // address, else what RuntimeTree::folder answers for the folder (EPERM
    // when the directories could be tampered with, ENOTDIR for a link or a
    // file in a directory's place, ...): a sender by RuntimeTree::USE, a
    // receiver by RuntimeTree::RECEIVER, which takes away any access for its
    // group and others that the folder has. On an error, failure (when given)
    // says where and why.
    static int socketPath(const std::string& name, bool receiver, std::string& path, Failure* failure = nullptr);
};

}  // namespace Vexaro::Platform
