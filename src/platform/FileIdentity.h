#pragma once

#include <cstdint>
#include <string>

namespace Vexaro::Platform {

// Which file a path names right now (device and inode), its size and its
// last modification: lets a writer that keeps a file open notice that the
// name was moved to another file (a rotation by another writer) and reopen it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    // Nanoseconds since 1970-01-01 00:00:00 UTC.
    std::int64_t modified = 0;

    bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    // The same file, unchanged in size and modification time: without an open
    // descriptor an inode number may be reused by another file, these rarely all.
    bool sameVersion(const FileIdentity& other) const {
        return sameFile(other) && size == other.size && modified == other.modified;
    }

    // Follows symbolic links. 0 or the errno of the failure (ENOENT: no such file).
    static int of(const std::string& path, FileIdentity& out);
    // The file the name itself stands for: a final symbolic link is the link.
    static int ofEntry(const std::string& path, FileIdentity& out);
};

}  // namespace Vexaro::Platform
