// The scheduler's main loop: its thread, the passes, the tick, stopping and
// killing, and the starts on request.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/CronException.h"
#include "common/FileException.h"
#include "common/JobException.h"
#include "common/JobInstance.h"
#include "common/JobSpecException.h"
#include "common/MonopolyRegistry.h"
#include "common/TimeException.h"
#include "cron/Cron.h"
#include "cron/ThreadSpec.h"
#include "platform/Clock.h"
#include "platform/ThreadTerminated.h"
#include "platform/ThreadWait.h"

namespace Vexaro {

namespace {

constexpr std::int32_t TICK_SECONDS = 60;
constexpr std::uint32_t SLEEP_STEP_MS = 500;
// A stop met in the middle of a pass first sees one time-out kill through
// (each job is looked at with the stop asked again); the kill of all jobs
// must fit in the rest of the stop's wait.
static_assert(ThreadSpec::TIMEOUT_GRACE_MS + ThreadInstance::TERMINATION_WAIT_MS + Cron::KILL_PASS_LIMIT_MS <
                  Cron::STOP_WAITS * Cron::STOP_WAIT_MS,
              "a kill of all jobs must end within the stop's wait");
// A smaller step of the wall clock changes no run time.
constexpr std::int64_t CLOCK_STEP_MS = 60000;

// Numbered messages of the scheduler.
constexpr int MSG_START_FAILED = 1;
constexpr int MSG_START_THREW = 2;
constexpr int MSG_CHECK_THREW = 3;
constexpr int MSG_NOT_REPETITIVE = 8;
constexpr int MSG_AT_LIMIT = 9;
constexpr int MSG_LOOP_NOT_ENDED = 10;
constexpr int MSG_REAP_THREW = 12;
constexpr int MSG_CLOCK_SET_BACK = 22;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string unknownError(const char* file, int line) {
    return std::string("Unknown error in file \"") + file + "\", line " + std::to_string(line);
}

void errorMessage(int id, ParamStream params) {
    if (!Cron::logger.isNull()) Cron::logger->error(id, std::move(params));
}

// A job that is still due after its turn waits here until the due-job loop
// of the pass is over, so that it is started once per pass.
class HeldBack {
  public:
    explicit HeldBack(PQueue<Cron::Job>& queue) : queue_(queue) {}
    HeldBack(const HeldBack&) = delete;
    HeldBack& operator=(const HeldBack&) = delete;
    ~HeldBack() {
        if (jobs_.empty()) return;
        // Back in the order they were taken.
        queue_.elements.insert(queue_.elements.end(), jobs_.rbegin(), jobs_.rend());
        std::stable_sort(queue_.elements.begin(), queue_.elements.end(), Cron::laterRunTime);
    }
    void take() {
        jobs_.push_back(queue_.top());
        queue_.pop();
    }

