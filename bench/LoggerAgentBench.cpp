// Records per second into a file agent: from a LoggerUnit through the record
// transport and a dispatching engine to the agent, on one thread and on 8,
// with and without size rotation; beside them the agent alone and, as the
// baseline of the same run, plain write(2) of the same lines to a file opened
// for appending. Also the cost of a debug call that the threshold filters out.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/Monopoly.h"
#include "common/SmartPointer.h"
#include "logger/engine/LogMessengerDirect.h"
#include "logger/engine/LoggerAgentFile.h"
#include "logger/engine/LoggerBase.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/FileHandle.h"

using namespace Vexaro;

namespace {

// Where everything goes: a fresh directory with its own registry and runtime
// directory, removed at the end.
class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/vexaro-agent-bench-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        dir = made != nullptr ? made : "/tmp";
        std::filesystem::create_directories(dir + "/registry");
        std::filesystem::create_directories(dir + "/run");
        ::setenv("VEXARO_REGISTRY", (dir + "/registry").c_str(), 1);
        ::setenv("VEXARO_RUNTIME_DIR", (dir + "/run").c_str(), 1);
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
// Made before any benchmark starts threads.
const Scratch& kScratch = scratch();

// A line as long as a typical printed line of the time-stamped form.
const std::string kLine =
    "ERROR    2024-01-05T13:45:01 (1.05.14) 1234: Cron: Job ping-17 could not be started. Job status=22.";

// What the engine does per record and per channel: parse, print, one agent.
class FileEngine : public LoggerBase {
  public:
    explicit FileEngine(SmartPointer<LoggerAgent> agent) : agent_(agent) {}
    bool log(const std::string& line) override {
        lock_.enforce();
        LogRecord record;
        bool ok = LogCommons::parse(line, record);
        if (ok) {
            printed_ = "ERROR    2024-01-05T13:45:01 (1.05.14) ";
            printed_ += std::to_string(record.threadId);
            printed_ += ": ";
            printed_ += record.text;
            agent_->write(printed_);
        }
        lock_.relax();
        return ok;
    }

  private:
    SmartPointer<LoggerAgent> agent_;
    Monopoly lock_;
    std::string printed_;
};

struct Pipeline {
    explicit Pipeline(const std::string& file) {
        auto agent = SmartPointer<LoggerAgent>::make<LoggerAgentFile>();
        static_cast<LoggerAgentFile*>(agent.get())->setFile(scratch().dir + "/" + file);
        auto* direct = new LogMessengerDirect;
        messenger = SmartPointer<LogMessenger>(direct);
        centre = SmartPointer<LoggerCentre>(new LoggerCentre(1, messenger));
        direct->setLoggerBase(SmartPointer<LoggerBase>(new FileEngine(agent)));
        unit = SmartPointer<LoggerUnit>(new LoggerUnit(centre, 5));
    }
    SmartPointer<LogMessenger> messenger;
    SmartPointer<LoggerCentre> centre;
    SmartPointer<LoggerUnit> unit;
};

// Turned off again after each benchmark: the units' goodbye lines at exit
// must not start a rotation while the process's statics are going away.
void setRotation(bool bySize) {
    LoggerAgentFile::setRotationScheme(bySize ? LoggerAgentFile::ROTATE_SIZE : LoggerAgentFile::ROTATE_NONE);
    LoggerAgentFile::setRotationSize(1);  // MiB: a rotation every ~9000 lines
}

// One pipeline per benchmark, shared by its threads.
Pipeline& pipeline(const std::string& file) {
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<Pipeline>> all;
    std::lock_guard lk(m);
    auto& p = all[file];
    if (!p) p = std::make_unique<Pipeline>(file);
    return *p;
}

LoggerAgentFile& agent(const std::string& file) {
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<LoggerAgentFile>> all;
    std::lock_guard lk(m);
    auto& a = all[file];
    if (!a) {
        a = std::make_unique<LoggerAgentFile>();
        a->setFile(scratch().dir + "/" + file);
    }
    return *a;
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
    const std::string line = kLine + "\r\n";
    for (auto _ : state) {
        std::size_t written = 0;
        benchmark::DoNotOptimize(f.write(line.data(), line.size(), written));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_Write2)->Threads(1)->Threads(8)->UseRealTime();

void BM_AgentWrite(benchmark::State& state) {
    setRotation(state.range(0) != 0);
    LoggerAgentFile& a = agent(state.range(0) != 0 ? "agent-rotating.log" : "agent.log");
    for (auto _ : state) benchmark::DoNotOptimize(a.write(kLine));
    state.SetItemsProcessed(state.iterations());
    setRotation(false);
}
BENCHMARK(BM_AgentWrite)->ArgName("rotation")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

void BM_UnitToFileAgent(benchmark::State& state) {
    setRotation(state.range(0) != 0);
    LoggerUnit& unit = *pipeline(state.range(0) != 0 ? "unit-rotating.log" : "unit.log").unit;
    for (auto _ : state)
        benchmark::DoNotOptimize(unit.debug(1, "Cron: Job ping-17 could not be started. Job status=22."));
    state.SetItemsProcessed(state.iterations());
    setRotation(false);
}
BENCHMARK(BM_UnitToFileAgent)->ArgName("rotation")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// The share of the machine-wide mutex in a line: what the agent does per line
// to take and give back "<file name>" (its Monopoly kept between lines).
void BM_NamedMutexCycle(benchmark::State& state) {
    Monopoly named("cycle.log");
    for (auto _ : state) {
        benchmark::DoNotOptimize(named.enforce());
        named.relax();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NamedMutexCycle)->UseRealTime();

void BM_FilteredDebug(benchmark::State& state) {
    LoggerUnit& unit = *pipeline("filtered.log").unit;
    LoggerUnit::setGlobalDebugLevel(1);
    for (auto _ : state) benchmark::DoNotOptimize(unit.debug(5, "Cron: Woke up."));
    LoggerUnit::setGlobalDebugLevel(5);
}
BENCHMARK(BM_FilteredDebug);

}  // namespace
