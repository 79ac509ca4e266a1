// The launchers against scripted processes on the simulated clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ControllerFixture.h"
#include "FakeProcess.h"
#include "common/FileUtils.h"
#include "cron/JobStatement.h"
#include "jobs/JobControl.h"
#include "jobs/JobInterpreter.h"
#include "jobs/Launchers.h"
#include "jobs/StatementTable.h"

using namespace Vexaro;
using namespace VexaroTest;

namespace {

using Step = FakeProcess::Run;
// Run length for a process that does not end by itself. A test using it must have something else
// end the process or let it go, or the launcher would keep waiting.
constexpr std::int64_t FOREVER = FakeProcess::FOREVER;

// What each launcher must do, written out from the launchers' contract rather
// than from the table in the code.
struct Expected {
    // Called directly by the tests, and also compared as a pointer with what the statement table
    // returns for the code.
    Launchers::Function function;
    // Begins the run names in the log. The tests cut the first 7 characters, the length of
    // "execute", to get the short name that messages carry: "executeHostPerf" gives "HostPerf".
    const char* name;
    // Statement code under which registerAll() must enter the function.
    std::int32_t code;
    // Resident and Controlled launchers are both tested as supervised, by exit code lists and
    // control word. Waiting ones are tested separately, because they run their process once and
    // accept 0 alone.
    Launchers::Kind kind;
    const char* file;                    // in the bin directory
    std::vector<std::string> arguments;  // "-i", "3600" where the job's period is passed
    bool hidden;
    // Exit codes that must end supervision after a single start with -1. An empty list means that
    // no code gets this treatment, so a bad exit is retried.
    std::vector<std::int32_t> fatal;
    // Exit codes the launcher must turn into 0, even when the code itself is not 0, such as 10 for
    // GrantBalancer.
    std::vector<std::int32_t> legal;
    // The Waiting rows hold W::ProgMeter merely to fill the column; the stop test skips those rows
    // before it reads the word.
    LauncherWord word;          // supervised ones
    const char* directoryKey;   // must be readable, or null
    const char* markDirectory;  // where "notify" is written after a good end, or null
    // The program as log lines and messages spell it. This is lower case throughout, while the
    // file name on disk may have capitals, so the two columns can't be merged.
    const char* messageName;
    // Debug level of the "Started process" line, which is not the same for all launchers: 1 for
    // HostPerf, 4 for GrantBalancer.
    int startLevel;
};

// None of the fatal or legal lists may contain 7, because the exit code test uses 7 as the code
// that no launcher lists.
const std::vector<std::int32_t> HOSTPERF_FATAL = {2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009};
const std::vector<std::int32_t> PROGMETER_FATAL = {1000, 1001, 1002, 1003, 1004,
                                                   1005, 1006, 1007, 1008, 1009};
// Shared by several launchers beside GrantBalancer. Each row using it also accepts 10 as a good
// end, so both columns have to be kept in step when a launcher's codes change.
const std::vector<std::int32_t> GRANT_FATAL = {2, 20, 21};

using K = Launchers::Kind;
using W = LauncherWord;

// clang-format off
const std::vector<Expected> EXPECTED = {
    {executeHostPerf, "executeHostPerf", 3, K::Resident, "vexaro_HostPerf.exe", {}, false, HOSTPERF_FATAL, {0}, W::HostPerf, nullptr, nullptr, "vexaro_hostperf.exe", 1},
    {executeProgMeter, "executeProgMeter", 2, K::Resident, "vexaro_ProgMeter.exe", {}, false, PROGMETER_FATAL, {0}, W::ProgMeter, nullptr, nullptr, "vexaro_progmeter.exe", 1},
    {executeGrantBalancer, "executeGrantBalancer", 36, K::Resident, "vexaro_GrantBalancer.exe", {}, true, GRANT_FATAL, {0, 10}, W::GrantBalancer, nullptr, nullptr, "vexaro_grantbalancer.exe", 4},
    {executeRefusalWatch, "executeRefusalWatch", 32, K::Resident, "vexaro_RefusalWatch.exe", {}, true, {}, {0}, W::RefusalWatch, nullptr, nullptr, "vexaro_refusalwatch.exe", 1},
    {executeScheduler, "executeScheduler", 49, K::Resident, "vexaro_scheduler.exe", {}, true, GRANT_FATAL, {0, 10}, W::GrantBalancer, nullptr, nullptr, "vexaro_scheduler.exe", 4},
    {executeAssetSweep, "executeAssetSweep", 5, K::Controlled, "vexaro_AssetSweep.exe", {}, true, {1}, {0}, W::AssetSweep, "assetsweep.working-dir", "assetsweep", "vexaro_assetsweep.exe", 4},
    {executeDiskRoom, "executeDiskRoom", 7, K::Controlled, "vexaro_DiskRoom.exe", {}, true, {1}, {0}, W::DiskRoom, "diskroom.working-dir", "diskroom", "vexaro_diskroom.exe", 4},
    {executeStallWatch, "executeStallWatch", 27, K::Controlled, "vexaro_StallWatch.exe", {"-i", "3600"}, true, GRANT_FATAL, {0, 10}, W::StallWatch, "stallwatch.log.log-dir", nullptr, "vexaro_stallwatch.exe", 4},
    {executeAppStarter, "executeAppStarter", 34, K::Controlled, "vexaro_AppStarter.exe", {"-i", "600"}, true, GRANT_FATAL, {0, 10}, W::AppStarter, nullptr, nullptr, "vexaro_appstarter.exe", 4},
    {executeGrantReport, "executeGrantReport", 35, K::Controlled, "vexaro_GrantReport.exe", {"-i", "86400"}, true, GRANT_FATAL, {0, 10}, W::GrantReport, nullptr, nullptr, "vexaro_grantreport.exe", 4},
    {executeLmSetup, "executeLmSetup", 40, K::Controlled, "vexaro_LmSetup.exe", {"-i", "90"}, true, GRANT_FATAL, {0, 10}, W::LmSetup, nullptr, nullptr, "vexaro_lmsetup.exe", 4},
    {executeGrantFixer, "executeGrantFixer", 41, K::Controlled, "vexaro_GrantFixer.exe", {"-i", "7200"}, true, GRANT_FATAL, {0, 10}, W::GrantFixer, nullptr, nullptr, "vexaro_grantfixer.exe", 4},
    {executeVolumeSurvey, "executeVolumeSurvey", 6, K::Waiting, "vexaro_VolumeSurvey.exe", {}, true, {}, {}, W::ProgMeter, "volumesurvey.working-dir", "volumesurvey", "vexaro_volumesurvey.exe", 4},
    {executeLmJournal, "executeLmJournal", 8, K::Waiting, "vexaro_LmJournal.exe", {}, true, {}, {}, W::ProgMeter, "lmjournal.working-dir", nullptr, "vexaro_lmjournal.exe", 4},
    {executeLmQuery, "executeLmQuery", 29, K::Waiting, "vexaro_LmQuery.exe", {}, true, {}, {}, W::ProgMeter, "lmquery.working-dir", nullptr, "vexaro_lmquery.exe", 4},
    {executeGrantGatherer, "executeGrantGatherer", 44, K::Waiting, "vexaro_grantgatherer.exe", {}, true, {}, {}, W::ProgMeter, nullptr, nullptr, "vexaro_grantgatherer.exe", 4},
    {executeDataCourier, "executeDataCourier", 45, K::Waiting, "vexaro_datacourier.exe", {}, true, {}, {}, W::ProgMeter, nullptr, nullptr, "vexaro_datacourier.exe", 4},
};
// clang-format on

class LauncherTest : public ControllerTest {
  protected:
    // One request to the process factory, recorded as the launcher made it. An empty list of these
    // proves that a launcher gave up before it created a process.
    struct Start {
        std::string program;
        std::vector<std::string> arguments;
        bool hidden;
    };

