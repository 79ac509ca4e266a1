#include "logger/engine/LoggerAgentFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/Exception.h"
#include "common/FailureLatch.h"
#include "common/FileBase.h"
#include "common/FilePlain.h"
#include "common/FileUtils.h"
#include "common/StringOps.h"
#include "common/SystemInfo.h"
#include "common/TimeZoneInfo.h"
#include "logger/handle/LogCommons.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/LockHolder.h"
#include "platform/NamedMutex.h"
#include "platform/SyslogSender.h"
#include "platform/ThreadTerminated.h"
#include "platform/ThreadWait.h"

namespace Vexaro {

namespace {

constexpr std::uint16_t LOG_FILE_ACCESS = FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE |
                                          FileBase::ACCESS_APPEND | FileBase::ACCESS_UNSAFE |
                                          FileBase::ACCESS_NOLOCK;
constexpr std::uint64_t MEBIBYTE = 1048576;

// The rotation scheme and the counters that all file agents of the process
// share. Trivially destructible, so that an agent that outlives the static
// objects of the process (one held by another static) still finds it intact.
struct Shared {
    static constexpr std::size_t COUNTER_ROOM = 32;

    std::atomic<int> flags{0};
    std::atomic<std::int32_t> intervalSeconds{0};
    std::atomic<int> size{LoggerAgentFile::DEFAULT_ROTATION_SIZE};
    // Set at process start; see checkRotation.
    std::atomic<bool> firstWrite{true};
    std::atomic<std::uint64_t> lines{0};
    std::mutex counterMutex;
    // The last counter text read from the registry (a longer one is not taken).
    char counterText[COUNTER_ROOM] = "0";

    std::string counter() const { return counterText; }
    void setCounter(const std::string& text) {
        if (text.size() >= COUNTER_ROOM) return;
        text.copy(counterText, text.size());
        counterText[text.size()] = '\0';
    }
};
static_assert(std::is_trivially_destructible_v<Shared>);

Shared& shared() {
    static Shared s;
    return s;
}

// Log files whose writes fail, by path, whichever agent writes them: a full
// file system is said once, not at every line or with every new agent.
FailureLatch& failingLogFiles() {
    static FailureLatch latch;
    return latch;
}

// Log file mutexes (by name) whose shared page could not be had: said once.
FailureLatch& pagelessLockFiles() {
    static FailureLatch latch;
    return latch;
}

// Straight to the system log, never through a channel: an agent that cannot
// write must not report into itself.
Platform::SyslogSender& logFailureSender() {
    static Platform::SyslogSender sender;
    return sender;
}

// What the agents could not do, each once until it succeeds again (by key),
// kept for the engine to report: an agent never logs into the channels.
template <class T>
struct Handover {
    FailureLatch latch;
    std::mutex mutex;
    std::vector<T> items;
    std::atomic<bool> pending{false};

