// The upload checksum against zlib's crc32 over the same buffer; uploads over
// loopback into a sink in a process of its own (bench_UploadSink) against a
// sendfile(2) copy of the same bytes into the same sink; many small files
// against the round trips of 13-byte words through that sink, in interleaved
// rounds. Run at debug level 3 (VEXARO_BENCH_DEBUG_LEVEL=5 for 5).
//
// Environment: VEXARO_BENCH_BIG_MIB (size of the big file, default 1024),
// VEXARO_BENCH_ROUNDS (rounds of the small-file comparison, default 7),
// VEXARO_BENCH_SINK_PORT (a sink already running: strace -f then follows the
// client alone), VEXARO_BENCH_SMALL_DIR (keeps the small files between runs),
// VEXARO_BENCH_FILES (files of BM_UploadOnce, default 10000; 0 for the
// baseline of a system-call count), VEXARO_BENCH_DELETE=1 (BM_UploadOnce
// deletes each file the sink took).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/UploadChecksum.h"

using namespace Vexaro;
namespace fs = std::filesystem;

namespace {

// Measures checksum speed in memory and upload speed over loopback, each beside a baseline. The
// shared pieces are function-local statics built on first use: the logger and configuration in
// setup(), the server process in sink(), the random bytes in buffer(), and the big and small files
// made from them. An upload benchmark must call pointAt() with the sink's port before upload(),
// while the baselines open their own socket with connectTo() and speak the sink's words directly.
class Discard final : public LogMessenger {
  public:
    bool send(const std::string&) override { return true; }
};

// Registers a protocol logger whose records are built and dropped, and a
// configuration that points at a port.
class Setup {
  public:
    Setup() {
        const char* level = std::getenv("VEXARO_BENCH_DEBUG_LEVEL");
        LoggerUnit::setGlobalDebugLevel(level != nullptr ? std::atoi(level) : 3);
        ProtocolHandler::setLogger(SmartPointer<LoggerUnit>::make(centre, 3));
        const char* base = std::getenv("TMPDIR");
        // The process id keeps the directories of simultaneous runs apart. An empty TMPDIR counts
        // as unset.
        dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vexaro-uploadbench-" +
              std::to_string(::getpid());
        fs::create_directories(dir);
    }
    // The error code keeps a failed removal from throwing out of a destructor. The body runs
    // before the members are destroyed, so centre and messenger still exist during reset().
    ~Setup() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        ProtocolHandler::reset();
    }
    // Builds a fresh reader for each call and replaces the one installed before, so the last port
    // given is the one in force.
    void pointAt(std::uint16_t port) {
        auto reader = SmartPointer<ConfReader>::make(centre);
        reader->loadText("protocol()=\"\"{ network()=\"\"{ server-name(String)=\"127.0.0.1\"{} server-port(NetworkPort)=" +
                             std::to_string(port) + "{} } }",
                         "main.conf");
        ProtocolHandler::setHandles({}, reader, {});
    }
    std::string dir;

  private:
    // Declaration order matters: centre is built from messenger, and both are ready before the
    // constructor body uses centre.
    SmartPointer<LogMessenger> messenger = SmartPointer<LogMessenger>::make<Discard>();
    SmartPointer<LoggerCentre> centre = SmartPointer<LoggerCentre>::make(1, messenger);
};

Setup& setup() {
    static Setup s;
    return s;
}

extern "C" char** environ;

// The sink process, started once (or the one VEXARO_BENCH_SINK_PORT names).
class Sink {
  public:
    Sink() {
        // With a port given from outside no child is started and pid_ stays -1, so the destructor
        // leaves that sink running.
        if (const char* port = std::getenv("VEXARO_BENCH_SINK_PORT")) {
            port_ = static_cast<std::uint16_t>(std::atoi(port));
            return;
        }
        int out[2];
        // Close-on-exec keeps both pipe ends from leaking into the child. The copy that dup2 makes
        // on descriptor 1 does not inherit the flag, so the child's standard output survives the
        // exec.
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(VEXARO_UPLOAD_SINK), nullptr};
        if (posix_spawn(&pid_, VEXARO_UPLOAD_SINK, &actions, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The port arrives as one line of text. The parent has already closed its write end, so a
        // child that dies before printing gives end of file instead of a read that blocks forever;
        // the empty line then becomes port 0 and aborts.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
        if (port_ == 0) std::abort();
    }
    ~Sink() {
        // The guard is essential: kill() with pid -1 would signal every process this user may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

Sink& sink() {
    static Sink s;
    return s;
}

const std::vector<char>& buffer() {
    static const std::vector<char> b = [] {
        std::vector<char> v(16 << 20);
        unsigned seed = 1;
        for (char& c : v) {
            // Unsigned arithmetic wraps, which the generator relies on, and the fixed seed gives
            // the same bytes on each run. The byte comes from bits 16 to 23, since the lowest bits
            // of such a generator repeat quickly: seed 1 becomes 0x41C67EA6 and yields 0xC6.
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 16);
        }
        return v;
    }();
    return b;
}

void BM_Checksum(benchmark::State& state, const char* form) {
    const std::vector<char>& b = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(UploadChecksum::foldWith(form, 0, b.data(), b.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.size()));
    // The avx2 run is labelled with what implementation() reports, the portable run with its own
    // name.
    state.SetLabel(std::string(form) == "avx2" ? UploadChecksum::implementation() : form);
}
BENCHMARK_CAPTURE(BM_Checksum, portable, "portable");
BENCHMARK_CAPTURE(BM_Checksum, avx2, "avx2");

void BM_Crc32(benchmark::State& state) {
    const std::vector<char>& b = buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.size()));
}
BENCHMARK(BM_Crc32);

