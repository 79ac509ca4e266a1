#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/CoreException.h"
#include "common/IPC.h"
#include "common/IPCClient.h"
#include "common/MailSlot.h"
#include "common/SystemInfo.h"
#include "core/Core.h"
#include "network/ProtocolHandler.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/ServiceStop.h"
#include "platform/ThreadId.h"
#include "support/MailslotLines.h"
#include "support/Peers.h"
#include "support/TestDir.h"

namespace VexaroTest {

// The system clock, except that one thread's sleeps pass at once (after an
// optional condition held): a 40-second wait of the service thread runs in
// no time while the other threads keep real time. Meanwhile the clock's time
// moves by those sleeps alone: what that thread measures on the clock is
// exactly what it slept, however long the real time between its sleeps.
class FastThreadClock : public Vexaro::Platform::Clock {
  public:
    std::int64_t wallMillis() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return (frozen_ ? frozenWall_ : system_.wallMillis()) + offset_;
    }
    std::int64_t monotonicMillis() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return (frozen_ ? frozenMonotonic_ : system_.monotonicMillis()) + offset_;
    }
    bool sleepFor(std::int64_t ms, int wakeFd) override {
        const std::int64_t step = std::max<std::int64_t>(ms, 0);
        std::function<bool()> before;
        bool fast = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (fast_ != 0 && Vexaro::Platform::currentThreadId() == fast_) {
                // Past what was to pass at once: real time again, from here.
                fast = left_ < 0 || left_ >= step;
                if (!fast) stop();
                if (fast && left_ >= 0) left_ -= step;
                before = before_;
            }
        }
        if (!fast) return system_.sleepFor(ms, wakeFd);
        if (before) eventually(before);
        // As a real sleep: cut at once, its time not passed, by a wake that came before it.
        if (wakeFd >= 0) {
            pollfd woken{wakeFd, POLLIN, 0};
            if (::poll(&woken, 1, 0) > 0) return true;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        offset_ += step;
        slept_ += step;
        return false;
    }

    // From now on the calling thread's sleeps pass at once, each once
    // `before` holds (it is waited for in real time); only the next `forMs`
    // milliseconds of them when forMs is not negative, then time runs and
    // the thread sleeps in real time again (0: at once).
    void fastForward(std::function<bool()> before, std::int64_t forMs = -1) {
        std::lock_guard<std::mutex> lock(mutex_);
        before_ = std::move(before);
        if (forMs == 0) {
            stop();
            return;
        }
        left_ = forMs;
        fast_ = Vexaro::Platform::currentThreadId();
        if (!frozen_) {
            frozenMonotonic_ = system_.monotonicMillis();
            frozenWall_ = system_.wallMillis();
            frozen_ = true;
        }
    }
    std::int64_t slept() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return slept_;
    }

  private:
    // Under mutex_. Time goes on from where it stood.
    void stop() {
        fast_ = 0;
        if (!frozen_) return;
        offset_ -= system_.monotonicMillis() - frozenMonotonic_;
        frozen_ = false;
    }

    Vexaro::Platform::SystemClock system_;
    mutable std::mutex mutex_;
    Vexaro::Platform::ThreadId fast_ = 0;
    std::function<bool()> before_;
    std::int64_t left_ = -1;
    bool frozen_ = false;
    std::int64_t frozenMonotonic_ = 0;
    std::int64_t frozenWall_ = 0;
    std::int64_t offset_ = 0;
    std::int64_t slept_ = 0;
};

// A temporary installation: the registry store with InstallDir, the install
// directory with the stand-in builder and mapper in bin/, the configuration
// directory with the message files, and the service's own mailslot peer.
class CoreFixture : public ::testing::Test {
  protected:
    CoreFixture() {
        dir.isolateEnvironment();
        setenv("VexaroModuleType", "Client", 1);
        setenv("vexaro_hostname", "localhost", 1);
        unsetenv("VEXARO_STANDIN_PLAN");
        unsetenv("VEXARO_SIBLING_TIMEOUT");
        Vexaro::Platform::Registry::createKey("HKEY_LOCAL_MACHINE", "SOFTWARE\\Vexaro\\Client");
        install = dir / "inst/";
        confDir = install + "Configuration/";
        std::filesystem::create_directories(install + "bin");
        std::filesystem::create_directories(confDir);
        std::filesystem::copy(std::string(VEXARO_SOURCE_DIR) + "/conf/LogMessages", confDir + "LogMessages");
        EXPECT_EQ(Vexaro::SystemInfo::setString("InstallDir", install), 0);
        EXPECT_EQ(Vexaro::SystemInfo::setString("InstallVersion", "5.5.1"), 0);
        writeFile(dir / "main.conf.template", mainConf());
        writeFile(confDir + "jobs.def", "");
        installSibling("vexaro_setupcompiler.exe", builderPlan());
        installSibling("vexaro_counterindex.exe", "record " + dir / "mapper.runs" + "\ncounterindex\n");
        Vexaro::Platform::installClock(&clock);
    }

