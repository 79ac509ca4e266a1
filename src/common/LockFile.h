#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/BasicFile.h"
#include "common/DateTime.h"
#include "common/TimeSpan.h"
#include "platform/DurableFile.h"

namespace Vexaro {

// An advisory lock on disk that keeps two writers of one file apart across
// threads and processes: "<path>.lock", LF-ended lines
//   1 when the lock was taken   (compact UTC text, "20261210T071540Z")
//   2 when it expires           (same form)
//   3 the owner id
//   4 "original" when the owner holds the protected file open, else "missing"
//   5 "pid <pid> <start time>": the process that wrote it
//     (Platform::processStartTime); left out when this process cannot tell
//   6 "space <process space>" (Platform::processSpaceId): which host and pid
//     namespace line 5 counts in; a lock without it counts as this host's
// A writer may take the lock only when no lock file is present, or the
// present one has expired; an expired lock of another owner is broken. So is
// an unexpired one whose line 5 names a process that is gone (no process of
// that number, or one started at another time) in this process's own space:
// a writer killed mid-write does not block its file for a whole lock life. A
// lock without line 5, or with line 6 of another space, waits for its expiry.
//
// The lock file appears complete or not at all, and of two writers racing
// for it exactly one gets it. While a lock is held, a process-wide keeper
// renews line 2 well before it expires, so a live writer's lock never looks
// stale to a peer however long the write takes; a killed writer's lock
// expires within one life.
//
// The writer holds an exclusive flock on its lock file for the lock's life,
// and a lock is broken only by whoever gets that flock, removing the name
// only while it still names the file locked: a lock whose flock a process of
// this host holds is never broken, expired or not, and of several breakers
// one at a time looks and removes. A lock without a flock (written by a
// program that only writes the four lines) is judged by its lines alone.
//
// A lock file is opened as a regular file only, following no link and never
// waiting. One that cannot be opened or read so (no descriptor left, no
// permission, a FIFO or anything else in its place) counts as present and
// is never broken: whoever cannot read it cannot judge it. A lock name that
// refuses writers for good so (anything but a shortage of descriptors or
// memory) is said once per path for the process's life, through the report
// that setUnusableReport installs.
//
// A LockFile belongs to one thread at a time; the keeper's renewals are
// serialised with it internally.
class LockFile {
  public:
    explicit LockFile(const std::string& path);
    virtual ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // A lock file is present (read at construction, or written by this object).
    bool isLocked() const { return present; }
    // The protected file existed when this object was made.
    bool targetExisted() const { return targetExisted_; }

    // Takes the lock for timeout, holding the protected file open when asked
    // (an existing file is opened without being changed; a missing one is not
    // created). False when a lock is present, when another writer's lock file
    // appeared first (lostRace() then tells so; this object then sees that
    // lock as present), or on a file-system failure.
    bool lock(const TimeSpan& timeout, bool holdTarget);
    // Releases this object's lock, or breaks another owner's expired one (or
    // one whose writer is gone) after reading it again under its flock (a lock
    // renewed or replaced meanwhile is left alone), and then removes the
    // "<lock>.<hex>" files that writers killed while renewing a lock left:
    // at once when their whole record names a writer that is gone, else once
    // older than one lock life. True when no lock of another owner remains.
    bool unlock();

    // The last lock() failed because another writer's lock file appeared first.
    bool lostRace() const { return lostRace_; }
    // This object's lock is in force and the lock file on disk still names
    // this object as its owner (no other writer broke it).
    bool stillOwned() const;
    // Moves the expiry of this object's lock to now + its life, replacing the
    // lock file in one step. False when the lock is not in force or no longer
    // ours. The keeper calls it; callers need not.
    bool renew();

    const std::string& getOwnId() const { return ownId; }
    std::string getOwnerId() const;
    DateTime getCreated() const;
    DateTime getExpires() const;
    std::string lockPath() const { return path + ".lock"; }

    // The longest wait between two renewals of a lock (it is renewed at the
    // latest after a third of its life). Tests shorten it to see the keeper work.
    static void setRenewalPeriod(std::chrono::milliseconds period);
    // Called by a breaker once it has judged a lock breakable and before it
    // removes it: tests put other writers' steps there. Empty: none.
    static void setBreakPause(std::function<void()> pause);
    // Who says that a lock name cannot be used (its path, and why: "not a
    // regular file" or the system's text); true when it was said. The lock
    // layer has no logger of its own: the process's owner installs one
    // (empty: nobody, and nothing counts as said).
    using UnusableReport = std::function<bool(const std::string& lockPath, const std::string& cause)>;
    static void setUnusableReport(UnusableReport report);

  private:
    // Lines 5 and 6 of a lock file.
    struct Holder {
        std::uint32_t pid = 0;
        std::uint64_t startTime = 0;
        std::string space;
    };
    struct Content {
        DateTime created;
        DateTime expires;
        std::string ownerId;
        bool holdsTarget = false;
        std::optional<Holder> holder;
    };
    // What a look at a lock file's name found: none, a lock read, or one that
    // cannot be read as a regular file.
    enum class Found { None, Read, Opaque };

    // The process that wrote a lock is known to be gone.
    static bool holderGone(const std::optional<Holder>& holder);
    static std::optional<Holder> parseHolder(const std::string& line, const std::string& spaceLine);

    static Found readContent(const std::string& file, Content& out, int* error = nullptr);
    // Says, once per lock path, why the lock name cannot be used (error: the
    // errno of its open or read); a passing shortage is not said.
    void reportUnusable(int error) const;
    static void parseText(const std::string& text, Content& out);
    // A lock's text, complete with its record, whose writer is gone.
    static bool writtenByGoneWriter(const std::string& text);
    // Reads the lock present into this object.
    void seeLock();
    std::string contentText(const DateTime& until) const;
    void adopt(const Content& c);
    bool breakExpired();
    // The lock file on disk names this object as its owner.
    bool ownedOnDisk() const;

    friend class LockKeeper;
    std::chrono::milliseconds renewalInterval() const;

    BasicFile target;
    std::string path;
    DateTime created;
    DateTime expires;
    std::string ownerId;
    std::string ownId;
    bool present = false;
    // The lock present could not be read: this object never breaks it.
    bool opaque_ = false;
    // Why it could not be read (an errno).
    int opaqueError_ = 0;
    bool targetExisted_ = false;
    bool holdsTarget = false;
    // Line 5 of the lock present, when it has one.
    std::optional<Holder> holder_;
    // This object's lock file, under its flock while the lock is in force.
    Platform::UniqueFd held_;

    TimeSpan life{30};
    bool lostRace_ = false;
    // Guards the fields renew() changes on the keeper's thread.
    mutable std::mutex guard_;
};

}  // namespace Vexaro
