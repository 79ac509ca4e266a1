#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "common/DateTime.h"
#include "common/TimeSpan.h"
#include "cron/EndedInstance.h"
#include "cron/KilledInstance.h"

namespace Vexaro {

class Cron;

// One scheduled job: what it runs, its timing and limits, and two instants:
// the base, a point on the job's period grid, and the next run time derived
// from it. Built unlocked, filled in, then locked; the setters refuse a locked
// job while the scheduling operations keep working on it.
//
// Every operation takes the scheduler's guard (JobStoreGuard), so a job may be
// read by listings on one thread while the main loop reschedules it on another.
// The removal mark and the started flag are also read without the guard.
class JobSpec {
  public:
    static constexpr int JUMP_START_NONE = 0;
    static constexpr int JUMP_START_PENDING = 1;
    static constexpr int JUMP_START_DONE = 2;

    // Defaults, then the run time computed with keepBase true: the current
    // minute.
    JobSpec();
    JobSpec(const JobSpec&) = delete;
    JobSpec& operator=(const JobSpec&) = delete;
    virtual ~JobSpec();

    // Starts an instance now and moves the job to its next grid point: 0
    // started, 1 non-repetitive and started before, 2 at the instance limit.
    virtual std::int32_t run() = 0;
    // The same without rescheduling.
    virtual std::int32_t start() = 0;
    // Stops every instance (grace of waitMs each); one record per instance.
    virtual std::list<KilledInstance> kill(std::uint32_t waitMs) = 0;
    // Kills instances past their deadline; a failed ended one moves the run
    // time by the retry delay while retries are left.
    virtual void checkTimeouts() = 0;
    // Moves every ended instance into `ended`; the number moved.
    virtual std::int32_t collectFinished(std::list<EndedInstance>& ended) = 0;
    virtual bool hasInstances() = 0;
    virtual std::int32_t countRunning() = 0;
    // Takes over the other job's instances.
    virtual void takeInstances(JobSpec& other) = 0;

    std::string getName() const;
    std::string getDescription() const;
    std::string getOperation() const;
    TimeSpan getPeriod() const;
    TimeSpan getOffset() const;
    TimeSpan getSpread() const;
    TimeSpan getTimeout() const;
    TimeSpan getRetryDelay() const;
    DateTime getRunTime() const;
    DateTime getBase() const;
    std::int32_t getKind() const;
    std::int32_t getRetriesLeft() const;
    std::int32_t getMaxConcurrent() const;
    std::int32_t getJumpStartState() const;
    bool isLocked() const;
    bool isRepetitive() const;
    bool isDieWithParent() const;
    bool isStarted() const { return started.load(); }
    bool isRunning() { return countRunning() > 0; }

    // Each throws JobSpecException JS_LOCKED on a locked job and changes nothing.
    void setName(const std::string& value);
    void setDescription(const std::string& value);
    void setPeriod(const TimeSpan& value);
    void setOffset(const TimeSpan& value);
    void setSpread(const TimeSpan& value);
    void setTimeout(const TimeSpan& value);
    void setRetryDelay(const TimeSpan& value);
    void setMaxRetry(std::int32_t value);
    void setMaxConcurrent(std::int32_t value);
    void setRepetitive(bool value);
    void setDieWithParent(bool value);

    // The label of what the job runs, written by the job configuration; no
    // lock check.
    void setOperation(const std::string& value);

    // Jump start: state 0 -> 1 with the run time now; any -> 2; 2 -> 0.
    // JS_LOCKED on a locked job.
    void jumpStart();
    void markJumpStarted();
    void rearmJumpStart();

    // Takes the other job's settings (JS_LOCKED on a locked job): name,
    // description, the spans, retries, limit, flags and operation; not the
    // times, the lock, the kind, the jump-start state or the removal mark.
    void copySettings(const JobSpec& other);
    void lock();
    // Puts the base on the period grid in local time and computes the next
    // run time from it (unless a jump start is pending). JS_LOCKED when locked.
    void reset();
    // The next run time: with a period, the first grid point (after one step
    // when keepBase is false) at least 30 s ahead, plus offset and random
    // part; without one, the current minute plus offset and random part.
    void computeNextRunTime(bool keepBase);
    // Moves the run time to the last run recorded in the registry plus the
    // period when that is later (not for a pending jump start, and not for a
    // recorded run in the future).
    void applyLastRunTime();
    // After the wall clock was set back: the next run computed anew from the
    // new time, as a reconfiguration does (reset, then the last run), so the
    // job waits no longer than its period plus its spread. A job due already
    // keeps its run time; a pending jump start is due now. No lock check.
    void scheduleAnew();

    // -1, 0 or 1 as this job's run time is earlier than, in the same second
    // as, or later than the other's.
    int compare(const JobSpec& other) const;
    // The same for a caller that holds the guard already: the store's sorts
    // compare often enough for the guard's cost to dominate.
    int compareHeld(const JobSpec& other) const;

    // Set by the hello job function; the main loop removes the job when it
    // next comes due.
    void markForRemoval() { markedForRemoval.store(true); }
    bool isMarkedForRemoval() const { return markedForRemoval.load(); }

  protected:
    // JS_LOCKED with the caller's location when the job is locked.
    void checkUnlocked(const char* file, int line) const;

    // Scheduling fields; every access holds the guard.
    DateTime base;
    DateTime runTime;
    bool locked = false;
    std::int32_t retriesLeft = 0;
    std::int32_t kind = 0;
    std::string operation = "-NONE-";
    std::string name = "Untitled";
    std::string description;
    TimeSpan period;
    TimeSpan offset;
    TimeSpan spread;
    TimeSpan timeout;
    std::int32_t jumpStartState = JUMP_START_NONE;
    TimeSpan retryDelay;
    std::int32_t maxConcurrent = 0;
    bool repetitive = false;
    std::atomic<bool> started{false};
    bool dieWithParent = false;
    std::atomic<bool> markedForRemoval{false};

  private:
    // The job configuration, the hello reschedule and the special admission
    // write the lock, the run time and the repetitive flag directly.
    friend class Cron;
};

}  // namespace Vexaro
