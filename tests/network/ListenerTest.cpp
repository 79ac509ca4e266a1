// The listener end to end: the server double plays the requesting server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "ListenerFixture.h"
#include "common/InventoryOps.h"
#include "common/SystemInfo.h"
#include "network/ClientProtocolHandler.h"
#include "network/Listener.h"
#include "network/ListenerStatusCheck.h"
#include "platform/SocketError.h"
#include "support/ServerDouble.h"

using namespace Vexaro;
using VexaroTest::Dir;
using VexaroTest::Kind;
using VexaroTest::Script;
using VexaroTest::ServerDouble;

namespace {

constexpr int kGuard = 60000;

class Listener : public VexaroTest::ListenerTest {
  protected:
    // Plays one script against the listener and returns its record.
    VexaroTest::Record play(Script script) {
        const std::size_t index = server.connectTo(port, std::move(script));
        EXPECT_TRUE(server.waitEnded(index + 1, kGuard));
        return server.record(index);
    }
    void expectPassed(const VexaroTest::Record& r) {
        EXPECT_TRUE(r.passed()) << r.reason << "\n" << r.describe();
    }

    ServerDouble server;
};

TEST_F(Listener, AnswersTheFixedRequestsByteForByte) {
    configurePort();
    startListening();
    struct Case {
        const char* request;
        const char* answer;
    };
    std::vector<Case> cases = {{"PING_REQ_____", "PING_ACK_____"}, {"CMD_STAPA_REQ", "CMD_STAPA_NCF"}};
    for (const char* word :
         {"CMD_SNDSE_REQ", "CMD_SNDAV_REQ", "CMD_SNDDK_REQ", "CMD_SNDIO_REQ", "CMD_SNDLB_REQ",
          "CMD_SNDLF_REQ", "CMD_SNDOA_REQ", "CMD_SNDOS_REQ", "CMD_SNDOT_REQ", "CMD_SNDPA_REQ",
          "CMD_SNDSH_REQ", "CMD_SNDSA_REQ", "CMD_SNDSC_REQ", "CMD_SNDSS_REQ", "CMD_SNDVM_REQ",
          "CMD_SNDQU_REQ", "CMD_SNDBA_REQ", "CMD_SNDUP_REQ", "CMD_SNDAC_REQ", "CMD_SNDPE_REQ",
          "CMD_SNDOP_REQ", "CMD_SNDOE_REQ", "CMD_SNDPB_REQ", "CMD_SNDGE_REQ", "CMD_SNDSM_REQ"}) {
        cases.push_back({word, "CMD_SNDNA_ACK"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto r = play(Script().sendWord(c.request).expectWord(c.answer).expectClose());
        expectPassed(r);
        EXPECT_EQ(r.rawIn, c.answer);
    }
    // Pings go to the reserved worker, which never looks a name up.
    EXPECT_TRUE(logged(3, "Was pinged by host \"127.0.0.1\""));
    EXPECT_TRUE(logged(4, "Responded \"Not Available\" to send request by host \"" + localPeerText() + "\""));
    // Nothing ran: no job, no hook.
    EXPECT_EQ(hooks->configures.load(), 0);
    EXPECT_EQ(hooks->restarts.load(), 0);
}

TEST_F(Listener, StatusCheckIsAnsweredWithSilenceAndMarksTheListenerAlive) {
    configurePort();
    startListening();
    CoreHooks::listenerAlive = false;
    expectPassed(play(Script().sendWord("STATUS_CHECK_").expectClose()));
    EXPECT_TRUE(CoreHooks::listenerAlive.load());

    // The Core's own check reaches the listener on 127.0.0.1.
    CoreHooks::listenerAlive = false;
    ProtocolHandler::sendStatusCheck();
    EXPECT_TRUE(VexaroTest::eventually([] { return CoreHooks::listenerAlive.load(); }));
}

TEST_F(Listener, VersionAnswerNamesTheVersionTheArchitectureAndTheSystem) {
    ASSERT_EQ(SystemInfo::setString("InstallVersion", "6.5.1"), 0);
    configurePort();
    startListening();
    std::string domain, host, arch, os;
    InventoryOps::getSystemInfo(domain, host, arch, os);
    const auto r =
        play(Script().sendWord("CMD_VRGET_REQ").expectWord("CMD_VRGET_ACK").expectAnyString().expectClose());
    expectPassed(r);
    ASSERT_EQ(r.values(Dir::In, Kind::String).size(), 1u);
    EXPECT_EQ(r.values(Dir::In, Kind::String)[0],
              "Vexaro Resources, version 6.5.1\non a " + arch + "-" + os + " computer.");
}

TEST_F(Listener, JobTableAnswerWithoutJobs) {
    configurePort();
    startListening();
    const auto r =
        play(Script().sendWord("CMD_CRGET_REQ").expectWord("CMD_CRGET_ACK").expectAnyString().expectClose());
    expectPassed(r);
    ASSERT_EQ(r.values(Dir::In, Kind::String).size(), 1u);
    EXPECT_EQ(r.values(Dir::In, Kind::String)[0], "--No jobs-------------------------------------------\n");
    EXPECT_TRUE(logged(3, "Sending cron tab to host \"" + localPeerText() + "\""));
}

TEST_F(Listener, DateAnswerHasItsForm) {
    configurePort();
    startListening();
    const auto r =
        play(Script().sendWord("CMD_DAGET_REQ").expectWord("CMD_DAGET_ACK").expectAnyString().expectClose());
    expectPassed(r);
    ASSERT_EQ(r.values(Dir::In, Kind::String).size(), 1u);
    const std::string text = r.values(Dir::In, Kind::String)[0];
    EXPECT_TRUE(
        std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \([^ ()]+\) -- )"
                                          R"(DST=-?\d+ TZ=\S+ epoch=\d+)")))
        << text;
}