    // Sets up a world in which every launcher can succeed: all keys readable, all directories and
    // program files present. Tests then take away the one thing they are about.
    LauncherTest() {
        useConfig(true);
        for (const char* d :
             {"bin", "assetsweep", "diskroom", "volumesurvey", "lmjournal", "lmquery", "stalllog"}) {
            FileUtils::createDirectories(dir / d + "/");
        }
        // Empty files are enough. The launchers check that the program exists, but the factory
        // below supplies a fake, so nothing in these files is run.
        for (const Expected& e : EXPECTED) writeFile(bin() + e.file, "");
        // Reads script, failExecute and onStatus from the fixture at each call, not when it is
        // installed. A test can therefore change them between launches, but must do so before the
        // launcher runs.
        Launchers::setProcessFactory(
            [this](const std::string& program, const std::vector<std::string>& arguments, bool hidden) {
                starts.push_back({program, arguments, hidden});
                auto p = std::make_unique<FakeProcess>(script, false);
                // Zero leaves the process startable; another value selects the fault that its
                // start shall report.
                if (failExecute != 0) p->failExecute(failExecute);
                p->onStatus = onStatus;
                // The launcher owns the process and may destroy it before returning. The shared
                // log outlives it, so the test can still count starts and kills afterwards.
                log = p->log;
                return p;
            });
    }
    // The factory holds a pointer to this fixture and the statement table is process-wide, so both
    // are reset here, before the fixture goes away and a later test could reach them.
    void TearDown() override {
        StatementTable::clear();
        Launchers::setProcessFactory({});
        ControllerTest::TearDown();
    }

