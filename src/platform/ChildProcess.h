#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Vexaro::Platform {

// One child process: started from an argument vector (never through a shell)
// in a process group of its own, or adopted by pid. Status comes from the
// kernel (pidfd/waitid), never from the value of an exit code. Dropping the
// object never stops the process; a child of ours that still runs is handed to
// a reaper, so no zombie is ever left behind.
//
// Operations answer 0 or an errno value. One owner drives an object at a time;
// the internal lock only keeps a status query from another thread safe.
class ChildProcess {
public:
    enum class State { None, Running, Ended };

    // The exit code of a process we did not start: it cannot be known.
    static constexpr std::uint32_t kUnknownExitCode = 0xFFFFFFFFu;

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (looked up in PATH when it holds no '/') with the
    // service's environment and working directory. Without inheritDescriptors
    // the child gets descriptors 0-2 only. A program that cannot be executed
    // fails here (ENOENT, EACCES, ...), not later. EBUSY while a process runs.
    int spawn(const std::vector<std::string>& argv, bool inheritDescriptors);

    // Adopts a running process after checking that it runs the executable
    // (same file, or same path when the file was replaced since) and that tid
    // is one of its threads. ESRCH: no such process or thread; ENOEXEC: another
    // program; EINVAL: no executable given; EBUSY while a process runs.
    int adopt(int pid, int tid, const std::string& executable);

    // Never blocks; an ended child of ours is reaped here.
    State state();

    // Once ended: the child's own code; the code given to stop() when the
    // child died of our signal; 128 + signal when something else killed it;
    // kUnknownExitCode for an adopted process.
    std::uint32_t exitCode();

    // Polite (SIGTERM, followed by SIGCONT so a suspended child can act on it)
    // or forced (SIGKILL) stop of the process and the rest of its group.
    // exitCode is what exitCode() reports if the process dies of it. Once the
    // process has ended: ESRCH, and the signal still goes to what is left of
    // its group.
    int stop(bool force, std::uint32_t exitCode);

    // Waits up to timeoutMs for the process to end; true when it has.
    // Interruptible: a termination request to the calling thread throws
    // ThreadTerminated (or, inside DeferTermination, ends the wait).
    bool waitEnded(int timeoutMs);

    // Waits, in real time (a child does not live on a test's simulated
    // clock), until the process and the rest of its group have ended or
    // timeoutMs ran out; true when they have. Interruptible like waitEnded;
    // inside DeferTermination a termination request ends the wait at once.
    bool waitGroupEnded(int timeoutMs);
    // The same wait, which no termination request cuts short: for an owner
    // that gives its child a last grace while its own thread is being ended.
    bool waitGroupEndedQuietly(int timeoutMs);

    // Whether the process runs, or anything of its own group (what it started)
    // is still alive, zombies aside; and SIGKILL for whatever is.
    bool groupAlive();
    void killGroup();

    // Park and continue the whole group (SIGSTOP / SIGCONT).
    int suspend();
    int resume();

    int pid() const { return pid_; }
    bool adopted() const { return adopted_; }

    // Splits an argument text the way the Windows C runtime does: blanks and
    // tabs separate, double quotes group (a doubled quote inside a quoted part
    // is a literal one), backslashes are literal except before a double quote,
    // where 2n backslashes give n and a grouping quote, 2n+1 give n and a
    // literal quote.
    static std::vector<std::string> splitArguments(const std::string& text);

private:
    State pollLocked();
    void pollExitLocked();
    // Whether the group under the ended leader's number is still the one it
    // led; once it is not, it never is again.
    bool groupStillOursLocked();
    void releaseLocked();
    int signalLocked(int sig);

    std::mutex mutex_;
    int pid_ = -1;
    int pidfd_ = -1;
    bool adopted_ = false;
    bool ownGroup_ = false;
    bool groupGone_ = false;
    State state_ = State::None;
    std::uint32_t exitCode_ = 0;
    bool stopSent_ = false;
    std::uint32_t stopCode_ = 0;
};

}  // namespace Vexaro::Platform
