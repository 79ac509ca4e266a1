#include "common/LockFile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <random>
#include <string_view>

#include "common/FileOps.h"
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

// Lines 5 and 6 as this process writes them; empty when it cannot tell who it is.
const std::string& ownHolderLine() {
    static const std::string line = [] {
        const std::uint32_t pid = Platform::currentProcessId();
        const std::optional<std::uint64_t> start = Platform::processStartTime(pid);
        const std::string& space = Platform::processSpaceId();
        if (!start || space.empty()) return std::string();
        return "pid " + std::to_string(pid) + " " + std::to_string(*start) + "\nspace " + space;
    }();
    return line;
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
    // is taken as one of this host.
    if (!holder || (!holder->space.empty() && holder->space != Platform::processSpaceId())) return false;
    const std::optional<std::uint64_t> start = Platform::processStartTime(holder->pid);
    return !start || *start != holder->startTime;
}

LockFile::LockFile(const std::string& path) : path(path) {
    ownId = makeOwnId(created);
    targetExisted_ = FileOps::exists(path);
    // An unreadable lock file counts as present, expiring at this moment.
    Content c;
    c.created = created;
    c.expires = created;
    present = readContent(lockPath(), c);
    if (present) adopt(c);
}

LockFile::~LockFile() {
    // The lock file stays on disk: a lock never released expires by itself.
    LockKeeper::instance().remove(this);
    target.close();
}

bool LockFile::readContent(const std::string& file, Content& out) {
    if (!FileOps::exists(file)) return false;
    BasicFile in;
    if (!in.open(file, BasicFile::MODE_READ)) return true;
    out.readable = true;
    // A missing line reads as empty: an empty or cut-off lock is long expired,
    // and one of four lines names no process.
    std::string lines[6];
    for (auto& line : lines) {
        line = in.readLine();
        if (line.empty() && in.lastError() != 0) break;
    }
    in.close();
    out.created = DateTime(lines[0]);
    out.expires = DateTime(lines[1]);
    out.ownerId = lines[2];
    out.holdsTarget = lines[3] == "original";
    out.holder = parseHolder(lines[4], lines[5]);
    return true;
}

std::string LockFile::contentText(const DateTime& until) const {
    std::string text = created.toUtcString(true, false) + "\n" + until.toUtcString(true, false) + "\n" + ownId +
                       "\n" + (holdsTarget ? "original" : "missing") + "\n";
    if (!ownHolderLine().empty()) text += ownHolderLine() + "\n";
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
    const int err = Platform::DurableFile::createExclusive(lockPath(), contentText(expires));
    if (err == EEXIST) {
        // Another writer got there first: from now on its lock is the one present.
        lostRace_ = true;
        Content c;
        c.created = now;
        c.expires = now;
        present = readContent(lockPath(), c);
        if (present) adopt(c);
        return false;
    }
    if (err != 0) return false;
    // Holding the file open changes nothing on disk: a missing file is not
    // created, so a writer killed now leaves no empty file where there was none.
    if (holdTarget && FileOps::exists(path) && !target.open(path, BasicFile::MODE_READ_UPDATE)) {
        FileOps::remove(lockPath());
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
    // Remove the lock file only while it is still ours: after a stall long
    // enough for a peer to break it, the file there is the peer's.
    if (ownedOnDisk()) FileOps::remove(lockPath());
    std::lock_guard<std::mutex> g(guard_);
    present = false;
    return true;
}

bool LockFile::breakExpired() {
    const DateTime now;
    if (now < expires && !holderGone(holder_)) return false;
    // Read it again: the owner may have renewed it, or another writer broken
    // and replaced it, since this object looked.
    Content again;
    again.created = created;
    again.expires = expires;
    if (!readContent(lockPath(), again)) {
        present = false;
        return true;
    }
    if (again.readable) adopt(again);
    if (now < expires && !holderGone(holder_)) return false;
    // Take the file away under a name of our own, then check that what we
    // took is the expired lock we read; of several writers breaking at once,
    // only one gets it.
    std::string aside;
    const int err = Platform::DurableFile::moveAside(lockPath(), aside);
    if (err == ENOENT) {
        present = false;
        return true;
    }
    if (err != 0) return false;
    Content taken;
    taken.created = created;
    taken.expires = expires;
    readContent(aside, taken);
    const bool same = !again.readable || (taken.readable && taken.ownerId == again.ownerId &&
                                          taken.expires == again.expires);
    if (!same || (now < taken.expires && !holderGone(taken.holder))) {
        // A live lock was taken away by mistake: put it back unless a newer
        // one took its place.
        Platform::DurableFile::link(aside, lockPath());
        FileOps::remove(aside);
        if (taken.readable) adopt(taken);
        return false;
    }
    FileOps::remove(aside);
    present = false;
    // The writer whose lock went stale may have been killed while it renewed
    // or broke a lock: what it left beside the lock's name goes too.
    Platform::DurableFile::removeLeftovers(lockPath(), life.getSeconds());
    return true;
}

bool LockFile::ownedOnDisk() const {
    Content c;
    return readContent(lockPath(), c) && c.readable && c.ownerId == ownId;
}

bool LockFile::stillOwned() const {
    std::lock_guard<std::mutex> g(guard_);
    return present && ownerId == ownId && ownedOnDisk();
}

bool LockFile::renew() {
    std::lock_guard<std::mutex> g(guard_);
    if (!present || ownerId != ownId || !ownedOnDisk()) return false;
    const DateTime until = DateTime() + life;
    if (Platform::DurableFile::replaceAtomically(lockPath(), contentText(until)) != 0) return false;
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

}  // namespace Vexaro
