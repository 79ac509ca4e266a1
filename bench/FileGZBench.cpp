// FileGZ against GNU gzip on the same data: writing at the same level (6)
// against `gzip -6`, line reading against `zcat`. Every figure is CPU time
// (user + system) of the work itself, reported as the benchmark's time: the
// external programs' from their own usage as children, ours from the
// process's usage. Output sizes are reported as counters.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/FileGZ.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp, so children run with
// this process's environment.
extern char** environ;

namespace {

using Vexaro::FileBase;
using Vexaro::FileGZ;

// Data-file-like text: time stamps, host and program names, counters.
const std::string& sampleText() {
    static const std::string text = [] {
        // A fixed seed repeats the text from run to run. The order in which the gen() calls among
        // the snprintf arguments are evaluated is up to the compiler, so another compiler may
        // produce a different text.
        std::mt19937 gen(7);
        std::string out;
        const char* programs[] = {"/usr/bin/ssh", "/opt/cad/bin/solver", "/usr/lib/firefox/firefox", "/bin/bash"};
        // The longest possible line, with the firefox path and the widest numbers, has 84
        // characters.
        char line[256];
        while (out.size() < (32u << 20)) {
            std::snprintf(line, sizeof line, "20261210T%06uZ;host-%02u;%s;pid %u;cpu %u.%02u;rss %u\n",
                          static_cast<unsigned>(gen() % 240000), static_cast<unsigned>(gen() % 40),
                          programs[gen() % 4], static_cast<unsigned>(gen() % 65536), static_cast<unsigned>(gen() % 3600),
                          static_cast<unsigned>(gen() % 100), static_cast<unsigned>(gen() % 4000000));
            out += line;
        }
        return out;
    }();
    return text;
}

// A scratch directory holding the sample, removed at exit.
struct WorkDir {
    std::string path;
    WorkDir() {
        path = (std::filesystem::temp_directory_path() / "vexaro-bench-gz-XXXXXX").string();
        // mkdtemp writes the final name into path, so the sample file's name can be formed only
        // afterwards.
        if (mkdtemp(path.data()) == nullptr) std::abort();
        // The stream is a temporary that closes at the end of the statement, so the whole sample
        // is written out before a child opens it.
        std::ofstream(path + "/sample.txt", std::ios::binary) << sampleText();
    }
    ~WorkDir() {
        // With an error code remove_all reports a failed removal there instead of throwing
        // filesystem_error out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The directory goes away at normal exit only; after std::abort no destructor runs and it stays
// behind.
const std::string& workDir() {
    static const WorkDir dir;
    return dir.path;
}

// RUSAGE_CHILDREN covers only children that have ended and been waited for. User time of 1.5 s and
// system time of 0.75 s add up as 1 + 1250000 / 1e6 = 2.25.
double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs a program with stdin and stdout redirected; its CPU seconds.
double runChild(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections are carried out in the child; this process keeps its own stdin and stdout.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the spawn. The
    // cast is needed because the interface takes char* although it does not modify the strings.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken before the spawn and compared after waitpid: the child's time enters the total only
    // once it has been waited for.
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    // A program that fails ends the whole benchmark, so a run cut short is not reported as a fast
    // one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return cpuSeconds(RUSAGE_CHILDREN) - before;
}

void BM_FileGZWrite(benchmark::State& state) {
    const std::string& text = sampleText();
    const std::string target = workDir() + "/ours.gz";
    // The argument is named "safe": 1 opens for writing alone, 0 adds ACCESS_UNSAFE.
    const std::uint16_t flags = state.range(0) != 0 ? FileBase::ACCESS_WRITE
                                                     : FileBase::ACCESS_WRITE | FileBase::ACCESS_UNSAFE;
    for (auto _ : state) {
        const double before = cpuSeconds(RUSAGE_SELF);
        FileGZ f(target);
        f.open(flags);
        // Pieces of 64 KiB: 512 full ones, and a short one for the few bytes by which the text may
        // pass 32 MiB, as substr stops at the end. The copy made by substr is part of the measured
        // time.
        for (std::size_t at = 0; at < text.size(); at += 64 * 1024) f.writeString(text.substr(at, 64 * 1024));
        // Closed inside the measured span, so work left until the close is counted too.
        f.close();
        state.SetIterationTime(cpuSeconds(RUSAGE_SELF) - before);
    }
    // The rate refers to the uncompressed text, as in the other benchmarks here, so the figures
    // compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["out_bytes"] = static_cast<double>(std::filesystem::file_size(target));
}
BENCHMARK(BM_FileGZWrite)->Arg(0)->Arg(1)->ArgName("safe")->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GzipDash6(benchmark::State& state) {
    const std::string dir = workDir();
    for (auto _ : state) {
        // The output is truncated on each run, so the size read below is that of the last run
        // alone. The child's start-up is part of its time.
        state.SetIterationTime(runChild({"gzip", "-6", "-c"}, dir + "/sample.txt", dir + "/gzip.gz"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleText().size()));
    state.counters["out_bytes"] = static_cast<double>(std::filesystem::file_size(dir + "/gzip.gz"));
}
BENCHMARK(BM_GzipDash6)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both readers get this one file made by gzip, so neither depends on what FileGZ writes. It is
// made on the first call, ahead of the measured spans.
const std::string& compressedSample() {
    static const std::string path = [] {
        const std::string p = workDir() + "/read.gz";
        runChild({"gzip", "-6", "-c"}, workDir() + "/sample.txt", p);
        return p;
    }();
    return path;
}

void BM_FileGZReadLine(benchmark::State& state) {
    const std::string& path = compressedSample();
    std::size_t lines = 0;
    for (auto _ : state) {
        const double before = cpuSeconds(RUSAGE_SELF);
        FileGZ f(path);
        f.open(FileBase::ACCESS_READ);
        // Reset for each pass, so the counter holds the lines of the last pass and needs no
        // division.
        lines = 0;
        while (!f.eof()) {
            benchmark::DoNotOptimize(f.readLine());
            ++lines;
        }
        f.close();
        state.SetIterationTime(cpuSeconds(RUSAGE_SELF) - before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleText().size()));
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_FileGZReadLine)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Zcat(benchmark::State& state) {
    const std::string& path = compressedSample();
    // Writing to /dev/null keeps the cost of storing the output out of the figure.
    for (auto _ : state) state.SetIterationTime(runChild({"zcat"}, path, "/dev/null"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleText().size()));
}
BENCHMARK(BM_Zcat)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
