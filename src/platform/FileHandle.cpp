/*
 * Wraps one descriptor in calls that return errno values. The open overloads all end in the one
 * that fills a FileIdentity, which stores the descriptor in fd_ only once its checks have passed;
 * reads, writes, seeks and status calls answer EBADF while fd_ holds nothing. A write first
 * consults a process-wide fault function, guarded by a mutex with an atomic flag beside it, which
 * ScopedFileWriteFault swaps in and out.
 */
#include "platform/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace Vexaro::Platform {

namespace {

// A write costs one relaxed load for the seam while none is installed.
std::atomic<bool> writeFaultInstalled{false};
std::mutex writeFaultMutex;
// Callers hold writeFaultMutex for as long as they use the returned reference.
FileWriteFault& installedWriteFault() {
    static FileWriteFault fault;
    return fault;
}

int injectedWriteFault(int fd) {
    FileWriteFault fault;
    {
        std::lock_guard<std::mutex> guard(writeFaultMutex);
        // Copied under the lock and called after it is released, so a fault that installs or
        // removes another one does not deadlock.
        fault = installedWriteFault();
    }
    if (!fault) return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    return fault(FileIdentity::ofStatus(st));
}

}  // namespace

int FileHandle::open(const std::string& path, const OpenFlags& flags) {
    std::int64_t size = 0;
    return open(path, flags, size);
}

int FileHandle::open(const std::string& path, const OpenFlags& flags, std::int64_t& size) {
    FileIdentity identity;
    const int error = open(path, flags, identity);
    // Without the check identity.size is 0, which would pass for an empty file; -1 keeps the two
    // apart, and also marks a failed open.
    size =
        error == 0 && (!flags.unchecked || flags.regularOnly) ? static_cast<std::int64_t>(identity.size) : -1;
    return error;
}

int FileHandle::open(const std::string& path, const OpenFlags& flags, FileIdentity& identity) {
    identity = {};
    if (fd_.valid()) return EBUSY;
    int f = O_CLOEXEC;
    switch (flags.access) {
        case Access::Read: f |= O_RDONLY; break;
        case Access::Write: f |= O_WRONLY; break;
        case Access::ReadWrite: f |= O_RDWR; break;
    }
    if (flags.create) f |= O_CREAT;
    // O_EXCL without O_CREAT is undefined for ordinary files, so exclusive alone has no effect.
    if (flags.create && flags.exclusive) f |= O_EXCL;
    if (flags.truncate) f |= O_TRUNC;
    if (flags.append) f |= O_APPEND;
    if (flags.nonBlocking) f |= O_NONBLOCK | O_NOCTTY;
    if (flags.regularOnly) f |= O_NOFOLLOW | O_NONBLOCK;
    int fd;
    do {
        fd = ::open(path.c_str(), f, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // Owns the descriptor from here on, so each refusal below closes it and leaves fd_ empty.
    UniqueFd opened(fd);
    // regularOnly overrides unchecked, because the file's type is known only from fstat.
    if (flags.unchecked && !flags.regularOnly) {
        fd_ = std::move(opened);
        return 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // O_NONBLOCK only kept a FIFO's open from waiting: reads of a regular file ignore it.
    if (flags.regularOnly && !S_ISREG(st.st_mode)) return ENOTSUP;
    identity = FileIdentity::ofStatus(st);
    fd_ = std::move(opened);
    return 0;
}

int FileHandle::read(void* buf, std::size_t count, std::size_t& got) {
    got = 0;
    if (!fd_.valid()) return EBADF;
    for (;;) {
        // One successful call is enough, so got may be less than count before the end of the file.
        const ssize_t n = ::read(fd_.get(), buf, count);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int FileHandle::readAt(void* buf, std::size_t count, std::int64_t offset, std::size_t& got) {
    got = 0;
    if (!fd_.valid()) return EBADF;
    for (;;) {
        const ssize_t n = ::pread(fd_.get(), buf, count, static_cast<off_t>(offset));
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int FileHandle::write(const void* buf, std::size_t count, std::size_t& written) {
    written = 0;
    if (!fd_.valid()) return EBADF;
    // Asked once for the whole call, not for each pass of the loop, so an injected error leaves
    // written at 0.
    if (writeFaultInstalled.load(std::memory_order_relaxed)) {
        if (const int err = injectedWriteFault(fd_.get()); err != 0) return err;
    }
    const char* p = static_cast<const char*>(buf);
    while (written < count) {
        const ssize_t n = ::write(fd_.get(), p + written, count - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // written keeps what earlier passes wrote: if 60 of 100 bytes went out before the disk
            // filled, the caller gets ENOSPC and 60.
            return errno;
        }
        // No progress and no error would otherwise keep the loop running forever.
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

int FileHandle::seek(std::int64_t offset, int whence, std::int64_t& newPos) {
    if (!fd_.valid()) return EBADF;
    const off_t r = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
    if (r < 0) return errno;
    newPos = static_cast<std::int64_t>(r);
    return 0;
}

int FileHandle::size(std::int64_t& out) const {
    if (!fd_.valid()) return EBADF;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return errno;
    out = static_cast<std::int64_t>(st.st_size);
    return 0;
}

int FileHandle::identity(FileIdentity& out) const {
    if (!fd_.valid()) return EBADF;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return errno;
    out = FileIdentity::ofStatus(st);
    return 0;
}

int FileHandle::isRegularFile(bool& out) const {
    if (!fd_.valid()) return EBADF;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return errno;
    out = S_ISREG(st.st_mode);
    return 0;
}

int FileHandle::sync() {
    if (!fd_.valid()) return EBADF;
    return ::fsync(fd_.get()) == 0 ? 0 : errno;
}

int FileHandle::close() {
    const int err = fd_.close();
    // Linux releases the descriptor even when close reports EINTR; never retry.
    return err == EINTR ? 0 : err;
}

ScopedFileWriteFault::ScopedFileWriteFault(FileWriteFault fault) {
    std::lock_guard<std::mutex> guard(writeFaultMutex);
    previous_ = std::exchange(installedWriteFault(), std::move(fault));
    // Set from the function now installed, so an empty one turns the check in write off again.
    writeFaultInstalled.store(static_cast<bool>(installedWriteFault()), std::memory_order_relaxed);
}

ScopedFileWriteFault::~ScopedFileWriteFault() {
    std::lock_guard<std::mutex> guard(writeFaultMutex);
    // Scopes must end in reverse order: if an outer one ended first, the inner one would put the
    // outer's fault back for good.
    installedWriteFault() = std::move(previous_);
    writeFaultInstalled.store(static_cast<bool>(installedWriteFault()), std::memory_order_relaxed);
}

}  // namespace Vexaro::Platform
