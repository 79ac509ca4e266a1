// The scheduler's main loop on the lockstep clock: the tick, the passes,
// starting and reaping, starts on request, stopping, killing and destruction.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LockstepClock.h"
#include "LoopHarness.h"
#include "common/CronException.h"
#include "common/DateTime.h"
#include "common/JobException.h"
#include "common/JobInstance.h"
#include "common/JobSpecException.h"
#include "common/ProcessInstance.h"
#include "common/SystemInfo.h"
#include "cron/Cron.h"
#include "cron/ThreadSpec.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"
#include "platform/ThreadTerminated.h"
#include "platform/ThreadWait.h"
#include "support/Peers.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::JobScript;
using VexaroTest::LockstepClock;
using VexaroTest::LoopLog;
using Message = VexaroTest::LoopLog::Message;

namespace {

// 2026-01-15 10:00:00 local time (TZ is Europe/Berlin, +01:00).
constexpr std::int64_t kTen = 1768467600;
constexpr std::int64_t kMinute = 60;

std::string local(std::int64_t seconds) {
    return DateTime(static_cast<std::time_t>(seconds)).toString(false, true);
}

std::vector<std::string> locals(const std::vector<std::int64_t>& seconds) {
    std::vector<std::string> out;
    for (std::int64_t s : seconds) out.push_back(local(s));
    return out;
}

// A job whose run, time-out check and reaping do what the test says; it runs
// nothing. Its run moves it to its next grid point first, as a thread job's.
class ScriptedRunJob : public JobSpec {
  public:
    ScriptedRunJob() { kind = 1; }

    std::function<std::int32_t()> onRun = [] { return 0; };
    std::function<void()> onCheck = [] {};
    std::list<EndedInstance> toCollect;
    bool instances = false;

    std::int32_t run() override {
        computeNextRunTime(false);
        return onRun();
    }
    std::int32_t start() override { return 0; }
    std::list<KilledInstance> kill(std::uint32_t) override { return {}; }
    void checkTimeouts() override { onCheck(); }
    std::int32_t collectFinished(std::list<EndedInstance>& ended) override {
        const auto n = static_cast<std::int32_t>(toCollect.size());
        ended.splice(ended.end(), toCollect);
        return n;
    }
    bool hasInstances() override { return instances; }
    std::int32_t countRunning() override { return 0; }
    void takeInstances(JobSpec&) override {}
};

// A job of another kind whose kill takes as long as the test says, on the
// clock of the thread that kills it.
class SlowKillJob : public ScriptedRunJob {
  public:
    explicit SlowKillJob(std::int64_t killMs) : killMs_(killMs) {}
    std::list<KilledInstance> kill(std::uint32_t) override {
        Platform::sleepMillis(killMs_);
        return {};
    }

  private:
    std::int64_t killMs_;
};

// Bodies that run a child ignoring SIGTERM and never read their own stop
// message. Ended by force, a body stops its child on the way out as a
// launcher does: SIGTERM, the launchers' grace of a second, then SIGKILL.
struct ChildJobs {
    static constexpr std::uint32_t LEAVING_GRACE_MS = 1000;
    std::string program;
    std::mutex mutex;
    std::vector<int> pids;
    // Bodies that have stopped their child: it ended, or SIGKILL was sent.
    int stopped = 0;
};

std::uint32_t runChildIgnoringStop(void* arg) {
    auto* jobs = static_cast<ChildJobs*>(arg);
    LockstepClock::Worker worker;
    ProcessInstance child(jobs->program, std::vector<std::string>{}, true, false);
    child.execute();
    {
        std::lock_guard<std::mutex> l(jobs->mutex);
        jobs->pids.push_back(child.processId());
    }
    try {
        for (;;) Platform::sleepMillis(86400000);
    } catch (const Platform::ThreadTerminated&) {
        child.stopLeaving(ThreadSpec::KILL_EXIT_CODE, ChildJobs::LEAVING_GRACE_MS);
        {
            std::lock_guard<std::mutex> l(jobs->mutex);
            ++jobs->stopped;
        }
        throw;
    }
}

// One scheduler on its own lockstep clock, with the scripts of its jobs.
struct Loop {
    explicit Loop(std::int64_t startSeconds) : clock(startSeconds * 1000), useClock(clock) {
        LoggerUnit::setGlobalDebugLevel(5);
        LoggerUnit::setGlobalSeverity(0);
    }
    ~Loop() { cron.reset(); }

    LockstepClock clock;
    Platform::ScopedClock useClock;
    VexaroTest::LoopLogCentre logs;
    LoopLog& log = *logs.log;
    std::deque<JobScript> scripts;
    std::unique_ptr<Cron> cron = std::make_unique<Cron>(logs.centre);
    std::atomic<int> aliveSignals{0};
    // The monotonic instant of each alive signal.
    std::mutex aliveGuard;
    std::vector<std::int64_t> aliveAt;
    bool started = false;

    JobScript& script(std::int64_t runSeconds, bool honoursStop = false, std::uint32_t exitCode = 0) {
        JobScript& s = scripts.emplace_back();
        s.runSeconds = runSeconds;
        s.honoursStop = honoursStop;
        s.exitCode = exitCode;
        return s;
    }

    // A repetitive, reset and locked thread job running the script.
    Cron::Job job(const std::string& name, JobScript& s, std::int32_t period, std::int32_t offset,
                  const std::function<void(JobSpec&)>& configure = {}) {
        auto j = Cron::Job::make<VexaroTest::ScriptedSpec>(s);
        j->setName(name);
        j->setPeriod(TimeSpan(period));
        j->setOffset(TimeSpan(offset));
        j->setRepetitive(true);
        if (configure) configure(*j);
        j->reset();
        j->lock();
        return j;
    }

    // The same for a body of the test's own.
    Cron::Job job(const std::string& name, ThreadRoutine body, void* argument, std::int32_t period,
                  std::int32_t offset) {
        auto j = Cron::Job::make<VexaroTest::ScriptedSpec>(body, argument);
        j->setName(name);
        j->setPeriod(TimeSpan(period));
        j->setOffset(TimeSpan(offset));
        j->setRepetitive(true);
        j->reset();
        j->lock();
        return j;
    }

    Cron::Job add(const Cron::Job& j, char kind = Cron::ADD_ACTIVE) {
        EXPECT_EQ(cron->addJob(j, kind), Cron::JOB_ADDED);
        return j;
    }

