#include "platform/MailslotPath.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Environment.h"

namespace Vexaro::Platform {

std::string MailslotPath::DirectoryCheck::cause() const {
    switch (trust) {
        case Trust::OwnedByAnotherUser:
            return "owned by another user";
        case Trust::WritableByOthers:
            return "writable by others";
        default:
            return std::generic_category().message(error != 0 ? error : ENOENT);
    }
}

MailslotPath::DirectoryCheck MailslotPath::checkDirectory(const std::string& dir, bool tighten) {
    if (dir.empty()) return {Trust::Unusable, ENOENT};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return {Trust::Unusable, errno};
    if (!S_ISDIR(st.st_mode)) return {Trust::Unusable, ENOTDIR};
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0) return {Trust::OwnedByAnotherUser, EPERM};
    if ((st.st_mode & S_IRWXO) == 0) return {};
    if (tighten && st.st_uid == me) {
        if (::chmod(dir.c_str(), st.st_mode & 07770) == 0) return {};
        return {Trust::Unusable, errno};
    }
    if (st.st_mode & S_IWOTH) return {Trust::WritableByOthers, EPERM};
    return {};
}

bool MailslotPath::validName(const std::string& name) {
    if (name.empty() || name.size() > 80 || name[0] == '.') return false;
    for (const char c : name) {
        if (c < 0x21 || c > 0x7e || c == '/' || c == '\\') return false;
    }
    static const std::string lockSuffix = ".lock";
    if (name.size() >= lockSuffix.size()) {
        std::string tail = name.substr(name.size() - lockSuffix.size());
        for (char& c : tail) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (tail == lockSuffix) return false;
    }
    return true;
}

int MailslotPath::socketPath(const std::string& name, bool receiver, std::string& path, Failure* failure) {
    const auto refuse = [&](const std::string& where, const DirectoryCheck& check) {
        if (failure != nullptr) *failure = {where, check.cause()};
        return check.error;
    };
    // No directory is looked at (or made) for a name that cannot be one.
    if (!validName(name)) return refuse("", {Trust::Unusable, EINVAL});
    std::string where;
    std::string dir;
    const auto check = [&] {
        where = runtimeDir();
        DirectoryCheck found = checkDirectory(where);
        if (found.error != 0) return found;
        where += "/mailslot";
        dir = runtimeSubdir("mailslot");
        return checkDirectory(dir, receiver);
    };
    DirectoryCheck found = check();
    if (found.error == ENOENT) {
        // Removed since this process made it: make it again, once.
        runtimeDirGone();
        found = check();
    }
    if (found.error != 0) return refuse(where, found);
    std::string file = name;
    for (char& c : file) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::string full = dir + "/" + file;
    if (full.size() >= sizeof(sockaddr_un::sun_path)) return refuse(dir, {Trust::Unusable, ENAMETOOLONG});
    path = std::move(full);
    return 0;
}

}  // namespace Vexaro::Platform
