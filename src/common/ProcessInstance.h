#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/JobInstance.h"
#include "platform/ChildProcess.h"

namespace Vexaro {

// A child process as a JobInstance. The program runs from an argument list,
// never through a shell; the command line text is kept for log lines. The
// child leads a process group of its own: the polite stop is SIGTERM to the
// group, the termination SIGKILL to the group. Dropping the object leaves the
// child running (it is still reaped when it ends). An instance may be
// executed again once its process has ended; an attached one only after
// setProgram has given it a program.
//
// JobException codes: JB_UNABLE_TO_START (execute), JB_STILL_RUNNING (execute
// while the child runs), JB_PROCESS (attach), JB_NEVER_STARTED (suspend and
// resume of an instance without a started child), JB_UNABLE_TO_TERMINATE and
// JB_UNKNOWN_ERROR (system failures of kill and suspend).
class ProcessInstance : public JobInstance {
  public:
    // How long a termination waits for the kernel to report the child gone.
    static constexpr int TERMINATION_WAIT_MS = 5000;

    // Builds the command line: the program, in double quotes when it holds a
    // blank and does not begin with one, then a blank and the arguments when
    // there are any. The program runs from the program path (without the
    // quotes it may have been given in) and the arguments split as the
    // Windows C runtime splits them. hidden has no meaning here (no windows).
    ProcessInstance(const char* program, const char* arguments, bool hidden, bool inheritHandles);
    // Runs program with exactly these arguments: no text is split again, so
    // an argument that holds a blank or a quote stays one argument. The
    // command line text for the log lines is built as above, with the
    // arguments joined by blanks.
    ProcessInstance(const std::string& program, const std::vector<std::string>& arguments, bool hidden,
                    bool inheritHandles);
    // Attaches to a running process, after checking that it runs
    // expectedExecutable and that threadId is one of its threads. Without an
    // executable, or when a check fails: JB_PROCESS "Unable to access process.
    // Error code " and the errno value.
    ProcessInstance(std::uint32_t processId, std::uint32_t threadId, const std::string& expectedExecutable = "");
    ~ProcessInstance() override;

    void execute() override;
    // Parks the child's group: the suspend count now in force, 0 for a child
    // that has ended. JB_NEVER_STARTED for an attached process or before
    // execute.
    unsigned suspend() override;
    // The suspend count before the call; the group continues when it drops to
    // 0. JB_NEVER_STARTED as for suspend.
    unsigned resume() override;
    // kill(false, 0xFFFFFFFF, 1000).
    int kill() override;
    // 0 when the child was not running. Unless forced: SIGTERM to the group,
    // then a wait of waitMs rounded down to 100 ms steps, in real time, that
    // ends as soon as the group is gone; the child ended: status 13, 1 (what
    // is left of its group is killed). Otherwise SIGKILL to the group: status
    // 12, 1, and exitCode then reports exitCode. Never throws
    // Platform::ThreadTerminated: an owner asked to end skips the wait.
    // Virtual so that supervisors can be tested against scripted processes.
    virtual int kill(bool force, std::uint32_t exitCode, std::uint32_t waitMs);
    // For an owner on its way out while its own thread is being ended: the
    // polite stop with a grace of graceMs (in 100 ms steps) that the
    // termination request does not cut short, then the termination. 0 when
    // the child was not running, else 1 with status 13 or 12. Never throws.
    int stopLeaving(std::uint32_t exitCode, std::uint32_t graceMs);

    // Gives the instance the program that execute starts from now on, built
    // as the constructor builds it. An attached instance can then start the
    // program afresh once the process it was attached to has ended.
    void setProgram(const char* program, const char* arguments);
    void setProgram(const std::string& program, const std::vector<std::string>& arguments);
    // A remembered 12 or 13; otherwise 14 before execute, 17 while the child
    // runs, 11 once it has ended, whatever its exit code.
    int status() override;
    // 17 while running; 25 with the child's code (the kill's code when the
    // service killed it, 128 + signal when something else did, 4294967295
    // for an attached process); 14 before execute.
    int exitCode(std::uint32_t& code) override;
    // Waits up to timeoutMs, in real time, for the child to end; true when it
    // has (or none runs). For an owner that would otherwise poll status();
    // interruptible (Platform::ThreadTerminated).
    bool waitEnded(int timeoutMs);

    const std::string& commandLine() const { return commandLine_; }
    const std::vector<std::string>& argumentVector() const { return argv_; }
    // The child's process id, -1 when there is none.
    int processId() const { return child_.pid(); }

  private:
    std::string commandLine_;
    std::vector<std::string> argv_;
    [[maybe_unused]] bool hidden_ = false;
    bool inheritHandles_ = false;
    bool attached_ = false;
    unsigned suspendCount_ = 0;
    Platform::ChildProcess child_;
};

}  // namespace Vexaro
