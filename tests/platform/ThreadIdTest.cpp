/*
 * Checks that a thread's id is non-zero, stays the same within the thread and is not given out
 * again after the thread has ended.
 */
#include "platform/ThreadId.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using Vexaro::Platform::currentThreadId;
using Vexaro::Platform::ThreadId;

TEST(ThreadId, StableWithinAThreadAndNeverReusedAcrossThreads) {
    const ThreadId mine = currentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(mine, currentThreadId());

    // insert() reports false for a known id, so all 1 + 4 * 8 = 33 ids must differ.
    std::set<ThreadId> seen{mine};
    for (int round = 0; round < 4; ++round) {
        std::vector<ThreadId> ids(8);
        std::vector<std::thread> threads;
        for (auto& id : ids) threads.emplace_back([&id] { id = currentThreadId(); });
        for (auto& t : threads) t.join();
        // Threads of earlier rounds have ended; their ids must still not come back.
        for (ThreadId id : ids) EXPECT_TRUE(seen.insert(id).second) << id;
    }
}
