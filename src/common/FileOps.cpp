/*
 * Passes file operations on to the platform layer and turns its error numbers into a bool with the
 * cause in errno. Paths from callers go through systemPath before the platform sees them, and
 * results go through ok, except for a move that succeeded without being synced. stat is the base
 * for exists, and setAttributes reads the current mode before changing it. No state is kept
 * between calls, apart from errno.
 */
#include "common/FileOps.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/FileUtils.h"
#include "platform/FileSystem.h"
#include "platform/Sleep.h"

namespace Vexaro::FileOps {

namespace FS = Platform::FileSystem;

namespace {

// These count repeats after the first try: at worst six calls of moveFile and 10 seconds asleep in
// the calling thread.
constexpr int MOVE_RETRIES = 5;
constexpr std::int64_t MOVE_RETRY_MILLIS = 2000;

std::string systemPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Success leaves errno as it was, so errno means something only after a false result.
bool ok(int err) {
    if (err == 0) return true;
    errno = err;
    return false;
}

}  // namespace

bool copy(const std::string& src, const std::string& dst, bool overwrite) {
    return ok(FS::copyFile(systemPath(src), systemPath(dst), overwrite));
}

bool move(const std::string& src, const std::string& dst, bool replace) {
    bool durable = true;
    return move(src, dst, replace, durable);
}

bool move(const std::string& src, const std::string& dst, bool replace, bool& durable, RetryWhen retryWhen) {
    const std::string from = systemPath(src);
    const std::string to = systemPath(dst);
    durable = true;
    int err = FS::moveFile(from, to, replace);
    // A move that took place is never repeated: the source name is gone.
    for (int retry = 0; err != 0 && err != FS::MOVED_NOT_DURABLE && (retryWhen == nullptr || retryWhen(err)) &&
                        retry < MOVE_RETRIES;
         ++retry) {
        Platform::sleepMillis(MOVE_RETRY_MILLIS);
        err = FS::moveFile(from, to, replace);
    }
    // Bypasses ok, which would store this code in errno and report a finished move as failed.
    if (err == FS::MOVED_NOT_DURABLE) {
        durable = false;
        return true;
    }
    return ok(err);
}

bool remove(const std::string& path) { return ok(FS::removeFile(systemPath(path))); }

bool makeDirectory(const std::string& path) { return ok(FS::makeDirectory(systemPath(path))); }

bool setAttributes(const std::string& path, std::uint16_t bits) {
    const std::string p = systemPath(path);
    FS::PathStatus st;
    // setMode takes a whole mode, so the present one is needed to carry the other bits over.
    if (!ok(FS::status(p, st))) return false;
    // For example, 0664 becomes 0444 with READONLY set, and 0444 becomes 0644 without it.
    const std::uint32_t mode = (bits & FileStat::READONLY) ? (st.mode & ~0222u) : (st.mode | 0200u);
    return ok(FS::setMode(p, mode));
}

std::string currentDirectory() {
    std::string dir;
    if (!ok(FS::currentDirectory(dir))) return {};
    FileUtils::addTrailingSeparator(dir);
    return dir;
}

bool stat(const std::string& path, FileStat& rec) {
    rec.attributes = 0;
    const std::string p = systemPath(path);
    FS::PathStatus st;
    if (!ok(FS::status(p, st))) {
        rec.exists = false;
        return false;
    }
    rec.exists = true;
    std::string full = p;
    // With "/srv/" as current directory, "data/x" becomes "/srv/data/x"; the joining relies on the
    // separator that currentDirectory appends.
    if (full.empty() || full.front() != '/') full = currentDirectory() + full;
    FileUtils::canonicalPath(full);
    rec.fullPath = full;
    if (st.isDirectory) rec.attributes |= FileStat::DIRECTORY;
    // Read-only is the owner's write bit, whoever asks (root may write anything).
    if ((st.mode & 0200u) == 0) rec.attributes |= FileStat::READONLY;
    if (rec.attributes == 0) rec.attributes = FileStat::NORMAL;
    rec.size = st.size;
    rec.created = DateTime(static_cast<std::time_t>(st.created)).fields();
    rec.accessed = DateTime(static_cast<std::time_t>(st.accessed)).fields();
    rec.modified = DateTime(static_cast<std::time_t>(st.modified)).fields();
    return true;
}

bool exists(std::string path) {
    if (path.empty()) return false;
    // Left in place, the '\' would reach the platform as a trailing '/'. A lone "\" is kept
    // because it stands for the root.
    if (path.size() > 1 && path.back() == '\\') path.pop_back();
    FileStat rec;
    return stat(path, rec) && rec.exists;
}

std::list<DirectoryEntry> listDirectory(const std::string& dir, const std::string& pattern) {
    std::list<DirectoryEntry> result;
    std::string where = systemPath(dir);
    // Whoever names the entries joins the same folder (FileUtils::patternFolder).
    const std::string folder = FileUtils::patternFolder(pattern);
    const std::string match = pattern.substr(folder.size());
    if (!folder.empty()) {
        if (!where.empty()) FileUtils::addTrailingSeparator(where);
        where += folder;
    }
    if (where.empty()) where.push_back('.');
    std::vector<FS::DirectoryItem> items;
    if (!ok(FS::listDirectory(where, items))) return result;
    for (auto& item : items) {
        // The order is that in which the platform delivered the items; nothing is sorted here.
        if (FileUtils::matchesWildcard(item.name, match)) result.push_back({std::move(item.name), !item.isDirectory});
    }
    return result;
}

}  // namespace Vexaro::FileOps
