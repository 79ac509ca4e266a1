// The supervision loop against scripted processes on the simulated clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ControllerFixture.h"
#include "FakeProcess.h"
#include "cron/LockstepClock.h"
#include "jobs/JobControl.h"
#include "jobs/ProcessController.h"
#include "platform/Sleep.h"
#include "platform/Thread.h"
#include "platform/ThreadId.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadWait.h"

using namespace Vexaro;
using namespace VexaroTest;

namespace {

using Step = FakeProcess::Run;
constexpr std::int64_t FOREVER = FakeProcess::FOREVER;

// Wall clock steps an operator or a time service may make.
struct ClockStep {
    const char* name;
    std::int64_t ms;
};
constexpr ClockStep CLOCK_STEPS[] = {
    {"no step", 0}, {"back 10 min", -600000}, {"back 1 h", -3600000}, {"forward 1 h", 3600000}};

class ProcessControllerTest : public ControllerTest {
  protected:
    // Supervises a scripted process with the word and lists given.
    std::int32_t supervise(std::vector<Step> script, std::vector<std::int32_t> fatal,
                           std::vector<std::int32_t> legal,
                           const std::function<void(FakeProcess&)>& prepare = {}) {
        auto process = std::make_unique<FakeProcess>(std::move(script));
        if (prepare) prepare(*process);
        log = process->log;
        return processController(std::move(process), &word, fatal, legal, "Sib");
    }
    int starts() const { return log->starts; }

    std::atomic<std::int32_t> word{CONTROL_IDLE};
    std::shared_ptr<FakeProcess::Log> log;
};

// How exits end the supervision: the lists, the count of quick failures and
// the run longer than 600 s that clears it.
TEST_F(ProcessControllerTest, ExitsAreJudgedByTheListsAndTheQuickFailureCount) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<std::int32_t> fatal;
        std::vector<std::int32_t> legal;
        std::int32_t result;
        int starts;
        std::vector<int> messages;
    };
    const std::vector<Case> cases = {
        {"legal end", {{5000, 0}}, {1}, {0}, ProcessController::LEGAL_END, 1, {}},
        {"fatal code", {{5000, 1}}, {1}, {0}, ProcessController::GIVEN_UP, 1, {26, 29}},
        {"three quick failures",
         {{1000, 7}},
         {1},
         {0},
         ProcessController::GIVEN_UP,
         3,
         {26, 30, 26, 30, 26, 29}},
        {"empty fatal list restarts",
         {{1000, 1}, {1000, 1}, {3000, 0}},
         {},
         {0},
         ProcessController::LEGAL_END,
         3,
         {26, 30, 26, 30}},
        {"600 s is still quick",
         {{600000, 7}, {1000, 7}, {1000, 7}},
         {},
         {0},
         ProcessController::GIVEN_UP,
         3,
         {26, 30, 26, 30, 26, 29}},
        {"601 s clears the count",
         {{601000, 7}, {1000, 7}, {1000, 7}, {1000, 7}},
         {},
         {0},
         ProcessController::GIVEN_UP,
         4,
         {26, 30, 26, 30, 26, 30, 26, 29}},
        {"32-bit fatal code",
         {{1000, 2005}},
         {2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009},
         {0},
         ProcessController::GIVEN_UP,
         1,
         {26, 29}},
        {"second legal code", {{1000, 10}}, {2, 20, 21}, {0, 10}, ProcessController::LEGAL_END, 1, {}},
        {"all bits set is -1", {{1000, 0xFFFFFFFF}}, {-1}, {0}, ProcessController::GIVEN_UP, 1, {26, 29}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture().clear();
        EXPECT_EQ(supervise(c.script, c.fatal, c.legal), c.result);
        EXPECT_EQ(starts(), c.starts);
        EXPECT_EQ(messageIds(), c.messages);
        EXPECT_EQ(word.load(), CONTROL_IDLE);
        EXPECT_TRUE(log->kills.empty());
    }
}

