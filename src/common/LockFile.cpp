#include "common/LockFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <system_error>

#include "common/FileOps.h"
#include "platform/FileHandle.h"
#include "platform/ProcessId.h"
#include "platform/Thread.h"
#include "platform/ThreadWait.h"

namespace Vexaro {

// Renews every lock in force in this process, on a thread of its own that
// runs only while some lock is held. Its waits run on the real monotonic
// clock: a lock must be renewed in real time, whatever clock the rest of the
// process runs on. Never destroyed, so that a thread still ending when the
// process exits finds it intact.
class LockKeeper {
  public:
    static LockKeeper& instance() {
        static union Holder {
            LockKeeper keeper;
            Holder() : keeper() {}
            ~Holder() {}
        } holder;
        return holder.keeper;
    }

    void add(LockFile* lock) {
        std::lock_guard<std::mutex> g(mutex_);
        locks_[lock] = Steady::now();
        if (!running_) {
            // The handle is let go at once: the thread ends by itself once no
            // lock is left, and nothing ever waits for it.
            Platform::Thread keeper;
            running_ = keeper.start([this] { return run(); }) == 0;
        }
    }

    // Once this returns, no renewal of lock runs or will run.
    void remove(LockFile* lock) {
        std::lock_guard<std::mutex> g(mutex_);
        locks_.erase(lock);
    }

    void setPeriod(std::chrono::milliseconds period) {
        std::lock_guard<std::mutex> g(mutex_);
        period_ = std::max(period, std::chrono::milliseconds(1));
    }

  private:
    using Steady = std::chrono::steady_clock;
    // The longest nap, so that a lock added with a shorter interval than the
    // others is looked after soon.
    static constexpr std::chrono::milliseconds kLongestNap{1000};

    LockKeeper() = default;
    ~LockKeeper() = default;

    std::uint32_t run() {
        for (;;) {
            std::chrono::milliseconds nap = kLongestNap;
            {
                std::lock_guard<std::mutex> g(mutex_);
                if (locks_.empty()) {
                    running_ = false;
                    return 0;
                }
                const auto now = Steady::now();
                for (auto& [lock, last] : locks_) {
                    const auto every = std::min(period_, lock->renewalInterval());
                    if (now - last >= every) {
                        // A failed renewal is tried again one interval later;
                        // the life leaves room for two more tries.
                        lock->renew();
                        last = now;
                    }
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last + every - now);
                    nap = std::min(nap, std::max(left, std::chrono::milliseconds(1)));
                }
            }
            Platform::waitEvents(-1, 0, nap.count());
        }
    }

    std::mutex mutex_;
    std::map<LockFile*, Steady::time_point> locks_;
    std::chrono::milliseconds period_{10000};
    bool running_ = false;
};

namespace {

// The compact UTC text of the moment, then 10 characters from blank to '}'.
// Drawn from the system's random source, so two objects made in the same
// second (in one process or two) do not share an id.
std::string makeOwnId(const DateTime& made) {
    std::random_device source;
    std::uniform_int_distribution<int> pick(0, 93);
    std::string id = made.toUtcString(true, false);
    for (int i = 0; i < 10; ++i) id += static_cast<char>(32 + pick(source));
    return id;
}

// Lines 5 and 6 as this process writes them; empty when it cannot tell who
// it is, or where its number counts.
std::string ownHolderLine() {
    // Looked up again in a forked child, whose number is its own. 0: unknown.
    static std::atomic<std::uint64_t> start{0};
    static std::atomic<std::uint32_t> startOf{0};
    const std::uint32_t pid = Platform::currentProcessId();
    if (startOf.load(std::memory_order_acquire) != pid) {
        start.store(Platform::processStartTime(pid).value_or(0), std::memory_order_relaxed);
        startOf.store(pid, std::memory_order_release);
    }
    const std::uint64_t mine = start.load(std::memory_order_relaxed);
    const std::string space = Platform::processSpaceId();
    if (mine == 0 || space.empty()) return {};
    return "pid " + std::to_string(pid) + " " + std::to_string(mine) + "\nspace " + space;
}

// The next blank-separated word of rest, taken off its front.
std::string_view nextWord(std::string_view& rest) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

template <typename T>
bool wholeNumber(std::string_view word, T& out) {
    if (word.empty()) return false;
    const auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), out);
    return err == std::errc() && end == word.data() + word.size();
}

