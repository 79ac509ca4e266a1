#pragma once

#include "platform/NamedMutex.h"
#include "platform/ThreadId.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Vexaro {

// The service's one lock class, in two flavours chosen at construction.
//
// Unnamed: a recursive in-process lock; enforce() waits until it is free.
// Safe to share between threads; only the holder thread may relax it.
//
// Named: a machine-wide mutex (Platform::NamedMutex); enforce() never waits:
// it fails at once while any other holder has the name, another object of
// the same name in this process included. A named object is used by one
// thread at a time (callers that share one serialize it themselves): further
// levels are counted without a thread check, and only the thread that took
// the mutex can release it (relax() by another thread answers false). The
// mutex (and its lock file's descriptor) is kept from the first enforce until
// the object goes or takes another name: a lock taken for every log line must
// not open its file each time. When the object goes, the name is free again,
// whoever holds it.
//
// No operation throws.
class Monopoly {
public:
    Monopoly();
    explicit Monopoly(const std::string& name);
    virtual ~Monopoly();
    Monopoly(const Monopoly&) = delete;
    Monopoly& operator=(const Monopoly&) = delete;

    // Only while free (depth 0); "/" and "\" become "_". An
    // empty name is accepted and makes a lock that never enforces.
    bool setName(const std::string& name);

    // The pause between two tries of a timed enforce, unless its Wait says otherwise.
    static constexpr std::int64_t POLL_MS = 10;

    // How a timed enforce waits. Its time is measured on the process's
    // monotonic clock, so sleeps that run long (a busy machine) do not
    // lengthen it.
    struct Wait {
        // How long it may wait in all; the last try is made when it is up.
        std::int64_t limitMs = 0;
        // The pause between two tries, cut to what is left of the limit.
        std::int64_t pollMs = POLL_MS;
        // Asked between two tries: true ends the wait at once.
        std::function<bool()> giveUp;
    };
    // How a timed enforce ended.
    enum class Outcome {
        Held,
        // Another holder kept it for the whole limit.
        TimedOut,
        // Named: its lock file cannot be opened (lastError() says why). No
        // holder would ever let that go, so there was no wait.
        CannotOpen,
        GivenUp,
        // Unnamed: the lock is being destroyed.
        Closing,
    };

    // Unnamed: waits, then true. Named: true at once or false at once.
    bool enforce();
    // 0: enforce(). Otherwise enforceWithin({timeoutMs}) == Outcome::Held.
    bool enforce(std::uint64_t timeoutMs);
    // Tries (enforce() when named, tryEnforce() when unnamed) until the lock
    // is had or wait.limitMs has passed, pausing between tries. The one way
    // the service waits for a lock with a limit. The pauses are
    // interruptible (Platform::ThreadTerminated).
    Outcome enforceWithin(const Wait& wait);
    // Unnamed only: takes the lock if it is free now. *closing (when given)
    // becomes true while the lock is being destroyed.
    bool tryEnforce(bool* closing);
    // Gives up one level. True at depth 0 (nothing to do); false when the
    // calling thread may not release it (not the holder).
    bool relax();

    // Named and held: the page that every holder of the name on the machine
    // shares (Platform::NamedMutex::sharedPage); otherwise null.
    void* sharedPage();
    // Named: why the last sharedPage() has none (Platform::NamedMutex::
    // pageError); 0 otherwise.
    int sharedPageError() const;

    // Named: why the last failed enforce() failed, an errno value
    // (EWOULDBLOCK: another holder has the name; anything else: the lock
    // file cannot be opened); 0 before any failure.
    int lastError() const;

    bool isNamed() const { return named_; }
    // The mutex name (after "/" and "\" became "_"); empty when unnamed.
    const std::string& getName() const { return mutexName_; }
    std::uint32_t getDepth() const { return depth_.load(); }

private:
    bool enforceNamed();

    std::recursive_mutex section_;
    std::unique_ptr<Platform::NamedMutex> mutex_;  // named: made at the first enforce, then kept
    bool named_ = false;
    std::atomic<std::uint32_t> depth_{0};
    std::string mutexName_;
    std::atomic<bool> closing_{false};
    std::atomic<Platform::ThreadId> owner_{0};
    std::atomic<int> pollers_{0};  // threads inside the timed enforce
};

}  // namespace Vexaro