// A wall clock step during the first run changes neither which runs count as
// quick nor how many starts it takes to give up.
TEST_F(ProcessControllerTest, QuickFailuresAreCountedAlikeAcrossAClockStep) {
    const struct {
        const char* name;
        std::vector<Step> script;
        int starts;
    } scripts[] = {
        {"quick runs", {{400000, 7}}, 3},
        {"a long run, then quick ones", {{700000, 7}, {400000, 7}}, 4},
    };
    for (const auto& script : scripts) {
        for (const ClockStep& step : CLOCK_STEPS) {
            SCOPED_TRACE(std::string(script.name) + ", " + step.name);
            const std::int64_t from = clock.monotonicMillis();
            bool stepped = false;
            EXPECT_EQ(supervise(script.script, {}, {0},
                                [&](FakeProcess& p) {
                                    p.onStatus = [&] {
                                        if (!stepped && clock.monotonicMillis() - from >= 200000) {
                                            stepped = true;
                                            clock.setWall(clock.wallMillis() + step.ms);
                                        }
                                    };
                                }),
                      ProcessController::GIVEN_UP);
            EXPECT_EQ(starts(), script.starts);
        }
    }
}

TEST_F(ProcessControllerTest, GivingUpAfterQuickFailuresNamesTheCountAndTheSibling) {
    EXPECT_EQ(supervise({{1000, 4294967295u}}, {}, {0}), ProcessController::GIVEN_UP);
    const std::string run = controllerRunName();
    ASSERT_FALSE(run.empty());
    const auto level1 = debugAt(1);
    EXPECT_EQ(std::count(level1.begin(), level1.end(), run + ": Process Sib exited with code 4294967295."),
              3);
    EXPECT_EQ(std::count(level1.begin(), level1.end(), run + ": Restarted process \"Sib\"."), 2);
    EXPECT_TRUE(logged(1, run + ": Tried to restart Sib 3 times on a row, but it won't run."));
    EXPECT_TRUE(logged(5, run + ": Started Sib."));
    const std::vector<NetMessage> expected = {{26, LoggerUnit::ERROR, "Sib"}, {30, LoggerUnit::NOTICE, "Sib"},
                                              {26, LoggerUnit::ERROR, "Sib"}, {30, LoggerUnit::NOTICE, "Sib"},
                                              {26, LoggerUnit::ERROR, "Sib"}, {29, LoggerUnit::ERROR, "Sib"}};
    EXPECT_EQ(messages(), expected);
}

TEST_F(ProcessControllerTest, WithoutAProcessNothingIsSupervisedAndTheWordIsLeftAlone) {
    word = CONTROL_STOP;
    capture().clear();
    EXPECT_EQ(processController(nullptr, &word, {}, {}, "Sib"), ProcessController::NO_PROCESS);
    EXPECT_EQ(word.load(), CONTROL_STOP);
    const std::string run = controllerRunName();
    const std::vector<std::pair<int, std::string>> lines = {{5, run + ": Started Sib."},
                                                            {1, run + ": Got no process for Sib."}};
    EXPECT_EQ(debugLines(), lines);
    EXPECT_TRUE(messages().empty());
}

