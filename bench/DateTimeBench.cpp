// Time stamps of log lines and protocol messages against the runtime's
// localtime_r + strftime, measured in the same run. Run with TZ set, e.g.
// TZ=Europe/Berlin build/release/bench/bench_DateTimeBench

#include <benchmark/benchmark.h>
#include <time.h>

#include <string>

#include "common/DateTime.h"
#include "common/TimeZoneInfo.h"

using namespace Vexaro;

namespace {

constexpr std::time_t START = 1781524800;  // 2026-06-15 12:00:00 UTC

// One stamp per log line: successive seconds.
void LogLineStamp(benchmark::State& state) {
    std::time_t t = START;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DateTime(t++).toString(false, false));
    }
}
BENCHMARK(LogLineStamp);

// Differs from LogLineStamp only in the second argument of toString; the strftime format with %z
// is its counterpart.
void ProtocolStampWithOffset(benchmark::State& state) {
    std::time_t t = START;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DateTime(t++).toString(false, true));
    }
}
BENCHMARK(ProtocolStampWithOffset);

// No time is passed in, so this is the cost of obtaining the zone alone, apart from any
// formatting.
void CachedLocalZone(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(TimeZoneInfo::local());
    }
}
BENCHMARK(CachedLocalZone);

void BaselineLocaltimeStrftime(benchmark::State& state) {
    // POSIX does not require localtime_r to read TZ itself, so it is read here, once and outside
    // the timed loop.
    tzset();
    std::time_t t = START;
    for (auto _ : state) {
        std::tm tm{};
        const std::time_t now = t++;
        localtime_r(&now, &tm);
        // The format yields 19 characters for a four-digit year, plus the terminator.
        char buf[32];
        const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        // Building the string belongs to the measured cost.
        benchmark::DoNotOptimize(std::string(buf, n));
    }
}
BENCHMARK(BaselineLocaltimeStrftime);

void BaselineLocaltimeStrftimeWithOffset(benchmark::State& state) {
    tzset();
    std::time_t t = START;
    for (auto _ : state) {
        std::tm tm{};
        const std::time_t now = t++;
        localtime_r(&now, &tm);
        // %z adds a sign and four digits, so 24 characters and the terminator must fit.
        char buf[40];
        const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
        benchmark::DoNotOptimize(std::string(buf, n));
    }
}
BENCHMARK(BaselineLocaltimeStrftimeWithOffset);

}  // namespace
