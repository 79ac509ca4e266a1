#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "NetworkFixture.h"
#include "common/SmartPointer.h"
#include "cron/Cron.h"
#include "cron/JobSpec.h"
#include "network/ClientProtocolHandler.h"
#include "network/CoreHooks.h"
#include "network/ProtocolHandler.h"
#include "platform/Clock.h"
#include "platform/Sleep.h"

namespace VexaroTest {

// A job that runs nothing; start answers what the test chose (0 started).
class QuietJob : public Vexaro::JobSpec {
  public:
    // Hourly at the given minute past the hour.
    QuietJob(const std::string& jobName, const std::string& text, int startResult = 0, int minute = 0)
        : startResult_(startResult) {
        setName(jobName);
        setDescription(text);
        setPeriod(Vexaro::TimeSpan(3600));
        setOffset(Vexaro::TimeSpan(minute * 60));
        reset();
    }
    std::int32_t run() override { return startResult_; }
    std::int32_t start() override {
        ++starts;
        return startResult_;
    }
    std::list<Vexaro::KilledInstance> kill(std::uint32_t) override { return {}; }
    void checkTimeouts() override {}
    std::int32_t collectFinished(std::list<Vexaro::EndedInstance>&) override { return 0; }
    bool hasInstances() override { return false; }
    std::int32_t countRunning() override { return 0; }
    void takeInstances(Vexaro::JobSpec&) override {}

    std::atomic<int> starts{0};

  private:
    int startResult_;
};

// Counts what the protocol asks of the Core.
class HookStub : public Vexaro::CoreHooks {
  public:
    bool configure(std::uint8_t flags) override {
        if (onConfigure) onConfigure();
        lastFlags = flags;
        ++configures;
        return true;
    }
    void requestRestart() override { ++restarts; }
    // What the Core would read again; done before configures counts the call.
    // Set before the listener starts.
    std::function<void()> onConfigure;
    std::atomic<int> configures{0};
    std::atomic<int> lastFlags{-1};
    std::atomic<int> restarts{0};
};

// A port nobody listens on right now, for a server that is not there. Never
// for the listener: another process may take it before the listener binds it.
inline std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Polls a condition in real time; false after the guard ran out.
template <class F>
bool eventually(F condition, int guardMillis = 60000) {
    for (int waited = 0; waited < guardMillis; waited += 10) {
        if (condition()) return true;
        ::usleep(10000);
    }
    return condition();
}

// The listener as the Core runs it: a scheduler, the handler made and dropped,
// the listener thread started; ended in the Core's shutdown order. The
// listener binds a port the system picks (`port` once it listens) in place
// of the configured one, which only has to be there.
class ListenerTest : public NetworkTest {
  protected:
    // Never bound while the seam is on (startListening checks).
    static constexpr std::uint16_t CONFIGURED_PORT = 1;

    ListenerTest()
        : hookHandle(Vexaro::SmartPointer<Vexaro::CoreHooks>::make<HookStub>()),
          hooks(static_cast<HookStub*>(hookHandle.get())) {}
    ~ListenerTest() override { stopListener(); }

    void TearDown() override {
        stopListener();
        Vexaro::CoreHooks::install({});
        NetworkTest::TearDown();
    }

    // "key(Type)=value{}" entries under protocol.network, protocol.network.connection
    // and protocol.crontab.
    struct Settings {
        std::string network;
        std::string connection;
        std::string crontab;
        std::string other;
    };

    static std::string listenerText(const Settings& s) {
        return "protocol()=\"\"{ network()=\"\"{ " + s.network + " connection()=\"\"{ " + s.connection +
               " } } crontab()=\"\"{ " + s.crontab + " } } " + s.other;
    }
    void configureListener(const Settings& s) { configure(listenerText(s)); }
    // A client port; idle time-out (seconds, 0: default).
    void configurePort(int idleSeconds = 0, const std::string& more = "") {
        Settings s;
        s.network = "client-port(NetworkPort)=" + std::to_string(CONFIGURED_PORT) + "{} " + more;
        if (idleSeconds > 0) s.connection = "idle-timeout(Integer)=" + std::to_string(idleSeconds) + "{}";
        configureListener(s);
    }