// One big file, written once and read once so it is in the page cache.
const std::string& bigFile() {
    static const std::string path = [] {
        const std::string p = setup().dir + "/big.dat";
        // The shift turns MiB into bytes; the default of 1 << 30 equals 1024 MiB.
        const std::uint64_t size = std::getenv("VEXARO_BENCH_BIG_MIB") != nullptr
                                       ? std::strtoull(std::getenv("VEXARO_BENCH_BIG_MIB"), nullptr, 10) << 20
                                       : 1ull << 30;
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::vector<char>& b = buffer();
        for (std::uint64_t done = 0; done < size;) {
            // The buffer is written repeatedly and the last piece is cut to fit: 20 MiB takes one
            // write of 16 MiB and one of 4 MiB, the default size 64 full writes. A short write
            // aborts rather than leaving a file of the wrong size.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, b.size()));
            if (::write(fd, b.data(), n) != static_cast<ssize_t>(n)) std::abort();
            done += n;
        }
        ::close(fd);
        std::uint64_t sum = 0;
        Protocol::getCheckSum(p, sum);  // warms the cache
        return p;
    }();
    return path;
}

// Chooses between the two forms of the protocol; the callers take 0 as success. Deleting is off by
// default because the repeated uploads need the same files again.
int upload(const std::vector<std::string>& files, bool checksummed, bool deleteSent = false) {
    return checksummed ? Protocol::sendFilesV2(files, "FL_TY_W2K_PRC", deleteSent)
                       : Protocol::sendFiles(files, "FL_TY_W2K_PRC", deleteSent);
}