// More than a lock file ever holds.
constexpr std::size_t kLockRead = 4096;

std::mutex& breakPauseGuard() {
    static std::mutex m;
    return m;
}

std::function<void()>& breakPauseSlot() {
    static std::function<void()> pause;
    return pause;
}

std::function<void()> breakPause() {
    std::lock_guard<std::mutex> g(breakPauseGuard());
    return breakPauseSlot();
}

// The unusable-lock report and the lock paths it has said, for the process's life.
struct UnusableReports {
    std::mutex mutex;
    LockFile::UnusableReport report;
    std::set<std::string> said;
};

UnusableReports& unusableReports() {
    static UnusableReports reports;
    return reports;
}

// What the system's words would hide: a FIFO reads as "Not supported", a
// socket as "No such device or address".
bool notRegular(int error) { return error == EISDIR || error == ENOTSUP || error == ELOOP || error == ENXIO; }

// Passes with the process's state, not with the lock name.
bool shortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR; }

}  // namespace

std::optional<LockFile::Holder> LockFile::parseHolder(const std::string& line, const std::string& spaceLine) {
    std::string_view rest(line);
    Holder h;
    if (nextWord(rest) != "pid" || !wholeNumber(nextWord(rest), h.pid) ||
        !wholeNumber(nextWord(rest), h.startTime) || h.pid == 0 || !nextWord(rest).empty()) {
        return std::nullopt;
    }
    if (spaceLine.empty()) return h;
    rest = spaceLine;
    if (nextWord(rest) != "space") return std::nullopt;
    h.space = std::string(nextWord(rest));
    if (h.space.empty() || !nextWord(rest).empty()) return std::nullopt;
    return h;
}

bool LockFile::holderGone(const std::optional<Holder>& holder) {
    // Only a process whose numbers this process sees can be looked for; any
    // doubt keeps the lock for its life. A writer that did not say its space
    // is taken as one of this host, unless this process cannot tell its own.
    const std::string own = Platform::processSpaceId();
    if (!holder || own.empty() || (!holder->space.empty() && holder->space != own)) return false;
    const std::optional<std::uint64_t> start = Platform::processStartTime(holder->pid);
    return !start || *start != holder->startTime;
}

LockFile::LockFile(const std::string& path) : path(path) {
    ownId = makeOwnId(created);
    targetExisted_ = FileOps::exists(path);
    seeLock();
}

LockFile::~LockFile() {
    // The lock file stays on disk: a lock never released expires by itself.
    LockKeeper::instance().remove(this);
    target.close();
}

void LockFile::seeLock() {
    Content c;
    int error = 0;
    const Found found = readContent(lockPath(), c, &error);
    present = found != Found::None;
    opaque_ = found == Found::Opaque;
    opaqueError_ = opaque_ ? error : 0;
    if (found == Found::Read) adopt(c);
}

LockFile::Found LockFile::readContent(const std::string& file, Content& out, int* error) {
    // Never through a link, and never waiting on a FIFO put in its place.
    Platform::FileHandle in;
    Platform::FileHandle::OpenFlags flags;
    flags.regularOnly = true;
    if (const int err = in.open(file, flags); err != 0) {
        if (error != nullptr) *error = err;
        return err == ENOENT ? Found::None : Found::Opaque;
    }
    std::string text(kLockRead, '\0');
    std::size_t got = 0;
    for (std::size_t n = 1; n > 0 && got < text.size(); got += n) {
        if (const int err = in.read(text.data() + got, text.size() - got, n); err != 0) {
            if (error != nullptr) *error = err;
            return Found::Opaque;
        }
    }
    text.resize(got);
    parseText(text, out);
    return Found::Read;
}