    // Ends with a slash, so that a file name can be appended directly.
    std::string bin() const { return dir / "bin/"; }
    // Path of the file a launcher writes after a good end, for example "assetsweep/notify" below
    // the test directory.
    std::string mark(const char* module) const { return dir / module + "/notify"; }

    // Every key the launchers read; the one named is left out.
    void useConfig(bool withAll, const std::string& without = "") {
        // Yields an empty text for the key to be left out. The key is compared in its full dotted
        // form, the same form in which ERROR 14 reports it.
        auto entry = [&](const std::string& key, const std::string& text) {
            return key == without ? "" : text;
        };
        const std::string d = dir.path();
        // The braces of the outer groups stand outside the entry, so the text stays well formed
        // when the bin directory is left out.
        std::string text = "Vexaro()=\"\"{ directories()=\"\"{ " +
                           entry("Vexaro.directories.bin", "bin(DirName)=\"" + d + "/bin\"{} ") +
                           "temp(DirName)=\"" + d + "\"{} } } ";
        if (withAll) {
            text += entry("assetsweep.working-dir",
                          "assetsweep()=\"\"{ working-dir(DirName)=\"" + d + "/assetsweep\"{} } ");
            text += entry("diskroom.working-dir",
                          "diskroom()=\"\"{ working-dir(DirName)=\"" + d + "/diskroom\"{} } ");
            text += entry("volumesurvey.working-dir",
                          "volumesurvey()=\"\"{ working-dir(DirName)=\"" + d + "/volumesurvey\"{} } ");
            text += entry("lmjournal.working-dir",
                          "lmjournal()=\"\"{ working-dir(DirName)=\"" + d + "/lmjournal\"{} } ");
            text += entry("lmquery.working-dir",
                          "lmquery()=\"\"{ working-dir(DirName)=\"" + d + "/lmquery\"{} } ");
            text += entry("stallwatch.log.log-dir",
                          "stallwatch()=\"\"{ log()=\"\"{ log-dir(DirName)=\"" + d + "/stalllog\"{} } } ");
            // The group is opened and closed whatever is left out, so dropping one period leaves
            // the other four readable.
            text += "jobs()=\"\"{ ";
            // Each period must equal the "-i" argument in EXPECTED, which is in seconds: P1H is
            // 3600, P10M is 600, P1D is 86400 and P2H is 7200. Change both together.
            text += entry("jobs.StallWatch.period", "StallWatch()=\"\"{ period(TimeSpan)=\"P1H\"{} } ");
            text += entry("jobs.AppStarter.period", "AppStarter()=\"\"{ period(TimeSpan)=\"P10M\"{} } ");
            text += entry("jobs.GrantReport.period", "GrantReport()=\"\"{ period(TimeSpan)=\"P1D\"{} } ");
            // M means minutes here although no T precedes it: 60 + 30 gives the expected argument
            // "90".
            text += entry("jobs.LmSetup.period", "LmSetup()=\"\"{ period(TimeSpan)=\"P1M30S\"{} } ");
            text += entry("jobs.GrantFixer.period", "GrantFixer()=\"\"{ period(TimeSpan)=\"P2H\"{} } ");
            text += "} ";
        }
        configure(text);
    }

