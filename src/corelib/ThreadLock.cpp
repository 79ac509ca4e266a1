/*
 * Implements a recursive lock on top of a plain std::mutex by recording the holder's thread id and
 * a nesting level. The mutex is taken at the first lock and given back when the level returns to
 * zero; nested calls just move the level.
 */
#include "corelib/ThreadLock.h"

#include <string>

#include "corelib/Logger.h"
#include "corelib/ModuleLoggers.h"
#include "corelib/ParamStream.h"
#include "platform/ThreadId.h"

namespace VexaroCorelib {

namespace {

// The lock traces at a level above the process-wide maximum: the traces are
// never sent, and the bus, which takes this lock, cannot be entered from them.
constexpr std::int32_t traceLevel = 8;

// A template so that if constexpr can discard the whole body when the level is above the maximum.
template <typename... Values>
void trace(const char* text, const Values&... values) {
    if constexpr (traceLevel <= maximumLogLevel) {
        Logger* logger = moduleLogger(ModuleLogger::ThreadLock);
        if (logger == nullptr || !logger->wants(traceLevel)) return;
        ParamStream parameters;
        (parameters << ... << values);
        logger->log8(text, parameters);
    }
}

std::uint64_t addressOf(const ThreadLock* lock) { return reinterpret_cast<std::uintptr_t>(lock); }

}  // namespace

ThreadLock::~ThreadLock() {
    // Nested levels are collapsed to one, so that the single unlock below reaches zero and gives
    // the mutex back.
    if (level_.load() > 1) level_.store(1);
    if (level_.load() > 0) unlock();
}

bool ThreadLock::lock(bool blocking) {
    trace("ThreadLock::lock: Going to lock % (%)", addressOf(this),
          std::string(blocking ? "blocking" : "non-blocking"));
    const std::uint32_t self = Vexaro::Platform::currentThreadId();
    const std::uint32_t holder = owner_.load();
    // Reliable without the mutex: a thread's id is stored by that thread alone. Another thread's
    // id may be outdated by now, so the mutex decides below.
    if (holder == self) {
        level_.fetch_add(1);
        trace("ThreadLock::lock: Already locked");
        return true;
    }
    if (holder != 0 && !blocking) {
        trace("ThreadLock::lock: Failed to lock - lock belongs to thread %", holder);
        return false;
    }
    if (blocking) {
        mutex_.lock();
    } else if (!mutex_.try_lock()) {
        return false;
    }
    level_.fetch_add(1);
    owner_.store(self);
    trace("ThreadLock::lock: Locked");
    return true;
}

bool ThreadLock::unlock() {
    trace("ThreadLock::unlock: Going to unlock %", addressOf(this));
    const std::uint32_t holder = owner_.load();
    if (holder != Vexaro::Platform::currentThreadId()) {
        trace("ThreadLock::unlock: Cannot unlock - locked by other thread %", holder);
        return false;
    }
    const std::int32_t level = level_.fetch_sub(1) - 1;
    if (level != 0) {
        trace("ThreadLock::unlock: Nested locking (now at level % - actual unlock at zero)", level);
        return true;
    }
    // Cleared while the mutex is still held. The other way round, the next holder could store its
    // id first and have it wiped here.
    owner_.store(0);
    mutex_.unlock();
    trace("ThreadLock::unlock: Unlocked");
    return true;
}

}  // namespace VexaroCorelib
