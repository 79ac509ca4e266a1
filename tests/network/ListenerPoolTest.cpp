// The listener under load and at shutdown: the first-word wait, its caps, the
// workers, the trusted set's refresher and what outlives a stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DescriptorLoad.h"
#include "ListenerFixture.h"
#include "network/ClientProtocolHandler.h"
#include "network/ConnectionWorkers.h"
#include "network/Listener.h"
#include "network/Protocol.h"
#include "platform/NameResolver.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/ServerDouble.h"

using namespace Vexaro;
using VexaroTest::Script;
using VexaroTest::ServerDouble;

namespace {

constexpr int kGuard = 60000;

// A name lookup that hangs until released, as a dead name server does. Its
// state is shared with the resolver: a lookup thread that outlives the test
// (the listener's refresher) still finds it when it wakes.
class HangingLookup {
  public:
    Platform::NameResolver resolver() {
        return [state = state](const std::string& name) -> std::optional<std::vector<std::uint32_t>> {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (name.rfind("hang", 0) == 0 && state->hanging) {
                ++state->entered;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return !state->hanging; });
            }
            return std::nullopt;
        };
    }
    // Reverse lookups: they hang while the lookup hangs, then every address
    // is named "peer.example".
    Platform::ReverseResolver reverse() {
        return [state = state](std::uint32_t) -> std::optional<std::string> {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (state->hanging) {
                ++state->entered;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return !state->hanging; });
            }
            return std::string("peer.example");
        };
    }
    void hang() {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->hanging = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->hanging = false;
        state->changed.notify_all();
    }
    bool waitEntered(int count) {
        std::unique_lock<std::mutex> lock(state->mutex);
        return state->changed.wait_for(lock, std::chrono::milliseconds(kGuard),
                                       [&] { return state->entered >= count; });
    }
    ~HangingLookup() { release(); }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool hanging = false;
        int entered = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

class ListenerPool : public VexaroTest::ListenerTest {
  protected:
    ~ListenerPool() override { Listener::setLimits({}); }

