// summarize over 1,000 data files of 10 KiB with a copy-through summarizer
// (the stand-in sibling, "copy 1 2") at debug level 3, against the same
// stand-in spawned and reaped 1,000 times on the same files by a bare
// posix_spawn/waitpid loop in the same run. The summaries are renamed back to
// the data files outside the timing.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"
#include "cron/JobStatement.h"
#include "jobs/JobRunState.h"
#include "jobs/Summarizer.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "network/ProtocolHandler.h"

extern char** environ;

namespace {

using namespace Vexaro;

constexpr int FILES = 1000;
constexpr std::size_t FILE_SIZE = 10 * 1024;

class NullMessenger final : public LogMessenger {
  public:
    bool send(const std::string&) override { return true; }
};

struct Fixture {
    std::string dir;
    std::string program;
    std::list<std::string> sources;
    std::vector<std::string> sends;

    Fixture() {
        // mkdtemp() overwrites the six X's in place and needs them at the very end, so the slash
        // is added only afterwards.
        dir = (std::filesystem::temp_directory_path() / "vexaro-bench-summarize-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        dir += "/";
        std::filesystem::create_directories(dir + "bin");
        std::filesystem::create_directories(dir + "data");
        program = dir + "bin/" + Summarizer::PROGRAM_FILE;
        if (::symlink(VEXARO_STANDIN, program.c_str()) != 0) std::abort();
        std::ofstream(program + ".plan") << "copy 1 2\n";
        std::string content;
        // The modulus keeps the number at six digits (100000 to 189999), so each line has 46
        // bytes. The loop stops after 223 lines, or 10258 bytes; the cut to 10240 shortens the
        // last line, which then gets its newline back.
        for (std::size_t i = 0; content.size() < FILE_SIZE; ++i) {
            content += "20261212T" + std::to_string(100000 + i % 90000) + "Z;host-07;/usr/bin/tool;cpu 12\n";
        }
        content.resize(FILE_SIZE);
        content.back() = '\n';
        for (int i = 0; i < FILES; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "data/f%04d", i);
            sources.push_back(dir + name + ".dat");
            sends.push_back(dir + name + ".send");
            std::ofstream(sources.back(), std::ios::binary) << content;
        }
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The summaries become the data files again.
    void restore() const {
        // Both lists were filled in the same order, so one iterator keeps the pairs together. A
        // rename that fails is passed over and leaves that source as it is.
        auto send = sends.begin();
        for (const std::string& source : sources) {
            std::error_code ec;
            std::filesystem::rename(*send++, source, ec);
        }
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void setUp(const Fixture& f) {
    // The benchmark function can be entered more than once; the static initializer makes the
    // installation happen on the first call alone.
    static const bool done = [&f] {
        auto messenger = SmartPointer<LogMessenger>::make<NullMessenger>();
        auto centre = SmartPointer<LoggerCentre>::make(1, messenger);
        ProtocolHandler::setLogger(SmartPointer<LoggerUnit>::make(centre, 3));
        LoggerUnit::setGlobalDebugLevel(3);
        LoggerUnit::setGlobalSeverity(0);
        auto reader = SmartPointer<ConfReader>::make(centre);
        reader->loadText("Vexaro()=\"\"{ directories()=\"\"{ bin(DirName)=\"" + f.dir + "bin\"{} } }",
                         "main.conf");
        ProtocolHandler::setHandles({}, reader, {});
        return true;
    }();
    (void)done;
}

void BM_Summarize(benchmark::State& state) {
    const Fixture& f = fixture();
    setUp(f);
    const std::vector<JobStatement> program = {JobStatement(0, {"Bench"}), JobStatement(19, {"q60"})};
    std::size_t left = 0;
    for (auto _ : state) {
        JobRunState run;
        run.files = f.sources;
        summarizeFiles(run, "Bench-1", program[1], program);
        // Counting and renaming are kept out of the measured time, while copying the path list
        // into run.files is inside it.
        state.PauseTiming();
        left = 0;
        for (const std::string& s : f.sources) left += std::filesystem::exists(s) ? 1 : 0;
        f.restore();
        state.ResumeTiming();
    }
    // Every source must have been summarized and deleted.
    state.counters["left"] = static_cast<double>(left);
}
// Wall-clock time is used because work done in child processes does not show in this process's own
// CPU time.
BENCHMARK(BM_Summarize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SpawnAndReap(benchmark::State& state) {
    const Fixture& f = fixture();
    int failed = 0;
    for (auto _ : state) {
        failed = 0;
        auto send = f.sends.begin();
        for (const std::string& source : f.sources) {
            // argv needs writable strings, hence the copies. The send iterator advances here,
            // before the spawn can fail, so a skipped file does not shift the later pairs.
            std::string a0 = f.program, a1 = source, a2 = *send++, a3 = "60", a4 = "--picky";
            char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
            pid_t pid = 0;
            if (posix_spawn(&pid, f.program.c_str(), nullptr, nullptr, argv, environ) != 0) {
                ++failed;
                continue;
            }
            int status = 0;
            // A wait interrupted by a signal returns -1 and is repeated, so status is read only
            // once the child has been reaped.
            while (waitpid(pid, &status, 0) < 0) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
    }
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_SpawnAndReap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
