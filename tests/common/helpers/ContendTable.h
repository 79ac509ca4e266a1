#pragma once

#include <atomic>
#include <cstdint>

// What the contending writer processes and the test that kills them share,
// in a file both map: who is inside a write now, and what went wrong.
namespace ContendTable {

constexpr int kSlots = 8;

struct Table {
    std::atomic<std::int32_t> stop;
    // A writer found another live writer inside while it was.
    std::atomic<std::int32_t> doubles;
    // A writer that held the lock had its commit refused.
    std::atomic<std::int32_t> refused;
    std::atomic<std::int32_t> lastRefusedCode;
    // An open failed otherwise than on a lock held by another writer.
    std::atomic<std::int32_t> otherFailures;
    std::atomic<std::int32_t> lastOtherCode;
    std::atomic<std::int32_t> commits;
    // The process inside a write, per slot; 0 for none.
    std::atomic<std::int32_t> inside[kSlots];
    // The same from the open's return to the close's: its lock is taken.
    std::atomic<std::int32_t> holding[kSlots];
};

static_assert(std::atomic<std::int32_t>::is_always_lock_free, "shared between processes");

}  // namespace ContendTable
