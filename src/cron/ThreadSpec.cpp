/*
 * Starts job threads, keeps a handle to each, and later times out, kills or reaps them. start()
 * lists a new instance, run() adds the move to the next run time, checkTimeouts() removes overdue
 * instances and collectFinished() turns ended ones into records. The instance list is touched
 * under the store guard, which is recursive, so run() can hold it while calling start(). Waits for
 * a dying thread happen with the guard given up and on copied handles, because the list may change
 * meanwhile.
 */
#include "cron/ThreadSpec.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "common/JobException.h"
#include "common/JobInstance.h"
#include "common/JobSpecException.h"
#include "cron/JobStoreGuard.h"
#include "platform/Clock.h"

namespace Vexaro {

namespace {

JobStoreGuard& guard() { return JobStoreGuard::instance(); }

}  // namespace

ThreadSpec::ThreadSpec() { kind = KIND; }

ThreadSpec::ThreadSpec(ThreadRoutine function, void* arg) : threadFunction(function), argument(arg) {
    kind = KIND;
}

ThreadSpec::~ThreadSpec() = default;

// A thread that was not started counts as ended too, so it can be reaped like the others.
bool ThreadSpec::ended(int status) {
    return status == JobInstance::JI_FINISHED || status == JobInstance::JI_KILLED ||
           status == JobInstance::JI_STOPPED || status == JobInstance::JI_NOT_STARTED;
}

void ThreadSpec::setArgument(void* value) {
    JobStoreLock hold(guard());
    argument = value;
}

void* ThreadSpec::getArgument() const {
    JobStoreLock hold(guard());
    return argument;
}

ThreadRoutine ThreadSpec::getFunction() const {
    JobStoreLock hold(guard());
    return threadFunction;
}

std::list<ThreadSpec::Instance> ThreadSpec::getInstances() const {
    JobStoreLock hold(guard());
    return instances;
}

std::int32_t ThreadSpec::start() {
    Instance unused;  // an instance not kept goes after the guard
    JobStoreLock hold(guard());
    if (!locked) throw JobSpecException(JobSpecException::JS_NOT_LOCKED);
    if (!repetitive && started.load()) return RUN_ALREADY_STARTED;
    Instance instance;
    try {
        instance = Instance(new ThreadInstance(threadFunction, argument));
    } catch (const std::bad_alloc&) {
    }
    if (instance.isNull()) throw JobSpecException(JobSpecException::JS_UNABLE_TO_ALLOCATE);
    // Ended instances not yet reaped count toward the limit as well.
    if (maxConcurrent != 0 &&
        static_cast<std::uint32_t>(instances.size()) >= static_cast<std::uint32_t>(maxConcurrent)) {
        // Zero means no limit; with a limit of 2, two listed instances refuse a third. The
        // unsigned comparison turns a limit of -1 into 4294967295, in effect none.
        unused = instance;
        return RUN_AT_LIMIT;
    }
    try {
        // The instance is listed only after this succeeds. A failed start leaves nothing in the
        // list and does not set the started flag, so a non-repetitive job can be tried again.
        instance->execute();
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        unused = instance;
        throw;
    }
    started = true;
    if (timeout.getSeconds() > 0) {
        instance->setDeadline(DateTime() + timeout);
        instance->setDeadlineSet(true);
    }
    instances.push_back(instance);
    return RUN_STARTED;
}

std::int32_t ThreadSpec::run() {
    JobStoreLock hold(guard());
    std::int32_t result;
    try {
        result = start();
    } catch (JobException& e) {
        // A failed start still moves the run time on; otherwise the job would stay due.
        computeNextRunTime(false);
        e.addLocation(__FILE__, __LINE__);
        throw;
    } catch (JobSpecException& e) {
        computeNextRunTime(false);
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
    // Results 1 and 2 leave a pending jump start pending, since no instance came of it.
    if (result == RUN_STARTED && jumpStartState == JUMP_START_PENDING) jumpStartState = JUMP_START_DONE;
    computeNextRunTime(false);
    return result;
}

std::list<KilledInstance> ThreadSpec::kill(std::uint32_t waitMs) {
    return killTogether({this}, waitMs).front();
}

std::vector<std::list<KilledInstance>> ThreadSpec::killTogether(const std::vector<ThreadSpec*>& jobs,
                                                                std::uint32_t waitMs) {
    std::vector<std::list<Instance>> victims(jobs.size());
    std::vector<std::string> names(jobs.size());
    {
        // One hold over all the jobs, so that lists and names show the same moment.
        JobStoreLock hold(guard());
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            victims[j] = jobs[j]->instances;
            names[j] = jobs[j]->name;
        }
    }
    // Raw pointers are enough here: victims holds a handle to each thread, even if the jobs' lists
    // are reaped during the wait.
    std::vector<ThreadInstance*> threads;
    for (const auto& list : victims) {
        for (const Instance& instance : list) threads.push_back(instance.get());
    }
    std::vector<std::list<KilledInstance>> killed(jobs.size());
    // The instances stay listed; the next reaping collects them.
    JobStoreGuard::Release unguarded(guard());
    const std::vector<int> results =
        ThreadInstance::killTogether(threads, false, KILL_EXIT_CODE, waitMs, KILLED_END_WAIT_MS);
    // The results are read as one flat list in the order of threads: with jobs of 2 and 1
    // instances, entries 0 and 1 go to the first job and entry 2 to the second. A job without
    // instances gets an empty list.
    std::size_t at = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        for (const Instance& instance : victims[j]) {
            KilledInstance record;
            record.name = names[j];
            record.result = results[at++];
            record.status = instance->status();
            killed[j].push_back(record);
        }
    }
    return killed;
}

