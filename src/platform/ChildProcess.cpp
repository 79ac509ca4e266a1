#include "platform/ChildProcess.h"

#include "platform/ProcessId.h"
#include "platform/Sleep.h"
#include "platform/ThreadWait.h"
#include "platform/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <thread>

extern char** environ;

namespace Vexaro::Platform {

namespace {

// Reaps the children whose ChildProcess went away while they still ran. It
// waits on their pidfds, so it costs nothing while they run; its thread starts
// with the first orphan.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper reaper;
        return reaper;
    }

    // Takes over pidfd (may be -1 when the kernel had none) for pid.
    void adopt(int pidfd, int pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wake_ < 0) {
            wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_ < 0) {
                // Without a wake-up descriptor the thread cannot run: reap what
                // has already ended and leave the rest to the next orphan.
                orphans_.push_back({pidfd, pid});
                sweep();
                return;
            }
            thread_ = std::thread([this] { run(); });
        }
        orphans_.push_back({pidfd, pid});
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }

    ~Reaper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            if (wake_ >= 0) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
            }
        }
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        sweep();
        for (const Orphan& o : orphans_) {
            if (o.pidfd >= 0) ::close(o.pidfd);
        }
        if (wake_ >= 0) ::close(wake_);
    }

private:
    struct Orphan {
        int pidfd;
        int pid;
    };

    static bool reaped(const Orphan& o) {
        siginfo_t si{};
        const int r = o.pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(o.pidfd), &si,
                                               WEXITED | WNOHANG)
                                   : ::waitid(P_PID, static_cast<id_t>(o.pid), &si, WEXITED | WNOHANG);
        if (r != 0) return errno == ECHILD;  // gone already: nothing left to reap
        return si.si_pid != 0;
    }

    // Caller holds mutex_.
    void sweep() {
        for (auto it = orphans_.begin(); it != orphans_.end();) {
            if (reaped(*it)) {
                if (it->pidfd >= 0) ::close(it->pidfd);
                it = orphans_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            bool withoutFd = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
                sweep();
                fds.assign(1, pollfd{wake_, POLLIN, 0});
                for (const Orphan& o : orphans_) {
                    if (o.pidfd >= 0) {
                        fds.push_back(pollfd{o.pidfd, POLLIN, 0});
                    } else {
                        withoutFd = true;
                    }
                }
            }
            // Orphans without a pidfd are looked at once a second.
            const int r = ::poll(fds.data(), fds.size(), withoutFd ? 1000 : -1);
            if (r > 0 && (fds[0].revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
            }
        }
    }

    std::mutex mutex_;
    std::vector<Orphan> orphans_;
    int wake_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

// The C library's wrappers lack C linkage in some versions: the system calls directly.
int pidfdOpen(int pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

int pidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r >= 0) return r > 0;
        if (errno != EINTR) return false;
    }
}

std::string stripDeleted(std::string link) {
    static const std::string suffix = " (deleted)";
    if (link.size() > suffix.size() && link.compare(link.size() - suffix.size(), suffix.size(), suffix) == 0) {
        link.resize(link.size() - suffix.size());
    }
    return link;
}

// 0 when /proc/<pid>/exe is the executable, else an errno value.
int checkExecutable(int pid, const std::string& executable) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat want {};
    struct stat have {};
    const bool wantOk = ::stat(executable.c_str(), &want) == 0;
    if (::stat(exe.c_str(), &have) == 0 && wantOk && want.st_dev == have.st_dev && want.st_ino == have.st_ino) {
        return 0;
    }
    // The program file may have been replaced since the process started.
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(exe.c_str(), buf, PATH_MAX);
    if (n < 0) return errno == ENOENT ? ESRCH : errno;
    const std::string running = stripDeleted(std::string(buf, static_cast<std::size_t>(n)));
    char resolved[PATH_MAX + 1];
    std::string expected = executable;
    if (::realpath(executable.c_str(), resolved)) expected = resolved;
    return running == expected ? 0 : ENOEXEC;
}

// The state letter and process group of a process from /proc/<pid>/stat;
// false when it is not there (gone, or never was).
bool readStat(const std::string& pid, char& state, int& pgrp) {
    ProcessStat stat;
    if (!readProcessStat(pid, stat)) return false;
    state = stat.state;
    pgrp = stat.processGroup;
    return true;
}

// A zombie waits for a reaper that may be slow (another parent, or init); it runs nothing.
bool running(char state) { return state != 'Z' && state != 'X'; }

