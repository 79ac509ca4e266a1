/*
 * Keeps the hooks and delivers messages to them. Each hook lives in hooks_ under its id, and its
 * filter in one of the tables points back to that id; both change together under lock_. dispatch
 * copies the matching ids of a table, looks each one up again just before its call, and runs the
 * handler with lock_ released. A Delivery mark covers each call, and removeAgent waits on those
 * marks so that an agent can go away while other threads dispatch.
 */
#include "corelib/Ims.h"

#include <new>
#include <vector>

#include "corelib/GlobMatch.h"
#include "corelib/ImsAgent.h"

namespace VexaroCorelib {

Ims::Hook_Duplicate::Hook_Duplicate(const std::string& text, const std::string& source,
                                    ParamStream parameters)
    : Exception(text, source, std::move(parameters)) {
    setName("Hook_Duplicate");
}

Ims::Hook_Duplicate::~Hook_Duplicate() = default;

Ims::Ims_OutOfMemory::Ims_OutOfMemory(const std::string& text, const std::string& source,
                                      ParamStream parameters)
    : Exception(text, source, std::move(parameters)) {
    setName("Ims_OutOfMemory");
}

Ims::Ims_OutOfMemory::~Ims_OutOfMemory() = default;

// Holds the bus without ever destroying it: agents that outlive static
// destruction still find it.
union Ims::Storage {
    Storage() : bus() {}
    ~Storage() {}
    Ims bus;
};

// Marks an agent as inside a handler on this thread for the length of a call.
class Ims::Delivery {
  public:
    // Called with lock_ held, so that a removal of the agent's hooks either
    // comes before (and the hook is not found) or sees this mark.
    Delivery(Ims& bus, const ImsAgent* agent, Vexaro::Platform::ThreadId self)
        : bus_(bus), mark_(agent, self) {
        const std::lock_guard guard(bus_.deliveriesLock_);
        // A multiset, because a handler may send another message that reaches the same agent on
        // the same thread, which adds an equal mark.
        bus_.deliveries_.insert(mark_);
    }
    ~Delivery() {
        {
            const std::lock_guard guard(bus_.deliveriesLock_);
            // Erases through an iterator to take out one mark; erasing by value would also drop
            // the equal marks of outer calls still running.
            bus_.deliveries_.erase(bus_.deliveries_.find(mark_));
        }
        bus_.deliveriesDone_.notify_all();
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

  private:
    Ims& bus_;
    std::pair<const ImsAgent*, Vexaro::Platform::ThreadId> mark_;
};

Ims::Ims() = default;

Ims::~Ims() = default;

Ims* Ims::instance() {
    // If construction throws, the static stays uninitialised and the next call tries again.
    try {
        static Storage storage;
        return &storage.bus;
    } catch (const std::bad_alloc&) {
        throw Ims_OutOfMemory(outOfMemoryText, logSource(sourceFile, instanceLine), ParamStream());
    }
}

std::size_t Ims::tableOf(std::int32_t priority) {
    if (priority == 0) return 0;
    if (priority == 1) return 1;
    return 2;
}

bool Ims::matches(const ImsMessage& filter, const ImsMessage& message) {
    const auto one = [](const std::string& glob, const std::string& text) {
        return glob.empty() || globMatch(text, glob, 0, 0xFFFFFFFFu);
    };
    return one(filter.general, message.general) && one(filter.group, message.group) &&
           one(filter.messageType, message.messageType);
}

bool Ims::isDuplicate(const Hook& hook) const {
    for (const auto& table : tables_) {
        // The lookup uses ImsMessage's ordering, so only the three globs decide. Another agent may
        // hold the same filter, as the ids under it can belong to several agents.
        const auto entry = table.find(hook.filter);
        if (entry == table.end()) continue;
        for (const std::uint64_t id : entry->second) {
            const auto found = hooks_.find(id);
            if (found != hooks_.end() && found->second.hook.agent == hook.agent) return true;
        }
    }
    return false;
}

std::uint64_t Ims::setHook(ImsAgent* agent, bool once, const std::string& general, const std::string& group,
                           const std::string& messageType, std::int32_t priority) {
    Hook hook{agent, ImsMessage(general, group, messageType), once};
    const ThreadLockGuard guard(lock_);
    if (isDuplicate(hook)) {
        throw Hook_Duplicate(duplicateText, logSource(sourceFile, setHookLine), ParamStream());
    }
    // Ids can come back: with 1, 2 and 3 set, removing 3 makes the next hook 3 again. The serial
    // tells the two apart.
    const std::uint64_t id = hooks_.empty() ? 1 : hooks_.rbegin()->first + 1;
    const std::size_t table = tableOf(priority);
    const auto stored = hooks_.emplace(id, Entry{std::move(hook), nextSerial_++, table}).first;
    try {
        tables_[table][stored->second.hook.filter].insert(id);
    } catch (...) {
        // Takes the hook out again when the table could not record it, so that no hook stays that
        // dispatch would never find.
        hooks_.erase(stored);
        throw;
    }
    return id;
}

// The caller holds lock_. The table entry goes first because its key is read from the hook, and a
// filter without ids is dropped.
void Ims::removeLocked(std::map<std::uint64_t, Entry>::iterator found) {
    auto& table = tables_[found->second.table];
    const auto entry = table.find(found->second.hook.filter);
    if (entry != table.end()) {
        entry->second.erase(found->first);
        if (entry->second.empty()) table.erase(entry);
    }
    hooks_.erase(found);
}

bool Ims::removeHook(std::uint64_t id) {
    const ThreadLockGuard guard(lock_);
    const auto found = hooks_.find(id);
    if (found == hooks_.end()) return false;
    removeLocked(found);
    return true;
}

bool Ims::dispatch(ImsMessage& message) {
    struct Offer {
        std::uint64_t id;
        std::uint64_t serial;
    };
    const Vexaro::Platform::ThreadId self = Vexaro::Platform::currentThreadId();
    // Starts as not handled. A later answer of 1 does not lower it, so answers 2 then 1 still
    // count as handled.
    std::uint32_t status = 1;
    std::vector<Offer> spent;
    std::vector<Offer> offers;
    for (std::size_t table = 0; table < 3 && status != 3; ++table) {
        // Each table is copied when the offer reaches it: a hook that an
        // earlier handler set in a later table is offered the message too.
        offers.clear();
        {
            const ThreadLockGuard guard(lock_);
            for (const auto& [filter, ids] : tables_[table]) {
                if (!matches(filter, message)) continue;
                for (const std::uint64_t id : ids) {
                    const auto found = hooks_.find(id);
                    if (found != hooks_.end()) offers.push_back({id, found->second.serial});
                }
            }
        }
        for (const Offer& offer : offers) {
            if (status == 3) break;
            std::optional<Delivery> delivery;
            ImsAgent* agent = nullptr;
            bool once = false;
            {
                const ThreadLockGuard guard(lock_);
                const auto found = hooks_.find(offer.id);
                // The serial must match as well as the id, or a new hook that took over the id
                // would get a message its filter may not accept.
                if (found != hooks_.end() && found->second.serial == offer.serial) {
                    agent = found->second.hook.agent;
                    once = found->second.hook.once;
                    // Marked while lock_ is still held; otherwise removeAgent could run between
                    // the lookup and the mark, see no delivery, and return before the handler is
                    // called.
                    if (agent != nullptr) delivery.emplace(*this, agent, self);
                }
            }
            if (agent == nullptr) continue;
            const std::uint32_t result = agent->handleHookedMessage(offer.id, message);
            // Ends the mark as soon as the handler returns, so a waiting removeAgent is not held
            // up by the remaining offers. If the handler throws, the optional's destructor ends
            // it.
            delivery.reset();
            if (result == 2) status = 2;
            if (result == 3) status = 3;
            // Looks at the status so far, not this hook's own answer. A once-hook that answers 1
            // after another answered 2 is spent; one that answers 1 before it stays set.
            if (once && status != 1) spent.push_back(offer);
        }
    }

    if (!spent.empty()) {
        const ThreadLockGuard guard(lock_);
        for (const Offer& offer : spent) {
            const auto found = hooks_.find(offer.id);
            // The serial is checked again, since a handler may have removed the hook and its id
            // may now name another.
            if (found != hooks_.end() && found->second.serial == offer.serial) removeLocked(found);
        }
    }
    return status != 1;
}

bool Ims::deliveringElsewhere(const ImsAgent* agent, Vexaro::Platform::ThreadId self) const {
    // Marks sort by agent first, so those of one agent are adjacent and the scan ends at the next
    // agent.
    for (auto it = deliveries_.lower_bound({agent, 0}); it != deliveries_.end() && it->first == agent; ++it) {
        if (it->second != self) return true;
    }
    return false;
}

// The hooks go first: once they are gone no new delivery to the agent can start, so the wait only
// has to outlast those already marked. lock_ is released before waiting because running handlers
// may need it. The calling thread's own marks are ignored, or an agent removed from inside its
// handler would wait for itself.
void Ims::removeAgent(const ImsAgent* agent) {
    {
        const ThreadLockGuard guard(lock_);
        for (auto it = hooks_.begin(); it != hooks_.end();) {
            // Taken before the removal, which invalidates it.
            const auto next = std::next(it);
            if (it->second.hook.agent == agent) removeLocked(it);
            it = next;
        }
    }
    const Vexaro::Platform::ThreadId self = Vexaro::Platform::currentThreadId();
    std::unique_lock guard(deliveriesLock_);
    deliveriesDone_.wait(guard, [&] { return !deliveringElsewhere(agent, self); });
}

std::optional<Ims::Hook> Ims::hook(std::uint64_t id) const {
    const ThreadLockGuard guard(lock_);
    const auto found = hooks_.find(id);
    if (found == hooks_.end()) return std::nullopt;
    return found->second.hook;
}

std::map<ImsMessage, std::set<std::uint64_t>> Ims::table(std::int32_t priority) const {
    const ThreadLockGuard guard(lock_);
    return tables_[tableOf(priority)];
}

}  // namespace VexaroCorelib
