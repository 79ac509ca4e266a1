#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cron/Cron.h"
#include "jobs/JobControl.h"
#include "jobs/JobRequests.h"
#include "jobs/StatementTable.h"
#include "network/CoreHooks.h"
#include "network/ListenerFixture.h"
#include "platform/Clock.h"
#include "support/RawClient.h"

namespace VexaroTest {

// Simulated time. While a hold flag is set, every sleep first waits in real
// time (generous guard) until the flag is true: a peer that answers in real
// time is then seen before a simulated wait could run out.
class HeldClock final : public Vexaro::Platform::Clock {
  public:
    std::int64_t wallMillis() override { return inner_.wallMillis(); }
    std::int64_t monotonicMillis() override { return inner_.monotonicMillis(); }
    bool sleepFor(std::int64_t ms, int wakeFd) override {
        if (std::atomic<bool>* flag = hold.load()) eventually([flag] { return flag->load(); });
        return inner_.sleepFor(ms, wakeFd);
    }
    std::int64_t slept() const { return inner_.sleptMillis(); }

    std::atomic<std::atomic<bool>*> hold{nullptr};

  private:
    Vexaro::Platform::SimulatedClock inner_{1700000000000};
};

// The listener as the Core runs it, with the requests of the job functions
// registered the way the Core registers them, a configuration directory
// (with Components) and a bin directory in the test directory, and job
// definitions written in the job language.
class JobRequestsTest : public ListenerTest {
  protected:
    JobRequestsTest() { cron = Vexaro::SmartPointer<Vexaro::Cron>::make(centre); }

    void SetUp() override {
        ListenerTest::SetUp();
        // False only when an earlier test of this process filled the table already.
        Vexaro::JobRequests::registerAll();
        confDir = dir / "conf/";
        binDir = dir / "bin/";
        std::filesystem::create_directories(confDir + "Components");
        std::filesystem::create_directories(binDir);
    }
    void TearDown() override {
        stopListener();
        // Only now: the connection threads have ended, nothing reads the clock any more.
        if (clockInstalled_) Vexaro::Platform::installClock(previousClock_);
        Vexaro::Cron::jobDefinitions.clear();
        Vexaro::StatementTable::clear();
        Vexaro::resetStopSignal();
        Vexaro::CoreHooks::progMeterDumped = false;
        Vexaro::CoreHooks::hostPerfDumped = false;
        ListenerTest::TearDown();
    }

    // Starts the listener; the central server (poll and pull) at serverPort.
    void start(std::uint16_t serverPort = freePort()) {
        Settings s;
        s.network =
            "client-port(NetworkPort)=" + std::to_string(CONFIGURED_PORT) +
            "{} server-name(String)=\"127.0.0.1\"{} server-port(NetworkPort)=" + std::to_string(serverPort) +
            "{}";
        s.connection = "idle-timeout(Integer)=10{}";
        s.other = "Vexaro()=\"\"{ directories()=\"\"{ conf(DirName)=\"" + confDir + "\"{} bin(DirName)=\"" +
                  binDir + "\"{} } }";
        configuredText = listenerText(s);
        configureListener(s);
        startListening();
    }

    // The process runs on the simulated clock until the listener has stopped.
    void useSimulatedClock() {
        previousClock_ = Vexaro::Platform::installClock(&clock);
        clockInstalled_ = true;
    }

    void define(const std::string& text) { ASSERT_TRUE(cron->parseJobDefinitions(text, "jobs")); }

    // One connection: sends the bytes, then reads until the listener closes.
    std::string exchange(const std::string& bytes) const {
        RawClient client(port);
        EXPECT_TRUE(client.connected());
        client.send(bytes);
        return client.readToEnd();
    }

    // How many runs of a definition have finished (the interpreter's last line).
    int finishedRuns(const std::string& definition) const {
        int n = 0;
        for (const auto& [level, text] : debugLines()) {
            n += text.rfind(definition + "-", 0) == 0 && text.ends_with(": Finished.") ? 1 : 0;
        }
        return n;
    }
    // Index of the first debug line that begins with text, or -1.
    long lineIndex(const std::string& prefix) const {
        const auto lines = debugLines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].second.rfind(prefix, 0) == 0) return static_cast<long>(i);
        }
        return -1;
    }

    int errorCount() const {
        int n = 0;
        for (const NetMessage& m : messages()) n += m.severity == Vexaro::LoggerUnit::ERROR ? 1 : 0;
        return n;
    }

    // Wire elements.
    static std::string str(const std::string& s) {
        return RawClient::scalar(static_cast<std::uint32_t>(s.size())) + s;
    }
    static std::string body(const std::string& s) { return str(s); }

    std::string confDir;
    std::string binDir;
    // The configuration text of the last start.
    std::string configuredText;
    HeldClock clock;

  private:
    bool clockInstalled_ = false;
    Vexaro::Platform::Clock* previousClock_ = nullptr;
};

}  // namespace VexaroTest
