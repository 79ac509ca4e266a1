#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "LockstepClock.h"
#include "common/SmartPointer.h"
#include "cron/Cron.h"
#include "cron/ThreadSpec.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LogRecord.h"
#include "logger/handle/LoggerCentre.h"
#include "platform/Clock.h"
#include "platform/Sleep.h"
#include "platform/ThreadId.h"
#include "platform/ThreadMessages.h"

namespace VexaroTest {

// Stands in for the log engine and keeps every record the scheduler sends.
class LoopLog final : public Vexaro::LogMessenger {
  public:
    struct Message {
        int id;
        std::vector<std::string> params;
        bool operator==(const Message&) const = default;
    };

    bool send(const std::string& line) override {
        Vexaro::LogRecord r;
        if (!Vexaro::LogCommons::parse(line, r)) return true;
        std::lock_guard<std::mutex> l(mutex_);
        records_.push_back(r);
        return true;
    }

    std::vector<Vexaro::LogRecord> records() {
        std::lock_guard<std::mutex> l(mutex_);
        return records_;
    }
    // The texts of the debug records of at most `level`, in order.
    std::vector<std::string> texts(int level = 5) {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            if (r.kind == Vexaro::LogRecord::KIND_DEBUG && r.debugLevel <= level) out.push_back(r.text);
        }
        return out;
    }
    // The debug texts that start with `prefix`.
    std::vector<std::string> textsStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& t : texts()) {
            if (t.rfind(prefix, 0) == 0) out.push_back(t);
        }
        return out;
    }
    bool has(const std::string& text) {
        const auto all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    std::size_t count(const std::string& text) {
        const auto all = texts();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }
    // Numbered messages of the given severity with their decoded parameters.
    std::vector<Message> messages(int severity) {
        std::vector<Message> out;
        for (const auto& r : records()) {
            if (r.kind != Vexaro::LogRecord::KIND_LOG || r.severity != severity) continue;
            Message m{r.messageId, {}};
            std::string value;
            bool inValue = false;
            for (char c : r.text) {
                if (!inValue) {
                    inValue = true;  // the type letter
                    continue;
                }
                if (c == '\x1A') {
                    m.params.push_back(value);
                    value.clear();
                    inValue = false;
                } else {
                    value += c;
                }
            }
            out.push_back(m);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mutex_);
        records_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<Vexaro::LogRecord> records_;
};

// A logging centre whose records end in a LoopLog.
struct LoopLogCentre {
    LoopLogCentre()
        : messengerHandle(Vexaro::SmartPointer<Vexaro::LogMessenger>::make<LoopLog>()),
          log(static_cast<LoopLog*>(messengerHandle.get())),
          centre(Vexaro::SmartPointer<Vexaro::LoggerCentre>::make(1, messengerHandle)) {}

    Vexaro::SmartPointer<Vexaro::LogMessenger> messengerHandle;
    LoopLog* log;
    Vexaro::SmartPointer<Vexaro::LoggerCentre> centre;
};

// What a job's instances do, and what they saw. On the lockstep clock.
struct JobScript {
    static constexpr std::int64_t UNTIL_KILLED = -1;

    // Simulated seconds an instance runs; UNTIL_KILLED: until it is stopped
    // (when it honours the stop message) or terminated.
    std::int64_t runSeconds = 0;
    std::uint32_t exitCode = 0;
    // Looks into its message queue every 500 ms and leaves on WM_DESTROY.
    bool honoursStop = false;

    struct End {
        std::int64_t at;  // seconds since 1970
        bool terminated;  // asked to end by force
        bool stopped;     // left on the stop message
    };

    std::vector<std::int64_t> starts() {
        std::lock_guard<std::mutex> l(mutex);
        return started;
    }
    std::vector<End> ends() {
        std::lock_guard<std::mutex> l(mutex);
        return ended;
    }
    int running() { return static_cast<int>(starts().size() - ends().size()); }

    std::mutex mutex;
    std::vector<std::int64_t> started;
    std::vector<End> ended;
};

inline std::uint32_t scriptedBody(void* arg) {
    auto* script = static_cast<JobScript*>(arg);
    LockstepClock::Worker worker;
    auto& clock = Vexaro::Platform::currentClock();
    const std::int64_t start = clock.wallMillis();
    {
        std::lock_guard<std::mutex> l(script->mutex);
        script->started.push_back(start / 1000);
    }
    struct Leave {
        JobScript* script;
        bool stopped = false;
        ~Leave() {
            std::lock_guard<std::mutex> l(script->mutex);
            script->ended.push_back({Vexaro::Platform::currentClock().wallMillis() / 1000,
                                     std::uncaught_exceptions() > 0, stopped});
        }
    } leave{script};
    const bool forever = script->runSeconds == JobScript::UNTIL_KILLED;
    const std::int64_t end = start + script->runSeconds * 1000;
    if (!script->honoursStop) {
        if (forever) {
            for (;;) Vexaro::Platform::sleepMillis(86400000);
        }
        if (script->runSeconds > 0) Vexaro::Platform::sleepMillis(end - start);
        return script->exitCode;
    }
    while (forever || clock.wallMillis() < end) {
        const auto message = Vexaro::Platform::peekThreadMessage(Vexaro::Platform::PeekMode::Remove);
        if (message && message->message == Vexaro::Platform::WM_DESTROY) {
            leave.stopped = true;
            return script->exitCode;
        }
        const std::int64_t left = end - clock.wallMillis();
        Vexaro::Platform::sleepMillis(forever ? 500 : std::min<std::int64_t>(500, left));
    }
    return script->exitCode;
}

// Tells the clock which thread is the scheduler's loop (through the loop's
// alive signal), for LockstepClock::Passive.
inline void followLoop(Vexaro::Cron& cron, LockstepClock& clock) {
    cron.setAliveSignal([&clock] { clock.setPrimary(Vexaro::Platform::currentThreadId()); });
}

// A thread job whose starts tell the lockstep clock that a worker is coming.
class ScriptedSpec : public Vexaro::ThreadSpec {
  public:
    explicit ScriptedSpec(JobScript& script) : ThreadSpec(scriptedBody, &script) {}
    // A body of the test's own, which opens its Worker scope itself.
    ScriptedSpec(Vexaro::ThreadRoutine body, void* argument) : ThreadSpec(body, argument) {}

    std::int32_t start() override {
        const std::int32_t result = ThreadSpec::start();
        if (result == RUN_STARTED) {
            if (LockstepClock* clock = LockstepClock::current()) clock->expectWorker();
        }
        return result;
    }
};

}  // namespace VexaroTest
