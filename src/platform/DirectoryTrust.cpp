#include "platform/DirectoryTrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Environment.h"
#include "platform/FileSystem.h"

namespace Vexaro::Platform {

namespace {

bool trusted(const DirectoryTrust::Check& check) { return check.trust == DirectoryTrust::Trust::Trusted; }

// Whether this user can make files in the folder (a read-only file system
// answers EROFS even to root).
DirectoryTrust::Check writableByMe(const std::string& dir) {
    if (const int error = FileSystem::canWriteInto(dir); error != 0)
        return {DirectoryTrust::Trust::Unusable, error};
    return {};
}

}  // namespace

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
    if (dir.empty()) return {Trust::Unusable, ENOENT};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return {Trust::Unusable, errno};
    if (S_ISLNK(st.st_mode)) return {Trust::SymbolicLink, ENOTDIR};
    if (!S_ISDIR(st.st_mode)) return {Trust::NotADirectory, ENOTDIR};
    const uid_t me = ::geteuid();
    if (st.st_uid != me && (owners == Owners::ThisUser || st.st_uid != 0))
        return {Trust::OwnedByAnotherUser, EPERM};
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return {};
    if (tighten && st.st_uid == me) {
        if (::chmod(dir.c_str(), st.st_mode & 07700) == 0) return {};
        return {Trust::Unusable, errno};
    }
    if (st.st_mode & S_IWOTH) return {Trust::WritableByOthers, EPERM};
    if (st.st_mode & S_IWGRP) return {Trust::WritableByGroup, EPERM};
    return {};
}

std::optional<DirectoryTrust::Finding> DirectoryTrust::checkRuntimeTree() {
    int unmade = 0;
    const std::string dir = runtimeDir(unmade);
    Check found = check(dir, Owners::ThisUser);
    // Why it is missing: what making it met.
    if (found.trust == Trust::Unusable && found.error == ENOENT && unmade != 0) found.error = unmade;
    if (trusted(found)) found = writableByMe(dir);
    if (!trusted(found)) return Finding{dir, false, found};
    for (const char* name : SUBFOLDERS) {
        const std::string path = dir + "/" + name;
        found = check(path, Owners::ThisUser);
        // Made when it is needed.
        if (found.trust == Trust::Unusable && found.error == ENOENT) continue;
        if (trusted(found)) found = writableByMe(path);
        if (!trusted(found)) return Finding{path, true, found};
    }
    return std::nullopt;
}

}  // namespace Vexaro::Platform
