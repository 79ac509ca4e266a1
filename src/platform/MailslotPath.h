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

    // What the check of a directory that mailslots rely on found.
    enum class Trust {
        Trusted,
        Unusable,            // missing, not a directory (a link counts as none), or not looked at
        OwnedByAnotherUser,  // neither this user's nor root's
        WritableByOthers,
    };
    struct DirectoryCheck {
        Trust trust = Trust::Trusted;
        // 0 when trusted, EPERM when others could tamper with it, else the system's error.
        int error = 0;
        // "owned by another user", "writable by others", or the system's text.
        std::string cause() const;
    };

    // The check socketPath applies to the runtime directory and to the
    // mailslot folder, so that no other user can reach what this one
    // receives; the service's start applies it to the runtime directory.
    // tighten: a folder of this user's loses whatever access others have.
    static DirectoryCheck checkDirectory(const std::string& dir, bool tighten = false);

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
    // address, EPERM when the directories could be tampered with (not owned
    // by this user or root, or writable by others). A receiver also takes
    // away any access for others that the mailslot folder has. On an error,
    // failure (when given) says where and why.
    static int socketPath(const std::string& name, bool receiver, std::string& path, Failure* failure = nullptr);
};

}  // namespace Vexaro::Platform
