// Mark files and the runnable checks, on the simulated clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "JobsFixture.h"
#include "common/ProcessInstance.h"
#include "jobs/Marks.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::NetMessage;

namespace {

constexpr int ERR = LoggerUnit::ERROR;
// A whole number of seconds, so START_MS / 1000 is exactly 1,700,000,000 and can be compared with
// a file's st_atime without rounding.
constexpr std::int64_t START_MS = 1'700'000'000'000;
constexpr std::int64_t MINUTE_MS = 60'000;
const TimeSpan PERIOD(0, 23, 30, 0);

// A failed stat is recorded with its path but does not end the test: the caller then gets a zeroed
// struct, so its own time check fails as well.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

int collected = 0;
std::int32_t collect(std::unique_ptr<ProcessInstance>) {
    ++collected;
    return 0;
}

class MarksTest : public VexaroTest::JobsTest {
  protected:
    void SetUp() override {
        // Each module gets a working directory of its own, because the mark is the file "notify"
        // inside it and one module's mark must not be taken for another's.
        for (const char* d : {"diskroom", "inventory", "assetsweep"})
            std::filesystem::create_directories(dir / d);
        useConfig("diskroom()=\"\"{ working-dir(DirName)=\"" + dir / "diskroom" + "\"{} }\n" +
                  "inventory()=\"\"{ working-dir(DirName)=\"" + dir / "inventory" + "\"{} }\n" +
                  "assetsweep()=\"\"{ working-dir(DirName)=\"" + dir / "assetsweep" + "\"{} }\n");
        // The counter is a global shared by the tests of this process, so it starts again from
        // zero here.
        collected = 0;
        capture().clear();
    }
    // The clock has to be declared before the scope that refers to it: members are destroyed in
    // reverse order, so the scope ends while the clock still exists.
    Platform::SimulatedClock clock{START_MS};
    Platform::ScopedClock scoped{clock};
};

TEST_F(MarksTest, AMarkKeepsTheModuleBackFor23HoursAnd30Minutes) {
    setMark("diskroom");
    const std::string mark = dir / "diskroom/notify";
    // Both times must come from the simulated clock; a plain write would leave the kernel's real
    // time on the file.
    EXPECT_EQ(statOf(mark).st_atime, START_MS / 1000);
    EXPECT_EQ(statOf(mark).st_mtime, START_MS / 1000);
    EXPECT_TRUE(logged(5, "Set diskroom mark."));

    // 23 * 60 + 29 = 1,409 minutes, one short of the 1,410 in PERIOD. The next minute makes the
    // age equal to the period, which already counts as runnable.
    clock.advance((23 * 60 + 29) * MINUTE_MS);
    EXPECT_FALSE(isRunnable("diskroom", PERIOD));
    EXPECT_TRUE(logged(5, "diskroom was last run P23H29M ago."));
    clock.advance(MINUTE_MS);
    EXPECT_TRUE(isRunnable("diskroom", PERIOD));
    clock.advance(MINUTE_MS);
    EXPECT_TRUE(isRunnable("diskroom", PERIOD));
    EXPECT_TRUE(messages().empty());
    // Last: a read may move the last-access time.
    EXPECT_EQ(VexaroTest::readFile(mark), "1");
}

// A mark written while the clock was ahead: more than a minute in the future,
// its age cannot be judged and the module may run; within a minute the
// period's rule holds.
TEST_F(MarksTest, AMarkFromTheFutureDoesNotHoldTheModuleBack) {
    // The limit itself still falls under the period's rule: 60 s ahead holds the module back
    // without a level 1 line, while 61 s lets it run and is logged as P1M1S.
    const struct {
        std::int64_t ahead;  // seconds the mark lies ahead of the clock
        bool runnable;
        std::vector<std::string> debug1;
    } cases[] = {
        {86400,
         true,
         {"The diskroom mark is dated P1D in the future; it cannot be judged, the module may run."}},
        {61,
         true,
         {"The diskroom mark is dated P1M1S in the future; it cannot be judged, the module may run."}},
        {60, false, {}},
        {30, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ahead);
        // The case before left the clock behind START_MS, so it is put back first. The mark is
        // then stamped at START_MS and the clock set back by the case's seconds, which leaves the
        // mark that far ahead.
        clock.setWall(START_MS);
        setMark("diskroom");
        clock.setWall(START_MS - c.ahead * 1000);
        // Drops what setMark logged, so that the level 1 lines compared below come from isRunnable
        // alone.
        capture().clear();
        EXPECT_EQ(isRunnable("diskroom", PERIOD), c.runnable);
        EXPECT_EQ(debugAt(1), c.debug1);
        EXPECT_TRUE(messages().empty());
    }
}

TEST_F(MarksTest, OnlyTheLastAccessTimeCounts) {
    setMark("diskroom");
    const std::string mark = dir / "diskroom/notify";
    // In the array passed to utimensat the first entry is the access time and the second the write
    // time. An access at START_MS is now 60 minutes old, well below 1,410.
    clock.advance(60 * MINUTE_MS);
    // Written long ago, read an hour ago: not runnable.
    struct timespec times[2] = {{START_MS / 1000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, mark.c_str(), times, 0), 0);
    EXPECT_FALSE(isRunnable("diskroom", PERIOD));
    // Read long ago, written just now: runnable.
    times[0] = {1'000'000'000, 0};
    times[1] = {START_MS / 1000 + 3600, 0};
    ASSERT_EQ(::utimensat(AT_FDCWD, mark.c_str(), times, 0), 0);
    EXPECT_TRUE(isRunnable("diskroom", PERIOD));
    // The check itself never reads the file, so it never moves that time.
    EXPECT_EQ(statOf(mark).st_atime, 1'000'000'000);
}

TEST_F(MarksTest, TheCheckNeverOpensTheMark) {
    // A FIFO would block whoever opens it for reading.
    ASSERT_EQ(::mkfifo((dir / "diskroom/notify").c_str(), 0600), 0);
    struct timespec times[2] = {{START_MS / 1000 - 60, 0}, {START_MS / 1000 - 60, 0}};
    // Sets the times by path, without opening the FIFO, so the test does not block here either.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "diskroom/notify").c_str(), times, 0), 0);
    EXPECT_FALSE(isRunnable("diskroom", PERIOD));
    EXPECT_TRUE(logged(5, "diskroom was last run P1M ago."));
}

TEST_F(MarksTest, MissingMarksAndKeys) {
    // A configured module without a mark may run, and the missing file is not worth a log line or
    // a message.
    EXPECT_TRUE(isRunnable("diskroom", PERIOD));
    EXPECT_TRUE(debugLines().empty());
    EXPECT_TRUE(messages().empty());

    // This module has no working-dir key. The check and the setting each report message 14, hence
    // two equal entries, yet the check still answers that the module may run.
    EXPECT_TRUE(isRunnable("volumesurvey", PERIOD));
    setMark("volumesurvey");
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{14, ERR, "volumesurvey.working-dir"},
                                                   {14, ERR, "volumesurvey.working-dir"}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "notify"));
}

TEST_F(MarksTest, AMarkOfAnyContentBecomesOne) {
    // The second content holds a zero byte, so its length of 17 is given explicitly; without it
    // the string would end at that byte.
    for (const std::string& old :
         {std::string("old mark\n"), std::string("\x1f\x8b\x08\x00 gzip-looking", 17), std::string()}) {
        VexaroTest::writeFile(dir / "diskroom/notify", old);
        setMark("diskroom");
        EXPECT_EQ(VexaroTest::readFile(dir / "diskroom/notify"), "1");
    }
    // Neither a lock file nor a temporary file may stay beside the mark.
    EXPECT_FALSE(std::filesystem::exists(dir / "diskroom/notify.lock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "diskroom/.notify.vxtmp"));
}

TEST_F(MarksTest, AFailedMarkIsLoggedOnly) {
    // The directory is configured but not created, and setMark must not create it: the failure
    // shows only as one level 1 line.
    useConfig("diskroom()=\"\"{ working-dir(DirName)=\"" + dir / "gone" + "\"{} }\n");
    setMark("diskroom");
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
    const auto lines = debugAt(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Unable to set diskroom mark. File: ")) << lines[0];
}

TEST_F(MarksTest, RunnableStatementsFeedTheIfStatement) {
    // Slot 2 is the function the progmeter statement runs, so each run of the Collect job adds one
    // to the counter.
    ASSERT_TRUE(StatementTable::setJobFunction(2, collect));
    // Both jobs test the same name, assweep_runnable, whichever of the two statements ran before
    // it.
    define(R"(Collect {
            progmeter
        }
        DiskRoom {
            getdiskroom_runnable
            if assweep_runnable "Collect"
        }
        AssetSweep {
            getassweep_runnable
            if assweep_runnable "Collect"
        })");
    EXPECT_EQ(runJob("DiskRoom"), 0);
    EXPECT_EQ(collected, 1);
    setMark("diskroom");
    // The mark is one minute old, so the condition is false: Collect is skipped and the count
    // stays at 1, but the job itself still returns 0.
    clock.advance(MINUTE_MS);
    EXPECT_EQ(runJob("DiskRoom"), 0);
    EXPECT_EQ(collected, 1);
    EXPECT_TRUE(logged(5, "DiskRoom-3: Running function getdiskroom_runnable."));

    // The asset-sweep check reads the inventory directory's mark, not the
    // one its launcher writes.
    setMark("assetsweep");
    // The fresh assetsweep mark does not matter and inventory has none yet, so Collect runs and
    // the count goes to 2. Once inventory is marked, the next run leaves it there.
    EXPECT_EQ(runJob("AssetSweep"), 0);
    EXPECT_EQ(collected, 2);
    setMark("inventory");
    EXPECT_EQ(runJob("AssetSweep"), 0);
    EXPECT_EQ(collected, 2);
}

}  // namespace
