#include "platform/DurableFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <vector>

#include "platform/Clock.h"

namespace Vexaro::Platform::DurableFile {

namespace {

// "." and 16 hex digits.
constexpr std::size_t kSuffixLength = 17;
// More than a lock file ever holds.
constexpr std::size_t kClaimRead = 4096;

std::atomic<ReplacePause> replacePause{nullptr};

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

// The longest name the directory takes; NAME_MAX when it does not say.
std::size_t nameLimit(const std::string& dir) {
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// The part of a sibling's name before its suffix: the base, cut short when
// the whole would pass limit.
std::string siblingStem(const std::string& base, std::size_t limit) {
    if (base.size() + kSuffixLength <= limit || limit <= kSuffixLength) return base;
    return base.substr(0, limit - kSuffixLength);
}

// A name beside path that no other writer picks, within limit bytes.
std::string siblingName(const std::string& path, std::size_t limit) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(gen()));
    const auto slash = path.find_last_of('/');
    const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, from) + siblingStem(path.substr(from), limit) + suffix;
}

// Writes content to a new file under a name of its own beside path; the
// file stays open in fd.
int writeSibling(const std::string& path, const std::string& content, std::string& name, UniqueFd& fd) {
    std::size_t limit = NAME_MAX;
    bool limitAsked = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        name = siblingName(path, limit);
        fd.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd.valid()) {
            if (errno == EEXIST) continue;
            if (errno == ENAMETOOLONG && !limitAsked) {
                // A file system with a shorter limit than most.
                limitAsked = true;
                limit = nameLimit(directoryOf(path));
                continue;
            }
            return errno;
        }
        const int err = writeAll(fd.get(), content);
        if (err != 0) {
            fd.reset();
            ::unlink(name.c_str());
        }
        return err;
    }
    return EEXIST;
}

// An exclusive flock on fd, for a file no one else has seen yet. A file
// system without flock leaves the file unlocked, which claim() tells.
void lockNew(const UniqueFd& fd) { ::flock(fd.get(), LOCK_EX | LOCK_NB); }

int createThroughSibling(const std::string& path, const std::string& content, UniqueFd& held) {
    std::string name;
    UniqueFd fd;
    if (const int err = writeSibling(path, content, name, fd); err != 0) return err;
    lockNew(fd);
    const int err = ::link(name.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(name.c_str());
    if (err == 0) held = std::move(fd);
    return err;
}

// Opens the regular file path names, following no link and not waiting on a
// FIFO. Write access where it is allowed: a network file system lends flock
// only to a descriptor that may write.
int openRegular(const std::string& path, UniqueFd& fd) {
    constexpr int kFlags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    int opened = ::open(path.c_str(), O_RDWR | kFlags);
    if (opened < 0 && errno != ENOENT) opened = ::open(path.c_str(), O_RDONLY | kFlags);
    if (opened < 0) return errno;
    fd.reset(opened);
    struct stat st {};
    const int err = ::fstat(opened, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : ENOTSUP);
    if (err != 0) fd.reset();
    return err;
}

// Up to kClaimRead bytes from the start of fd.
int readStart(int fd, std::string& content) {
    std::string buf(kClaimRead, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0 || (got += static_cast<std::size_t>(n)) == buf.size()) break;
    }
    buf.resize(got);
    content = std::move(buf);
    return 0;
}

// The descriptor and the name point at one file.
int namesFile(const std::string& path, int fd) {
    struct stat byName {};
    struct stat byFd {};
    if (::lstat(path.c_str(), &byName) != 0) return errno;
    if (::fstat(fd, &byFd) != 0) return errno;
    return byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino ? 0 : ESTALE;
}

}  // namespace

int createExclusive(const std::string& path, const std::string& content, UniqueFd& held) {
    UniqueFd fd(::open(directoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        // File systems without anonymous files: a named one, linked, then unlinked.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            return createThroughSibling(path, content, held);
        }
        return errno;
    }
    if (const int err = writeAll(fd.get(), content); err != 0) return err;
    lockNew(fd);
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd.get());
    if (::linkat(AT_FDCWD, procPath, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        held = std::move(fd);
        return 0;
    }
    const int err = errno;
    if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        return createThroughSibling(path, content, held);  // no /proc
    }
    return err;
}

int replaceAtomically(const std::string& path, const std::string& content, UniqueFd& held) {
    std::string name;
    UniqueFd fd;
    if (const int err = writeSibling(path, content, name, fd); err != 0) return err;
    lockNew(fd);
    if (const ReplacePause pause = replacePause.load(std::memory_order_relaxed)) pause();
    if (::rename(name.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(name.c_str());
        return err;
    }
    held = std::move(fd);
    return 0;
}

int claim(const std::string& path, Claim& out) {
    out = Claim();
    if (const int err = openRegular(path, out.fd); err != 0) return err;
    if (::flock(out.fd.get(), LOCK_EX | LOCK_NB) == 0) {
        out.locked = true;
    } else if (errno == EWOULDBLOCK) {
        out.fd.reset();
        return EWOULDBLOCK;
    }
    if (const int err = readStart(out.fd.get(), out.content); err != 0) {
        out.fd.reset();
        return err;
    }
    return 0;
}

int removeClaimed(const std::string& path, const Claim& claimed) {
    if (!claimed.fd.valid()) return EBADF;
    return removeHeld(path, claimed.fd);
}

int removeHeld(const std::string& path, const UniqueFd& held) {
    // Whoever holds the file's flock is the only one of its users that
    // removes it, so the name cannot change hands between the look and the
    // unlink.
    if (const int err = namesFile(path, held.get()); err != 0) return err;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int removeLeftovers(const std::string& path, std::int64_t ageSeconds,
                    const std::function<bool(const std::string& content)>& writerGone) {
    const std::string dir = directoryOf(path);
    const auto slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno;
    const long limit = ::fpathconf(::dirfd(d), _PC_NAME_MAX);
    const std::string stem = siblingStem(base, limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX);
    const std::int64_t now = currentClock().wallSeconds();
    std::vector<std::string> old;
    std::vector<std::string> young;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // siblingName's form: the stem, a point and 16 lower-case hex digits.
        if (name.size() != stem.size() + kSuffixLength || name.compare(0, stem.size(), stem) != 0 ||
            name[stem.size()] != '.') {
            continue;
        }
        if (name.find_first_not_of("0123456789abcdef", stem.size() + 1) != std::string::npos) continue;
        const std::string full = (dir == "/" ? "" : dir) + "/" + name;
        struct stat st {};
        // The change time: a rename renews it, a write leaves nothing older.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - static_cast<std::int64_t>(st.st_ctim.tv_sec) > ageSeconds) {
            old.push_back(full);
        } else if (writerGone) {
            young.push_back(full);
        }
    }
    ::closedir(d);
    for (const std::string& f : old) ::unlink(f.c_str());
    for (const std::string& f : young) {
        // Judged before its flock is tried: a live writer takes the flock of
        // its new file only once it is written, and must find it free.
        UniqueFd fd;
        std::string content;
        if (openRegular(f, fd) != 0 || readStart(fd.get(), content) != 0 || !writerGone(content)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) removeHeld(f, fd);
    }
    return 0;
}

void setReplacePause(ReplacePause pause) { replacePause.store(pause, std::memory_order_relaxed); }

}  // namespace Vexaro::Platform::DurableFile
