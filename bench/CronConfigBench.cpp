// The job table's configuration as a second start sees it: n jobs in the
// configuration, each with the "<job name>RunTime" value its last run left in
// the registry. The time per job at 1,000 and 10,000 jobs shows whether the
// cost grows with the table; the floor is the same n registry reads alone.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/SmartPointer.h"
#include "common/SystemInfo.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"

using namespace Vexaro;

namespace {

class DiscardingMessenger final : public LogMessenger {
  public:
    bool send(const std::string&) override { return true; }
};

std::uint32_t ping(void*) { return 0; }

std::string jobName(int i) { return "job" + std::to_string(i); }

// A registry store of its own for the process, with every job's last run.
void prepareStore(int jobs) {
    static int prepared = 0;
    if (prepared == 0) {
        char dir[] = "/tmp/vexaro-cronconfig-XXXXXX";
        if (::mkdtemp(dir) == nullptr) std::abort();
        ::setenv("VEXARO_REGISTRY", dir, 1);
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (int i = prepared; i < jobs; ++i) {
        SystemInfo::setDword(jobName(i) + "RunTime", static_cast<unsigned long>(now - 600 - i % 3600));
    }
    if (jobs > prepared) prepared = jobs;
}

std::string configuration(int jobs) {
    std::string text = "Vexaro()=\"\"{}\njobs()=\"\"{\n";
    for (int i = 0; i < jobs; ++i) {
        text += jobName(i) + "()=\"\"{ operation(Function)=ping{} period(TimeSpan)=P" +
                std::to_string(1 + i % 24) + "H{} }\n";
    }
    return text + "}\n";
}

void BM_ConfigureJobs(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    prepareStore(jobs);
    LoggerUnit::setGlobalDebugLevel(1);
    LoggerUnit::setGlobalSeverity(LoggerUnit::ERROR);
    auto centre = SmartPointer<LoggerCentre>::make(1, SmartPointer<LogMessenger>::make<DiscardingMessenger>());
    auto config = SmartPointer<ConfReader>::make(centre);
    config->loadText(configuration(jobs), "main.conf");
    JobFunctions functions;
    functions.builtIns["ping"] = ping;
    for (auto _ : state) {
        auto cron = std::make_unique<Cron>(centre, config, functions);
        cron->configureJobs();
        benchmark::DoNotOptimize(cron->listJobs(true, false, false).size());
        state.PauseTiming();
        cron.reset();
        state.ResumeTiming();
    }
    state.counters["us_per_job"] = benchmark::Counter(static_cast<double>(jobs) * 1e-6,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConfigureJobs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the registry reads of the configuration alone.
void BM_RunTimeReadsOnly(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    prepareStore(jobs);
    for (auto _ : state) {
        for (int i = 0; i < jobs; ++i) {
            unsigned long value = 0;
            benchmark::DoNotOptimize(SystemInfo::getDword(jobName(i) + "RunTime", value));
        }
    }
    state.counters["us_per_job"] = benchmark::Counter(static_cast<double>(jobs) * 1e-6,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunTimeReadsOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
