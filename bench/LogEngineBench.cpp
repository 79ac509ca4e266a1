// Records per second through the real log engine: from a LoggerUnit through
// the record transport and LoggerBase (parse, suppression check, catalogue,
// printed line) to a file agent, on one thread and on 8; the engine alone
// with an agent that writes nothing; a numbered message filled from the
// catalogue; and, as the baselines of the same run, plain write(2) of a line
// of the same length to a file opened for appending, and a loop of flock,
// write(2) and unlock of that line on the engine's own log and lock files.
//
// "--lines=N" instead writes N records through the engine to its file agent
// on one thread and ends: the system calls of a line are what
// `strace -f -c` counts for N lines less what it counts for 0, over N.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/SmartPointer.h"
#include "common/SystemInfo.h"
#include "config/ConfReader.h"
#include "logger/engine/ChannelT.h"
#include "logger/engine/LogMessengerDirect.h"
#include "logger/engine/LoggerAgent.h"
#include "logger/engine/LoggerAgentFile.h"
#include "logger/engine/LoggerBase.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "logger/handle/ParamStream.h"
#include "platform/FileHandle.h"

using namespace Vexaro;

namespace {

// A fresh directory with its own registry, runtime directory and the
// installation the engine puts its log directory in; removed at the end.
class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/vexaro-engine-bench-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        dir = made != nullptr ? made : "/tmp";
        std::filesystem::create_directories(dir + "/registry");
        std::filesystem::create_directories(dir + "/run");
        std::filesystem::create_directories(dir + "/conf/LogMessages");
        ::setenv("VEXARO_REGISTRY", (dir + "/registry").c_str(), 1);
        ::setenv("VEXARO_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        ::setenv("VEXARO_SYSLOG_SOCKET", (dir + "/no-syslog").c_str(), 1);
        SystemInfo::setString("InstallDir", dir);
    }
    ~Scratch() {
        std::error_code ec;
        if (dir != "/tmp") std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}
const Scratch& kScratch = scratch();

const std::string kText = "Cron: Job ping-17 could not be started. Job status=22.";

class NullAgent : public LoggerAgent {
  public:
    NullAgent() : LoggerAgent(FORMAT_TIMESTAMPED, TYPE_FILE) {}
    std::string uri() override { return "null:"; }
    bool write(const std::string& line) override {
        benchmark::DoNotOptimize(line.data());
        return true;
    }
};

// The engine as the Core builds it; its "debug" channel writes to `agent`,
// "default" (the system log) takes nothing.
struct Engine {
    explicit Engine(SmartPointer<LoggerAgent> agent) {
        auto* direct = new LogMessengerDirect;
        messenger = SmartPointer<LogMessenger>(direct);
        centre = SmartPointer<LoggerCentre>(new LoggerCentre(1, messenger));
        reader = SmartPointer<ConfReader>(new ConfReader(centre));
        engine = SmartPointer<LoggerBase>(new LoggerBase(reader, centre));
        for (const SmartPointer<ChannelT>& channel : engine->getChannels()) {
            if (channel->name == "debug") {
                channel->target = agent;
            } else {
                channel->target.reset();
                channel->severity = 6;
                channel->debugLevel = -1;
            }
        }
        reader->loadText("Vexaro () = \"\" { directories () = \"\" { conf (DirName) = \"" + scratch().dir +
                             "/conf\" {} } }",
                         "main.conf");
        direct->setLoggerBase(engine);
        LoggerUnit::setGlobalDebugLevel(4);
        engine->loadMessages();
        unit = SmartPointer<LoggerUnit>(new LoggerUnit(centre, 5));
    }
    SmartPointer<LogMessenger> messenger;
    SmartPointer<LoggerCentre> centre;
    SmartPointer<ConfReader> reader;
    SmartPointer<LoggerBase> engine;
    SmartPointer<LoggerUnit> unit;
};

// The engines live until main ends them: destroyed among the static objects
// at exit they would outlive the thread layer's per-thread state.
std::unique_ptr<Engine>& fileEngineSlot() {
    static std::unique_ptr<Engine> e;
    return e;
}
std::unique_ptr<Engine>& nullEngineSlot() {
    static std::unique_ptr<Engine> e;
    return e;
}

Engine& fileEngine() {
    static std::once_flag once;
    std::unique_ptr<Engine>& e = fileEngineSlot();
    std::call_once(once, [&e] {
        auto agent = SmartPointer<LoggerAgent>::make<LoggerAgentFile>();
        static_cast<LoggerAgentFile*>(agent.get())->setFile(scratch().dir + "/Log/engine.log");
        LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_NONE);
        e = std::make_unique<Engine>(agent);
    });
    return *e;
}