void BM_UploadBig(benchmark::State& state, bool checksummed) {
    const std::string& path = bigFile();
    // Calling sink() here starts the child, if needed, before the timed loop.
    setup().pointAt(sink().port());
    const std::vector<std::string> files{path};
    for (auto _ : state) {
        if (upload(files, checksummed) != 0) state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK_CAPTURE(BM_UploadBig, plain, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadBig, checksummed, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// Returns a connected socket that the caller must close. Without TCP_NODELAY the kernel could hold
// back a small word until earlier data is acknowledged, which would distort the round-trip times.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
}

void sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) std::abort();
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void receiveWord(int fd, char* word) {
    for (std::size_t have = 0; have < 13;) {
        // Asks for no more than the rest of this word, so bytes of a following answer stay in the
        // socket. No terminator is written; the caller's array needs room for 13 characters.
        const ssize_t r = ::recv(fd, word + have, 13 - have, 0);
        if (r <= 0) std::abort();
        have += static_cast<std::size_t>(r);
    }
}

// The same bytes handed to the kernel with sendfile(2), into the same sink.
void BM_SendfileCopyBaseline(benchmark::State& state) {
    const std::string& path = bigFile();
    const std::uint64_t size = fs::file_size(path);
    for (auto _ : state) {
        const int s = connectTo(sink().port());
        const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string head = "COPY_________";
        // The head is 17 bytes: the word and a big-endian length, 40 00 00 00 in hexadecimal for 1
        // GiB. The field has 32 bits, so this baseline needs a big file smaller than 4096 MiB.
        const std::uint32_t n = htonl(static_cast<std::uint32_t>(size));
        head.append(reinterpret_cast<const char*>(&n), 4);
        sendAll(s, head.data(), head.size());
        off_t at = 0;
        while (static_cast<std::uint64_t>(at) < size) {
            // sendfile() advances the offset itself and may send less than asked, so each turn
            // requests only what remains. A return of 0 means the file ended early and aborts.
            if (::sendfile(s, f, &at, static_cast<std::size_t>(size - static_cast<std::uint64_t>(at))) <= 0) std::abort();
        }
        char done[13];
        // The sink answers after the last body byte, so the time covers delivery and not just
        // queuing in the kernel. Closing the socket afterwards matters too, as the sink serves one
        // connection at a time.
        receiveWord(s, done);
        ::close(f);
        ::close(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_SendfileCopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The checksum over the big file in the same run: the other half of the checksummed form's bound.
void BM_ChecksumBigFile(benchmark::State& state) {
    const std::string& path = bigFile();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        Protocol::getCheckSum(path, sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_ChecksumBigFile)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int SMALL_FILES = 10000;

const std::vector<std::string>& smallFiles() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> v;
        const char* kept = std::getenv("VEXARO_BENCH_SMALL_DIR");
        // A directory named by the environment lies outside setup().dir unless chosen there, so it
        // is not removed at exit with the rest.
        const std::string dir = kept != nullptr ? std::string(kept) : setup().dir + "/small";
        for (int i = 0; i < SMALL_FILES; ++i) v.push_back(dir + "/f" + std::to_string(i));
        // One look at a mark, so that a counted run does not stat every file.
        if (fs::exists(dir + "/complete")) return v;
        fs::create_directories(dir);
        const std::vector<char>& b = buffer();
        for (int i = 0; i < SMALL_FILES; ++i) {
            // The complete mark is created only after the last file, so a fill that was cut off is
            // done again from the start, with O_TRUNC replacing partial files.
            const int fd = ::open(v[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Each file starts one byte further into the buffer, so neighbours differ in content.
            // The last one ends at byte 9999 + 1024 = 11023, far inside the 16 MiB.
            if (::write(fd, b.data() + i, 1024) != 1024) std::abort();
            ::close(fd);
        }
        ::close(::open((dir + "/complete").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        return v;
    }();
    return files;
}

double secondsOf(const std::function<void()>& f) {
    // The steady clock is not moved by adjustments of the system time.
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds per round trip of a 13-byte word through the sink.
double roundTrip(int count) {
    const int s = connectTo(sink().port());
    // The array holds 13 characters and a terminator. The sink echoes the word, so receiving into
    // the same array leaves it ready for the next send. One word is under way at a time, and
    // connecting stays outside the timing.
    char word[14] = "PING_________";
    const double t = secondsOf([&] {
        for (int i = 0; i < count; ++i) {
            sendAll(s, word, 13);
            receiveWord(s, word);
        }
    });
    ::close(s);
    return t / count;
}

// Takes a copy so that sorting leaves the caller's order alone. An even count averages the middle
// two: 4, 1, 3, 2 gives 2.5. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Rounds of: plain upload, round trips, checksummed upload, round trips. Each
// form's time per file against its round trips (2 and 3), the median ratio.
void BM_SmallFilesAgainstRoundTrips(benchmark::State& state) {
    const std::vector<std::string>& files = smallFiles();
    setup().pointAt(sink().port());
    const char* r = std::getenv("VEXARO_BENCH_ROUNDS");
    // At least one round is forced, even for 0 or text that is not a number, because median()
    // needs a value.
    const int rounds = r != nullptr ? std::max(1, std::atoi(r)) : 7;
    std::vector<double> plain, checksummed, rtt, plainRatio, checksummedRatio;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            const double p = secondsOf([&] { upload(files, false); }) / SMALL_FILES;
            const double rt1 = roundTrip(SMALL_FILES);
            const double c = secondsOf([&] { upload(files, true); }) / SMALL_FILES;
            const double rt2 = roundTrip(SMALL_FILES);
            plain.push_back(p);
            checksummed.push_back(c);
            rtt.push_back(rt1);
            rtt.push_back(rt2);
            // The mean of the two round trips is multiplied by the answers a client waits for per
            // file: go-on and acknowledgement, plus the checksum status in the checksummed form.
            // With 20 and 30 microseconds measured, a plain file at 50 gives 50 / 50 = 1.0 and a
            // checksummed one at 90 gives 90 / 75 = 1.2.
            plainRatio.push_back(p / (2 * (rt1 + rt2) / 2));
            checksummedRatio.push_back(c / (3 * (rt1 + rt2) / 2));
        }
    }
    state.counters["plain_us"] = median(plain) * 1e6;
    state.counters["checksummed_us"] = median(checksummed) * 1e6;
    state.counters["rtt_us"] = median(rtt) * 1e6;
    state.counters["plain_x"] = median(plainRatio);
    state.counters["checksummed_x"] = median(checksummedRatio);
}
// One iteration is enough, since the repetition lies in the rounds inside it.
BENCHMARK(BM_SmallFilesAgainstRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One upload of VEXARO_BENCH_FILES small files, for counting system calls.
void BM_UploadOnce(benchmark::State& state, bool checksummed) {
    const char* n = std::getenv("VEXARO_BENCH_FILES");
    const int count = n != nullptr ? std::atoi(n) : SMALL_FILES;
    std::vector<std::string> files;
    // A count of 0 or less never calls smallFiles(), so the baseline run has no file creation or
    // lookup in it. Larger counts are capped at the number of files that exist.
    if (count > 0) files.assign(smallFiles().begin(), smallFiles().begin() + std::min(count, SMALL_FILES));
    const char* d = std::getenv("VEXARO_BENCH_DELETE");
    const bool deleteSent = d != nullptr && std::atoi(d) != 0;
    setup().pointAt(sink().port());
    for (auto _ : state) {
        const int result = upload(files, checksummed, deleteSent);
        // An empty list is expected to come back as UPLOAD_NO_FILES, which is the wanted result
        // for the baseline and not a failure.
        if (result != 0 && !(files.empty() && result == Protocol::UPLOAD_NO_FILES)) state.SkipWithError("upload failed");
    }
}
// A single iteration ties the system calls counted to a known number of files.
BENCHMARK_CAPTURE(BM_UploadOnce, plain, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadOnce, checksummed, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