    // Lets the loop run (starting it the first time) until its next sleep
    // would pass the instant.
    void runTo(std::int64_t seconds) {
        clock.holdAt(seconds * 1000);
        if (!started) {
            started = true;
            cron->setAliveSignal([this] {
                ++aliveSignals;
                {
                    std::lock_guard<std::mutex> l(aliveGuard);
                    aliveAt.push_back(clock.monotonicMillis());
                }
                clock.setPrimary(Platform::currentThreadId());
            });
            cron->start();
        }
        clock.waitHeld();
    }

    // The debug lines up to `level` without those of start(), which the
    // calling thread may write while the loop's first pass runs.
    std::vector<std::string> passLines(int level) {
        std::vector<std::string> out;
        for (std::string& t : log.texts(level)) {
            if (t != "Cron: Starting main loop." && t != "Cron: Thread created." &&
                t != "Cron: Thread started.") {
                out.push_back(std::move(t));
            }
        }
        return out;
    }

    void stop(bool keepSpecialJobs, bool kill) {
        LockstepClock::Passive inStep;
        cron->stop(keepSpecialJobs, kill);
    }

    // "queue a,b | inactive | special | removed c" (the queue in run order).
    std::string store() {
        const auto names = [](const auto& jobs) {
            std::string out;
            for (const auto& j : jobs) out += (out.empty() ? "" : ",") + j->getName();
            return out;
        };
        return "queue " + names(cron->listJobs(true, false, false)) + " | inactive " +
               names(cron->listJobs(false, true, false)) + " | special " +
               names(cron->listJobs(false, false, true)) + " | removed " + names(cron->getRemovedJobs());
    }
};

// The tick: the next wake-up 60 s after the previous one, 30 s when that
// fell after second 30 of its minute; the alive signal every 500 ms of sleep.
TEST(CronLoopTest, TheTickFollowsThePreviousWakeUp) {
    struct Case {
        std::int64_t second;  // of the first sleep, after 12:00:00
        std::vector<std::string> untils;
        std::size_t shortened;
    };
    const std::int64_t noon = kTen + 2 * 3600;
    const Case cases[] = {
        {5, {"2026-01-15T12:01:05", "2026-01-15T12:02:05"}, 0},
        {40, {"2026-01-15T12:01:10", "2026-01-15T12:02:10"}, 1},
        {30, {"2026-01-15T12:01:30", "2026-01-15T12:02:30"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        Loop loop(noon + c.second);
        loop.runTo(noon + c.second + 85);
        std::vector<std::string> untils;
        for (const std::string& t : loop.log.textsStartingWith("Cron: Now sleeping until ")) {
            untils.push_back(t.substr(25, t.size() - 26));
        }
        EXPECT_EQ(untils, c.untils);
        EXPECT_EQ(loop.log.count("Cron: Sleep less time to maintain period of Jobs"), c.shortened);
        // 170 steps of 500 ms until the hold, the signal before each and
        // before the held one.
        EXPECT_EQ(loop.aliveSignals.load(), 171);
    }
}

TEST(CronLoopTest, AWallClockSetBackDoesNotHoldTheLoopForTheJump) {
    const std::int64_t start = kTen + 2 * 3600 + 5;
    Loop loop(start);
    loop.runTo(start + 25);
    // 12:00:30 becomes 11:00:30 while the loop sleeps towards 12:01:05.
    loop.clock.setWall((start + 25 - 3600) * 1000);
    loop.runTo(start + 85 - 3600);
    EXPECT_EQ(loop.log.textsStartingWith("Cron: Now sleeping until "),
              (std::vector<std::string>{"Cron: Now sleeping until 2026-01-15T12:01:05.",
                                        "Cron: Now sleeping until 2026-01-15T11:02:05."}));
}

// The wall clock stepped at 12:10, after an hourly job ran at 12:00 and a
// daily one at 12:05, while a weekly one started at 12:00 runs with an hour's
// time-out. Set back by more than a minute, every queued job computes its next
// run anew from the new clock (the daily one may run once more); a smaller
// step changes nothing; set forward, each overdue job starts once, and no
// running instance is timed out for the step.
TEST(CronLoopTest, AWallClockStepMovesTheRunTimesOnlyWhenSetBackMoreThanAMinute) {
    const std::int64_t noon = kTen + 2 * 3600;
    const std::int64_t stepAt = noon + 10 * kMinute;
    struct Case {
        const char* what;
        std::int64_t step;  // seconds, negative: set back
        std::vector<Message> notices;
        const char* hourlyNext;
        const char* dailyNext;
        std::size_t catchUpStarts;  // of each of the hourly and the daily job
    };
    const Case cases[] = {
        {"set back 6 h 10 min",
         -(6 * 3600 + 10 * kMinute),
         {{22, {"22200"}}},
         "2026-01-15T07:00:00+01:00",
         "2026-01-15T12:05:00+01:00",
         0},
        {"set back 30 s", -30, {}, "2026-01-15T13:00:00+01:00", "2026-01-16T12:05:00+01:00", 0},
        {"set forward a day", 86400, {}, "2026-01-16T13:00:00+01:00", "2026-01-17T12:05:00+01:00", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VexaroTest::TestDir dir;
        dir.isolateEnvironment();
        Loop loop(noon - 55);
        JobScript& hourly = loop.script(0);
        JobScript& daily = loop.script(0);
        JobScript& weekly = loop.script(JobScript::UNTIL_KILLED, true);
        const Cron::Job h = loop.add(loop.job("hourly", hourly, 3600, 0));
        const Cron::Job d = loop.add(loop.job("daily", daily, 86400, 12 * 3600 + 5 * kMinute));
        // Thursday 12:00.
        loop.add(loop.job("weekly", weekly, 7 * 86400, 3 * 86400 + 12 * 3600,
                          [](JobSpec& j) { j.setTimeout(TimeSpan(3600)); }));
        loop.runTo(stepAt);
        ASSERT_EQ(locals(hourly.starts()), locals({noon + 5}));
        ASSERT_EQ(locals(daily.starts()), locals({noon + 5 * kMinute + 5}));
        ASSERT_EQ(locals(weekly.starts()), locals({noon + 5}));
        // As the job definitions' interpreter records them.
        ASSERT_EQ(SystemInfo::setDword("hourlyRunTime", static_cast<unsigned long>(noon + 5)), 0);
        ASSERT_EQ(SystemInfo::setDword("dailyRunTime", static_cast<unsigned long>(noon + 5 * kMinute + 5)),
                  0);

        loop.clock.setWall((stepAt + c.step) * 1000);
        // The pass after the step, and the sleep after it.
        loop.runTo(stepAt + c.step + 30);
        EXPECT_EQ(loop.log.messages(LoggerUnit::NOTICE), c.notices);
        EXPECT_EQ(local(h->getRunTime().getSeconds()), c.hourlyNext);
        EXPECT_EQ(local(d->getRunTime().getSeconds()), c.dailyNext);
        EXPECT_EQ(hourly.starts().size(), 1 + c.catchUpStarts);
        EXPECT_EQ(daily.starts().size(), 1 + c.catchUpStarts);
        EXPECT_TRUE(weekly.ends().empty()) << "an hour's time-out has not run out";
        EXPECT_TRUE(loop.log.messages(LoggerUnit::ERROR).empty());
        EXPECT_TRUE(loop.log.messages(LoggerUnit::WARNING).empty());
    }
}

// Set back, the new run times hold: the hourly job starts within the hour of
// the new clock, and the weekly one's time-out runs out an hour after its
// start, not an hour after its start's wall-clock time.
TEST(CronLoopTest, AfterTheClockWasSetBackJobsStartWithinTheirPeriod) {
    const std::int64_t noon = kTen + 2 * 3600;
    const std::int64_t stepAt = noon + 10 * kMinute;
    const std::int64_t back = 6 * 3600 + 10 * kMinute;
    VexaroTest::TestDir dir;
    dir.isolateEnvironment();
    Loop loop(noon - 55);
    JobScript& hourly = loop.script(0);
    JobScript& weekly = loop.script(JobScript::UNTIL_KILLED, true);
    loop.add(loop.job("hourly", hourly, 3600, 0));
    loop.add(loop.job("weekly", weekly, 7 * 86400, 3 * 86400 + 12 * 3600,
                      [](JobSpec& j) { j.setTimeout(TimeSpan(3600)); }));
    loop.runTo(stepAt);
    loop.clock.setWall((stepAt - back) * 1000);
    loop.runTo(stepAt - back + 61 * kMinute);
    // 06:00:05 is the first pass on the new clock.
    EXPECT_EQ(locals(hourly.starts()), locals({noon + 5, stepAt - back + 60 * kMinute + 5}));
    ASSERT_EQ(weekly.ends().size(), 1u);
    EXPECT_EQ(local(weekly.ends()[0].at), local(stepAt - back + 51 * kMinute + 5));
    EXPECT_TRUE(weekly.ends()[0].stopped);
    EXPECT_EQ(loop.log.messages(LoggerUnit::NOTICE), (std::vector<Message>{{22, {"22200"}}}));
}

// Twelve instances overrun their time-out in one pass and ignore their stop
// message: each is killed after its own grace period, in order, and the loop
// keeps giving its alive signal meanwhile, so a status check (40 s) made at
// any moment of the pass hears from it.
TEST(CronLoopTest, TheAliveSignalGoesOnWhileManyTimedOutJobsAreKilled) {
    const std::int64_t start = kTen + 5;
    Loop loop(start);
    std::vector<JobScript*> scripts;
    for (int i = 0; i < 12; ++i) {
        JobScript& s = loop.script(JobScript::UNTIL_KILLED, false);
        scripts.push_back(&s);
        // Started 10:01:05, overdue from 10:02:06, killed in the pass of 10:03:05.
        loop.add(loop.job("j" + std::to_string(i), s, 3600, kMinute,
                          [](JobSpec& j) { j.setTimeout(TimeSpan(60)); }));
    }
    loop.runTo(start + 3 * kMinute + 12 * 10 + 60);
    std::vector<std::int64_t> ends;
    for (JobScript* s : scripts) {
        ASSERT_EQ(s->ends().size(), 1u);
        EXPECT_TRUE(s->ends()[0].terminated);
        ends.push_back(s->ends()[0].at);
    }
    std::sort(ends.begin(), ends.end());
    std::int64_t previousEnd = start + 3 * kMinute;
    for (std::int64_t end : ends) {
        EXPECT_GE(end - previousEnd, 10) << "a grace period each, one after the other";
        previousEnd = end;
    }
    std::vector<std::int64_t> at;
    {
        std::lock_guard<std::mutex> l(loop.aliveGuard);
        at = loop.aliveAt;
    }
    std::int64_t longest = 0;
    for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
    EXPECT_LE(longest, 10000 + 2500) << "at most about one grace period without a signal";
    EXPECT_EQ(loop.cron->status(), JobInstance::JI_RUNNING);
}

// Each pass starts every due job once: a job without a period is due again
// at once after its start and must wait for the next pass.
TEST(CronLoopTest, AJobDueAgainAfterItsStartWaitsForTheNextPass) {
    const std::int64_t start = kTen + 5;
    Loop loop(start);
    JobScript& s = loop.script(0);

    class OncePerInstant : public VexaroTest::ScriptedSpec {
      public:
        using ScriptedSpec::ScriptedSpec;
        std::int32_t run() override {
            const std::int64_t now = Platform::currentClock().wallMillis();
            if (now == lastRun) {
                ADD_FAILURE() << "started twice at " << now;
                markForRemoval();  // ends the spin
            }
            lastRun = now;
            return ScriptedSpec::run();
        }
        std::int64_t lastRun = -1;
    };
    auto j = Cron::Job::make<OncePerInstant>(s);
    j->setName("now");
    j->setRepetitive(true);
    j->lock();
    loop.add(j);
    loop.runTo(start + 150);
    EXPECT_EQ(locals(s.starts()), locals({start, start + kMinute, start + 2 * kMinute}));
}

// A failed run's retry step moves a queued job later; a job due before that
// new time must not wait behind it.
TEST(CronLoopTest, ARetryStepDoesNotHideADueJob) {
    const std::int64_t start = kTen - kMinute + 5;  // 09:59:05
    Loop loop(start);
    JobScript& failing = loop.script(0, false, 1);
    JobScript& other = loop.script(0);
    loop.add(loop.job("failing", failing, 3600, 0, [](JobSpec& j) {
        j.setRetryDelay(TimeSpan(600));
        j.setMaxRetry(1);
    }));
    // Due once, at 11:02.
    loop.add(loop.job("other", other, 86400, 11 * 3600 + 2 * kMinute));
    loop.runTo(kTen + 75 * kMinute);
    EXPECT_EQ(locals(failing.starts()), locals({kTen + 5, kTen + 70 * kMinute + 5}));
    EXPECT_EQ(locals(other.starts()), locals({kTen + 62 * kMinute + 5}));
}

TEST(CronLoopTest, ADueJobsStartDecidesItsLinesAndWhereItGoes) {
    const JobSpecException notLocked(JobSpecException::JS_NOT_LOCKED);
    struct Case {
        const char* what;
        std::function<Cron::Job(Loop&)> make;
        std::vector<Message> errors;
        std::vector<std::string> lines;  // after "Cron: Starting job "j"." (or from the start)
        const char* store;
    };
    // Every job is made at 09:00:31 with a period of an hour: due at 10:00.
    const auto stub = [](std::function<std::int32_t()> onRun) {
        return [onRun](Loop&) {
            auto j = Cron::Job::make<ScriptedRunJob>();
            static_cast<ScriptedRunJob&>(*j).onRun = onRun;
            j->setName("j");
            j->setPeriod(TimeSpan(3600));
            j->setRepetitive(true);
            j->reset();
            j->lock();
            return j;
        };
    };
    const Case cases[] = {
        {"started",
         stub([] { return 0; }),
         {},
         {"Cron: Starting job \"j\".", "Cron: Successfully started job \"j\"."},
         "queue j | inactive  | special  | removed "},
        {"non-repetitive and started before",
         stub([] { return 1; }),
         {{8, {"j"}}},
         {"Cron: Starting job \"j\".",
          "Cron: The job \"j\" is non-repetitive, and may not be started again."},
         "queue j | inactive  | special  | removed "},
        {"at its concurrency limit",
         stub([] { return 2; }),
         {{9, {"j"}}},
         {"Cron: Starting job \"j\".",
          "Cron: The job \"j\" is already running at max limit, and may not be started for a while."},
         "queue j | inactive  | special  | removed "},
        {"any other result",
         stub([] { return 5; }),
         {{1, {"j"}}},
         {"Cron: Starting job \"j\".", "Cron: Was unable to start job \"j\". Reason: unknown."},
         "queue j | inactive  | special  | removed "},
        {"a thrown text",
         stub([]() -> std::int32_t { throw "no luck"; }),
         {{2, {"j", "no luck"}}},
         {"Cron: Starting job \"j\".", "Cron: no luck"},
         "queue j | inactive  | special  | removed "},
        {"anything else thrown",
         stub([]() -> std::int32_t { throw 7; }),
         {{2, {"j", "Unknown"}}},
         {"Cron: Starting job \"j\"."},
         "queue j | inactive  | special  | removed "},
        {"an unlocked thread job: the start throws, the job stays with its next run time",
         [](Loop& l) {
             auto j = Cron::Job::make<ThreadSpec>(VexaroTest::scriptedBody, &l.script(0));
             j->setName("j");
             j->setPeriod(TimeSpan(3600));
             j->setRepetitive(true);
             j->reset();
             return j;
         },
         {{2, {"j", notLocked.codeText()}}},
         {"Cron: Starting job \"j\"."},
         "queue j | inactive  | special  | removed "},
        {"marked for removal",
         [](Loop& l) {
             auto j = l.job("j", l.script(0), 3600, 0);
             j->markForRemoval();
             return j;
         },
         {},
         {"Cron: Job \"j\" was marked for removal. It will be removed.", "Cron: Removing active job \"j\".",
          "Cron: Pruned job \"j\"."},
         "queue  | inactive  | special  | removed "},
        {"non-repetitive: started once, then out of the schedule while its instance runs",
         [](Loop& l) {
             return l.job("j", l.script(JobScript::UNTIL_KILLED, true), 3600, 0,
                          [](JobSpec& j) { j.setRepetitive(false); });
         },
         {},
         {"Cron: Starting job \"j\".", "Cron: Successfully started job \"j\".",
          "Cron: Removing active job \"j\"."},
         "queue  | inactive  | special  | removed j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loop loop(kTen - 3600 + 31);
        Cron::Job j = c.make(loop);
        ASSERT_EQ(j->getRunTime().getSeconds(), kTen);
        loop.clock.setWall((kTen + 5) * 1000);
        const std::int64_t wake = kTen + 5;
        loop.add(j);
        loop.log.clear();
        loop.runTo(wake + 30);
        EXPECT_EQ(loop.log.messages(LoggerUnit::ERROR), c.errors);
        const std::vector<std::string> all = loop.passLines(4);
        const auto first = std::find(all.begin(), all.end(), c.lines.front());
        const std::vector<std::string> lines(
            first, first + std::min<std::ptrdiff_t>(all.end() - first, c.lines.size()));
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(loop.store(), c.store);
        if (std::string(c.store).find("queue j") == 0) {
            // Back in the queue with the next run time, the start or not.
            EXPECT_GT(j->getRunTime().getSeconds(), wake);
        }
    }
}

TEST(CronLoopTest, AnUnknownFailureOfAStartIsLoggedWithTheHandlersPlace) {
    Loop loop(kTen + 5);
    auto j = Cron::Job::make<ScriptedRunJob>();
    static_cast<ScriptedRunJob&>(*j).onRun = []() -> std::int32_t { throw 7; };
    j->setName("j");
    j->setRepetitive(true);
    j->lock();
    loop.add(j);
    loop.runTo(kTen + 35);
    const auto lines = loop.log.textsStartingWith("Cron: Unknown error in file \"");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("CronLoop.cpp\", line "), std::string::npos) << lines[0];
}

// Reaping: the lines per ended instance, and failures of the checks.
TEST(CronLoopTest, ReapingLogsEachEndedInstanceAndSurvivesFailures) {
    const JobException cannotEnd(JobException::JB_UNABLE_TO_TERMINATE);
    struct Case {
        const char* what;
        std::function<void(ScriptedRunJob&)> script;
        std::vector<Message> errors;
        std::vector<std::string> lines;  // of the reaped job, from "Cron: Updating job r (1)"
        bool dueJobStarted;
    };
    const Case cases[] = {
        {"one instance of each ending",
         [](ScriptedRunJob& r) {
             r.toCollect = {{JobInstance::JI_FINISHED, 0},
                            {JobInstance::JI_KILLED, 0xFFFFFFFF},
                            {JobInstance::JI_STOPPED, 0xFFFFFFFF},
                            {JobInstance::JI_NOT_STARTED, 0}};
         },
         {},
         {"Cron: Updating job r (1)", "Cron: Destroyed 4 instance(s) of job \"r\".",
          "Cron: A finished instance of job \"r\" was destroyed.",
          "Cron: A killed instance of job \"r\" was destroyed.",
          "Cron: An instance of job \"r\" that was never started was destroyed."},
         true},
        {"nothing ended", [](ScriptedRunJob&) {}, {}, {"Cron: Updating job r (1)"}, true},
        {"the time-out check cannot end an instance: the pass goes on",
         [](ScriptedRunJob& r) {
             r.onCheck = [] {
                 throw JobException(JobException::JB_UNABLE_TO_TERMINATE, "", "ThreadSpec.cpp", 5);
             };
         },
         {{12, {"r", cannotEnd.codeText()}}},
         {"Cron: Updating job r (1)"},
         true},
        {"anything else thrown ends the check of the pass",
         [](ScriptedRunJob& r) {
             r.onCheck = [] { throw JobSpecException(JobSpecException::JS_WRONG_TYPE); };
         },
         {{3, {}}},
         {"Cron: Updating job r (1)"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loop loop(kTen + 5);
        auto r = Cron::Job::make<ScriptedRunJob>();
        c.script(static_cast<ScriptedRunJob&>(*r));
        r->setName("r");
        r->setPeriod(TimeSpan(3600));
        r->setRepetitive(true);
        r->reset();  // due at 11:00
        r->lock();
        loop.add(r);
        JobScript& s = loop.script(0);
        loop.add(loop.job("due", s, 0, 0));
        loop.runTo(kTen + 35);
        EXPECT_EQ(loop.log.messages(LoggerUnit::ERROR), c.errors);
        std::vector<std::string> lines;
        bool in = false;
        for (const std::string& t : loop.passLines(5)) {
            if (t.rfind("Cron: Updating job ", 0) == 0) in = t == "Cron: Updating job r (1)";
            if (t.rfind("Cron: Checking finished and timed out jobs completed", 0) == 0 ||
                t.rfind("Cron: Unknown error", 0) == 0) {
                in = false;
            }
            if (in) lines.push_back(t);
        }
        // (The trace of a failure is a line of level 1, checked below.)
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& t) { return t.rfind("Cron: Job:", 0) == 0; }),
                    lines.end());
        EXPECT_EQ(lines, c.lines);
        if (c.errors == std::vector<Message>{{12, {"r", cannotEnd.codeText()}}}) {
            const auto trace = loop.log.textsStartingWith("Cron: " + cannotEnd.toString());
            ASSERT_EQ(trace.size(), 1u);
            EXPECT_NE(trace[0].find("ThreadSpec.(5) - CronLoop.("), std::string::npos) << trace[0];
        }
        EXPECT_EQ(s.starts().size(), c.dueJobStarted ? 1u : 0u);
    }
}

TEST(CronLoopTest, RunJobStartsAnActiveJobNowWhileTheLoopRuns) {
    const std::int64_t start = kTen + 5;
    Loop loop(start);
    JobScript& now = loop.script(JobScript::UNTIL_KILLED, true);
    JobScript& limited = loop.script(JobScript::UNTIL_KILLED, true);
    Cron::Job a = loop.add(loop.job("a", now, 3600, 0));
    Cron::Job l =
        loop.add(loop.job("limited", limited, 3600, 5 * kMinute, [](JobSpec& j) { j.setMaxConcurrent(1); }));
    ASSERT_EQ(l->start(), 0);
    loop.add(loop.job("idle", loop.script(0), 3600, 0), Cron::ADD_INACTIVE);
    loop.add(loop.job("special", loop.script(0), 3600, 0), Cron::ADD_SPECIAL);
    loop.add(loop.job("gone", loop.script(JobScript::UNTIL_KILLED, true), 3600, 0));
    ASSERT_EQ(loop.cron->findJob("gone")->start(), 0);
    ASSERT_EQ(loop.cron->removeJob("gone"), 1);
    loop.runTo(start + 10 * kMinute);
    const DateTime due = a->getRunTime();

    struct Case {
        const char* name;
        int result;
        bool logged;
    };
    const Case cases[] = {
        {"a", Cron::JOB_STARTED, true},       {"limited", Cron::JOB_NOT_STARTED, true},
        {"idle", Cron::JOB_NOT_FOUND, false}, {"special", Cron::JOB_NOT_FOUND, false},
        {"gone", Cron::JOB_NOT_FOUND, false}, {"A", Cron::JOB_NOT_FOUND, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.log.clear();
        EXPECT_EQ(loop.cron->runJob(c.name), c.result);
        EXPECT_EQ(loop.log.texts(),
                  c.logged ? std::vector<std::string>{"Cron: Running job \"" + std::string(c.name) + "\"."}
                           : std::vector<std::string>{});
    }
    // Started at the moment of the request, keeping its place and run time.
    loop.clock.settle();
    EXPECT_EQ(locals(now.starts()), locals({start + 10 * kMinute}));
    EXPECT_EQ(a->getRunTime(), due);
    EXPECT_EQ(loop.store(), "queue a,limited | inactive idle | special special | removed gone");
    // The loop reaps it once it has ended.
    const auto instances = dynamic_cast<ThreadSpec&>(*a).getInstances();
    ASSERT_EQ(instances.size(), 1u);
    ASSERT_TRUE(Platform::postThreadMessage(instances.front()->threadId(), Platform::WM_DESTROY));
    loop.log.clear();
    loop.runTo(start + 12 * kMinute);
    EXPECT_TRUE(loop.log.has("Cron: Destroyed 1 instance(s) of job \"a\"."));
    EXPECT_TRUE(loop.log.has("Cron: A finished instance of job \"a\" was destroyed."));
    ASSERT_EQ(now.ends().size(), 1u);
    EXPECT_TRUE(now.ends()[0].stopped);
}

// Stopping with running instances in every container: some honour the stop
// message, some must be terminated.
TEST(CronLoopTest, StopEndsTheLoopAndKillsWhatItIsAskedTo) {
    struct Case {
        bool keepSpecialJobs;
        bool kill;
        std::vector<std::string> lines;  // each logged
        std::vector<std::string> absent;
        const char* store;
    };
    const std::vector<std::string> killed = {
        "Cron: Killed active job \"polite\". Exit code: 1, Status: 13.",
        "Cron: Killed active job \"stubborn\". Exit code: 1, Status: 12.",
        "Cron: Killed inactive job \"idle\". Exit code: 1, Status: 13.",
        "Cron: Killed removed job \"gone\". Exit code: 1, Status: 12.",
        "Cron: Killed all running jobs.",
    };
    const std::string special = "Cron: Killed \"special\". Exit code: 1, Status: 13.";
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {false,
         true,
         with(killed, {special, "Cron: Exititing from main loop.", "Cron: Received CONTROL_KILL.",
                       "Cron: Ended main loop.", "Cron: Main loop was exited."}),
         {},
         "queue  | inactive  | special  | removed "},
        {true,
         true,
         with(killed, {"Cron: Received CONTROL_KILL.", "Cron: Main loop was exited."}),
         {special},
         "queue  | inactive  | special  | removed "},
        {false,
         false,
         {"Cron: Received CRONTROL_EXIT.", "Cron: Ended main loop.", "Cron: Main loop was exited."},
         with(killed, {special}),
         "queue polite,stubborn | inactive idle | special special | removed gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("keep special ") + (c.keepSpecialJobs ? "yes" : "no") + ", kill " +
                     (c.kill ? "yes" : "no"));
        const std::int64_t start = kTen + 5;
        Loop loop(start);
        JobScript& polite = loop.script(JobScript::UNTIL_KILLED, true);
        JobScript& stubborn = loop.script(JobScript::UNTIL_KILLED, false);
        JobScript& idle = loop.script(JobScript::UNTIL_KILLED, true);
        JobScript& specialScript = loop.script(JobScript::UNTIL_KILLED, true);
        JobScript& gone = loop.script(JobScript::UNTIL_KILLED, false);
        loop.add(loop.job("stubborn", stubborn, 3600, 2 * kMinute));
        loop.add(loop.job("polite", polite, 3600, kMinute));
        loop.add(loop.job("idle", idle, 3600, 0), Cron::ADD_INACTIVE);
        loop.add(loop.job("special", specialScript, 3600, 0), Cron::ADD_SPECIAL);
        loop.add(loop.job("gone", gone, 3600, 0));
        // The special job started when it was added.
        for (const char* name : {"idle", "gone"}) ASSERT_EQ(loop.cron->findJob(name)->start(), 0);
        ASSERT_EQ(loop.cron->removeJob("gone"), 1);
        loop.runTo(start + 3 * kMinute);
        ASSERT_EQ(polite.starts().size(), 1u);
        ASSERT_EQ(stubborn.starts().size(), 1u);

        loop.stop(c.keepSpecialJobs, c.kill);
        EXPECT_EQ(loop.cron->status(), JobInstance::JI_FINISHED);
        for (const std::string& line : c.lines) EXPECT_EQ(loop.log.count(line), 1u) << line;
        for (const std::string& line : c.absent) EXPECT_FALSE(loop.log.has(line)) << line;
        EXPECT_EQ(loop.store(), c.store);
        if (c.kill) {
            // The records in the order of the containers: active, inactive,
            // special, removed.
            const std::vector<std::string> expected = {
                "Cron: Killed active job \"stubborn\". Exit code: 1, Status: 12.",
                "Cron: Killed active job \"polite\". Exit code: 1, Status: 13.",
                "Cron: Killed inactive job \"idle\". Exit code: 1, Status: 13.",
                "Cron: Killed \"special\". Exit code: 1, Status: 13.",
                "Cron: Killed removed job \"gone\". Exit code: 1, Status: 12.",
                "Cron: Killed all running jobs.",
            };
            std::vector<std::string> order = loop.log.textsStartingWith("Cron: Killed ");
            if (c.keepSpecialJobs) order.insert(order.begin() + 3, expected[3]);
            EXPECT_EQ(order, expected);
            // Every instance has ended: politely where the body listened.
            for (JobScript* script : {&polite, &stubborn, &idle, &specialScript, &gone}) {
                ASSERT_EQ(script->ends().size(), 1u);
            }
            EXPECT_TRUE(polite.ends()[0].stopped);
            EXPECT_TRUE(stubborn.ends()[0].terminated);
            EXPECT_TRUE(idle.ends()[0].stopped);
            EXPECT_EQ(specialScript.ends()[0].stopped, !c.keepSpecialJobs);
            EXPECT_TRUE(gone.ends()[0].terminated);
        } else {
            for (JobScript* script : {&polite, &stubborn, &idle, &specialScript, &gone}) {
                EXPECT_EQ(script->running(), 1);
            }
        }
        EXPECT_TRUE(loop.log.messages(LoggerUnit::WARNING).empty());
    }
}

TEST(CronLoopTest, StartAndStopOutsideTheirOrder) {
    Loop loop(kTen + 5);
    EXPECT_EQ(loop.cron->status(), Cron::LOOP_NOT_STARTED);
    loop.log.clear();
    loop.cron->stop(false, true);
    EXPECT_TRUE(loop.log.records().empty());

    loop.runTo(kTen + 30);
    EXPECT_EQ(loop.cron->status(), JobInstance::JI_RUNNING);
    EXPECT_EQ(loop.log.texts(1),
              (std::vector<std::string>{"Cron: Starting main loop.", "Cron: Thread created.",
                                        "Cron: Thread started."}));
    try {
        loop.cron->start();
        ADD_FAILURE() << "a second start";
    } catch (const CronException& e) {
        EXPECT_EQ(e.code(), CronException::CR_IS_RUNNING);
    }
    loop.stop(false, false);
    EXPECT_EQ(loop.cron->status(), JobInstance::JI_FINISHED);
    // No restart either.
    EXPECT_THROW(loop.cron->start(), CronException);
}

// A stop asked in the middle of a pass (here while a time-out kill waits
// for its thread) lets no job start any more, neither in the loop nor on
// request.
TEST(CronLoopTest, NoJobStartsOnceAStopWasAsked) {
    const std::int64_t start = kTen + 5;
    Loop loop(start);
    JobScript& overrun = loop.script(JobScript::UNTIL_KILLED, false);
    JobScript& due = loop.script(0);
    // Starts 10:01:05, deadline 10:02:05, killed in the pass of 10:03:05,
    // in which "due" (10:03) comes due.
    loop.add(loop.job("overrun", overrun, 3600, kMinute, [](JobSpec& j) { j.setTimeout(TimeSpan(60)); }));
    loop.add(loop.job("due", due, 3600, 3 * kMinute));
    loop.runTo(start + 3 * kMinute + 3);
    ASSERT_EQ(overrun.starts().size(), 1u);
    ASSERT_TRUE(overrun.ends().empty());  // the kill waits out its grace

    loop.stop(false, false);
    EXPECT_TRUE(loop.log.has("Cron: Received CRONTROL_EXIT."));
    ASSERT_EQ(overrun.ends().size(), 1u);
    EXPECT_TRUE(overrun.ends()[0].terminated);
    EXPECT_TRUE(due.starts().empty());
    EXPECT_FALSE(loop.log.has("Cron: Starting job \"due\"."));
    EXPECT_EQ(loop.cron->runJob("due"), Cron::JOB_NOT_STARTED);
    EXPECT_TRUE(due.starts().empty());
}

// Special jobs are killed on threads of their own with a minute of grace,
// the instances of each together: three that ignore their stop take one
// minute, not three.
TEST(CronLoopTest, ASpecialJobsInstancesAreKilledTogetherWithAMinuteOfGrace) {
    const std::int64_t start = kTen + 5;
    Loop loop(start);
    JobScript& stubborn = loop.script(JobScript::UNTIL_KILLED, false);
    Cron::Job special = loop.add(loop.job("special", stubborn, 3600, 0), Cron::ADD_SPECIAL);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(special->start(), 0);
    loop.runTo(start + kMinute);
    ASSERT_EQ(stubborn.running(), 3);

    const std::int64_t before = loop.clock.monotonicMillis();
    loop.stop(false, true);
    const std::int64_t took = loop.clock.monotonicMillis() - before;
    EXPECT_GE(took, Cron::SPECIAL_KILL_GRACE_MS);
    EXPECT_LT(took, Cron::SPECIAL_KILL_GRACE_MS + Cron::KILL_GRACE_MS);
    EXPECT_TRUE(loop.log.messages(LoggerUnit::WARNING).empty());
    EXPECT_EQ(loop.log.count("Cron: Killed \"special\". Exit code: 1, Status: 12."), 3u);
    ASSERT_EQ(stubborn.ends().size(), 3u);
    for (const JobScript::End& end : stubborn.ends()) EXPECT_TRUE(end.terminated);
}

// The stop waits two minutes for the loop, then gives up: here a job's own
// kill holds the loop for three.
TEST(CronLoopTest, StopGivesUpAfterTwoMinutes) {
    const std::int64_t start = kTen + 5;
    Loop loop(start);
    auto slow = Cron::Job::make<SlowKillJob>(3 * kMinute * 1000);
    slow->setName("slow");
    slow->lock();
    loop.add(slow, Cron::ADD_INACTIVE);
    loop.runTo(start + kMinute);

    // The kill goes on after the stop gave up: look at what it left before
    // this thread leaves the step with the loop, which holds time until then.
    std::vector<Message> warnings;
    bool exited = true;
    int status = 0;
    {
        LockstepClock::Passive inStep;
        loop.cron->stop(false, true);
        warnings = loop.log.messages(LoggerUnit::WARNING);
        exited = loop.log.has("Cron: Main loop was exited.");
        status = loop.cron->status();
    }
    EXPECT_EQ(warnings, (std::vector<Message>{{10, {}}}));
    EXPECT_FALSE(exited);
    EXPECT_EQ(status, JobInstance::JI_RUNNING);
}

// Twenty jobs whose children ignore their stop: the kill of all jobs asks
// them all at once, so that the stop takes one grace and their end by force,
// not twenty graces, and leaves no child it asked to end.
TEST(CronLoopTest, AStopOfManyStubbornJobsTakesOneGraceAndLeavesNoChild) {
    constexpr int JOBS = 20;
    VexaroTest::TestDir dir;
    dir.isolateEnvironment();
    ChildJobs children;
    children.program = dir / "vexaro_stubborn";
    std::filesystem::copy_file(VEXARO_STANDIN, children.program);
    std::filesystem::permissions(children.program, std::filesystem::perms::owner_all);
    const std::string records = dir / "started";
    VexaroTest::writeFile(children.program + ".plan", "sigterm ignore 0\nrecord " + records + "\nstay\n");
    const std::int64_t start = kTen + 5;
    Loop loop(start);
    for (int i = 0; i < JOBS; ++i) {
        loop.add(loop.job("stubborn" + std::to_string(i), &runChildIgnoringStop, &children, 3600, kMinute));
    }
    loop.runTo(start + 2 * kMinute);
    // Each child ignores SIGTERM once it has written its line.
    ASSERT_TRUE(VexaroTest::eventually([&] {
        const std::string lines = std::filesystem::exists(records) ? VexaroTest::readFile(records) : "";
        return std::count(lines.begin(), lines.end(), '\n') == JOBS;
    }));

    const std::int64_t before = loop.clock.monotonicMillis();
    loop.stop(false, true);
    const std::int64_t took = loop.clock.monotonicMillis() - before;
    // The forced end waits in real time, which this clock does not count.
    EXPECT_GE(took, Cron::KILL_GRACE_MS);
    EXPECT_LT(took, 2 * Cron::KILL_GRACE_MS);
    std::vector<int> pids;
    int stopped = 0;
    {
        std::lock_guard<std::mutex> l(children.mutex);
        pids = children.pids;
        stopped = children.stopped;
    }
    // Every child was killed before the stop returned, and dies of it.
    EXPECT_EQ(stopped, JOBS);
    ASSERT_EQ(pids.size(), static_cast<std::size_t>(JOBS));
    for (const int pid : pids) {
        EXPECT_TRUE(VexaroTest::eventually([pid] { return VexaroTest::processGone(pid); })) << "child " << pid;
    }
    const auto killed = loop.log.textsStartingWith("Cron: Killed active job ");
    ASSERT_EQ(killed.size(), static_cast<std::size_t>(JOBS));
    for (const std::string& line : killed) {
        EXPECT_NE(line.find("Exit code: 1, Status: 12."), std::string::npos) << line;
    }
    EXPECT_TRUE(loop.log.messages(LoggerUnit::WARNING).empty());
}

// Ending the loop takes a limited time: a loop held where no termination
// reaches it (here a pass stuck outside the platform's waits) is reported as
// still running instead of being waited for, and ends once it gets on.
TEST(CronLoopTest, EndingTheLoopTakesALimitedTimeAndSaysWhetherItEnded) {
    // What the loop thread uses outlives it.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<bool> returned{false};
    std::atomic<bool> ended{true};
    std::thread ender;
    const auto release = [&] {
        {
            std::lock_guard<std::mutex> l(mutex);
            released = true;
        }
        changed.notify_all();
    };
    const std::int64_t start = kTen + 5;
    Loop loop(start);
    // Before the loop's end, whatever way the test leaves.
    struct Finally {
        std::function<void()> run;
        ~Finally() { run(); }
    } finally{[&] {
        release();
        if (ender.joinable()) ender.join();
    }};
    auto held = Cron::Job::make<ScriptedRunJob>();
    held->setName("held");
    held->setPeriod(TimeSpan(3600));
    held->setOffset(TimeSpan(kMinute));
    held->reset();
    held->lock();
    dynamic_cast<ScriptedRunJob&>(*held).onCheck = [&] {
        std::unique_lock<std::mutex> l(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(l, [&] { return released; });
    };
    loop.add(held);
    loop.cron->start();
    {
        std::unique_lock<std::mutex> l(mutex);
        changed.wait(l, [&] { return entered; });
    }

    ender = std::thread([&] {
        ended = loop.cron->endMainLoop();
        returned = true;
    });
    ASSERT_TRUE(VexaroTest::eventually([&] { return returned.load(); }));
    EXPECT_FALSE(ended.load());
    EXPECT_EQ(loop.cron->status(), JobInstance::JI_KILLED);

    release();
    loop.cron->waitLoopEnded();
    EXPECT_TRUE(loop.cron->endMainLoop());
}

// Destroying the scheduler ends its loop thread before anything of it goes;
// the jobs are let go, not stopped.
TEST(CronLoopTest, DestroyingTheSchedulerEndsTheLoopFirst) {
    const std::int64_t start = kTen + 5;
    Loop loop(start);
    JobScript& polite = loop.script(JobScript::UNTIL_KILLED, true);
    loop.add(loop.job("polite", polite, 3600, kMinute));
    loop.runTo(start + 2 * kMinute);
    const Platform::ThreadId loopThread = loop.clock.primary();
    ASSERT_TRUE(Platform::isThreadRunning(loopThread));
    ASSERT_EQ(polite.running(), 1);

    loop.cron.reset();
    EXPECT_FALSE(Platform::isThreadRunning(loopThread));
    const auto lines = loop.log.texts(1);
    const auto destroying = std::find(lines.begin(), lines.end(), "Cron: Destroying...");
    EXPECT_EQ(std::vector<std::string>(destroying, lines.end()),
              (std::vector<std::string>{"Cron: Destroying...", "Cron: Destroyed.",
                                        "LoggerUnit: Destroyed logger for the Cron module."}));
    ASSERT_EQ(polite.ends().size(), 1u);
    EXPECT_FALSE(polite.ends()[0].stopped);
}

TEST(CronLoopTest, RefreshSortsTheQueueAnewFromTheRunTimes) {
    Loop loop(kTen + 5);
    loop.add(loop.job("a", loop.script(0), 3600, 5 * kMinute));
    loop.add(loop.job("b", loop.script(0), 3600, 10 * kMinute));
    // Left unlocked: its jump start moves it to now, behind the queue's back.
    auto c = Cron::Job::make<VexaroTest::ScriptedSpec>(loop.script(0));
    c->setName("c");
    c->setPeriod(TimeSpan(3600));
    c->setOffset(TimeSpan(20 * kMinute));
    c->reset();
    loop.add(c);
    c->jumpStart();
    ASSERT_EQ(loop.store(), "queue a,b,c | inactive  | special  | removed ");
    loop.log.clear();
    loop.cron->refresh();
    EXPECT_EQ(loop.store(), "queue c,a,b | inactive  | special  | removed ");
    EXPECT_EQ(loop.log.textsStartingWith("Cron: Extracting job "),
              (std::vector<std::string>{
                  "Cron: Extracting job (2026-01-15T10:05:00+01:00) a from the active list.",
                  "Cron: Extracting job (2026-01-15T10:10:00+01:00) b from the active list.",
                  "Cron: Extracting job (2026-01-15T10:00:05+01:00) c from the active list.",
              }));
}

// A loop thread that is gone cannot answer: the stop does not wait two
// minutes for it, and kills the jobs itself.
TEST(CronLoopTest, StopAfterTheLoopThreadDiedKillsTheJobsAtOnce) {
    const std::int64_t start = kTen + 5;
    Loop loop(start);
    JobScript& polite = loop.script(JobScript::UNTIL_KILLED, true);
    loop.add(loop.job("polite", polite, 3600, kMinute));
    loop.runTo(start + 2 * kMinute);
    const Platform::ThreadId loopThread = loop.clock.primary();
    ASSERT_TRUE(Platform::requestThreadTermination(loopThread, 0));
    while (Platform::isThreadRunning(loopThread)) std::this_thread::yield();
    EXPECT_EQ(loop.cron->status(), JobInstance::JI_FINISHED);

    const std::int64_t before = loop.clock.wallMillis();
    loop.stop(false, true);
    EXPECT_LT(loop.clock.wallMillis() - before, 120000);
    EXPECT_TRUE(loop.log.messages(LoggerUnit::WARNING).empty());
    EXPECT_TRUE(loop.log.has("Cron: Killed active job \"polite\". Exit code: 1, Status: 13."));
    EXPECT_TRUE(loop.log.has("Cron: Main loop was exited."));
    EXPECT_EQ(loop.store(), "queue  | inactive  | special  | removed ");
    ASSERT_EQ(polite.ends().size(), 1u);
    EXPECT_TRUE(polite.ends()[0].stopped);
}

// A pass that fails before its sleep (here the pruning of a removed job whose
// check throws) still waits for the tick instead of starting the next pass
// at once.
TEST(CronLoopTest, AFailingPassStillWaitsForTheTick) {
    const std::int64_t start = kTen + 5;
    // The loop thread writes it in every pass until the loop's end stops it:
    // declared before the loop, it outlives that stop.
    std::int64_t lastCheck = -1;
    Loop loop(start);
    auto r = Cron::Job::make<ScriptedRunJob>();
    auto& removed = static_cast<ScriptedRunJob&>(*r);
    removed.onCheck = [&lastCheck] {
        const std::int64_t now = Platform::currentClock().wallMillis();
        if (now == lastCheck) {
            ADD_FAILURE() << "checked twice at " << now;
            return;  // ends the spin
        }
        lastCheck = now;
        throw JobException(JobException::JB_UNABLE_TO_TERMINATE);
    };
    removed.instances = true;
    r->setName("removed");
    r->lock();
    loop.add(r);
    ASSERT_EQ(loop.cron->removeJob("removed"), 1);
    loop.runTo(start + 150);
    EXPECT_EQ(loop.log.textsStartingWith("Cron: Mainthread : Unknown error in file \"").size(), 3u);
    EXPECT_EQ(loop.log.textsStartingWith("Cron: Now sleeping until "),
              (std::vector<std::string>{"Cron: Now sleeping until 2026-01-15T10:01:05.",
                                        "Cron: Now sleeping until 2026-01-15T10:02:05.",
                                        "Cron: Now sleeping until 2026-01-15T10:03:05."}));
}

}  // namespace
