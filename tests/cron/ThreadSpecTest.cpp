// Thread jobs on the simulated clock: starting with the concurrency limit,
// non-repetitive jobs, time-out kills, the retry step, reaping and killing.
// Thread bodies wait on a pipe the test opens, so nothing depends on timing.

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ThreadBodies.h"
#include "common/JobException.h"
#include "common/JobInstance.h"
#include "common/JobSpecException.h"
#include "common/TimeSpan.h"
#include "cron/ThreadSpec.h"
#include "platform/Clock.h"

using namespace Vexaro;
using VexaroTest::Gate;
using VexaroTest::returnAtOnce;
using VexaroTest::waitAtGate;

namespace {

constexpr std::int64_t kEndBound = 30000;  // only a hang reaches it
// 2026-01-15 10:00:00 local time (TZ is Europe/Berlin).
constexpr std::int64_t kTen = 1768467600;

class ThreadSpecTest : public ::testing::Test {
  protected:
    // Declared before useClock, so it is destroyed after it and outlives the ScopedClock that was
    // given it.
    Platform::SimulatedClock clock{kTen * 1000};
    Platform::ScopedClock useClock{clock};

    // An hourly repetitive job of the given body, locked as the scheduler gets it.
    static std::unique_ptr<ThreadSpec> job(ThreadRoutine body, void* arg, std::int32_t maxConcurrent = 0) {
        // reset puts the run time one period after the clock, so the job is first due at 11:00.
        // lock is needed because start throws on an unlocked job. The default limit of 0 sets no
        // bound on the instances.
        auto j = std::make_unique<ThreadSpec>(body, arg);
        j->setName("job");
        j->setPeriod(TimeSpan(3600));
        j->setRepetitive(true);
        j->setMaxConcurrent(maxConcurrent);
        j->reset();
        j->lock();
        return j;
    }

    static void waitAllEnded(ThreadSpec& j) {
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // with the failure recorded.
        for (const auto& i : j.getInstances()) ASSERT_TRUE(i->waitEnded(kEndBound));
    }

