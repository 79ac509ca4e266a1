#include "platform/NamedMutex.h"

#include "platform/Environment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace Vexaro::Platform {

namespace {

constexpr std::size_t kMaxFileName = 255;  // NAME_MAX of the common file systems
constexpr char kSuffix[] = ".lock";

std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::string NamedMutex::fileName(const std::string& name) {
    if (name.empty()) return {};
    std::string safe = name;
    for (char& c : safe) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    if (safe.size() + sizeof kSuffix - 1 > kMaxFileName) {
        char hash[18];
        std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(fnv1a(safe)));
        safe = safe.substr(0, 200) + hash;
    }
    return safe + kSuffix;
}

NamedMutex::NamedMutex(const std::string& name) : name_(name) {}

NamedMutex::~NamedMutex() {
    std::lock_guard lk(m_);
    if (fd_ >= 0) ::close(fd_);  // frees the name, whoever held it
}

bool NamedMutex::tryLock() {
    const ThreadId me = currentThreadId();
    std::lock_guard lk(m_);
    if (depth_.load() > 0) {
        if (owner_.load() != me) {
            lastError_ = EWOULDBLOCK;
            return false;
        }
        ++depth_;
        return true;
    }
    // The descriptor stays open between holds: log writes take the mutex for
    // every line, and opening the file each time costs more than the write.
    if (fd_ < 0) {
        const std::string file = fileName(name_);
        if (file.empty()) {
            lastError_ = EINVAL;
            return false;
        }
        errno = 0;
        const std::string dir = runtimeSubdir("lock");
        if (dir.empty()) {
            lastError_ = errno != 0 ? errno : ENOENT;
            return false;
        }
        const std::string path = dir + "/" + file;
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            lastError_ = errno;
            return false;
        }
    }
    int r;
    do {
        r = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        lastError_ = errno;
        return false;
    }
    owner_ = me;
    depth_ = 1;
    return true;
}

bool NamedMutex::unlock() {
    std::lock_guard lk(m_);
    if (depth_.load() == 0 || owner_.load() != currentThreadId()) return false;
    if (--depth_ > 0) return true;
    owner_ = 0;
    ::flock(fd_, LOCK_UN);
    return true;
}

}  // namespace Vexaro::Platform
