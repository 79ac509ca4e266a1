#include "platform/NamedMutex.h"

#include "platform/Clock.h"
#include "platform/RuntimeTree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace Vexaro::Platform {

namespace {

constexpr std::size_t kMaxFileName = 255;  // NAME_MAX of the common file systems
constexpr char kSuffix[] = ".lock";

// Set by ScopedReservationFault.
std::atomic<int> reservationFault{0};

std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::string NamedMutex::fileName(const std::string& name) {
    if (name.empty()) return {};
    std::string safe = name;
    for (char& c : safe) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    if (safe.size() + sizeof kSuffix - 1 > kMaxFileName) {
        char hash[18];
        std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(fnv1a(safe)));
        safe = safe.substr(0, 200) + hash;
    }
    return safe + kSuffix;
}

NamedMutex::NamedMutex(const std::string& name) : name_(name) {}

NamedMutex::~NamedMutex() {
    std::lock_guard lk(m_);
    closeFile();  // frees the name, whoever held it
}

int NamedMutex::openFile() {
    const std::string file = fileName(name_);
    if (file.empty()) return EINVAL;
    const RuntimeTree::Place place = RuntimeTree::folder(RuntimeTree::Folder::Lock, RuntimeTree::USE);
    if (!place.usable()) return place.check.error;
    path_ = place.path + "/" + file;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return errno;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int err = errno;
        closeFile();
        return err;
    }
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);
    checkedAt_ = currentClock().monotonicMillis();
    return 0;
}

void NamedMutex::closeFile() {
    if (page_ != nullptr) ::munmap(page_, PAGE_BYTES);
    page_ = nullptr;
    pageError_ = 0;  // another file: its page is tried at once
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int NamedMutex::lockFd() {
    int r;
    do {
        r = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

bool NamedMutex::pathNamesFile() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device_ &&
           static_cast<std::uint64_t>(st.st_ino) == inode_;
}

bool NamedMutex::tryLock() {
    const ThreadId me = currentThreadId();
    std::lock_guard lk(m_);
    if (depth_.load() > 0) {
        if (owner_.load() != me) {
            lastError_ = EWOULDBLOCK;
            return false;
        }
        ++depth_;
        return true;
    }
    // The descriptor stays open between holds: log writes take the mutex for
    // every line, and opening the file each time costs more than the write.
    if (fd_ < 0) {
        if (const int err = openFile(); err != 0) {
            lastError_ = err;
            return false;
        }
    }
    if (const int err = lockFd(); err != 0) {
        lastError_ = err;
        return false;
    }
    const std::int64_t now = currentClock().monotonicMillis();
    if (now - checkedAt_ >= PATH_CHECK_MILLIS || now < checkedAt_) {
        checkedAt_ = now;
        if (!pathNamesFile()) {
            // Nobody else can reach the kept file: the lock is the path's.
            closeFile();
            int err = openFile();
            if (err == 0) err = lockFd();
            if (err != 0) {
                lastError_ = err;
                return false;
            }
        }
    }
    owner_ = me;
    depth_ = 1;
    return true;
}

bool NamedMutex::unlock() {
    std::lock_guard lk(m_);
    if (depth_.load() == 0 || owner_.load() != currentThreadId()) return false;
    if (--depth_ > 0) return true;
    owner_ = 0;
    ::flock(fd_, LOCK_UN);
    return true;
}

void* NamedMutex::sharedPage() {
    std::lock_guard lk(m_);
    if (depth_.load() == 0 || fd_ < 0) return nullptr;
    if (page_ == nullptr) {
        // Not at every take while the file system stays full: a log line
        // takes the mutex each time.
        const std::int64_t now = currentClock().monotonicMillis();
        if (pageError_.load() != 0 && now - pageTriedAt_ < PATH_CHECK_MILLIS && now >= pageTriedAt_) return nullptr;
        pageTriedAt_ = now;
        pageError_ = mapPage();
    }
    return page_;
}

int NamedMutex::mapPage() {
    // The block first: a page mapped over a hole (a file only sized, as
    // ftruncate does) gets its block at the first write, and where none is
    // left the kernel answers that write with SIGBUS. Only ever grown:
    // another holder may have mapped it already.
    int err = reservationFault.load();
    if (err == 0) {
        do {
            err = ::posix_fallocate(fd_, 0, static_cast<off_t>(PAGE_BYTES));
        } while (err == EINTR);
    }
    if (err != 0) return err;
    void* p = ::mmap(nullptr, PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return errno;
    page_ = p;
    return 0;
}

NamedMutex::ScopedReservationFault::ScopedReservationFault(int error) : previous_(reservationFault.exchange(error)) {}

NamedMutex::ScopedReservationFault::~ScopedReservationFault() { reservationFault.store(previous_); }

}  // namespace Vexaro::Platform
