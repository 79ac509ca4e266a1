#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/UniqueFd.h"

namespace Vexaro::Platform::FileSystem {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::mutex directorySyncMutex;
DirectorySync& installedDirectorySync() {
    static DirectorySync sync;
    return sync;
}

std::mutex moveFaultMutex;
MoveFault& installedMoveFault() {
    static MoveFault fault;
    return fault;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies the rest of in to out; copy_file_range first, plain reads where the
// kernel cannot do it between these two files.
int copyContent(int in, int out) {
    bool fallback = false;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
            fallback = true;
            break;
        }
        return errno;
    }
    if (!fallback) return 0;
    const std::size_t size = 256 * 1024;
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
        const ssize_t n = ::read(in, buf.get(), size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(out, buf.get() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
    }
}

// A temporary file that unlinks itself unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(const std::string& target) : path_(target + ".copy-XXXXXX") {}
    ~TempFile() {
        if (created_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int create(UniqueFd& fd) {
        const int raw = ::mkostemp(path_.data(), O_CLOEXEC);
        if (raw < 0) return errno;
        fd.reset(raw);
        created_ = true;
        return 0;
    }
    const std::string& path() const { return path_; }
    void keep() { created_ = false; }

private:
    std::string path_;
    bool created_ = false;
};

int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // The file system does not know the flag: a hard link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) == 0) return 0;
        const int err = errno;
        ::unlink(to.c_str());
        return err;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return errno;
    // Directories, and file systems without hard links: the best left is to look first.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// 0 after syncs that all succeeded; else MOVED_NOT_DURABLE with errno set to
// the first failure.
int notDurableOn(int syncErr) {
    if (syncErr == 0) return 0;
    errno = syncErr;
    return MOVED_NOT_DURABLE;
}

}  // namespace

int status(const std::string& path, PathStatus& out) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return errno;
    out.isDirectory = S_ISDIR(sx.stx_mode);
    out.size = out.isDirectory ? 0 : sx.stx_size;
    out.mode = sx.stx_mode & 07777;
    out.accessed = sx.stx_atime.tv_sec;
    out.modified = sx.stx_mtime.tv_sec;
    out.created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    return 0;
}

std::string folderThatStops(const std::string& path) {
    // O_PATH asks only for search permission on the folders above.
    const bool absolute = !path.empty() && path[0] == '/';
    std::string reached = absolute ? "/" : "";
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t next = std::min(path.find('/', at), path.size());
        if (next > at) {
            const std::string beyond =
                reached.empty() ? path.substr(at, next - at)
                                : (reached == "/" ? reached : reached + "/") + path.substr(at, next - at);
            const UniqueFd fd(::open(beyond.c_str(), O_PATH | O_CLOEXEC));
            if (!fd.valid() && errno == EACCES) return reached.empty() ? std::string(".") : reached;
            reached = beyond;
        }
        at = next + 1;
    }
    return path;
}

int kindOf(const std::string& path, PathKind& out) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (S_ISREG(st.st_mode)) {
        out = PathKind::Regular;
    } else if (S_ISDIR(st.st_mode)) {
        out = PathKind::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        out = PathKind::SymbolicLink;
    } else {
        out = PathKind::Other;
    }
    return 0;
}

int setTimes(const std::string& path, std::int64_t accessed, std::int64_t modified) {
    struct timespec times[2] {};
    times[0].tv_sec = static_cast<time_t>(accessed);
    times[1].tv_sec = static_cast<time_t>(modified);
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
}

int listDirectory(const std::string& dir, std::vector<DirectoryItem>& out) {
    out.clear();
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));  // glibc opens it close-on-exec
    if (!d) return errno;
    const int dfd = ::dirfd(d.get());
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) return errno;
            break;
        }
        DirectoryItem item;
        item.name = e->d_name;
        if (e->d_type == DT_DIR) {
            item.isDirectory = true;
        } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st {};
            item.isDirectory = ::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(item));
    }
    std::sort(out.begin(), out.end(),
              [](const DirectoryItem& a, const DirectoryItem& b) { return a.name < b.name; });
    return 0;
}

int makeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

int canWriteInto(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // The effective ids, as a write would meet them: access() would ask for
    // the real ones, and for root with every capability it may have.
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int canMakeDirectory(const std::string& path) {
    std::string at = path;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    if (at.empty()) return ENOENT;
    bool missing = false;
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return ENOTDIR;
            break;
        }
        if (errno != ENOENT) return errno;
        // A link that leads nowhere: making the directory would meet it.
        if (::lstat(at.c_str(), &st) == 0) return EEXIST;
        const std::size_t slash = at.rfind('/');
        if (at.size() - (slash == std::string::npos ? 0 : slash + 1) > NAME_MAX) return ENAMETOOLONG;
        missing = true;
        at = directoryOf(at);
    }
    if (!missing) return 0;
    // The permission bits do not tell (root passes them, and /proc takes no
    // directory whatever they say): the file system answers for itself.
    std::string probe = (at == "/" ? std::string() : at) + "/.vexaro-probe-XXXXXX";
    if (::mkdtemp(probe.data()) == nullptr) return errno;
    ::rmdir(probe.c_str());
    return 0;
}

