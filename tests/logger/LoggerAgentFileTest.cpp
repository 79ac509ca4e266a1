#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/SystemInfo.h"
#include "common/TimeZoneInfo.h"
#include "logger/engine/LoggerAgentEvent.h"
#include "logger/engine/LoggerAgentFactory.h"
#include "logger/engine/LoggerAgentFile.h"
#include "platform/Clock.h"
#include "platform/FileHandle.h"
#include "platform/FileIdentity.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "platform/Thread.h"
#include "support/FakeSyslogDaemon.h"
#include "support/SpawnedChild.h"
#include "support/StretchedClock.h"
#include "support/TestDir.h"

using namespace Vexaro;
namespace fs = std::filesystem;

namespace {

// A local wall-clock instant, in seconds.
std::int64_t localInstant(int year, int month, int day, int hour, int minute, int second) {
    DateTime t;
    t.set(year, month, day, hour, minute, second, TimeZoneInfo::local(), true);
    return t.getSeconds();
}

std::string localText(std::int64_t seconds, bool compact) {
    return DateTime(static_cast<std::time_t>(seconds)).toString(compact, false);
}

// The file's lines as the agent ends them (CR LF); a rest without CR LF is kept as the last piece.
std::vector<std::string> linesOf(const std::string& content) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < content.size()) {
        const auto end = content.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back(content.substr(at));
            break;
        }
        out.push_back(content.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string registry(const std::string& name) {
    std::string value;
    return SystemInfo::getString(name, value) == 0 ? value : std::string("<unset>");
}

class LoggerAgentFileTest : public ::testing::Test {
  protected:
    static constexpr std::int64_t START = 1704450000;  // 2024-01-05, around noon UTC

    void SetUp() override {
        dir.isolateEnvironment();
        LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_NONE);
        LoggerAgentFile::setRotationTime(TimeSpan(0));
    }

    std::string logPath(const std::string& name = "VexaroDebug.log") const { return dir / ("Log/" + name); }

    std::unique_ptr<LoggerAgentFile> agentFor(const std::string& path) {
        auto agent = std::make_unique<LoggerAgentFile>();
        EXPECT_TRUE(agent->setFile(path));
        return agent;
    }

    // The header a write of an idle agent puts before the first line of a file it opens.
    static std::string header(const std::string& name, std::int64_t at) {
        return "\r\nVexaro VERSION(6.5.0.0) REVISION(24712)\r\nOpened log file \"" + name +
               "\". Time: " + localText(at, false) + " " + TimeZoneInfo::local().toString() + "\r\n\r\n";
    }

    // The rotated files of a log, by their counter.
    std::map<long, std::string> rotatedFiles(const std::string& stem) const {
        std::map<long, std::string> out;
        for (const auto& e : fs::directory_iterator(dir / "Log")) {
            const std::string name = e.path().filename().string();
            if (name.rfind(stem + "_", 0) != 0) continue;
            const auto last = name.rfind('_');
            out[std::atol(name.c_str() + last + 1)] = e.path().string();
        }
        return out;
    }

    VexaroTest::TestDir dir;
    Platform::SimulatedClock clock{START * 1000};
    Platform::ScopedClock useClock{clock};
};

TEST_F(LoggerAgentFileTest, FirstLineOfANewFileFollowsTheHeaderInAFreshLogDirectory) {
    auto agent = agentFor(logPath());
    EXPECT_EQ(agent->uri(), "file:///" + logPath());
    EXPECT_FALSE(fs::exists(logPath()));  // nothing before the first write
    ASSERT_TRUE(agent->write("first"));
    ASSERT_TRUE(agent->write("second"));
    EXPECT_EQ(VexaroTest::readFile(logPath()), header("VexaroDebug.log", START) + "first\r\nsecond\r\n");
    EXPECT_EQ(registry("coreLogOpened"), DateTime(static_cast<std::time_t>(START)).toUtcString(true, false));
}

TEST_F(LoggerAgentFileTest, ExistingFileIsAppendedToWithItsRecordedOpenTimeKept) {
    fs::create_directories(dir / "Log");
    VexaroTest::writeFile(logPath(), "earlier run\r\n");
    ASSERT_EQ(SystemInfo::setString("coreLogOpened", "20240101T080000Z"), 0);
    auto agent = agentFor(logPath());
    ASSERT_TRUE(agent->write("now"));
    EXPECT_EQ(VexaroTest::readFile(logPath()),
              "earlier run\r\n" + header("VexaroDebug.log", START) + "now\r\n");
    EXPECT_EQ(registry("coreLogOpened"), "20240101T080000Z");
}

TEST_F(LoggerAgentFileTest, AgentWithoutAFileWritesNothing) {
    LoggerAgentFile agent;
    EXPECT_EQ(agent.uri(), "file:///");
    EXPECT_FALSE(agent.write("nowhere"));
    EXPECT_FALSE(agent.writeLine("nowhere", true));
}

TEST_F(LoggerAgentFileTest, DestroyingAnAgentClosesItsFileWithAClosingLineOnlyWhenOpened) {
    agentFor(logPath("never.log")).reset();
    EXPECT_FALSE(fs::exists(logPath("never.log")));

    auto agent = agentFor(logPath());
    ASSERT_TRUE(agent->write("line"));
    clock.advance(5000);
    agent.reset();
    EXPECT_EQ(VexaroTest::readFile(logPath()),
              header("VexaroDebug.log", START) + "line\r\n" +
                  "\r\nClosing log file \"VexaroDebug.log\". Time: " + localText(START + 5, false) +
                  ". Reason: Quitting Logger Agent.\r\n\r\n");
}

