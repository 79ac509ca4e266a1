// A day of the main loop with jobs of every kind of behaviour, against the
// starts, refusals and time-out kills that day_oracle.py computed for it.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LockstepClock.h"
#include "LoopHarness.h"
#include "ScriptedRandom.h"
#include "common/DateTime.h"
#include "common/JobInstance.h"
#include "cron/Cron.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"
#include "platform/Random.h"

using namespace Vexaro;
using VexaroTest::JobScript;
using VexaroTest::LockstepClock;

namespace {

// One "job" line of the data file, with its times in seconds. The draws are the random values set
// aside for this job.
struct DayJob {
    std::string name;
    std::int32_t period = 0, offset = 0, spread = 0, timeout = 0, retryDelay = 0, retries = 0,
                 maxConcurrent = 0;
    std::int64_t runSeconds = 0;
    std::uint32_t exitCode = 0;
    std::vector<int> draws;
};

// Local texts of instants, so that a difference reads as times of the day.
using Instants = std::vector<std::string>;

// The two instants are wall-clock milliseconds, where the clock begins and where the loop is held.
// The maps go by job name and keep the file's order; a job without events of a kind has no entry.
struct Day {
    std::int64_t startMs = 0;
    std::int64_t holdMs = 0;
    std::vector<DayJob> jobs;
    std::map<std::string, Instants> starts, refusals, kills;
};

// The text carries the UTC offset, so two instants in the repeated hour of an autumn change still
// differ. In Europe/Berlin 1768467600 gives 2026-01-15T10:00:00+01:00.
std::string local(std::int64_t seconds) {
    return DateTime(static_cast<std::time_t>(seconds)).toString(false, true);
}

// The first word of a line decides how the rest is read, and lines with another word are skipped.
// A file that cannot be opened gives an empty day without an error; the test's check of the job
// count catches that.
Day readDay() {
    Day day;
    std::ifstream in(std::string(VEXARO_TEST_DATA_DIR) + "/day.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "day") {
            fields >> day.startMs >> day.holdMs;
        } else if (kind == "job") {
            DayJob j;
            std::string draws;
            fields >> j.name >> j.period >> j.offset >> j.spread >> j.timeout >> j.retryDelay >> j.retries >>
                j.maxConcurrent >> j.runSeconds >> j.exitCode >> draws;
            std::istringstream values(draws);
            // "3,0,7" gives three draws and a lone "-" gives none. Any other text that is not a
            // number makes stoi throw.
            for (std::string v; std::getline(values, v, ',');) {
                if (v != "-") j.draws.push_back(std::stoi(v));
            }
            day.jobs.push_back(j);
        } else if (kind == "start" || kind == "refuse" || kind == "kill") {
            std::string name;
            std::int64_t at = 0;
            fields >> name >> at;
            // Event instants are in seconds, unlike the milliseconds of the "day" line.
            auto& events = kind == "start" ? day.starts : kind == "refuse" ? day.refusals : day.kills;
            events[name].push_back(local(at));
        }
    }
    return day;
}

