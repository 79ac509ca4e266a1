#include "platform/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Vexaro::Platform {

FileHandle::~FileHandle() { close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int FileHandle::open(const std::string& path, const OpenFlags& flags) {
    if (fd_ >= 0) return EBUSY;
    int f = O_CLOEXEC;
    switch (flags.access) {
        case Access::Read: f |= O_RDONLY; break;
        case Access::Write: f |= O_WRONLY; break;
        case Access::ReadWrite: f |= O_RDWR; break;
    }
    if (flags.create) f |= O_CREAT;
    if (flags.create && flags.exclusive) f |= O_EXCL;
    if (flags.truncate) f |= O_TRUNC;
    if (flags.append) f |= O_APPEND;
    int fd;
    do {
        fd = ::open(path.c_str(), f, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

int FileHandle::read(void* buf, std::size_t count, std::size_t& got) {
    got = 0;
    if (fd_ < 0) return EBADF;
    for (;;) {
        const ssize_t n = ::read(fd_, buf, count);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int FileHandle::write(const void* buf, std::size_t count, std::size_t& written) {
    written = 0;
    if (fd_ < 0) return EBADF;
    const char* p = static_cast<const char*>(buf);
    while (written < count) {
        const ssize_t n = ::write(fd_, p + written, count - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

int FileHandle::seek(std::int64_t offset, int whence, std::int64_t& newPos) {
    if (fd_ < 0) return EBADF;
    const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (r < 0) return errno;
    newPos = static_cast<std::int64_t>(r);
    return 0;
}

int FileHandle::size(std::int64_t& out) const {
    if (fd_ < 0) return EBADF;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    out = static_cast<std::int64_t>(st.st_size);
    return 0;
}

int FileHandle::sync() {
    if (fd_ < 0) return EBADF;
    return ::fsync(fd_) == 0 ? 0 : errno;
}

int FileHandle::close() {
    if (fd_ < 0) return 0;
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

}  // namespace Vexaro::Platform
