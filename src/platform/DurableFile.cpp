#include "platform/DurableFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "platform/Clock.h"
#include "platform/UniqueFd.h"

namespace Vexaro::Platform::DurableFile {

namespace {

int writeAll(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A name beside path that no other writer picks.
std::string siblingName(const std::string& path) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(gen()));
    return path + suffix;
}

// Writes content to a new file under a name of its own beside path.
int writeSibling(const std::string& path, const std::string& content, std::string& name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        name = siblingName(path);
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd.valid()) {
            if (errno == EEXIST) continue;
            return errno;
        }
        int err = writeAll(fd.get(), content);
        if (const int closeErr = fd.close(); err == 0) err = closeErr;
        if (err != 0) ::unlink(name.c_str());
        return err;
    }
    return EEXIST;
}

int createThroughSibling(const std::string& path, const std::string& content) {
    std::string name;
    if (const int err = writeSibling(path, content, name); err != 0) return err;
    const int err = ::link(name.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(name.c_str());
    return err;
}

}  // namespace

int createExclusive(const std::string& path, const std::string& content) {
    UniqueFd fd(::open(directoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        // File systems without anonymous files: a named one, linked, then unlinked.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            return createThroughSibling(path, content);
        }
        return errno;
    }
    if (const int err = writeAll(fd.get(), content); err != 0) return err;
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd.get());
    if (::linkat(AT_FDCWD, procPath, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int err = errno;
    if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        return createThroughSibling(path, content);  // no /proc
    }
    return err;
}

int replaceAtomically(const std::string& path, const std::string& content) {
    std::string name;
    if (const int err = writeSibling(path, content, name); err != 0) return err;
    if (::rename(name.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(name.c_str());
        return err;
    }
    return 0;
}

int moveAside(const std::string& path, std::string& aside) {
    aside = siblingName(path);
    return ::rename(path.c_str(), aside.c_str()) == 0 ? 0 : errno;
}

int link(const std::string& existing, const std::string& newName) {
    return ::link(existing.c_str(), newName.c_str()) == 0 ? 0 : errno;
}

int removeLeftovers(const std::string& path, std::int64_t ageSeconds) {
    const std::string dir = directoryOf(path);
    const auto slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno;
    const std::int64_t now = currentClock().wallSeconds();
    std::vector<std::string> old;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // siblingName's form: the base, a point and 16 lower-case hex digits.
        if (name.size() != base.size() + 17 || name.compare(0, base.size(), base) != 0 ||
            name[base.size()] != '.') {
            continue;
        }
        if (name.find_first_not_of("0123456789abcdef", base.size() + 1) != std::string::npos) continue;
        const std::string full = (dir == "/" ? "" : dir) + "/" + name;
        struct stat st {};
        // The change time: a rename (moveAside) renews it, a write leaves nothing older.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - static_cast<std::int64_t>(st.st_ctim.tv_sec) > ageSeconds) old.push_back(full);
    }
    ::closedir(d);
    for (const std::string& f : old) ::unlink(f.c_str());
    return 0;
}

}  // namespace Vexaro::Platform::DurableFile
