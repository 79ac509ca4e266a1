/*
 * Keeps one process-wide table of named locks and the thread that took each, so that locks left by
 * ended threads can be freed. Every lock stands in two maps, by name and by thread; acquire()
 * fills both and removeEntry() clears both. The static functions take guard_ first, and the member
 * helpers rely on it being held.
 */
#include "common/MonopolyRegistry.h"

#include "platform/ThreadWait.h"

#include <vector>

namespace Vexaro {

namespace {

class Guard {
public:
    explicit Guard(Monopoly& m) : m_(m) { m_.enforce(); }
    ~Guard() { m_.relax(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Monopoly& m_;
};

}  // namespace

MonopolyRegistry& MonopolyRegistry::instance() {
    static MonopolyRegistry registry;
    return registry;
}

bool MonopolyRegistry::acquire(const std::string& name) {
    MonopolyRegistry& r = instance();
    // Known to the thread layer from now on, so the purge can tell when it has ended.
    const Platform::ThreadId me = Platform::attachCurrentThread();
    Guard g(r.guard_);
    // A name in the table is refused even to the thread that holds it: acquiring is not counted,
    // so one release() frees it.
    if (r.names_.count(name) != 0) return false;
    SmartPointer<Monopoly> lock = SmartPointer<Monopoly>::make(name);
    if (lock.isNull() || !lock->enforce()) return false;
    r.names_[name] = Entry{lock, me};
    r.threads_[me].insert(name);
    return true;
}

void MonopolyRegistry::removeEntry(const std::string& name) {
    auto it = names_.find(name);
    if (it == names_.end()) return;
    auto t = threads_.find(it->second.holder);
    if (t != threads_.end()) {
        t->second.erase(name);
        if (t->second.empty()) threads_.erase(t);
    }
    // Fails on any thread but the holder; erasing the entry destroys the
    // lock, which frees the name all the same.
    it->second.lock->relax();
    names_.erase(it);
}

void MonopolyRegistry::release(const std::string& name) {
    MonopolyRegistry& r = instance();
    Guard g(r.guard_);
    r.removeEntry(name);
}

void MonopolyRegistry::releaseThreadLocked(Platform::ThreadId threadId) {
    auto t = threads_.find(threadId);
    if (t == threads_.end()) return;
    // A copy, because removeEntry() erases from this very set and drops it once empty, which would
    // break the loop.
    const std::set<std::string> held = t->second;
    for (const auto& name : held) removeEntry(name);
}

void MonopolyRegistry::releaseThread(Platform::ThreadId threadId) {
    MonopolyRegistry& r = instance();
    Guard g(r.guard_);
    r.releaseThreadLocked(threadId);
}

void MonopolyRegistry::purgeEndedThreads() {
    MonopolyRegistry& r = instance();
    Guard g(r.guard_);
    // Collected first, since releasing a thread erases its entry from the map being walked.
    std::vector<Platform::ThreadId> ended;
    for (const auto& [id, held] : r.threads_) {
        if (!Platform::isThreadRunning(id)) ended.push_back(id);
    }
    for (Platform::ThreadId id : ended) r.releaseThreadLocked(id);
}

}  // namespace Vexaro