    // Runs a launcher whose processes follow the script.
    std::int32_t launch(const Expected& e, std::vector<Step> s,
                        std::unique_ptr<ProcessInstance> passed = nullptr) {
        // The script has to be in place before the call, because the factory reads it when the
        // launcher asks for a process. A process handed in through passed follows its own script
        // instead.
        script = std::move(s);
        return e.function(std::move(passed));
    }

    // The run name of the launcher's last "Started." line: the counters are
    // process-wide.
    std::string runOf(const std::string& function) const {
        // Stays empty if no line matches. Later matches overwrite earlier ones, so the result
        // belongs to the most recent run.
        std::string run;
        for (const auto& [l, line] : debugLines()) {
            // The 10 is the length of ": Started.", and the size check keeps the subtraction from
            // wrapping around on short lines. "executeDiskRoom-5: Started." has 27 characters; the
            // ending is compared from position 17 and the result is "executeDiskRoom-5".
            if (line.rfind(function + "-", 0) == 0 && line.size() > 10 &&
                line.compare(line.size() - 10, 10, ": Started.") == 0) {
                run = line.substr(0, line.size() - 10);
            }
        }
        return run;
    }

    // Unless a test says otherwise, a process runs briefly and ends with 0.
    std::vector<Step> script{{1000, 0}};
    // Handed to each new fake process; 0 means that starting works.
    int failExecute = 0;
    // Hook passed to each process the factory makes. The stop test uses it to act while a launcher
    // is busy watching its process.
    std::function<void()> onStatus;
    // Grows across launches, so a test that counts the starts of one launcher must clear it first.
    std::vector<Start> starts;
    // Log of the latest process from the factory. It is null before the first one and keeps its
    // old value when a launcher starts nothing, so tests for that case look at starts instead.
    std::shared_ptr<FakeProcess::Log> log;
};

// Each launcher starts its own program, from the bin directory, with its
// arguments, and maps a good end to 0 (with its mark).
TEST_F(LauncherTest, EachLauncherStartsItsProgramAndMarksAGoodEnd) {
    for (const Expected& e : EXPECTED) {
        SCOPED_TRACE(e.name);
        // Starts and captured records pile up over the table; without clearing, the checks below
        // would see those of earlier launchers.
        starts.clear();
        capture().clear();
        // Removes an older mark, so that the "1" read below can only come from this run.
        if (e.markDirectory) FileUtils::removeFile(mark(e.markDirectory), true);
        EXPECT_EQ(launch(e, {{3000, 0}}), 0);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].program, bin() + e.file);
        EXPECT_EQ(starts[0].arguments, e.arguments);
        EXPECT_EQ(starts[0].hidden, e.hidden);
        EXPECT_EQ(log->starts, 1);
        if (e.markDirectory) {
            EXPECT_EQ(readFile(mark(e.markDirectory)), "1");
        }
        EXPECT_TRUE(messages().empty());
        // Lines name the launcher's own run and program.
        const std::string run = runOf(e.name);
        ASSERT_FALSE(run.empty());
        EXPECT_TRUE(logged(5, run + ": Started."));
        EXPECT_TRUE(logged(e.startLevel, run + ": Started process \"" + e.messageName + "\"."));
        // A Waiting launcher reports the end of its process, a supervised one the start of the
        // supervision under its short name: "executeHostPerf" without its first 7 characters gives
        // "Started HostPerf.".
        if (e.kind == K::Waiting) {
            EXPECT_TRUE(logged(4, run + ": Process \"" + e.messageName + "\" completed it's task."));
        } else {
            EXPECT_TRUE(debugContains(": Started " + std::string(e.name).substr(7) + "."));
        }
    }
    // No launcher marks under another module's name.
    EXPECT_FALSE(FileUtils::fileExists(dir / "lmjournal/notify"));
    // Both modules have a working directory and could be given a mark by mistake, but their rows
    // expect none.
    EXPECT_FALSE(FileUtils::fileExists(dir / "lmquery/notify"));
}

