#include "platform/DurableFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace Vexaro::Platform::DurableFile {

namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // close(2)'s answer; the descriptor is gone either way.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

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
        Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() < 0) {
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
    Fd fd(::open(directoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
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

}  // namespace Vexaro::Platform::DurableFile
