// The worker pool on its own: growing under load and shrinking back after.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ListenerFixture.h"
#include "network/ConnectionWorkers.h"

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

TEST(ConnectionWorkersPool, EachShrinkBackToTheKeptWorkersGivesBackFreedMemoryOnce) {
    HeldConnections held;
    std::atomic<int> shrinks{0};
    constexpr std::uint32_t kCap = ConnectionWorkers::KEPT_WORKERS + 3;
    ConnectionWorkers pool(kCap, held.serve(), {}, [&shrinks] { ++shrinks; }, 10);
    ASSERT_TRUE(pool.start());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        held.release(false);
        for (std::uint32_t i = 0; i < kCap; ++i) {
            auto connection = std::make_unique<ConnectionWorkers::Connection>();
            ASSERT_TRUE(pool.submit(connection, false));
        }
        ASSERT_TRUE(held.waitServing(static_cast<int>(kCap)));
        EXPECT_EQ(pool.workers(), kCap + 1);
        EXPECT_EQ(shrinks.load(), round - 1);
        held.release(true);
        ASSERT_TRUE(VexaroTest::eventually([&] { return shrinks.load() == round; }));
        EXPECT_EQ(pool.workers(), ConnectionWorkers::KEPT_WORKERS + 1);
    }
    EXPECT_TRUE(pool.terminate(60000));
    EXPECT_EQ(shrinks.load(), 2);
}