    void succeeded(const std::string& key) { latch.succeeded(key); }
    // make() gives the item, only when it is handed over.
    template <class Make>
    void failed(const std::string& key, Make make) {
        if (!latch.failed(key)) return;
        std::lock_guard lk(mutex);
        items.push_back(make());
        pending.store(true, std::memory_order_release);
    }
    std::vector<T> take() {
        if (!pending.load(std::memory_order_acquire)) return {};
        std::lock_guard lk(mutex);
        pending.store(false, std::memory_order_relaxed);
        return std::exchange(items, {});
    }
};

// The registry values of the agents that could not be written, by name.
Handover<std::string>& unwrittenValues() {
    static Handover<std::string> values;
    return values;
}

void valueWritten(const std::string& name, bool ok) {
    if (ok) {
        unwrittenValues().succeeded(name);
    } else {
        unwrittenValues().failed(name, [&name] { return name; });
    }
}

// Lock files of log files that could not be opened, by mutex name.
Handover<LoggerAgentFile::UnopenableLock>& unopenableLocks() {
    static Handover<LoggerAgentFile::UnopenableLock> locks;
    return locks;
}

// The values kept while a StateValueHold lives.
struct HeldValues {
    std::mutex mutex;
    int holds = 0;
    std::vector<std::pair<std::string, std::string>> values;
};

HeldValues& heldValues() {
    static HeldValues held;
    return held;
}

void writeValue(const char* name, const std::string& value) {
    HeldValues& held = heldValues();
    // Under the lock, so that a value kept can never overwrite a later one.
    std::lock_guard lk(held.mutex);
    if (held.holds > 0) {
        const auto same = std::find_if(held.values.begin(), held.values.end(),
                                       [name](const auto& kept) { return kept.first == name; });
        if (same != held.values.end()) {
            same->second = value;
        } else {
            held.values.emplace_back(name, value);
        }
        return;
    }
    valueWritten(name, SystemInfo::setString(name, value) == 0);
}

// What the system said about a failed open or write of a log file.
std::string failureText(int err, const std::string& otherwise) {
    return err != 0 ? std::generic_category().message(err) : otherwise;
}

// What the holders of a log file's mutex tell each other, in the page the
// mutex shares: which file the path named when the last holder let go (it
// renames the file when it rotates it, so the name then names a new one), and
// that file's size. The mutex is named by the file's base name only, so the
// page may describe a file of that name in another directory. `sequence` is
// odd while a holder changes the rest: a holder that died half-way leaves a
// page that nobody trusts.
struct FilePage {
    static constexpr std::uint64_t MAGIC = 0x564C4F4746494C45ull;

    std::uint64_t magic;
    std::uint64_t sequence;
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t size;
};
static_assert(sizeof(FilePage) <= Platform::NamedMutex::PAGE_BYTES);

// Holders of other threads (and processes) reach the page through mappings
// of their own; the mutex orders their turns.
std::uint64_t pageLoad(std::uint64_t& field) {
    return std::atomic_ref<std::uint64_t>(field).load(std::memory_order_acquire);
}
void pageStore(std::uint64_t& field, std::uint64_t value) {
    std::atomic_ref<std::uint64_t>(field).store(value, std::memory_order_release);
}

// The in-process lock for the length of a scope.
class LockScope {
  public:
    explicit LockScope(Monopoly& m) : m_(m) { m_.enforce(); }
    ~LockScope() { m_.relax(); }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

  private:
    Monopoly& m_;
};

// Sets the state back to idle when a check or rotation is left, however.
class IdleOnExit {
  public:
    explicit IdleOnExit(int& state) : state_(state) {}
    ~IdleOnExit() { state_ = LoggerAgentFile::STATE_IDLE; }
    IdleOnExit(const IdleOnExit&) = delete;
    IdleOnExit& operator=(const IdleOnExit&) = delete;

  private:
    int& state_;
};

}  // namespace

class LoggerAgentFile::FileHold {
  public:
    explicit FileHold(LoggerAgentFile& agent) : agent_(agent), held_(agent.takeFile()) {}
    ~FileHold() {
        if (held_) agent_.giveFile();
    }
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;
    bool held() const { return held_; }

