#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/SmartComparisonPointer.h"
#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "config/ConfReader.h"
#include "cron/CronJob.h"
#include "cron/JobDefinitions.h"
#include "cron/JobFunctions.h"
#include "cron/JobSpec.h"
#include "cron/JobStoreGuard.h"
#include "cron/PQueue.h"
#include "cron/ThreadSpec.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Wakeup.h"

namespace Vexaro {

// The scheduler. It keeps every configured job in exactly one of four
// containers: the queue of active jobs (the job due first last), and the lists
// of inactive, special and removed jobs. A name is present at most once across
// them.
//
// The containers and the jobs in them are reached from the main loop, the
// core's commands, the listener's connections and job threads. Every store
// operation below takes the scheduler's guard (guard()) for its length; a
// caller that needs several operations or job calls to see one state holds it
// around them. Listings hand out copies of the handles; the jobs behind them
// read their fields under the same guard. Jobs the store lets go are released
// after the guard is given up, since a job's last handle may end a thread.
class Cron {
  public:
    using Job = SmartComparisonPointer<JobSpec>;
    using JobList = std::list<Job>;

    // Results of the store operations.
    static constexpr int JOB_ADDED = 0;
    static constexpr int JOB_ACTIVE = 1;
    static constexpr int JOB_INACTIVE = 2;
    static constexpr int JOB_SPECIAL = 3;
    static constexpr int JOB_NAME_EXISTS = 8;
    static constexpr int JOB_NOT_FOUND = 9;
    static constexpr int JOB_OTHER_KIND = 10;
    static constexpr int JOB_STARTED = 21;
    static constexpr int JOB_NOT_STARTED = 22;
    static constexpr int JOB_NOT_REMOVABLE = 23;

    // The kinds of addJob.
    static constexpr char ADD_ACTIVE = 0;
    static constexpr char ADD_INACTIVE = 1;
    static constexpr char ADD_SPECIAL = 2;

    // Where the last findJob found its job.
    static constexpr std::uint8_t FOUND_IN_QUEUE = 0;
    static constexpr std::uint8_t FOUND_IN_INACTIVE = 1;
    static constexpr std::uint8_t FOUND_IN_SPECIAL = 2;
    static constexpr std::uint8_t FOUND_IN_REMOVED = 3;
    static constexpr std::uint8_t FOUND_NOWHERE = 4;

    // The control word of the main loop.
    static constexpr std::int32_t CONTROL_RUN = 0;
    static constexpr std::int32_t CRONTROL_STOP = 1;
    static constexpr std::int32_t CRONTROL_EXIT = 2;
    static constexpr std::int32_t CONTROL_KILL = 3;
    static constexpr std::int32_t CONTROL_ENDED = 4;

    // The module number of the scheduler's logging handle.
    static constexpr int LOG_MODULE = 5;

    // Makes the scheduler's logging handle on the centre when there is none
    // (CronException CR_MEM when it cannot be made) and keeps the reader of
    // the configuration.
    Cron(SmartPointer<LoggerCentre> centre, SmartPointer<ConfReader> config);
    // The same with what the jobs run: the built-in functions, the
    // interpreter of job definitions and the programs of the launchers that
    // adopt running collectors.
    Cron(SmartPointer<LoggerCentre> centre, SmartPointer<ConfReader> config, JobFunctions functions);
    // The same without a configuration: loading and configuring find nothing.
    explicit Cron(SmartPointer<LoggerCentre> centre);
    Cron(const Cron&) = delete;
    Cron& operator=(const Cron&) = delete;
    // Ends the loop thread (endMainLoop; a loop that outlives it is waited
    // for, since it works on this object), empties the containers (the jobs
    // are let go, not killed) and releases the logging handle.
    virtual ~Cron();

    // The logging handle of the scheduler, shared by every Cron of the process.
    static SmartPointer<LoggerUnit> logger;
    // FOUND_IN_QUEUE .. FOUND_NOWHERE; hold the guard across findJob and the
    // read when other threads may search too.
    static std::atomic<std::uint8_t> lastFoundIn;