// One call, no look before it: a rename over the path between a look and the
// unlink would remove the file put there. unlink itself refuses a directory
// with EISDIR on Linux.
int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int setMode(const std::string& path, std::uint32_t mode) {
    return ::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
}

int currentDirectory(std::string& out) {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            buf.resize(buf.find('\0'));
            out = buf;
            return 0;
        }
        if (errno != ERANGE) return errno;
        buf.resize(buf.size() * 2);
    }
}

int resolvedPath(const std::string& path, std::string& out) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return errno;
    out = resolved.get();
    return 0;
}

int syncDirectory(const std::string& dir) {
    DirectorySync standIn;
    {
        std::lock_guard<std::mutex> guard(directorySyncMutex);
        standIn = installedDirectorySync();
    }
    if (standIn) return standIn(dir);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

int rename(const std::string& from, const std::string& to, bool replace) {
    if (!replace) return renameNoReplace(from, to);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

// copyFile; dirSync gets the result of the target directory's sync.
int copyReportingSync(const std::string& from, const std::string& to, bool overwrite, int& dirSync) {
    dirSync = 0;
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return errno;
    struct stat src {};
    if (::fstat(in.get(), &src) != 0) return errno;
    if (S_ISDIR(src.st_mode)) return EISDIR;
    struct stat dst {};
    if (::stat(to.c_str(), &dst) == 0) {
        if (sameFile(src, dst)) return EINVAL;
        if (!overwrite) return EEXIST;
        if (S_ISDIR(dst.st_mode)) return EISDIR;
    }
    TempFile temp(to);
    UniqueFd out;
    if (const int err = temp.create(out); err != 0) return err;
    if (const int err = copyContent(in.get(), out.get()); err != 0) return err;
    if (::fchmod(out.get(), src.st_mode & 07777) != 0) return errno;
    const struct timespec times[2] = {src.st_atim, src.st_mtim};
    if (::futimens(out.get(), times) != 0) return errno;
    if (::fsync(out.get()) != 0) return errno;
    if (const int err = out.close(); err != 0) return err;
    if (const int err = rename(temp.path(), to, overwrite); err != 0) return err;
    temp.keep();
    dirSync = syncDirectory(directoryOf(to));
    return 0;
}

}  // namespace

int copyFile(const std::string& from, const std::string& to, bool overwrite) {
    int dirSync = 0;
    // The data is in place already and the source stays: a failed sync loses nothing.
    return copyReportingSync(from, to, overwrite, dirSync);
}

int moveFile(const std::string& from, const std::string& to, bool replace) {
    MoveFault fault;
    {
        std::lock_guard<std::mutex> guard(moveFaultMutex);
        fault = installedMoveFault();
    }
    if (fault) {
        if (const int answer = fault(from, to); answer != 0) return answer;
    }
    const int err = rename(from, to, replace);
    if (err == 0) {
        // Until both directories are on disk a power cut may bring back the
        // old state: the file at its old name, the target's old content.
        const std::string toDir = directoryOf(to);
        const std::string fromDir = directoryOf(from);
        int syncErr = syncDirectory(toDir);
        if (fromDir != toDir) {
            if (const int fromErr = syncDirectory(fromDir); syncErr == 0) syncErr = fromErr;
        }
        return notDurableOn(syncErr);
    }
    if (err != EXDEV) return err;
    int targetSync = 0;
    if (const int copyErr = copyReportingSync(from, to, replace, targetSync); copyErr != 0) return copyErr;
    if (::unlink(from.c_str()) != 0) {
        // Both names would hold the data; undo the copy so the move can be tried again.
        const int unlinkErr = errno;
        ::unlink(to.c_str());
        return unlinkErr;
    }
    const int sourceSync = syncDirectory(directoryOf(from));
    return notDurableOn(targetSync != 0 ? targetSync : sourceSync);
}

ScopedDirectorySync::ScopedDirectorySync(DirectorySync sync) {
    std::lock_guard<std::mutex> guard(directorySyncMutex);
    previous_ = std::exchange(installedDirectorySync(), std::move(sync));
}

ScopedDirectorySync::~ScopedDirectorySync() {
    std::lock_guard<std::mutex> guard(directorySyncMutex);
    installedDirectorySync() = std::move(previous_);
}

ScopedMoveFault::ScopedMoveFault(MoveFault fault) {
    std::lock_guard<std::mutex> guard(moveFaultMutex);
    previous_ = std::exchange(installedMoveFault(), std::move(fault));
}

ScopedMoveFault::~ScopedMoveFault() {
    std::lock_guard<std::mutex> guard(moveFaultMutex);
    installedMoveFault() = std::move(previous_);
}

}  // namespace Vexaro::Platform::FileSystem
