/*
 * Judges a folder from a single lstat, in order: kind, owner, then permission bits, and the first
 * failing test decides the answer. Read access for others passes; write access does not, unless
 * tightening removes it.
 */
#include "platform/DirectoryTrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Vexaro::Platform {

std::string DirectoryTrust::Check::cause() const {
    switch (trust) {
        case Trust::OwnedByAnotherUser:
            return "owned by another user";
        case Trust::WritableByOthers:
            return "writable by others";
        case Trust::WritableByGroup:
            return "writable by its group";
        case Trust::SymbolicLink:
            return "a symbolic link";
        case Trust::NotADirectory:
            return "not a directory";
        default:
            return std::generic_category().message(error != 0 ? error : ENOENT);
    }
}

DirectoryTrust::Check DirectoryTrust::check(const std::string& dir, Owners owners, bool tighten) {
    struct stat st {};
    // lstat looks at a link itself, where stat would follow it and hide it from the next test.
    if (::lstat(dir.c_str(), &st) != 0) return {Trust::Unusable, errno};
    if (S_ISLNK(st.st_mode)) return {Trust::SymbolicLink, ENOTDIR};
    if (!S_ISDIR(st.st_mode)) return {Trust::NotADirectory, ENOTDIR};
    const uid_t me = ::geteuid();
    if (st.st_uid != me && (owners == Owners::ThisUser || st.st_uid != 0))
        return {Trust::OwnedByAnotherUser, EPERM};
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return {};
    if (tighten && st.st_uid == me) {
        // The mask drops the group and other bits but keeps set-id and sticky ones: 01777 becomes
        // 01700.
        if (::chmod(dir.c_str(), st.st_mode & 07700) == 0) return {};
        return {Trust::Unusable, errno};
    }
    // Tested before the group bit, so 0777 reports others, 0775 the group, and 0755 passes.
    if (st.st_mode & S_IWOTH) return {Trust::WritableByOthers, EPERM};
    if (st.st_mode & S_IWGRP) return {Trust::WritableByGroup, EPERM};
    return {};
}

}  // namespace Vexaro::Platform
