#include "platform/MailslotPath.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Environment.h"

namespace Vexaro::Platform {

namespace {

int checkDirectory(const std::string& dir, bool tighten) {
    if (dir.empty()) return ENOENT;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0) return EPERM;
    if ((st.st_mode & S_IRWXO) == 0) return 0;
    if (tighten && st.st_uid == me) {
        return ::chmod(dir.c_str(), st.st_mode & 07770) == 0 ? 0 : errno;
    }
    return (st.st_mode & S_IWOTH) ? EPERM : 0;
}

}  // namespace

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

int MailslotPath::socketPath(const std::string& name, bool receiver, std::string& path) {
    if (!validName(name)) return EINVAL;
    std::string root = runtimeDir();
    int rc = checkDirectory(root, false);
    std::string dir = rc == 0 ? runtimeSubdir("mailslot") : std::string();
    if (rc == 0) rc = checkDirectory(dir, receiver);
    if (rc == ENOENT) {
        // Removed since this process made it: make it again, once.
        runtimeDirGone();
        root = runtimeDir();
        if ((rc = checkDirectory(root, false)) != 0) return rc;
        dir = runtimeSubdir("mailslot");
        rc = checkDirectory(dir, receiver);
    }
    if (rc != 0) return rc;
    std::string file = name;
    for (char& c : file) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::string full = dir + "/" + file;
    if (full.size() >= sizeof(sockaddr_un::sun_path)) return ENAMETOOLONG;
    path = std::move(full);
    return 0;
}

}  // namespace Vexaro::Platform