    // The parsed job definitions of the process. It only grows: a definition
    // keeps its place (and its address) until the process ends, whatever
    // later loads bring, and a restart of the core keeps it.
    static JobDefinitions jobDefinitions;
    // Emptied by clear(); nothing adds to it.
    static JobDefinitions jobStorage;

    // Reads the definitions file that the configuration key "jobs" names and
    // adds its definitions to jobDefinitions.
    void loadJobDefinitions();
    // Parses definitions from a text and adds each complete one (and one cut
    // off by the end of the text) to jobDefinitions. False when a name lacks
    // its "{" or an argument is not one; the definitions before stay added.
    // fileName only names the text in the log.
    bool parseJobDefinitions(const std::string& text, const std::string& fileName);
    // The stored definition of exactly that name, or null; valid for the
    // life of the process.
    static const CronJob* findJobDefinition(const std::string& name);
    // Empties jobStorage.
    void clear();

    // The built-in job that greets the server: the bytes 0xAB "hello" 0xBB.
    static constexpr const char* HELLO_JOB = "\xABhello\xBB";

    // Configures every job under the key "jobs", then makes the job
    // HELLO_JOB active and due now.
    void configureJobs();
    // Builds the named job anew from its keys, carrying over the running
    // instances and settings of a job of that name, and files it as active,
    // inactive or special (a special job starts at once). A reconfiguration
    // that stops before the new job is filed leaves the old one as it was.
    void configureJob(const std::string& name);
    // The running process that the job's collector recorded in the registry
    // value "JOB_<operation>", attached; null when there is none, when it
    // does not run the program of the job definition's resident launcher, or
    // when it no longer runs.
    std::unique_ptr<ProcessInstance> CatchProcess(const Job& job);

    // The queue's order: true when a's next run time is later than b's. The
    // caller holds the guard.
    static bool laterRunTime(const Job& a, const Job& b);

    static JobStoreGuard& guard() { return JobStoreGuard::instance(); }

    // The first job of that name in the queue (latest run first), the
    // inactive, special or removed list; empty when there is none. Sets
    // lastFoundIn.
    Job findJob(const std::string& name);
    // Takes the job out of the queue (1), the inactive (2) or the special
    // list (3); 9 when none holds it. Its instances are left alone.
    int eraseJob(const std::string& name);
    // Takes a job out of the schedule: out of the queue (1) or the inactive
    // list (2), into the removed list while it still has instances; 23 for a
    // special job, which stays; 9 when not found.
    int removeJob(const std::string& name);
    // Adds a job as active (kind 0), inactive (1) or special (2): 0, or 8 when
    // the name is active, inactive or special already, or 10 when a removed
    // job of that name is of another kind. A removed job of the same kind
    // hands its instances to the new one and leaves the removed list (not for
    // the operations "HostPerf" and "ProgMeter": then the new job is not
    // added, and the result is 0). An empty handle gives 9, a kind other
    // than 0, 1 or 2 gives 10; neither changes anything.
    int addJob(Job job, char kind);
    // Checks each removed job for time-outs and drops those left without
    // instances. Kills may give up the guard while they wait.
    void prune();
    // Active jobs in the order they will run (earliest first), then the
    // inactive, then the special ones, as asked.
    std::vector<Job> listJobs(bool active, bool inactive, bool special);
    // A copy of the removed list.
    JobList getRemovedJobs();
    // Logs the active jobs in the order they will run.
    void dumpQueue();
    // Sorts the queue anew from the jobs' current run times. The main loop
    // calls it after reaping: a failed run's retry step moves a queued job's
    // run time, and a job that is not due must not hide one that is.
    void sortQueue();

    // The main loop (CronLoop.cpp).

    // status() while no loop thread was made.
    static constexpr int LOOP_NOT_STARTED = 24;