    VexaroTest::Record play(Script script) {
        const std::size_t index = server.connectTo(port, std::move(script));
        EXPECT_TRUE(server.waitEnded(index + 1, kGuard));
        return server.record(index);
    }
    void expectPing() {
        const auto r = play(Script().sendWord("PING_REQ_____").expectWord("PING_ACK_____").expectClose());
        EXPECT_TRUE(r.passed()) << r.reason << "\n" << r.describe();
    }
    VexaroTest::PeerEnd connectLocal(const char* source = "127.0.0.1") {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        return VexaroTest::PeerEnd(fd);
    }
    // The debug 2 closing line of a connection the listener gave up on: the
    // address only, as the listener thread never looks a name up.
    int closingLines(const std::string& limit) {
        const std::string tail = ": No request from host \"127.0.0.1\" within " + limit + " ms; closing.";
        int n = 0;
        for (const auto& [level, text] : debugLines()) n += level == 2 && text.ends_with(tail) ? 1 : 0;
        return n;
    }
    int closingLinesFrom(const std::string& host) {
        const std::string part = ": No request from host \"" + host + "\" within ";
        int n = 0;
        for (const auto& [level, text] : debugLines()) n += level == 2 && text.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    ServerDouble server;
};

using VexaroTest::LoweredDescriptorLimit;
using VexaroTest::PeerProcess;

// However low the descriptor limit, the workers the listener may start and
// the connections it may hold fit within it beside the rest of the process.
TEST_F(ListenerPool, WithinALowDescriptorLimitEveryWorkerStartsAndAPingIsAnsweredAtTheWaitingCap) {
    constexpr std::size_t kBeyondTheCap = 8;
    PeerProcess peers;  // started before the limit is lowered
    // The larger first: what the first listener held must not count against the second.
    for (const rlim_t limit : {512, 256}) {
        SCOPED_TRACE(limit);
        LoweredDescriptorLimit lowered(limit);
        ASSERT_TRUE(lowered.ok);
        Listener::Limits limits;
        limits.firstWordMs = kGuard;  // the silent peers stay until the cap closes them
        Listener::setLimits(limits);
        configurePort();
        startListening();
        capture().clear();
        const Listener::Bound bound = Listener::bound();
        ASSERT_GT(bound.workers, 0u);
        // Every worker busy: their words first, so that no silent peer comes before them.
        ASSERT_TRUE(peers.open("slow", port, bound.workers));
        ASSERT_TRUE(VexaroTest::eventually([&] {
            return Listener::workers() == bound.workers + 1 || Listener::failedWorkerStarts() > 0;
        }));
        // The waiting cap full, and then some: the oldest silent ones go.
        ASSERT_TRUE(peers.open("silent", port, bound.waiting + kBeyondTheCap));
        ASSERT_TRUE(VexaroTest::eventually(
            [&] { return closingLinesFrom("127.0.0.1") >= static_cast<int>(kBeyondTheCap); }));
        // The last closing line is written before its newcomer is filed.
        EXPECT_TRUE(VexaroTest::eventually([&] { return Listener::waiting() + Listener::queued() == bound.waiting; }))
            << Listener::waiting() + Listener::queued() << " held, cap " << bound.waiting;
        expectPing();
        EXPECT_EQ(Listener::failedWorkerStarts(), 0u);
        EXPECT_EQ(Listener::workers(), bound.workers + 1);
        EXPECT_EQ(countMessages(1), 0);  // no accept failed
        stopListener();
    }
}

// At any limit: the connections held and what the workers may hold leave the
// reserve to the rest of the service; from 4,096 up the caps are the full ones.
TEST(ListenerBound, TheCapsFitWithinEveryDescriptorLimitAndAreWholeFrom4096Up) {
    // The quick worker holds its connection and its thread's descriptors; a
    // pool worker receiving a distributed file also holds the safe write's
    // lock, the file it replaces (kept open under the lock) and the copy.
    constexpr std::uint64_t kQuick = 1 + Platform::kMessageThreadDescriptors;
    constexpr std::uint64_t kPerWorker = kQuick + 3;
    const std::uint64_t limits[] = {64,   100,  256,  512,   700,     1023,
                                    1024, 1400, 4095, 4096, 65536, 1048576,
                                    std::numeric_limits<std::uint64_t>::max()};
    for (const std::uint64_t limit : limits) {
        SCOPED_TRACE(limit);
        const Listener::Bound b = Listener::boundFor(limit);
        EXPECT_GE(b.waiting, 1u);
        EXPECT_GE(b.workers, 1u);
        const std::uint64_t held = b.waiting + 1 + kQuick + b.workers * kPerWorker;
        EXPECT_LE(held + std::min<std::uint64_t>(Listener::RESERVED_DESCRIPTORS, limit / 2), limit);
        if (limit >= 4096) {
            EXPECT_EQ(b.waiting, Listener::MAX_WAITING);
            EXPECT_EQ(b.workers, ProtocolHandler::MAX_CONNECTIONS);
        }
    }
}

TEST_F(ListenerPool, AFirstWordTrickledPastItsDeadlineIsClosed) {
    Listener::Limits limits;
    limits.firstWordMs = 300;
    Listener::setLimits(limits);
    configurePort();
    startListening();
    VexaroTest::PeerEnd peer = connectLocal();
    // Every byte comes in time for a per-byte limit; the word as a whole does not.
    for (const char c : std::string("PING_REQ____")) {
        if (::send(peer.fd(), &c, 1, MSG_NOSIGNAL) != 1) break;  // closed already
        ::usleep(50000);
    }
    EXPECT_EQ(peer.readToEnd(), "");
    EXPECT_TRUE(VexaroTest::eventually([&] { return closingLines("300") == 1; }));
    EXPECT_EQ(countMessages(2), 0);
    expectPing();
}

TEST_F(ListenerPool, AtTheWaitingCapTheLongestWaitingIsClosed) {
    Listener::Limits limits;
    limits.waitingCap = 3;
    Listener::setLimits(limits);
    configurePort();
    startListening();
    std::vector<VexaroTest::PeerEnd> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(connectLocal());
        ASSERT_TRUE(VexaroTest::eventually([&] { return Listener::waiting() == silent.size(); }));
    }
    silent.push_back(connectLocal());
    // The first one goes, with its line; the others still wait.
    EXPECT_EQ(silent[0].readToEnd(), "");
    EXPECT_TRUE(VexaroTest::eventually([&] { return closingLinesFrom("127.0.0.1") == 1; }));
    EXPECT_TRUE(VexaroTest::eventually([] { return Listener::waiting() == 3; }));
    EXPECT_TRUE(silent[1].nothingPending());
    expectPing();
}

