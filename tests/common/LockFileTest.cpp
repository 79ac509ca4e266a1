#include "common/LockFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>
#include <sstream>
#include <thread>
#include <vector>

#include "common/FileBase.h"
#include "common/FileException.h"
#include "common/FilePlain.h"
#include "platform/Clock.h"
#include "platform/ProcessId.h"
#include "support/FileExceptionCode.h"
#include "support/TestDir.h"

namespace Vexaro {
namespace {

using VexaroTest::readFile;
using VexaroTest::TestDir;
using VexaroTest::writeFile;

constexpr std::int64_t kStart = 1700000000;  // 2023-11-14T22:13:20Z

std::string stamp(std::int64_t seconds) { return DateTime(static_cast<std::time_t>(seconds)).toUtcString(true, false); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string lockText(std::int64_t from, std::int64_t until, const std::string& owner, const char* hold = "missing") {
    return stamp(from) + "\n" + stamp(until) + "\n" + owner + "\n" + hold + "\n";
}

// Line 5 of a lock file: the writing process.
std::string holderLine(long pid, std::uint64_t start, const std::string& space = Platform::processSpaceId()) {
    return "pid " + std::to_string(pid) + " " + std::to_string(start) + (space.empty() ? "" : "\nspace " + space);
}

std::uint64_t ownStart() { return Platform::processStartTime(Platform::currentProcessId()).value_or(0); }

// The number of a process that has ended and been reaped: it names nothing.
pid_t goneProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// Every test runs on a simulated clock at kStart, so expiry is decided by
// moving the clock, not by waiting.
class LockFileTest : public ::testing::Test {
  protected:
    Platform::SimulatedClock clock{kStart * 1000};
    Platform::ScopedClock useClock{clock};
    TestDir dir;
    std::string target = dir / "data.txt";
    std::string lockName = target + ".lock";

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(LockFileTest, LockWritesItsLinesAndUnlockRemovesThem) {
    struct Case {
        bool holdTarget;
        bool targetExists;
        const char* line4;
    };
    for (const Case& c : {Case{false, false, "missing"}, Case{false, true, "missing"}, Case{true, true, "original"},
                          Case{true, false, "original"}}) {
        SCOPED_TRACE(testing::Message() << "hold " << c.holdTarget << " exists " << c.targetExists);
        std::filesystem::remove(target);
        if (c.targetExists) writeFile(target, "keep me");
        LockFile lock(target);
        EXPECT_FALSE(lock.isLocked());
        EXPECT_EQ(lock.targetExisted(), c.targetExists);
        ASSERT_TRUE(lock.lock(TimeSpan(30), c.holdTarget));
        EXPECT_TRUE(lock.isLocked());

        const auto l = lines(readFile(lockName));
        ASSERT_EQ(l.size(), 6u);
        EXPECT_EQ(l[0], stamp(kStart));
        EXPECT_EQ(l[1], stamp(kStart + 30));
        EXPECT_EQ(l[2], lock.getOwnId());
        EXPECT_EQ(l[3], c.line4);
        EXPECT_EQ(l[4], "pid " + std::to_string(::getpid()) + " " + std::to_string(ownStart()));
        EXPECT_EQ(l[5], "space " + Platform::processSpaceId());
        // Holding the file changes nothing on disk: no content lost, no empty file made.
        EXPECT_EQ(std::filesystem::exists(target), c.targetExists);
        if (c.targetExists) {
            EXPECT_EQ(readFile(target), "keep me");
        }

        EXPECT_TRUE(lock.unlock());
        EXPECT_FALSE(lock.isLocked());
        EXPECT_FALSE(std::filesystem::exists(lockName));
    }
}

TEST_F(LockFileTest, OwnIdIsTimeAndTenPrintableCharactersAndNeverRepeats) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        LockFile lock(target);
        const std::string& id = lock.getOwnId();
        ASSERT_EQ(id.size(), 26u);
        EXPECT_EQ(id.substr(0, 16), stamp(kStart));
        for (std::size_t k = 16; k < 26; ++k) {
            EXPECT_GE(id[k], 32);
            EXPECT_LE(id[k], 125);
        }
        ids.insert(id);
    }
    // All made in the same simulated second.
    EXPECT_EQ(ids.size(), 200u);
}

TEST_F(LockFileTest, ForeignLockIsBrokenOnlyOnceExpired) {
    struct Case {
        const char* what;
        std::string content;
        std::int64_t advance;  // seconds the clock moves before unlock
        bool broken;
    };
    const Case cases[] = {
        {"live", lockText(kStart - 5, kStart + 25, "other"), 0, false},
        {"live until the last second", lockText(kStart - 5, kStart + 25, "other"), 24, false},
        {"expired by the clock", lockText(kStart - 5, kStart + 25, "other"), 25, true},
        {"expired when found", lockText(kStart - 60, kStart - 30, "other"), 0, true},
        {"empty file", "", 0, true},
        {"cut off after line 1", stamp(kStart) + "\n", 0, true},
        {"unreadable times", "garbage\nmore garbage\nother\nmissing\n", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.setWall(kStart * 1000);
        writeFile(lockName, c.content);
        LockFile lock(target);
        EXPECT_TRUE(lock.isLocked());
        EXPECT_FALSE(lock.lock(TimeSpan(30), false)) << "never over another lock";
        EXPECT_EQ(readFile(lockName), c.content);
        clock.advance(c.advance * 1000);
        EXPECT_EQ(lock.unlock(), c.broken);
        EXPECT_EQ(std::filesystem::exists(lockName), !c.broken);
        if (!c.broken) {
            EXPECT_EQ(readFile(lockName), c.content);
        }
        std::filesystem::remove(lockName);
    }
    // Breaking leaves nothing behind beside the lock's name.
    EXPECT_TRUE(entries().empty());
}

// A lock names the process that wrote it. One whose writer is gone, in this
// process's own space, is broken at once; one whose writer lives, or that
// names no process this process can look for, keeps its whole life.
TEST_F(LockFileTest, ALockOfAWriterThatIsGoneIsBrokenAtOnce) {
    ASSERT_FALSE(Platform::processSpaceId().empty());
    const std::uint64_t start = ownStart();
    ASSERT_NE(start, 0u);
    // A process that has ended and been reaped: its number names nothing.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string live = lockText(kStart - 5, kStart + 25, "other");
    struct Case {
        const char* what;
        std::string line5;
        bool broken;
    };
    const Case cases[] = {
        {"writer gone", holderLine(child, 12345), true},
        {"its number taken by a later process", holderLine(::getpid(), start + 1), true},
        {"writer alive", holderLine(::getpid(), start), false},
        {"writer of another space", holderLine(child, 12345, "elsewhere"), false},
        {"no space: this host's", "pid " + std::to_string(child) + " 12345", true},
        {"no space, writer alive", "pid " + std::to_string(::getpid()) + " " + std::to_string(start), false},
        {"space line without its word", holderLine(child, 12345) + " more", false},
        {"no record", "", false},
        {"number zero", holderLine(0, 12345), false},
        {"not a number", "pid x 12345", false},
        {"more words", "pid " + std::to_string(child) + " 12345 more", false},
        {"another word", "pod " + std::to_string(child) + " 12345", false},
        {"another word for the space", "pid " + std::to_string(child) + " 12345\nplace " + Platform::processSpaceId(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = live + (c.line5.empty() ? "" : c.line5 + "\n");
        writeFile(lockName, content);
        LockFile lock(target);
        EXPECT_TRUE(lock.isLocked());
        EXPECT_FALSE(lock.lock(TimeSpan(30), false)) << "never over another lock";
        EXPECT_EQ(lock.unlock(), c.broken);
        EXPECT_EQ(std::filesystem::exists(lockName), !c.broken);
        if (!c.broken) {
            EXPECT_EQ(readFile(lockName), content);
            // Its life still ends it.
            clock.advance(25 * 1000);
            EXPECT_TRUE(lock.unlock());
            clock.setWall(kStart * 1000);
        }
        std::filesystem::remove(lockName);
    }
    EXPECT_TRUE(entries().empty());
}

// Between the first look and the break the lock may be replaced by a live
// writer's: what is taken away is checked again and put back.
TEST_F(LockFileTest, AGoneWritersLockReplacedByALiveOneIsKept) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    writeFile(lockName, lockText(kStart - 5, kStart + 25, "gone") + holderLine(child, 12345) + "\n");
    LockFile lock(target);
    ASSERT_TRUE(lock.isLocked());
    const std::string replaced = lockText(kStart, kStart + 30, "alive") + holderLine(::getpid(), ownStart()) + "\n";
    writeFile(lockName, replaced);
    EXPECT_FALSE(lock.unlock());
    EXPECT_EQ(readFile(lockName), replaced);
    EXPECT_EQ(lock.getOwnerId(), "alive");
}

// Other writers act while a breaker has judged a gone writer's lock
// breakable and not yet taken it away (each step runs at the breaker's next
// pause, the rest after it). However they interleave, one writer at most
// believes it holds the lock, and that one still owns it on disk.
TEST_F(LockFileTest, WritersActingWhileALockIsBrokenNeverBothHoldIt) {
    writeFile(lockName, lockText(kStart - 5, kStart + 25, "gone") + holderLine(goneProcess(), 12345) + "\n");
    LockFile breaker(target);
    LockFile first(target);
    LockFile third(target);
    ASSERT_TRUE(breaker.isLocked());
    const auto take = [](LockFile& l) { return l.unlock() && l.lock(TimeSpan(30), false); };
    bool firstHolds = false;
    bool thirdHolds = false;
    std::vector<std::function<void()>> steps = {[&] { firstHolds = take(first); },
                                                [&] { thirdHolds = take(third); }};
    std::size_t next = 0;
    bool inStep = false;
    const auto runStep = [&] {
        if (inStep || next >= steps.size()) return;
        inStep = true;
        steps[next++]();
        inStep = false;
    };
    LockFile::setBreakPause(runStep);
    const bool breakerHolds = take(breaker);
    LockFile::setBreakPause({});
    while (next < steps.size()) runStep();

    std::vector<LockFile*> holders;
    const std::pair<bool, LockFile*> outcomes[] = {
        {breakerHolds, &breaker}, {firstHolds, &first}, {thirdHolds, &third}};
    for (const auto& [held, lock] : outcomes) {
        if (held) holders.push_back(lock);
    }
    ASSERT_EQ(holders.size(), 1u) << "breaker " << breakerHolds << " first " << firstHolds << " third "
                                  << thirdHolds;
    EXPECT_TRUE(holders[0]->stillOwned());
    EXPECT_EQ(lines(readFile(lockName))[2], holders[0]->getOwnId());
    EXPECT_TRUE(holders[0]->unlock());
    EXPECT_TRUE(entries().empty());
}

// A writer of this host holds its lock file's flock for the lock's life:
// what its lines say cannot take the lock from it, and a stall past its
// expiry does not either.
TEST_F(LockFileTest, ALockWhoseWriterHoldsItIsNeverBroken) {
    const pid_t gone = goneProcess();
    struct Case {
        const char* what;
        std::int64_t advance;  // seconds the clock moves before the peer looks
        bool goneRecord;       // its lines name a process that is gone
    };
    const Case cases[] = {
        {"live", 0, false},
        {"expired", 60, false},
        {"its record names a gone process", 0, true},
        {"expired, record of a gone process", 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.setWall(kStart * 1000);
        LockFile holder(target);
        ASSERT_TRUE(holder.lock(TimeSpan(30), false));
        if (c.goneRecord) {
            // Rewritten in place: the file, and so its flock, stays.
            auto l = lines(readFile(lockName));
            writeFile(lockName,
                      l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n" + holderLine(gone, 12345) + "\n");
        }
        const std::string before = readFile(lockName);
        clock.advance(c.advance * 1000);
        LockFile peer(target);
        ASSERT_TRUE(peer.isLocked());
        EXPECT_FALSE(peer.unlock());
        EXPECT_FALSE(peer.lock(TimeSpan(30), false));
        EXPECT_EQ(readFile(lockName), before);
        EXPECT_TRUE(holder.stillOwned());
        EXPECT_TRUE(holder.unlock());
        EXPECT_TRUE(entries().empty());
    }
}

// Names up to the longest a safe write takes (".<name>.vxtmp" within 255
// bytes): the lock and the files made beside it while it is renewed fit.
TEST_F(LockFileTest, ALongNameIsLockedRenewedAndReleased) {
    for (std::size_t length : {200u, 234u, 240u, 248u}) {
        SCOPED_TRACE(length);
        clock.setWall(kStart * 1000);
        const std::string longTarget = dir / std::string(length, 'n');
        LockFile lock(longTarget);
        ASSERT_TRUE(lock.lock(TimeSpan(30), false));
        clock.advance(20000);
        EXPECT_TRUE(lock.renew());
        const auto l = lines(readFile(lock.lockPath()));
        ASSERT_EQ(l.size(), 6u);
        EXPECT_EQ(l[1], stamp(kStart + 50));
        EXPECT_EQ(l[2], lock.getOwnId());
        EXPECT_TRUE(lock.stillOwned());
        EXPECT_TRUE(lock.unlock());
        EXPECT_TRUE(entries().empty());
    }
}

// Where /proc shows the numbers of an outer pid namespace, this process
// cannot say which process it is: it writes no lines 5 and 6, and judges no
// other writer's record, so every lock keeps its life.
TEST_F(LockFileTest, WithoutItsOwnProcNoRecordIsWrittenOrJudged) {
    const std::string realSpace = Platform::processSpaceId();
    ASSERT_FALSE(realSpace.empty());
    const pid_t gone = goneProcess();
    Platform::setProcIsOwnForTest(false);
    struct Reset {
        ~Reset() { Platform::setProcIsOwnForTest(std::nullopt); }
    } reset;
    EXPECT_EQ(Platform::processSpaceId(), "");

    {
        LockFile lock(target);
        ASSERT_TRUE(lock.lock(TimeSpan(30), false));
        EXPECT_EQ(lines(readFile(lockName)).size(), 4u);
        EXPECT_TRUE(lock.unlock());
    }
    for (const std::string& record : {holderLine(gone, 12345, realSpace), holderLine(gone, 12345, "")}) {
        SCOPED_TRACE(record);
        clock.setWall(kStart * 1000);
        const std::string content = lockText(kStart - 5, kStart + 25, "other") + record + "\n";
        writeFile(lockName, content);
        LockFile lock(target);
        EXPECT_FALSE(lock.unlock());
        EXPECT_EQ(readFile(lockName), content);
        clock.advance(25 * 1000);
        EXPECT_TRUE(lock.unlock());
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(LockFileTest, BreakingAStaleLockRemovesWhatKilledWritersLeftBesideIt) {
    // The files' change times come from the real clock; the simulated one is
    // set against it.
    const std::int64_t real =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::vector<std::string> leftovers = {lockName + ".0123456789abcdef",
                                                lockName + ".fedcba9876543210"};
    const std::vector<std::string> others = {lockName + ".tmp", lockName + ".0123456789abcde",
                                             lockName + ".0123456789ABCDEF", target + ".0123456789abcdef",
                                             dir / "other.txt.lock.0123456789abcdef"};
    for (const auto& f : leftovers) writeFile(f, "killed half-way");
    for (const auto& f : others) writeFile(f, "not a leftover");
    struct Step {
        std::int64_t age;  // seconds since the files were made
        bool removed;
    } steps[] = {{5, false}, {29, false}, {40, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.age);
        clock.setWall((real + s.age) * 1000);
        writeFile(lockName, lockText(real + s.age - 60, real + s.age - 30, "other"));
        LockFile stale(target);
        ASSERT_TRUE(stale.unlock());
        for (const auto& f : leftovers) EXPECT_EQ(std::filesystem::exists(f), !s.removed) << f;
        for (const auto& f : others) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    }
    // A live lock is not broken, and nothing is removed then.
    for (const auto& f : leftovers) writeFile(f, "killed half-way");
    clock.setWall((real + 100) * 1000);
    writeFile(lockName, lockText(real + 90, real + 120, "other"));
    LockFile live(target);
    EXPECT_FALSE(live.unlock());
    for (const auto& f : leftovers) EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

// What a writer killed while renewing left beside its lock goes at once when
// the lock is broken, if its whole record names a writer that is gone and
// nobody holds its flock. Anything else may still be renamed in by a live
// writer (it writes the file before it takes the file's flock) and waits
// for its age.
TEST_F(LockFileTest, BreakingALockRemovesAGoneWritersRenewalAtOnce) {
    const pid_t gone = goneProcess();
    const std::string lines4 = lockText(kStart - 5, kStart + 25, "gone");
    struct Case {
        const char* what;
        std::string content;
        bool flockHeld;
        bool removed;
    };
    const Case cases[] = {
        {"complete, its writer gone", lines4 + holderLine(gone, 12345) + "\n", false, true},
        {"no record yet", lines4, false, false},
        {"record cut short", lines4 + "pid " + std::to_string(gone) + " 123", false, false},
        {"last line not ended", lines4 + holderLine(gone, 12345), false, false},
        {"without its space", lines4 + "pid " + std::to_string(gone) + " 12345\n", false, false},
        {"its writer alive", lines4 + holderLine(::getpid(), ownStart()) + "\n", false, false},
        {"its writer of another space", lines4 + holderLine(gone, 12345, "elsewhere") + "\n", false, false},
        {"its flock held", lines4 + holderLine(gone, 12345) + "\n", true, false},
    };
    std::vector<std::string> names;
    std::vector<int> flocked;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        names.push_back(lockName + ".000000000000000" + std::to_string(i));
        writeFile(names.back(), cases[i].content);
        if (cases[i].flockHeld) {
            const int fd = ::open(names.back().c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            flocked.push_back(fd);
        }
    }
    writeFile(lockName, lines4 + holderLine(gone, 12345) + "\n");
    LockFile next(target);
    EXPECT_TRUE(next.unlock());
    EXPECT_FALSE(std::filesystem::exists(lockName));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(std::filesystem::exists(names[i]), !cases[i].removed) << cases[i].what;
    }
    for (int fd : flocked) ::close(fd);
}

// The same with a real writer process killed between writing its renewed
// lock file and renaming it in: the next writer breaks its lock at once and
// nothing is left.
TEST_F(LockFileTest, AWriterKilledWhileRenewingLeavesNothingOnceItsLockIsBroken) {
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        execl(VEXARO_FILE_WRITER, VEXARO_FILE_WRITER, "killrenew", target.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const auto left = entries();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], "data.txt.lock");
    EXPECT_EQ(left[1].size(), std::string("data.txt.lock.").size() + 16) << left[1];

    LockFile next(target);
    ASSERT_TRUE(next.isLocked());
    EXPECT_TRUE(next.unlock());
    EXPECT_TRUE(entries().empty());
}

TEST_F(LockFileTest, ExpiredLockIsReadAgainBeforeItIsBroken) {
    // What another writer put there between this object's first look and its unlock.
    struct Case {
        const char* what;
        std::string meanwhile;
        bool broken;
    };
    const Case cases[] = {
        {"renewed by its owner", lockText(kStart - 60, kStart + 30, "other"), false},
        {"replaced by a live lock", lockText(kStart, kStart + 30, "third"), false},
        {"replaced by another expired lock", lockText(kStart - 50, kStart - 20, "third"), true},
        {"removed", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(lockName, lockText(kStart - 60, kStart - 30, "other"));
        LockFile lock(target);
        ASSERT_TRUE(lock.isLocked());
        if (c.meanwhile.empty()) {
            std::filesystem::remove(lockName);
        } else {
            writeFile(lockName, c.meanwhile);
        }
        EXPECT_EQ(lock.unlock(), c.broken);
        if (!c.broken) {
            EXPECT_EQ(readFile(lockName), c.meanwhile);
        }
        EXPECT_EQ(std::filesystem::exists(lockName), !c.broken);
        std::filesystem::remove(lockName);
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(LockFileTest, OfTwoWritersThatBothSawNoLockOnlyOneGetsIt) {
    LockFile first(target);
    LockFile second(target);
    ASSERT_FALSE(first.isLocked());
    ASSERT_FALSE(second.isLocked());

    ASSERT_TRUE(first.lock(TimeSpan(30), false));
    EXPECT_FALSE(second.lock(TimeSpan(30), false));
    EXPECT_TRUE(second.lostRace());
    // The loser sees the winner's lock, cannot break it, and leaves it alone.
    EXPECT_TRUE(second.isLocked());
    EXPECT_EQ(second.getOwnerId(), first.getOwnId());
    EXPECT_FALSE(second.unlock());
    EXPECT_EQ(lines(readFile(lockName))[2], first.getOwnId());

    EXPECT_FALSE(first.lock(TimeSpan(30), false)) << "a held lock is not taken twice";
    EXPECT_TRUE(first.unlock());
    EXPECT_TRUE(entries().empty());
}

TEST_F(LockFileTest, RenewalMovesOnlyTheExpiry) {
    LockFile lock(target);
    ASSERT_TRUE(lock.lock(TimeSpan(30), true));
    const auto before = lines(readFile(lockName));

    clock.advance(20000);
    ASSERT_TRUE(lock.renew());
    const auto after = lines(readFile(lockName));
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], stamp(kStart + 50));
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[3], before[3]);
    EXPECT_EQ(after[4], before[4]);
    EXPECT_EQ(after[5], before[5]);
    EXPECT_TRUE(lock.stillOwned());

    // Past the first expiry, a peer that follows the format sees a live lock.
    clock.advance(15000);
    LockFile peer(target);
    EXPECT_FALSE(peer.unlock());

    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(entries().empty());
}

TEST_F(LockFileTest, LockBrokenByAPeerIsNeitherRenewedNorRemoved) {
    LockFile lock(target);
    ASSERT_TRUE(lock.lock(TimeSpan(30), false));
    // A stall beyond the life: a peer broke the lock and took its own.
    const std::string peers = lockText(kStart + 40, kStart + 70, "peer");
    std::filesystem::remove(lockName);
    writeFile(lockName, peers);

    EXPECT_FALSE(lock.stillOwned());
    EXPECT_FALSE(lock.renew());
    EXPECT_TRUE(lock.unlock());
    EXPECT_EQ(readFile(lockName), peers);
}

TEST_F(LockFileTest, KeeperRenewsHeldLocksUntilTheyAreReleased) {
    LockFile::setRenewalPeriod(std::chrono::milliseconds(1));
    LockFile lock(target);
    ASSERT_TRUE(lock.lock(TimeSpan(30), false));
    clock.advance(100000);
    const std::string renewed = stamp(kStart + 130);

    // The keeper runs in real time; wait for its renewal (bounded).
    bool seen = false;
    for (int i = 0; i < 10000 && !seen; ++i) {
        const auto l = lines(readFile(lockName));
        seen = l.size() == 6 && l[1] == renewed;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(seen) << "the keeper did not renew the lock";
    EXPECT_EQ(lock.getExpires().toUtcString(true, false), renewed);

    EXPECT_TRUE(lock.unlock());
    // Released: nothing renews it back into existence.
    clock.advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(entries().empty());
}

// A lock name that refuses every writer of its file for good is said once
// per path, with why; a lock that only waits for its expiry is not said.
TEST_F(LockFileTest, ALockNameThatCannotBeUsedIsSaidOncePerPath) {
    std::vector<std::pair<std::string, std::string>> said;
    bool hears = true;
    LockFile::setUnusableReport([&](const std::string& lock, const std::string& cause) {
        if (!hears) return false;
        said.emplace_back(lock, cause);
        return true;
    });
    struct Restore {
        ~Restore() { LockFile::setUnusableReport({}); }
    } restore;
    struct Case {
        const char* what;
        std::function<void(const std::string& lock)> make;
        bool unusable;
    };
    const Case cases[] = {
        {"fifo", [](const std::string& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }, true},
        {"directory", [](const std::string& lock) { std::filesystem::create_directory(lock); }, true},
        {"socket", [](const std::string& lock) { ASSERT_EQ(::mknod(lock.c_str(), S_IFSOCK | 0644, 0), 0); },
         true},
        {"held", [](const std::string& lock) { writeFile(lock, lockText(kStart, kStart + 30, "other")); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        said.clear();
        const std::string guarded = dir / (std::string(c.what) + ".dat");
        c.make(guarded + ".lock");
        auto write = [&] {
            return VexaroTest::codeOf([&] {
                FilePlain file(guarded);
                file.open(FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE);
            });
        };
        for (int i = 0; i < 3; ++i) EXPECT_EQ(write(), FileException::FL_IS_LOCKED);
        using Said = std::vector<std::pair<std::string, std::string>>;
        const Said expected = c.unusable ? Said{{guarded + ".lock", "not a regular file"}} : Said{};
        EXPECT_EQ(said, expected);
        EXPECT_FALSE(std::filesystem::exists(guarded));
    }

    // Not heard (no logger yet): the next writer says it.
    said.clear();
    const std::string guarded = dir / "later.dat";
    ASSERT_EQ(::mkfifo((guarded + ".lock").c_str(), 0644), 0);
    FilePlain file(guarded);
    hears = false;
    EXPECT_EQ(VexaroTest::codeOf([&] { file.open(FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE); }),
              FileException::FL_IS_LOCKED);
    hears = true;
    EXPECT_EQ(VexaroTest::codeOf([&] { file.open(FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE); }),
              FileException::FL_IS_LOCKED);
    EXPECT_EQ(said,
              (std::vector<std::pair<std::string, std::string>>{{guarded + ".lock", "not a regular file"}}));
}

TEST_F(LockFileTest, DestructionLeavesAnUnreleasedLockToExpire) {
    {
        LockFile lock(target);
        ASSERT_TRUE(lock.lock(TimeSpan(30), false));
    }
    ASSERT_TRUE(std::filesystem::exists(lockName));
    LockFile next(target);
    EXPECT_FALSE(next.unlock());
    clock.advance(30000);
    EXPECT_TRUE(next.unlock());
    EXPECT_TRUE(next.lock(TimeSpan(30), false));
    EXPECT_TRUE(next.unlock());
}

}  // namespace
}  // namespace Vexaro