Engine& nullEngine() {
    static std::once_flag once;
    std::unique_ptr<Engine>& e = nullEngineSlot();
    std::call_once(once, [&e] {
        std::string text = "14: Job %s could not be started. Job status=%i.\n";
        std::FILE* f = std::fopen((scratch().dir + "/conf/LogMessages/Cron.mess").c_str(), "w");
        if (f != nullptr) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        e = std::make_unique<Engine>(SmartPointer<LoggerAgent>::make<NullAgent>());
    });
    return *e;
}

Platform::FileHandle& plainFile() {
    static Platform::FileHandle f;
    static std::once_flag once;
    std::call_once(once, [] {
        Platform::FileHandle::OpenFlags flags;
        flags.access = Platform::FileHandle::Access::Write;
        flags.create = true;
        flags.append = true;
        f.open(scratch().dir + "/plain.log", flags);
    });
    return f;
}

void BM_Baseline_Write2(benchmark::State& state) {
    Platform::FileHandle& f = plainFile();
    const std::string line = "debug-1  2024-01-05T13:45:01 (1.05)    1234: " + kText + "\r\n";
    for (auto _ : state) {
        std::size_t written = 0;
        benchmark::DoNotOptimize(f.write(line.data(), line.size(), written));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_Write2)->Threads(1)->Threads(8)->UseRealTime();

// What a safe writer of a shared file needs at least per line, on the
// engine's own log file and its lock file: flock, write(2), unlock. Each
// thread locks through a descriptor of its own, as separate writers do.
void BM_Baseline_FlockWriteUnlock(benchmark::State& state) {
    fileEngine();  // the agent made the lock file
    static int logFd =
        ::open((scratch().dir + "/Log/engine.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const int lockFd =
        ::open((scratch().dir + "/run/lock/engine.log.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const std::string line = "debug-1  2024-01-05T13:45:01 (1.05)    1234: " + kText + "\r\n";
    for (auto _ : state) {
        ::flock(lockFd, LOCK_EX);
        benchmark::DoNotOptimize(::write(logFd, line.data(), line.size()));
        ::flock(lockFd, LOCK_UN);
    }
    ::close(lockFd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_FlockWriteUnlock)->Threads(1)->Threads(8)->UseRealTime();

void BM_EngineToFileAgent(benchmark::State& state) {
    LoggerUnit& unit = *fileEngine().unit;
    for (auto _ : state) benchmark::DoNotOptimize(unit.debug(1, kText));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineToFileAgent)->Threads(1)->Threads(8)->UseRealTime();

void BM_EngineAlone(benchmark::State& state) {
    LoggerUnit& unit = *nullEngine().unit;
    for (auto _ : state) benchmark::DoNotOptimize(unit.debug(1, kText));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineAlone)->Threads(1)->Threads(8)->UseRealTime();

// A NOTICE (never suppressed) filled from the catalogue.
void BM_EngineNumberedMessage(benchmark::State& state) {
    LoggerUnit& unit = *nullEngine().unit;
    for (auto _ : state) benchmark::DoNotOptimize(unit.notice(14, ParamStream::create() << "ping-17" << 22));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineNumberedMessage)->Threads(1)->Threads(8)->UseRealTime();

// Distinct warnings: each one is archived (and the archive stays at its cap).
void BM_EngineArchivedWarnings(benchmark::State& state) {
    LoggerUnit& unit = *nullEngine().unit;
    int n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(unit.warning(14, ParamStream::create() << "job" << ++n));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineArchivedWarnings)->UseRealTime();

void BM_FilteredDebug(benchmark::State& state) {
    LoggerUnit& unit = *nullEngine().unit;
    for (auto _ : state) benchmark::DoNotOptimize(unit.debug(5, "Cron: Woke up."));
}
BENCHMARK(BM_FilteredDebug);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]).starts_with("--lines=")) {
        const long n = std::strtol(argv[1] + 8, nullptr, 10);
        LoggerUnit& unit = *fileEngine().unit;
        for (long i = 0; i < n; ++i) unit.debug(1, kText);
        fileEngineSlot().reset();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fileEngineSlot().reset();
    nullEngineSlot().reset();
    return 0;
}