// Every fatal code gives up at once, every legal code is a good end, and an
// unlisted code is restarted until it fails three times quickly.
TEST_F(LauncherTest, SupervisedLaunchersJudgeExitCodesByTheirOwnLists) {
    for (const Expected& e : EXPECTED) {
        // Waiting launchers have no lists to judge by; their exit codes are tested below.
        if (e.kind == K::Waiting) continue;
        SCOPED_TRACE(e.name);
        for (std::int32_t code : e.fatal) {
            SCOPED_TRACE(code);
            capture().clear();
            EXPECT_EQ(launch(e, {{1000, static_cast<std::uint32_t>(code)}}), -1);
            EXPECT_EQ(log->starts, 1);
            // Giving up produces two errors in this order, both with the short name. Adding 7 to
            // the character pointer skips "execute".
            const std::vector<NetMessage> expected = {{26, LoggerUnit::ERROR, e.name + 7},
                                                      {29, LoggerUnit::ERROR, e.name + 7}};
            EXPECT_EQ(messages(), expected);
        }
        // The launcher's result is 0 for each of these, not the process's own code, and there is
        // no restart.
        for (std::int32_t code : e.legal) {
            SCOPED_TRACE(code);
            EXPECT_EQ(launch(e, {{1000, static_cast<std::uint32_t>(code)}}), 0);
            EXPECT_EQ(log->starts, 1);
        }
        // No list contains 7. The script has a single step, yet it serves all three starts. They
        // are counted in one log, which means that the launcher restarts the same process object
        // rather than asking the factory for a new one.
        EXPECT_EQ(launch(e, {{1000, 7}}), -1);
        EXPECT_EQ(log->starts, 3);
    }
}

// In contrast to the supervised launchers there is no second try: one start, one message and -1.
TEST_F(LauncherTest, AWaitingLauncherFailsOnAnyCodeButZero) {
    for (const Expected& e : EXPECTED) {
        if (e.kind != K::Waiting) continue;
        SCOPED_TRACE(e.name);
        capture().clear();
        EXPECT_EQ(launch(e, {{250, 2}}), -1);
        EXPECT_EQ(log->starts, 1);
        // The message parameter joins the program name and the word "unknown" with a bar. The exit
        // code itself appears in the debug line alone.
        const std::vector<NetMessage> expected = {
            {31, LoggerUnit::ERROR, std::string(e.messageName) + "|unknown"}};
        EXPECT_EQ(messages(), expected);
        EXPECT_TRUE(logged(1, runOf(e.name) + ": Process \"" + e.messageName +
                                  "\" failed due to an unknown problem. Code = 2"));
        if (e.markDirectory) {
            EXPECT_FALSE(FileUtils::fileExists(mark(e.markDirectory)));
        }
    }
}

// A stop request through the launcher's own control word ends its process,
// which counts as a good end but sets no mark. GrantBalancer and Scheduler
// share theirs.
TEST_F(LauncherTest, AStopThroughTheOwnControlWordEndsTheProcessWithoutAMark) {
    for (const Expected& e : EXPECTED) {
        if (e.kind == K::Waiting) continue;
        SCOPED_TRACE(e.name);
        // The starting time is captured when the hook is made, anew for each launcher. Once 5000
        // ms of simulated time have passed, the next status query sets the stop word, so the
        // launcher meets the request in the middle of its supervision.
        onStatus = [this, &e, t = clock.monotonicMillis()] {
            if (clock.monotonicMillis() - t >= 5000) controlWord(e.word) = CONTROL_STOP;
        };
        // The process would run forever, so a launcher that watched the wrong word would not
        // return from here.
        EXPECT_EQ(launch(e, {{FOREVER, 0}}), 0);
        EXPECT_EQ(log->kills.size(), 1u);
        // The launcher must put the word back to idle after obeying. Otherwise the request would
        // still stand for the next launcher using that word, as Scheduler does after
        // GrantBalancer.
        EXPECT_EQ(controlWord(e.word).load(), CONTROL_IDLE);
        if (e.markDirectory) {
            EXPECT_FALSE(FileUtils::fileExists(mark(e.markDirectory)));
        }
    }
}