TEST_F(Listener, ReconfigureAndRestartReachTheCoreAfterTheirAnswer) {
    configurePort();
    startListening();
    expectPassed(play(Script().sendWord("CMD_HUP_D_REQ").expectWord("CMD_HUP_D_ACK").expectClose()));
    EXPECT_TRUE(VexaroTest::eventually([&] { return hooks->configures.load() == 1; }));
    EXPECT_EQ(hooks->lastFlags.load(), CoreHooks::RECONFIGURE_LOGGER | CoreHooks::RECONFIGURE_JOBS);

    expectPassed(play(Script().sendWord("CMD_RST_D_REQ").expectWord("CMD_RST_D_ACK").expectClose()));
    EXPECT_TRUE(VexaroTest::eventually([&] { return hooks->restarts.load() == 1; }));
    EXPECT_TRUE(VexaroTest::eventually([&] { return hasMessage(21, LoggerUnit::NOTICE, ""); }));
}

TEST_F(Listener, StartJobByNumber) {
    // On the hour: the jobs at :10 and :20 are numbered in that order.
    simulatedClock(1699999200000);
    auto first = addJob("First", "first job", Cron::ADD_ACTIVE, 0, 10);
    auto refusing = addJob("Refusing", "refusing job", Cron::ADD_ACTIVE, 2, 20);
    configurePort();
    startListening();
    auto& started = static_cast<VexaroTest::QuietJob&>(*first);

    expectPassed(
        play(Script().sendWord("CMD_ST_NR_REQ").sendScalar(0).expectWord("CMD_ST_NR_ACK").expectClose()));
    EXPECT_EQ(started.starts.load(), 1);

    // Out of range, the largest number included: NAC, and no numbered message.
    for (const std::uint32_t n : {2u, 0xFFFFFFFFu}) {
        expectPassed(
            play(Script().sendWord("CMD_ST_NR_REQ").sendScalar(n).expectWord("CMD_ST_NR_NAC").expectClose()));
    }
    // The scheduler refuses it: no answer word, ERROR 12 and ERROR 2.
    const auto r = play(Script().sendWord("CMD_ST_NR_REQ").sendScalar(1).expectClose());
    expectPassed(r);
    EXPECT_TRUE(r.rawIn.empty());
    EXPECT_TRUE(VexaroTest::eventually([&] { return hasMessage(2, LoggerUnit::ERROR, localPeerText()); }));
    EXPECT_TRUE(hasMessage(12, LoggerUnit::ERROR, "Refusing"));
    EXPECT_EQ(countMessages(12), 1);
    EXPECT_EQ(countMessages(2), 1);  // the refusals out of range logged nothing
    EXPECT_EQ(started.starts.load(), 1);
}