TEST_F(LoggerAgentFileTest, SetFileMovesTheLogOnlyForAnotherPath) {
    auto agent = agentFor(logPath("a.log"));
    ASSERT_TRUE(agent->write("in a"));
    const std::string before = VexaroTest::readFile(logPath("a.log"));
    EXPECT_TRUE(agent->setFile(logPath("a.log")));
    EXPECT_EQ(VexaroTest::readFile(logPath("a.log")), before);

    EXPECT_TRUE(agent->setFile(logPath("b.log")));
    EXPECT_EQ(agent->uri(), "file:///" + logPath("b.log"));
    EXPECT_EQ(VexaroTest::readFile(logPath("a.log")),
              before + "\r\nClosing log file \"a.log\". Time: " + localText(START, false) +
                  ". Reason: Log file moved to \"" + logPath("b.log") + "\"..\r\n\r\n");
    ASSERT_TRUE(agent->write("in b"));
    EXPECT_EQ(VexaroTest::readFile(logPath("b.log")),
              header("b.log", START) + "Log continued from \"" + logPath("a.log") + "\".\r\n\r\nin b\r\n");
}

TEST_F(LoggerAgentFileTest, BackslashesInThePathCountAsSeparators) {
    std::string windowsStyle = logPath("w.log");
    std::replace(windowsStyle.begin(), windowsStyle.end(), '/', '\\');
    auto agent = agentFor(windowsStyle);
    ASSERT_TRUE(agent->write("x"));
    EXPECT_TRUE(fs::exists(logPath("w.log")));
}

TEST_F(LoggerAgentFileTest, LineIsDroppedWhileAnotherHolderKeepsTheFileMutex) {
    auto agent = agentFor(logPath());
    ASSERT_TRUE(agent->write("before"));
    {
        Platform::NamedMutex other("VexaroDebug.log");
        ASSERT_TRUE(other.tryLock());
        const auto slept = clock.sleptMillis();
        EXPECT_FALSE(agent->write("dropped"));
        EXPECT_EQ(clock.sleptMillis() - slept, 2000);  // tried every 40 ms for 2 s
    }
    EXPECT_TRUE(agent->write("after"));
    const std::string content = VexaroTest::readFile(logPath());
    EXPECT_FALSE(contains(content, "dropped"));
    EXPECT_TRUE(contains(content, "before\r\nafter\r\n"));
}

// A holder that keeps the mutex past a line's wait, on a machine where every
// sleep runs five times longer than asked: the line still gives up within its
// 2 s (one stretched pause over at most), not after 50 such pauses.
TEST_F(LoggerAgentFileTest, ALineGivesUpOnAHeldMutexWithinItsTimeWhenEverySleepRunsLong) {
    constexpr int STRETCH = 5;
    VexaroTest::StretchedClock slow(START * 1000, STRETCH);
    Platform::ScopedClock useSlow(slow);
    auto agent = agentFor(logPath());
    Platform::NamedMutex other("VexaroDebug.log");
    ASSERT_TRUE(other.tryLock());
    const std::int64_t began = slow.monotonicMillis();
    EXPECT_FALSE(agent->write("dropped"));
    const std::int64_t waited = slow.monotonicMillis() - began;
    EXPECT_GE(waited, LoggerAgentFile::MUTEX_WAIT_LIMIT_MILLIS);
    EXPECT_LE(waited,
              LoggerAgentFile::MUTEX_WAIT_LIMIT_MILLIS + STRETCH * LoggerAgentFile::MUTEX_WAIT_MILLIS);
}

// A log lock file that cannot be opened (left root's 0600 by a run as root,
// in a lock folder that became root's, or as here a directory in its place,
// which holds for root too) is no holder's to wait for: each line is dropped
// at once, never written without the mutex, and the lock file is handed to
// the engine once, with the system's words, until a line gets the mutex
// again. A lock file that stops opening later (removed, a directory put in
// its place) begins a new episode.
TEST_F(LoggerAgentFileTest, ALockFileThatCannotBeOpenedDropsItsLinesAtOnceAndIsHandedOnOnceAnEpisode) {
    EXPECT_TRUE(LoggerAgentFile::takeUnopenableLocks().empty());
    const std::string lockFile = dir / "run/lock/VexaroDebug.log.lock";
    const LoggerAgentFile::UnopenableLock said{lockFile, "Is a directory", logPath()};
    fs::create_directories(lockFile);
    auto agent = agentFor(logPath());
    auto other = agentFor(logPath());
    const auto slept = clock.sleptMillis();
    EXPECT_FALSE(agent->write("lost 1"));
    EXPECT_EQ(clock.sleptMillis() - slept, 0);  // against a wait of 2 s a line
    EXPECT_EQ(LoggerAgentFile::takeUnopenableLocks(), std::vector{said});
    EXPECT_FALSE(agent->write("lost 2"));
    EXPECT_FALSE(other->write("lost 3"));
    EXPECT_EQ(clock.sleptMillis() - slept, 0);
    EXPECT_TRUE(LoggerAgentFile::takeUnopenableLocks().empty());

    fs::remove(lockFile);
    ASSERT_TRUE(other->write("through"));
    ASSERT_TRUE(agent->write("through again"));
    EXPECT_TRUE(LoggerAgentFile::takeUnopenableLocks().empty());
    // The kept descriptor's file is gone from the path: seen at the next
    // look at the path, which finds a directory there.
    fs::remove(lockFile);
    fs::create_directories(lockFile);
    clock.advance(Platform::NamedMutex::PATH_CHECK_MILLIS);
    EXPECT_FALSE(agent->write("lost 4"));
    EXPECT_EQ(LoggerAgentFile::takeUnopenableLocks(), std::vector{said});
    EXPECT_EQ(clock.sleptMillis() - slept, 0);

    fs::remove(lockFile);
    ASSERT_TRUE(agent->write("last"));
    const std::string content = VexaroTest::readFile(logPath());
    EXPECT_FALSE(contains(content, "lost")) << content;
    for (const char* line : {"\r\nthrough\r\n", "\r\nthrough again\r\n", "\r\nlast\r\n"}) {
        EXPECT_TRUE(contains(content, line)) << line << " in " << content;
    }
}