    // The waits of a stop, each bounded.
    // stop() waits STOP_WAITS times STOP_WAIT_MS for the loop to end, then once
    // more STOP_WAIT_MS for its thread to be gone.
    static constexpr int STOP_WAITS = 120;
    static constexpr std::int64_t STOP_WAIT_MS = 1000;
    static constexpr std::int64_t STOP_LIMIT_MS = (STOP_WAITS + 1) * STOP_WAIT_MS;
    // The kill of all jobs: the instances of the active, inactive and removed
    // jobs all get this grace together after their stop message, and those
    // ended by force are waited for together (ThreadSpec::KILLED_END_WAIT_MS);
    // each special job is killed on a thread of its own with a grace of its
    // own, in parallel, and the pass waits for those threads at most
    // SPECIAL_KILLS_WAIT_MS, then ends them by force, together, and waits
    // KILLERS_END_WAIT_MS for them.
    static constexpr std::uint32_t KILL_GRACE_MS = 2000;
    static constexpr std::uint32_t SPECIAL_KILL_GRACE_MS = 60000;
    static constexpr std::int64_t KILLERS_END_WAIT_MS =
        ThreadSpec::KILLED_END_WAIT_MS + ThreadInstance::TERMINATION_WAIT_MS;
    static constexpr std::int64_t SPECIAL_KILLS_WAIT_MS = SPECIAL_KILL_GRACE_MS + KILLERS_END_WAIT_MS;
    // The longest a kill of all jobs takes, whatever the number of jobs.
    static constexpr std::int64_t KILL_PASS_LIMIT_MS =
        KILL_GRACE_MS + ThreadSpec::KILLED_END_WAIT_MS + SPECIAL_KILLS_WAIT_MS + KILLERS_END_WAIT_MS;
    // endMainLoop: the loop's kill (ThreadInstance::KILL_GRACE_MS, then
    // ThreadInstance::TERMINATION_WAIT_MS), then at most LOOP_END_WAIT_MS for
    // the rest of its pass, which a termination request cuts short to the
    // ends of what it ended by force.
    static constexpr std::int64_t LOOP_END_WAIT_MS = ThreadSpec::KILLED_END_WAIT_MS + KILLERS_END_WAIT_MS;
    static constexpr std::int64_t END_LIMIT_MS =
        ThreadInstance::KILL_GRACE_MS + ThreadInstance::TERMINATION_WAIT_MS + LOOP_END_WAIT_MS;

    // Starts the main-loop thread; CronException CR_IS_RUNNING when one was
    // started before (there is no restart). A thread that cannot be started
    // is logged, not thrown: status() then tells.
    void start();
    // Asks the loop to end, after killing every job when `kill`, and waits up
    // to STOP_LIMIT_MS for its thread to end (it ends within its sleep step
    // unless a pass or a kill holds it; the kill of all jobs takes at most
    // KILL_PASS_LIMIT_MS). Nothing when the loop was never started.
    void stop(bool keepSpecialJobs, bool kill);
    // Ends the loop thread within END_LIMIT_MS: its polite stop (it reads no
    // messages), its termination, then a wait for the rest of its pass. True
    // once the thread has ended or when there is none; false leaves it
    // working on this object, which must then outlive it (waitLoopEnded).
    // The destructor calls it.
    bool endMainLoop();
    // Waits without a limit until the loop thread has ended: for a keeper of
    // the object, never for a stop.
    void waitLoopEnded();
    // 24 without a loop thread, else the thread's status (17 while it runs).
    int status();
    // Starts the named active job now, keeping its place and run time: 21
    // started, 22 not started (limit, non-repetitive job that ran, or a stop
    // was asked), 9 no such active job. The job's exceptions pass through.
    int runJob(const std::string& name);
    // Sorts the queue anew, logging each job as it is taken out.
    void refresh();
    // Called on the loop thread every 500 ms while it sleeps between passes
    // (the owner's alive flag). Set it before start().
    void setAliveSignal(std::function<void()> signal);

  protected:
    // One debug line through the scheduler's logging handle.
    static void debug(int level, const std::string& text);
    static bool debugWanted(int level);

    // The admission of a special job, after its "Adding" line: made
    // repetitive, listed, handed a running process of its program when there
    // is one, and started.
    void admitSpecialJob(const Job& job);
    // The statements of a job definition that the job runs, or null when it
    // runs a built-in function (or is no thread job).
    const std::vector<JobStatement>* statementsOf(const Job& job) const;