void LockFile::parseText(const std::string& text, Content& out) {
    // A missing line reads as empty: an empty or cut-off lock is long expired,
    // and one of four lines names no process.
    std::string lines[6];
    std::size_t from = 0;
    for (auto& line : lines) {
        if (from >= text.size()) break;
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        line = text.substr(from, end - from);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        from = end + 1;
    }
    out.created = DateTime(lines[0]);
    out.expires = DateTime(lines[1]);
    out.ownerId = lines[2];
    out.holdsTarget = lines[3] == "original";
    out.holder = parseHolder(lines[4], lines[5]);
}

bool LockFile::writtenByGoneWriter(const std::string& text) {
    // All six lines, each ended: a writer that is cut short while it writes
    // them may have left a number that names no process yet.
    if (std::count(text.begin(), text.end(), '\n') < 6) return false;
    Content c;
    parseText(text, c);
    return c.holder && !c.holder->space.empty() && holderGone(c.holder);
}

std::string LockFile::contentText(const DateTime& until) const {
    std::string text = created.toUtcString(true, false) + "\n" + until.toUtcString(true, false) + "\n" + ownId +
                       "\n" + (holdsTarget ? "original" : "missing") + "\n";
    if (const std::string holder = ownHolderLine(); !holder.empty()) text += holder + "\n";
    return text;
}

void LockFile::adopt(const Content& c) {
    std::lock_guard<std::mutex> g(guard_);
    created = c.created;
    expires = c.expires;
    ownerId = c.ownerId;
    holdsTarget = c.holdsTarget;
    holder_ = c.holder;
}

bool LockFile::lock(const TimeSpan& timeout, bool holdTarget) {
    lostRace_ = false;
    if (present) return false;
    const DateTime now;
    {
        std::lock_guard<std::mutex> g(guard_);
        created = now;
        expires = now + timeout;
        holdsTarget = holdTarget;
        life = timeout;
    }
    const int err = Platform::DurableFile::createExclusive(lockPath(), contentText(expires), held_);
    if (err == EEXIST) {
        // Another writer got there first: from now on its lock is the one present.
        lostRace_ = true;
        seeLock();
        return false;
    }
    if (err != 0) return false;
    // Holding the file open changes nothing on disk: a missing file is not
    // created, so a writer killed now leaves no empty file where there was none.
    if (holdTarget && FileOps::exists(path) && !target.open(path, BasicFile::MODE_READ_UPDATE)) {
        Platform::DurableFile::removeHeld(lockPath(), held_);
        held_.reset();
        return false;
    }
    {
        std::lock_guard<std::mutex> g(guard_);
        ownerId = ownId;
        present = true;
    }
    LockKeeper::instance().add(this);
    return true;
}

bool LockFile::unlock() {
    if (!present) return true;
    if (ownerId != ownId) return breakExpired();
    LockKeeper::instance().remove(this);
    target.close();
    // Remove the lock file only while it is still ours: a program that judges
    // locks by their lines alone may have broken it after a long stall, and the
    // file there is then its own. The flock goes after the name.
    Platform::DurableFile::removeHeld(lockPath(), held_);
    held_.reset();
    std::lock_guard<std::mutex> g(guard_);
    present = false;
    return true;
}