TEST_F(LoggerAgentFileTest, FileMovedByAnotherWriterIsLeftAtItsNextLine) {
    // Two writers of one file, as two programs would be: the second rotates
    // at its line; the first's next line goes to the new file at once (the
    // clock stands still: no look at the path is due).
    auto first = agentFor(logPath());
    auto second = agentFor(logPath());
    ASSERT_TRUE(first->write("one"));
    ASSERT_TRUE(second->write("two"));
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    LoggerAgentFile::setRotationSize(0);
    ASSERT_TRUE(second->write("three"));
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_NONE);
    ASSERT_TRUE(first->write("four"));
    const auto files = rotatedFiles("VexaroDebug");
    ASSERT_EQ(files.size(), 1u);
    const std::string old = VexaroTest::readFile(files.begin()->second);
    EXPECT_TRUE(contains(old, "one\r\n"));
    EXPECT_TRUE(contains(old, "two\r\n"));
    const std::string now = VexaroTest::readFile(logPath());
    EXPECT_TRUE(contains(now, "three\r\n"));
    EXPECT_TRUE(contains(now, "four\r\n"));
    EXPECT_FALSE(contains(old, "four"));
}

// The mutex, and the page its holders share, are named by the base name only:
// writers of two files of one name take turns, and neither may take the
// other's turn for a sign that its own file was moved.
TEST_F(LoggerAgentFileTest, FilesOfOneNameInTwoDirectoriesKeepTheirLines) {
    auto first = agentFor(dir / "one/x.log");
    auto second = agentFor(dir / "two/x.log");
    for (const char* line : {"a", "b", "c"}) {
        ASSERT_TRUE(first->write(std::string("first ") + line));
        ASSERT_TRUE(second->write(std::string("second ") + line));
    }
    EXPECT_EQ(VexaroTest::readFile(dir / "one/x.log"),
              header("x.log", START) + "first a\r\nfirst b\r\nfirst c\r\n");
    EXPECT_EQ(VexaroTest::readFile(dir / "two/x.log"),
              header("x.log", START) + "second a\r\nsecond b\r\nsecond c\r\n");
}

TEST_F(LoggerAgentFileTest, FileMovedWithoutTheMutexIsFollowedWithinASecond) {
    auto agent = agentFor(logPath());
    ASSERT_TRUE(agent->write("one"));
    // An operator's mv, in a process of its own, takes no mutex.
    VexaroTest::SpawnedChild mv({"mv", logPath(), logPath("moved.log")});
    ASSERT_EQ(mv.wait(), 0);
    clock.advance(LoggerAgentFile::PATH_CHECK_MILLIS);
    ASSERT_TRUE(agent->write("two"));
    EXPECT_FALSE(contains(VexaroTest::readFile(logPath("moved.log")), "two"));
    EXPECT_TRUE(contains(VexaroTest::readFile(logPath()), "two\r\n"));

    // Removed outright: a new file appears under the name.
    fs::remove(logPath());
    clock.advance(LoggerAgentFile::PATH_CHECK_MILLIS);
    ASSERT_TRUE(agent->write("three"));
    EXPECT_TRUE(contains(VexaroTest::readFile(logPath()), "three\r\n"));
}

TEST_F(LoggerAgentFileTest, SizeRotationRenamesWithTheRegistryCounterAndContinuesInANewFile) {
    fs::create_directories(dir / "Log");
    VexaroTest::writeFile(logPath(), std::string(1024 * 1024 + 512 * 1024, 'o'));
    const std::int64_t opened = localInstant(2024, 1, 5, 9, 45, 1);
    ASSERT_EQ(SystemInfo::setString("coreLogOpened",
                                    DateTime(static_cast<std::time_t>(opened)).toUtcString(true, false)),
              0);
    ASSERT_EQ(SystemInfo::setString("coreLogCounter", "3"), 0);
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    auto agent = agentFor(logPath());
    LoggerAgentFile::setRotationSize(1);

    // The run's first line goes into the file it finds; the check comes at the next.
    ASSERT_TRUE(agent->write("the first line"));
    const std::string rotated = logPath("VexaroDebug_" + localText(opened, true) + "_3.log");
    EXPECT_FALSE(fs::exists(rotated));
    EXPECT_TRUE(
        VexaroTest::readFile(logPath()).ends_with(header("VexaroDebug.log", START) + "the first line\r\n"));
    ASSERT_TRUE(agent->write("the line"));
    ASSERT_TRUE(fs::exists(rotated));
    const std::vector<std::string> old = linesOf(VexaroTest::readFile(rotated));
    const std::vector<std::string> tail(old.end() - 7, old.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "the first line",
                        "\nRotate condition(s): Size 1 >= 1",
                        "\nRotation process started...",
                        "Renaming file from \"" + logPath() + "\" to \"" + rotated + "\".",
                        "",
                        "Closing log file \"VexaroDebug.log\". Time: " + localText(START, false) +
                            ". Reason: Rotating log file.",
                        "",
                    }));
    EXPECT_EQ(VexaroTest::readFile(logPath()),
              "Log continued from \"" + fs::path(rotated).filename().string() + "\".\r\nthe line\r\n");
    EXPECT_EQ(registry("coreLogCounter"), "4");
    EXPECT_EQ(registry("coreLogOpened"), DateTime(static_cast<std::time_t>(START)).toUtcString(true, false));
    EXPECT_FLOAT_EQ(agent->getSizeFactor(), 1.0f);
}