    // Every change to the containers goes through these, so that the index
    // stays true; the caller holds the guard. A filed job keeps its name.

    // Files the job in a container (FOUND_IN_QUEUE .. FOUND_IN_REMOVED): in
    // run order in the queue, at the end of a list.
    void fileJob(std::uint8_t where, const Job& job);
    // The first job of that name in the container (in the queue: the one due
    // last), or an empty handle.
    Job filedJob(std::uint8_t where, const std::string& name);
    // Takes that job (or, for null, the first of that name) out of the
    // container and hands it back; empty when it is not there.
    Job unfileJob(std::uint8_t where, const std::string& name, const JobSpec* which = nullptr);
    // Active, inactive or special under that name.
    bool isScheduled(const std::string& name);
    // The job's place in the queue: a binary search on its run time, or a
    // scan when a run time moved since the last sort.
    std::vector<Job>::iterator queuePosition(const JobSpec* job);
    // Empties the containers and the index into the caller's, to be let go
    // after the guard.
    struct Store;
    void takeStore(Store& out);

    // The containers; guarded.
    PQueue<Job> queue;
    JobList inactiveJobs;
    JobList specialJobs;
    JobList removedJobs;
    // Every filed job by name: its container, its handle and, in a list,
    // its place. The entries of a name keep filing order, which is list
    // order, since lists are only appended to.
    struct Filed {
        std::uint8_t where;
        Job job;
        JobList::iterator place;
    };
    using Index = std::unordered_map<std::string, std::vector<Filed>>;
    Index index;
    // What takeStore hands over.
    struct Store {
        PQueue<Job> queue;
        JobList inactive, special, removed;
        Index index;
    };
    // Written by the stopping thread, read by the main loop.
    std::atomic<std::int32_t> control{CONTROL_RUN};
    // Ends the loop's sleep step once the control word is set.
    Platform::Wakeup loopWake;
    // Ends stop()'s wait once the loop has ended; the loop thread keeps its
    // own handle, since the object may be gone by the time it wakes it.
    std::shared_ptr<Platform::Wakeup> loopEnded = std::make_shared<Platform::Wakeup>();
    std::atomic<bool> keepSpecialJobs{false};
    // The configuration the jobs and the definitions file are read from.
    SmartPointer<ConfReader> config;
    // What the jobs run; fixed at construction.
    const JobFunctions functions;

    // The main loop's own operations, on its thread.
    static std::uint32_t mainThread(void* cron);
    bool checkControl();
    void checkActiveJobs();
    void checkFinishedJobs();
    void updateJob(const Job& job);
    // The top job is due; the caller holds the guard.
    void runNextJob();
    static void sleep(Cron* cron);
    // The owner's alive signal, if one is set.
    void signalAlive();
    // At the start of each pass: a wall clock that went back against the
    // monotonic clock by more than a minute since the last pass makes every
    // queued job compute its next run anew (NOTICE 22).
    void checkClockStep();
    void killAll();
    // Kills each special job on a thread of its own (killJob), all at once,
    // and waits for those threads at most SPECIAL_KILLS_WAIT_MS.
    void killSpecialJobs(const std::vector<Job>& specials);
    // The argument is a Job handle the thread takes over.
    static std::uint32_t killJob(void* job);
    static void releaseLocks(JobSpec* job);
    // stop() was asked: no job starts any more.
    bool stopAsked() const;

    std::mutex loopGuard;  // mainLoop
    std::unique_ptr<ThreadInstance> mainLoop;
    std::mutex aliveGuard;  // aliveSignal
    std::function<void()> aliveSignal;
    // The tick, kept by the loop thread from its first sleep on.
    bool ticking = false;
    DateTime lastWake;
    DateTime sleepClock;
    std::int64_t lastWakeMonotonic = 0;
    DateTime checkTime;
    // Both clocks as read by the last pass (checkClockStep), in milliseconds.
    bool clocksRead = false;
    std::int64_t passWall = 0;
    std::int64_t passMonotonic = 0;
};

}  // namespace Vexaro
