#pragma once

#include <string>

namespace Vexaro::Platform {

// Whether a folder of the runtime directory's tree (RuntimeTree) is fit for
// what the service keeps there: nobody but its owner may slip a file in, and
// the owner must be one the service trusts.
class DirectoryTrust {
  public:
    enum class Trust {
        Trusted,
        Unusable,  // missing, not looked at, or not writable by this user
        SymbolicLink,
        NotADirectory,
        OwnedByAnotherUser,
        WritableByGroup,
        WritableByOthers,
    };
    struct Check {
        Trust trust = Trust::Trusted;
        // 0 when trusted, ENOTDIR for a link or a non-directory, EPERM when
        // others could tamper with it, else the system's error.
        int error = 0;
        // "owned by another user", "writable by others", "a symbolic link",
        // ..., or the system's text.
        std::string cause() const;
    };

    // Whose folder may be trusted: the uses after the start also trust
    // root's (a sibling may run as root), the start only its own user's.
    enum class Owners { ThisUserOrRoot, ThisUser };

    // The check of one folder. tighten: a folder of this user's loses
    // whatever access its group and others have, instead of being refused.
    static Check check(const std::string& dir, Owners owners, bool tighten = false);
};

}  // namespace Vexaro::Platform