TEST_F(ListenerPool, PingAndStatusCheckAreAnsweredWhileEveryWorkerServesASlowPeer) {
    Listener::Limits limits;
    limits.workerCap = 6;
    Listener::setLimits(limits);
    configurePort();
    startListening();
    // A valid first word, then the job number one byte at a time, never complete.
    std::vector<VexaroTest::PeerEnd> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(connectLocal());
        slow.back().write("CMD_ST_NR_REQ");
        slow.back().write(std::string(1, '\0'));
    }
    ASSERT_TRUE(VexaroTest::eventually([] { return Listener::live() == 8; }));
    ASSERT_TRUE(VexaroTest::eventually([] { return Listener::workers() == 7; }));
    expectPing();
    CoreHooks::listenerAlive = false;
    ProtocolHandler::sendStatusCheck();
    EXPECT_TRUE(VexaroTest::eventually([] { return CoreHooks::listenerAlive.load(); }));
    // The cap holds: two of them wait in the queue.
    EXPECT_EQ(Listener::workers(), 7u);
}

// Peers that stall after a whole first word, or before any, while both
// workers serve peers that stall too: what the listener holds stays bounded.
TEST_F(ListenerPool, AFloodOfStalledPeersStaysWithinTheBoundAndAPingIsAnswered) {
    struct Case {
        const char* name;
        const char* word;  // empty: silent
        int debugLevel;
        std::int64_t firstWordMs;  // negative: the default
    };
    const Case cases[] = {
        {"a whole word each", "CMD_ST_NR_REQ", 5, -1},
        {"silent, at debug level 4", "", 4, 200},
    };
    constexpr std::size_t kWaitingCap = 4;
    constexpr std::uint32_t kWorkerCap = 2;
    constexpr std::size_t kFlood = 300;
    HangingLookup lookup;  // never hung here: every peer has a name
    Platform::ScopedNameResolver seam(lookup.resolver(), lookup.reverse());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggerUnit::setGlobalDebugLevel(c.debugLevel);
        Listener::Limits limits;
        limits.waitingCap = kWaitingCap;
        limits.workerCap = kWorkerCap;
        Listener::setLimits(limits);
        configurePort();
        startListening();
        capture().clear();
        // Each worker waits for a job number that never comes.
        std::vector<VexaroTest::PeerEnd> peers;
        for (std::uint32_t i = 0; i < kWorkerCap; ++i) {
            peers.push_back(connectLocal());
            peers.back().write("CMD_ST_NR_REQ");
        }
        ASSERT_TRUE(VexaroTest::eventually([] {
            return Listener::live() == kWorkerCap && Listener::waiting() == 0 && Listener::queued() == 0;
        }));
        // Only the flood gets the short first-word limit: a slow machine must not close the first two.
        limits.firstWordMs = c.firstWordMs;
        Listener::setLimits(limits);
        for (std::size_t i = 0; i < kFlood; ++i) {
            peers.push_back(connectLocal());
            if (*c.word != '\0') peers.back().write(c.word);
        }
        // Every peer accepted: each one still held or closed with its line.
        ASSERT_TRUE(VexaroTest::eventually([&] {
            return Listener::live() + static_cast<std::size_t>(closingLinesFrom("127.0.0.1")) == kFlood + kWorkerCap;
        }));
        expectPing();
        EXPECT_LE(ProtocolHandler::peakConnections(), kWaitingCap + kWorkerCap + 1);
        EXPECT_LE(Listener::waiting() + Listener::queued(), kWaitingCap);
        EXPECT_GE(static_cast<std::size_t>(closingLinesFrom("127.0.0.1")), kFlood - kWaitingCap);
        EXPECT_EQ(closingLinesFrom("127.0.0.1 (peer.example)"), 0);
        // The peers being served were never the ones closed.
        for (std::uint32_t i = 0; i < kWorkerCap; ++i) EXPECT_TRUE(peers[i].nothingPending());
        EXPECT_EQ(listener->status(), JobInstance::JI_RUNNING);
        stopListener();
    }
}

