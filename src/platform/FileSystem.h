#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Files and directories on POSIX paths ('/' only; callers turn '\' into '/').
// Every function answers 0 or the errno of the failure (moveFile has one
// result more).
namespace Vexaro::Platform::FileSystem {

struct PathStatus {
    bool isDirectory = false;
    std::uint64_t size = 0;   // 0 for a directory
    std::uint32_t mode = 0;   // permission bits (07777)
    // Seconds since 1970-01-01 00:00:00 UTC.
    std::int64_t created = 0;  // birth time where the file system keeps one, else the change time
    std::int64_t accessed = 0;
    std::int64_t modified = 0;
};

struct DirectoryItem {
    std::string name;
    bool isDirectory = false;  // symbolic links are followed
};

// Follows symbolic links.
int status(const std::string& path, PathStatus& out);

// The folder on the way to `path` that stops a look at it: the last one
// before a component that cannot be looked up for want of search permission
// (EACCES); `path` itself when the way to it is open. Names the folder an
// operator must open when a path "cannot be reached".
std::string folderThatStops(const std::string& path);

// What a path names itself, symbolic links not followed.
enum class PathKind { Regular, Directory, SymbolicLink, Other };
int kindOf(const std::string& path, PathKind& out);

// Sets the last-access and last-write times (seconds since 1970-01-01 UTC).
int setTimes(const std::string& path, std::int64_t accessed, std::int64_t modified);
// Every entry, "." and ".." included, sorted by name in byte order.
int listDirectory(const std::string& dir, std::vector<DirectoryItem>& out);
// One level, mode 0777 less the umask.
int makeDirectory(const std::string& path);
// Files only; a directory gives EISDIR.
int removeFile(const std::string& path);
int setMode(const std::string& path, std::uint32_t mode);
// Whether the calling thread may make entries in the directory as it is now:
// search and write permission for its effective ids and capabilities, on a
// file system mounted writable (links followed). ENOTDIR for anything but a
// directory.
int canWriteInto(const std::string& dir);
// Whether a directory could be made at path, with its missing parents, as
// the calling thread would make it, without making it: 0 when it exists as
// a directory (links followed) or could be made; else the errno making it
// would meet (ENOTDIR when a part is something else, EEXIST for a link that
// leads nowhere, what a directory made and removed at once in the nearest
// existing parent met: EACCES, EROFS, or ENOENT in a file system that takes
// no new entries). Nothing is left behind.
int canMakeDirectory(const std::string& path);
int currentDirectory(std::string& out);
// The path as the file system resolves it: absolute, every link followed, no
// "." or ".." left, no trailing '/' (but for "/"). The path must exist.
int resolvedPath(const std::string& path, std::string& out);
// Makes the directory's entries durable.
int syncDirectory(const std::string& dir);

// Within one file system; a move to another gives EXDEV. Without replace an
// existing target is never replaced (EEXIST).
int rename(const std::string& from, const std::string& to, bool replace);
// Copies content, permission bits and times into a temporary file beside the
// target, syncs it and renames it into place, so the target is never seen
// half-written. Copying a file onto itself gives EINVAL and touches nothing.
int copyFile(const std::string& from, const std::string& to, bool overwrite);
// What moveFile answers when the file was moved but a directory could not be
// synced: a power cut may still undo the move. Not a failed move, so never to
// be tried again (the source name is gone). errno then holds the sync's error.
inline constexpr int MOVED_NOT_DURABLE = -1;

// rename() followed by a sync of the target's and the source's directory, and
// across file systems a copy that is synced before the source is unlinked:
// once it returns 0 the move survives a power cut.
int moveFile(const std::string& from, const std::string& to, bool replace);

// Tests: answers in place of every directory sync of this layer (0 or an
// errno) for the object's life.
using DirectorySync = std::function<int(const std::string& dir)>;
class ScopedDirectorySync {
public:
    explicit ScopedDirectorySync(DirectorySync sync);
    ~ScopedDirectorySync();
    ScopedDirectorySync(const ScopedDirectorySync&) = delete;
    ScopedDirectorySync& operator=(const ScopedDirectorySync&) = delete;

private:
    DirectorySync previous_;
};

// Tests: answers in place of moveFile (an errno, or MOVED_NOT_DURABLE) for
// the object's life; 0 lets the move be made as usual.
using MoveFault = std::function<int(const std::string& from, const std::string& to)>;
class ScopedMoveFault {
public:
    explicit ScopedMoveFault(MoveFault fault);
    ~ScopedMoveFault();
    ScopedMoveFault(const ScopedMoveFault&) = delete;
    ScopedMoveFault& operator=(const ScopedMoveFault&) = delete;

private:
    MoveFault previous_;
};

}  // namespace Vexaro::Platform::FileSystem
