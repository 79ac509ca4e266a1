#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "corelib/Exception.h"
#include "corelib/ImsMessage.h"
#include "corelib/ThreadLock.h"
#include "platform/ThreadId.h"

namespace VexaroCorelib {

class ImsAgent;

// The process's message bus. Agents set hooks (three globs in one of the
// priority tables 0, 1 and 2); a message is offered to the matching hooks,
// table 0 first, filters in the order of their globs and, within a filter,
// hooks in increasing id order. Handlers answer 1 (not handled), 2 (handled)
// or 3 (handled, offer it to nobody else). A once-hook goes after an offer in
// which it took part once the message counted as handled.
//
// Handlers run without the bus lock and may change hooks; an offer goes over
// each table as it stood when the offer reached it, so a hook set meanwhile in
// a later table is offered the message, and a hook removed meanwhile (or its
// id given to a new hook) is skipped. The bus lives until the process ends.
class Ims {
  public:
    class Hook_Duplicate : public Exception {
      public:
        Hook_Duplicate(const std::string& text, const std::string& source, ParamStream parameters);
        ~Hook_Duplicate() override;
    };
    class Ims_OutOfMemory : public Exception {
      public:
        Ims_OutOfMemory(const std::string& text, const std::string& source, ParamStream parameters);
        ~Ims_OutOfMemory() override;
    };

    struct Hook {
        ImsAgent* agent = nullptr;
        ImsMessage filter;
        bool once = false;
    };

    // The texts and source locations of the bus's exceptions.
    static constexpr const char* sourceFile = "Ims";
    static constexpr const char* duplicateText =
        "@ims.hook.duplicate{Trying to set a hook identical to a hook already set};";
    static constexpr const char* outOfMemoryText = "@out-of-memory{Out of memory};";
    static constexpr std::uint32_t setHookLine = 298;
    static constexpr std::uint32_t instanceLine = 409;

    // Made on the first call (safe from several threads); Ims_OutOfMemory
    // when it cannot be.
    static Ims* instance();

    Ims(const Ims&) = delete;
    Ims& operator=(const Ims&) = delete;

    // Priorities 0 and 1 name their tables, anything else table 2. The id is
    // one above the largest in use (1 for the first). Hook_Duplicate when the
    // agent already has a hook of the same three globs in any table.
    std::uint64_t setHook(ImsAgent* agent, bool once, const std::string& general, const std::string& group,
                          const std::string& messageType, std::int32_t priority);
    // Whether a hook of that id existed.
    bool removeHook(std::uint64_t id);
    // Whether any hook handled the message.
    bool dispatch(ImsMessage& message);
    // Each glob empty or matching the whole of its type text.
    static bool matches(const ImsMessage& filter, const ImsMessage& message);

    // Removes every hook of the agent, then waits until no other thread is
    // inside one of the agent's handlers (the calling thread may be).
    void removeAgent(const ImsAgent* agent);

    std::optional<Hook> hook(std::uint64_t id) const;
    // The filters of one table with the ids set under each.
    std::map<ImsMessage, std::set<std::uint64_t>> table(std::int32_t priority) const;

  private:
    union Storage;
    struct Entry {
        Hook hook;
        std::uint64_t serial;  // never reused, unlike ids
        std::size_t table;
    };
    class Delivery;

    Ims();
    // Never called: the bus outlives every agent.
    virtual ~Ims();

    static std::size_t tableOf(std::int32_t priority);
    bool isDuplicate(const Hook& hook) const;
    void removeLocked(std::map<std::uint64_t, Entry>::iterator found);
    bool deliveringElsewhere(const ImsAgent* agent, Vexaro::Platform::ThreadId self) const;

    mutable ThreadLock lock_;
    std::map<std::uint64_t, Entry> hooks_;
    std::map<ImsMessage, std::set<std::uint64_t>> tables_[3];
    std::uint64_t nextSerial_ = 1;

    // Agents whose handlers run, by thread; lock order: lock_, then this.
    std::mutex deliveriesLock_;
    std::condition_variable deliveriesDone_;
    std::multiset<std::pair<const ImsAgent*, Vexaro::Platform::ThreadId>> deliveries_;
};

}  // namespace VexaroCorelib
