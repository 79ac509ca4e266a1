// The worker pool on its own: growing under load and shrinking back after.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "ListenerFixture.h"
#include "network/ConnectionWorkers.h"
#include "platform/Thread.h"

using namespace Vexaro;

// Holds every connection until the test lets them all go.
class HeldConnections {
  public:
    ConnectionWorkers::Serve serve() {
        return [this](ConnectionWorkers::Connection&) {
            std::unique_lock<std::mutex> lock(mutex);
            ++serving;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            --serving;
        };
    }
    bool waitServing(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return serving == n; });
    }
    void release(bool yes) {
        std::lock_guard<std::mutex> lock(mutex);
        released = yes;
        changed.notify_all();
    }
    ~HeldConnections() { release(true); }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    int serving = 0;
    bool released = false;
};

std::ptrdiff_t openDescriptors() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
}

TEST(ConnectionWorkersPool, EachShrinkBackToTheKeptWorkersLetsTheOthersGoAndGivesBackFreedMemory) {
    HeldConnections held;
    std::atomic<int> shrinks{0};
    constexpr std::uint32_t kExtra = 12;
    constexpr std::uint32_t kCap = ConnectionWorkers::KEPT_WORKERS + kExtra;
    ConnectionWorkers pool(kCap, held.serve(), {}, [&shrinks] { ++shrinks; }, 10);
    ASSERT_TRUE(pool.start());
    const std::ptrdiff_t kept = openDescriptors();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        held.release(false);
        for (std::uint32_t i = 0; i < kCap; ++i) {
            auto connection = std::make_unique<ConnectionWorkers::Connection>();
            ASSERT_TRUE(pool.submit(connection));
        }
        ASSERT_TRUE(held.waitServing(static_cast<int>(kCap)));
        EXPECT_EQ(pool.workers(), kCap + 1);
        EXPECT_EQ(shrinks.load(), round - 1);
        held.release(true);
        ASSERT_TRUE(VexaroTest::eventually([&] { return shrinks.load() == round; }));
        EXPECT_EQ(pool.workers(), ConnectionWorkers::KEPT_WORKERS + 1);
        // Ended workers were let go (the last one's handle may wait for the next connection).
        EXPECT_LT(openDescriptors() - kept, static_cast<std::ptrdiff_t>(kExtra)) << openDescriptors() - kept;
    }
    EXPECT_TRUE(pool.terminate(60000));
    EXPECT_EQ(shrinks.load(), 2);
}

// Workers whose start runs out of descriptors: connection 0 is held until the
// test ends, every other one is counted as served.
class WorkerStarts : public ::testing::Test {
  protected:
    ~WorkerStarts() override {
        held.release(true);
        if (pool) {
            EXPECT_TRUE(pool->terminate(60000));
        }
    }
    void makePool(std::uint32_t cap) {
        pool = std::make_unique<ConnectionWorkers>(
            cap,
            [this, serveHeld = held.serve()](ConnectionWorkers::Connection& c) {
                if (c.number == 0) return serveHeld(c);
                std::lock_guard<std::mutex> lock(mutex);
                ++served;
                changed.notify_all();
            },
            ConnectionWorkers::Ended{});
    }
    void submit(std::uint32_t number, bool quick) {
        auto connection = std::make_unique<ConnectionWorkers::Connection>();
        connection->number = number;
        connection->quick = quick;
        ASSERT_TRUE(pool->submit(connection));
    }
    bool waitServed(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return served == n; });
    }

    HeldConnections held;
    std::mutex mutex;
    std::condition_variable changed;
    int served = 0;
    std::unique_ptr<ConnectionWorkers> pool;
};

// Room for a thread's wake and end descriptors but not its message one: the
// workers of the pool's start, the quick one among them.
TEST_F(WorkerStarts, AQuickWorkerThatCannotBeMadeWholeDoesNotStartAndTheNextQuickSubmitStartsOne) {
    makePool(1);
    {
        Platform::ScopedDescriptorShortage shortage(2);
        pool->start();
        // The quick worker's and the kept one's: each asked for one more than there was.
        ASSERT_TRUE(VexaroTest::eventually([&] { return shortage.refused() == 2; }));
    }
    // Whatever started waits for work now.
    ASSERT_TRUE(VexaroTest::eventually([&] { return pool->idleWorkers() == pool->workers(); }));
    submit(1, true);
    submit(2, true);
    EXPECT_TRUE(waitServed(2));
    EXPECT_EQ(pool->failedStarts(), 2u);
}

// A worker started on demand while the kept ones are busy.
TEST_F(WorkerStarts, APoolWorkerThatCannotBeMadeWholeDoesNotStartAndTheNextSubmitStartsOne) {
    makePool(ConnectionWorkers::KEPT_WORKERS + 1);
    ASSERT_TRUE(pool->start());
    ASSERT_TRUE(VexaroTest::eventually([&] { return pool->idleWorkers() == pool->workers(); }));
    const std::uint32_t busy = ConnectionWorkers::KEPT_WORKERS;
    for (std::uint32_t i = 0; i < busy; ++i) submit(0, false);
    ASSERT_TRUE(held.waitServing(static_cast<int>(busy)));
    {
        Platform::ScopedDescriptorShortage shortage(2);
        submit(1, false);
        ASSERT_TRUE(VexaroTest::eventually([&] { return shortage.refused() == 1; }));
    }
    // Every worker not held waits for work now.
    ASSERT_TRUE(VexaroTest::eventually([&] { return pool->idleWorkers() == pool->workers() - busy; }));
    submit(2, false);
    EXPECT_TRUE(waitServed(2));
    EXPECT_EQ(pool->failedStarts(), 1u);
    EXPECT_EQ(pool->workers(), busy + 2);
}
