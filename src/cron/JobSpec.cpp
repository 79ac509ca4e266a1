/*
 * Holds a job's settings and works out when it is next due: a base instant, plus the offset, plus
 * a random part of the spread. State is read and changed under the one guard from
 * JobStoreGuard::instance(), and methods holding it call others that take it again, so it must
 * allow nested locking by the same thread. Once lock() has run, methods that call checkUnlocked
 * throw, while the scheduling ones still move the run time. A pending jump start takes precedence
 * over the computed schedule until markJumpStarted.
 */
#include "cron/JobSpec.h"

#include "common/JobSpecException.h"
#include "common/SystemInfo.h"
#include "cron/JobStoreGuard.h"
#include "platform/Random.h"

namespace Vexaro {

namespace {

// Rounds towards minus infinity, where plain division truncates towards zero: -90 / 60 gives -1
// with a remainder of -30, so the result becomes -2.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

DateTime instant(std::int64_t seconds) {
    return DateTime(static_cast<std::time_t>(DateTime::clampInstant(seconds)));
}

}  // namespace

JobSpec::JobSpec() {
    JobStoreLock hold(JobStoreGuard::instance());
    computeNextRunTime(true);
}

JobSpec::~JobSpec() = default;

// Callers already hold the guard, so the flag cannot change between this check and their write.
// They pass their own file and line for the exception to carry.
void JobSpec::checkUnlocked(const char* file, int line) const {
    if (locked) throw JobSpecException(JobSpecException::JS_LOCKED, "", file, line);
}

// Returns a copy made while the guard is still held, so the caller's value is unaffected by later
// setters.
#define VEXARO_GUARDED_GETTER(type, getter, field)    \
    type JobSpec::getter() const {                    \
        JobStoreLock hold(JobStoreGuard::instance()); \
        return field;                                 \
    }

VEXARO_GUARDED_GETTER(std::string, getName, name)
VEXARO_GUARDED_GETTER(std::string, getDescription, description)
VEXARO_GUARDED_GETTER(std::string, getOperation, operation)
VEXARO_GUARDED_GETTER(TimeSpan, getPeriod, period)
VEXARO_GUARDED_GETTER(TimeSpan, getOffset, offset)
VEXARO_GUARDED_GETTER(TimeSpan, getSpread, spread)
VEXARO_GUARDED_GETTER(TimeSpan, getTimeout, timeout)
VEXARO_GUARDED_GETTER(TimeSpan, getRetryDelay, retryDelay)
VEXARO_GUARDED_GETTER(DateTime, getRunTime, runTime)
VEXARO_GUARDED_GETTER(DateTime, getBase, base)
VEXARO_GUARDED_GETTER(std::int32_t, getKind, kind)
VEXARO_GUARDED_GETTER(std::int32_t, getRetriesLeft, retriesLeft)
VEXARO_GUARDED_GETTER(std::int32_t, getMaxConcurrent, maxConcurrent)
VEXARO_GUARDED_GETTER(std::int32_t, getJumpStartState, jumpStartState)
VEXARO_GUARDED_GETTER(bool, isLocked, locked)
VEXARO_GUARDED_GETTER(bool, isRepetitive, repetitive)
VEXARO_GUARDED_GETTER(bool, isDieWithParent, dieWithParent)

#undef VEXARO_GUARDED_GETTER

#define VEXARO_LOCKED_SETTER(type, setter, field)     \
    void JobSpec::setter(type value) {                \
        JobStoreLock hold(JobStoreGuard::instance()); \
        checkUnlocked(__FILE__, __LINE__);            \
        field = value;                                \
    }

VEXARO_LOCKED_SETTER(const std::string&, setName, name)
VEXARO_LOCKED_SETTER(const std::string&, setDescription, description)
VEXARO_LOCKED_SETTER(const TimeSpan&, setPeriod, period)
VEXARO_LOCKED_SETTER(const TimeSpan&, setOffset, offset)
VEXARO_LOCKED_SETTER(const TimeSpan&, setSpread, spread)
VEXARO_LOCKED_SETTER(const TimeSpan&, setTimeout, timeout)
VEXARO_LOCKED_SETTER(const TimeSpan&, setRetryDelay, retryDelay)
VEXARO_LOCKED_SETTER(std::int32_t, setMaxRetry, retriesLeft)
VEXARO_LOCKED_SETTER(std::int32_t, setMaxConcurrent, maxConcurrent)
VEXARO_LOCKED_SETTER(bool, setRepetitive, repetitive)
VEXARO_LOCKED_SETTER(bool, setDieWithParent, dieWithParent)

#undef VEXARO_LOCKED_SETTER

void JobSpec::setOperation(const std::string& value) {
    // Skips checkUnlocked, unlike the setters above, so the operation can still change after
    // lock().
    JobStoreLock hold(JobStoreGuard::instance());
    operation = value;
}

void JobSpec::jumpStart() {
    JobStoreLock hold(JobStoreGuard::instance());
    checkUnlocked(__FILE__, __LINE__);
    // A repeated call does nothing while a jump start is pending or done; rearmJumpStart must
    // first return a done one to none.
    if (jumpStartState == JUMP_START_NONE) {
        runTime = DateTime();
        jumpStartState = JUMP_START_PENDING;
    }
}

void JobSpec::markJumpStarted() {
    JobStoreLock hold(JobStoreGuard::instance());
    checkUnlocked(__FILE__, __LINE__);
    jumpStartState = JUMP_START_DONE;
}

void JobSpec::rearmJumpStart() {
    JobStoreLock hold(JobStoreGuard::instance());
    checkUnlocked(__FILE__, __LINE__);
    if (jumpStartState == JUMP_START_DONE) jumpStartState = JUMP_START_NONE;
}

// Leaves the base, run time, jump start state and lock flag alone, so a copied period or offset
// affects the run time only at the next computation.
void JobSpec::copySettings(const JobSpec& other) {
    JobStoreLock hold(JobStoreGuard::instance());
    checkUnlocked(__FILE__, __LINE__);
    if (&other == this) return;
    name = other.name;
    description = other.description;
    period = other.period;
    offset = other.offset;
    spread = other.spread;
    timeout = other.timeout;
    retryDelay = other.retryDelay;
    retriesLeft = other.retriesLeft;
    maxConcurrent = other.maxConcurrent;
    repetitive = other.repetitive;
    started.store(other.started.load());
    dieWithParent = other.dieWithParent;
    operation = other.operation;
}

void JobSpec::lock() {
    JobStoreLock hold(JobStoreGuard::instance());
    locked = true;
}

void JobSpec::reset() {
    JobStoreLock hold(JobStoreGuard::instance());
    checkUnlocked(__FILE__, __LINE__);
    base = DateTime();
    base.roundDown(period);
    // A pending jump start has set the run time to the moment it was asked for, and computing here
    // would overwrite that.
    if (jumpStartState != JUMP_START_PENDING) computeNextRunTime(true);
}

void JobSpec::computeNextRunTime(bool keepBase) {
    JobStoreLock hold(JobStoreGuard::instance());
    std::int64_t r = 0;
    const std::int64_t s = spread.getSeconds();
    // Cuts the random part to whole minutes: with a spread of 300, a draw of 599 leaves 299 and
    // then 240. A spread under 60 adds nothing.
    if (s > 0) r = Platform::randomNumber() % s / 60 * 60;
    const std::int64_t now = DateTime().getSeconds();
    const std::int64_t p = period.getSeconds();
    const std::int64_t o = offset.getSeconds();
    std::int64_t b = base.getSeconds();
    if (p > 0) {
        // With period 3600, no offset or spread, base 0 and now 3580, the shortfall is 3610, which
        // rounds up to two periods. The run lands at 7200, because 3600 would be only 20 s ahead.
        const std::int64_t lead = o + r - 30;
        // Steps past the current period even if its run time is still ahead, so that period is not
        // scheduled twice.
        if (!keepBase) b += p;
        // Whole periods until the run lies at least 30 s ahead, in one step:
        // a base left far behind (a job never reset, a clock set forward) must
        // not cost a loop per period.
        if (b + lead < now) b += (now - (b + lead) + p - 1) / p * p;
    } else {
        // Without a period the base is the current minute and keepBase has no effect. At 125 with
        // no offset or spread the run time is 120, so the job is due at once.
        b = floorDiv(now, 60) * 60;
    }
    base = instant(b);
    runTime = instant(b + o + r);
}

void JobSpec::applyLastRunTime() {
    // The registry is read without the guard; only the result is applied under it.
    const std::string valueName = getName() + "RunTime";
    unsigned long recorded = 0;
    if (SystemInfo::getDword(valueName, recorded) != 0) return;
    JobStoreLock hold(JobStoreGuard::instance());
    // Checked only after the registry read, since a jump start may have been requested meanwhile
    // and must not be delayed.
    if (jumpStartState == JUMP_START_PENDING) return;
    const std::int64_t last = static_cast<std::int64_t>(recorded);
    // A run recorded in the future means the clock was set back: it tells
    // nothing about when the job last ran and must not hold it back.
    if (last > DateTime().getSeconds()) return;
    const std::int64_t next = last + period.getSeconds();
    // Only ever postpones: with a last run at 1000 and a period of 3600, a run time of 4000
    // becomes 4600, while 5000 stays.
    if (next > runTime.getSeconds()) runTime = instant(next);
}

void JobSpec::scheduleAnew() {
    {
        JobStoreLock hold(JobStoreGuard::instance());
        const DateTime now;
        // A job already due keeps its run time; recomputing would push the waiting run into the
        // future.
        if (!(now < runTime)) return;
        if (jumpStartState == JUMP_START_PENDING) {
            runTime = now;
            return;
        }
        base = now;
        base.roundDown(period);
        computeNextRunTime(true);
    }
    // Called after the block has released the guard, so the registry read does not hold up other
    // threads.
    applyLastRunTime();
}

int JobSpec::compare(const JobSpec& other) const {
    JobStoreLock hold(JobStoreGuard::instance());
    return compareHeld(other);
}

// Expects the caller to hold the guard. Only run times are compared, so 0 means due at the same
// second, not the same job.
int JobSpec::compareHeld(const JobSpec& other) const {
    const std::int32_t mine = runTime.getSeconds();
    const std::int32_t theirs = other.runTime.getSeconds();
    return mine < theirs ? -1 : (mine > theirs ? 1 : 0);
}

}  // namespace Vexaro
