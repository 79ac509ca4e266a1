// BasicFile against the C library's buffered streams on the same file: line
// reading against getline(3), bulk reads against fread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/BasicFile.h"

namespace {

// One file of about 64 MiB of lines between 1 and 200 bytes, CR LF ended now
// and then, made once per run and removed at exit.
class BenchFile {
public:
    // The seed is fixed, so each run reads the same content. A failure aborts, as no benchmark
    // here can do without the file.
    BenchFile() {
        // An empty TMPDIR is treated like one that is not set.
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vexaro-bench-XXXXXX";
        const int fd = ::mkstemp(tmpl.data());
        if (fd < 0) std::abort();
        // mkstemp has replaced the X characters in place, so the path can be taken only after the
        // call.
        path_ = tmpl;
        std::string data;
        unsigned seed = 12345;
        while (data.size() < (64u << 20)) {
            // The multiplication wraps modulo 2^32, which unsigned arithmetic defines. The length
            // comes from bit 16 upwards because the low bits of such a generator repeat soonest.
            // The first step gives 3554416254; shifted right by 16 that is 54236, and 1 + 54236 %
            // 200 makes a line of 37 letters.
            seed = seed * 1103515245u + 12345u;
            const std::size_t len = 1 + (seed >> 16) % 200;
            for (std::size_t i = 0; i < len; ++i) data += static_cast<char>('a' + (i + len) % 26);
            // Bit 8 of the seed picks the line end; it is clear in the first seed, so the first
            // line ends in a bare LF.
            data += (seed & 0x100) ? "\r\n" : "\n";
        }
        std::size_t done = 0;
        while (done < data.size()) {
            // write may take fewer bytes than asked, so the loop goes on from what has been
            // written.
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        size_ = data.size();
    }
    ~BenchFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }
    std::size_t size() const { return size_; }

private:
    std::string path_;
    std::size_t size_ = 0;
};

// Built on the first call, which each benchmark makes before its timed loop, then shared by all of
// them until normal exit destroys it and unlinks the file.
const BenchFile& benchFile() {
    static const BenchFile f;
    return f;
}

void BM_ReadLine_BasicFile(benchmark::State& state) {
    const auto& bf = benchFile();
    std::size_t lines = 0;
    for (auto _ : state) {
        Vexaro::BasicFile f;
        if (!f.open(bf.path(), Vexaro::BasicFile::MODE_READ)) state.SkipWithError("open");
        // The loop callers write: eof() before every line.
        while (!f.eof()) {
            std::string line = f.readLine();
            benchmark::DoNotOptimize(line.data());
            ++lines;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bf.size()));
    // lines adds up over all iterations, so the division gives the lines of one pass.
    state.counters["lines"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadLine_BasicFile)->Unit(benchmark::kMillisecond);

void BM_ReadLine_Getline(benchmark::State& state) {
    const auto& bf = benchFile();
    std::size_t lines = 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(bf.path().c_str(), "rbe");
        if (!f) state.SkipWithError("fopen");
        // A null buffer with capacity 0 makes getline allocate one, which it then reuses and
        // enlarges as needed. It is therefore freed once, after the loop.
        char* buf = nullptr;
        std::size_t cap = 0;
        ssize_t n;
        // The count includes the newline, so an empty line returns 1 and only the end of the file
        // or an error gives -1.
        while ((n = ::getline(&buf, &cap, f)) >= 0) {
            benchmark::DoNotOptimize(buf);
            ++lines;
        }
        std::free(buf);
        std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bf.size()));
    state.counters["lines"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadLine_Getline)->Unit(benchmark::kMillisecond);

void BM_BulkRead_BasicFile(benchmark::State& state) {
    const auto& bf = benchFile();
    const auto chunk = static_cast<std::uint64_t>(state.range(0));
    // Declared outside the loop, so one string serves the reads of all iterations.
    std::string out;
    for (auto _ : state) {
        Vexaro::BasicFile f;
        if (!f.open(bf.path(), Vexaro::BasicFile::MODE_READ)) state.SkipWithError("open");
        while (f.read(out, chunk) && !out.empty()) benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bf.size()));
}
// The same chunk sizes as BM_BulkRead_Fread, from 512 bytes to 1 MiB, so the two can be compared
// size by size.
BENCHMARK(BM_BulkRead_BasicFile)->Arg(512)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_BulkRead_Fread(benchmark::State& state) {
    const auto& bf = benchFile();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    // Allocated before timing starts; fread then fills the same memory on each call.
    std::vector<char> buf(chunk);
    for (auto _ : state) {
        std::FILE* f = std::fopen(bf.path().c_str(), "rbe");
        if (!f) state.SkipWithError("fopen");
        while (std::fread(buf.data(), 1, chunk, f) > 0) benchmark::DoNotOptimize(buf.data());
        std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bf.size()));
}
BENCHMARK(BM_BulkRead_Fread)->Arg(512)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