    std::string local(const DateTime& t) { return t.toString(false, false); }
};

TEST_F(ThreadSpecTest, AnUnlockedJobStartsNothing) {
    Gate gate;
    // Everything but lock() is done here, so the missing lock is what start and run refuse.
    ThreadSpec j(waitAtGate, &gate);
    j.setPeriod(TimeSpan(3600));
    j.reset();
    try {
        j.start();
        ADD_FAILURE() << "no exception";
    } catch (const JobSpecException& e) {
        EXPECT_EQ(e.code(), JobSpecException::JS_NOT_LOCKED);
        EXPECT_TRUE(e.locations().empty()) << "built from the code alone";
    }
    EXPECT_FALSE(j.hasInstances());
    EXPECT_FALSE(j.isStarted());

    // run moves the run time all the same and adds its location.
    EXPECT_EQ(local(j.getRunTime()), "2026-01-15T11:00:00");
    try {
        j.run();
        ADD_FAILURE() << "no exception";
    } catch (const JobSpecException& e) {
        EXPECT_EQ(e.code(), JobSpecException::JS_NOT_LOCKED);
        ASSERT_EQ(e.locations().size(), 1u);
        EXPECT_EQ(e.locations()[0].name, "ThreadSpec.");
    }
    EXPECT_EQ(local(j.getRunTime()), "2026-01-15T12:00:00");
    // waitAtGate raises this count before it waits, so zero means that no thread has entered the
    // body.
    EXPECT_EQ(gate.entered.load(), 0);
}

TEST_F(ThreadSpecTest, TheLimitCountsEveryInstanceNotYetReaped) {
    // The limit is held against running and unreaped instances together: with a limit of 2, one
    // running and one ended instance already refuse the start, while a limit of 3 allows it. A
    // limit of 0 or -1 refuses nothing, even with five or four instances held.
    const struct {
        std::int32_t maxConcurrent;
        int running;  // instances still running
        int ended;    // instances ended, not reaped
        std::int32_t result;
    } cases[] = {
        {0, 3, 2, ThreadSpec::RUN_STARTED},  {1, 0, 0, ThreadSpec::RUN_STARTED},
        {1, 1, 0, ThreadSpec::RUN_AT_LIMIT}, {1, 0, 1, ThreadSpec::RUN_AT_LIMIT},
        {2, 1, 0, ThreadSpec::RUN_STARTED},  {2, 1, 1, ThreadSpec::RUN_AT_LIMIT},
        {-1, 4, 0, ThreadSpec::RUN_STARTED}, {3, 1, 1, ThreadSpec::RUN_STARTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "limit " << c.maxConcurrent << ", running " << c.running << ", ended " << c.ended);
        Gate running;
        std::uint32_t code = 0;
        // The mix is built on two jobs without a limit and then handed to the job under test.
        // Starting the instances on that job itself would run into the very limit being tested.
        auto helper = job(waitAtGate, &running);
        auto ending = job(returnAtOnce, &code);
        for (int i = 0; i < c.running; ++i) ASSERT_EQ(helper->start(), ThreadSpec::RUN_STARTED);
        for (int i = 0; i < c.ended; ++i) ASSERT_EQ(ending->start(), ThreadSpec::RUN_STARTED);
        // The ended ones must really have ended before the start, or countRunning below could
        // still include them.
        waitAllEnded(*ending);
        auto j = job(waitAtGate, &running, c.maxConcurrent);
        j->takeInstances(*helper);
        j->takeInstances(*ending);
        EXPECT_EQ(j->start(), c.result);
        // A refused start adds nothing to the list; an accepted one adds a single instance, which
        // waits at the gate and so also counts as running.
        const std::size_t held = static_cast<std::size_t>(c.running + c.ended);
        EXPECT_EQ(j->getInstances().size(), c.result == ThreadSpec::RUN_STARTED ? held + 1 : held);
        EXPECT_EQ(j->countRunning(), c.result == ThreadSpec::RUN_STARTED ? c.running + 1 : c.running);
    }
}

TEST_F(ThreadSpecTest, ANonRepetitiveJobStartsOnceAndStillMovesOn) {
    Gate gate;
    auto j = std::make_unique<ThreadSpec>(waitAtGate, &gate);
    j->setPeriod(TimeSpan(3600));
    j->setRepetitive(false);
    j->reset();
    j->lock();
    // The clock is set to 11:00, the first run time, so the run moves it one period on to 12:00.
    clock.setWall((kTen + 3600) * 1000);
    EXPECT_EQ(j->run(), ThreadSpec::RUN_STARTED);
    EXPECT_TRUE(j->isStarted());
    EXPECT_EQ(local(j->getRunTime()), "2026-01-15T12:00:00");
    clock.setWall((kTen + 7200) * 1000);
    EXPECT_EQ(j->run(), ThreadSpec::RUN_ALREADY_STARTED);
    // start alone leaves the run time where it is: the two calls of run account for both steps,
    // from 11:00 to 12:00 and then to 13:00.
    EXPECT_EQ(j->start(), ThreadSpec::RUN_ALREADY_STARTED);
    EXPECT_EQ(local(j->getRunTime()), "2026-01-15T13:00:00") << "refused runs move on as well";
    EXPECT_EQ(j->getInstances().size(), 1u);
}

TEST_F(ThreadSpecTest, JumpStartIsDoneOnlyByAStartedRun) {
    Gate gate;
    auto j = std::make_unique<ThreadSpec>(waitAtGate, &gate);
    j->setPeriod(TimeSpan(3600));
    j->setRepetitive(true);
    j->setMaxConcurrent(1);
    // Called before reset, the jump start makes the job due at once, at 10:00, where the period
    // alone would give 11:00.
    j->jumpStart();
    j->reset();
    j->lock();
    EXPECT_EQ(local(j->getRunTime()), "2026-01-15T10:00:00");
    EXPECT_EQ(j->run(), ThreadSpec::RUN_STARTED);
    EXPECT_EQ(j->getJumpStartState(), JobSpec::JUMP_START_DONE);

    // The second job takes over the first one's waiting instance, which fills its limit of 1. Its
    // run is thus refused although it has never started anything itself.
    auto k = std::make_unique<ThreadSpec>(waitAtGate, &gate);
    k->setRepetitive(true);
    k->setMaxConcurrent(1);
    k->jumpStart();
    k->lock();
    k->takeInstances(*j);
    EXPECT_EQ(k->run(), ThreadSpec::RUN_AT_LIMIT);
    EXPECT_EQ(k->getJumpStartState(), JobSpec::JUMP_START_PENDING) << "a refused run leaves it pending";
}

TEST_F(ThreadSpecTest, AThreadThatCannotStartLeavesNothingBehind) {
    // The job is locked and under its limit, so the null body is the only thing that can make the
    // start fail.
    auto j = job(nullptr, nullptr);
    try {
        j->run();
        ADD_FAILURE() << "no exception";
    } catch (const JobException& e) {
        EXPECT_EQ(e.code(), JobException::JB_UNABLE_TO_START);
        // run adds a location to an exception that passes through it, as it does for an unlocked
        // job. Here the exception already carries at least one when it gets there, hence two or
        // more.
        ASSERT_GE(e.locations().size(), 2u);
        EXPECT_EQ(e.locations()[e.locations().size() - 2].name, "ThreadSpec.");
        EXPECT_EQ(e.locations().back().name, "ThreadSpec.");
    }
    EXPECT_FALSE(j->hasInstances());
    EXPECT_FALSE(j->isStarted());
    EXPECT_EQ(local(j->getRunTime()), "2026-01-15T12:00:00") << "run moved it before throwing on";
}

// The time-out is measured on the monotonic clock: a wall clock set forward or
// back while an instance runs neither brings its deadline closer nor puts it off.
TEST_F(ThreadSpecTest, AnInstancePastItsDeadlineIsKilledAndDroppedWithoutReport) {
    // The deadline itself is still in time: a time-out of 60 spares the instance after 60 seconds
    // and kills it after 61. Zero and negative time-outs never kill. With a time-out of 3600 and
    // the wall clock a day ahead, the instance survives a check after 60 seconds; with the wall
    // clock a day back, it is still killed after 3601.
    const struct {
        std::int32_t timeout;
        std::int64_t wallStep;    // seconds the wall clock is set forward (back) after the start
        std::int64_t checkAfter;  // seconds run after the start
        bool killed;
    } cases[] = {
        {60, 0, 60, false},        {60, 0, 61, true},          {60, 0, 3600, true},
        {0, 0, 86400 * 30, false}, {-5, 0, 86400, false},      {3600, 86400, 60, false},
        {3600, 86400, 3601, true}, {3600, -86400, 3601, true}, {3600, -86400, 3600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.timeout << ", wall clock set by " << c.wallStep
                                        << ", checked after " << c.checkAfter);
        Gate gate;
        auto j = std::make_unique<ThreadSpec>(waitAtGate, &gate);
        j->setTimeout(TimeSpan(c.timeout));
        j->setRepetitive(true);
        j->lock();
        ASSERT_EQ(j->start(), ThreadSpec::RUN_STARTED);
        // Kept apart from the job, because a timed-out instance is dropped from the list and its
        // status is read after that.
        auto instance = j->getInstances().front();
        clock.setWall(clock.wallMillis() + c.wallStep * 1000);
        clock.advance(c.checkAfter * 1000);
        // The gate stays shut, so a killed body does not return by itself and the whole grace
        // period of 10000 ms is slept. The difference leaves out whatever the clock counted before
        // the check.
        const std::int64_t slept = clock.sleptMillis();
        j->checkTimeouts();
        EXPECT_EQ(clock.sleptMillis() - slept, c.killed ? 10000 : 0) << "the grace period of a time-out kill";
        std::list<EndedInstance> ended;
        // This is where a time-out differs from kill(): the instance is gone, yet collectFinished
        // has nothing to hand over.
        EXPECT_EQ(j->collectFinished(ended), 0);
        EXPECT_TRUE(ended.empty());
        EXPECT_EQ(j->hasInstances(), !c.killed);
        EXPECT_EQ(instance->status(), c.killed ? JobInstance::JI_KILLED : JobInstance::JI_RUNNING);
    }
}

TEST_F(ThreadSpecTest, AFailedRunDelaysTheNextOneWhileRetriesAreLeft) {
    // A retry needs a non-zero exit code, a positive delay and a retry count other than zero. It
    // moves the run time by the delay and takes one off the count, so 5 becomes 4. A count of -1
    // also allows retries and goes on down to -2. Where one condition fails, both values stay as
    // they were.
    const struct {
        std::uint32_t exitCode;
        std::int32_t retryDelay;
        std::int32_t retries;
        std::int32_t moved;
        std::int32_t retriesAfter;
    } cases[] = {
        {0xFFFFFFFF, 5, 5, 5, 4}, {1, 5, 1, 5, 0}, {0xFFFFFFFF, 0, 5, 0, 5},   {0xFFFFFFFF, -5, 5, 0, 5},
        {0xFFFFFFFF, 5, 0, 0, 0}, {0, 5, 5, 0, 5}, {0xFFFFFFFF, 5, -1, 5, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "exit " << c.exitCode << ", delay " << c.retryDelay << ", retries " << c.retries);
        std::uint32_t code = c.exitCode;
        auto j = std::make_unique<ThreadSpec>(returnAtOnce, &code);
        j->setPeriod(TimeSpan(3600));
        j->setRepetitive(true);
        j->setRetryDelay(TimeSpan(c.retryDelay));
        j->setMaxRetry(c.retries);
        j->reset();
        j->lock();
        ASSERT_EQ(j->start(), ThreadSpec::RUN_STARTED);
        waitAllEnded(*j);
        // The job was started with start, not run, so the run time has not moved by a period and
        // the difference shows the retry delay alone.
        const std::int32_t before = j->getRunTime().getSeconds();
        j->checkTimeouts();
        EXPECT_EQ(j->getRunTime().getSeconds() - before, c.moved);
        EXPECT_EQ(j->getRetriesLeft(), c.retriesAfter);
        EXPECT_TRUE(j->hasInstances()) << "the time-out check does not reap";
        // Not reaped, the same instance meets the step again (a removed job's lot).
        j->checkTimeouts();
        // With one retry the first check uses it up and the second adds nothing, so the total
        // stays at 5 seconds. With 5 retries, or -1, the second check adds another 5, making 10.
        EXPECT_EQ(j->getRunTime().getSeconds() - before, c.moved * (c.retries == 1 ? 1 : 2));
    }
}

TEST_F(ThreadSpecTest, ReapingHandsBackEndedInstancesWithTheirExitCodes) {
    std::uint32_t codes[] = {0, 7, 0xFFFFFFFF};
    Gate gate;
    auto running = job(waitAtGate, &gate);
    // This job starts nothing itself. It only collects instances from others, which fixes their
    // order without relying on which thread ends first.
    auto j = job(waitAtGate, &gate);
    ASSERT_EQ(running->start(), ThreadSpec::RUN_STARTED);
    for (std::uint32_t& code : codes) {
        auto ending = job(returnAtOnce, &code);
        ASSERT_EQ(ending->start(), ThreadSpec::RUN_STARTED);
        waitAllEnded(*ending);
        j->takeInstances(*ending);
    }
    j->takeInstances(*running);  // the running one first
    EXPECT_EQ(j->getInstances().size(), 4u);

    // The entry of 99s is there to show that collectFinished appends to the list and returns only
    // the number it added, 3 and not 4.
    std::list<EndedInstance> ended{EndedInstance{99, 99}};
    EXPECT_EQ(j->collectFinished(ended), 3);
    ASSERT_EQ(ended.size(), 4u) << "appended to what was there";
    auto e = ended.begin();
    EXPECT_EQ(e->status, 99);
    for (std::uint32_t code : {0xFFFFFFFFu, 7u, 0u}) {  // takeInstances puts the newest in front
        ++e;
        EXPECT_EQ(e->status, JobInstance::JI_FINISHED);
        EXPECT_EQ(e->exitCode, code);
    }
    EXPECT_EQ(j->countRunning(), 1);
    // The first call took the ended instances out of the job, so a second finds none; the one
    // still waiting at the gate is passed over.
    EXPECT_EQ(j->collectFinished(ended), 0);

    // Killed, then reaped with the killed status.
    auto records = j->kill(0);
    // Only the waiting instance is left to be killed. kill keeps it in the list, so the next
    // collectFinished can report it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(j->collectFinished(ended), 1);
    EXPECT_EQ(ended.back().status, JobInstance::JI_KILLED);
    EXPECT_FALSE(j->hasInstances());
}

TEST_F(ThreadSpecTest, KillReportsEachInstanceAndLeavesThemListed) {
    Gate gate;
    std::uint32_t code = 3;
    auto ended = job(returnAtOnce, &code);
    ASSERT_EQ(ended->start(), ThreadSpec::RUN_STARTED);
    waitAllEnded(*ended);
    auto j = job(waitAtGate, &gate);
    ASSERT_EQ(j->start(), ThreadSpec::RUN_STARTED);
    // The ended instance goes in front of the running one, and the records below come in that
    // order.
    j->takeInstances(*ended);

    const std::int64_t slept = clock.sleptMillis();
    const auto records = j->kill(2000);
    // The grace is slept once, not once for each instance; two sleeps would make 4000.
    EXPECT_EQ(clock.sleptMillis() - slept, 2000) << "the given grace, for the running instance only";
    ASSERT_EQ(records.size(), 2u);
    auto r = records.begin();
    EXPECT_EQ(r->name, "job");
    EXPECT_EQ(r->result, 0) << "an ended instance is not killed";
    EXPECT_EQ(r->status, JobInstance::JI_FINISHED);
    ++r;
    EXPECT_EQ(r->name, "job");
    EXPECT_EQ(r->result, 1);
    EXPECT_EQ(r->status, JobInstance::JI_KILLED);
    EXPECT_TRUE(j->hasInstances());
    // Killed instances stay listed but no longer count as running; it takes collectFinished to
    // remove them.
    EXPECT_EQ(j->countRunning(), 0);
    std::list<EndedInstance> reaped;
    EXPECT_EQ(j->collectFinished(reaped), 2);
    EXPECT_FALSE(j->hasInstances());
}

TEST_F(ThreadSpecTest, TakingInstancesPutsTheOtherJobsFirst) {
    Gate gate;
    auto other = job(waitAtGate, &gate);
    auto j = job(waitAtGate, &gate);
    ASSERT_EQ(other->start(), ThreadSpec::RUN_STARTED);
    ASSERT_EQ(other->start(), ThreadSpec::RUN_STARTED);
    ASSERT_EQ(j->start(), ThreadSpec::RUN_STARTED);
    // A copy of the list, so its entries can still be compared once the other job has been
    // emptied.
    const auto first = other->getInstances();
    const auto third = j->getInstances().front();
    j->takeInstances(*other);
    const auto now = j->getInstances();
    ASSERT_EQ(now.size(), 3u);
    auto i = now.begin();
    // Comparing the pointers shows that the same instance objects changed hands, with the other
    // job's two still in their own order.
    EXPECT_EQ(i->get(), first.front().get());
    EXPECT_EQ((++i)->get(), first.back().get());
    EXPECT_EQ((++i)->get(), third.get());
    EXPECT_FALSE(other->hasInstances());
}

TEST_F(ThreadSpecTest, TakingInstancesFromAnotherKindIsRefused) {
    struct OtherKind : ThreadSpec {
        // The type still derives from ThreadSpec, so a check of the C++ type would let it through;
        // the refusal rests on the kind field.
        OtherKind() { kind = 0; }
    };
    Gate gate;
    OtherKind other;
    auto j = job(waitAtGate, &gate);
    ASSERT_EQ(j->start(), ThreadSpec::RUN_STARTED);
    try {
        j->takeInstances(other);
        ADD_FAILURE() << "no exception";
    } catch (const JobSpecException& e) {
        EXPECT_EQ(e.code(), JobSpecException::JS_WRONG_TYPE);
        ASSERT_FALSE(e.locations().empty());
        EXPECT_EQ(e.locations().front().name, "ThreadSpec.");
    }
    // The refused call leaves the job's own instance in place.
    EXPECT_EQ(j->getInstances().size(), 1u);
}

}  // namespace