// A set stop flag counts as a good end, hence 0 rather than -1, even for launchers that would
// otherwise write a mark.
TEST_F(LauncherTest, WithTheStopFlagSetNoLauncherStartsOrLogs) {
    signalStop();
    // Cleared after the signal, so that the final check covers the launchers' own records. Neither
    // list is cleared inside the loop, which lets one check at the end speak for the whole table.
    capture().clear();
    for (const Expected& e : EXPECTED) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(launch(e, {{1000, 0}}), 0);
    }
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(capture().records().empty());
}

// The configuration stays complete, so each launcher can build the path and fails at the file
// itself. The message carries the full path, not just the program name.
TEST_F(LauncherTest, AMissingProgramFileStartsNothing) {
    for (const Expected& e : EXPECTED) {
        SCOPED_TRACE(e.name);
        capture().clear();
        FileUtils::removeFile(bin() + e.file, true);
        EXPECT_EQ(launch(e, {{1000, 0}}), -1);
        const std::vector<NetMessage> expected = {{32, LoggerUnit::ERROR, bin() + e.file}};
        EXPECT_EQ(messages(), expected);
        EXPECT_TRUE(logged(4, runOf(e.name) + ": Cannot start process \"" + e.messageName +
                                  "\" because the file \"" + bin() + e.file + "\" does not exist."));
    }
    EXPECT_TRUE(starts.empty());
}