  private:
    PQueue<Cron::Job>& queue_;
    std::vector<Cron::Job> jobs_;
};

}  // namespace

void Cron::setAliveSignal(std::function<void()> signal) {
    std::lock_guard<std::mutex> l(aliveGuard);
    aliveSignal = std::move(signal);
}

void Cron::signalAlive() {
    std::lock_guard<std::mutex> l(aliveGuard);
    if (aliveSignal) aliveSignal();
}

bool Cron::stopAsked() const {
    const std::int32_t c = control.load();
    return c == CRONTROL_STOP || c == CRONTROL_EXIT || c == CONTROL_KILL || c == CONTROL_ENDED;
}

void Cron::start() {
    std::lock_guard<std::mutex> l(loopGuard);
    if (mainLoop) throw CronException(CronException::CR_IS_RUNNING, "", __FILE__, __LINE__);
    debug(1, "Cron: Starting main loop.");
    // Before the thread runs: a stop asked from now on must not be undone.
    control = CONTROL_RUN;
    mainLoop = std::make_unique<ThreadInstance>(&Cron::mainThread, this);
    debug(1, "Cron: Thread created.");
    try {
        mainLoop->execute();
        debug(1, "Cron: Thread started.");
    } catch (JobException& e) {
        debug(1, "Cron: " + e.trace());
    }
}

void Cron::stop(bool keepSpecial, bool kill) {
    ThreadInstance* loop;
    {
        std::lock_guard<std::mutex> l(loopGuard);
        loop = mainLoop.get();
    }
    if (loop == nullptr) return;
    debug(1, "Cron: Exititing from main loop.");
    keepSpecialJobs = keepSpecial;
    // A loop that has ended keeps saying so.
    std::int32_t current = control.load();
    while (current != CONTROL_ENDED &&
           !control.compare_exchange_weak(current, kill ? CONTROL_KILL : CRONTROL_EXIT)) {
    }
    loopWake.wake();
    // A loop thread that is gone (it never started, or it died) cannot answer.
    bool ended = false;
    for (int waits = 0;; ++waits) {
        if (control.load() == CONTROL_ENDED || loop->status() != JobInstance::JI_RUNNING) {
            ended = true;
            break;
        }
        if (waits == STOP_WAITS) break;
        // Its end, not a fixed second: the loop wakes this wait once it has
        // set CONTROL_ENDED.
        loopEnded->sleep(STOP_WAIT_MS);
    }
    if (!ended) {
        if (!logger.isNull()) logger->warning(MSG_LOOP_NOT_ENDED);
        return;
    }
    // Its wake comes just before the thread ends: a caller that asks for the
    // status next must see it finished.
    if (loop->status() == JobInstance::JI_RUNNING) loop->waitEnded(STOP_WAIT_MS);
    // The jobs to be killed are still there when the loop died before it
    // could kill them.
    if (kill && control.load() != CONTROL_ENDED) killAll();
    debug(1, "Cron: Main loop was exited.");
}

int Cron::status() {
    std::lock_guard<std::mutex> l(loopGuard);
    if (!mainLoop) return LOOP_NOT_STARTED;
    return mainLoop->status();
}

int Cron::runJob(const std::string& name) {
    Job job;  // let go after the guard
    JobStoreLock hold(guard());
    job = filedJob(FOUND_IN_QUEUE, name);
    if (job.isNull()) return JOB_NOT_FOUND;
    debug(3, "Cron: Running job " + quoted(name) + ".");
    if (stopAsked()) return JOB_NOT_STARTED;
    return job->start() == ThreadSpec::RUN_STARTED ? JOB_STARTED : JOB_NOT_STARTED;
}

void Cron::refresh() {
    std::vector<Job> jobs;
    JobStoreLock hold(guard());
    while (!queue.empty()) {
        Job job = queue.top();
        if (debugWanted(5)) {
            try {
                debug(5, "Cron: Extracting job (" + job->getRunTime().toString(false, true) + ") " +
                             job->getName() + " from the active list.");
            } catch (const Exception&) {
            } catch (const std::exception&) {
            }
        }
        jobs.push_back(job);
        queue.pop();
    }
    for (const Job& job : jobs) queue.push(job, laterRunTime);
}

bool Cron::endMainLoop() {
    ThreadInstance* loop;
    {
        std::lock_guard<std::mutex> l(loopGuard);
        loop = mainLoop.get();
    }
    if (loop == nullptr || loop->threadId() == 0) return true;
    // The loop reads no messages: the polite stop runs out and the thread is
    // asked to end at its next wait. Its pass then ends within a bounded
    // time: a kill of all jobs skips its graces and ends them by force, all
    // together.
    loop->kill();
    // The kill reports a thread that has not reached a wait yet (one held up
    // by the store's guard, say) as killed all the same; it still works on
    // this object.
    Platform::DeferTermination defer;
    return loop->hasEnded() || loop->waitEnded(LOOP_END_WAIT_MS);
}

void Cron::waitLoopEnded() {
    ThreadInstance* loop;
    {
        std::lock_guard<std::mutex> l(loopGuard);
        loop = mainLoop.get();
    }
    if (loop == nullptr) return;
    Platform::DeferTermination defer;
    while (loop->threadId() != 0 && !loop->hasEnded()) {
        if (!loop->waitEnded(1000) && Platform::terminationRequested()) std::this_thread::yield();
    }
}

std::uint32_t Cron::mainThread(void* arg) {
    Cron* cron = static_cast<Cron*>(arg);
    // Time-out kills wait up to a grace period each, one after the other: the
    // owner must hear from the loop through all of them, not only in its sleep.
    const ThreadInstance::KillBeat beat([cron] { cron->signalAlive(); });
    bool running = true;
    while (running) {
        bool slept = false;
        try {
            cron->checkClockStep();
            cron->checkActiveJobs();
            if (!cron->stopAsked()) cron->prune();
            debug(5, "Cron: Now sleeping for a while...");
            sleep(cron);
            slept = true;
            running = cron->checkControl();
        } catch (const Platform::ThreadTerminated&) {
            throw;
        } catch (...) {
            debug(1, "Cron: Mainthread : " + unknownError(__FILE__, __LINE__));
        }
        if (slept) continue;
        // A pass cut short before its sleep still waits for the tick: a
        // failure on every pass must not turn the loop into a spin.
        try {
            sleep(cron);
            running = cron->checkControl();
        } catch (const Platform::ThreadTerminated&) {
            throw;
        } catch (...) {
            debug(1, "Cron: Mainthread : " + unknownError(__FILE__, __LINE__));
        }
    }
    debug(1, "Cron: Ended main loop.");
    const std::shared_ptr<Platform::Wakeup> ended = cron->loopEnded;
    // The last act on the object: the stopping thread may free it from here on.
    cron->control = CONTROL_ENDED;
    ended->wake();
    return 0;
}

bool Cron::checkControl() {
    debug(5, "Cron: Checking status...");
    const std::int32_t c = control.load();
    switch (c) {
        case CONTROL_RUN:
            debug(5, "Cron: Status is CONTROL_RUN.");
            return true;
        case CRONTROL_STOP:
            debug(1, "Cron: Received CRONTROL_STOP.");
            return false;
        case CRONTROL_EXIT:
            debug(1, "Cron: Received CRONTROL_EXIT.");
            return false;
        case CONTROL_KILL:
            debug(1, "Cron: Received CONTROL_KILL.");
            killAll();
            return false;
        default:
            debug(1,
                  "Cron: Unknown cron control request: " + std::to_string(c) + ". Will not stop main loop.");
            debug(5, "Cron: Status is CONTROL_RUN.");
            return true;
    }
}

void Cron::sleep(Cron* cron) {
    Platform::Clock& clock = Platform::currentClock();
    if (!cron->ticking) {
        cron->lastWake = DateTime();
        cron->sleepClock = cron->lastWake;
        cron->lastWakeMonotonic = clock.monotonicMillis();
        cron->ticking = true;
    }
    TimeSpan span(TICK_SECONDS);
    if (cron->sleepClock.getSeconds() % 60 > 30) {
        debug(5, "Cron: Sleep less time to maintain period of Jobs");
        span = span / 2.0;
    }
    const DateTime until = cron->lastWake + span;
    if (debugWanted(5)) {
        try {
            debug(5, "Cron: Now sleeping until " + until.toString(false, false) + ".");
        } catch (const Exception&) {
        } catch (const std::exception&) {
        }
    }
    // Also bounded on the monotonic clock: a wall clock set back must not
    // hold the loop for the size of the jump.
    const std::int64_t monotonicUntil = cron->lastWakeMonotonic + std::int64_t{span.getSeconds()} * 1000;
    cron->sleepClock = DateTime();
    while (until > cron->sleepClock && cron->control.load() == CONTROL_RUN &&
           clock.monotonicMillis() < monotonicUntil) {
        cron->signalAlive();
        cron->loopWake.sleep(SLEEP_STEP_MS);
        cron->sleepClock = DateTime();
    }
    cron->lastWake = DateTime();
    cron->lastWakeMonotonic = clock.monotonicMillis();
}

void Cron::checkClockStep() {
    Platform::Clock& clock = Platform::currentClock();
    const std::int64_t wall = clock.wallMillis();
    const std::int64_t monotonic = clock.monotonicMillis();
    const bool known = clocksRead;
    const std::int64_t drift = (wall - passWall) - (monotonic - passMonotonic);
    clocksRead = true;
    passWall = wall;
    passMonotonic = monotonic;
    // Set forward, the run times are behind the clock: each job starts once
    // and steps on from now. Set back, they lie ahead by the size of the step.
    if (!known || drift >= -CLOCK_STEP_MS) return;
    const long back = static_cast<long>(-drift / 1000);
    if (!logger.isNull()) logger->notice(MSG_CLOCK_SET_BACK, ParamStream::create() << back);
    std::vector<Job> jobs;
    {
        JobStoreLock hold(guard());
        jobs = queue.elements;
    }
    for (const Job& job : jobs) job->scheduleAnew();
    sortQueue();
    dumpQueue();
}

void Cron::checkActiveJobs() {
    debug(5, "Cron: Checking active jobs...");
    std::size_t count;
    {
        JobStoreLock hold(guard());
        count = queue.size();
    }
    if (count == 0) return;
    if (debugWanted(5)) debug(5, "Cron: There are currently " + std::to_string(count) + " active jobs.");
    try {
        checkTime = DateTime();
        checkFinishedJobs();
        // A failed run's retry step moved a queued job's run time: a job that
        // is not due must not hide one that is.
        sortQueue();
        JobStoreLock hold(guard());
        HeldBack heldBack(queue);
        if (queue.empty()) return;
        if (debugWanted(5)) {
            const Job& top = queue.top();
            debug(5, "Cron: Next job to be executed is " + top->getName() + ", at " +
                         top->getRunTime().toString(false, true) + ".");
        }
        std::vector<const JobSpec*> handled;
        while (!queue.empty() && !stopAsked() && queue.top()->getRunTime() <= checkTime) {
            const JobSpec* top = queue.top().get();
            if (std::find(handled.begin(), handled.end(), top) != handled.end()) {
                heldBack.take();
                continue;
            }
            handled.push_back(top);
            runNextJob();
        }
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        errorMessage(MSG_CHECK_THREW, ParamStream());
        debug(1, "Cron: " + unknownError(__FILE__, __LINE__));
    }
}

void Cron::checkFinishedJobs() {
    if (control.load() != CONTROL_RUN) return;
    debug(5, "Cron: Checking finished and timed out jobs...");
    // Time-out kills give up the guard while they wait: work from a copy.
    std::vector<Job> jobs;
    {
        JobStoreLock hold(guard());
        jobs = queue.elements;
    }
    for (const Job& job : jobs) {
        // A stop asked meanwhile is not held up by further time-out kills:
        // the kill of all jobs takes them.
        if (control.load() != CONTROL_RUN) break;
        updateJob(job);
    }
    debug(5, "Cron: Checking finished and timed out jobs completed");
}

void Cron::updateJob(const Job& job) {
    const std::string name = job->getName();
    if (debugWanted(5)) debug(5, "Cron: Updating job " + name + " (" + std::to_string(job->getKind()) + ")");
    std::list<EndedInstance> ended;
    try {
        job->checkTimeouts();
        job->collectFinished(ended);
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        errorMessage(MSG_REAP_THREW, ParamStream::create() << name << e.codeText());
        debug(1, "Cron: " + e.trace());
    }
    if (ended.empty()) return;
    if (debugWanted(4)) {
        debug(4, "Cron: Destroyed " + std::to_string(ended.size()) + " instance(s) of job " + quoted(name) +
                     ".");
    }
    MonopolyRegistry::purgeEndedThreads();
    for (const EndedInstance& e : ended) {
        switch (e.status) {
            case JobInstance::JI_FINISHED:
                debug(5, "Cron: A finished instance of job " + quoted(name) + " was destroyed.");
                break;
            case JobInstance::JI_KILLED:
                debug(3, "Cron: A killed instance of job " + quoted(name) + " was destroyed.");
                break;
            case JobInstance::JI_NOT_STARTED:
                debug(3,
                      "Cron: An instance of job " + quoted(name) + " that was never started was destroyed.");
                break;
            default:
                break;
        }
    }
}

void Cron::runNextJob() {
    JobStoreLock hold(guard());
    const Job job = queue.top();
    const std::string name = job->getName();
    if (job->isMarkedForRemoval()) {
        debug(4, "Cron: Job " + quoted(name) + " was marked for removal. It will be removed.");
        removeJob(name);
        return;
    }
    queue.pop();
    debug(3, "Cron: Starting job " + quoted(name) + ".");
    try {
        switch (job->run()) {
            case ThreadSpec::RUN_STARTED:
                debug(3, "Cron: Successfully started job " + quoted(name) + ".");
                break;
            case ThreadSpec::RUN_ALREADY_STARTED:
                errorMessage(MSG_NOT_REPETITIVE, ParamStream::create() << name);
                debug(1,
                      "Cron: The job " + quoted(name) + " is non-repetitive, and may not be started again.");
                break;
            case ThreadSpec::RUN_AT_LIMIT:
                errorMessage(MSG_AT_LIMIT, ParamStream::create() << name);
                debug(1, "Cron: The job " + quoted(name) +
                             " is already running at max limit, and may not be started for a while.");
                break;
            default:
                errorMessage(MSG_START_FAILED, ParamStream::create() << name);
                debug(1, "Cron: Was unable to start job " + quoted(name) + ". Reason: unknown.");
                break;
        }
    } catch (const JobException& e) {
        errorMessage(MSG_START_THREW, ParamStream::create() << name << e.codeText());
        debug(1, "Cron: " + e.trace());
    } catch (const JobSpecException& e) {
        errorMessage(MSG_START_THREW, ParamStream::create() << name << e.codeText());
        debug(1, "Cron: " + e.trace());
    } catch (const FileException& e) {
        errorMessage(MSG_START_THREW, ParamStream::create() << name << e.codeText());
        debug(1, "Cron: " + e.trace());
    } catch (const TimeException& e) {
        errorMessage(MSG_START_THREW, ParamStream::create() << name << e.codeText());
        debug(1, "Cron: " + e.trace());
    } catch (const char* text) {
        errorMessage(MSG_START_THREW, ParamStream::create() << name << text);
        debug(1, std::string("Cron: ") + (text == nullptr ? "" : text));
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        errorMessage(MSG_START_THREW, ParamStream::create() << name << "Unknown");
        debug(1, "Cron: " + unknownError(__FILE__, __LINE__));
    }
    queue.push(job, laterRunTime);
    if (!job->isRepetitive() && job->isStarted()) {
        removeJob(name);
        return;
    }
    dumpQueue();
}

void Cron::killAll() {
    const auto copyOf = [](const auto& container) {
        JobStoreLock hold(guard());
        return std::vector<Job>(container.begin(), container.end());
    };
    struct Part {
        std::vector<Job> jobs;
        const char* word;
        std::vector<std::list<KilledInstance>> records;
    };
    Part parts[] = {{copyOf(queue.elements), "active", {}},
                    {copyOf(inactiveJobs), "inactive", {}},
                    {copyOf(removedJobs), "removed", {}}};
    Part& removed = parts[2];
    // One kill for the instances of every job: the stop message reaches them
    // all before any grace runs out, and those that ignore it are ended by
    // force together, so that many such jobs take one grace, not one each.
    std::vector<ThreadSpec*> threadJobs;
    for (Part& part : parts) {
        part.records.resize(part.jobs.size());
        for (const Job& job : part.jobs) {
            if (auto* threads = dynamic_cast<ThreadSpec*>(job.get())) threadJobs.push_back(threads);
        }
    }
    std::vector<std::list<KilledInstance>> threadRecords;
    try {
        threadRecords = ThreadSpec::killTogether(threadJobs, KILL_GRACE_MS);
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        debug(1, "Cron: " + e.trace());
    }
    std::size_t next = 0;
    for (Part& part : parts) {
        for (std::size_t j = 0; j < part.jobs.size(); ++j) {
            JobSpec* job = part.jobs[j].get();
            try {
                if (dynamic_cast<ThreadSpec*>(job) == nullptr) {
                    // A job of another kind kills its instances its own way.
                    part.records[j] = job->kill(KILL_GRACE_MS);
                } else if (next < threadRecords.size()) {
                    part.records[j] = std::move(threadRecords[next++]);
                }
                releaseLocks(job);
            } catch (JobException& e) {
                e.addLocation(__FILE__, __LINE__);
                debug(1, "Cron: " + e.trace());
            }
        }
    }
    const auto logKilled = [](const Part& part) {
        for (const std::list<KilledInstance>& records : part.records) {
            for (const KilledInstance& r : records) {
                if (!debugWanted(4)) return;
                debug(4, std::string("Cron: Killed ") + part.word + " job " + quoted(r.name) +
                             ". Exit code: " + std::to_string(r.result) +
                             ", Status: " + std::to_string(r.status) + ".");
            }
        }
    };
    logKilled(parts[0]);
    logKilled(parts[1]);
    if (!keepSpecialJobs.load()) killSpecialJobs(copyOf(specialJobs));
    logKilled(removed);
    debug(1, "Cron: Killed all running jobs.");
    // The jobs go once the guard is given up.
    Store store;
    takeStore(store);
}

void Cron::killSpecialJobs(const std::vector<Job>& specials) {
    std::vector<std::unique_ptr<ThreadInstance>> killers;
    for (const Job& job : specials) {
        // The killer keeps its job: should it outlive its wait, the job outlives it.
        auto own = std::make_unique<Job>(job);
        auto killer = std::make_unique<ThreadInstance>(&Cron::killJob, own.get());
        try {
            killer->execute();
            own.release();  // the killer's now
            killers.push_back(std::move(killer));
        } catch (const JobException&) {
            debug(1, "Cron: A very annoying error.");
        }
    }
    std::vector<ThreadInstance*> left;
    for (const auto& killer : killers) left.push_back(killer.get());
    // Whatever way the wait ends (a termination request to the loop thread
    // included), the killers still running are ended together.
    struct EndLeft {
        std::vector<ThreadInstance*>& left;
        ~EndLeft() { ThreadInstance::killTogether(left, true, 0, 0, KILLERS_END_WAIT_MS); }
    } endLeft{left};
    // Threads end in real time, whatever clock the rest uses: one deadline for all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SPECIAL_KILLS_WAIT_MS);
    while (!left.empty()) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (rest.count() <= 0) break;
        // The owner hears from the loop through this wait too.
        signalAlive();
        left.front()->waitEnded(std::min<std::int64_t>(rest.count(), SLEEP_STEP_MS));
        left.erase(std::remove_if(left.begin(), left.end(), [](ThreadInstance* k) { return k->hasEnded(); }),
                   left.end());
    }
}

std::uint32_t Cron::killJob(void* arg) {
    const std::unique_ptr<Job> own(static_cast<Job*>(arg));
    JobSpec* job = own->get();
    try {
        const std::list<KilledInstance> records = job->kill(SPECIAL_KILL_GRACE_MS);
        releaseLocks(job);
        for (const KilledInstance& r : records) {
            if (!debugWanted(4)) break;
            debug(4, "Cron: Killed " + quoted(r.name) + ". Exit code: " + std::to_string(r.result) +
                         ", Status: " + std::to_string(r.status) + ".");
        }
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        debug(1, "Cron: " + e.trace());
    }
    return 0;
}

void Cron::releaseLocks(JobSpec* job) {
    if (job->getKind() != ThreadSpec::KIND) return;
    auto* threads = dynamic_cast<ThreadSpec*>(job);
    if (threads == nullptr) return;
    for (const ThreadSpec::Instance& instance : threads->getInstances()) {
        MonopolyRegistry::releaseThread(instance->threadId());
    }
}

}  // namespace Vexaro
