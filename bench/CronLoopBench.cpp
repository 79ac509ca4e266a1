// The scheduler's own cost while it waits between jobs: the CPU time of the
// main-loop thread for one simulated day, with and without configured jobs,
// against the floor of the same number of 500 ms sleep steps on a bare
// thread. Both run on the simulated clock, whose sleeps return at once, so a
// day takes a fraction of a second; the figures are the loop's own work (its
// passes and its sleep steps), not the kernel's timer wake-ups.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/SmartPointer.h"
#include "cron/Cron.h"
#include "cron/ThreadSpec.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"
#include "platform/Sleep.h"
#include "platform/Thread.h"

using namespace Vexaro;

namespace {

// 2026-01-15 00:00:05 UTC.
constexpr std::int64_t kStartMs = 1768435205000;
constexpr std::int64_t kDayMs = 86400000;

class DiscardingMessenger final : public LogMessenger {
  public:
    bool send(const std::string&) override { return true; }
};

std::int64_t threadCpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::atomic<std::int64_t> starts{0};

std::uint32_t countStart(void*) {
    ++starts;
    return 0;
}

// A day of the loop with `jobs` jobs. Busy: periods from 15 minutes to a
// week, offsets spread over the hour. Idle: weekly jobs that are not due
// within the day. The loop thread's CPU time in ms.
double loopDay(int jobs, bool busy) {
    Platform::SimulatedClock clock(kStartMs);
    Platform::ScopedClock useClock(clock);
    LoggerUnit::setGlobalDebugLevel(1);
    LoggerUnit::setGlobalSeverity(LoggerUnit::ERROR);
    auto centre =
        SmartPointer<LoggerCentre>::make(1, SmartPointer<LogMessenger>::make<DiscardingMessenger>());
    auto cron = std::make_unique<Cron>(centre);
    const std::int32_t periods[] = {900, 3600, 7200, 21600, 86400, 604800};
    for (int i = 0; i < jobs; ++i) {
        auto job = Cron::Job::make<ThreadSpec>(countStart, nullptr);
        job->setName("job" + std::to_string(i));
        const std::int32_t period = busy ? periods[i % 6] : 604800;
        job->setPeriod(TimeSpan(period));
        job->setOffset(TimeSpan(busy ? (i * 7 * 60) % std::min(period, 3600) : 5 * 86400 + i * 60));
        job->setTimeout(TimeSpan(600));
        job->setRepetitive(true);
        job->reset();
        job->lock();
        cron->addJob(job, Cron::ADD_ACTIVE);
    }
    std::atomic<std::int64_t> cpu{-1};
    cron->setAliveSignal([&] {
        if (cpu.load(std::memory_order_relaxed) < 0 && clock.wallMillis() >= kStartMs + kDayMs) {
            cpu = threadCpuNanos();
        }
    });
    cron->start();
    while (cpu.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cron->stop(false, true);
    cron.reset();
    return static_cast<double>(cpu.load()) / 1e6;
}

void BM_LoopThreadCpuPerDay(benchmark::State& state) {
    double total = 0;
    starts = 0;
    for (auto _ : state) total += loopDay(static_cast<int>(state.range(0)), state.range(1) != 0);
    state.counters["loop_cpu_ms_per_day"] = total / static_cast<double>(state.iterations());
    state.counters["job_starts_per_day"] =
        static_cast<double>(starts.load()) / static_cast<double>(state.iterations());
}
// Arguments: jobs, busy (1) or idle (0).
BENCHMARK(BM_LoopThreadCpuPerDay)
    ->Args({0, 0})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The baseline: a day of 500 ms sleep steps on a bare thread.
void BM_BareSleepStepsPerDay(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        Platform::SimulatedClock clock(kStartMs);
        Platform::ScopedClock useClock(clock);
        std::atomic<std::int64_t> cpu{0};
        Platform::Thread t;
        t.start([&]() -> std::uint32_t {
            for (std::int64_t slept = 0; slept < kDayMs; slept += 500) Platform::sleepMillis(500);
            cpu = threadCpuNanos();
            return 0;
        });
        t.waitEnded(-1);
        total += static_cast<double>(cpu.load()) / 1e6;
    }
    state.counters["thread_cpu_ms_per_day"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareSleepStepsPerDay)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
