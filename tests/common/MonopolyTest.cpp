#include "common/Monopoly.h"
#include "common/MonopolyRegistry.h"
#include "platform/Clock.h"
#include "platform/NamedMutex.h"
#include "platform/Thread.h"
#include "platform/ThreadWait.h"
#include "support/StretchedClock.h"
#include "support/TestDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

using namespace Vexaro;
using Vexaro::Platform::Thread;

namespace {

constexpr std::int64_t kEndBound = 30'000;

class MonopolyTest : public ::testing::Test {
protected:
    void SetUp() override { dir.isolateEnvironment(); }

    // Runs a body on another thread of the layer and waits for its end.
    static std::uint32_t onOtherThread(const std::function<std::uint32_t()>& body) {
        Thread t;
        EXPECT_EQ(t.start(body), 0);
        EXPECT_TRUE(t.waitEnded(kEndBound));
        return t.exitCode().value_or(0xDEAD);
    }
    // Whether another party (a fresh object) can take the name now; it lets go again.
    static bool nameIsFree(const std::string& name) {
        Platform::NamedMutex probe(name);
        return probe.tryLock();
    }

    VexaroTest::TestDir dir;
};

// A thread of the layer that holds something until told to go on.
class Holder {
public:
    explicit Holder(std::function<void()> take, std::function<void()> give = [] {}) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        r_ = fds[0];
        w_ = fds[1];
        EXPECT_EQ(t_.start([this, take, give] {
            take();
            taken_ = true;
            Platform::waitReadable(r_, -1);
            give();
            return 0u;
        }), 0);
        while (!taken_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Holder() {
        finish();
        ::close(r_);
    }
    void finish() {
        if (w_ < 0) return;
        ::close(w_);
        w_ = -1;
        t_.waitEnded(kEndBound);
    }
    Platform::ThreadId id() const { return t_.id(); }

private:
    Thread t_;
    int r_ = -1, w_ = -1;
    std::atomic<bool> taken_{false};
};

}  // namespace

TEST_F(MonopolyTest, UnnamedIsRecursiveAndOnlyItsHolderRelaxesIt) {
    Monopoly m;
    EXPECT_FALSE(m.isNamed());
    EXPECT_TRUE(m.relax()) << "relax of a fresh lock";
    EXPECT_EQ(m.getDepth(), 0u);
    ASSERT_TRUE(m.enforce());
    ASSERT_TRUE(m.enforce());
    EXPECT_EQ(m.getDepth(), 2u);
    // Another thread: cannot take it, and its relax answers false and changes nothing.
    EXPECT_EQ(onOtherThread([&] {
        bool closing = true;
        return (m.tryEnforce(&closing) ? 1u : 0u) + (m.relax() ? 2u : 0u) + (closing ? 4u : 0u);
    }), 0u);
    EXPECT_EQ(m.getDepth(), 2u);
    EXPECT_TRUE(m.relax());
    EXPECT_EQ(onOtherThread([&] { return m.tryEnforce(nullptr) ? 1u : 0u; }), 0u) << "free after one of two";
    EXPECT_TRUE(m.relax());
    EXPECT_EQ(onOtherThread([&] {
        const bool got = m.tryEnforce(nullptr);
        return got && m.relax() ? 1u : 0u;
    }), 1u);
}

TEST_F(MonopolyTest, TimedEnforceOnUnnamedLock) {
    Platform::SimulatedClock clock(0);
    Platform::ScopedClock scope(clock);
    Monopoly m;
    {
        Holder h([&] { m.enforce(); }, [&] { m.relax(); });
        // 25 ms against a holder: a try every 10 ms until 25 ms have passed
        // (pauses of 10, 10 and 5 ms), then false.
        EXPECT_FALSE(m.enforce(25));
        EXPECT_EQ(clock.sleptMillis(), 25);
    }
    // 0 waits like enforce(): it returns once the holder has let go.
    Monopoly n;
    std::atomic<bool> release{false};
    Thread t;
    std::atomic<bool> held{false};
    ASSERT_EQ(t.start([&] {
        n.enforce();
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n.relax();
        return 0u;
    }), 0);
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release = true;
    EXPECT_TRUE(n.enforce(0));
    EXPECT_TRUE(n.relax());
    t.waitEnded(kEndBound);
}

// On a busy machine every sleep runs long: a timed wait measures its time on
// the monotonic clock, so it gives up within it (one stretched pause over at
// most), not after as many pauses as its time would hold. Here every sleep
// takes five times as long as asked; the status file's lock that a sibling
// shares is waited for 990 ms.
TEST_F(MonopolyTest, ATimedWaitGivesUpWithinItsTimeWhenEverySleepRunsLong) {
    constexpr int STRETCH = 5;
    VexaroTest::StretchedClock clock(0, STRETCH);
    Platform::ScopedClock scope(clock);
    Monopoly unnamed;
    Holder holdsUnnamed([&] { unnamed.enforce(); }, [&] { unnamed.relax(); });
    Monopoly named("proc-guard_7.status");
    Monopoly sibling("proc-guard_7.status");
    ASSERT_TRUE(sibling.enforce());
    struct Case {
        const char* what;
        Monopoly& lock;
        std::int64_t limit;
    } cases[] = {
        {"a status file's lock that a sibling holds", named, 990},
        {"an unnamed lock that another thread holds", unnamed, 990},
        {"a wait shorter than a stretched pause", named, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t began = clock.monotonicMillis();
        EXPECT_FALSE(c.lock.enforce(static_cast<std::uint64_t>(c.limit)));
        const std::int64_t waited = clock.monotonicMillis() - began;
        EXPECT_GE(waited, c.limit);
        EXPECT_LE(waited, c.limit + STRETCH * Monopoly::POLL_MS);
    }
    EXPECT_TRUE(sibling.relax());
}

// A named lock whose lock file cannot be opened (a directory in its place,
// which holds for root too; a root-made 0600 file under another user is the
// same) has no holder that could let it go: a timed wait ends at once and
// says why, without asking whether to give up. One that another holds is
// waited for as before.
TEST_F(MonopolyTest, ANamedLockWhoseFileCannotBeOpenedIsNotWaitedFor) {
    Platform::SimulatedClock clock(0);
    Platform::ScopedClock scope(clock);
    const std::string lockFile = dir / "run/lock/proc-guard_9.status.lock";
    Monopoly lock("proc-guard_9.status");
    std::filesystem::create_directories(lockFile);
    EXPECT_FALSE(lock.enforce(990));
    EXPECT_EQ(clock.sleptMillis(), 0);
    int asked = 0;
    const auto count = [&] {
        ++asked;
        return false;
    };
    EXPECT_EQ(lock.enforceWithin({60000, 10, count}), Monopoly::Outcome::CannotOpen);
    EXPECT_EQ(lock.lastError(), EISDIR);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(clock.sleptMillis(), 0);

    std::filesystem::remove(lockFile);
    Monopoly other("proc-guard_9.status");
    ASSERT_TRUE(other.enforce());
    EXPECT_EQ(lock.enforceWithin({100, 10, count}), Monopoly::Outcome::TimedOut);
    EXPECT_EQ(clock.sleptMillis(), 100);
    EXPECT_EQ(asked, 10);
    EXPECT_TRUE(other.relax());
    EXPECT_EQ(lock.enforceWithin({100, 10, count}), Monopoly::Outcome::Held);
    EXPECT_TRUE(lock.relax());
}

TEST_F(MonopolyTest, DestroyingAnUnnamedLockLetsAPollingThreadGoFirst) {
    Platform::SimulatedClock clock(0);
    Platform::ScopedClock scope(clock);
    auto m = std::make_unique<Monopoly>();
    ASSERT_TRUE(m->enforce());
    std::atomic<int> result{-1};
    Thread poller;
    Monopoly* raw = m.get();
    ASSERT_EQ(poller.start([&] {
        result = raw->enforce(std::uint64_t{1} << 40) ? 1 : 0;  // polls for ages of simulated time
        return 0u;
    }), 0);
    while (clock.sleptMillis() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m.reset();  // held by this thread, polled by the other: both must come out whole
    ASSERT_TRUE(poller.waitEnded(kEndBound));
    EXPECT_EQ(result.load(), 0);
}

TEST_F(MonopolyTest, NamedLockAgainstASecondObjectOfTheName) {
    Monopoly a("VexaroService"), b("VexaroService");
    EXPECT_TRUE(a.isNamed());
    ASSERT_TRUE(a.enforce());
    EXPECT_FALSE(b.enforce());
    EXPECT_EQ(b.getDepth(), 0u) << "a failed enforce leaves the depth as it was";
    EXPECT_FALSE(b.enforce(25)) << "the timed form tries again and still fails";
    // Two levels need two relax calls; the name is given up at the second.
    ASSERT_TRUE(a.enforce());
    EXPECT_TRUE(a.relax());
    EXPECT_FALSE(b.enforce());
    EXPECT_TRUE(a.relax());
    EXPECT_TRUE(a.relax()) << "relax at depth 0";
    EXPECT_TRUE(b.enforce());
    EXPECT_FALSE(a.enforce());
}

TEST_F(MonopolyTest, NamesAndSetName) {
    struct Case {
        std::string given, stored;
        bool enforces;
    } cases[] = {
        {"log/file\\name", "log_file_name", true},
        {"", "", false},
        {"plain", "plain", true},
    };
    for (const auto& c : cases) {
        Monopoly m(c.given);
        EXPECT_EQ(m.getName(), c.stored);
        EXPECT_EQ(m.enforce(), c.enforces) << c.given;
        EXPECT_EQ(m.getDepth(), c.enforces ? 1u : 0u);
    }
    // Only a free lock takes a new name; an unnamed one becomes named.
    Monopoly m;
    EXPECT_TRUE(m.setName("first"));
    ASSERT_TRUE(m.enforce());
    EXPECT_FALSE(m.setName("second"));
    EXPECT_EQ(m.getName(), "first");
    EXPECT_TRUE(m.relax());
    EXPECT_TRUE(m.setName("a/b"));
    Monopoly other("a\\b");
    ASSERT_TRUE(m.enforce());
    EXPECT_FALSE(other.enforce()) << "separators make one name";
    EXPECT_FALSE(m.tryEnforce(nullptr)) << "tryEnforce is for unnamed locks only";
}

// Logging takes a named lock for every line: opening its lock file each time
// would cost more than the line.
TEST_F(MonopolyTest, NamedLockKeepsItsLockFileOpenForAsLongAsItLives) {
    const auto openDescriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const std::size_t before = openDescriptors();
    {
        Monopoly m("kept");
        EXPECT_EQ(openDescriptors(), before) << "nothing opened before the first enforce";
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(m.enforce());
            ASSERT_TRUE(m.relax());
            EXPECT_EQ(openDescriptors(), before + 1) << "after relax " << i;
        }
        EXPECT_TRUE(nameIsFree("kept")) << "kept open, yet free";
        // A new name lets the old file go.
        ASSERT_TRUE(m.setName("other"));
        EXPECT_EQ(openDescriptors(), before);
        ASSERT_TRUE(m.enforce());
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(nameIsFree("other"));
}

TEST_F(MonopolyTest, NamedLockOfAnotherThreadIsFreedWhenTheObjectGoes) {
    auto m = std::make_unique<Monopoly>("monopolize");
    ASSERT_EQ(onOtherThread([&] { return m->enforce() ? 1u : 0u; }), 1u);
    EXPECT_FALSE(m->relax()) << "only the thread that took it can release it";
    EXPECT_EQ(m->getDepth(), 1u);
    EXPECT_FALSE(nameIsFree("monopolize"));
    m.reset();
    EXPECT_TRUE(nameIsFree("monopolize"));
}

TEST_F(MonopolyTest, RegistryAcquireAndRelease) {
    ASSERT_TRUE(MonopolyRegistry::acquire("JobA"));
    EXPECT_FALSE(MonopolyRegistry::acquire("JobA")) << "the same thread twice";
    EXPECT_EQ(onOtherThread([] { return MonopolyRegistry::acquire("JobA") ? 1u : 0u; }), 0u);
    EXPECT_FALSE(nameIsFree("JobA"));
    MonopolyRegistry::release("NotHeld");
    MonopolyRegistry::release("JobA");
    EXPECT_TRUE(nameIsFree("JobA"));
    MonopolyRegistry::release("JobA");

    // A name held elsewhere on the machine (here: another object) is refused and nothing is kept.
    Monopoly outside("JobB");
    ASSERT_TRUE(outside.enforce());
    EXPECT_FALSE(MonopolyRegistry::acquire("JobB"));
    EXPECT_TRUE(outside.relax());
    EXPECT_TRUE(MonopolyRegistry::acquire("JobB"));
    MonopolyRegistry::release("JobB");
}

TEST_F(MonopolyTest, RegistryReleasesAnotherThreadsNamesForGood) {
    // The scheduler releases the names of a job thread from its own thread.
    Holder job([] {
        MonopolyRegistry::acquire("Kill1");
        MonopolyRegistry::acquire("Kill2");
    });
    EXPECT_FALSE(nameIsFree("Kill1"));
    MonopolyRegistry::releaseThread(job.id());
    EXPECT_TRUE(nameIsFree("Kill1"));
    EXPECT_TRUE(nameIsFree("Kill2"));
    EXPECT_TRUE(MonopolyRegistry::acquire("Kill1")) << "the registry forgot the name as well";
    MonopolyRegistry::release("Kill1");
    MonopolyRegistry::releaseThread(job.id());  // nothing left: nothing happens

    // release() by another thread than the holder frees the name too.
    Holder other([] { MonopolyRegistry::acquire("Other"); });
    MonopolyRegistry::release("Other");
    EXPECT_TRUE(nameIsFree("Other"));
}

TEST_F(MonopolyTest, PurgeDropsOnlyTheNamesOfEndedThreads) {
    Holder running([] { MonopolyRegistry::acquire("Running"); });
    // This one ends with its name still registered, as a failed job run does.
    EXPECT_EQ(onOtherThread([] { return MonopolyRegistry::acquire("Ended") ? 1u : 0u; }), 1u);
    // A foreign thread (not started by the layer) that has ended counts as ended too.
    std::thread foreign([] { MonopolyRegistry::acquire("Foreign"); });
    foreign.join();
    EXPECT_FALSE(nameIsFree("Ended"));

    MonopolyRegistry::purgeEndedThreads();
    EXPECT_TRUE(nameIsFree("Ended"));
    EXPECT_TRUE(nameIsFree("Foreign"));
    EXPECT_FALSE(nameIsFree("Running"));
    EXPECT_FALSE(MonopolyRegistry::acquire("Running"));
    EXPECT_TRUE(MonopolyRegistry::acquire("Ended"));
    MonopolyRegistry::release("Ended");

    running.finish();
    MonopolyRegistry::purgeEndedThreads();
    EXPECT_TRUE(nameIsFree("Running"));
}
