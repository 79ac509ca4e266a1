#pragma once

#include <cstdint>
#include <string>

namespace Vexaro::Platform {

// Which file a path names right now (device and inode) and its size: lets a
// writer that keeps a file open notice that the name was moved to another
// file (a rotation by another writer) and reopen it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;

    bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }

    // Follows symbolic links. 0 or the errno of the failure (ENOENT: no such file).
    static int of(const std::string& path, FileIdentity& out);
    // The file the name itself stands for: a final symbolic link is the link.
    static int ofEntry(const std::string& path, FileIdentity& out);
};

}  // namespace Vexaro::Platform
