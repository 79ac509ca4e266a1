#pragma once

#include "common/DateTime.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Vexaro {

// Everything the service starts and later supervises: a thread of the process
// (ThreadInstance) or a child process (ProcessInstance). Both answer with one
// table of status numbers.
//
// An instance is driven by its owner's thread (the scheduler's loop, the
// core's monitor); the thread or process it stands for never touches it.
class JobInstance {
public:
    static constexpr int JI_FINISHED = 11;     // ended by itself
    static constexpr int JI_KILLED = 12;       // kill ended it by force
    static constexpr int JI_STOPPED = 13;      // ended within the grace period after the polite stop
    static constexpr int JI_NOT_STARTED = 14;  // never started, or no valid handle
    static constexpr int JI_RUNNING = 17;      // still running (also exitCode's answer then)
    static constexpr int JI_EXIT_CODE = 25;    // exitCode only: the code was delivered
    // exitCode only: 1000 + e when the system reported error e.

    // The deadline starts as the current time, not set.
    JobInstance();
    JobInstance(const JobInstance&) = delete;
    JobInstance& operator=(const JobInstance&) = delete;

    virtual void execute() = 0;
    virtual unsigned suspend() = 0;
    virtual unsigned resume() = 0;
    // The polite stop with the default exit code and grace period; 0 when
    // nothing ran, 1 when it is stopped now.
    virtual int kill() = 0;
    // One of 11, 12, 13, 14, 17.
    virtual int status() = 0;
    // 17 while running (code untouched); 25 with code filled in once ended;
    // 14 without a valid handle; 1000 + e for a system error e.
    virtual int exitCode(std::uint32_t& code) = 0;
    virtual ~JobInstance() = default;

    // The deadline the owner gives the instance (a thread job: its start plus
    // the job's time-out). The owner sets the flag when it has set a deadline
    // and kills the instance once it has passed.
    DateTime getDeadline() const;
    // Also fixes how far ahead of now the deadline lies on the monotonic
    // clock: whether it has passed is measured there, so a wall clock set
    // forward or back neither brings it closer nor puts it off.
    void setDeadline(const DateTime& deadline);
    bool isDeadlineSet() const { return deadlineSet_.load(); }
    void setDeadlineSet(bool set) { deadlineSet_ = set; }
    // The flag is set and the deadline's second has gone by, at the given
    // monotonic instant (Platform::Clock::monotonicMillis) or now.
    bool deadlinePassed(std::int64_t monotonicNow) const;
    bool deadlinePassed() const;

protected:
    // The remembered status: 14 after construction, 17 after execute, 12 or
    // 13 after kill. status() answers from it only when it is 12 or 13.
    std::atomic<int> status_{JI_NOT_STARTED};

private:
    mutable std::mutex deadlineGuard_;
    DateTime deadline_;  // now, at construction
    // Where the deadline's second begins on the monotonic clock.
    std::int64_t monotonicDeadline_;
    std::atomic<bool> deadlineSet_{false};
};

}  // namespace Vexaro
