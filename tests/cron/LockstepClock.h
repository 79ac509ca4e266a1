#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Clock.h"
#include "platform/ThreadId.h"

namespace VexaroTest {

// A simulated clock on which the scheduler's threads and the job threads take
// turns, so that a day of scheduling runs the same way every time.
//
// Time moves only when a driver sleeps: any thread that is not a worker (the
// main loop, a kill thread, the test thread). Workers are job bodies (a Worker
// scope is open on their thread); their sleeps wait until the drivers have
// moved time past their end or the thread is asked to end. Before a driver
// moves time it waits until every worker has settled: entered its body (one
// per expectWorker()), and then parked in a sleep or ended. A job body that
// returns is thus seen as ended by the scheduler at the simulated instant it
// returns, and a body reads the instant at which it was started.
//
// Job bodies must block only in Platform::sleepMillis.
class LockstepClock final : public Vexaro::Platform::Clock {
  public:
    explicit LockstepClock(std::int64_t startWallMillis);

    std::int64_t wallMillis() override;
    std::int64_t monotonicMillis() override;
    bool sleepFor(std::int64_t ms, int wakeFd) override;

    // The installed clock, or null when another one is.
    static LockstepClock* current();

    // One more worker is on its way: a job instance was started.
    void expectWorker();
    // Waits until every worker has entered and is parked or gone, without
    // moving time (for a test thread that started one).
    void settle();

    // Makes the calling thread a worker for the length of a scope.
    class Worker {
      public:
        Worker();
        ~Worker();
        Worker(const Worker&) = delete;
        Worker& operator=(const Worker&) = delete;

      private:
        LockstepClock* clock_;
    };

    // The next driver whose sleep would take time past `wallMillis` waits
    // until release() or a new holdAt(), or until another thread sleeps; it
    // still wakes when it is asked to end.
    void holdAt(std::int64_t wallMillis);
    // Waits until a driver is held.
    void waitHeld();
    void release();

    // Within its scope the calling thread sleeps like a worker while the
    // primary thread (setPrimary: the scheduler's loop) runs: drivers stop at
    // the end of each of its sleeps and wait until it sleeps again or leaves
    // the scope. Once the primary has ended it drives its own sleeps. So a
    // stop's waits keep in step with the loop and its kill threads however
    // the threads are scheduled.
    class Passive {
      public:
        Passive();
        ~Passive();
        Passive(const Passive&) = delete;
        Passive& operator=(const Passive&) = delete;
    };
    void setPrimary(Vexaro::Platform::ThreadId id);
    Vexaro::Platform::ThreadId primary();

    // Sets the wall clock, as an operator would; monotonic time stays, and
    // so do the ends of the sleeps in progress (they are kept on it). A hold
    // moves with the step, so a held driver stays held.
    void setWall(std::int64_t wallMillis);

  private:
    // Driving: a passive sleeper that moves time itself (its primary ended).
    enum class State { Running, Parked, Driving, Leaving };
    struct WorkerRecord {
        State state = State::Running;
        std::int64_t deadline = 0;  // monotonic
        bool passive = false;
    };

    bool drive(std::int64_t ms, int wakeFd);
    bool park(std::int64_t ms, int wakeFd);
    void join(bool passive);
    void leave(bool passive);
    // Waits until every worker has entered and is parked or gone.
    void settle(std::unique_lock<std::mutex>& l);
    // Moves both clocks on to a monotonic instant.
    void advanceTo(std::int64_t mono);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t wall_;
    std::int64_t mono_ = 0;
    std::int64_t expected_ = 0;
    std::int64_t entered_ = 0;
    std::int64_t running_ = 0;
    std::map<Vexaro::Platform::ThreadId, WorkerRecord> workers_;
    std::optional<std::int64_t> holdAt_;
    Vexaro::Platform::ThreadId held_ = 0;
    Vexaro::Platform::ThreadId primary_ = 0;
};

}  // namespace VexaroTest