TEST_F(LoggerAgentFileTest, FailedRenamingRaisesTheSizeLimitUntilARenamingSucceeds) {
    // A name that fits, but not once "_<time>_<two digits>" is added to it.
    const std::string name = std::string(255 - 18 - 4, 'n') + ".log";
    const std::string path = logPath(name);
    fs::create_directories(dir / "Log");
    VexaroTest::writeFile(path, std::string(3 * 1024 * 1024, 'o'));
    ASSERT_EQ(SystemInfo::setString("coreLogCounter", "10"), 0);
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    auto agent = agentFor(path);
    LoggerAgentFile::setRotationSize(1);
    ASSERT_TRUE(agent->write("opens the file"));

    struct Step {
        const char* counter;
        const char* condition;
        float factorAfter;
    } steps[] = {
        {"10", "Size 3 >= 1", 1.25f},
        {"10", "Size 3 >= 1.25", 1.5f},
        {"3", "Size 3 >= 1.5", 1.0f},  // the name fits again
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.condition);
        ASSERT_EQ(SystemInfo::setString("coreLogCounter", s.counter), 0);
        ASSERT_TRUE(agent->write("line"));
        EXPECT_FLOAT_EQ(agent->getSizeFactor(), s.factorAfter);
    }
    const auto files = rotatedFiles(std::string(255 - 18 - 4, 'n'));
    ASSERT_EQ(files.size(), 1u);
    const std::string old = VexaroTest::readFile(files.begin()->second);
    for (const auto& s : steps)
        EXPECT_TRUE(contains(old, std::string("\nRotate condition(s): ") + s.condition + "\r\n"));
    EXPECT_TRUE(contains(old, "Log file rotation error. (36)\r\n"));  // ENAMETOOLONG
    EXPECT_EQ(registry("coreLogCounter"), "4");
}

TEST_F(LoggerAgentFileTest, RotationNeverReplacesAnEarlierRotatedLog) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    auto agent = agentFor(logPath());
    LoggerAgentFile::setRotationSize(0);  // every line rotates
    ASSERT_EQ(SystemInfo::setString("coreLogCounter", "5"), 0);
    ASSERT_TRUE(agent->write("a"));  // all in one second of the clock
    ASSERT_TRUE(agent->write("b"));
    ASSERT_TRUE(agent->write("c"));
    EXPECT_EQ(registry("coreLogCounter"), "7");
    auto files = rotatedFiles("VexaroDebug");
    ASSERT_EQ(files.size(), 2u);
    const std::string fifth = VexaroTest::readFile(files.at(5));
    const std::string sixth = VexaroTest::readFile(files.at(6));
    EXPECT_TRUE(contains(fifth, "\r\na\r\n"));
    EXPECT_TRUE(contains(sixth, "\r\nb\r\n"));

    // The counter goes back (another program, an operator): the names taken are skipped.
    ASSERT_EQ(SystemInfo::setString("coreLogCounter", "5"), 0);
    ASSERT_TRUE(agent->write("d"));
    files = rotatedFiles("VexaroDebug");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(VexaroTest::readFile(files.at(5)), fifth);
    EXPECT_EQ(VexaroTest::readFile(files.at(6)), sixth);
    EXPECT_TRUE(contains(VexaroTest::readFile(files.at(7)), "\r\nc\r\n"));
    EXPECT_EQ(registry("coreLogCounter"), "8");
    EXPECT_TRUE(contains(VexaroTest::readFile(logPath()), "\r\nd\r\n"));
}

TEST_F(LoggerAgentFileTest, CounterIsReadFromTheRegistryBeforeTheNameIsMade) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    auto agent = agentFor(logPath());
    LoggerAgentFile::setRotationSize(0);
    ASSERT_TRUE(agent->write("a"));                               // counter 0 -> 1
    ASSERT_EQ(SystemInfo::setString("coreLogCounter", "41"), 0);  // another program rotated meanwhile
    clock.advance(1000);
    ASSERT_TRUE(agent->write("b"));
    const auto files = rotatedFiles("VexaroDebug");
    EXPECT_EQ(files.count(41), 1u);
    EXPECT_EQ(registry("coreLogCounter"), "42");
}

TEST_F(LoggerAgentFileTest, TimeRotationOnTheIntervalGridOfTheLocalClock) {
    const std::int64_t opened = localInstant(2024, 1, 5, 10, 20, 0);
    clock.setWall(opened * 1000);
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_TIME);
    LoggerAgentFile::setRotationTime(TimeSpan(0, 1, 0, 0));
    auto agent = agentFor(logPath());
    ASSERT_TRUE(agent->write("at 10:20"));
    EXPECT_EQ(agent->getNextRotation().getSeconds(), localInstant(2024, 1, 5, 11, 0, 0));

    struct Step {
        std::int64_t at;
        bool rotates;
    } steps[] = {
        {localInstant(2024, 1, 5, 10, 59, 59), false},
        {localInstant(2024, 1, 5, 11, 0, 0), true},
        {localInstant(2024, 1, 5, 11, 0, 1), false},
        {localInstant(2024, 1, 5, 11, 59, 59), false},
        {localInstant(2024, 1, 5, 12, 30, 0), true},
        {localInstant(2024, 1, 5, 15, 10, 0), true},  // hours without a line: one rotation
        {localInstant(2024, 1, 5, 15, 59, 0), false},
    };
    std::size_t rotations = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(localText(s.at, false));
        const DateTime due = agent->getNextRotation();
        clock.setWall(s.at * 1000);
        ASSERT_TRUE(agent->write("line"));
        if (s.rotates) {
            ++rotations;
            const std::string rotated = rotatedFiles("VexaroDebug").rbegin()->second;
            EXPECT_TRUE(contains(VexaroTest::readFile(rotated),
                                 "\nRotate condition(s): Time " + due.toString(false, false) +
                                     " <= " + localText(s.at, false) + "\r\n"));
        }
        EXPECT_EQ(rotatedFiles("VexaroDebug").size(), rotations);
        EXPECT_GT(agent->getNextRotation().getSeconds(), s.at);
    }
    // The first rotated file carries the first file's open time.
    EXPECT_TRUE(fs::exists(logPath("VexaroDebug_" + localText(opened, true) + "_0.log")));
}