// How the stop went decides the result.
TEST_F(ProcessControllerTest, AStopRequestStopsTheProcessPolitelyThenByForce) {
    struct Case {
        const char* name;
        FakeProcess::PoliteStop polite;
        bool killThrows;
        std::int32_t result;
        std::vector<FakeProcess::Kill> kills;
        std::string line;
        std::vector<NetMessage> messages;
    };
    const std::vector<Case> cases = {
        {"polite stop",
         FakeProcess::PoliteStop::Ends,
         false,
         ProcessController::STOPPED,
         {{false, 10000}},
         ": Killed process Sib. Exit code = 1",
         {}},
        {"forced after the polite one",
         FakeProcess::PoliteStop::Ignored,
         false,
         ProcessController::STOPPED,
         {{false, 10000}, {true, 1000}},
         ": Process Sib was not killed. Exit code = 1. Now killing with force...",
         {}},
        {"kill fails",
         FakeProcess::PoliteStop::Ends,
         true,
         ProcessController::STOP_FAILED,
         {{false, 10000}},
         ": Job: Unable to terminate the job",
         {{52, LoggerUnit::ERROR, "61.3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture().clear();
        const std::int32_t result = supervise({{FOREVER, 0}}, {}, {0}, [&](FakeProcess& p) {
            p.politeStop(c.polite);
            if (c.killThrows) p.failKill();
            // A stop request once the process has run for 10 s.
            p.onStatus = [this, t = clock.monotonicMillis()] {
                if (clock.monotonicMillis() - t >= 10000) word = CONTROL_STOP;
            };
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(log->kills, c.kills);
        EXPECT_EQ(word.load(), CONTROL_IDLE);
        EXPECT_TRUE(debugContains(c.line));
        EXPECT_EQ(messages(), c.messages);
    }
}

TEST_F(ProcessControllerTest, AStopSignalledBeforeSupervisionBeganIsNotLost) {
    // signalStop after the launcher's entry check: the word is 1, then the
    // controller sets it to 0; the job stop flag still tells.
    signalStop();
    EXPECT_EQ(supervise({{60000, 0}}, {}, {0}), ProcessController::STOPPED);
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(log->kills, (std::vector<FakeProcess::Kill>{{false, 10000}}));
    EXPECT_EQ(word.load(), CONTROL_IDLE);
}

TEST_F(ProcessControllerTest, ADestroyMessageStopsTheProcessAndIsConsumed) {
    const Platform::ThreadId self = Platform::attachCurrentThread();
    ASSERT_TRUE(Platform::postThreadMessage(self, Platform::WM_USER));
    ASSERT_TRUE(Platform::postThreadMessage(self, Platform::WM_DESTROY));
    EXPECT_EQ(supervise({{60000, 0}}, {}, {0}), ProcessController::STOPPED);
    const std::string run = controllerRunName();
    EXPECT_TRUE(logged(2, run + ": Received message to destroy process Sib."));
    EXPECT_TRUE(logged(1, run + ": Killed process Sib. Exit code = 1"));
    EXPECT_FALSE(Platform::peekThreadMessage(Platform::PeekMode::Keep).has_value());
    EXPECT_EQ(word.load(), CONTROL_IDLE);
}

TEST_F(ProcessControllerTest, AFailedRestartEndsTheSupervision) {
    struct Case {
        int fault;
        std::string internal;
        std::string line;
    };
    const std::vector<Case> cases = {
        {1, "Process exit code = 7. Functions 506", ": Job: Unable to start the job"},
        {2, "Process exit code = 7. Functions 519", ": Failed to restart Sib. UNKNOWN ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        capture().clear();
        EXPECT_EQ(supervise({{1000, 7}}, {}, {0}, [&](FakeProcess& p) { p.failExecute(c.fault); }),
                  ProcessController::RESTART_FAILED);
        const std::vector<NetMessage> expected = {{26, LoggerUnit::ERROR, "Sib"},
                                                  {30, LoggerUnit::NOTICE, "Sib"},
                                                  {15, LoggerUnit::ERROR, c.internal}};
        EXPECT_EQ(messages(), expected);
        EXPECT_TRUE(debugContains(c.line));
        EXPECT_EQ(word.load(), CONTROL_IDLE);
    }
}

TEST_F(ProcessControllerTest, AFaultWhileJudgingAnExitPausesLikeAnyCycle) {
    // The process has ended at once; its first three status queries throw.
    EXPECT_EQ(supervise({{0, 0}}, {}, {0}, [](FakeProcess& p) { p.failStatus(3); }),
              ProcessController::LEGAL_END);
    // Three faulty cycles, each followed by its 500 ms pause, then the end.
    EXPECT_EQ(clock.sleptMillis(), 1500);
    const std::vector<NetMessage> expected(3, NetMessage{15, LoggerUnit::ERROR, "Functions 539"});
    EXPECT_EQ(messages(), expected);
    EXPECT_TRUE(logged(
        1, controllerRunName() + ": An error has occured while controlling Sib. Linecode: 541, Stepcode: 0"));
}

// Heartbeat files in the temp directory.
class HangCheckTest : public ProcessControllerTest {
  protected:
    void SetUp() override {
        configure("Vexaro()=\"\"{ directories()=\"\"{ temp(DirName)=\"" + dir.path() + "\"{} } }");
    }
    std::string heartbeat() const { return dir / "hdf-Sib.tmp"; }
    // Writes the heartbeat file with the given last-write time.
    void beat(std::int64_t at) const {
        writeFile(heartbeat(), "");
        const timeval times[2] = {{static_cast<time_t>(at), 0}, {static_cast<time_t>(at), 0}};
        ASSERT_EQ(::utimes(heartbeat().c_str(), times), 0);
    }
    std::vector<std::string> hangLines() const {
        std::vector<std::string> out;
        for (const auto& [l, line] : debugLines()) {
            if (line.find("hang") != std::string::npos || line.find("HANG") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }
};

// The first check comes as long after the heartbeat's last write as a later
// one after its check: the file's age at the start, up to the spacing, brings
// it forward, and a file dated ahead of the clock brings nothing.
TEST_F(HangCheckTest, AStaleHeartbeatIsFirstForgivenThenTakenAsAHang) {
    struct Case {
        std::int64_t ageSeconds;  // of the heartbeat when the supervision starts
        std::int64_t restartedAt;
    };
    const Case cases[] = {{0, 1202000}, {300, 902000}, {1000, 601000}, {-300, 1202000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ageSeconds);
        capture().clear();
        const std::int64_t from = clock.monotonicMillis();
        beat(clock.wallSeconds() - c.ageSeconds);
        // Runs until stopped; started again after the hang, it ends legally.
        EXPECT_EQ(supervise({{FOREVER, 0}, {100000, 0}}, {}, {0}), ProcessController::LEGAL_END);
        std::vector<std::int64_t> started;
        for (const std::int64_t at : log->startedAt) started.push_back(at - from);
        EXPECT_EQ(started, (std::vector<std::int64_t>{0, c.restartedAt}));
        const std::string run = controllerRunName();
        const std::vector<std::string> expected = {
            run + ": Checking if % is hanging...",
            "   No hang assumed",
            run + ": Checking if % is hanging...",
            "   ASSUMED HANGING",
            run + ": Restarting (presumably) hanging process Sib.",
            run + ": Restarted (presumably) hanging process Sib.",
        };
        EXPECT_EQ(hangLines(), expected);
        // The first check finds the file as old as the check before it.
        EXPECT_TRUE(debugContains("   601 seconds since last check (at "));
        EXPECT_TRUE(messages().empty());
    }
}

// A wall clock step after the first check: a hung collector is still
// restarted at the second check and every one after, and one that writes its
// heartbeat every 500 s of its clock is never taken to hang; the status line
// keeps its minute.
TEST_F(HangCheckTest, ChecksKeepTheirSpacingAndSeeEveryWriteAcrossAClockStep) {
    constexpr std::int64_t STEP_AT = 700000;
    constexpr std::int64_t BEAT_EVERY = 500000;
    constexpr std::int64_t RUN = 2000000;
    for (const ClockStep& step : CLOCK_STEPS) {
        for (const bool healthy : {false, true}) {
            SCOPED_TRACE(std::string(step.name) + (healthy ? ", healthy" : ", hung"));
            capture().clear();
            const std::int64_t from = clock.monotonicMillis();
            beat(clock.wallSeconds());
            std::int64_t nextBeat = BEAT_EVERY;
            bool stepped = false;
            EXPECT_EQ(supervise({{FOREVER, 0}}, {}, {0},
                                [&](FakeProcess& p) {
                                    p.onStatus = [&] {
                                        const std::int64_t t = clock.monotonicMillis() - from;
                                        if (!stepped && t >= STEP_AT) {
                                            stepped = true;
                                            clock.setWall(clock.wallMillis() + step.ms);
                                        }
                                        if (healthy && t >= nextBeat) {
                                            beat(clock.wallSeconds());
                                            nextBeat += BEAT_EVERY;
                                        }
                                        if (t >= RUN) word = CONTROL_STOP;
                                    };
                                }),
                      ProcessController::STOPPED);
            // Checks at 601 s (the first, which takes no hang), 1,202 s and 1,803 s.
            std::vector<std::int64_t> started;
            for (const std::int64_t at : log->startedAt) started.push_back(at - from);
            const std::vector<std::int64_t> expected =
                healthy ? std::vector<std::int64_t>{0} : std::vector<std::int64_t>{0, 1202000, 1803000};
            EXPECT_EQ(started, expected);
            // One a minute and a second: at 61 s, 122 s, ..., 1,952 s.
            const auto lines = debugAt(5);
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) {
                                        return l.find(": Checking status of process Sib.") !=
                                               std::string::npos;
                                    }),
                      32);
        }
    }
}

// A collector on a thread of its own rewrites its heartbeat every period of
// its clock, which moves in lockstep with the supervision. Set back by
// exactly the checks' spacing, the wall clock brings the second of the write
// that the check before saw once more: still a write. Each write goes through
// the file system (the kernel sets its change time) and carries a sub-second
// part of its own, as a real write's time does.
TEST_F(HangCheckTest, AWriteIsSeenAfterAStepBackOfTheSpacingOnAPeriodThatDividesIt) {
    constexpr std::int64_t STEP_AT = 700000;
    constexpr std::int64_t RUN = 1900000;
    constexpr std::int64_t BACK = -ProcessController::HANG_CHECK_SECONDS * 1000;
    struct Case {
        std::int64_t periodMs;
        std::int64_t stepMs;
        std::int64_t beatsUntil;  // monotonic; the collector hangs then
        std::vector<std::int64_t> started;
    };
    // Checks at 601 s (the first, which takes no hang), 1,202 s and 1,803 s.
    const Case cases[] = {
        {60000, BACK, RUN, {0}},
        {100000, BACK, RUN, {0}},
        {60000, 0, RUN, {0}},
        {60000, BACK, 650000, {0, 1202000, 1803000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.periodMs) + " ms period, step " + std::to_string(c.stepMs) +
                     " ms, beats until " + std::to_string(c.beatsUntil));
        capture().clear();
        LockstepClock lockstep(T0 * 1000);
        Platform::ScopedClock useLockstep(lockstep);
        Platform::Thread collector;
        // Ended before what it uses, on every way out.
        struct Ending {
            Platform::Thread& thread;
            ~Ending() {
                thread.requestTermination(0);
                thread.waitEndedQuietly(-1);
            }
        } ending{collector};
        lockstep.expectWorker();
        ASSERT_EQ(collector.start([&]() -> std::uint32_t {
            LockstepClock::Worker worker;
            for (long n = 1;; ++n) {
                if (lockstep.monotonicMillis() < c.beatsUntil) {
                    const std::int64_t wall = lockstep.wallMillis();
                    writeFile(heartbeat(), "beat " + std::to_string(n) + "\n");
                    const timespec times[2] = {{static_cast<time_t>(wall / 1000), 0},
                                               {static_cast<time_t>(wall / 1000), (wall % 1000) * 1000000 + n}};
                    EXPECT_EQ(::utimensat(AT_FDCWD, heartbeat().c_str(), times, 0), 0);
                }
                Platform::sleepMillis(c.periodMs);
            }
        }),
                  0);
        lockstep.settle();  // the first write is there when the supervision starts

        bool stepped = false;
        EXPECT_EQ(supervise({{FOREVER, 0}}, {}, {0},
                            [&](FakeProcess& p) {
                                p.onStatus = [&] {
                                    const std::int64_t t = lockstep.monotonicMillis();
                                    if (!stepped && t >= STEP_AT) {
                                        stepped = true;
                                        lockstep.setWall(lockstep.wallMillis() + c.stepMs);
                                    }
                                    if (t >= RUN) word = CONTROL_STOP;
                                };
                            }),
                  ProcessController::STOPPED);
        EXPECT_EQ(log->startedAt, c.started);
    }
}

TEST_F(HangCheckTest, WithoutAHeartbeatNothingIsTakenToHang) {
    EXPECT_EQ(supervise({{1300000, 0}}, {}, {0}), ProcessController::LEGAL_END);
    EXPECT_EQ(starts(), 1);
    const std::string run = controllerRunName();
    const std::vector<std::string> expected = {
        run + ": Checking if % is hanging...",
        "   No hang file detected - hang check skipped",
        run + ": Checking if % is hanging...",
        "   No hang file detected - hang check skipped",
    };
    EXPECT_EQ(hangLines(), expected);
}

TEST_F(HangCheckTest, AFailedHangRestartGivesUp) {
    beat(T0 - 1000);
    EXPECT_EQ(supervise({{FOREVER, 0}}, {}, {0}, [](FakeProcess& p) { p.failExecute(1); }),
              ProcessController::GIVEN_UP);
    const std::vector<NetMessage> expected = {{52, LoggerUnit::ERROR, "61.2"}};
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(word.load(), CONTROL_IDLE);
}

TEST_F(HangCheckTest, TheHeartbeatLivesInTheTempDirectoryReadOnce) {
    EXPECT_EQ(ProcessController::heartbeatPath("HostPerf"), dir / "hdf-HostPerf.tmp");
    // Kept for the life of the process, a new configuration included.
    configure("Vexaro()=\"\"{ directories()=\"\"{ temp(DirName)=\"/elsewhere\"{} } }");
    EXPECT_EQ(ProcessController::heartbeatPath("HostPerf"), dir / "hdf-HostPerf.tmp");
}

TEST_F(ProcessControllerTest, WithoutATempDirectoryTheHeartbeatIsTheBareNameUntilOneIsConfigured) {
    configure("");
    EXPECT_EQ(ProcessController::heartbeatPath("HostPerf"), "hdf-HostPerf.tmp");
    configure("Vexaro()=\"\"{ directories()=\"\"{ temp(DirName)=\"" + dir.path() + "\"{} } }");
    EXPECT_EQ(ProcessController::heartbeatPath("HostPerf"), dir / "hdf-HostPerf.tmp");
}

}  // namespace