// A name server that does not answer holds up the ordinary worker that asks
// it, never the reserved one.
TEST_F(ListenerPool, PingsAndTheStatusCheckNeverWaitForANameLookup) {
    HangingLookup lookup;
    Platform::ScopedNameResolver seam(lookup.resolver(), lookup.reverse());
    configurePort();
    startListening();
    lookup.hang();
    VexaroTest::PeerEnd slow = connectLocal();
    const timeval guard{kGuard / 1000, 0};
    ASSERT_EQ(::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard), 0);
    slow.write("CMD_CRGET_REQ");
    ASSERT_TRUE(lookup.waitEntered(1));

    for (int i = 0; i < 3 && !HasFailure(); ++i) expectPing();
    CoreHooks::listenerAlive = false;
    ProtocolHandler::sendStatusCheck();
    EXPECT_TRUE(VexaroTest::eventually([] { return CoreHooks::listenerAlive.load(); }));
    EXPECT_TRUE(logged(3, "Was pinged by host \"127.0.0.1\""));

    // The ordinary worker carries on with the name once the lookup returns.
    lookup.release();
    EXPECT_EQ(slow.read(Protocol::TYPE_LENGTH), "CMD_CRGET_ACK");
    EXPECT_TRUE(VexaroTest::eventually([&] { return logged(3, "Sending cron tab to host \"127.0.0.1 (peer.example)\""); }));
}

// The bound's choice in the queue: the earliest accepted connection for the
// pool, never one for the reserved worker, however long that one waited.
TEST(ConnectionWorkersQueue, TheOldestTakenIsNeverAPingOrAStatusCheck) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int serving = 0;
    };
    const auto gate = std::make_shared<Gate>();
    ConnectionWorkers pool(
        1,
        [gate](ConnectionWorkers::Connection&) {
            std::unique_lock<std::mutex> lock(gate->mutex);
            ++gate->serving;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->open; });
        },
        {});
    struct Release {
        Gate& gate;
        ConnectionWorkers& pool;
        ~Release() {
            {
                std::lock_guard<std::mutex> lock(gate.mutex);
                gate.open = true;
                gate.changed.notify_all();
            }
            EXPECT_TRUE(pool.terminate(kGuard));
        }
    } release{*gate, pool};
    ASSERT_TRUE(pool.start());
    const auto submit = [&pool](std::uint64_t order, bool quick) {
        auto connection = std::make_unique<ConnectionWorkers::Connection>();
        connection->order = order;
        connection->quick = quick;
        EXPECT_TRUE(pool.submit(connection));
    };
    // Both workers busy; what follows queues.
    submit(1, false);
    submit(2, true);
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::milliseconds(kGuard), [&] { return gate->serving == 2; }));
    }
    submit(3, true);
    submit(5, false);
    submit(4, false);
    EXPECT_EQ(pool.queued(), 3u);
    EXPECT_EQ(pool.takeOldest(4), nullptr);
    constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint64_t expected : {4u, 5u}) {
        const std::unique_ptr<ConnectionWorkers::Connection> taken = pool.takeOldest(kAny);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(taken->order, expected);
    }
    EXPECT_EQ(pool.takeOldest(kAny), nullptr);
    EXPECT_EQ(pool.queued(), 1u);
}

TEST_F(ListenerPool, AConnectCloseFloodLeavesNoErrorAndAPingIsAnswered) {
    configurePort();
    startListening();
    for (int i = 0; i < 500; ++i) VexaroTest::PeerEnd gone = connectLocal();
    // Each is a debug line, none takes a worker.
    const std::string gone = "\" closed the connection before sending a request.";
    EXPECT_TRUE(VexaroTest::eventually([&] {
        int n = 0;
        for (const auto& [level, text] : debugLines()) n += level == 4 && text.ends_with(gone) ? 1 : 0;
        return n == 500;
    }));
    EXPECT_EQ(Listener::workers(), ConnectionWorkers::KEPT_WORKERS + 1);
    expectPing();
    EXPECT_EQ(countMessages(2), 0);
    EXPECT_EQ(listener->status(), JobInstance::JI_RUNNING);
}

