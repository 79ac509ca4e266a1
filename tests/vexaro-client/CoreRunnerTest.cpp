// The core runner's result for each class of exception that ends it, and
// the line a restart for a failed status check leaves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ConfigException.h"
#include "common/CoreException.h"
#include "common/CronException.h"
#include "common/FileException.h"
#include "common/IPCException.h"
#include "common/JobException.h"
#include "common/JobSpecException.h"
#include "common/ProtocolException.h"
#include "common/SystemInfo.h"
#include "common/TimeException.h"
#include "core/CoreFixture.h"
#include "network/ListenerStatusCheck.h"
#include "platform/Clock.h"
#include "platform/MailslotSender.h"
#include "platform/ServiceStop.h"
#include "platform/ThreadId.h"
#include "platform/UniqueFd.h"
#include "support/FakeSyslogDaemon.h"
#include "support/TestDir.h"
#include "vexaro-client/CoreRunner.h"
#include "vexaro-client/StartFailure.h"

using namespace Vexaro;

namespace {

TEST(CoreRunnerTest, AnExceptionEndsTheRunWithTheResultOfItsClass) {
    VexaroTest::TestDir dir;
    dir.isolateEnvironment();
    const struct {
        const char* name;
        std::function<void()> raise;
        int result;
    } cases[] = {
        {"CoreException", [] { throw CoreException(CoreException::CO_INSTANCE); }, 2},
        {"TimeException", [] { throw TimeException(1); }, 3},
        {"JobSpecException", [] { throw JobSpecException(1); }, 5},
        {"JobException", [] { throw JobException(1); }, 6},
        {"IPCException", [] { throw IPCException(1); }, 7},
        {"CronException", [] { throw CronException(1); }, 8},
        {"ConfigException", [] { throw ConfigException(1); }, 9},
        {"ProtocolException", [] { throw ProtocolException(1); }, 10},
        {"FileException", [] { throw FileException(1); }, 11},
        {"Exception", [] { throw Exception(1); }, 12},
        {"std::runtime_error", [] { throw std::runtime_error("x"); }, 12},
        {"bare code", [] { throw 4; }, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ticks = 0;
        CoreRunner runner([&] { return ++ticks < 0; },
                          [&]() -> std::unique_ptr<Core> {
                              c.raise();
                              return nullptr;
                          });
        EXPECT_EQ(runner.run(), c.result);
        EXPECT_EQ(runner.operation(), "create core");
        EXPECT_EQ(ticks, 0) << "an exception never restarts the Core";
    }
}

TEST(CoreRunnerTest, NoCoreMeansResultTwo) {
    VexaroTest::TestDir dir;
    dir.isolateEnvironment();
    int made = 0;
    CoreRunner runner([] { return true; },
                      [&]() -> std::unique_ptr<Core> {
                          ++made;
                          return nullptr;
                      });
    EXPECT_EQ(runner.run(), 2);
    EXPECT_EQ(made, 1);
}

// A Core that fails its status check is replaced, and the restart says once
// why, as an ERROR in the log file and in the system log: the threads that
// did not answer.
class CoreRunnerRestart : public VexaroTest::CoreFixture {
  protected:
    // Cycles that pass at once. In the last one before the first check, the
    // check's waits begin to pass at once, each once the Cron has shown
    // itself; then `atCheck` runs.
    CoreRunner::Tick ticksToTheFirstCheck(std::function<void()> atCheck = {}) {
        return [this, atCheck] {
            if (++ticks == CoreRunner::FIRST_CHECK_CYCLES) {
                clock.fastForward([] { return Core::cronAlive.load(); }, 40000);
                if (atCheck) atCheck();
            }
            return true;
        };
    }
    // The first Core only: the run ends where a restart would make the next.
    CoreRunner::Factory firstCoreOnly() {
        return [this]() -> std::unique_ptr<Core> { return made++ == 0 ? std::make_unique<Core>() : nullptr; };
    }

    int ticks = 0;
    int made = 0;
};

TEST_F(CoreRunnerRestart, AFailedStatusCheckNamesTheThreadsThatDidNotAnswer) {
    VexaroTest::FakeSyslogDaemon syslog(dir / "syslog.sock");
    ASSERT_TRUE(syslog.bound());
    // Bound, not listening: the listener's check is refused (no more tries),
    // and no other process can take the port meanwhile.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    Platform::UniqueFd holder(held);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const std::uint16_t refused = ntohs(a.sin_port);
    ListenerStatusCheck::setPortChoice([refused](int, std::uint16_t) { return refused; });
    struct EndChoice {
        ~EndChoice() { ListenerStatusCheck::setPortChoice({}); }
    } endChoice;
    // And the IPC self-test never leaves.
    Platform::ScopedMailslotSendFault selfTest(EMFILE, 1000);

    CoreRunner runner(ticksToTheFirstCheck(), firstCoreOnly());
    // The restart's Core is not made here: the run ends there.
    EXPECT_EQ(runner.run(), 2);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(ticks, CoreRunner::FIRST_CHECK_CYCLES);
    // The check's 40 s, its tries included.
    EXPECT_EQ(clock.slept(), 40000);

    const std::string line =
        "Vexaro Core restarts after a failure: the status check had no answer from the IPCServer thread "
        "and the Network Listener thread.";
    EXPECT_EQ(countOf(log(), line), 1);
    EXPECT_TRUE(logHasInOrder({"StatusCheck: The Network Listener thread is not functioning properly.",
                               "Core status: FAIL.", line}));
    EXPECT_TRUE(logLineWith(line).starts_with("ERROR ")) << logLineWith(line);
    EXPECT_NE(logLineWith(line).find("(1.00.40)"), std::string::npos);
    EXPECT_TRUE(syslog.receivesEndingWith(line));
}

// A stop that arrives while a failing status check waits ends the check: a
// stop signal at once, the registry value within its reading interval. The
// check is no failure and restarts nothing, and the stop is said as every
// stop is, with its cause.
TEST_F(CoreRunnerRestart, AStopDuringAFailingStatusCheckEndsItAsAStop) {
    const struct {
        const char* name;
        std::function<void()> stop;
        // Past the moment it came, on the test clock, when the check has ended.
        std::int64_t within;
        const char* said;
    } cases[] = {
        // A stop that comes before a sleep of the check ends it at once.
        {"SIGTERM", [] { Platform::ServiceStop::request("SIGTERM"); }, 0, "Vexaro Core stops on SIGTERM."},
        {"the registry value", [] { ASSERT_EQ(SystemInfo::setString("signal", "shutdown"), 0); },
         Core::SIGNAL_READ_MS, "Vexaro Core stops on the registry value signal \"shutdown\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(install + "Log/VexaroDebug.log");
        Platform::ServiceStop::resetForTests();
        ticks = 0;
        made = 0;
        // The IPC self-test never leaves: the check would fail after its 40 s.
        Platform::ScopedMailslotSendFault selfTest(EMFILE, 1000);
        struct EndFast {
            VexaroTest::FastThreadClock& clock;
            ~EndFast() { clock.fastForward({}, 0); }
        } endFast{clock};

        // On the test clock: when the stop came (at the first sleep of the
        // check from 20.25 s into it on), and when the check gave up.
        std::optional<std::int64_t> stoppedAt;
        std::optional<std::int64_t> endedAt;
        CoreRunner runner(
            [&] {
                if (++ticks == CoreRunner::FIRST_CHECK_CYCLES) {
                    const std::int64_t stopFrom = clock.monotonicMillis() + 20250;
                    // The check's waits pass at once, each once the Cron has
                    // shown itself; the rest of the stop in real time.
                    clock.fastForward([&, stopFrom] {
                        if (!Core::cronAlive.load()) return false;
                        if (!stoppedAt && clock.monotonicMillis() >= stopFrom) {
                            stoppedAt = clock.monotonicMillis();
                            c.stop();
                        } else if (stoppedAt && !endedAt && logHas("StatusCheck: Given up")) {
                            endedAt = clock.monotonicMillis();
                            clock.fastForward({}, 0);
                        }
                        return true;
                    });
                }
                return true;
            },
            firstCoreOnly());
        EXPECT_EQ(runner.run(), 0);
        // No sleep of this thread after the check: the clock stands where it ended.
        if (!endedAt) endedAt = clock.monotonicMillis();
        clock.fastForward({}, 0);
        EXPECT_EQ(made, 1);
        EXPECT_EQ(ticks, CoreRunner::FIRST_CHECK_CYCLES);
        ASSERT_TRUE(stoppedAt);
        EXPECT_LE(*endedAt - *stoppedAt, c.within);

        EXPECT_TRUE(logHasInOrder({"StatusCheck: Performing status check...",
                                   "StatusCheck: Given up: the service is stopping.", "Vexaro Core is stopping.",
                                   c.said, "Core: Shutdown took"}));
        const std::string text = log();
        EXPECT_EQ(text.find("restarts after a failure"), std::string::npos) << text;
        EXPECT_EQ(text.find("Core status: FAIL."), std::string::npos) << text;
        EXPECT_EQ(text.find("functioning properly."), std::string::npos) << text;
        EXPECT_EQ(countOf(text, "Vexaro Core is stopping."), 1);
    }
}

// A registry stop written while the running service replaces a Core that
// failed its check is acted on by the next Core's start, before that start
// clears it: the service stops instead of running on. One left from before
// the process is cleared by the first start, which runs.
TEST_F(CoreRunnerRestart, ARestartedCoreActsOnARegistryStopWrittenDuringTheRestart) {
    ASSERT_EQ(SystemInfo::setString("signal", "shutdown"), 0);
    // The IPC self-test never leaves: the first Core's check fails after its 40 s.
    Platform::ScopedMailslotSendFault selfTest(EMFILE, 1000);
    struct EndFast {
        VexaroTest::FastThreadClock& clock;
        ~EndFast() { clock.fastForward({}, 0); }
    } endFast{clock};
    CoreRunner runner(
        [&] {
            // A second Core that runs (the fault) ends the test at its first cycle.
            if (made == 2) return false;
            if (++ticks == CoreRunner::FIRST_CHECK_CYCLES) {
                clock.fastForward([] { return Core::cronAlive.load(); }, 40000);
            }
            return true;
        },
        [&]() -> std::unique_ptr<Core> {
            // After the failed Core went down, before the next one starts.
            if (made++ == 1) {
                EXPECT_EQ(SystemInfo::setString("signal", "shutdown"), 0);
            }
            return std::make_unique<Core>();
        });
    EXPECT_EQ(runner.run(), 0);
    EXPECT_EQ(made, 2);
    std::string value = "unread";
    EXPECT_EQ(SystemInfo::getString("signal", value), 0);
    EXPECT_EQ(value, "");
    const std::string text = log();
    EXPECT_EQ(countOf(text, "Vexaro Core has started."), 1) << text;
    EXPECT_TRUE(logHasInOrder({"Vexaro Core has started.", "Core status: FAIL.",
                               "Vexaro Core restarts after a failure", "Core: Start-up given up: the service is stopping.",
                               "Vexaro Core is stopping.",
                               "Vexaro Core stops on the registry value signal \"shutdown\" during the start-up."}));
}

// The system clock, moved on by the sleeps it lets pass at once: those of one
// thread while `skip` holds. Time is never frozen, so the other threads' waits
// end as they would.
class SkippingClock : public Platform::Clock {
  public:
    SkippingClock(Platform::ThreadId thread, std::function<bool()> skip)
        : thread_(thread), skip_(std::move(skip)) {}
    std::int64_t wallMillis() override { return system_.wallMillis() + offset_.load(); }
    std::int64_t monotonicMillis() override { return system_.monotonicMillis() + offset_.load(); }
    bool sleepFor(std::int64_t ms, int wakeFd) override {
        if (Platform::currentThreadId() != thread_ || !skip_()) return system_.sleepFor(ms, wakeFd);
        offset_ += std::max<std::int64_t>(ms, 0);
        skipped_ += std::max<std::int64_t>(ms, 0);
        return false;
    }
    std::int64_t skipped() const { return skipped_.load(); }

  private:
    Platform::SystemClock system_;
    const Platform::ThreadId thread_;
    const std::function<bool()> skip_;
    std::atomic<std::int64_t> offset_{0};
    std::atomic<std::int64_t> skipped_{0};
};

// A Core that cannot start again after a restart ends the run, as a first
// start does, with one reason line on standard error and in the system log:
// here the runtime folder that the restart's Core refuses was spoilt while the
// first Core ran. The restart's pause passes on the test's clock.
TEST_F(CoreRunnerRestart, ACoreThatCannotStartAgainEndsWithTheReasonAFirstStartGives) {
    VexaroTest::FakeSyslogDaemon syslog(dir / "syslog.sock");
    ASSERT_TRUE(syslog.bound());
    const std::string run = dir / "run";
    for (const char* folder : {"mailslot", "lock"}) {
        SCOPED_TRACE(folder);
        const std::string spoilt = run + "/" + folder;
        // Between two Cores (no log engine), after the tick that asked for
        // the restart.
        std::atomic<bool> restarting{false};
        SkippingClock between(Platform::currentThreadId(),
                              [&] { return restarting.load() && Core::loggerBase.get().isNull(); });
        Platform::ScopedClock useClock(between);
        int made = 0;
        std::int64_t askedAt = 0;
        std::int64_t remadeAt = 0;
        std::vector<std::string> reasons;
        CoreRunner runner(
            [&] {
                if (!restarting.exchange(true)) {
                    EXPECT_EQ(::chmod(spoilt.c_str(), 0777), 0);
                    askedAt = between.monotonicMillis();
                    Core::requestRestart();
                }
                return true;
            },
            [&] {
                if (++made == 2) remadeAt = between.monotonicMillis();
                return std::make_unique<Core>();
            });
        runner.onStartFailed([&](const StartReason& reason) {
            reasons.push_back(reason.text());
            StartFailure::report(reason);
        });
        testing::internal::CaptureStderr();
        const int result = runner.run();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(::chmod(spoilt.c_str(), 0700), 0);

        EXPECT_NE(result, 0);
        EXPECT_EQ(made, 2) << "no restart, or a third Core";
        // The pause went by on the test's clock; the real time between the
        // pause's start and its first sleep is not skipped, so it counts too.
        EXPECT_GT(between.skipped(), 0);
        EXPECT_LE(between.skipped(), CoreRunner::RESTART_PAUSE_MS);
        EXPECT_GE(remadeAt - askedAt, CoreRunner::RESTART_PAUSE_MS);
        const std::string reason = "the runtime directory's folder " + spoilt + " cannot be used (writable by others)";
        EXPECT_EQ(reasons, std::vector<std::string>{reason});
        const std::string line = "Vexaro Client cannot start: " + reason;
        EXPECT_EQ(countOf(err, line + "\n"), 1) << err;
        int logged = 0;
        while (syslog.pending()) {
            const auto datagram = syslog.receive();
            if (datagram && VexaroTest::FakeSyslogDaemon::message(*datagram) == line) ++logged;
        }
        EXPECT_EQ(logged, 1);
    }
}

}  // namespace
