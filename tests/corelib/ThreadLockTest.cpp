/*
 * Checks a lock that its owning thread may take repeatedly, both from the owner's side and from
 * competing threads. Passing true to lock waits for the lock, while false gives up at once if
 * another thread holds it. Each successful lock needs its own unlock by the same thread, and
 * others get in only when the level is back at 0.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "corelib/ThreadLock.h"
#include "platform/ThreadId.h"

using namespace VexaroCorelib;

namespace {

// The attempt needs a second thread because the owner's own attempt would succeed as a nested
// lock. A lock that was taken is released at once, so the caller finds the state unchanged.
bool tryFromAnotherThread(ThreadLock& lock) {
    bool taken = true;
    std::thread other([&] {
        taken = lock.lock(false);
        if (taken) lock.unlock();
    });
    other.join();
    return taken;
}

TEST(ThreadLock, NestedLocksReleaseAtTheLastUnlock) {
    ThreadLock lock;
    // Waiting and non-waiting calls alternate; the owner succeeds with both.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(lock.lock(i % 2 == 0));
    EXPECT_EQ(lock.level(), 3);
    EXPECT_EQ(lock.owner(), Vexaro::Platform::currentThreadId());

    std::atomic<bool> waiterHolds{false};
    std::thread waiter([&] {
        ASSERT_TRUE(lock.lock(true));
        waiterHolds = true;
        lock.unlock();
    });
    EXPECT_TRUE(lock.unlock());
    EXPECT_FALSE(tryFromAnotherThread(lock));
    EXPECT_TRUE(lock.unlock());
    EXPECT_FALSE(tryFromAnotherThread(lock));
    // This holds however the threads are scheduled: one level is still held, so the waiter is
    // either blocked or not yet started.
    EXPECT_FALSE(waiterHolds.load());
    EXPECT_EQ(lock.level(), 1);
    EXPECT_TRUE(lock.unlock());
    // The join must come before the checks below, or the waiter might still be the owner.
    waiter.join();
    EXPECT_TRUE(waiterHolds.load());
    EXPECT_EQ(lock.owner(), 0u);
    EXPECT_EQ(lock.level(), 0);
}

TEST(ThreadLock, OnlyTheOwnerUnlocks) {
    ThreadLock lock;
    EXPECT_FALSE(lock.unlock());  // never locked
    ASSERT_TRUE(lock.lock(true));
    ASSERT_TRUE(lock.lock(true));
    // Starts as true so that the test passes only if the other thread's unlock really returned
    // false.
    bool unlocked = true;
    std::thread other([&] { unlocked = lock.unlock(); });
    other.join();
    EXPECT_FALSE(unlocked);
    EXPECT_EQ(lock.level(), 2);
    EXPECT_EQ(lock.owner(), Vexaro::Platform::currentThreadId());
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.unlock());
    EXPECT_FALSE(lock.unlock());  // no owner any more
    EXPECT_TRUE(tryFromAnotherThread(lock));
}

TEST(ThreadLock, DestroyingAHeldLockReleasesIt) {
    // A mutex destroyed while held is what the thread sanitizer reports here.
    std::optional<ThreadLock> lock;
    // The optional lets the test end the lock's lifetime while it is still held two levels deep.
    lock.emplace();
    ASSERT_TRUE(lock->lock(true));
    ASSERT_TRUE(lock->lock(false));
    lock.reset();
    SUCCEED();
}

TEST(ThreadLock, FirstLocksFromManyThreadsAndNesting) {
    ThreadLock lock;
    // Deliberately not atomic: only the lock keeps increments from getting lost, so the exact
    // total 8 * 2000 = 16000 proves exclusion.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_TRUE(lock.lock(true));
                ASSERT_TRUE(lock.lock(false));
                ++counter;
                ASSERT_TRUE(lock.unlock());
                ASSERT_TRUE(lock.unlock());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 16000);
    EXPECT_EQ(lock.owner(), 0u);
}

}  // namespace