TEST(CronDayTest, EveryJobStartsWhenTheOracleSaysThroughADayWithASummerTimeChange) {
    const Day day = readDay();
    ASSERT_EQ(day.jobs.size(), 6u);

    LockstepClock clock(day.startMs);
    Platform::ScopedClock useClock(clock);
    std::vector<int> draws;
    // One random source serves all the jobs, so their draws are strung together in the file's
    // order. The jobs are set up below in that same order; changing one without the other would
    // hand a job another's values.
    for (const DayJob& j : day.jobs) draws.insert(draws.end(), j.draws.begin(), j.draws.end());
    VexaroTest::ScriptedRandom random(draws);
    Platform::ScopedRandomSource useRandom(random);
    LoggerUnit::setGlobalDebugLevel(5);
    VexaroTest::LoopLogCentre log;

    // Declared before the scheduler, so that the scripts its jobs refer to outlive it.
    std::map<std::string, std::unique_ptr<JobScript>> scripts;
    auto cron = std::make_unique<Cron>(log.centre);
    for (const DayJob& j : day.jobs) {
        auto& script = scripts[j.name] = std::make_unique<JobScript>();
        script->runSeconds = j.runSeconds;
        script->exitCode = j.exitCode;
        auto job = Cron::Job::make<VexaroTest::ScriptedSpec>(*script);
        job->setName(j.name);
        job->setPeriod(TimeSpan(j.period));
        job->setOffset(TimeSpan(j.offset));
        job->setSpread(TimeSpan(j.spread));
        job->setTimeout(TimeSpan(j.timeout));
        job->setRetryDelay(TimeSpan(j.retryDelay));
        job->setMaxRetry(j.retries);
        job->setMaxConcurrent(j.maxConcurrent);
        job->setRepetitive(true);
        // Computes the first run time from the settings above and the simulated clock, so it has
        // to come after both.
        job->reset();
        // A thread job that is not locked throws when it is started.
        job->lock();
        ASSERT_EQ(cron->addJob(job, Cron::ADD_ACTIVE), Cron::JOB_ADDED);
    }

    // Set before the loop starts, so that no pass can run beyond the end of the day. waitHeld()
    // returns once the loop's next sleep would pass this instant.
    clock.holdAt(day.holdMs);
    VexaroTest::followLoop(*cron, clock);
    cron->start();
    clock.waitHeld();

    // Refusals at the concurrency limit are the loop's message 9, stamped
    // with the instant of the pass.
    std::map<std::string, Instants> refused;
    for (const LogRecord& r : log.log->records()) {
        if (r.kind == LogRecord::KIND_LOG && r.messageId == 9) {
            // The record's text is a type letter, the job's name and a separator. Cutting one
            // character at each end leaves the name: six characters around "Ping" give substr(1,
            // 4).
            refused[r.text.substr(1, r.text.size() - 2)].push_back(local(r.time.getSeconds()));
        }
    }
    for (const DayJob& j : day.jobs) {
        SCOPED_TRACE(j.name);
        Instants starts, kills;
        for (std::int64_t s : scripts[j.name]->starts()) starts.push_back(local(s));
        for (const JobScript::End& e : scripts[j.name]->ends()) {
            // An instance that finished by itself or obeyed its stop message is no kill.
            if (e.terminated) kills.push_back(local(e.at));
        }
        // A job that the file gives no events of a kind must have had none. The day is const, so
        // its maps are asked with count() and at().
        EXPECT_EQ(starts, day.starts.count(j.name) ? day.starts.at(j.name) : Instants());
        EXPECT_EQ(refused[j.name], day.refusals.count(j.name) ? day.refusals.at(j.name) : Instants());
        EXPECT_EQ(kills, day.kills.count(j.name) ? day.kills.at(j.name) : Instants());
    }
    // A surplus draw means that a job skipped a random choice the oracle counted on.
    EXPECT_EQ(random.drawn(), draws.size());
    // Nothing failed on the way.
    for (const auto& m : log.log->messages(LoggerUnit::ERROR)) EXPECT_EQ(m.id, 9);

    {
        // stop() waits for the loop in simulated time, so this thread joins the lockstep for the
        // length of the call.
        LockstepClock::Passive inStep;
        // Kills what still runs, special jobs included. It comes after the comparison, so these
        // ends are not taken for time-out kills.
        cron->stop(false, true);
    }
    EXPECT_EQ(cron->status(), JobInstance::JI_FINISHED);
    EXPECT_TRUE(log.log->has("Cron: Killed all running jobs."));
    EXPECT_TRUE(cron->listJobs(true, true, true).empty());
    EXPECT_TRUE(cron->getRemovedJobs().empty());
    for (auto& [name, script] : scripts) EXPECT_EQ(script->running(), 0) << name;
    cron.reset();
}

}  // namespace
