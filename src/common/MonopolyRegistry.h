#pragma once

#include "common/Monopoly.h"
#include "common/SmartPointer.h"
#include "platform/ThreadId.h"

#include <map>
#include <set>
#include <string>

namespace Vexaro {

// The process-wide table of named locks that job threads claim by name, with
// the holder thread of each, so that the scheduler can give up the names of a
// job thread it killed or that has ended. Every operation is static, takes
// the table's own recursive guard and never throws.
//
// A name the table drops is free again on the machine at once, also when the
// holder thread has ended or is not the caller: the lock object goes, and
// with it its descriptor.
class MonopolyRegistry {
public:
    // Claims the name for the calling thread without waiting. False when the
    // name is registered already (by any thread, the caller included) or
    // another holder on the machine has it.
    static bool acquire(const std::string& name);
    // Gives the name up, whichever thread holds it; nothing when unknown.
    static void release(const std::string& name);
    // Gives up every name the thread holds.
    static void releaseThread(Platform::ThreadId threadId);
    // Gives up the names of every holder thread that has ended (or is
    // unknown to the thread layer).
    static void purgeEndedThreads();

private:
    struct Entry {
        SmartPointer<Monopoly> lock;
        Platform::ThreadId holder = 0;
    };

    static MonopolyRegistry& instance();
    void removeEntry(const std::string& name);
    void releaseThreadLocked(Platform::ThreadId threadId);

    std::map<std::string, Entry> names_;
    std::map<Platform::ThreadId, std::set<std::string>> threads_;
    Monopoly guard_;
};

}  // namespace Vexaro
