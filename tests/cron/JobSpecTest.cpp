// The job's own rules: the 30-second margin, offsets and the random part, the
// local grids of a reset, the lock rule, jump start and copying settings. The
// executable runs with TZ set to Europe/Berlin; the summer-time changes
// themselves are covered by the tables in schedule/.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ScriptedRandom.h"
#include "StubJob.h"
#include "common/JobSpecException.h"
#include "common/SystemInfo.h"
#include "common/TimeSpan.h"
#include "platform/Clock.h"
#include "platform/Random.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::ScriptedRandom;
using VexaroTest::StubJob;

namespace {

// Seconds since 1970 of a Berlin winter wall-clock time (UTC+1).
std::int64_t winter(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    namespace c = std::chrono;
    // Treats the wall-clock date as if it were UTC and then takes off the one hour Berlin is ahead
    // in winter, so winter(1970, 1, 1, 1, 0, 0) gives 0. A summer date would come out an hour
    // late, so the tests here stay with winter dates.
    const c::sys_days date{c::year{y} / c::month{mo} / c::day{d}};
    return date.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s - 3600;
}

// Expected times are compared as Berlin wall-clock text, which is why the executable's time zone
// matters to these tests.
std::string local(const DateTime& t) { return t.toString(false, false); }

// GoogleTest builds a new fixture per test, so clock changes and draws don't leak from one test
// into the next. Members are built in declaration order and destroyed in reverse: the clock and
// the draws must stay declared before the scoped objects built from them.
class JobSpecTest : public ::testing::Test {
  protected:
    // The simulated clock counts milliseconds while winter() gives seconds, hence the factor here
    // and in setNow(). The ten odd seconds put 10:00:00 just behind the starting time, so a
    // full-hour grid has to go on to 11:00.
    Platform::SimulatedClock clock{winter(2026, 1, 15, 10, 0, 10) * 1000};  // a Thursday
    Platform::ScopedClock useClock{clock};
    ScriptedRandom draws;
    Platform::ScopedRandomSource useDraws{draws};