    ~CoreFixture() override {
        if (core) {
            core->shutdown();
            core.reset();
        }
        siblingHold.reset();
        // The next test of this process starts without a stop.
        Vexaro::Platform::ServiceStop::resetForTests();
        Vexaro::Platform::installClock(nullptr);
    }

    // The configuration a test starts with; the builder writes it from a
    // template when there is no main.conf yet.
    static std::string mainConf() {
        return R"(Vexaro () = "" {
    directories () = "" {
        root (DirName) = "@InstallDir@" { }
        bin (DirName) = "@InstallDir@bin/" { }
        conf (DirName) = "@ConfigurationDir@" { }
        log (DirName) = "@InstallDir@Log/" { }
        temp (DirName) = "@InstallDir@temp/" { }
        data (DirName) = "@InstallDir@data/" { }
    }
}
protocol () = "" {
    network () = "" {
        server-name (String) = "127.0.0.1" { }
        client-port (NetworkPort) = "@CLIENT_PORT@" { }
    }
}
log () = "" {
    global () = "" {
        severity (String) = "NOTICE" { }
        debug-level (Integer) = "5" { }
    }
}
jobs (FileName) = "@ConfigurationDir@jobs.def" { }
)";
    }

    std::string builderPlan(const std::string& tail = "") {
        return "record " + dir / "builder.runs" + "\ndefine CLIENT_PORT " + std::to_string(clientPort) +
               "\nconf " + dir / "main.conf.template" + "\n" + tail;
    }

    void installSibling(const std::string& name, const std::string& plan) {
        const std::string path = install + "bin/" + name;
        if (!std::filesystem::is_symlink(path)) {
            ASSERT_EQ(::symlink(VEXARO_STANDIN, path.c_str()), 0);
        }
        writeFile(path + ".plan", plan);
    }

    // The Core asks the service's stop at every step of its wait for the
    // builder or the mapper, before it looks at the time limit: a source of
    // the stop, looked at on this thread, that waits there until ready() holds
    // keeps a sibling that starts slowly on a loaded machine from using up a
    // short limit (VEXARO_SIBLING_TIMEOUT) before it has done what the test
    // needs. It never asks for a stop. Until releaseSiblingWaits().
    void holdSiblingWaitsUntil(std::function<bool()> ready) {
        siblingHold.reset();
        siblingHold.emplace(
            [ready = std::move(ready)] {
                eventually(ready);
                return std::string();
            },
            0);
    }
    void releaseSiblingWaits() { siblingHold.reset(); }

    // Makes and starts a Core; the exception of a failed start passes.
    void startCore() {
        core = std::make_unique<Vexaro::Core>();
        core->start();
    }

    // The code of the CoreException that starting a new Core throws; -1 for none.
    int startFailure() {
        core = std::make_unique<Vexaro::Core>();
        try {
            core->start();
        } catch (const Vexaro::CoreException& e) {
            return e.code();
        }
        return -1;
    }

    std::string log() const { return readFile(install + "Log/VexaroDebug.log"); }

    // Whether the log holds the texts in this order.
    ::testing::AssertionResult logHasInOrder(std::initializer_list<std::string> texts) const {
        const std::string text = log();
        std::size_t at = 0;
        for (const std::string& t : texts) {
            const std::size_t found = text.find(t, at);
            if (found == std::string::npos) {
                return ::testing::AssertionFailure()
                       << "\"" << t << "\" missing after offset " << at << " in:\n"
                       << text;
            }
            at = found + t.size();
        }
        return ::testing::AssertionSuccess();
    }

    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    // The whole first line of the log that holds text (severity, time, number); empty without one.
    std::string logLineWith(const std::string& text) const {
        const std::string all = log();
        const std::size_t at = all.find(text);
        if (at == std::string::npos) return {};
        const std::size_t begin = all.rfind('\n', at);
        const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
        return all.substr(from, all.find('\n', at) - from);
    }

    static int countOf(const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    // One IPC line to the service's mailslot, once it is there.
    static bool sendToCore(const std::string& type, const std::string& id, const std::string& message,
                           const std::string& from) {
        return eventually([&] {
            Vexaro::IPCClient client("Vexaro_Core");
            try {
                return client.send(type, id, message, from);
            } catch (const Vexaro::Exception&) {
                return false;
            }
        });
    }

    TestDir dir;
    FastThreadClock clock;
    std::string install;
    std::string confDir;
    // The configured client port: the listener binds one the system picks in
    // its place (ProtocolHandler::listeningPort).
    unsigned short clientPort = 1;
    Vexaro::ProtocolHandler::ScopedPickedPort pickedPort;
    std::optional<Vexaro::Platform::ServiceStop::Poll> siblingHold;
    std::unique_ptr<Vexaro::Core> core;
};

}  // namespace VexaroTest