// A running process under that number.
bool liveProcess(int pid) {
    char state = 0;
    int pgrp = 0;
    return readStat(std::to_string(pid), state, pgrp) && running(state);
}

// Whether a running process of the group is left.
bool liveMemberOf(int pgid) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return true;
    bool live = false;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char state = 0;
        int pgrp = 0;
        if (readStat(e->d_name, state, pgrp) && pgrp == pgid && running(state)) {
            live = true;
            break;
        }
    }
    ::closedir(proc);
    return live;
}

}  // namespace

ChildProcess::~ChildProcess() {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked();
}

void ChildProcess::releaseLocked() {
    pollLocked();
    if (pid_ > 0 && !adopted_ && state_ == State::Running) {
        Reaper::instance().adopt(pidfd_, pid_);
    } else if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
    pid_ = -1;
    pidfd_ = -1;
    adopted_ = false;
    ownGroup_ = false;
    groupGone_ = false;
    state_ = State::None;
    exitCode_ = 0;
    stopSent_ = false;
    stopCode_ = 0;
}

int ChildProcess::spawn(const std::vector<std::string>& argv, bool inheritDescriptors) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pollLocked() == State::Running) return EBUSY;
    releaseLocked();
    if (argv.empty() || argv[0].empty()) return ENOENT;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawnattr_init(&attr)) return rc;
    if (int rc = posix_spawn_file_actions_init(&actions)) {
        posix_spawnattr_destroy(&attr);
        return rc;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!rc) rc = posix_spawnattr_setpgroup(&attr, 0);
    // The service's threads block or catch signals of their own; a child starts clean.
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (!rc && !inheritDescriptors) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    if (!rc) rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc) return rc;

    pid_ = pid;
    // Our own unreaped child: its pid cannot be reused before we wait for it.
    pidfd_ = pidfdOpen(pid);
    adopted_ = false;
    ownGroup_ = true;
    groupGone_ = false;
    state_ = State::Running;
    return 0;
}

int ChildProcess::adopt(int pid, int tid, const std::string& executable) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pollLocked() == State::Running) return EBUSY;
    releaseLocked();
    if (executable.empty()) return EINVAL;
    if (pid <= 0 || tid <= 0) return ESRCH;
    UniqueFd fd(pidfdOpen(pid));
    if (!fd.valid()) return errno;
    int rc = checkExecutable(pid, executable);
    if (!rc) {
        const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
        if (::access(task.c_str(), F_OK) != 0) rc = ESRCH;
    }
    // The checks read /proc by number: they were about the process the pidfd
    // holds only if that process has not ended meanwhile.
    if (!rc && readable(fd.get(), 0)) rc = ESRCH;
    if (rc) return rc;
    pid_ = pid;
    pidfd_ = fd.release();
    adopted_ = true;
    ownGroup_ = ::getpgid(pid) == pid;
    groupGone_ = false;
    state_ = State::Running;
    return 0;
}

ChildProcess::State ChildProcess::state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pollLocked();
}

ChildProcess::State ChildProcess::pollLocked() {
    if (state_ != State::Running) return state_;
    pollExitLocked();
    // Looked at as the leader ends, before its number can go to anybody else.
    if (state_ == State::Ended) groupStillOursLocked();
    return state_;
}

void ChildProcess::pollExitLocked() {
    if (adopted_) {
        if (readable(pidfd_, 0)) {
            state_ = State::Ended;
            exitCode_ = kUnknownExitCode;
        }
        return;
    }
    siginfo_t si{};
    int r;
    do {
        r = pidfd_ >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &si, WEXITED | WNOHANG)
                        : ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Reaped behind our back (SIGCHLD ignored): it has ended, its code is lost.
        if (errno == ECHILD) {
            state_ = State::Ended;
            exitCode_ = kUnknownExitCode;
        }
        return;
    }
    if (si.si_pid == 0) return;
    state_ = State::Ended;
    if (si.si_code == CLD_EXITED) {
        exitCode_ = static_cast<std::uint32_t>(si.si_status & 0xff);
    } else if (stopSent_ && (si.si_status == SIGTERM || si.si_status == SIGKILL)) {
        exitCode_ = stopCode_;
    } else {
        exitCode_ = 128u + static_cast<std::uint32_t>(si.si_status);
    }
}

std::uint32_t ChildProcess::exitCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    pollLocked();
    return exitCode_;
}