TEST_F(Listener, AScalarCutShortIsErrorSeven) {
    configurePort();
    startListening();
    expectPassed(play(Script().sendWord("CMD_ST_NR_REQ").sendRaw(std::string("\0\0", 2)).closeNow()));
    EXPECT_TRUE(VexaroTest::eventually([&] { return hasMessage(7, LoggerUnit::ERROR, localPeerText()); }));
}

TEST_F(Listener, AnUnknownWordIsWarnedAndTheListenerGoesOn) {
    configurePort();
    startListening();
    // Lower case, padded otherwise, and a send-data word whose handler was never
    // handed down. The table is filled once per process: an earlier test of it
    // may have handed that handler down.
    std::vector<std::string> words = {"ping_req_____", "PING__REQ"};
    if (ProtocolHandler::requestTable().count("CMD_SNDWP_REQ") == 0) words.push_back("CMD_SNDWP_REQ");
    for (const std::string& word : words) {
        SCOPED_TRACE(word);
        expectPassed(play(Script().sendWord(VexaroTest::padWord(word)).expectClose()));
    }
    EXPECT_TRUE(VexaroTest::eventually([&] { return countMessages(3) == static_cast<int>(words.size()); }));
    if (words.size() == 3) {
        EXPECT_TRUE(hasMessage(3, LoggerUnit::WARNING, "CMD_SNDWP_REQ|" + localPeerText()));
    }
    expectPassed(play(Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____").expectClose()));
    EXPECT_EQ(countMessages(3), static_cast<int>(words.size()));
    EXPECT_EQ(listener->status(), JobInstance::JI_RUNNING);
}

TEST_F(Listener, PeersThatCloseOrFallSilentDoNotHurtTheListener) {
    configurePort(1);  // a 1 s first-word time-out
    startListening();
    // Gone before its first byte: a debug line, not a failed communication.
    expectPassed(play(Script().closeNow()));
    EXPECT_TRUE(VexaroTest::eventually([&] {
        for (const auto& [level, text] : debugLines()) {
            if (level == 4 && text.ends_with(": Host \"127.0.0.1\" closed the connection before sending a request."))
                return true;
        }
        return false;
    }));
    EXPECT_EQ(countMessages(2), 0);

    // Half a word, then nothing: the listener closes it unread (a reset, then).
    const auto r = play(Script().sendRaw("PING_R").expectClose());
    EXPECT_TRUE(r.ended());
    EXPECT_TRUE(r.rawIn.empty());
    const std::string closing = ": No request from host \"127.0.0.1\" within 1000 ms; closing.";
    EXPECT_TRUE(VexaroTest::eventually([&] {
        for (const auto& [level, text] : debugLines()) {
            if (level == 2 && text.size() > closing.size() && text.ends_with(closing)) return true;
        }
        return false;
    }));
    expectPassed(play(Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____").expectClose()));
}

// Connects from a local source address other than 127.0.0.1.
int connectFrom(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Every 127/8 address is this host: tests mark the others strangers.
bool otherThanLoopback(std::uint32_t address) { return address != TrustedPeers::LOOPBACK; }

TEST_F(Listener, AnUntrustedPeerIsClosedUnread) {
    TrustedPeers::ScopedUntrusted strangers(otherThanLoopback);
    configurePort();
    startListening();
    for (int i = 0; i < 2; ++i) {
        VexaroTest::PeerEnd peer(connectFrom("127.0.0.2", port));
        ASSERT_GE(peer.fd(), 0);
        peer.write("PING_REQ_____");
        EXPECT_EQ(peer.readToEnd(), "");
    }
    EXPECT_TRUE(VexaroTest::eventually([&] { return hasMessage(90, LoggerUnit::WARNING, "127.0.0.2"); }));
    // Once a minute per address, and no handler ever ran.
    expectPassed(play(Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____").expectClose()));
    EXPECT_EQ(countMessages(90), 1);
    int pings = 0;
    for (const auto& [level, text] : debugLines())
        pings += text.find("Was pinged") != std::string::npos ? 1 : 0;
    EXPECT_EQ(pings, 1);
}

TEST_F(Listener, RefusalsFromManyAddressesStayWithinOneBoundForAll) {
    TrustedPeers::ScopedUntrusted strangers(otherThanLoopback);
    Platform::SimulatedClock& clock = simulatedClock(1700000000000);
    configurePort();
    startListening();
    constexpr int kAddresses = 30;
    auto refuseAll = [&] {
        for (int i = 1; i <= kAddresses; ++i) {
            const std::string source = "127.0.1." + std::to_string(i);
            for (int twice = 0; twice < 2; ++twice) {
                VexaroTest::PeerEnd peer(connectFrom(source.c_str(), port));
                ASSERT_GE(peer.fd(), 0) << source;
                peer.write("PING_REQ_____");
                EXPECT_EQ(peer.readToEnd(), "") << source;
            }
        }
        // The listener has taken every refusal before it answers this.
        expectPassed(play(Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____").expectClose()));
    };
    refuseAll();
    // The first addresses each get their warning, once; the rest wait for the minute's end.
    const int bound = static_cast<int>(TrustedPeers::MAX_WARNINGS_PER_MINUTE);
    for (int i = 1; i <= kAddresses; ++i) {
        EXPECT_EQ(hasMessage(90, LoggerUnit::WARNING, "127.0.1." + std::to_string(i)), i <= bound) << i;
    }
    EXPECT_EQ(countMessages(90), bound);
    EXPECT_EQ(countMessages(93), 0);
    clock.advance(TrustedPeers::WARNING_INTERVAL_MS);
    // Wakes the listener, which then counts what it held back.
    expectPassed(play(Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____").expectClose()));
    EXPECT_TRUE(VexaroTest::eventually([&] { return countMessages(93) == 1; }));
    EXPECT_TRUE(hasMessage(93, LoggerUnit::WARNING, std::to_string(kAddresses - bound)));
    // The next minute's flood: the bound again, no address twice.
    refuseAll();
    EXPECT_EQ(countMessages(90), 2 * bound);
    clock.advance(TrustedPeers::WARNING_INTERVAL_MS);
    expectPassed(play(Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____").expectClose()));
    EXPECT_TRUE(VexaroTest::eventually([&] { return countMessages(93) == 2; }));
    EXPECT_EQ(countMessages(90), 2 * bound);
}

TEST_F(Listener, AListedPeerIsServed) {
    TrustedPeers::ScopedUntrusted strangers(otherThanLoopback);
    configurePort(0, "allowed-peers(String)=\"10.1.2.3, 127.0.0.2\"{}");
    startListening();
    VexaroTest::PeerEnd peer(connectFrom("127.0.0.2", port));
    ASSERT_GE(peer.fd(), 0);
    peer.write("PING_REQ_____");
    EXPECT_EQ(peer.readToEnd(), "PING_ACK_____");
    EXPECT_EQ(countMessages(90), 0);
}

TEST_F(Listener, APortInUseEndsTheListenerAfterItsRetries) {
    simulatedClock(1700000000000);
    // The test holds the port, and the listener must try that one.
    pickedPort.reset();
    VexaroTest::LocalListener occupant;
    struct Case {
        int maxRetries;
        int failedBinds;
    };
    for (const Case c : {Case{1, 1}, Case{0, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(c.maxRetries);
        capture().clear();
        VexaroTest::ListenerTest::Settings s;
        s.network = "client-port(NetworkPort)=" + std::to_string(occupant.port()) + "{}";
        s.connection = "max-retries(Integer)=" + std::to_string(c.maxRetries) + "{}";
        configureListener(s);
        startListener();
        ASSERT_TRUE(listener->waitEnded(kGuard));
        std::uint32_t code = 0;
        EXPECT_EQ(listener->exitCode(code), JobInstance::JI_EXIT_CODE);
        EXPECT_EQ(code, 0xFFFFFFFFu);
        // Never an empty host; the port and the last error on a line of their own.
        EXPECT_TRUE(hasMessage(19, LoggerUnit::ERROR, "0.0.0.0|" + std::to_string(c.maxRetries)));
        const std::string bindLine =
            c.failedBinds > 0 ? "listenForConnections: Unable to bind port " + std::to_string(occupant.port()) +
                                    ": error code 10048."
                              : "listenForConnections: Unable to bind port " + std::to_string(occupant.port()) +
                                    ": no attempt allowed.";
        bool told = false;
        for (const auto& [level, text] : debugLines()) told = told || (level == 1 && text == bindLine);
        EXPECT_TRUE(told) << bindLine;
        EXPECT_EQ(ProtocolHandler::listenerPhase(), ProtocolHandler::ListenerPhase::NotListening);
        // What the failed start names: the port, and the last attempt's error.
        const auto failure = ProtocolHandler::bindFailure();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->port, occupant.port());
        EXPECT_EQ(failure->error, c.failedBinds > 0 ? Platform::SocketError::ADDRESS_IN_USE : 0);
        int failed = 0;
        for (const auto& [level, text] : debugLines()) {
            failed +=
                text.rfind("listenForConnections: Failed to bind the socket after the ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(failed, c.failedBinds);
        EXPECT_FALSE(ProtocolHandler::hasListenerSocket());
        listener.reset();
    }
}

TEST_F(Listener, WithoutAClientPortTheListenerWaitsUnbound) {
    configureListener({});
    startListener();
    // Said as what it is, not as a bind that failed after 0 attempts.
    EXPECT_TRUE(VexaroTest::eventually([&] { return countMessages(92) == 1; }));
    EXPECT_TRUE(hasMessage(92, LoggerUnit::WARNING, "protocol.network.client-port"));
    EXPECT_EQ(countMessages(19), 0);
    EXPECT_FALSE(ProtocolHandler::bindFailure().has_value());
    EXPECT_EQ(ProtocolHandler::listenerPhase(), ProtocolHandler::ListenerPhase::NotListening);
    EXPECT_EQ(listener->status(), JobInstance::JI_RUNNING);
    EXPECT_FALSE(ProtocolHandler::hasListenerSocket());
    CoreHooks::listenerAlive = false;
    ProtocolHandler::sendStatusCheck();
    EXPECT_TRUE(CoreHooks::listenerAlive.load());
    EXPECT_EQ(listener->kill(true, 0xFFFFFFFF, 0), 1);
    EXPECT_TRUE(listener->waitEnded(kGuard));
    EXPECT_EQ(countMessages(92), 1);
}

TEST_F(Listener, WithoutAClientPortTheStopMessageEndsTheListener) {
    configureListener({});
    startListener();
    ASSERT_TRUE(VexaroTest::eventually([&] { return countMessages(92) == 1; }));
    // A grace long enough for any machine: only a listener deaf to the message needs the kill.
    EXPECT_EQ(listener->kill(false, 0xFFFFFFFF, kGuard), 1);
    EXPECT_EQ(listener->status(), JobInstance::JI_STOPPED);
    std::uint32_t code = 0;
    EXPECT_EQ(listener->exitCode(code), JobInstance::JI_EXIT_CODE);
    EXPECT_EQ(ProtocolHandler::listenerPhase(), ProtocolHandler::ListenerPhase::NotListening);
}

// A test's listener binds a port the system picks, never one the test chose
// and let go beforehand (another process may take that one first): the port it
// holds is the one it reports, and the one the status check asks.
TEST_F(Listener, APickedPortIsTheOneTheListenerHoldsAndTheStatusCheckAsks) {
    struct UnsetOnExit {
        ~UnsetOnExit() { unsetenv(ProtocolHandler::PICKED_PORT_VARIABLE); }
    } unsetOnExit;
    std::vector<std::uint16_t> asked;
    ListenerStatusCheck::setPortChoice([&asked](int, std::uint16_t p) {
        asked.push_back(p);
        return p;
    });
    struct EndChoice {
        ~EndChoice() { ListenerStatusCheck::setPortChoice({}); }
    } endChoice;
    // In the test's process, and for a service the test runs.
    for (const bool byEnvironment : {false, true}) {
        SCOPED_TRACE(byEnvironment ? "environment" : "scope");
        if (byEnvironment) {
            pickedPort.reset();
            setenv(ProtocolHandler::PICKED_PORT_VARIABLE, "1", 1);
        }
        capture().clear();
        asked.clear();
        configurePort();
        startListening();
        EXPECT_NE(port, CONFIGURED_PORT);
        EXPECT_TRUE(logged(1, "ProtocolHandler: The listener holds port " + std::to_string(port) +
                                  ", picked by the system."));
        // The variable set on an installation by mistake leaves the configured
        // port unanswered: that is said once, as a WARNING.
        EXPECT_EQ(countMessages(97), byEnvironment ? 1 : 0);
        if (byEnvironment) {
            EXPECT_TRUE(hasMessage(97, LoggerUnit::WARNING,
                                   std::to_string(port) + "|" + std::to_string(CONFIGURED_PORT)));
        }
        expectPassed(play(Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____").expectClose()));
        CoreHooks::listenerAlive = false;
        ProtocolHandler::sendStatusCheck();
        EXPECT_TRUE(VexaroTest::eventually([] { return CoreHooks::listenerAlive.load(); }));
        EXPECT_EQ(asked, std::vector<std::uint16_t>{port});
        stopListener();
        listener.reset();
    }
    // Port 0 keeps its meaning: no client port, no listening, and the check asks nothing.
    capture().clear();
    asked.clear();
    VexaroTest::ListenerTest::Settings s;
    s.network = "client-port(NetworkPort)=0{}";
    configureListener(s);
    startListener();
    EXPECT_TRUE(VexaroTest::eventually([&] { return countMessages(92) == 1; }));
    EXPECT_FALSE(ProtocolHandler::hasListenerSocket());
    CoreHooks::listenerAlive = false;
    ProtocolHandler::sendStatusCheck();
    EXPECT_TRUE(CoreHooks::listenerAlive.load());
    EXPECT_TRUE(asked.empty());
}

TEST_F(Listener, RunningOutOfDescriptorsPausesTheListenerInsteadOfEndingIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own while the limit is down";
#endif
    configurePort();
    startListening();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    VexaroTest::PeerEnd client(fd);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor becomes the limit: the listener's accept finds none.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const bool exhausted = VexaroTest::eventually([&] { return hasMessage(1, LoggerUnit::ERROR, "10024"); });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(exhausted);
    // After its pause the listener takes the waiting connection.
    client.write("PING_REQ_____");
    EXPECT_EQ(client.readToEnd(), "PING_ACK_____");
    EXPECT_EQ(listener->status(), JobInstance::JI_RUNNING);
    EXPECT_EQ(countMessages(1), 1);
}

// Raises the soft descriptor limit; false when the hard limit is too low.
bool raiseDescriptorLimit(rlim_t wanted) {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
    if (l.rlim_cur >= wanted) return true;
    if (l.rlim_max != RLIM_INFINITY && l.rlim_max < wanted) return false;
    l.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

TEST_F(Listener, AThousandIdleConnectionsCostNoWorkerAndAPingIsAnswered) {
    if (!raiseDescriptorLimit(4096)) GTEST_SKIP() << "the descriptor limit cannot be raised to 4096";
    configurePort();  // idle peers are waited for 10 s
    startListening();
    std::vector<VexaroTest::PeerEnd> idle;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        idle.emplace_back(fd);
    }
    ASSERT_TRUE(VexaroTest::eventually([] { return ProtocolHandler::liveConnections() == 1000; }, 120000));
    // While they all wait, a ping is served at once, and no worker was started for them.
    expectPassed(play(Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____").expectClose()));
    EXPECT_EQ(Vexaro::Listener::workers(), ConnectionWorkers::KEPT_WORKERS + 1);
    EXPECT_EQ(Vexaro::Listener::waiting(), 1000u);
    EXPECT_EQ(listener->status(), JobInstance::JI_RUNNING);
}

TEST_F(Listener, TerminateEndsEveryConnectionThread) {
    configurePort();  // default time-outs: the threads would wait 30 s
    startListening();
    std::vector<std::size_t> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(server.connectTo(port, Script().silence()));
    ASSERT_TRUE(VexaroTest::eventually([] { return ProtocolHandler::liveConnections() == 20; }));
    listener->kill(true, 0xFFFFFFFF, 0);
    ProtocolHandler::closeListenerSocket();
    const auto begin = std::chrono::steady_clock::now();
    ClientProtocolHandler::terminate();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(ProtocolHandler::liveConnections(), 0u);
    EXPECT_TRUE(server.waitEnded(20, kGuard));
    std::printf("terminate with 20 blocked connection threads took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