    // Makes the handler, starts the listener and drops the handler, as the Core does.
    void startListener() {
        Vexaro::CoreHooks::install(hookHandle);
        if (cron.isNull()) cron = Vexaro::SmartPointer<Vexaro::Cron>::make(centre);
        {
            Vexaro::SmartPointer<Vexaro::ClientProtocolHandler> handler =
                Vexaro::SmartPointer<Vexaro::ClientProtocolHandler>::make(
                    cron, reader, Vexaro::SmartPointer<Vexaro::LoggerUnit>());
            listener = handler->start();
        }
    }
    void startListening() {
        startListener();
        ASSERT_TRUE(eventually([] { return Vexaro::ProtocolHandler::hasListenerSocket(); }));
        port = Vexaro::ProtocolHandler::listeningPort();
        ASSERT_NE(port, 0);
        if (pickedPort) {
            ASSERT_NE(port, CONFIGURED_PORT);
        }
    }

    // The Core's shutdown order.
    void stopListener() {
        if (!listener.isNull()) {
            listener->kill(true, 0xFFFFFFFF, 0);
            listener.reset();
        }
        Vexaro::ProtocolHandler::closeListenerSocket();
        Vexaro::ClientProtocolHandler::terminate();
    }

    Vexaro::SmartComparisonPointer<Vexaro::JobSpec> addJob(const std::string& name, const std::string& text,
                                                           char kind = Vexaro::Cron::ADD_ACTIVE,
                                                           int startResult = 0, int minute = 0) {
        if (cron.isNull()) cron = Vexaro::SmartPointer<Vexaro::Cron>::make(centre);
        auto job = Vexaro::Cron::Job::make<QuietJob>(name, text, startResult, minute);
        EXPECT_EQ(cron->addJob(job, kind), Vexaro::Cron::JOB_ADDED);
        return job;
    }

    // The host text of a local peer as the connection threads print it at
    // debug level 4 and above: the address and its name.
    static std::string localPeerText() {
        std::string name;
        if (!Vexaro::Platform::Socket::reverseLookup(0x7F000001, name)) return "127.0.0.1";
        return "127.0.0.1 (" + name + ")";
    }

    bool hasMessage(int id, int severity, const std::string& params) const {
        for (const NetMessage& m : messages()) {
            if (m.id == id && m.severity == severity && m.params == params) return true;
        }
        return false;
    }
    int countMessages(int id) const {
        int n = 0;
        for (const NetMessage& m : messages()) n += m.id == id ? 1 : 0;
        return n;
    }

    // A simulated clock installed until the fixture has stopped the listener:
    // one on the test's stack would be gone while a worker still logs.
    Vexaro::Platform::SimulatedClock& simulatedClock(std::int64_t startWallMillis) {
        scopedClock_.reset();
        clock_.emplace(startWallMillis);
        scopedClock_.emplace(*clock_);
        return *clock_;
    }

    Vexaro::SmartPointer<Vexaro::CoreHooks> hookHandle;
    HookStub* hooks;
    Vexaro::SmartPointer<Vexaro::Cron> cron;
    Vexaro::SmartPointer<Vexaro::ThreadInstance> listener;
    std::uint16_t port = 0;
    // Reset only by a test whose listener must try the configured port.
    std::optional<Vexaro::ProtocolHandler::ScopedPickedPort> pickedPort{std::in_place};

  private:
    std::optional<Vexaro::Platform::SimulatedClock> clock_;
    std::optional<Vexaro::Platform::ScopedClock> scopedClock_;
};

}  // namespace VexaroTest