bool LockFile::breakExpired() {
    // A lock this object could not read may be a live writer's: whoever
    // cannot judge it leaves it alone.
    if (opaque_) {
        reportUnusable(opaqueError_);
        return false;
    }
    const DateTime now;
    if (now < expires && !holderGone(holder_)) return false;
    // A few rounds: the name may pass to a newer lock between the look and
    // the removal, which is then judged in turn.
    for (int round = 0; round < 3; ++round) {
        Platform::DurableFile::Claim claimed;
        const int err = Platform::DurableFile::claim(lockPath(), claimed);
        if (err == ENOENT) {
            present = false;
            return true;
        }
        // EWOULDBLOCK: its writer, alive on this host, holds it (or another
        // breaker is looking at it right now). Any other failure: the name
        // cannot be judged (not a regular file by now, or no descriptor left).
        if (err != 0) {
            if (err != EWOULDBLOCK) reportUnusable(err);
            return false;
        }
        Content again;
        parseText(claimed.content, again);
        adopt(again);
        // A free flock alone proves nothing: a program that writes only the
        // four lines holds none, and a writer of this program whose object
        // went away without releasing leaves its lock to expire. Where the
        // file system has no flock, breakers are not one at a time: only the
        // expiry counts there.
        if (now < expires && !(claimed.locked && holderGone(holder_))) return false;
        if (const auto pause = breakPause()) pause();
        const int removed = Platform::DurableFile::removeClaimed(lockPath(), claimed);
        if (removed == ESTALE) continue;
        if (removed != 0 && removed != ENOENT) return false;
        present = false;
        // The writer whose lock went stale may have been killed while it
        // renewed it: what it left beside the lock's name goes too, at once
        // when its record names a writer that is gone.
        Platform::DurableFile::removeLeftovers(lockPath(), life.getSeconds(), writtenByGoneWriter);
        return true;
    }
    return false;
}

bool LockFile::ownedOnDisk() const {
    Content c;
    return readContent(lockPath(), c) == Found::Read && c.ownerId == ownId;
}

bool LockFile::stillOwned() const {
    std::lock_guard<std::mutex> g(guard_);
    return present && ownerId == ownId && ownedOnDisk();
}

bool LockFile::renew() {
    std::lock_guard<std::mutex> g(guard_);
    if (!present || ownerId != ownId || !ownedOnDisk()) return false;
    const DateTime until = DateTime() + life;
    if (Platform::DurableFile::replaceAtomically(lockPath(), contentText(until), held_) != 0) return false;
    expires = until;
    return true;
}

std::string LockFile::getOwnerId() const {
    std::lock_guard<std::mutex> g(guard_);
    return ownerId;
}

DateTime LockFile::getCreated() const {
    std::lock_guard<std::mutex> g(guard_);
    return created;
}

DateTime LockFile::getExpires() const {
    std::lock_guard<std::mutex> g(guard_);
    return expires;
}

std::chrono::milliseconds LockFile::renewalInterval() const {
    const std::int64_t third = static_cast<std::int64_t>(life.getSeconds()) * 1000 / 3;
    return std::chrono::milliseconds(std::max<std::int64_t>(third, 1000));
}

void LockFile::setRenewalPeriod(std::chrono::milliseconds period) { LockKeeper::instance().setPeriod(period); }

void LockFile::setBreakPause(std::function<void()> pause) {
    std::lock_guard<std::mutex> g(breakPauseGuard());
    breakPauseSlot() = std::move(pause);
}

void LockFile::setUnusableReport(UnusableReport report) {
    UnusableReports& r = unusableReports();
    std::lock_guard<std::mutex> g(r.mutex);
    r.report = std::move(report);
}

void LockFile::reportUnusable(int error) const {
    if (error == 0 || shortage(error)) return;
    const std::string name = lockPath();
    UnusableReports& r = unusableReports();
    UnusableReport report;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        // Taken before it is said, so that of two writers only one says it.
        if (!r.report || !r.said.insert(name).second) return;
        report = r.report;
    }
    // Said outside the guard: saying it may write files, and so take locks.
    if (report(name, notRegular(error) ? "not a regular file" : std::generic_category().message(error)))
        return;
    std::lock_guard<std::mutex> g(r.mutex);
    r.said.erase(name);
}

}  // namespace Vexaro