int ChildProcess::signalLocked(int sig) {
    int rc = 0;
    if (pidfd_ >= 0) {
        if (pidfdSignal(pidfd_, sig) != 0) rc = errno;
    } else if (::kill(pid_, sig) != 0) {
        rc = errno;
    }
    // The rest of the group (the leader may have left it): nobody there is no error.
    if (ownGroup_) ::kill(-pid_, sig);
    return rc;
}

int ChildProcess::stop(bool force, std::uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pollLocked() != State::Running) {
        // The leader may have ended just before the stop (a forced stop after
        // a polite one's grace): what it started is stopped all the same.
        if (state_ == State::Ended && groupStillOursLocked()) {
            ::kill(-pid_, force ? SIGKILL : SIGTERM);
            if (!force) ::kill(-pid_, SIGCONT);
        }
        return ESRCH;
    }
    stopSent_ = true;
    stopCode_ = code;
    const int rc = signalLocked(force ? SIGKILL : SIGTERM);
    if (!force) signalLocked(SIGCONT);
    return rc;
}

bool ChildProcess::waitEnded(int timeoutMs) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pollLocked() != State::Running) return true;
        fd = pidfd_;
    }
    if (fd >= 0) {
        waitReadable(fd, timeoutMs);
    } else {
        for (int waited = 0; waited < timeoutMs && state() == State::Running; waited += 10) sleepMillis(10);
    }
    return state() != State::Running;
}

bool ChildProcess::waitGroupEnded(int timeoutMs) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t deadline = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + timeoutMs;
    for (;;) {
        if (!groupAlive()) return true;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t left = deadline - (static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
        if (left <= 0) return false;
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fd = state_ == State::Running ? pidfd_ : -1;
        }
        // The process itself wakes us when it ends; what is left of its group
        // (or a process without a pidfd) is looked at every 100 ms.
        waitReadable(fd, fd >= 0 ? left : std::min<std::int64_t>(left, 100));
        if (terminationRequested()) return !groupAlive();
    }
}

bool ChildProcess::waitGroupEndedQuietly(int timeoutMs) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t deadline = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + timeoutMs;
    for (;;) {
        if (!groupAlive()) return true;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t left = deadline - (static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
        if (left <= 0) return false;
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fd = state_ == State::Running ? pidfd_ : -1;
        }
        // Without the caller's wake descriptor: a plain poll of the pidfd, or
        // of nothing, for at most 100 ms at a time.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(std::min<std::int64_t>(left, 100)));
    }
}

bool ChildProcess::groupAlive() {
    std::lock_guard<std::mutex> lock(mutex_);
    const State s = pollLocked();
    if (s == State::Running) return true;
    // The process itself may have left the group; what it started may not have.
    return s == State::Ended && groupStillOursLocked();
}

bool ChildProcess::groupStillOursLocked() {
    if (!ownGroup_ || groupGone_) return false;
    // The kernel keeps the number while any member lives and frees it with
    // the last one; a new process may then take it and lead a group of its
    // own. A running process under the leader's number is such a newcomer.
    if (!liveMemberOf(pid_) || liveProcess(pid_)) groupGone_ = true;
    return !groupGone_;
}

void ChildProcess::killGroup() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pollLocked() == State::None) return;
    if (state_ == State::Running) {
        signalLocked(SIGKILL);
    } else if (groupStillOursLocked()) {
        ::kill(-pid_, SIGKILL);
    }
}

int ChildProcess::suspend() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pollLocked() != State::Running) return ESRCH;
    return signalLocked(SIGSTOP);
}

int ChildProcess::resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pollLocked() != State::Running) return ESRCH;
    return signalLocked(SIGCONT);
}

std::vector<std::string> ChildProcess::splitArguments(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        while (i < n && blank(text[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        for (;;) {
            std::size_t slashes = 0;
            while (i < n && text[i] == '\\') {
                ++i;
                ++slashes;
            }
            bool copy = true;
            if (i < n && text[i] == '"') {
                if (slashes % 2 == 0) {
                    if (quoted && i + 1 < n && text[i + 1] == '"') {
                        ++i;  // "" inside quotes: one literal quote
                    } else {
                        copy = false;
                        quoted = !quoted;
                    }
                }
                slashes /= 2;
            }
            arg.append(slashes, '\\');
            if (i >= n || (!quoted && blank(text[i]))) break;
            if (copy) arg.push_back(text[i]);
            ++i;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace Vexaro::Platform