TEST_F(LoggerAgentFileTest, TimeRotationWithAZeroIntervalNeverHappens) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_TIME);
    auto agent = agentFor(logPath());
    ASSERT_TRUE(agent->write("start"));
    clock.advance(3LL * 86400 * 1000);
    ASSERT_TRUE(agent->write("three days later"));
    EXPECT_TRUE(rotatedFiles("VexaroDebug").empty());
}

TEST_F(LoggerAgentFileTest, TurningTimeRotationOnLaterStartsFromTheFilesOpenTime) {
    const std::int64_t opened = localInstant(2024, 1, 5, 10, 20, 0);
    clock.setWall(opened * 1000);
    LoggerAgentFile::setRotationTime(TimeSpan(0, 1, 0, 0));
    auto agent = agentFor(logPath());
    ASSERT_TRUE(agent->write("no scheme yet"));
    clock.setWall(localInstant(2024, 1, 5, 10, 30, 0) * 1000);
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_TIME);  // interval and size unchanged
    ASSERT_TRUE(agent->write("scheme on"));
    EXPECT_TRUE(rotatedFiles("VexaroDebug").empty());
    EXPECT_EQ(agent->getNextRotation().getSeconds(), localInstant(2024, 1, 5, 11, 0, 0));
}

TEST_F(LoggerAgentFileTest, EveryAgentNoticesAChangedIntervalForItself) {
    clock.setWall(localInstant(2024, 1, 5, 10, 20, 30) * 1000);
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_TIME);
    LoggerAgentFile::setRotationTime(TimeSpan(0, 1, 0, 0));
    auto first = agentFor(logPath("first.log"));
    auto second = agentFor(logPath("second.log"));
    ASSERT_TRUE(first->write("x"));
    ASSERT_TRUE(second->write("x"));
    LoggerAgentFile::setRotationTime(TimeSpan(0, 0, 1, 0));
    ASSERT_TRUE(first->write("y"));
    ASSERT_TRUE(second->write("y"));
    EXPECT_EQ(first->getNextRotation().getSeconds(), localInstant(2024, 1, 5, 10, 21, 0));
    EXPECT_EQ(second->getNextRotation().getSeconds(), localInstant(2024, 1, 5, 10, 21, 0));
}

TEST_F(LoggerAgentFileTest, InitRotatesTheFileAnEarlierRunLeftOnce) {
    fs::create_directories(dir / "Log");
    VexaroTest::writeFile(logPath(), "earlier run\r\n");
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_INIT);
    auto agent = agentFor(logPath());
    ASSERT_TRUE(agent->write("first of this run"));
    ASSERT_TRUE(agent->write("second of this run"));
    ASSERT_TRUE(agent->write("third of this run"));
    const auto files = rotatedFiles("VexaroDebug");
    ASSERT_EQ(files.size(), 1u);
    const std::string old = VexaroTest::readFile(files.begin()->second);
    EXPECT_TRUE(contains(old, "earlier run\r\n"));
    EXPECT_TRUE(contains(old, "first of this run\r\n\nRotate condition(s): Init\r\n"));
    const std::string current = VexaroTest::readFile(logPath());
    EXPECT_TRUE(contains(current, "second of this run\r\nthird of this run\r\n"));
}

TEST_F(LoggerAgentFileTest, InitDoesNotRotateAFileTheRunCreated) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_INIT);
    auto agent = agentFor(logPath());
    ASSERT_TRUE(agent->write("one"));
    ASSERT_TRUE(agent->write("two"));
    EXPECT_TRUE(rotatedFiles("VexaroDebug").empty());
}

TEST_F(LoggerAgentFileTest, ConditionsAreJoinedWithAnd) {
    fs::create_directories(dir / "Log");
    VexaroTest::writeFile(logPath(), std::string(2 * 1024 * 1024, 'o'));
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_INIT | LoggerAgentFile::ROTATE_SIZE);
    auto agent = agentFor(logPath());
    LoggerAgentFile::setRotationSize(1);
    ASSERT_TRUE(agent->write("x"));
    ASSERT_TRUE(agent->write("y"));
    const auto files = rotatedFiles("VexaroDebug");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(contains(VexaroTest::readFile(files.begin()->second),
                         "\nRotate condition(s): Init AND Size 2 >= 1\r\n"));
}

// The lines of a fenced block of the guide's section under the heading that
// begin with one of the words, unindented.
std::vector<std::string> guideBlockLines(const std::string& heading, const std::set<std::string>& words) {
    const std::string guide = VexaroTest::readFile(std::string(VEXARO_SOURCE_DIR) + "/docs/operating.md");
    const std::size_t at = guide.find("\n" + heading + "\n");
    if (at == std::string::npos) return {};
    std::istringstream section(guide.substr(at, guide.find("\n## ", at + 1) - at));
    std::vector<std::string> found;
    bool inBlock = false;
    for (std::string line; std::getline(section, line);) {
        const std::size_t text = line.find_first_not_of(' ');
        const std::string trimmed = text == std::string::npos ? std::string() : line.substr(text);
        if (trimmed.rfind("```", 0) == 0) {
            inBlock = !inBlock;
        } else if (inBlock && words.count(trimmed.substr(0, trimmed.find(' '))) != 0) {
            found.push_back(trimmed);
        }
    }
    return found;
}

