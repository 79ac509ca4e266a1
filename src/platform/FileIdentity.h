#pragma once

#include <cstdint>
#include <string>

struct stat;  // <sys/stat.h>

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
    // The last change of the file or of its status (a write, new times, mode,
    // owner), in the same terms: set by the kernel alone, from its own clock,
    // so no program can set it to what it was.
    std::int64_t changed = 0;

    bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    // The same file, unchanged in size and modification time: without an open
    // descriptor an inode number may be reused by another file, these rarely all.
    bool sameVersion(const FileIdentity& other) const {
        return sameFile(other) && size == other.size && modified == other.modified;
    }

    // Nothing written to the file, nor its times or status changed, since
    // `earlier` was taken: the same version with the same change time. Sees a
    // write that left the last-write time as it was, to the nanosecond, or
    // the same second after the wall clock was set back.
    bool untouchedSince(const FileIdentity& earlier) const {
        return sameVersion(earlier) && changed == earlier.changed;
    }

    // What a status record of the file says.
    static FileIdentity ofStatus(const struct ::stat& st);
    // Follows symbolic links. 0 or the errno of the failure (ENOENT: no such file).
    static int of(const std::string& path, FileIdentity& out);
    // The file the name itself stands for: a final symbolic link is the link.
    static int ofEntry(const std::string& path, FileIdentity& out);
};

}  // namespace Vexaro::Platform
