#pragma once

#include "platform/ThreadId.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Vexaro::Platform {

// A machine-wide mutex by name: flock(LOCK_EX | LOCK_NB) on
// <runtimeDir()>/lock/<file-safe name>.lock through a descriptor of its own,
// in a folder RuntimeTree::folder finds fit (RuntimeTree::USE).
// Taking it never waits: it fails at once while any other holder has the name,
// another object in this process included. The kernel frees the name when
// the holding process dies, however it dies.
//
// Recursive for the thread that took it; only that thread releases it. The
// descriptor is kept open between holds; the destructor closes it whoever
// calls it, so the name is free again when the object goes, even after its
// holder thread has ended.
//
// Lock files stay in place: removing one while another process may have it
// open would let two holders in. When one is removed all the same (a cleaner
// of the runtime directory), a kept descriptor locks a file nobody else can
// open any more: so a take confirms, at most once a second (by the process's
// clock), that the lock path still names the kept file, and opens the path
// anew when it does not.
class NamedMutex {
public:
    // How often a take confirms that the lock path still names the kept file.
    static constexpr std::int64_t PATH_CHECK_MILLIS = 1000;
    // Bytes of the shared page (see sharedPage()).
    static constexpr std::size_t PAGE_BYTES = 4096;

    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // The name as given, and the file name used for it (see fileName()).
    const std::string& name() const { return name_; }

    // Takes the mutex, or a further level when the calling thread holds it.
    // False at once when anybody else holds it or it cannot be opened (an
    // empty name never can); lastError() then tells why (EWOULDBLOCK: held).
    bool tryLock();
    // Gives up one level. False, and nothing changes, when the calling thread
    // does not hold it.
    bool unlock();

    // PAGE_BYTES of memory shared by every holder of the name on the machine
    // (the start of the lock file, mapped), all zero until a holder writes:
    // for what the holders must tell each other. Read and write it only while
    // holding the mutex, and expect anything there (a holder may have died
    // half-way through a change). Null when not held or it cannot be mapped;
    // a later take may give another address. The page's block is reserved
    // before it is mapped (a full file system would otherwise answer the
    // first write into it with SIGBUS); a page that could not be had is
    // tried again at most once every PATH_CHECK_MILLIS.
    void* sharedPage();
    // Why the page could not be had (ENOSPC: no block for it), 0 once it is
    // mapped or before it was asked for.
    int pageError() const { return pageError_.load(); }

    // For tests: while one lives, reserving a page's block fails with the
    // error (ENOSPC: a full file system).
    class ScopedReservationFault {
    public:
        explicit ScopedReservationFault(int error);
        ~ScopedReservationFault();
        ScopedReservationFault(const ScopedReservationFault&) = delete;
        ScopedReservationFault& operator=(const ScopedReservationFault&) = delete;

    private:
        int previous_;
    };

    bool held() const { return depth_.load() > 0; }
    unsigned depth() const { return depth_.load(); }
    // The holder thread, 0 when free.
    ThreadId owner() const { return owner_.load(); }
    int lastError() const { return lastError_.load(); }

    // "/" and "\" (and NUL) become "_"; a result too long for a file name is
    // cut and given a hash of the whole name, so distinct names stay distinct.
    // Empty for an empty name.
    static std::string fileName(const std::string& name);

private:
    // All with m_ held. 0 or an errno.
    int openFile();
    void closeFile();
    int lockFd();
    // The lock path still names the open file.
    bool pathNamesFile() const;
    // Reserves and maps the page: 0 or an errno value.
    int mapPage();

    const std::string name_;
    mutable std::mutex m_;
    int fd_ = -1;  // guarded by m_; open from the first try until destruction
    std::string path_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::int64_t checkedAt_ = 0;  // monotonic milliseconds
    void* page_ = nullptr;
    std::int64_t pageTriedAt_ = 0;  // monotonic milliseconds of a failed try
    std::atomic<int> pageError_{0};
    std::atomic<unsigned> depth_{0};
    std::atomic<ThreadId> owner_{0};
    std::atomic<int> lastError_{0};
};

}  // namespace Vexaro::Platform
