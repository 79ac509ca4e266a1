#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "cron/JobSpec.h"

namespace Vexaro {

// A job whose every run is a thread of the process running one thread
// procedure with one argument. The job keeps the handles of its instances,
// ended ones included, until the scheduler reaps them or kills them at their
// deadline.
//
// Kills give up the scheduler's guard while they wait for the threads to end
// (JobStoreGuard::Release), so that listings, commands and job threads are not
// held up by a thread that takes its grace period.
class ThreadSpec : public JobSpec {
  public:
    static constexpr std::int32_t KIND = 1;
    static constexpr std::int32_t RUN_STARTED = 0;
    static constexpr std::int32_t RUN_ALREADY_STARTED = 1;
    static constexpr std::int32_t RUN_AT_LIMIT = 2;
    // The grace of the time-out kill and the exit code every kill asks for.
    static constexpr std::uint32_t TIMEOUT_GRACE_MS = 10000;
    // How long kill() waits for the instances it ended by force: a job thread
    // ended so stops the program it waits for on its way out (a polite stop
    // with a short grace, then SIGKILL), which must be done before the
    // service exits.
    static constexpr std::int64_t KILLED_END_WAIT_MS = 5000;
    static constexpr std::uint32_t KILL_EXIT_CODE = 0xFFFFFFFF;

    using Instance = SmartPointer<ThreadInstance>;

    // A search key carrying a name; never started.
    ThreadSpec();
    // The argument is not owned.
    ThreadSpec(ThreadRoutine function, void* argument);
    ~ThreadSpec() override;

    // No lock check.
    void setArgument(void* value);
    void* getArgument() const;
    ThreadRoutine getFunction() const;
    // New handles to the instances, in list order.
    std::list<Instance> getInstances() const;

    std::int32_t run() override;
    std::int32_t start() override;
    // Kills the instances together (ThreadInstance::killTogether).
    std::list<KilledInstance> kill(std::uint32_t waitMs) override;
    // Kills the instances of every job given as kill() kills those of one,
    // all of them together: many jobs that ignore the stop take one grace,
    // not one each. The records of each job, in the order given.
    static std::vector<std::list<KilledInstance>> killTogether(const std::vector<ThreadSpec*>& jobs,
                                                               std::uint32_t waitMs);
    void checkTimeouts() override;
    std::int32_t collectFinished(std::list<EndedInstance>& ended) override;
    bool hasInstances() override;
    std::int32_t countRunning() override;
    // JobSpecException JS_WRONG_TYPE for a job of another kind; both lists
    // are then unchanged.
    void takeInstances(JobSpec& other) override;

  private:
    static bool ended(int status);

    ThreadRoutine threadFunction = nullptr;
    void* argument = nullptr;
    std::list<Instance> instances;
};

}  // namespace Vexaro
