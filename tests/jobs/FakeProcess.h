#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/JobException.h"
#include "common/ProcessInstance.h"
#include "platform/Clock.h"

namespace VexaroTest {

// A child process that lives on the test's clock: each start runs one step of
// a script (how long, then which 32-bit exit code), so a supervisor can be
// driven through exits, restarts and stops without a real program.
class FakeProcess : public Vexaro::ProcessInstance {
  public:
    // One start: it runs `ms` of the clock's time (forever when negative),
    // then exits with `code`.
    struct Run {
        std::int64_t ms;
        std::uint32_t code;
    };
    static constexpr std::int64_t FOREVER = -1;

    struct Kill {
        bool force;
        std::uint32_t waitMs;
        bool operator==(const Kill&) const = default;
    };
    struct Log {
        int starts = 0;
        // The clock's monotonic time of each start.
        std::vector<std::int64_t> startedAt;
        std::vector<Kill> kills;
    };

    // How a polite stop ends: the process ends (13), or it goes on running
    // (a stop that did not take).
    enum class PoliteStop { Ends, Ignored };

    // Started at once (as a launcher hands it over) unless told otherwise.
    explicit FakeProcess(std::vector<Run> script, bool started = true)
        : ProcessInstance("fake", "", true, false), script_(std::move(script)) {
        if (started) begin();
    }

    void execute() override {
        if (throwOnExecute_ == 1) {
            throw Vexaro::JobException(Vexaro::JobException::JB_UNABLE_TO_START, "\"fake\"", __FILE__,
                                       __LINE__);
        }
        if (throwOnExecute_ == 2) throw std::runtime_error("not a job exception");
        begin();
    }

    int status() override {
        if (onStatus) onStatus();
        if (statusFaults_ > 0) {
            --statusFaults_;
            throw std::runtime_error("status fault");
        }
        if (stopped_ != 0) return stopped_;
        if (started_ == 0) return JI_NOT_STARTED;
        return runningNow() ? JI_RUNNING : JI_FINISHED;
    }

    int exitCode(std::uint32_t& code) override {
        const int s = status();
        if (s == JI_RUNNING || s == JI_NOT_STARTED) return s;
        code = stopped_ != 0 ? stopCode_ : current().code;
        return JI_EXIT_CODE;
    }

    int kill(bool force, std::uint32_t exitCode, std::uint32_t waitMs) override {
        log->kills.push_back({force, waitMs});
        if (throwOnKill_)
            throw Vexaro::JobException(Vexaro::JobException::JB_UNABLE_TO_TERMINATE, "", __FILE__, __LINE__);
        if (stopped_ != 0 || started_ == 0 || !runningNow()) return 0;
        if (!force && politeStop_ == PoliteStop::Ignored) return 1;
        stopped_ = force ? JI_KILLED : JI_STOPPED;
        stopCode_ = exitCode;
        return 1;
    }

    // Scripted faults: execute throws a JobException (1) or something else
    // (2) from now on; kill throws a JobException; the next n status calls
    // throw.
    void failExecute(int kind) { throwOnExecute_ = kind; }
    void failKill() { throwOnKill_ = true; }
    void failStatus(int times) { statusFaults_ = times; }
    void politeStop(PoliteStop how) { politeStop_ = how; }

    // What happened to the process, readable after the supervisor destroyed
    // the object.
    std::shared_ptr<Log> log = std::make_shared<Log>();
    // Called at every status query: lets a test act at a point of the
    // supervision (a stop request after some time, say).
    std::function<void()> onStatus;

  private:
    static std::int64_t now() { return Vexaro::Platform::currentClock().monotonicMillis(); }

    void begin() {
        ++started_;
        log->starts = started_;
        stopped_ = 0;
        startedAt_ = now();
        log->startedAt.push_back(startedAt_);
    }
    // The script's step of the current start; the last one repeats.
    const Run& current() const {
        const std::size_t i = static_cast<std::size_t>(started_ - 1);
        return script_[i < script_.size() ? i : script_.size() - 1];
    }
    bool runningNow() const { return current().ms < 0 || now() < startedAt_ + current().ms; }

    std::vector<Run> script_;
    int started_ = 0;
    std::int64_t startedAt_ = 0;
    int stopped_ = 0;
    std::uint32_t stopCode_ = 0;
    int throwOnExecute_ = 0;
    bool throwOnKill_ = false;
    int statusFaults_ = 0;
    PoliteStop politeStop_ = PoliteStop::Ends;
};

}  // namespace VexaroTest