// The guide's way of pruning rotated logs, applied by systemd-tmpfiles to a
// log folder the engine filled, everything in it last written long ago: the
// rotated files go, the current ones stay. The guide's globs for the rotated
// names fit the names the engine makes, and no current one.
TEST_F(LoggerAgentFileTest, TheGuidesPruningRemovesTheRotatedFilesAndNeverTheCurrentOnes) {
    const std::string root = dir / "root";
    const std::string logDir = root + "/opt/vexaro/Log";
    fs::create_directories(logDir);
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    const std::set<std::string> current = {"VexaroDebug.log", "vexaro.log"};
    for (const std::string& name : current) {
        auto agent = agentFor(logDir + "/" + name);
        // Size 0 rotates at every line after the first.
        LoggerAgentFile::setRotationSize(0);
        for (const char* line : {"one", "two", "three"}) ASSERT_TRUE(agent->write(line));
    }
    std::set<std::string> rotated;
    for (const auto& e : fs::directory_iterator(logDir)) {
        const std::string name = e.path().filename().string();
        if (current.count(name) == 0) rotated.insert(name);
    }
    ASSERT_EQ(rotated.size(), 4u);

    const std::string guide = VexaroTest::readFile(std::string(VEXARO_SOURCE_DIR) + "/docs/operating.md");
    const std::vector<std::string> globs = {"VexaroDebug_*_*.log", "vexaro_*_*.log"};
    const auto named = [&globs](const std::string& name) {
        return std::any_of(globs.begin(), globs.end(),
                           [&](const std::string& g) { return ::fnmatch(g.c_str(), name.c_str(), 0) == 0; });
    };
    for (const std::string& glob : globs) EXPECT_NE(guide.find("`" + glob + "`"), std::string::npos) << glob;
    for (const std::string& name : rotated) EXPECT_TRUE(named(name)) << name;
    for (const std::string& name : current) EXPECT_FALSE(named(name)) << name;

    const std::vector<std::string> lines = guideBlockLines("## Logs", {"e", "x"});
    ASSERT_FALSE(lines.empty()) << "docs/operating.md gives no systemd-tmpfiles lines under \"## Logs\"";
    std::string conf;
    for (const std::string& line : lines) {
        // Applied under the scratch root below, whatever it names.
        EXPECT_EQ(line.find(" /opt/vexaro/Log"), 1u) << line;
        conf += line + "\n";
    }
    VexaroTest::writeFile(dir / "vexaro-logs.conf", conf);
    if (std::system("command -v systemd-tmpfiles >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "systemd-tmpfiles is not installed: the guide's lines were not applied";
    }
    // Last written (and read) 40 days ago, current files too.
    const std::time_t old = std::time(nullptr) - 40 * 86400;
    for (const auto& e : fs::directory_iterator(logDir)) {
        const struct timespec times[2] = {{old, 0}, {old, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
    }
    const std::string run = "systemd-tmpfiles --root='" + root + "' --clean '" + dir / "vexaro-logs.conf" +
                            "' >'" + dir / "tmpfiles.out" + "' 2>&1";
    ASSERT_EQ(std::system(run.c_str()), 0) << VexaroTest::readFile(dir / "tmpfiles.out");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(logDir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, current);
}

TEST_F(LoggerAgentFileTest, SchemeSettersReplaceAndAdd) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_INIT);
    LoggerAgentFile::addRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    EXPECT_EQ(LoggerAgentFile::getRotationScheme(), 5);
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_TIME);
    EXPECT_EQ(LoggerAgentFile::getRotationScheme(), 2);
    LoggerAgentFile::setRotationSize(-3);
    EXPECT_EQ(LoggerAgentFile::getRotationSize(), -3);
    LoggerAgentFile agent;  // every new file agent sets the size back to 10
    EXPECT_EQ(LoggerAgentFile::getRotationSize(), 10);
}

