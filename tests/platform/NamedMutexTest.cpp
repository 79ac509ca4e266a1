#include "platform/NamedMutex.h"
#include "platform/Clock.h"
#include "platform/RuntimeTree.h"
#include "platform/Thread.h"
#include "support/FullFileSystem.h"
#include "support/SpawnedChild.h"
#include "support/TestDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>

using namespace Vexaro::Platform;

namespace {

class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.isolateEnvironment();
        ASSERT_TRUE(RuntimeTree::folder(RuntimeTree::Folder::Lock, RuntimeTree::USE).usable());  // outside holders may come first
    }
    std::string lockFile(const std::string& name) const { return dir / ("run/lock/" + NamedMutex::fileName(name)); }
    // Runs a body on a thread of the layer and waits for its end.
    static std::uint32_t onOtherThread(const std::function<std::uint32_t()>& body) {
        Thread t;
        EXPECT_EQ(t.start(body), 0);
        EXPECT_TRUE(t.waitEnded(30'000));
        return t.exitCode().value_or(0xDEAD);
    }
    // What `flock -n` (an outside process) finds: 0 free, 1 held.
    int outsideTry(const std::string& name) const {
        VexaroTest::SpawnedChild c({"flock", "-n", "-E", "1", lockFile(name), "true"});
        const int st = c.wait();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    VexaroTest::TestDir dir;
};

}  // namespace

TEST_F(NamedMutexTest, SecondObjectOfTheSameNameFailsAtOnceUntilReleased) {
    NamedMutex a("VexaroService"), b("VexaroService");
    ASSERT_TRUE(a.tryLock());
    EXPECT_EQ(a.owner(), currentThreadId());
    EXPECT_FALSE(b.tryLock());
    EXPECT_EQ(b.lastError(), EWOULDBLOCK);
    EXPECT_FALSE(b.held());
    EXPECT_TRUE(a.unlock());
    EXPECT_TRUE(b.tryLock());
    EXPECT_FALSE(a.tryLock());
    struct stat st {};
    ASSERT_EQ(::stat(lockFile("VexaroService").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NamedMutexTest, RecursiveForItsOwnerAndReleasedOnlyByIt) {
    NamedMutex m("depth"), other("depth");
    ASSERT_TRUE(m.tryLock());
    ASSERT_TRUE(m.tryLock());
    EXPECT_EQ(m.depth(), 2u);
    // Another thread can neither take a level nor give one up.
    EXPECT_EQ(onOtherThread([&] { return (m.tryLock() ? 1u : 0u) + (m.unlock() ? 2u : 0u); }), 0u);
    EXPECT_EQ(m.depth(), 2u);
    EXPECT_TRUE(m.unlock());
    EXPECT_FALSE(other.tryLock()) << "released at the first of two levels";
    EXPECT_TRUE(m.unlock());
    EXPECT_FALSE(m.unlock());
    EXPECT_TRUE(other.tryLock());
}

TEST_F(NamedMutexTest, DestroyingTheObjectFreesTheNameWhateverThreadHeldIt) {
    auto m = std::make_unique<NamedMutex>("job");
    // Taken by a thread that ends without releasing it.
    ASSERT_EQ(onOtherThread([&] { return m->tryLock() ? 1u : 0u; }), 1u);
    EXPECT_TRUE(m->held());
    EXPECT_FALSE(m->unlock()) << "only the holder thread releases";
    NamedMutex probe("job");
    EXPECT_FALSE(probe.tryLock());
    m.reset();
    EXPECT_TRUE(probe.tryLock());
}

TEST_F(NamedMutexTest, FileNames) {
    struct Case {
        std::string name, file;
    } cases[] = {
        {"VexaroService", "VexaroService.lock"},
        {"a/b\\c", "a_b_c.lock"},
        {std::string("nul\0byte", 8), "nul_byte.lock"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NamedMutex::fileName(c.name), c.file) << c.name;

    // Names that differ only in their separators share one mutex.
    NamedMutex slash("dir/log"), back("dir\\log");
    ASSERT_TRUE(slash.tryLock());
    EXPECT_FALSE(back.tryLock());

    // An empty name never locks.
    NamedMutex empty("");
    EXPECT_FALSE(empty.tryLock());

    // Too long for a file name: cut, yet still distinct.
    const std::string longA(400, 'a');
    std::string longB(400, 'a');
    longB.back() = 'b';
    EXPECT_LE(NamedMutex::fileName(longA).size(), 255u);
    EXPECT_NE(NamedMutex::fileName(longA), NamedMutex::fileName(longB));
    NamedMutex la(longA), lb(longB);
    EXPECT_TRUE(la.tryLock());
    EXPECT_TRUE(lb.tryLock());
}

TEST_F(NamedMutexTest, OutsideProcessSeesOurHoldAndWeSeeItsHold) {
    NamedMutex m("Vexaro_MailSlot");
    ASSERT_TRUE(m.tryLock());
    EXPECT_EQ(outsideTry("Vexaro_MailSlot"), 1);
    ASSERT_TRUE(m.unlock());
    EXPECT_EQ(outsideTry("Vexaro_MailSlot"), 0);

    // flock(1) holds the name while its command reads standard input (-o: the command
    // does not inherit the lock, so flock's own end frees it).
    VexaroTest::SpawnedChild holder({"flock", "-o", lockFile("Vexaro_MailSlot"), "sh", "-c", "echo held; read x"});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.readLine(), "held");
    EXPECT_FALSE(m.tryLock());
    EXPECT_EQ(m.lastError(), EWOULDBLOCK);
    holder.closeStdin();  // it ends in good order
    holder.wait();
    EXPECT_TRUE(m.tryLock());
}

TEST_F(NamedMutexTest, NameIsFreeOnceTheHolderProcessDied) {
    NamedMutex m("EventLog");
    VexaroTest::SpawnedChild holder({"flock", "-o", lockFile("EventLog"), "sh", "-c", "echo held; exec sleep 1000"});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.readLine(), "held");
    EXPECT_FALSE(m.tryLock());
    holder.killGroup(SIGKILL);
    holder.wait();
    EXPECT_TRUE(m.tryLock());
}

// A kept descriptor outlives its lock file when the file, or the whole runtime
// directory, is removed: the next holder makes a new file, and the old
// object must not go on holding "the" lock on the removed one.
TEST_F(NamedMutexTest, RemovedLockFileGivesNoSecondHolder) {
    SimulatedClock clock(1'700'000'000'000);
    ScopedClock useClock(clock);
    const std::string runDir = dir / "run";
    struct Case {
        const char* what;
        std::function<void()> remove;
    } cases[] = {
        {"the lock file", [&] { std::filesystem::remove(lockFile("VexaroDebug.log")); }},
        {"the runtime directory", [&] { std::filesystem::remove_all(runDir); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NamedMutex kept("VexaroDebug.log");
        ASSERT_TRUE(kept.tryLock());
        ASSERT_TRUE(kept.unlock());
        c.remove();
        NamedMutex next("VexaroDebug.log");
        ASSERT_TRUE(next.tryLock()) << "the directory and the file are made again";
        EXPECT_TRUE(std::filesystem::exists(lockFile("VexaroDebug.log")));
        clock.advance(NamedMutex::PATH_CHECK_MILLIS);
        EXPECT_FALSE(kept.tryLock()) << "a second holder, on the removed file";
        ASSERT_TRUE(next.unlock());
        ASSERT_TRUE(kept.tryLock());
        NamedMutex third("VexaroDebug.log");
        EXPECT_FALSE(third.tryLock()) << "the kept object now locks the file the path names";
        EXPECT_EQ(outsideTry("VexaroDebug.log"), 1);
        ASSERT_TRUE(kept.unlock());
    }
}

TEST_F(NamedMutexTest, SharedPageIsOneForEveryHolderOfTheName) {
    NamedMutex a("page"), b("page");
    EXPECT_EQ(a.sharedPage(), nullptr) << "only while held";
    ASSERT_TRUE(a.tryLock());
    auto* pa = static_cast<unsigned char*>(a.sharedPage());
    ASSERT_NE(pa, nullptr);
    for (std::size_t i = 0; i < NamedMutex::PAGE_BYTES; ++i)
        ASSERT_EQ(pa[i], 0) << "zero at first, byte " << i;
    pa[0] = 42;
    pa[NamedMutex::PAGE_BYTES - 1] = 7;
    ASSERT_TRUE(a.unlock());
    ASSERT_TRUE(b.tryLock());
    auto* pb = static_cast<unsigned char*>(b.sharedPage());
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(pb[0], 42);
    EXPECT_EQ(pb[NamedMutex::PAGE_BYTES - 1], 7);
    ASSERT_TRUE(b.unlock());
    // Another process sees it too: the page is the start of the lock file.
    EXPECT_EQ(VexaroTest::readFile(lockFile("page")).substr(0, 1), std::string(1, '\x2A'));
}

// A lock file on a file system with no block left: the page's block is
// reserved before it is mapped, so the holder gets no page (and says why)
// rather than a SIGBUS at its first write into it. Once there is room, a take
// a second later has the page.
TEST_F(NamedMutexTest, AFullFileSystemGivesNoSharedPageAndNoSignal) {
    const std::string run = dir / "full-run";
    const VexaroTest::FullFileSystem full(run);
    if (!full.unavailable().empty()) GTEST_SKIP() << full.unavailable();
    setenv("VEXARO_RUNTIME_DIR", run.c_str(), 1);
    SimulatedClock clock(1700000000000);
    ScopedClock scoped(clock);
    NamedMutex m("page");
    ASSERT_TRUE(m.tryLock());
    auto* page = static_cast<unsigned char*>(m.sharedPage());
    // Without the reservation the page is there, and this write is the signal.
    if (page != nullptr) page[0] = 42;
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(m.pageError(), ENOSPC);

    full.removeFiller();
    EXPECT_EQ(m.sharedPage(), nullptr) << "tried again only a second later";
    clock.advance(NamedMutex::PATH_CHECK_MILLIS);
    page = static_cast<unsigned char*>(m.sharedPage());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(m.pageError(), 0);
    page[NamedMutex::PAGE_BYTES - 1] = 7;
    EXPECT_TRUE(m.unlock());
}

TEST_F(NamedMutexTest, AReservationThatFailsIsNoPageUntilItSucceeds) {
    SimulatedClock clock(1700000000000);
    ScopedClock scoped(clock);
    NamedMutex m("page");
    ASSERT_TRUE(m.tryLock());
    {
        NamedMutex::ScopedReservationFault full(ENOSPC);
        EXPECT_EQ(m.sharedPage(), nullptr);
        EXPECT_EQ(m.pageError(), ENOSPC);
    }
    EXPECT_EQ(m.sharedPage(), nullptr);
    clock.advance(NamedMutex::PATH_CHECK_MILLIS);
    ASSERT_NE(m.sharedPage(), nullptr);
    EXPECT_EQ(m.pageError(), 0);
    EXPECT_TRUE(m.unlock());
}
