// The upload checksum against zlib's crc32 over the same buffer; uploads over
// loopback to the server double's sink against a raw socket copy of the same
// bytes into the same receiving loop; many small files against the loopback
// round-trip time. Run at debug level 3 (VEXARO_BENCH_DEBUG_LEVEL=5 for 5).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"
#include "logger/LogMessenger.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/UploadChecksum.h"
#include "support/ServerDouble.h"

using namespace Vexaro;
namespace fs = std::filesystem;

namespace {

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
        dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vexaro-uploadbench-" +
              std::to_string(::getpid());
        fs::create_directories(dir);
    }
    ~Setup() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        ProtocolHandler::reset();
    }
    void pointAt(std::uint16_t port) {
        auto reader = SmartPointer<ConfReader>::make(centre);
        reader->loadText("protocol()=\"\"{ network()=\"\"{ server-name(String)=\"127.0.0.1\"{} server-port(NetworkPort)=" +
                             std::to_string(port) + "{} } }",
                         "main.conf");
        ProtocolHandler::setHandles({}, reader, {});
    }
    std::string dir;

  private:
    SmartPointer<LogMessenger> messenger = SmartPointer<LogMessenger>::make<Discard>();
    SmartPointer<LoggerCentre> centre = SmartPointer<LoggerCentre>::make(1, messenger);
};

Setup& setup() {
    static Setup s;
    return s;
}

const std::vector<char>& buffer() {
    static const std::vector<char> b = [] {
        std::vector<char> v(16 << 20);
        unsigned seed = 1;
        for (char& c : v) {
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
        const std::uint64_t size = std::getenv("VEXARO_BENCH_BIG_MIB") != nullptr
                                       ? std::strtoull(std::getenv("VEXARO_BENCH_BIG_MIB"), nullptr, 10) << 20
                                       : 1ull << 30;
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::vector<char>& b = buffer();
        for (std::uint64_t done = 0; done < size;) {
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

void sink(const char*, std::size_t) {}

// The server's side of an upload of files that are all taken; bodies go to a sink.
VexaroTest::Script sinkUpload(bool checksummed) {
    VexaroTest::Script s;
    s.expectWord(checksummed ? "FL_TR_BG2_REQ" : "FL_TR_BEG_REQ")
        .sendWord(checksummed ? "FL_TR_BG2_ACK" : "FL_TR_BEG_ACK")
        .expectWord("FL_CL_LG_BREQ")
        .sendWord("FL_CL_LG_BACK");
    s.call([checksummed](VexaroTest::Connection& c) {
        for (;;) {
            const std::string word = c.readWord();
            if (word == "FL_CL_LG_EREQ") break;
            c.writeWord("FL_GO_ON_____");
            if (checksummed) {
                c.readString();
                c.writeString("OK");
            }
            c.readBodyTo(sink);
            c.writeString("OK");
            c.writeWord("FL_ACKNOWLEDZ");
        }
        c.writeWord("FL_CL_LG_EACK");
        c.expectWord("FL_TR_END_REQ");
        c.writeWord("FL_TR_END_ACK");
        c.expectClose();
    });
    return s;
}

void BM_UploadBig(benchmark::State& state, bool checksummed) {
    const std::string& path = bigFile();
    VexaroTest::ServerDouble server(VexaroTest::ServerDouble::Options{false});
    server.addScript(sinkUpload(checksummed));
    setup().pointAt(server.port());
    const std::vector<std::string> files{path};
    for (auto _ : state) {
        const int r = checksummed ? Protocol::sendFilesV2(files, "FL_TY_W2K_PRC", false)
                                  : Protocol::sendFiles(files, "FL_TY_W2K_PRC", false);
        if (r != 0) state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK_CAPTURE(BM_UploadBig, plain, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadBig, checksummed, true)->Unit(benchmark::kMillisecond)->UseRealTime();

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
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) std::abort();
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The same bytes read from the file and written to a plain socket, into the
// same receiving loop of the double.
void BM_RawCopyBaseline(benchmark::State& state) {
    const std::string& path = bigFile();
    const std::uint64_t size = fs::file_size(path);
    VexaroTest::ServerDouble server(VexaroTest::ServerDouble::Options{false});
    server.addScript(VexaroTest::Script().call([](VexaroTest::Connection& c) { c.readBodyTo(sink); }).sendWord(
        "DONE_________"));
    std::vector<char> chunk(65536);
    for (auto _ : state) {
        const int s = connectTo(server.port());
        const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const std::uint32_t n = htonl(static_cast<std::uint32_t>(size));
        sendAll(s, reinterpret_cast<const char*>(&n), 4);
        for (ssize_t got; (got = ::read(f, chunk.data(), chunk.size())) > 0;) sendAll(s, chunk.data(), got);
        char done[13];
        for (std::size_t have = 0; have < sizeof done;) {
            const ssize_t r = ::recv(s, done + have, sizeof done - have, 0);
            if (r <= 0) std::abort();
            have += static_cast<std::size_t>(r);
        }
        ::close(f);
        ::close(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RawCopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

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

const std::vector<std::string>& smallFiles() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> v;
        const std::string dir = setup().dir + "/small";
        fs::create_directories(dir);
        const std::vector<char>& b = buffer();
        for (int i = 0; i < 10000; ++i) {
            v.push_back(dir + "/f" + std::to_string(i));
            const int fd = ::open(v.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (::write(fd, b.data() + i, 1024) != 1024) std::abort();
            ::close(fd);
        }
        return v;
    }();
    return files;
}

void BM_SmallFiles(benchmark::State& state, bool checksummed) {
    const std::vector<std::string>& files = smallFiles();
    VexaroTest::ServerDouble server(VexaroTest::ServerDouble::Options{false});
    server.addScript(sinkUpload(checksummed));
    setup().pointAt(server.port());
    for (auto _ : state) {
        const int r = checksummed ? Protocol::sendFilesV2(files, "FL_TY_W2K_PRC", false)
                                  : Protocol::sendFiles(files, "FL_TY_W2K_PRC", false);
        if (r != 0) state.SkipWithError("upload failed");
    }
    // Seconds per file.
    state.counters["per_file"] = benchmark::Counter(static_cast<double>(state.iterations()) * files.size(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_SmallFiles, plain, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallFiles, checksummed, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// One round trip: a word out, a word back, through the double.
void BM_RoundTripBaseline(benchmark::State& state) {
    VexaroTest::ServerDouble server(VexaroTest::ServerDouble::Options{false});
    server.addScript(VexaroTest::Script().call([](VexaroTest::Connection& c) {
        while (auto w = c.readWordOrEnd()) c.writeWord(*w);
    }));
    const int s = connectTo(server.port());
    char word[14] = "PING_________";
    for (auto _ : state) {
        sendAll(s, word, 13);
        for (std::size_t have = 0; have < 13;) {
            const ssize_t r = ::recv(s, word + have, 13 - have, 0);
            if (r <= 0) std::abort();
            have += static_cast<std::size_t>(r);
        }
    }
    ::close(s);
    // Seconds per round trip.
    state.counters["rtt"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RoundTripBaseline)->UseRealTime();

}  // namespace