TEST_F(LoggerAgentFileTest, FactoryMakesAgentsFromTargetTexts) {
    struct Case {
        std::string target;
        bool made;
        std::string uri;
        std::string scheme;
    } cases[] = {
        {"system:", true, "system:", "system:"},
        {"file:///", true, "file:///", "file:///"},
        {"file:///" + logPath("x.log"), true, "file:///" + logPath("x.log"), "file:///"},
        {"system: ", false, "", ""},
        {"SYSTEM:", false, "", ""},
        {"syslog:", false, "", ""},
        {"file://x.log", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("target \"" + c.target + "\"");
        SmartPointer<LoggerAgent> agent = SmartPointer<LoggerAgent>::make<LoggerAgentEvent>();
        LoggerAgent* before = agent.get();
        EXPECT_EQ(LoggerAgentFactory::makeAgent(c.target, agent), c.made);
        if (!c.made) {
            EXPECT_EQ(agent.get(), before);
            continue;
        }
        EXPECT_NE(agent.get(), before);
        EXPECT_EQ(agent->uri(), c.uri);
        EXPECT_EQ(LoggerAgentFactory::agentScheme(agent), c.scheme);
    }
    EXPECT_EQ(LoggerAgentFactory::agentScheme(SmartPointer<LoggerAgent>()), "");
}

// Two programs append to one log file, with size rotation on: every line
// arrives whole, exactly once, and never in a file rotated before it.
constexpr int WRITER_LINES = 1500;

std::string writerLine(int writer, int i) {
    // Some lines longer than a pipe buffer and the kernel's atomic-write size.
    const std::size_t len = (i % 10 == 0) ? 9000 : 100 + static_cast<std::size_t>(i % 700);
    return "W" + std::to_string(writer) + "-" + std::to_string(i) + "-" +
           std::string(len, static_cast<char>('a' + (writer * 7 + i) % 26));
}

// Every writer's lines are in the log whole, exactly once and in order
// (oldest file first), and no line follows a rotated file's closing line.
void checkWriterLines(const VexaroTest::TestDir& dir, int writers) {
    const std::string log = dir / "Log/VexaroDebug.log";
    std::map<long, std::string> rotated;
    for (const auto& e : fs::directory_iterator(dir / "Log")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("VexaroDebug_", 0) == 0)
            rotated[std::atol(name.c_str() + name.rfind('_') + 1)] = e.path();
    }
    std::vector<std::string> files;
    for (const auto& [n, path] : rotated) files.push_back(path);
    files.push_back(log);
    EXPECT_GE(files.size(), 3u) << "the writers were meant to rotate the file a few times";

    const std::vector<std::string> infoPrefixes = {"Vexaro VERSION(",
                                                   "Opened log file ",
                                                   "Closing log file ",
                                                   "\nRotate condition(s):",
                                                   "\nRotation process started...",
                                                   "Renaming file from ",
                                                   "Log continued from "};
    std::map<int, int> next;  // writer -> next expected line number
    for (const auto& f : files) {
        bool rotatedAway = false;  // the rotation's closing line was written
        for (const std::string& line : linesOf(VexaroTest::readFile(f))) {
            if (line.rfind("Closing log file ", 0) == 0 && contains(line, "Reason: Rotating log file.")) {
                rotatedAway = true;
            }
            if (line.rfind("W", 0) == 0) {
                ASSERT_FALSE(rotatedAway) << "a line went to " << f << " after it was rotated";
                const int w = std::atoi(line.c_str() + 1);
                const int i = std::atoi(line.c_str() + line.find('-') + 1);
                ASSERT_EQ(line, writerLine(w, i)) << "in " << f;
                ASSERT_EQ(i, next[w]) << "writer " << w << " in " << f;
                ++next[w];
                continue;
            }
            const bool info = std::any_of(infoPrefixes.begin(), infoPrefixes.end(),
                                          [&](const std::string& p) { return line.rfind(p, 0) == 0; });
            ASSERT_TRUE(line.empty() || info) << "stray text in " << f << ": " << line.substr(0, 80);
        }
    }
    for (int w = 1; w <= writers; ++w) EXPECT_EQ(next[w], WRITER_LINES) << "writer " << w;
}

// Writers 1.. of one process: threads on two agents of the file (as two
// channels with one target would be), each thread one writer.
std::uint32_t writeFromThreads(LoggerAgentFile& odd, LoggerAgentFile& even, int firstWriter, int threads) {
    std::vector<Platform::Thread> running(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        const int w = firstWriter + t;
        LoggerAgentFile& agent = (w % 2 != 0) ? odd : even;
        if (running[static_cast<std::size_t>(t)].start([&agent, w]() -> std::uint32_t {
                for (int i = 0; i < WRITER_LINES; ++i) {
                    if (!agent.write(writerLine(w, i))) return 1;
                }
                return 0;
            }) != 0) {
            return 1;
        }
    }
    std::uint32_t failed = 0;
    for (auto& t : running) {
        if (!t.waitEnded(600'000) || t.exitCode() != 0u) failed = 1;
    }
    return failed;
}

constexpr int CHILD_THREADS = 4;

TEST(LoggerAgentFileChild, Writer) {
    const char* writer = std::getenv("VEXARO_TEST_WRITER");
    if (writer == nullptr) GTEST_SKIP() << "run by TwoProcessesOfFourThreadsRotatingBySizeLoseAndSplitNoLine";
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    LoggerAgentFile odd;
    LoggerAgentFile even;
    ASSERT_TRUE(odd.setFile(std::getenv("VEXARO_TEST_LOG")));
    ASSERT_TRUE(even.setFile(std::getenv("VEXARO_TEST_LOG")));
    LoggerAgentFile::setRotationSize(1);
    const int process = std::atoi(writer);
    EXPECT_EQ(writeFromThreads(odd, even, (process - 1) * CHILD_THREADS + 1, CHILD_THREADS), 0u);
}

TEST_F(LoggerAgentFileTest, TwoProcessesOfFourThreadsRotatingBySizeLoseAndSplitNoLine) {
    ::setenv("VEXARO_TEST_LOG", logPath().c_str(), 1);
    std::vector<std::unique_ptr<VexaroTest::SpawnedChild>> children;
    for (int w = 1; w <= 2; ++w) {
        ::setenv("VEXARO_TEST_WRITER", std::to_string(w).c_str(), 1);
        children.push_back(std::make_unique<VexaroTest::SpawnedChild>(
            std::vector<std::string>{"/proc/self/exe", "--gtest_filter=LoggerAgentFileChild.Writer"}));
        ASSERT_TRUE(children.back()->started());
    }
    for (auto& c : children) {
        const int st = c->wait();
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }

    checkWriterLines(dir, 2 * CHILD_THREADS);
}

// A file system that takes no more bytes (a write that fails with ENOSPC) and
// a log directory that cannot be made (a file stands at its name): the first
// failed line is said once, straight to the system log, with the path and the
// system's text, whichever agent of the path fails; later lines say nothing;
// the first line that gets through again says so once.
TEST_F(LoggerAgentFileTest, ALogFileThatCannotBeWrittenIsSaidOnceInTheSystemLogAndOnceWhenWrittenAgain) {
    struct Case {
        const char* what;
        bool openFails;
        const char* systemText;
    } cases[] = {
        {"full file system", false, "No space left on device"},
        {"log directory cannot be made", true, "Not a directory"},
    };
    VexaroTest::FakeSyslogDaemon daemon(dir / "syslog.sock");
    ASSERT_TRUE(daemon.bound());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("Sub") + std::to_string(++n) + "/Channel.log";
        const std::string path = logPath(name);
        fs::create_directories(dir / "Log");
        auto agent = agentFor(path);
        auto other = agentFor(path);
        {
            std::optional<Platform::ScopedFileWriteFault> full;
            if (c.openFails) {
                VexaroTest::writeFile(dir / ("Log/Sub" + std::to_string(n)), "a file, not a directory");
            } else {
                ASSERT_TRUE(agent->write("before"));
                full.emplace([path](const Platform::FileIdentity& file) {
                    Platform::FileIdentity log;
                    return Platform::FileIdentity::of(path, log) == 0 && log.sameFile(file) ? ENOSPC : 0;
                });
            }
            EXPECT_FALSE(agent->write("lost 1"));
            EXPECT_FALSE(agent->write("lost 2"));
            EXPECT_FALSE(other->write("lost 3"));
        }
        const auto failed = daemon.receive();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->substr(0, 4), "<27>");
        EXPECT_EQ(VexaroTest::FakeSyslogDaemon::message(*failed),
                  "Log file \"" + path + "\" cannot be written (" + c.systemText +
                      "); its lines are lost until it can be written again.");
        EXPECT_FALSE(daemon.pending());

        if (c.openFails) fs::remove(dir / ("Log/Sub" + std::to_string(n)));
        ASSERT_TRUE(other->write("after"));
        const auto back = daemon.receive();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->substr(0, 4), "<30>");
        EXPECT_EQ(VexaroTest::FakeSyslogDaemon::message(*back),
                  "Log file \"" + path + "\" is written again.");
        ASSERT_TRUE(agent->write("more"));
        EXPECT_FALSE(daemon.pending());
        const std::string content = VexaroTest::readFile(path);
        EXPECT_TRUE(contains(content, "after\r\n") && content.ends_with("more\r\n")) << content;
    }
}

