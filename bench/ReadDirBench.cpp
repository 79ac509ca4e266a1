// readdir over 10,000 data files of 10 KiB (half plain, half gzip, 1 % of
// them damaged) at debug level 3, against the bare reading of the same files
// in the same run: read(2) of the plain ones, a zlib gzread loop over the
// gzip ones. The ".error" renames of the damaged files are undone outside the
// timing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "cron/JobStatement.h"
#include "jobs/JobRunState.h"
#include "jobs/ReadDir.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "network/ProtocolHandler.h"

namespace {

using namespace Vexaro;

constexpr int FILES = 10000;
constexpr std::size_t FILE_SIZE = 10 * 1024;

// Takes every record line and drops it.
class NullMessenger final : public LogMessenger {
  public:
    // Reports success, so the sender sees a delivered record while no output cost enters the
    // timing.
    bool send(const std::string&) override { return true; }
};

// Adds lines of at most 58 characters until 10,240 bytes are reached, then cuts to exactly that
// size. The cut can fall inside a line, so the last byte is overwritten with a newline.
std::string textOf(std::mt19937& gen) {
    std::string out;
    char line[128];
    while (out.size() < FILE_SIZE) {
        std::snprintf(line, sizeof line, "20261210T%06uZ;host-%02u;/usr/bin/tool;pid %u;cpu %u\n",
                      static_cast<unsigned>(gen() % 240000), static_cast<unsigned>(gen() % 40),
                      static_cast<unsigned>(gen() % 65536), static_cast<unsigned>(gen() % 3600));
        out += line;
    }
    out.resize(FILE_SIZE);
    out.back() = '\n';
    return out;
}

// The files on disk, made once and shared by both benchmarks. The lists are fixed after
// construction and hold the original names, so a pass that renames files must be followed by
// undoRenames() before anything reads them again.
struct Fixture {
    std::string dir;
    std::vector<std::string> plain;
    std::vector<std::string> packed;
    std::vector<std::string> damaged;  // names, renamed back after each pass

    Fixture() {
        dir = (std::filesystem::temp_directory_path() / "vexaro-bench-readdir-XXXXXX").string();
        // mkdtemp replaces the six X in place and needs them at the end of the string, so the
        // slash is added afterwards.
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        dir += "/";
        // A fixed seed, so that repeated runs of the same program read the same contents.
        std::mt19937 gen(11);
        for (int i = 0; i < FILES; ++i) {
            std::string content = textOf(gen);
            // Multiples of 100 are even, so the 100 damaged files are all plain ones: p00000.dat,
            // p00100.dat and so on up to p09900.dat. The control byte goes into the middle, at
            // offset 5120.
            const bool bad = i % 100 == 0;
            if (bad) content[FILE_SIZE / 2] = '\x01';
            char name[32];
            std::snprintf(name, sizeof name, "%c%05d.dat", i % 2 == 0 ? 'p' : 'g', i);
            const std::string path = dir + name;
            if (i % 2 == 0) {
                std::ofstream(path, std::ios::binary) << content;
                plain.push_back(path);
            } else {
                gzFile gz = gzopen(path.c_str(), "wb6");
                gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
                gzclose(gz);
                packed.push_back(path);
            }
            if (bad) damaged.push_back(name);
        }
    }
    ~Fixture() {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir, ec);
    }
    void undoRenames() const {
        for (const std::string& name : damaged) {
            // Drops the four characters of ".dat": p00100.dat gives p00100, and p00100.error is
            // renamed back to p00100.dat. If there is no such ".error" file, the rename fails into
            // ec and the loop goes on.
            const std::string stem = name.substr(0, name.size() - 4);
            std::error_code ec;
            std::filesystem::rename(dir + stem + ".error", dir + name, ec);
        }
    }
};

// Built on the first call and kept until the process exits, because the library may call a
// benchmark function several times while it settles the iteration count, and writing 10,000 files
// each time would be slow.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void setUpLogger() {
    // The initialiser of a static runs once, so repeated calls neither replace the logger nor set
    // the levels again.
    static const bool done = [] {
        auto messenger = SmartPointer<LogMessenger>::make<NullMessenger>();
        auto centre = SmartPointer<LoggerCentre>::make(1, messenger);
        ProtocolHandler::setLogger(SmartPointer<LoggerUnit>::make(centre, 3));
        LoggerUnit::setGlobalDebugLevel(3);
        LoggerUnit::setGlobalSeverity(0);
        return true;
    }();
    (void)done;
}

void BM_ReadDir(benchmark::State& state) {
    // Files and logger are set up before the loop, which keeps their cost out of the timing.
    const Fixture& f = fixture();
    setUpLogger();
    const std::vector<JobStatement> program = {JobStatement(0, {"Bench"})};
    const JobStatement statement(18, {"q" + f.dir, "q*.dat"});
    std::size_t listed = 0;
    for (auto _ : state) {
        // A new state for each pass, so the file list starts empty and the count below belongs to
        // one pass.
        JobRunState run;
        readdir(run, "Bench-1", statement, program);
        listed = run.files.size();
        // The renames must be undone before the next pass: a file left as ".error" no longer has
        // the ".dat" ending that the statement asks for, and later passes would have less work.
        // The clock is stopped because this is not part of readdir.
        state.PauseTiming();
        f.undoRenames();
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(listed);
}
BENCHMARK(BM_ReadDir)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ReadAndGzread(benchmark::State& state) {
    const Fixture& f = fixture();
    // Larger than a whole file, so a 10 KiB file normally takes one call that returns data and one
    // that returns 0. Allocated once, outside the loop.
    std::vector<char> buf(256 * 1024);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Reset per pass, so the counter shows the bytes of one pass, about 102,400,000 after
        // unpacking (10,000 times 10,240), however many passes are run.
        bytes = 0;
        for (const std::string& path : f.plain) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n = 0;
            while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<std::size_t>(n);
            ::close(fd);
        }
        for (const std::string& path : f.packed) {
            gzFile gz = gzopen(path.c_str(), "rb");
            int n = 0;
            // Ends on 0 at the end of the file and on -1 for an error, so a file that cannot be
            // unpacked adds no more bytes and does not stop the pass.
            while ((n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
                bytes += static_cast<std::size_t>(n);
            }
            gzclose(gz);
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadAndGzread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
