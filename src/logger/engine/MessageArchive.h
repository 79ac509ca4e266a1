#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/DateTime.h"
#include "logger/engine/ArchivedMessage.h"

namespace Vexaro {

// The log engine's memory of repeated warnings and errors: a message seen
// again before its entry expires is suppressed and counted. The archive holds
// at most `capacity` entries; when a new one would exceed it, the entry that
// expires first goes (so its next repeat is logged again). Not thread-safe:
// the engine calls it under its own lock.
class MessageArchive {
  public:
    static constexpr std::size_t DEFAULT_CAPACITY = 10000;
    // Suppression periods of the two archived severities.
    static constexpr std::int32_t WARNING_PERIOD = 86400;
    static constexpr std::int32_t ERROR_PERIOD = 21600;

    enum class Verdict {
        Suppressed,  // a repeat within the period: write nothing
        Released,    // the entry had expired: it is gone, write the record
        Archived,    // a new entry: write the record
    };
    struct Outcome {
        Verdict verdict;
        // Suppressed: the count including this repeat; Released: the count
        // the entry reached; Archived: 0.
        std::int32_t count;
    };

    explicit MessageArchive(std::size_t capacity = DEFAULT_CAPACITY);

    // The suppression period of a severity: 1 (WARNING) and 2 (ERROR) have
    // one, every other severity 0 (never archived).
    static std::int32_t periodOf(std::int32_t severity);

    // Records one occurrence of the message `key` at `now`; periodSeconds > 0.
    Outcome check(const std::string& key, std::int32_t periodSeconds, const DateTime& now);

    std::size_t size() const { return byKey_.size(); }
    std::size_t capacity() const { return capacity_; }
    // The entry of a key, if it has one.
    std::optional<ArchivedMessage> find(const std::string& key) const;

  private:
    // Seconds only: a DateTime carries a whole zone record.
    struct Entry {
        std::int32_t expiry;
        std::int32_t count;
    };
    using KeyMap = std::map<std::string, Entry>;
    // Orders by expiry, then by key, so the entry that expires first comes first.
    struct ExpiryOrder {
        bool operator()(const std::pair<std::int32_t, const std::string*>& a,
                        const std::pair<std::int32_t, const std::string*>& b) const {
            if (a.first != b.first) return a.first < b.first;
            return *a.second < *b.second;
        }
    };
    using ExpirySet = std::set<std::pair<std::int32_t, const std::string*>, ExpiryOrder>;

    void erase(KeyMap::iterator it);

    std::size_t capacity_;
    KeyMap byKey_;
    // The same entries by expiry; points at the keys of byKey_, whose nodes
    // stay put until erased.
    ExpirySet byExpiry_;
};

}  // namespace Vexaro
