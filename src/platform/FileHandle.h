#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/FileIdentity.h"
#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

// One open file descriptor (close-on-exec), closed when the object goes away.
// Operations answer 0 or the errno of the failure; they retry EINTR themselves.
class FileHandle {
public:
    enum class Access { Read, Write, ReadWrite };
    struct OpenFlags {
        Access access = Access::Read;
        bool create = false;
        bool truncate = false;
        bool append = false;
        bool exclusive = false;  // with create: fail when the name exists
        // Never waits in open or read (a FIFO without a writer opens at once), and
        // never makes a terminal the controlling one.
        bool nonBlocking = false;
        // Only a regular file: a final symbolic link is not followed (ELOOP),
        // a FIFO or device is opened without blocking and refused (ENOTSUP).
        bool regularOnly = false;
        // No fstat after the open, for readers that learn the size from their
        // reads: a directory then opens, and its reads fail (EISDIR).
        bool unchecked = false;
    };

    FileHandle() = default;

    // New files get mode 0666 less the umask. Directories are refused (EISDIR).
    int open(const std::string& path, const OpenFlags& flags);
    // The same, with the file's size from the open's own check (-1 when unchecked).
    int open(const std::string& path, const OpenFlags& flags, std::int64_t& size);
    // The same, with the opened file's device, inode and size (all 0 when unchecked).
    int open(const std::string& path, const OpenFlags& flags, FileIdentity& identity);
    bool isOpen() const { return fd_.valid(); }

    // Reads up to count bytes; got is 0 at the end of the file.
    int read(void* buf, std::size_t count, std::size_t& got);
    // Reads up to count bytes from offset, leaving the file's position as it is.
    int readAt(void* buf, std::size_t count, std::int64_t offset, std::size_t& got);
    // Writes all count bytes (looping over short writes); written tells how far it came.
    int write(const void* buf, std::size_t count, std::size_t& written);
    // whence: SEEK_SET, SEEK_CUR or SEEK_END; newPos receives the resulting offset.
    int seek(std::int64_t offset, int whence, std::int64_t& newPos);
    int size(std::int64_t& out) const;
    // The open file's device, inode, size and modification time, as now.
    int identity(FileIdentity& out) const;
    // Whether the open descriptor is a regular file (not a FIFO, socket or device).
    int isRegularFile(bool& out) const;
    // Data and metadata to the storage device.
    int sync();
    // Closes the descriptor; the result is close(2)'s (the descriptor is gone either way).
    int close();

    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// Tests: answers in place of every write of this layer for the object's life,
// told which file is written: 0 lets the write through, an errno fails it
// (ENOSPC: a full file system).
using FileWriteFault = std::function<int(const FileIdentity& file)>;
class ScopedFileWriteFault {
public:
    explicit ScopedFileWriteFault(FileWriteFault fault);
    ~ScopedFileWriteFault();
    ScopedFileWriteFault(const ScopedFileWriteFault&) = delete;
    ScopedFileWriteFault& operator=(const ScopedFileWriteFault&) = delete;

private:
    FileWriteFault previous_;
};

}  // namespace Vexaro::Platform