// A key the launcher needs is missing: ERROR 14 names it, nothing starts,
// even though the program file exists.
TEST_F(LauncherTest, AnUnreadableKeyStartsNothing) {
    struct Case {
        // Serves twice: as the key left out of the configuration and as the expected parameter of
        // ERROR 14.
        const char* key;
        // The launchers that must fail without the key. For the bin directory this is a sample
        // with at least one launcher of each kind, not the full list.
        std::vector<Launchers::Function> affected;
    };
    const std::vector<Case> cases = {
        {"Vexaro.directories.bin",
         {executeHostPerf, executeAssetSweep, executeVolumeSurvey, executeDataCourier}},
        {"assetsweep.working-dir", {executeAssetSweep}},
        {"diskroom.working-dir", {executeDiskRoom}},
        {"stallwatch.log.log-dir", {executeStallWatch}},
        {"jobs.StallWatch.period", {executeStallWatch}},
        {"jobs.AppStarter.period", {executeAppStarter}},
        {"jobs.GrantReport.period", {executeGrantReport}},
        {"jobs.LmSetup.period", {executeLmSetup}},
        {"jobs.GrantFixer.period", {executeGrantFixer}},
        {"volumesurvey.working-dir", {executeVolumeSurvey}},
        {"lmjournal.working-dir", {executeLmJournal}},
        {"lmquery.working-dir", {executeLmQuery}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Writes the whole configuration anew, which also brings back the key that the previous
        // case left out.
        useConfig(true, c.key);
        for (const Expected& e : EXPECTED) {
            const bool affected =
                std::find(c.affected.begin(), c.affected.end(), e.function) != c.affected.end();
            // The loop runs over the table rather than the case's own list because launch() and
            // the trace need the full row.
            if (!affected) continue;
            SCOPED_TRACE(e.name);
            capture().clear();
            starts.clear();
            EXPECT_EQ(launch(e, {{1000, 0}}), -1);
            // Exactly one message is expected: the launcher must stop at the first unreadable key
            // and not go on to complain about the program file.
            const std::vector<NetMessage> expected = {{14, LoggerUnit::ERROR, c.key}};
            EXPECT_EQ(messages(), expected);
            EXPECT_TRUE(starts.empty());
        }
    }
    // StallWatch tells the reader's status first.
    useConfig(true, "stallwatch.log.log-dir");
    capture().clear();
    EXPECT_EQ(executeStallWatch(nullptr), -1);
    EXPECT_TRUE(logged(1, "ERROR=2"));
}

TEST_F(LauncherTest, AFailedStartIsReportedWithTheLaunchersPlace) {
    struct Case {
        Launchers::Function function;
        // Value for failExecute. In the cases below, 1 leads to "Unable to start the job" and 2 to
        // "UNKNOWN ERROR".
        int fault;
        // Full parameter of ERROR 15. The closing number differs by launcher and by fault, 870
        // against 881 for HostPerf, so it tells which start failed and how; the text must match to
        // the last digit.
        std::string internal;
        std::string line;
    };
    const std::vector<Case> cases = {
        {executeHostPerf, 1, "Process exit code = 0. Functions 870", ": Job: Unable to start the job"},
        {executeHostPerf, 2, "Process exit code = 0. Functions 881",
         ": Failed to start HostPerf. UNKNOWN ERROR"},
        {executeProgMeter, 1, "Process exit code = 0. Functions 1013", ": Job: Unable to start the job"},
        {executeProgMeter, 2, "Process exit code = 0. Functions 1024",
         ": Failed to start ProgMeter. UNKNOWN ERROR"},
        {executeVolumeSurvey, 1, "Process exit code = 0. Functions 1377", ": Job: Unable to start the job"},
        {executeVolumeSurvey, 2, "Process exit code = 0. Functions 1388",
         ": Failed to start VolumeSurvey. UNKNOWN ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.internal);
        capture().clear();
        failExecute = c.fault;
        // Set by hand, since these cases call the launcher directly and not through launch().
        script = {{1000, 0}};
        EXPECT_EQ(c.function(nullptr), -1);
        const std::vector<NetMessage> expected = {{15, LoggerUnit::ERROR, c.internal}};
        EXPECT_EQ(messages(), expected);
        EXPECT_TRUE(debugContains(c.line));
    }
}

// A resident launcher takes over the process the scheduler found running.
TEST_F(LauncherTest, AResidentLauncherSupervisesARunningProcessItIsHanded) {
    auto running = std::make_unique<FakeProcess>(std::vector<Step>{{5000, 0}});
    // Taken before the move, after which the test no longer has a pointer to the process.
    auto adopted = running->log;
    EXPECT_EQ(executeHostPerf(std::move(running)), 0);
    // An empty list shows that the factory was not asked, so the good end above came from the
    // process handed in.
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(adopted->starts, 1);
    const std::string run = runOf("executeHostPerf");
    // A process still running is logged with status 17; the next test expects 11 for one that has
    // ended.
    EXPECT_TRUE(logged(4, "executeHostPerf: status of the job " + run + " status is 17."));
    EXPECT_TRUE(logged(1, run + ": Process \"vexaro_hostperf.exe\" is running."));
}

TEST_F(LauncherTest, AResidentLauncherStartsAnewWhenTheHandedProcessHasEnded) {
    // A run of length 0 is over by the time the launcher looks at it.
    auto ended = std::make_unique<FakeProcess>(std::vector<Step>{{0, 0}});
    auto old = ended->log;
    EXPECT_EQ(executeProgMeter(std::move(ended)), 0);
    // The ended process keeps its count of one: the launcher must not restart it but get a new one
    // from the factory.
    EXPECT_EQ(old->starts, 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].program, bin() + "vexaro_ProgMeter.exe");
    EXPECT_TRUE(
        logged(4, "executeProgMeter: status of the job " + runOf("executeProgMeter") + " status is 11."));
}

TEST_F(LauncherTest, OtherLaunchersLetAHandedProcessGoAndStartTheirOwn) {
    // Endless on purpose: if the launcher waited for this process instead of its own, it would not
    // return.
    auto running = std::make_unique<FakeProcess>(std::vector<Step>{{FOREVER, 0}});
    auto handed = running->log;
    EXPECT_EQ(executeAssetSweep(std::move(running)), 0);
    EXPECT_EQ(handed->starts, 1);
    // Letting go must not kill the process; it merely goes unwatched.
    EXPECT_TRUE(handed->kills.empty());
    EXPECT_EQ(starts.size(), 1u);
}

TEST_F(LauncherTest, TheLaunchersAreRegisteredForTheirCodesAndAsBuiltIns) {
    Launchers::registerAll();
    for (const Expected& e : EXPECTED) {
        SCOPED_TRACE(e.name);
        // Compares function pointers, so two codes swapped between launchers would be noticed.
        EXPECT_EQ(StatementTable::jobFunction(e.code), e.function);
    }
    const auto builtIns = Launchers::builtIns();
    std::set<std::string> names;
    for (const auto& [name, routine] : builtIns) names.insert(name);
    // Not the same set as EXPECTED. RefusalWatch, Scheduler, LmSetup, GrantFixer, LmQuery,
    // GrantGatherer and DataCourier are absent, while SeatProbe, KeyServerReader and TestProgram
    // have no row there. The comparison is exact, so a new built-in has to be added here.
    const std::set<std::string> expected = {"HostPerf",   "ProgMeter",     "AssetSweep", "VolumeSurvey",
                                            "DiskRoom",   "GrantBalancer", "StallWatch", "LmJournal",
                                            "AppStarter", "GrantReport",   "SeatProbe",  "KeyServerReader",
                                            "TestProgram"};
    EXPECT_EQ(names, expected);
    // A built-in gets no process and answers in the thread's form.
    script = {{1000, 0}};
    EXPECT_EQ(builtIns.at("DiskRoom")(nullptr), 0u);
    EXPECT_TRUE(logged(4, runOf("executeDiskRoom") + ": Started process \"vexaro_diskroom.exe\"."));
    FileUtils::removeFile(bin() + "vexaro_DiskRoom.exe", true);
    // The launcher's -1 as an unsigned 32-bit number.
    EXPECT_EQ(builtIns.at("DiskRoom")(nullptr), 0xFFFFFFFFu);

    // The codes of the five Resident rows, each with its program file name without the "vexaro_"
    // prefix and with its capitals kept.
    const std::map<std::int32_t, std::string> resident = {{3, "HostPerf.exe"},
                                                          {2, "ProgMeter.exe"},
                                                          {36, "GrantBalancer.exe"},
                                                          {32, "RefusalWatch.exe"},
                                                          {49, "scheduler.exe"}};
    EXPECT_EQ(Launchers::residentPrograms(), resident);
}

TEST_F(LauncherTest, AppStarterNamesItsArguments) {
    // Index 8 is the AppStarter row. Inserting a row before it or reordering the table would
    // select another launcher, so adjust the index along with it.
    EXPECT_EQ(launch(EXPECTED[8], {{1000, 0}}), 0);
    EXPECT_TRUE(logged(5, runOf("executeAppStarter") + ": Running with arguments \"-i 600\"."));
}

// The process the scheduler adopted for a statement is handed over once: the
// next run of the definition finds the slot empty and starts its own.
TEST_F(LauncherTest, AStatementsAdoptedProcessIsTakenByOneRunOnly) {
    // executeJob() finds the launcher through the statement table, which must therefore be filled
    // first.
    Launchers::registerAll();
    std::vector<JobStatement> program;
    // Code 0 with a name is the header of the job; the statement after it, code 3, is HostPerf.
    program.emplace_back(0, std::vector<std::string>{"Collect"});
    program.emplace_back(3, std::vector<std::string>{});
    auto running = std::make_unique<FakeProcess>(std::vector<Step>{{5000, 0}});
    auto adopted = running->log;
    program[1].putProcess(std::move(running));

    EXPECT_EQ(executeJob(&program), 0u);
    // The run must take the process out of the statement, not just use it, or the second run would
    // be handed one that has already ended.
    EXPECT_FALSE(program[1].holdsProcess());
    EXPECT_EQ(adopted->starts, 1);
    EXPECT_TRUE(starts.empty());

    EXPECT_EQ(executeJob(&program), 0u);
    // One factory call over both runs, and the check after the first run showed none, so it
    // belongs to the second.
    EXPECT_EQ(starts.size(), 1u);
}

}  // namespace
