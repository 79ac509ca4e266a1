// A child program for the process tests: it exits, honours or ignores the
// polite stop, starts grandchildren, or reports what it was given.
//   exit <code>
//   sleep <ready>                         default reaction to every signal
//   honour <ready> [code]                 exits with code (0) on SIGTERM
//   ignore <ready>                        ignores SIGTERM
//   family <ready> <n> [ignore]           n grandchildren; their pids go to <ready>
//   args <out> [arg...]                   writes every argument, each ended by a zero byte
//   fds <out>                             writes its open descriptors, one a line
//   group <out>                           writes "pid pgid"
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Written whole or not at all: the test polls for the file.
void publish(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::rename(tmp.c_str(), path.c_str());
}

[[noreturn]] void idle() {
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string mode = argv[1];
    const std::string file = argv[2];
    if (mode == "exit") return std::atoi(argv[2]);
    if (mode == "sleep") {
        publish(file, "ready");
        idle();
    }
    if (mode == "honour") {
        // Taken synchronously: a sanitizer runtime may hold back an
        // asynchronous handler while the program sleeps.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        publish(file, "ready");
        int sig = 0;
        while (sigwait(&term, &sig) != 0 || sig != SIGTERM) {
        }
        return argc > 3 ? std::atoi(argv[3]) : 0;
    }
    if (mode == "ignore") {
        signal(SIGTERM, SIG_IGN);
        publish(file, "ready");
        idle();
    }
    if (mode == "family") {
        const int n = argc > 3 ? std::atoi(argv[3]) : 1;
        const bool ignore = argc > 4 && std::strcmp(argv[4], "ignore") == 0;
        int ready[2];
        if (pipe(ready) != 0) return 70;
        std::string pids;
        for (int i = 0; i < n; ++i) {
            const pid_t p = fork();
            if (p == 0) {
                if (ignore) signal(SIGTERM, SIG_IGN);
                const char one = 1;
                if (write(ready[1], &one, 1) != 1) _exit(70);
                idle();
            }
            pids += std::to_string(p) + "\n";
        }
        // Published once every grandchild has set itself up.
        for (int i = 0; i < n; ++i) {
            char c;
            if (read(ready[0], &c, 1) != 1) return 70;
        }
        publish(file, pids);
        idle();
    }
    if (mode == "args") {
        std::string all;
        for (int i = 3; i < argc; ++i) {
            all += argv[i];
            all.push_back('\0');
        }
        publish(file, all);
        return 0;
    }
    if (mode == "fds") {
        std::string all;
        if (DIR* d = opendir("/proc/self/fd")) {
            const int own = dirfd(d);
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
                all += std::string(e->d_name) + "\n";
            }
            closedir(d);
        }
        publish(file, all);
        return 0;
    }
    if (mode == "group") {
        publish(file, std::to_string(getpid()) + " " + std::to_string(getpgid(0)));
        return 0;
    }
    return 64;
}