void ThreadSpec::checkTimeouts() {
    std::list<Instance> snapshot;
    std::vector<Instance> released;  // both let go after the guard
    JobStoreLock hold(guard());
    if (instances.empty()) return;
    // Deadlines are measured on the monotonic clock: a wall clock set
    // forward must not time out instances that did not run long.
    const std::int64_t now = Platform::currentClock().monotonicMillis();
    snapshot = instances;
    for (const Instance& instance : snapshot) {
        // A kill's wait below lets others reap or take over instances.
        auto listed = std::find_if(instances.begin(), instances.end(),
                                   [&](const Instance& i) { return i.get() == instance.get(); });
        if (listed == instances.end()) continue;
        if (ended(instance->status())) {
            std::uint32_t code = 0;
            instance->exitCode(code);
            // With a delay of 60 s and 2 retries left, exit code 1 puts the run time 60 s later
            // and leaves 1 retry. The instance stays listed for collectFinished().
            if (code != 0 && retryDelay.getSeconds() > 0 && static_cast<std::uint32_t>(retriesLeft) != 0) {
                runTime += retryDelay;
                --retriesLeft;
            }
            continue;
        }
        if (!instance->deadlinePassed(now)) continue;
        try {
            // The release ends with the try block, so the guard is held again both in the handler
            // and for the search below.
            JobStoreGuard::Release unguarded(guard());
            instance->kill(false, KILL_EXIT_CODE, TIMEOUT_GRACE_MS);
        } catch (JobException& e) {
            e.addLocation(__FILE__, __LINE__);
            throw;
        }
        // The position found before the kill may no longer be valid, so it is looked up anew. An
        // overdue instance erased here does not reach collectFinished() and leaves no ended
        // record.
        listed = std::find_if(instances.begin(), instances.end(),
                              [&](const Instance& i) { return i.get() == instance.get(); });
        if (listed != instances.end()) {
            released.push_back(*listed);
            instances.erase(listed);
        }
    }
}

std::int32_t ThreadSpec::collectFinished(std::list<EndedInstance>& endedInstances) {
    std::vector<Instance> released;  // let go after the guard
    JobStoreLock hold(guard());
    std::int32_t count = 0;
    for (auto i = instances.begin(); i != instances.end();) {
        if (!ended((*i)->status())) {
            ++i;
            continue;
        }
        EndedInstance record;
        record.status = (*i)->status();
        std::uint32_t code = 0;
        // An exit code counts only when the call reports that it delivered one; otherwise the
        // record shows 0.
        if ((*i)->exitCode(code) != JobInstance::JI_EXIT_CODE) code = 0;
        record.exitCode = code;
        endedInstances.push_back(record);
        // This handle outlives the guard, so the erase below does not drop the last one while the
        // guard is held.
        released.push_back(*i);
        i = instances.erase(i);
        ++count;
    }
    return count;
}

bool ThreadSpec::hasInstances() {
    JobStoreLock hold(guard());
    return !instances.empty();
}

std::int32_t ThreadSpec::countRunning() {
    JobStoreLock hold(guard());
    return static_cast<std::int32_t>(std::count_if(instances.begin(), instances.end(), [](const Instance& i) {
        return i->status() == JobInstance::JI_RUNNING;
    }));
}

void ThreadSpec::takeInstances(JobSpec& other) {
    JobStoreLock hold(guard());
    auto* from = dynamic_cast<ThreadSpec*>(&other);
    if (from == nullptr || other.getKind() != KIND) {
        throw JobSpecException(JobSpecException::JS_WRONG_TYPE, "", __FILE__, __LINE__);
    }
    // Splicing a list into itself is undefined, so a job given itself is left as it is.
    if (from == this) return;
    // The nodes move without copying handles: [a, b] taking [c] becomes [c, a, b], and the other
    // list is empty.
    instances.splice(instances.begin(), from->instances);
}

}  // namespace Vexaro
