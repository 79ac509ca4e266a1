#include "platform/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/Environment.h"

namespace Vexaro::Platform {

namespace {

constexpr const char* kDefaultStore = "/var/lib/vexaro/registry";
constexpr const char* kLockName = ".lock";
constexpr const char* kTempPrefix = ".tmp-";

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded (a write error may show only here).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

// Held for the life of the object; released by closing the descriptor.
class KeyLock {
  public:
    // exclusive: writers (creates the lock file); shared: readers that found
    // several files of one name and must not look while a writer tidies up.
    KeyLock() = default;
    KeyLock(int dirFd, bool exclusive) { take(dirFd, exclusive); }
    void take(int dirFd, bool exclusive) {
        const int flags = exclusive ? (O_RDWR | O_CREAT) : O_RDONLY;
        Fd fd(::openat(dirFd, kLockName, flags | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd.valid()) return;
        int rc;
        do {
            rc = ::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) fd_ = std::move(fd);
    }
    bool held() const { return fd_.valid(); }

  private:
    Fd fd_;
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

Fd openDirectoryAt(int dirFd, const std::string& name) {
    return Fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool syncDirectory(int dirFd) { return ::fsync(dirFd) == 0 || errno == EINVAL; }

// The subdirectory of dirFd that stands for the key part `part`: its own
// spelling first, else one that matches without regard to case (the first in
// byte order when several do), else a new one when `create`.
Fd openKeyPart(int dirFd, const std::string& part, bool create) {
    const std::string escaped = Registry::escapeName(part);
    if (isDirectoryAt(dirFd, escaped.c_str())) return openDirectoryAt(dirFd, escaped);
    std::string found;
    for (const std::string& name : listNames(dirFd)) {
        if (name[0] == '.') continue;
        if (!equalsIgnoreCase(Registry::unescapeName(name), part)) continue;
        if (!isDirectoryAt(dirFd, name.c_str())) continue;
        if (found.empty() || name < found) found = name;
    }
    if (!found.empty()) return openDirectoryAt(dirFd, found);
    if (!create) return Fd();
    if (::mkdirat(dirFd, escaped.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
    syncDirectory(dirFd);
    return openDirectoryAt(dirFd, escaped);
}

bool makeStoreDirectory(const std::string& path) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The key's directory, opened; invalid when the hive is unknown or the key is
// missing (and not to be created).
Fd openKey(const std::string& hive, const std::string& key, bool create) {
    if (!Registry::isHive(hive)) return Fd();
    const std::string store = Registry::storeDirectory();
    if (create && !makeStoreDirectory(store)) return Fd();
    Fd dir(::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return Fd();
    std::vector<std::string> parts = splitKey(key);
    parts.insert(parts.begin(), hive);
    for (const std::string& part : parts) {
        Fd next = openKeyPart(dir.get(), part, create);
        if (!next.valid()) return Fd();
        dir = std::move(next);
    }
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

// Every file of the key's directory that holds the value `name`.
std::vector<Candidate> findValueFiles(int dirFd, const std::string& name) {
    std::vector<Candidate> found;
    for (const std::string& file : listNames(dirFd)) {
        if (file[0] == '.') continue;
        const std::size_t dot = file.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        const auto type = typeOfSuffix(file.substr(dot));
        if (!type) continue;
        if (!equalsIgnoreCase(Registry::unescapeName(file.substr(0, dot)), name)) continue;
        struct stat st {};
        if (::fstatat(dirFd, file.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({file, *type, st.st_mtim});
    }
    return found;
}

bool newer(const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.fileName < b.fileName;
}

enum class ReadResult { Ok, Gone, Failed, OutOfMemory };

ReadResult readWhole(int dirFd, const std::string& file, std::string& out) {
    Fd fd(::openat(dirFd, file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? ReadResult::Gone : ReadResult::Failed;
    try {
        std::string data;
        struct stat st {};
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

Registry::Status Registry::read(const std::string& hive, const std::string& key, const std::string& name,
                                Value& out) {
    if (name.empty()) return Status::NotFound;
    Fd dir = openKey(hive, key, false);
    if (!dir.valid()) return Status::NotFound;
    // Without the lock, the listing is fast but not a snapshot: while a writer
    // renames one file into place and removes another, a listing may show both
    // files, or neither, and the file chosen may vanish before it is opened.
    // Any such doubt is settled by looking again under the shared lock, which
    // keeps writers out.
    KeyLock lock;
    bool locked = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<Candidate> files = findValueFiles(dir.get(), name);
        if (files.size() != 1 && !locked) {
            locked = true;
            lock.take(dir.get(), false);
            files = findValueFiles(dir.get(), name);
        }
        if (files.empty()) return Status::NotFound;
        const Candidate* best = &files[0];
        for (const Candidate& c : files) {
            if (newer(c, *best)) best = &c;
        }
        std::string data;
        switch (readWhole(dir.get(), best->fileName, data)) {
            case ReadResult::Ok:
                out.type = best->type;
                out.data = std::move(data);
                return Status::Ok;
            case ReadResult::Gone:
                if (!locked) {
                    locked = true;
                    lock.take(dir.get(), false);
                }
                continue;
            case ReadResult::Failed:
                return Status::NotFound;
            case ReadResult::OutOfMemory:
                return Status::OutOfMemory;
        }
    }
    return Status::NotFound;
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
    if (name.empty()) return false;
    std::string content = data;
    if (type == Type::Dword) {
        const auto number = parseDword(data);
        if (!number) return false;
        content = std::to_string(*number);
    }
    Fd dir = openKey(hive, key, true);
    if (!dir.valid()) return false;
    KeyLock lock(dir.get(), true);
    if (!lock.held()) return false;

    const std::string target = escapeName(name) + suffix(type);
    const std::string temp = kTempPrefix + std::to_string(::getpid());
    Fd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.valid() && errno == EEXIST) {
        // Left by a writer of this pid that died; we hold the lock, so it is stale.
        ::unlinkat(dir.get(), temp.c_str(), 0);
        file =
            Fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    }
    if (!file.valid()) return false;
    const bool written = writeAll(file.get(), content) && ::fsync(file.get()) == 0;
    if (!file.close() || !written || ::renameat(dir.get(), temp.c_str(), dir.get(), target.c_str()) != 0) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return false;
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

}  // namespace Vexaro::Platform