    void setNow(std::int64_t seconds) { clock.setWall(seconds * 1000); }
};

// The rule under test is that base + offset + random part must be at least 30 s after now, where
// the base is a grid point in local time. With offset 300 at 10:00:10 the base 10:00 is kept, as
// the run at 10:05 is 290 s ahead; at 10:04:31 that run is 29 s ahead and the base goes on to
// 11:00. A one-week period is tied to Mondays, while the two-week one lands on a Thursday, the
// weekday of 1970-01-01. Without a period the margin doesn't apply: at 10:00:10 the result is
// 10:00:00.
TEST_F(JobSpecTest, ResetPicksTheFirstGridPointAtLeastThirtySecondsAhead) {
    const struct {
        const char* what;
        std::int64_t now;
        std::int32_t period, offset, spread;
        int draw;
        const char* base;
        const char* run;
    } cases[] = {
        {"the hour just begun lies behind", winter(2026, 1, 15, 10, 0, 10), 3600, 0, 0, 0,
         "2026-01-15T11:00:00", "2026-01-15T11:00:00"},
        {"ten seconds ahead is too close", winter(2026, 1, 15, 9, 59, 50), 3600, 0, 0, 0,
         "2026-01-15T11:00:00", "2026-01-15T11:00:00"},
        {"exactly thirty seconds ahead is kept", winter(2026, 1, 15, 9, 59, 30), 3600, 0, 0, 0,
         "2026-01-15T10:00:00", "2026-01-15T10:00:00"},
        {"thirty-one seconds ahead is kept", winter(2026, 1, 15, 9, 59, 29), 3600, 0, 0, 0,
         "2026-01-15T10:00:00", "2026-01-15T10:00:00"},
        {"twenty-nine seconds ahead is not", winter(2026, 1, 15, 9, 59, 31), 3600, 0, 0, 0,
         "2026-01-15T11:00:00", "2026-01-15T11:00:00"},
        {"the offset counts toward the margin", winter(2026, 1, 15, 10, 0, 10), 3600, 300, 0, 0,
         "2026-01-15T10:00:00", "2026-01-15T10:05:00"},
        {"an offset past the margin's edge", winter(2026, 1, 15, 10, 4, 31), 3600, 300, 0, 0,
         "2026-01-15T11:00:00", "2026-01-15T11:05:00"},
        {"the random part counts toward it too", winter(2026, 1, 15, 10, 0, 10), 3600, 0, 600, 32767,
         "2026-01-15T10:00:00", "2026-01-15T10:06:00"},
        {"a random part below a minute is none", winter(2026, 1, 15, 10, 0, 10), 3600, 0, 59, 32767,
         "2026-01-15T11:00:00", "2026-01-15T11:00:00"},
        {"a spread beyond the generator's range", winter(2026, 1, 15, 10, 0, 10), 3600, 0, 90000, 32767,
         "2026-01-15T10:00:00", "2026-01-15T19:06:00"},
        {"a day goes to local midnight", winter(2026, 1, 15, 10, 0, 10), 86400, 0, 0, 0,
         "2026-01-16T00:00:00", "2026-01-16T00:00:00"},
        {"a daily 02:00 job", winter(2026, 1, 15, 10, 0, 10), 86400, 7200, 0, 0, "2026-01-16T00:00:00",
         "2026-01-16T02:00:00"},
        {"a daily 02:00 job reset at 01:00", winter(2026, 1, 15, 1, 0, 0), 86400, 7200, 0, 0,
         "2026-01-15T00:00:00", "2026-01-15T02:00:00"},
        {"a week goes to Monday 00:00", winter(2026, 1, 15, 10, 0, 10), 604800, 0, 0, 0,
         "2026-01-19T00:00:00", "2026-01-19T00:00:00"},
        {"two weeks count from 1970 in local time", winter(2026, 1, 15, 10, 0, 10), 1209600, 0, 0, 0,
         "2026-01-29T00:00:00", "2026-01-29T00:00:00"},
        {"a period that does not divide a day", winter(2026, 1, 15, 10, 0, 10), 7 * 3600, 0, 0, 0,
         "2026-01-15T14:00:00", "2026-01-15T14:00:00"},
        {"no period: the current minute", winter(2026, 1, 15, 10, 0, 10), 0, 0, 0, 0, "2026-01-15T10:00:00",
         "2026-01-15T10:00:00"},
        {"no period, with offset and random part", winter(2026, 1, 15, 10, 7, 59), 0, 300, 600, 125,
         "2026-01-15T10:07:00", "2026-01-15T10:14:00"},
        {"a negative period counts as none", winter(2026, 1, 15, 10, 7, 59), -3600, 0, 0, 0,
         "2026-01-15T10:07:00", "2026-01-15T10:07:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setNow(c.now);
        // This source takes the place of the fixture's one until the end of the iteration, so
        // drawn() counts the draws of this case alone. It has to be installed before reset(),
        // which makes the draw.
        ScriptedRandom scripted({c.draw});
        Platform::ScopedRandomSource use(scripted);
        StubJob job;
        job.setPeriod(TimeSpan(c.period));
        job.setOffset(TimeSpan(c.offset));
        job.setSpread(TimeSpan(c.spread));
        job.reset();
        EXPECT_EQ(local(job.getBase()), c.base);
        EXPECT_EQ(local(job.getRunTime()), c.run);
        // The count depends on the spread being positive and not on the part it yields: a spread
        // of 59 still draws once although its part is zero. Testing several grid points doesn't
        // draw again either, so one computation uses one random part throughout.
        EXPECT_EQ(scripted.drawn(), c.spread > 0 ? 1u : 0u) << "one draw per computation with a spread";
    }
}

// The part is the draw modulo the spread, rounded down to a full minute. For spread 600, a draw of
// 32767 leaves 367 and gives 360, and 599 gives 540. With spread 90000 the draw is below the
// spread, so the modulo changes nothing and 32767 becomes 32760. Spreads below a minute and
// negative ones give zero.
TEST_F(JobSpecTest, TheRandomPartIsWholeMinutesBelowTheSpread) {
    const struct {
        std::int32_t spread;
        int draw;
        std::int32_t part;
    } cases[] = {
        {600, 0, 0},   {600, 59, 0},       {600, 60, 60},         {600, 599, 540},
        {600, 600, 0}, {600, 32767, 360},  {90000, 32767, 32760}, {90000, 32700, 32700},
        {1, 32767, 0}, {3600, 7199, 3540}, {-600, 32767, 0},
    };
    for (const auto& c : cases) {
        ScriptedRandom scripted({c.draw});
        Platform::ScopedRandomSource use(scripted);
        StubJob job;
        job.setSpread(TimeSpan(c.spread));
        job.computeNextRunTime(true);  // no period: the current minute plus the random part
        // No offset is set, so the distance from base to run time is the random part alone.
        EXPECT_EQ(job.getRunTime().getSeconds() - job.getBase().getSeconds(), c.part)
            << "spread " << c.spread << ", drawn " << c.draw;
    }
}

// With false, computeNextRunTime() moves on from the stored base rather than looking for a grid
// point around now. It adds one period in any case, then more until the run time satisfies the
// 30-second margin.
TEST_F(JobSpecTest, ARunMovesTheBaseAtLeastOnePeriod) {
    StubJob job;
    job.setPeriod(TimeSpan(86400));
    job.reset();
    ASSERT_EQ(local(job.getRunTime()), "2026-01-16T00:00:00");

    const struct {
        std::int64_t ranAt;
        const char* next;
    } runs[] = {
        {winter(2026, 1, 15, 23, 59, 0), "2026-01-17T00:00:00"},   // early: still one day on
        {winter(2026, 1, 17, 0, 0, 0), "2026-01-18T00:00:00"},     // on time
        {winter(2026, 1, 21, 13, 30, 0), "2026-01-22T00:00:00"},   // days late: whole days until ahead
        {winter(2026, 1, 22, 23, 59, 31), "2026-01-24T00:00:00"},  // one step leaves it 29 s ahead
    };
    // The rows build on one another, since the same job carries its base from row to row;
    // reordering them changes the expected values. The late row starts at the 18th and passes the
    // 19th, 20th and 21st to reach the 22nd. In the last row the 23rd is 29 s ahead, so a second
    // step leads to the 24th.
    for (const auto& r : runs) {
        setNow(r.ranAt);
        job.computeNextRunTime(false);
        EXPECT_EQ(local(job.getRunTime()), r.next);
        EXPECT_EQ(local(job.getBase()), r.next);
    }
}

TEST_F(JobSpecTest, AJobNeverResetStepsFromTheMinuteItWasBuiltIn) {
    // Must come before the job is built, because the constructor takes its base and run time from
    // the clock, with the seconds dropped.
    setNow(winter(2026, 1, 15, 10, 17, 42));
    StubJob job;
    EXPECT_EQ(local(job.getBase()), "2026-01-15T10:17:00");
    EXPECT_EQ(local(job.getRunTime()), "2026-01-15T10:17:00");
    job.setPeriod(TimeSpan(3600));
    job.lock();
    // Steps from the base 10:17 and not from the full hour, giving 11:17 where reset() would have
    // chosen 11:00. The later call at 15:40 keeps the same minute and stops at 16:17.
    job.computeNextRunTime(false);
    EXPECT_EQ(local(job.getRunTime()), "2026-01-15T11:17:00");
    setNow(winter(2026, 1, 15, 15, 40, 0));
    job.computeNextRunTime(false);
    EXPECT_EQ(local(job.getRunTime()), "2026-01-15T16:17:00");
}

// Checks the bounds of the result, not an exact time. From a now of about 1.77 billion seconds, an
// offset of minus 2 billion leads below zero; a period and an offset of 2 billion each add up to 4
// billion, more than a signed 32-bit value holds. The outcome must still lie between 0 and
// MAX_SECONDS.
TEST_F(JobSpecTest, ABaseFarBehindOrExtremeSpansStillEndTheComputation) {
    const struct {
        std::int32_t period, offset;
        std::int64_t now;
    } cases[] = {
        {60, 0, winter(2037, 12, 31, 0, 0, 0)},                   // decades of minutes behind
        {3600, -2000000000, winter(2026, 1, 15, 10, 0, 0)},       // the lead reaches before 1970
        {2000000000, 2000000000, winter(2026, 1, 15, 10, 0, 0)},  // beyond 2038
    };
    for (const auto& c : cases) {
        setNow(winter(2026, 1, 15, 10, 0, 0));
        StubJob job;
        job.setPeriod(TimeSpan(c.period));
        job.setOffset(TimeSpan(c.offset));
        // The clock moves after the job is built, so in the first row the base stays in January
        // 2026 while now is at the end of 2037.
        setNow(c.now);
        job.computeNextRunTime(false);
        const std::int64_t run = job.getRunTime().getSeconds();
        EXPECT_GE(run, 0);
        EXPECT_LE(run, DateTime::MAX_SECONDS);
    }
}

TEST_F(JobSpecTest, ALockedJobRefusesEveryChange) {
    // A new method that must respect the lock needs a row here; if it alters a setting not yet
    // read back below, it needs a check there as well.
    const std::vector<std::pair<const char*, std::function<void(JobSpec&)>>> changes = {
        {"setName", [](JobSpec& j) { j.setName("other"); }},
        {"setDescription", [](JobSpec& j) { j.setDescription("other"); }},
        {"setPeriod", [](JobSpec& j) { j.setPeriod(TimeSpan(60)); }},
        {"setOffset", [](JobSpec& j) { j.setOffset(TimeSpan(60)); }},
        {"setSpread", [](JobSpec& j) { j.setSpread(TimeSpan(60)); }},
        {"setTimeout", [](JobSpec& j) { j.setTimeout(TimeSpan(60)); }},
        {"setRetryDelay", [](JobSpec& j) { j.setRetryDelay(TimeSpan(60)); }},
        {"setMaxRetry", [](JobSpec& j) { j.setMaxRetry(9); }},
        {"setMaxConcurrent", [](JobSpec& j) { j.setMaxConcurrent(9); }},
        {"setRepetitive", [](JobSpec& j) { j.setRepetitive(false); }},
        {"setDieWithParent", [](JobSpec& j) { j.setDieWithParent(false); }},
        {"jumpStart", [](JobSpec& j) { j.jumpStart(); }},
        {"markJumpStarted", [](JobSpec& j) { j.markJumpStarted(); }},
        {"rearmJumpStart", [](JobSpec& j) { j.rearmJumpStart(); }},
        {"reset", [](JobSpec& j) { j.reset(); }},
        {"copySettings",
         [](JobSpec& j) {
             // The source is a new, unlocked job, so the refusal can come only from the lock of
             // the target.
             StubJob other;
             j.copySettings(other);
         }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        StubJob job;
        job.setName("job");
        job.setDescription("text");
        job.setPeriod(TimeSpan(3600));
        job.setOffset(TimeSpan(300));
        job.setSpread(TimeSpan(600));
        job.setTimeout(TimeSpan(120));
        job.setRetryDelay(TimeSpan(5));
        job.setMaxRetry(3);
        job.setMaxConcurrent(2);
        job.setRepetitive(true);
        job.setDieWithParent(true);
        // Puts the state at done, the one from which rearmJumpStart() has an effect. From the
        // initial state a rearm that slipped past the lock would leave no trace.
        job.markJumpStarted();
        job.lock();
        // A new job's run time is the current minute without the offset. A reset() that got
        // through would add at least the 300 s offset, so comparing with this value reveals it.
        const std::int32_t run = job.getRunTime().getSeconds();
        setNow(winter(2026, 1, 15, 12, 0, 0));
        try {
            change(job);
            // Reached when the change did not throw. The failure is non-fatal, so the checks below
            // still show whether the job was altered.
            ADD_FAILURE() << "no JobSpecException";
        } catch (const JobSpecException& e) {
            EXPECT_EQ(e.code(), JobSpecException::JS_LOCKED);
            // Has to be an ASSERT, since front() on an empty container is undefined behaviour.
            ASSERT_FALSE(e.locations().empty());
            EXPECT_EQ(e.locations().front().name, "JobSpec.");
        }
        EXPECT_EQ(job.getName(), "job");
        EXPECT_EQ(job.getDescription(), "text");
        EXPECT_EQ(job.getPeriod().getSeconds(), 3600);
        EXPECT_EQ(job.getOffset().getSeconds(), 300);
        EXPECT_EQ(job.getSpread().getSeconds(), 600);
        EXPECT_EQ(job.getTimeout().getSeconds(), 120);
        EXPECT_EQ(job.getRetryDelay().getSeconds(), 5);
        // No attempt has been used up, so the retries left equal the maximum set above.
        EXPECT_EQ(job.getRetriesLeft(), 3);
        EXPECT_EQ(job.getMaxConcurrent(), 2);
        EXPECT_TRUE(job.isRepetitive());
        EXPECT_TRUE(job.isDieWithParent());
        EXPECT_EQ(job.getJumpStartState(), JobSpec::JUMP_START_DONE);
        EXPECT_EQ(job.getRunTime().getSeconds(), run);
        EXPECT_TRUE(job.isLocked());
    }
}

// The lock covers configuration, not the work of scheduling: the operation label, the next run
// time and the removal mark can still change. The run time steps from 10:00, the minute the job
// was built in, to 11:00.
TEST_F(JobSpecTest, ALockedJobIsStillScheduled) {
    StubJob job;
    job.setPeriod(TimeSpan(3600));
    job.setOperation("before");
    job.lock();
    job.setOperation("ping");  // a label the configuration writes directly
    EXPECT_EQ(job.getOperation(), "ping");
    job.computeNextRunTime(false);
    EXPECT_EQ(local(job.getRunTime()), "2026-01-15T11:00:00");
    job.markForRemoval();
    EXPECT_TRUE(job.isMarkedForRemoval());
}

// Follows the state from none to pending with jumpStart(), to done with markJumpStarted() and back
// to none with rearmJumpStart(). A call that doesn't fit the current state is ignored without an
// exception, as long as the job is not locked.
TEST_F(JobSpecTest, JumpStartRunsOnceUntilRearmed) {
    StubJob job;
    job.setPeriod(TimeSpan(3600));
    job.reset();
    EXPECT_EQ(local(job.getRunTime()), "2026-01-15T11:00:00");

    setNow(winter(2026, 1, 15, 10, 20, 33));
    job.jumpStart();
    EXPECT_EQ(job.getJumpStartState(), JobSpec::JUMP_START_PENDING);
    // A jump start takes the exact second, unlike a computed run time without a period, which is
    // cut to the minute.
    EXPECT_EQ(local(job.getRunTime()), "2026-01-15T10:20:33") << "due now";

    setNow(winter(2026, 1, 15, 10, 25, 0));
    job.jumpStart();
    EXPECT_EQ(local(job.getRunTime()), "2026-01-15T10:20:33") << "a second jump start does nothing";
    job.reset();
    EXPECT_EQ(local(job.getRunTime()), "2026-01-15T10:20:33") << "a pending jump start keeps its time";
    // With a jump start pending, the base after reset() is the grid point already begun, not
    // 11:00. One step of a period from here therefore leads to 11:00; from a base of 11:00 it
    // would skip that hour.
    EXPECT_EQ(local(job.getBase()), "2026-01-15T10:00:00");
    job.rearmJumpStart();
    EXPECT_EQ(job.getJumpStartState(), JobSpec::JUMP_START_PENDING) << "only a done jump start is rearmed";

    job.markJumpStarted();
    EXPECT_EQ(job.getJumpStartState(), JobSpec::JUMP_START_DONE);
    job.jumpStart();
    EXPECT_EQ(job.getJumpStartState(), JobSpec::JUMP_START_DONE);
    // Once the jump start is done, reset() sets the run time from the grid again. The jumpStart()
    // just before had no effect, or the time would be 10:25.
    job.reset();
    EXPECT_EQ(local(job.getRunTime()), "2026-01-15T11:00:00");
    job.rearmJumpStart();
    EXPECT_EQ(job.getJumpStartState(), JobSpec::JUMP_START_NONE);
    job.jumpStart();
    EXPECT_EQ(local(job.getRunTime()), "2026-01-15T10:25:00");
}

TEST_F(JobSpecTest, CopySettingsTakesTheSettingsAndTheStartedFlagOnly) {
    StubJob old(1);
    old.setName("collector");
    old.setDescription("collects");
    old.setPeriod(TimeSpan(7200));
    old.setOffset(TimeSpan(60));
    old.setSpread(TimeSpan(120));
    old.setTimeout(TimeSpan(30));
    old.setRetryDelay(TimeSpan(7));
    old.setMaxRetry(-1);
    old.setMaxConcurrent(4);
    old.setRepetitive(false);
    old.setDieWithParent(true);
    old.setOperation("ProgMeter");
    // Leaves the state pending with a run time of its own, so the checks on the copy can tell that
    // neither is carried over. The removal mark and the lock below serve the same end, and the
    // lock also shows that a locked job can be copied from.
    old.jumpStart();
    old.markForRemoval();
    old.lock();
    // Started the way a thread job starts: the flag is the job's own.
    struct Starter : StubJob {
        // The flag is reachable from a derived class, so this local type sets it directly without
        // running anything.
        void markStarted() { started = true; }
    };
    Starter started;
    started.copySettings(old);
    // The source has not started, so its flag arrives as false. The copy does bring the
    // non-repetitive setting along, which the successor check at the end relies on.
    EXPECT_FALSE(started.isStarted());
    started.markStarted();

    // An hour later than the source was built, so the new job's own run time of 11:00 differs from
    // the source's and a copied time would show.
    setNow(winter(2026, 1, 15, 11, 0, 0));
    StubJob fresh(3);
    const std::int32_t run = fresh.getRunTime().getSeconds();
    fresh.copySettings(old);
    EXPECT_EQ(fresh.getName(), "collector");
    EXPECT_EQ(fresh.getDescription(), "collects");
    EXPECT_EQ(fresh.getPeriod().getSeconds(), 7200);
    EXPECT_EQ(fresh.getOffset().getSeconds(), 60);
    EXPECT_EQ(fresh.getSpread().getSeconds(), 120);
    EXPECT_EQ(fresh.getTimeout().getSeconds(), 30);
    EXPECT_EQ(fresh.getRetryDelay().getSeconds(), 7);
    EXPECT_EQ(fresh.getRetriesLeft(), -1);
    EXPECT_EQ(fresh.getMaxConcurrent(), 4);
    EXPECT_FALSE(fresh.isRepetitive());
    EXPECT_TRUE(fresh.isDieWithParent());
    EXPECT_EQ(fresh.getOperation(), "ProgMeter");
    // Not carried: times, lock, kind, jump-start state, removal mark.
    EXPECT_EQ(fresh.getRunTime().getSeconds(), run);
    EXPECT_FALSE(fresh.isLocked());
    EXPECT_EQ(fresh.getKind(), 3);
    EXPECT_EQ(fresh.getJumpStartState(), JobSpec::JUMP_START_NONE);
    EXPECT_FALSE(fresh.isMarkedForRemoval());
    EXPECT_FALSE(fresh.isStarted());

    // Copies from a job that is both non-repetitive and started. The flag has to survive such a
    // replacement, because it records that the one run has already taken place.
    StubJob successor;
    successor.copySettings(started);
    EXPECT_TRUE(successor.isStarted()) << "a non-repetitive job that ran stays started";
}

// Two separate jobs with the same run time compare as equal, so the result says nothing about
// identity. An offset of one second moves b to 11:00:01 and is enough to order them.
TEST_F(JobSpecTest, CompareOrdersByTheRunTimeSecond) {
    StubJob a, b;
    a.setPeriod(TimeSpan(3600));
    b.setPeriod(TimeSpan(3600));
    a.reset();
    b.reset();
    EXPECT_EQ(a.compare(b), 0);
    EXPECT_EQ(a.compare(a), 0);
    b.setOffset(TimeSpan(1));
    b.reset();
    EXPECT_EQ(a.compare(b), -1);
    EXPECT_EQ(b.compare(a), 1);
}

// applyLastRunTime() takes the later of the computed run time and the last run plus one period. A
// last run at 10:00 gives 11:00, which replaces 10:30; one at 09:00 gives 10:00, which is earlier
// and changes nothing. A recorded time after now is ignored, while one equal to now still counts,
// so 10:20:00 leads to 11:20:00.
TEST_F(JobSpecTest, TheLastRunInTheRegistryOnlyEverDelaysTheNextOne) {
    VexaroTest::TestDir dir;
    dir.isolateEnvironment();
    const struct {
        const char* what;
        std::int64_t last;  // 0: no value
        bool asText;        // the value has the wrong type
        bool jumpStart;
        const char* run;
    } cases[] = {
        {"last run 10:00, computed 10:30: one period after the last run", winter(2026, 1, 15, 10, 0, 0),
         false, false, "2026-01-15T11:00:00"},
        {"last run 09:00, computed 10:30: unchanged", winter(2026, 1, 15, 9, 0, 0), false, false,
         "2026-01-15T10:30:00"},
        {"a jump start pending keeps its time", winter(2026, 1, 15, 10, 0, 0), false, true,
         "2026-01-15T10:20:00"},
        {"no value: unchanged", 0, false, false, "2026-01-15T10:30:00"},
        {"a value of another type: unchanged", winter(2026, 1, 15, 10, 0, 0), true, false,
         "2026-01-15T10:30:00"},
        {"a run recorded in the future (clock set back) is ignored", winter(2026, 1, 16, 10, 0, 0), false,
         false, "2026-01-15T10:30:00"},
        {"a run recorded this second counts", winter(2026, 1, 15, 10, 20, 0), false, false,
         "2026-01-15T11:20:00"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setNow(winter(2026, 1, 15, 10, 20, 0));
        // The value is stored under the job's name followed by RunTime. A different name per row
        // keeps a value written for an earlier row from being found in the row without one.
        const std::string name = "job" + std::to_string(++n);
        if (c.last != 0 && c.asText) {
            // Stores the same number as text, so the type is the sole reason for ignoring it: read
            // as a number it would delay the run to 11:00.
            ASSERT_EQ(SystemInfo::setString(name + "RunTime", std::to_string(c.last)), 0);
        } else if (c.last != 0) {
            ASSERT_EQ(SystemInfo::setDword(name + "RunTime", static_cast<unsigned long>(c.last)), 0);
        }
        StubJob job;
        job.setName(name);
        job.setPeriod(TimeSpan(3600));
        job.setOffset(TimeSpan(1800));
        // At 10:20 the base 10:00 plus the 1800 s offset gives 10:30, ten minutes ahead and thus
        // outside the margin.
        job.reset();
        // Comes after reset() and replaces the computed time with now, 10:20:00, which is why the
        // check for 10:30 is left out in this row.
        if (c.jumpStart) job.jumpStart();
        if (!c.jumpStart) {
            ASSERT_EQ(local(job.getRunTime()), "2026-01-15T10:30:00");
        }
        const std::string base = local(job.getBase());
        // Locked first to show that applying the last run is part of scheduling and not a refused
        // change.
        job.lock();
        job.applyLastRunTime();
        EXPECT_EQ(local(job.getRunTime()), c.run);
        // The delay affects this one run time. Later steps still start from the unchanged base, so
        // the job returns to its grid.
        EXPECT_EQ(local(job.getBase()), base) << "the base stays";
    }
}

}  // namespace
