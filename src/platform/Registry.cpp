#include "platform/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

namespace {

constexpr const char* kDefaultStore = "/var/lib/vexaro/registry";
constexpr const char* kLockName = ".lock";
constexpr const char* kTempPrefix = ".tmp-";

// Held for the life of the object; released by closing the descriptor.
class KeyLock {
  public:
    // exclusive: writers (creates the lock file); shared: readers that found
    // several files of one name and must not look while a writer tidies up.
    KeyLock() = default;
    KeyLock(int dirFd, bool exclusive) { take(dirFd, exclusive); }
    void take(int dirFd, bool exclusive) {
        const int flags = exclusive ? (O_RDWR | O_CREAT) : O_RDONLY;
        UniqueFd fd(::openat(dirFd, kLockName, flags | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd.valid()) return;
        int rc;
        do {
            rc = ::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) fd_ = std::move(fd);
    }
    bool held() const { return fd_.valid(); }

  private:
    UniqueFd fd_;
};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::vector<std::string> splitKey(const std::string& key) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : key) {
        if (c == '\\' || c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

bool isDirectoryAt(int dirFd, const char* name) {
    struct stat st {};
    return ::fstatat(dirFd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Lists a directory's entry names (without "." and "..") through its descriptor.
std::vector<std::string> listNames(int dirFd) {
    std::vector<std::string> names;
    const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return names;
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}

UniqueFd openDirectoryAt(int dirFd, const std::string& name) {
    return UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool syncDirectory(int dirFd) { return ::fsync(dirFd) == 0 || errno == EINVAL; }

// The subdirectory of dirFd that stands for the key part `part`: its own
// spelling first, else one that matches without regard to case (the first in
// byte order when several do), else a new one when `create`. Invalid with
// errno saying why, and `entry` the name that could not be opened or made
// (empty when dirFd itself cannot be searched).
UniqueFd openKeyPart(int dirFd, const std::string& part, bool create, std::string& entry) {
    const std::string escaped = Registry::escapeName(part);
    entry = escaped;
    struct stat st {};
    if (::fstatat(dirFd, escaped.c_str(), &st, 0) == 0) {
        if (S_ISDIR(st.st_mode)) return openDirectoryAt(dirFd, escaped);
    } else if (errno == EACCES) {
        entry.clear();
        return UniqueFd();
    }
    std::string found;
    for (const std::string& name : listNames(dirFd)) {
        if (name[0] == '.') continue;
        if (!equalsIgnoreCase(Registry::unescapeName(name), part)) continue;
        if (!isDirectoryAt(dirFd, name.c_str())) continue;
        if (found.empty() || name < found) found = name;
    }
    if (!found.empty()) {
        entry = found;
        return openDirectoryAt(dirFd, found);
    }
    if (!create) {
        errno = ENOENT;
        return UniqueFd();
    }
    if (::mkdirat(dirFd, escaped.c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
    syncDirectory(dirFd);
    return openDirectoryAt(dirFd, escaped);
}

// The store's root is the installation's to make, never a write's: a write
// into a store that is not there fails instead of making one that a later
// start would take for the installation's.
bool storeExists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
}

Registry::Stop stopAt(Registry::Stop::At at, std::string path, int error) {
    return Registry::Stop{at, std::move(path), error};
}

// Where a look could not get into the store: a folder above it that cannot
// be entered, else the store itself.
Registry::Stop storeStop(const std::string& store, int error) {
    if (error == EACCES) {
        std::string folder = FileSystem::folderThatStops(store);
        if (folder != store) return stopAt(Registry::Stop::At::AboveStore, std::move(folder), error);
    }
    return stopAt(Registry::Stop::At::Store, store, error);
}

// The key's directory, opened; invalid when the hive is unknown or the key is
// missing (and not to be created). `stop`, when given, says where it stopped,
// and `path` gets the key's folder as the look found it.
UniqueFd openKey(const std::string& hive, const std::string& key, bool create, Registry::Stop* stop = nullptr,
                 std::string* path = nullptr) {
    const std::string store = Registry::storeDirectory();
    if (!Registry::isHive(hive)) {
        if (stop) *stop = stopAt(Registry::Stop::At::Key, store + "/" + hive, ENOENT);
        return UniqueFd();
    }
    if (create && !storeExists(store)) {
        if (stop) *stop = storeStop(store, errno);
        return UniqueFd();
    }
    UniqueFd dir(::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        if (stop) *stop = storeStop(store, errno);
        return UniqueFd();
    }
    std::vector<std::string> parts = splitKey(key);
    parts.insert(parts.begin(), hive);
    std::string reached = store;
    for (const std::string& part : parts) {
        std::string entry;
        UniqueFd next = openKeyPart(dir.get(), part, create, entry);
        if (!next.valid()) {
            if (stop) {
                const int error = errno;
                if (!entry.empty()) {
                    *stop = stopAt(Registry::Stop::At::Key, reached + "/" + entry, error);
                } else {
                    *stop = stopAt(reached == store ? Registry::Stop::At::Store : Registry::Stop::At::Key, reached,
                                   error);
                }
            }
            return UniqueFd();
        }
        reached += "/" + entry;
        dir = std::move(next);
    }
    if (path) *path = std::move(reached);
    return dir;
}

struct Candidate {
    std::string fileName;
    Registry::Type type;
    struct timespec mtime;
};

std::optional<Registry::Type> typeOfSuffix(const std::string& suffix) {
    static constexpr Registry::Type kTypes[] = {Registry::Type::String, Registry::Type::ExpandString,
                                                Registry::Type::MultiString, Registry::Type::Dword,
                                                Registry::Type::Binary};
    for (Registry::Type t : kTypes) {
        if (equalsIgnoreCase(suffix, Registry::suffix(t))) return t;
    }
    return std::nullopt;
}

std::string lowerAsciiText(std::string text) {
    for (char& c : text) c = lowerAscii(c);
    return text;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A time stamp no later than `margin` before `now`: a change after `now` gets
// another one. File systems stamp from a coarse clock; one that keeps whole
// seconds only needs the wider margin.
bool settledBefore(const struct timespec& stamp, const struct timespec& now) {
    const long long margin = stamp.tv_nsec == 0 ? 2000000000LL : 50000000LL;
    const long long s = static_cast<long long>(stamp.tv_sec) * 1000000000LL + stamp.tv_nsec;
    const long long n = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return s <= n - margin;
}

struct timespec wallNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// The value files of a key's directory by value name in lower case. A run of
// reads of one key (a job table, each job reading its own value) lists the
// directory once; the listing is taken again when the directory's time
// changes, which every added, removed or renamed file does.
class ListingCache {
  public:
    using Files = std::vector<std::pair<std::string, Registry::Type>>;

    // The files that may hold the value `name` (lower case); false when the
    // directory cannot be looked at.
    bool filesOf(int dirFd, const std::string& lowerName, Files& out) {
        struct stat dir {};
        if (::fstat(dirFd, &dir) != 0) return false;
        const Key key{dir.st_dev, dir.st_ino};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto kept = listings_.find(key);
            if (kept != listings_.end() && sameTime(kept->second.mtime, dir.st_mtim)) {
                out = find(kept->second, lowerName);
                return true;
            }
        }
        const struct timespec now = wallNow();
        Listing listing{dir.st_mtim, {}};
        for (const std::string& file : listNames(dirFd)) {
            if (file[0] == '.') continue;
            const std::size_t dot = file.rfind('.');
            if (dot == std::string::npos || dot == 0) continue;
            const auto type = typeOfSuffix(file.substr(dot));
            if (!type) continue;
            listing.values[lowerAsciiText(Registry::unescapeName(file.substr(0, dot)))].emplace_back(file, *type);
        }
        out = find(listing, lowerName);
        // A directory changed within the clock's step of the listing could
        // change again under the same time: not kept.
        if (!settledBefore(dir.st_mtim, now)) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        if (listings_.size() >= kMaxKeys) listings_.clear();
        listings_[key] = std::move(listing);
        return true;
    }

  private:
    static constexpr std::size_t kMaxKeys = 32;
    using Key = std::pair<dev_t, ino_t>;
    struct Listing {
        struct timespec mtime;
        std::unordered_map<std::string, Files> values;
    };
    static Files find(const Listing& listing, const std::string& lowerName) {
        const auto f = listing.values.find(lowerName);
        return f == listing.values.end() ? Files() : f->second;
    }

    std::mutex mutex_;
    std::map<Key, Listing> listings_;
};

ListingCache& listingCache() {
    static ListingCache cache;
    return cache;
}

// Every file of the key's directory that holds the value `name`. `error`
// gets why the key's folder could not be looked into (0 when it could).
std::vector<Candidate> findValueFiles(int dirFd, const std::string& name, int& error) {
    std::vector<Candidate> found;
    error = 0;
    ListingCache::Files files;
    if (!listingCache().filesOf(dirFd, lowerAsciiText(name), files)) {
        error = errno;
        return found;
    }
    for (const auto& [file, type] : files) {
        struct stat st {};
        if (::fstatat(dirFd, file.c_str(), &st, 0) != 0) {
            if (errno == EACCES) error = errno;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        found.push_back({file, type, st.st_mtim});
    }
    return found;
}

std::vector<Candidate> findValueFiles(int dirFd, const std::string& name) {
    int ignored = 0;
    return findValueFiles(dirFd, name, ignored);
}

bool newer(const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.fileName < b.fileName;
}

enum class ReadResult { Ok, Gone, Failed, OutOfMemory };

// `opened` gets the file's state as it was opened.
ReadResult readWhole(int dirFd, const std::string& file, std::string& out, struct stat& opened) {
    UniqueFd fd(::openat(dirFd, file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? ReadResult::Gone : ReadResult::Failed;
    try {
        std::string data;
        struct stat& st = opened;
        st = {};
        if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return ReadResult::Failed;
            }
            data.append(buf, static_cast<std::size_t>(n));
        }
        out = std::move(data);
        return ReadResult::Ok;
    } catch (const std::bad_alloc&) {
        return ReadResult::OutOfMemory;
    }
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::atomic<bool> writeFailureInstalled{false};
std::mutex writeFailureMutex;
Registry::WriteFailure& installedWriteFailure() {
    static Registry::WriteFailure failure;
    return failure;
}
int installedWriteError = EROFS;

// The error number of an injected failure; 0 when the write is not failed.
int injectedWriteFailure(const std::string& key, const std::string& name) {
    Registry::WriteFailure failure;
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(writeFailureMutex);
        failure = installedWriteFailure();
        error = installedWriteError;
    }
    return failure && failure(key, name) ? error : 0;
}

bool failWith(int error) {
    errno = error;
    return false;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return lowerAscii(c) - 'a' + 10;
}

}  // namespace

std::string Registry::storeDirectory() {
    std::string dir = getEnv("VEXARO_REGISTRY").value_or("");
    if (dir.empty()) dir = kDefaultStore;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

bool Registry::isHive(const std::string& hive) {
    return hive == "HKEY_CLASSES_ROOT" || hive == "HKEY_CURRENT_CONFIG" || hive == "HKEY_CURRENT_USER" ||
           hive == "HKEY_LOCAL_MACHINE" || hive == "HKEY_USERS";
}

bool Registry::keyExists(const std::string& hive, const std::string& key) {
    return openKey(hive, key, false).valid();
}

bool Registry::createKey(const std::string& hive, const std::string& key) {
    return openKey(hive, key, true).valid();
}

namespace {

// The value `name` of the key open at dirFd; `file` and `opened` name the file
// read and its state. `stop`, when given, says where a read that found
// nothing stopped, the key's folder being `keyPath`.
Registry::Status readAt(int dirFd, const std::string& name, Registry::Value& out, std::string& file,
                        struct stat& opened, Registry::Stop* stop = nullptr, const std::string& keyPath = {}) {
    const auto stopped = [&](Registry::Stop::At at, std::string path, int error) {
        if (stop) *stop = Registry::Stop{at, std::move(path), error};
    };
    // Without the lock, the listing is fast but not a snapshot: while a writer
    // renames one file into place and removes another, a listing may show both
    // files, or neither, and the file chosen may vanish before it is opened.
    // Any such doubt is settled by looking again under the shared lock, which
    // keeps writers out.
    KeyLock lock;
    bool locked = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int error = 0;
        std::vector<Candidate> files = findValueFiles(dirFd, name, error);
        if (files.size() != 1 && !locked) {
            locked = true;
            lock.take(dirFd, false);
            files = findValueFiles(dirFd, name, error);
        }
        if (files.empty()) {
            if (error != 0) {
                stopped(Registry::Stop::At::Key, keyPath, error);
            } else {
                stopped(Registry::Stop::At::Value, keyPath, ENOENT);
            }
            return Registry::Status::NotFound;
        }
        const Candidate* best = &files[0];
        for (const Candidate& c : files) {
            if (newer(c, *best)) best = &c;
        }
        std::string data;
        switch (readWhole(dirFd, best->fileName, data, opened)) {
            case ReadResult::Ok:
                out.type = best->type;
                out.data = std::move(data);
                file = best->fileName;
                return Registry::Status::Ok;
            case ReadResult::Gone:
                if (!locked) {
                    locked = true;
                    lock.take(dirFd, false);
                }
                continue;
            case ReadResult::Failed:
                stopped(Registry::Stop::At::Value, keyPath + "/" + best->fileName, errno);
                return Registry::Status::NotFound;
            case ReadResult::OutOfMemory:
                stopped(Registry::Stop::At::Value, keyPath + "/" + best->fileName, ENOMEM);
                return Registry::Status::OutOfMemory;
        }
    }
    // Files that went as they were chosen, every time.
    stopped(Registry::Stop::At::Value, keyPath, ENOENT);
    return Registry::Status::NotFound;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

}  // namespace

Registry::Status Registry::read(const std::string& hive, const std::string& key, const std::string& name,
                                Value& out) {
    Stop ignored;
    return read(hive, key, name, out, ignored);
}

Registry::Status Registry::read(const std::string& hive, const std::string& key, const std::string& name,
                                Value& out, Stop& stop) {
    stop = Stop();
    std::string path;
    UniqueFd dir = openKey(hive, key, false, &stop, &path);
    if (!dir.valid()) return Status::NotFound;
    if (name.empty()) {
        stop = Stop{Stop::At::Value, path, ENOENT};
        return Status::NotFound;
    }
    std::string file;
    struct stat opened {};
    return readAt(dir.get(), name, out, file, opened, &stop, path);
}

Registry::Watch::Watch(std::string hive, std::string key, std::string name)
    : hive_(std::move(hive)), key_(std::move(key)), name_(std::move(name)) {}

Registry::Watch::~Watch() = default;

Registry::Status Registry::Watch::read(Value& out) {
    if (settled_ && dir_.valid()) {
        struct stat dir {};
        struct stat file {};
        // A directory renamed away or emptied has another change time.
        const bool dirSame = ::fstat(dir_.get(), &dir) == 0 && sameTime(dir.st_mtim, dirState_.st_mtim) &&
                             sameTime(dir.st_ctim, dirState_.st_ctim);
        const bool fileSame =
            dirSame && (file_.empty() || (::fstatat(dir_.get(), file_.c_str(), &file, 0) == 0 && sameFile(file, fileState_)));
        if (fileSame) {
            if (status_ == Status::Ok) out = value_;
            return status_;
        }
    }
    // Resolved anew: the path walked, the directory listed, the value read.
    settled_ = false;
    file_.clear();
    value_ = Value();
    // The process's clock, so that a test can let the stamps settle.
    const std::int64_t nowMs = currentClock().wallMillis();
    const struct timespec now {
        static_cast<time_t>(nowMs / 1000), static_cast<long>(nowMs % 1000) * 1000000L
    };
    if (name_.empty()) return status_ = Status::NotFound;
    dir_ = openKey(hive_, key_, false);
    if (!dir_.valid()) return status_ = Status::NotFound;
    if (::fstat(dir_.get(), &dirState_) != 0) return status_ = Status::NotFound;
    struct stat opened {};
    status_ = readAt(dir_.get(), name_, value_, file_, opened);
    if (status_ != Status::Ok) file_.clear();
    fileState_ = opened;
    // What changed within the clock's step of this look may change again
    // under the same times: looked at anew next time.
    settled_ = status_ != Status::OutOfMemory && settledBefore(dirState_.st_mtim, now) &&
               settledBefore(dirState_.st_ctim, now) &&
               (file_.empty() || (settledBefore(opened.st_mtim, now) && settledBefore(opened.st_ctim, now)));
    if (status_ == Status::Ok) out = value_;
    return status_;
}

Registry::Status Registry::readString(const std::string& hive, const std::string& key,
                                      const std::string& name, std::string& out) {
    Value v;
    const Status s = read(hive, key, name, v);
    if (s != Status::Ok) return s;
    if (v.type != Type::String && v.type != Type::ExpandString && v.type != Type::MultiString) {
        return Status::WrongType;
    }
    out = std::move(v.data);
    return Status::Ok;
}

Registry::Status Registry::readDword(const std::string& hive, const std::string& key, const std::string& name,
                                     std::uint32_t& out) {
    Value v;
    const Status s = read(hive, key, name, v);
    if (s != Status::Ok) return s;
    if (v.type != Type::Dword) return Status::WrongType;
    const auto number = parseDword(v.data);
    if (!number) return Status::WrongType;
    out = *number;
    return Status::Ok;
}

bool Registry::write(const std::string& hive, const std::string& key, const std::string& name, Type type,
                     const std::string& data) {
    if (name.empty()) return failWith(EINVAL);
    if (writeFailureInstalled.load(std::memory_order_relaxed)) {
        if (const int error = injectedWriteFailure(key, name)) return failWith(error);
    }
    std::string content = data;
    if (type == Type::Dword) {
        const auto number = parseDword(data);
        if (!number) return failWith(EINVAL);
        content = std::to_string(*number);
    }
    UniqueFd dir = openKey(hive, key, true);
    if (!dir.valid()) return false;
    KeyLock lock(dir.get(), true);
    if (!lock.held()) return false;

    const std::string target = escapeName(name) + suffix(type);
    const std::string temp = kTempPrefix + std::to_string(::getpid());
    const auto createTemp = [&] {
        return ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    };
    UniqueFd file(createTemp());
    if (!file.valid() && errno == EEXIST) {
        // Left by a writer of this pid that died; we hold the lock, so it is stale.
        ::unlinkat(dir.get(), temp.c_str(), 0);
        file.reset(createTemp());
    }
    if (!file.valid()) return false;
    const bool written = writeAll(file.get(), content) && ::fsync(file.get()) == 0;
    if (file.close() != 0 || !written ||
        ::renameat(dir.get(), temp.c_str(), dir.get(), target.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return failWith(error);
    }
    // One value per name: the other spellings and types go, and so do the
    // temporary files of writers that died (every live writer holds the lock).
    for (const Candidate& c : findValueFiles(dir.get(), name)) {
        if (c.fileName != target) ::unlinkat(dir.get(), c.fileName.c_str(), 0);
    }
    for (const std::string& f : listNames(dir.get())) {
        if (f.rfind(kTempPrefix, 0) == 0) ::unlinkat(dir.get(), f.c_str(), 0);
    }
    return syncDirectory(dir.get());
}

bool Registry::writeDword(const std::string& hive, const std::string& key, const std::string& name,
                          std::uint32_t value) {
    return write(hive, key, name, Type::Dword, std::to_string(value));
}

const char* Registry::suffix(Type type) {
    switch (type) {
        case Type::String:
            return ".sz";
        case Type::ExpandString:
            return ".expand_sz";
        case Type::MultiString:
            return ".multi_sz";
        case Type::Dword:
            return ".dword";
        case Type::Binary:
            return ".binary";
    }
    return ".binary";
}

std::string Registry::escapeName(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '%' || c == '/' || c == '\0' || (c == '.' && i == 0)) {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string Registry::unescapeName(const std::string& fileName) {
    std::string out;
    out.reserve(fileName.size());
    for (std::size_t i = 0; i < fileName.size(); ++i) {
        if (fileName[i] == '%' && i + 2 < fileName.size() && isHexDigit(fileName[i + 1]) &&
            isHexDigit(fileName[i + 2])) {
            out += static_cast<char>(hexValue(fileName[i + 1]) * 16 + hexValue(fileName[i + 2]));
            i += 2;
        } else {
            out += fileName[i];
        }
    }
    return out;
}

std::optional<std::uint32_t> Registry::parseDword(const std::string& text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t b = 0, e = text.size();
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    if (b == e) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = b; i < e; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

Registry::ScopedWriteFailure::ScopedWriteFailure(WriteFailure failure, int error) {
    std::lock_guard<std::mutex> guard(writeFailureMutex);
    previousError_ = std::exchange(installedWriteError, error);
    previous_ = std::exchange(installedWriteFailure(), std::move(failure));
    writeFailureInstalled.store(static_cast<bool>(installedWriteFailure()), std::memory_order_relaxed);
}

Registry::ScopedWriteFailure::~ScopedWriteFailure() {
    std::lock_guard<std::mutex> guard(writeFailureMutex);
    installedWriteFailure() = std::move(previous_);
    installedWriteError = previousError_;
    writeFailureInstalled.store(static_cast<bool>(installedWriteFailure()), std::memory_order_relaxed);
}

}  // namespace Vexaro::Platform
