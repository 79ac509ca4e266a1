// The cost of logging calls: a call that the thresholds filter out, and a
// record that travels the whole transport to an engine that parses it, each
// beside a baseline measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/SmartPointer.h"
#include "logger/engine/LogMessengerDirect.h"
#include "logger/engine/LoggerBase.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/ThreadId.h"

using namespace Vexaro;

namespace {

// Parses every line, as the real engine does first.
class ParsingEngine : public LoggerBase {
  public:
    bool log(const std::string& line) override {
        // The record is local to the call, so nothing carries over from the line before. A line
        // that does not parse comes back as false.
        LogRecord record;
        return LogCommons::parse(line, record);
    }
};

// One unit wired straight to the parsing engine. The raw pointer stays beside the owning one
// because the engine is set through the derived type; it must not be deleted by hand. The engine
// is attached before the unit exists, and the unit, declared last, is released first.
struct Transport {
    Transport() {
        auto* direct = new LogMessengerDirect;
        messenger = SmartPointer<LogMessenger>(direct);
        centre = SmartPointer<LoggerCentre>(new LoggerCentre(1, messenger));
        direct->setLoggerBase(SmartPointer<LoggerBase>(new ParsingEngine));
        unit = SmartPointer<LoggerUnit>(new LoggerUnit(centre, 3));
    }
    SmartPointer<LogMessenger> messenger;
    SmartPointer<LoggerCentre> centre;
    SmartPointer<LoggerUnit> unit;
};

// Kept out of line, with both arguments forced to exist, so that a real call is timed with the
// same arguments as BM_FilteredDebug.
[[gnu::noinline]] bool emptyCall(int level, const char* text) {
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(text);
    return true;
}

void BM_Baseline_EmptyCall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(emptyCall(5, "Cron: Woke up."));
}
BENCHMARK(BM_Baseline_EmptyCall);

void BM_FilteredDebug(benchmark::State& state) {
    Transport t;
    // The level is global and outlives t, so it goes back to 5 after the loop; left at 1, it would
    // also filter the level 2 records of BM_DebugThroughTransport.
    LoggerUnit::setGlobalDebugLevel(1);
    LoggerUnit& unit = *t.unit;
    for (auto _ : state) benchmark::DoNotOptimize(unit.debug(5, "Cron: Woke up."));
    LoggerUnit::setGlobalDebugLevel(5);
}
BENCHMARK(BM_FilteredDebug);

void BM_FilteredWarning(benchmark::State& state) {
    Transport t;
    LoggerUnit::setGlobalSeverity(2);
    LoggerUnit& unit = *t.unit;
    // No ParamStream is built here, so the time is that of the call and its threshold test.
    for (auto _ : state) benchmark::DoNotOptimize(unit.warning(9));
    LoggerUnit::setGlobalSeverity(0);
}
BENCHMARK(BM_FilteredWarning);

// The same LOG line as BM_RecordThroughTransport, printed into a buffer.
void BM_Baseline_SnprintfLine(benchmark::State& state) {
    char buf[256];
    // Read once, so that the loop times the printing and not the lookup of the thread id.
    const long thread = static_cast<long>(Platform::currentThreadId());
    long now = 1700000000;
    for (auto _ : state) {
        // A hex escape takes in the hex digits that follow it: the s and n after \x1C and \x1A end
        // it, a letter from a to f would not.
        benchmark::DoNotOptimize(std::snprintf(
            buf, sizeof buf, "Vexaro\x1CLOG\x1C%ld\x1C%ld\x1C%ld\x1C%ld\x1Cs%s\x1An%d\x1A\x1C%ld\x1C%ld\x1C",
            1L, 3L, now++, 2L, "ping-17", 42, thread, 14L));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Baseline_SnprintfLine);

void BM_RecordThroughTransport(benchmark::State& state) {
    Transport t;
    LoggerUnit& unit = *t.unit;
    // The parameters are built inside the loop, so their cost counts as part of the record.
    for (auto _ : state) benchmark::DoNotOptimize(unit.error(14, ParamStream::create() << "ping-17" << 42));
}
BENCHMARK(BM_RecordThroughTransport);

void BM_DebugThroughTransport(benchmark::State& state) {
    Transport t;
    LoggerUnit& unit = *t.unit;
    for (auto _ : state) benchmark::DoNotOptimize(unit.debug(2, "Cron: Job ping-17 started."));
}
BENCHMARK(BM_DebugThroughTransport);

}  // namespace