// A lock file whose shared page gets no block (a full runtime file system):
// the file is written all the same, and the system log hears of it once,
// whichever agent of the file meets it.
TEST_F(LoggerAgentFileTest, ALockFileWithoutRoomForItsPageIsSaidOnceAndTheLinesGoOn) {
    VexaroTest::FakeSyslogDaemon daemon(dir / "syslog.sock");
    ASSERT_TRUE(daemon.bound());
    const std::string path = logPath("Paged.log");
    {
        Platform::NamedMutex::ScopedReservationFault full(ENOSPC);
        auto agent = agentFor(path);
        auto other = agentFor(path);
        ASSERT_TRUE(agent->write("one"));
        ASSERT_TRUE(other->write("two"));
        clock.advance(Platform::NamedMutex::PATH_CHECK_MILLIS);
        ASSERT_TRUE(agent->write("three"));
    }
    const auto said = daemon.receive();
    ASSERT_TRUE(said);
    EXPECT_EQ(said->substr(0, 4), "<28>");
    EXPECT_EQ(VexaroTest::FakeSyslogDaemon::message(*said),
              "Lock file \"" + dir / "run/lock/Paged.log.lock" +
                  "\" cannot hold its shared page (No space left on device); log file \"" + path +
                  "\" is written without it.");
    EXPECT_FALSE(daemon.pending());
    const std::string content = VexaroTest::readFile(path);
    EXPECT_TRUE(contains(content, "\r\none\r\n") && contains(content, "\r\ntwo\r\nthree\r\n")) << content;
}

// The log file's open time (coreLogOpened) in a registry store that takes no
// writes: kept for the engine to report once until a write of it succeeds;
// the file is written all the same.
TEST_F(LoggerAgentFileTest, AnOpenTimeThatCannotBeWrittenIsHandedOnOnceUntilAWriteSucceeds) {
    EXPECT_TRUE(LoggerAgentFile::takeUnwrittenValues().empty());
    const auto create = [this](const std::string& name) {
        auto agent = agentFor(logPath(name));
        EXPECT_TRUE(agent->write("line"));
    };
    {
        Platform::Registry::ScopedWriteFailure full(
            [](const std::string&, const std::string& value) { return value == "coreLogOpened"; });
        create("a.log");
        create("b.log");
        EXPECT_EQ(LoggerAgentFile::takeUnwrittenValues(), std::vector<std::string>{"coreLogOpened"});
        create("c.log");
        EXPECT_TRUE(LoggerAgentFile::takeUnwrittenValues().empty());
        EXPECT_EQ(registry("coreLogOpened"), "<unset>");
    }
    create("d.log");
    EXPECT_TRUE(LoggerAgentFile::takeUnwrittenValues().empty());
    EXPECT_NE(registry("coreLogOpened"), "<unset>");
    {
        Platform::Registry::ScopedWriteFailure again(
            [](const std::string&, const std::string&) { return true; });
        create("e.log");
        EXPECT_EQ(LoggerAgentFile::takeUnwrittenValues(), std::vector<std::string>{"coreLogOpened"});
        EXPECT_TRUE(fs::exists(logPath("e.log")));
    }
    create("f.log");  // leaves the process as it found it
}

// Threads of one process, through two agents of the same file, on the real
// clock: the same guarantees.
TEST(LoggerAgentFileThreads, ThreadsOfTwoAgentsOnOneFileWriteWholeLines) {
    VexaroTest::TestDir dir;
    dir.isolateEnvironment();
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    LoggerAgentFile first;
    LoggerAgentFile second;
    ASSERT_TRUE(first.setFile(dir / "Log/VexaroDebug.log"));
    ASSERT_TRUE(second.setFile(dir / "Log/VexaroDebug.log"));
    LoggerAgentFile::setRotationSize(1);
    constexpr int WRITERS = 4;
    EXPECT_EQ(writeFromThreads(first, second, 1, WRITERS), 0u);
    checkWriterLines(dir, WRITERS);
}

}  // namespace
