/*
 * Keeps two indexes over the same entries: by key for lookup and by expiry for eviction. check()
 * decides an existing entry's fate first and purges, makes room and inserts just for a key without
 * one.
 */
#include "logger/engine/MessageArchive.h"

#include <limits>

#include "common/TimeSpan.h"

namespace Vexaro {

// With a capacity of 0, check() would look for an entry to evict in an empty index.
MessageArchive::MessageArchive(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::int32_t MessageArchive::periodOf(std::int32_t severity) {
    switch (severity) {
        case 1:
            return WARNING_PERIOD;
        case 2:
            return ERROR_PERIOD;
        default:
            return 0;
    }
}

std::optional<ArchivedMessage> MessageArchive::find(const std::string& key) const {
    const auto it = byKey_.find(key);
    if (it == byKey_.end()) return std::nullopt;
    return ArchivedMessage{it->first, DateTime(std::time_t{it->second.expiry}), it->second.count};
}

void MessageArchive::erase(KeyMap::iterator it) {
    // The index goes first: its ordering reads the key inside the map node that the next line
    // frees.
    byExpiry_.erase({it->second.expiry, &it->first});
    byKey_.erase(it);
}

MessageArchive::Outcome MessageArchive::check(const std::string& key, std::int32_t periodSeconds,
                                              const DateTime& now) {
    const auto found = byKey_.find(key);
    if (found != byKey_.end()) {
        Entry& entry = found->second;
        // An entry made at 1000 for 60 seconds suppresses at 1059 and is released at 1060.
        if (entry.expiry > now.getSeconds()) {
            if (entry.count < std::numeric_limits<std::int32_t>::max()) ++entry.count;
            return {Verdict::Suppressed, entry.count};
        }
        // Not archived again: its next repeat starts a new entry.
        const std::int32_t count = entry.count;
        erase(found);
        return {Verdict::Released, count};
    }

    // The expiry index gives the expired entries first, so the purge costs
    // only what it removes.
    while (!byExpiry_.empty() && byExpiry_.begin()->first <= now.getSeconds()) {
        erase(byKey_.find(*byExpiry_.begin()->second));
    }
    while (byKey_.size() >= capacity_) erase(byKey_.find(*byExpiry_.begin()->second));

    DateTime expiry(now);
    expiry += TimeSpan(periodSeconds);
    const auto it = byKey_.emplace(key, Entry{expiry.getSeconds(), 0}).first;
    // Points at the map's own key, since the caller's string may not outlive the call.
    byExpiry_.insert({it->second.expiry, &it->first});
    return {Verdict::Archived, 0};
}

}  // namespace Vexaro
