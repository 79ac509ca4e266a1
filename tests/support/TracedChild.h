#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace VexaroTest {

// A system call a traced child is entering.
struct SystemCallEntry {
    pid_t pid = 0;
    long number = 0;
    std::uint64_t args[6] = {};
};

// How a traced run ended.
enum class TraceEnd {
    Untraceable,  // no child, or this system lets no process be traced
    Exited,       // the child ended of itself with status 0
    Failed,       // the child ended otherwise (a throw, a signal, its deadline)
    Stopped,      // onEntry asked for the end: the child was killed at that call
};

// Runs body in a child process under ptrace and shows onEntry each system call
// it enters; the child is killed on that call when onEntry returns false. The
// child dies of its own deadline (SIGALRM) wherever it gets stuck.
inline TraceEnd traceSystemCalls(const std::function<void()>& body,
                                 const std::function<bool(const SystemCallEntry&)>& onEntry,
                                 unsigned deadlineSeconds = 60) {
    const pid_t pid = ::fork();
    if (pid < 0) return TraceEnd::Untraceable;
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
        ::alarm(deadlineSeconds);
        ::raise(SIGSTOP);
        try {
            body();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return TraceEnd::Untraceable;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    const auto killChild = [&] {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    };
    long deliver = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver));
        deliver = 0;
        if (::waitpid(pid, &status, 0) != pid) return TraceEnd::Failed;
        if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? TraceEnd::Exited : TraceEnd::Failed;
        if (WIFSIGNALED(status)) return TraceEnd::Failed;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal of the child's own: passed on.
            deliver = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
            killChild();
            return TraceEnd::Untraceable;
        }
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        SystemCallEntry entry;
        entry.pid = pid;
        entry.number = static_cast<long>(info.entry.nr);
        for (int i = 0; i < 6; ++i) entry.args[i] = info.entry.args[i];
        if (!onEntry(entry)) {
            killChild();
            return TraceEnd::Stopped;
        }
    }
}

}  // namespace VexaroTest