TEST_F(ListenerPool, ARefusedPeerDoesNotHoldUpATrustedPingWhileALookupHangs) {
    // Every 127/8 address is this host: the test's stranger is one by the seam.
    TrustedPeers::ScopedUntrusted strangers([](std::uint32_t a) { return a != TrustedPeers::LOOPBACK; });
    HangingLookup lookup;
    Platform::ScopedNameResolver seam(lookup.resolver());
    configurePort();
    startListening();
    // A changed list is looked up in the background; its name server is dead.
    lookup.hang();
    configurePort(0, "allowed-peers(String)=\"hang.example\"{}");
    for (int i = 0; i < 2; ++i) {
        VexaroTest::PeerEnd refused = connectLocal("127.0.0.2");
        refused.write("PING_REQ_____");
        EXPECT_EQ(refused.readToEnd(), "");
        ASSERT_TRUE(lookup.waitEntered(1));
        expectPing();
    }
    EXPECT_TRUE(hasMessage(90, LoggerUnit::WARNING, "127.0.0.2"));
    lookup.release();
}

TEST_F(ListenerPool, AStuckWorkerKeepsWhatItUsesAndThePortIsFreeAtOnce) {
    HangingLookup lookup;
    Platform::ScopedNameResolver seam(lookup.resolver());
    std::atomic<bool> finished{false};
    ClientProtocolHandler::JobRequestHandlers handlers;
    handlers.pollDist = [&finished](Protocol*, const std::string&, const std::string&) {
        const SmartPointer<LoggerUnit> log = ProtocolHandler::getLogger();
        const SmartPointer<Cron> scheduler = ProtocolHandler::getCron();
        std::uint32_t address = 0;
        Platform::Socket::resolve("hang.server.example", address);
        // Used after the shutdown let them go.
        log->debug(5, "back from the lookup");
        scheduler->listJobs(true, false, false);
        finished = true;
        return false;
    };
    if (!ClientProtocolHandler::setJobRequestHandlers(handlers))
        GTEST_SKIP() << "the request table of this process is filled already";
    lookup.hang();
    configurePort();
    startListening();
    VexaroTest::PeerEnd peer = connectLocal();
    peer.write("CMD_POLDI_REQ");
    ASSERT_TRUE(lookup.waitEntered(1));

    ProtocolHandler::stopAccepting();
    EXPECT_FALSE(ProtocolHandler::hasListenerSocket());
    // The next listener binds at its first try, whatever still holds the old handle.
    Platform::Socket next = Platform::Socket::createStream();
    ASSERT_EQ(next.setReuseAddress(true), 0);
    EXPECT_TRUE(VexaroTest::eventually([&] { return next.bind(port); }));
    EXPECT_TRUE(next.listen());

    // No fixed grace: the listener reads its WM_DESTROY.
    EXPECT_EQ(listener->kill(), 1);
    EXPECT_EQ(listener->status(), JobInstance::JI_STOPPED);
    listener.reset();
    ProtocolHandler::closeListenerSocket();
    Listener::Limits limits;
    limits.terminateWaitMs = 50;
    Listener::setLimits(limits);
    EXPECT_FALSE(ClientProtocolHandler::terminate());
    // What the Core lets go at the end of its shutdown.
    cron.reset();
    ProtocolHandler::terminateNetworking();
    lookup.release();
    EXPECT_TRUE(VexaroTest::eventually([&] { return finished.load(); }));
}

TEST_F(ListenerPool, AnEndedListenerLeavesItsPortFreeWhoeverHoldsItsHandle) {
    configurePort();
    startListening();
    ASSERT_EQ(listener->kill(true, 0xFFFFFFFF, 0), 1);
    ASSERT_TRUE(listener->waitEnded(kGuard));
    // The registered handle is still held (closeListenerSocket has not run).
    Platform::Socket next = Platform::Socket::createStream();
    ASSERT_EQ(next.setReuseAddress(true), 0);
    EXPECT_TRUE(next.bind(port));
    EXPECT_TRUE(next.listen());
}

}  // namespace