  private:
    LoggerAgentFile& agent_;
    bool held_;
};

LoggerAgentFile::LoggerAgentFile() : LoggerAgent(FORMAT_TIMESTAMPED, TYPE_FILE) {
    shared().size = DEFAULT_ROTATION_SIZE;
    // Made before any agent, so destroyed after the last one.
    failingLogFiles();
    pagelessLockFiles();
    logFailureSender();
    unwrittenValues();
    unopenableLocks();
    heldValues();
}

LoggerAgentFile::~LoggerAgentFile() {
    // The bounded wait for the mutex must not throw out of a destructor.
    Platform::DeferTermination defer;
    try {
        closeFile("Quitting Logger Agent");
    } catch (...) {
        // Nothing more can be done for a file that cannot be closed.
    }
}

std::string LoggerAgentFile::uri() { return "file:///" + getPath(); }

bool LoggerAgentFile::write(const std::string& line) { return writeLine(line, false); }

std::string LoggerAgentFile::getPath() {
    LockScope scope(lock);
    return path_;
}

int LoggerAgentFile::getState() {
    LockScope scope(lock);
    return state;
}

float LoggerAgentFile::getSizeFactor() {
    LockScope scope(lock);
    return sizeFactor;
}

DateTime LoggerAgentFile::getNextRotation() {
    LockScope scope(lock);
    return nextRotation;
}

void LoggerAgentFile::setRotationScheme(int flags) { shared().flags = flags; }

void LoggerAgentFile::addRotationScheme(int flags) { shared().flags |= flags; }

int LoggerAgentFile::getRotationScheme() { return shared().flags; }

void LoggerAgentFile::setRotationTime(const TimeSpan& interval) {
    shared().intervalSeconds = interval.getSeconds();
}

TimeSpan LoggerAgentFile::getRotationTime() { return TimeSpan(shared().intervalSeconds.load()); }

void LoggerAgentFile::setRotationSize(int mebibytes) { shared().size = mebibytes; }

int LoggerAgentFile::getRotationSize() { return shared().size; }

bool LoggerAgentFile::takeFile() {
    lock.enforce();
    if (holdDepth_ > 0) {
        ++holdDepth_;
        return true;
    }
    try {
        // Kept between holds, so a line does not pay for opening the lock
        // file again; made anew when the file (and so the name) changes.
        if (!named_ || namedFor_ != mutexName) {
            named_.reset();
            named_ = std::make_unique<Monopoly>(mutexName);
            namedFor_ = mutexName;
        }
        const Monopoly::Outcome outcome =
            named_->enforceWithin(Monopoly::Wait{MUTEX_WAIT_LIMIT_MILLIS, MUTEX_WAIT_MILLIS, {}});
        // By the mutex's name: the lock file's path is made only when it is said.
        if (outcome == Monopoly::Outcome::Held) {
            unopenableLocks().succeeded(mutexName);
            holdDepth_ = 1;
            page_ = named_->sharedPage();
            notePage();
            return true;
        }
        if (outcome == Monopoly::Outcome::CannotOpen) {
            unopenableLocks().failed(mutexName, [this] {
                return UnopenableLock{Platform::LockHolder::lockPath(mutexName),
                                      failureText(named_->lastError(), ""), path_};
            });
        }
    } catch (...) {
        lock.relax();
        throw;
    }
    lock.relax();
    return false;
}

void LoggerAgentFile::giveFile() {
    if (--holdDepth_ == 0) {
        page_ = nullptr;
        named_->relax();
    }
    lock.relax();
}

bool LoggerAgentFile::setFile(const std::string& path) {
    std::string next = path;
    FileUtils::normalizeSeparators(next);
    LockScope scope(lock);
    if (!file.isNull() && path_ == next) return true;
    SmartPointer<FileBase> made;
    try {
        made = SmartPointer<FileBase>::make<FilePlain>(next);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (made.isNull()) return false;
    std::string continued;
    if (open_) {
        // Closed under the old file's mutex: the closing line belongs to it.
        closeFile("Log file moved to \"" + LogCommons::escaped(next) + "\".");
        continued = "Log continued from \"" + LogCommons::escaped(path_) + "\".\r\n";
    }
    file = made;
    path_ = next;
    mutexName = FileUtils::baseName(next);
    open_ = false;
    if (!continued.empty()) writeLine(continued, true);
    return true;
}

bool LoggerAgentFile::writeLine(const std::string& line, bool raw) {
    LockScope scope(lock);
    if (file.isNull()) return false;
    noteSettings();
    // Only the thread inside a rotation or a header finds the agent busy (the
    // lock keeps every other thread out), so there is nothing to wait for:
    // its lines go into the file it already holds.
    const bool idle = state == STATE_IDLE;
    std::optional<FileHold> hold;
    if (idle) {
        hold.emplace(*this);
        if (!hold->held()) return false;
    }
    try {
        if (idle) followPath();
        // Only a file that was open before this line is checked: the first
        // line of a run goes into the file it finds, a rotation follows at
        // the next.
        if (open_ && idle && !raw) checkRotation();
        if (!open_) openFile();
        appendLine(line);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (const Exception& e) {
        reportFailure(e.toString());
        return false;
    } catch (...) {
        reportFailure("unknown error");
        return false;
    }
    if (failingLogFiles().succeeded(path_)) {
        logFailureSender().send(Platform::SyslogSender::Severity::Information,
                                "Log file \"" + LogCommons::escaped(path_) + "\" is written again.");
    }
    return true;
}

void LoggerAgentFile::notePage() {
    // Without the page the file is written all the same: each line then
    // looks at the path itself.
    if (page_ != nullptr) {
        pagelessLockFiles().succeeded(mutexName);
        return;
    }
    const int err = named_->sharedPageError();
    if (err == 0 || !pagelessLockFiles().failed(mutexName)) return;
    const std::string lock = Platform::LockHolder::lockPath(mutexName);
    logFailureSender().send(Platform::SyslogSender::Severity::Warning,
                            "Lock file \"" + lock + "\" cannot hold its shared page (" + failureText(err, "") +
                                "); log file \"" + LogCommons::escaped(path_) + "\" is written without it.");
}

void LoggerAgentFile::reportFailure(const std::string& otherwise) {
    if (!failingLogFiles().failed(path_)) return;
    logFailureSender().send(Platform::SyslogSender::Severity::Error,
                            "Log file \"" + LogCommons::escaped(path_) + "\" cannot be written (" +
                                failureText(file->systemError(), otherwise) +
                                "); its lines are lost until it can be written again.");
}

std::vector<std::string> LoggerAgentFile::takeUnwrittenValues() { return unwrittenValues().take(); }

std::vector<LoggerAgentFile::UnopenableLock> LoggerAgentFile::takeUnopenableLocks() {
    return unopenableLocks().take();
}

LoggerAgentFile::StateValueHold::StateValueHold() {
    HeldValues& held = heldValues();
    std::lock_guard lk(held.mutex);
    ++held.holds;
}

LoggerAgentFile::StateValueHold::~StateValueHold() {
    if (!held_) return;
    HeldValues& held = heldValues();
    std::lock_guard lk(held.mutex);
    if (--held.holds == 0) held.values.clear();
}

void LoggerAgentFile::StateValueHold::release() {
    if (!held_) return;
    held_ = false;
    HeldValues& held = heldValues();
    std::lock_guard lk(held.mutex);
    if (--held.holds > 0) return;
    for (const auto& [name, value] : std::exchange(held.values, {})) {
        valueWritten(name, SystemInfo::setString(name, value) == 0);
    }
}

void LoggerAgentFile::closeFile(const std::string& reason) {
    LockScope scope(lock);
    if (!open_) return;
    const bool idle = state == STATE_IDLE;
    {
        std::optional<FileHold> hold;
        if (idle) hold.emplace(*this);
        try {
            if (!idle || hold->held()) {
                if (idle) followPath();
                if (open_) {
                    appendLine("\r\nClosing log file \"" + LogCommons::escaped(FileUtils::baseName(path_)) +
                               "\". Time: " + DateTime().toString(false, false) + ". Reason: " + reason +
                               ".\r\n");
                }
            }
        } catch (const Platform::ThreadTerminated&) {
            closeOpenFile();
            throw;
        } catch (...) {
            // The file is closed below all the same.
        }
        closeOpenFile();
    }
}

void LoggerAgentFile::closeOpenFile() {
    open_ = false;
    try {
        file->close();
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        // A plain file opened without a lock file has nothing left to fail on.
    }
}

bool LoggerAgentFile::pageDescribesFile() const {
    if (page_ == nullptr || identity_.inode == 0) return false;
    auto& page = *static_cast<FilePage*>(page_);
    const std::uint64_t seq = pageLoad(page.sequence);
    return pageLoad(page.magic) == FilePage::MAGIC && seq % 2 == 0 &&
           pageLoad(page.device) == identity_.device && pageLoad(page.inode) == identity_.inode;
}

void LoggerAgentFile::publish() {
    if (page_ == nullptr || !open_ || identity_.inode == 0) return;
    auto& page = *static_cast<FilePage*>(page_);
    const std::uint64_t seq = pageLoad(page.sequence);
    const std::uint64_t odd = seq | 1;
    pageStore(page.sequence, odd);
    pageStore(page.device, identity_.device);
    pageStore(page.inode, identity_.inode);
    pageStore(page.size, identity_.size);
    pageStore(page.magic, FilePage::MAGIC);
    pageStore(page.sequence, odd + 1);
}

void LoggerAgentFile::followPath() {
    if (!open_) return;
    // Every writer that takes the mutex and moves the file away says so in
    // the shared page; a program that moves it without the mutex (an
    // operator's mv) is noticed by the look at the path once a second.
    const std::int64_t now = Platform::currentClock().monotonicMillis();
    const bool due = now - pathCheckedAt_ >= PATH_CHECK_MILLIS || now < pathCheckedAt_;
    if (!due && pageDescribesFile()) {
        identity_.size = pageLoad(static_cast<FilePage*>(page_)->size);
        return;
    }
    pathCheckedAt_ = now;
    Platform::FileIdentity current;
    if (Platform::FileIdentity::of(path_, current) == 0 && current.sameFile(identity_)) {
        identity_.size = current.size;
        publish();
        return;
    }
    // Another writer rotated (or someone removed) the file under this name:
    // what is still open here must get no more lines.
    closeOpenFile();
}

void LoggerAgentFile::openFile() {
    const bool idle = state == STATE_IDLE;
    const DateTime now;
    openTime = now;
    Platform::FileIdentity before;
    const bool existed = Platform::FileIdentity::of(path_, before) == 0;
    if (existed) {
        std::string text;
        if (SystemInfo::getString(OPENED_VALUE, text) == 0) {
            const DateTime recorded(text);
            // A value that does not read as a time leaves the open time now.
            if (recorded.getSeconds() > 0)
                openTime = DateTime(static_cast<std::time_t>(recorded.getSeconds()));
        }
    } else {
        shared().firstWrite = false;
    }
    FileUtils::createDirectories(path_);
    file->open(LOG_FILE_ACCESS);
    open_ = true;
    if (Platform::FileIdentity::of(path_, identity_) != 0) identity_ = {};
    pathCheckedAt_ = Platform::currentClock().monotonicMillis();
    if (idle) {
        state = STATE_HEADER;
        IdleOnExit back(state);
        appendLine(std::string("\r\nVexaro ") + VERSION_TEXT + " " + REVISION_TEXT +
                   "\r\nOpened log file \"" + LogCommons::escaped(FileUtils::baseName(path_)) + "\". Time: " +
                   now.toString(false, false) + " " + TimeZoneInfo::local().toString() + "\r\n");
    }
    if (!nextComputed) {
        computeNextRotation();
        nextComputed = true;
    }
    if (!existed) writeValue(OPENED_VALUE, openTime.toUtcString(true, false));
    rotationBase = openTime.getSeconds();
    computeNextRotation();
}

void LoggerAgentFile::appendLine(const std::string& line) {
    file->writeString(line);
    file->writeString("\r\n");
    file->flush();
    ++shared().lines;
    identity_.size += line.size() + 2;
    publish();
}

void LoggerAgentFile::noteSettings() {
    const TimeSpan interval = getRotationTime();
    const int size = getRotationSize();
    const int flags = getRotationScheme();
    // The scheme counts too: turning time rotation on must not find a next
    // rotation time computed while it was off.
    if (interval != lastSeenInterval || size != lastSeenSize || flags != lastSeenFlags_) {
        lastSeenInterval = interval;
        lastSeenSize = size;
        lastSeenFlags_ = flags;
        // A new interval counts from the file's open time, not from the next
        // rotation of the old one (an hour shortened to a minute must not
        // wait the hour first).
        if (open_) rotationBase = openTime.getSeconds();
        computeNextRotation();
    }
}

void LoggerAgentFile::computeNextRotation() {
    if ((getRotationScheme() & ROTATE_TIME) == 0) return;
    const TimeSpan interval = getRotationTime();
    const DateTime base(static_cast<std::time_t>(rotationBase));
    nextRotation = base + interval;
    if (interval.getSeconds() > 0 && nextRotation > base) {
        rotationBase = nextRotation.getSeconds();
        nextRotation.roundDown(interval);
        const DateTime now;
        if (nextRotation < now - interval) {
            nextRotation = now;
            nextRotation.roundDown(interval);
        }
        while (nextRotation < now) nextRotation += interval;
    }
}

void LoggerAgentFile::checkRotation() {
    if (!open_) return;
    state = STATE_CHECKING;
    IdleOnExit back(state);
    Shared& s = shared();
    const int flags = s.flags;
    std::string conditions;
    auto add = [&conditions](const std::string& text) {
        if (!conditions.empty()) conditions += " AND";
        conditions += text;
    };
    // Init: the file a run finds from an earlier run is rotated once, at the
    // first check that asks for it; a run that created its file has nothing
    // to rotate.
    if ((flags & ROTATE_INIT) != 0 && s.firstWrite.exchange(false)) add(" Init");
    const TimeSpan interval = getRotationTime();
    if ((flags & ROTATE_TIME) != 0 && interval.getSeconds() > 0) {
        const DateTime now;
        if (nextRotation <= now) {
            add(" Time " + nextRotation.toString(false, false) + " <= " + now.toString(false, false));
        }
    }
    if ((flags & ROTATE_SIZE) != 0) {
        const std::uint64_t mib = identity_.size / MEBIBYTE;
        const double limit = static_cast<double>(static_cast<std::uint32_t>(getRotationSize())) * sizeFactor;
        if (static_cast<double>(mib) >= limit)
            add(" Size " + std::to_string(mib) + " >= " + StringOps::fromDouble(limit));
    }
    if (conditions.empty()) return;
    appendLine("\nRotate condition(s):" + conditions);
    rotate();
}

std::string LoggerAgentFile::rotatedName(const std::string& counter) const {
    const std::string ext = FileUtils::extension(path_);
    const std::string stem = ext.empty() ? path_ : path_.substr(0, path_.size() - ext.size() - 1);
    std::string name = stem + "_" + openTime.toString(true, false) + "_" + counter;
    if (!ext.empty()) name += "." + ext;
    return name;
}

void LoggerAgentFile::rotate() {
    state = STATE_ROTATING;
    appendLine("\nRotation process started...");
    Shared& s = shared();
    std::string counter;
    {
        std::lock_guard lk(s.counterMutex);
        std::string read;
        if (SystemInfo::getString(COUNTER_VALUE, read) == 0) s.setCounter(read);
        counter = s.counter();
    }
    // Never over an earlier rotated log: a name that exists raises the counter.
    long n = std::atol(counter.c_str());
    std::string target = rotatedName(counter);
    for (int i = 0; i < NAME_TRIES && FileUtils::fileExists(target); ++i)
        target = rotatedName(std::to_string(++n));
    appendLine("Renaming file from \"" + LogCommons::escaped(path_) + "\" to \"" +
               LogCommons::escaped(target) + "\".");
    closeFile("Rotating log file");
    int err = Platform::FileSystem::rename(path_, target, false);
    for (int i = 0; i < NAME_TRIES && err == EEXIST; ++i) {
        target = rotatedName(std::to_string(++n));
        err = Platform::FileSystem::rename(path_, target, false);
    }
    if (err == 0) {
        const std::string next = std::to_string(n + 1);
        {
            std::lock_guard lk(s.counterMutex);
            s.setCounter(next);
        }
        writeValue(COUNTER_VALUE, next);
        sizeFactor = 1.0f;
        writeLine("Log continued from \"" + LogCommons::escaped(FileUtils::baseName(target)) + "\".", true);
    } else {
        sizeFactor += 0.25f;
        writeLine("Log file rotation error. (" + std::to_string(err) + ")", true);
    }
}

}  // namespace Vexaro
