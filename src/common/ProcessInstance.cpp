/*
 * Runs one child process for a job and turns its state and error codes into job statuses and
 * JobException. setProgram prepares both the argument list that execute spawns and the text used
 * in messages; the attaching constructor adopts a running process instead. Status is read from the
 * child at each call, except that kill and stopLeaving store a stopped or killed result, which
 * holds until execute next succeeds. Suspend and resume share a count that execute sets back to
 * zero.
 */
#include "common/ProcessInstance.h"

#include <algorithm>
#include <cerrno>

#include "common/JobException.h"
#include "platform/ThreadWait.h"

namespace Vexaro {

namespace {

std::string winError(int error) { return "Win32 error code is : " + std::to_string(static_cast<unsigned>(error)); }

// A program given in double quotes loses them.
std::string unquoted(const std::string& program) {
    // Text after the closing quote is kept, so "/opt/my app"/run gives /opt/my app/run; without a
    // closing quote only the first one goes.
    if (program.size() >= 2 && program.front() == '"') {
        const std::size_t close = program.find('"', 1);
        if (close != std::string::npos) return program.substr(1, close - 1) + program.substr(close + 1);
        return program.substr(1);
    }
    return program;
}

// The job status the child's state stands for.
int statusOf(Platform::ChildProcess::State state) {
    switch (state) {
        case Platform::ChildProcess::State::None:
            return JobInstance::JI_NOT_STARTED;
        case Platform::ChildProcess::State::Running:
            return JobInstance::JI_RUNNING;
        case Platform::ChildProcess::State::Ended:
            break;
    }
    return JobInstance::JI_FINISHED;
}

}  // namespace

ProcessInstance::ProcessInstance(const char* program, const char* arguments, bool hidden, bool inheritHandles)
    : hidden_(hidden), inheritHandles_(inheritHandles) {
    setProgram(program, arguments);
}

void ProcessInstance::setProgram(const char* program, const char* arguments) {
    // Null counts as empty text; argv_ then still gets one element, an empty program, which
    // execute refuses with ENOENT.
    const std::string prog = program ? program : "";
    const std::string args = arguments ? arguments : "";
    if (prog.find(' ') != std::string::npos && (prog.empty() || prog.front() != '"')) {
        commandLine_ = "\"" + prog + "\"";
    } else {
        commandLine_ = prog;
    }
    if (!args.empty()) commandLine_ += " " + args;
    argv_.clear();
    argv_.push_back(unquoted(prog));
    for (std::string& a : Platform::ChildProcess::splitArguments(args)) argv_.push_back(std::move(a));
}

ProcessInstance::ProcessInstance(const std::string& program, const std::vector<std::string>& arguments,
                                 bool hidden, bool inheritHandles)
    : hidden_(hidden), inheritHandles_(inheritHandles) {
    setProgram(program, arguments);
}

void ProcessInstance::setProgram(const std::string& program, const std::vector<std::string>& arguments) {
    std::string joined;
    for (const std::string& a : arguments) {
        if (!joined.empty()) joined += ' ';
        joined += a;
    }
    setProgram(program.c_str(), joined.c_str());
    // The call above has split the joined text into argv_. Only its first element, the unquoted
    // program, is kept, so an argument such as "a b" stays whole although the text shows it as two
    // words.
    argv_.resize(1);
    argv_.insert(argv_.end(), arguments.begin(), arguments.end());
}

ProcessInstance::ProcessInstance(std::uint32_t processId, std::uint32_t threadId,
                                 const std::string& expectedExecutable)
    : attached_(true) {
    const int rc = child_.adopt(static_cast<int>(processId), static_cast<int>(threadId), expectedExecutable);
    if (rc) {
        throw JobException(JobException::JB_PROCESS,
                           "Unable to access process. Error code " + std::to_string(static_cast<unsigned>(rc)),
                           __FILE__, __LINE__);
    }
    status_ = JI_RUNNING;
}

ProcessInstance::~ProcessInstance() = default;

void ProcessInstance::execute() {
    // Starting anew over a running child would lose it from supervision.
    if (status() == JI_RUNNING) {
        throw JobException(JobException::JB_STILL_RUNNING, "\"" + commandLine_ + "\"", __FILE__, __LINE__);
    }
    // An attached instance has no program until setProgram gives it one.
    const int rc = argv_.empty() || argv_[0].empty() ? ENOENT : child_.spawn(argv_, inheritHandles_);
    if (rc) {
        JobException e(JobException::JB_UNABLE_TO_START, "\"" + commandLine_ + "\", " + winError(rc),
                       __FILE__, __LINE__);
        e.setSystemError(rc);
        throw e;
    }
    // Reached only after a successful spawn, so a failed start leaves the earlier state as it was.
    // Storing JI_RUNNING also clears a remembered stop or kill, which status() would otherwise go
    // on reporting for the new child.
    attached_ = false;
    suspendCount_ = 0;
    status_ = JI_RUNNING;
}

unsigned ProcessInstance::suspend() {
    if (attached_ || child_.state() == Platform::ChildProcess::State::None) {
        throw JobException(JobException::JB_NEVER_STARTED, "", __FILE__, __LINE__);
    }
    if (child_.state() != Platform::ChildProcess::State::Running) return 0;
    if (const int rc = child_.suspend()) {
        // The process can end between the state check and the signal; that counts as ended, not as
        // a failure.
        if (rc == ESRCH) return 0;
        throw JobException(JobException::JB_UNKNOWN_ERROR, winError(rc), __FILE__, __LINE__);
    }
    return ++suspendCount_;
}

unsigned ProcessInstance::resume() {
    if (attached_ || child_.state() == Platform::ChildProcess::State::None) {
        throw JobException(JobException::JB_NEVER_STARTED, "", __FILE__, __LINE__);
    }
    const unsigned before = suspendCount_;
    if (before == 0) return 0;
    // Only the call that brings the count to zero wakes the group: after two suspends, resume
    // returns 2 with the group still parked, then 1 as it continues.
    if (--suspendCount_ == 0) {
        const int rc = child_.resume();
        if (rc && rc != ESRCH) throw JobException(JobException::JB_UNKNOWN_ERROR, winError(rc), __FILE__, __LINE__);
    }
    return before;
}

int ProcessInstance::kill() { return kill(false, 0xFFFFFFFF, 1000); }

int ProcessInstance::kill(bool force, std::uint32_t exitCode, std::uint32_t waitMs) {
    // Often cleanup on the way out: a termination request to the calling
    // thread shortens the wait here instead of throwing.
    Platform::DeferTermination defer;
    if (status() != JI_RUNNING) return 0;
    // A polite stop that fails falls through to the forced one, as does a pending termination
    // request. The cap of 10000000 steps keeps the wait at 1000000000 ms, inside int; a waitMs of
    // 1050 becomes 1000.
    if (!force && !Platform::terminationRequested() && child_.stop(false, exitCode) == 0) {
        // In steps of 100 ms as ever, but woken as soon as the child ends, and
        // also for what the child started in its group, within the same grace.
        child_.waitGroupEnded(static_cast<int>(std::min<std::uint32_t>(waitMs / 100, 10000000) * 100));
        // The child itself decides the outcome: if it has ended, members left in its group are
        // killed and the result is still stopped, not killed.
        if (status() != JI_RUNNING) {
            if (child_.groupAlive()) child_.killGroup();
            status_ = JI_STOPPED;
            return 1;
        }
    }
    const int rc = child_.stop(true, exitCode);
    if (rc == 0 || rc == ESRCH) {
        child_.waitEnded(TERMINATION_WAIT_MS);
        status_ = JI_KILLED;
        return 1;
    }
    if (rc == EBADF) throw JobException(JobException::JB_NEVER_STARTED, "", __FILE__, __LINE__);
    throw JobException(JobException::JB_UNABLE_TO_TERMINATE, winError(rc), __FILE__, __LINE__);
}

int ProcessInstance::stopLeaving(std::uint32_t exitCode, std::uint32_t graceMs) {
    Platform::DeferTermination defer;
    if (status() != JI_RUNNING) return 0;
    // Unlike kill, this does not look for a termination request first, so the grace is given even
    // when one is pending.
    if (child_.stop(false, exitCode) == 0) {
        child_.waitGroupEndedQuietly(static_cast<int>(std::min<std::uint32_t>(graceMs / 100, 10000000) * 100));
        if (status() != JI_RUNNING) {
            if (child_.groupAlive()) child_.killGroup();
            status_ = JI_STOPPED;
            return 1;
        }
    }
    const int rc = child_.stop(true, exitCode);
    if (rc == 0 || rc == ESRCH) child_.waitEnded(TERMINATION_WAIT_MS);
    status_ = JI_KILLED;
    return 1;
}

int ProcessInstance::status() {
    const int remembered = status_.load();
    // These two come first because the child's state tells only that it ended, not that it was
    // made to.
    if (remembered == JI_KILLED || remembered == JI_STOPPED) return remembered;
    return statusOf(child_.state());
}

int ProcessInstance::exitCode(std::uint32_t& code) {
    // Goes by the child's state, not status(), so the code can be read after a stop or kill too;
    // code is left untouched unless the child has ended.
    if (const int live = statusOf(child_.state()); live != JI_FINISHED) return live;
    code = child_.exitCode();
    return JI_EXIT_CODE;
}

bool ProcessInstance::waitEnded(int timeoutMs) {
    if (statusOf(child_.state()) != JI_RUNNING) return true;
    return child_.waitEnded(timeoutMs);
}

}  // namespace Vexaro
