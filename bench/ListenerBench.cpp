// Connect, ping, close against the listener, one client at a time and 100 at
// once, at debug levels 3 and 5; beside it the same exchange against a bare
// accept-and-answer loop in this process (the kernel's and the client's share).
// Latencies are reported as the counters p50_us and p99_us.
//
// BM_Soak: the listener under peers that hold it: 1,000 idle connections
// (opened again as the listener closes them) and 200 that send DIST_REP_REQ_
// and then one byte every 5 s, while one ping a second for
// VEXARO_SOAK_SECONDS (60) and one status check are timed. It reports the
// slowest ping, the failures and the memory the service holds per waiting
// connection and per worker (resident set, the kernel's socket buffers not
// counted).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "jobs/JobRequests.h"
#include "network/ClientProtocolHandler.h"
#include "network/Listener.h"
#include "network/ProtocolHandler.h"
#include "platform/ProcessLimits.h"

namespace {

using namespace Vexaro;

constexpr int kSingleRounds = 2000;
constexpr int kClients = 100;
// With 100 clients this makes 100 * 40 = 4000 pings, against 2000 for the single client.
constexpr int kRoundsPerClient = 40;

class DiscardingMessenger final : public LogMessenger {
  public:
    // Reports success and drops the text, so a higher debug level costs what the logging does
    // before this point but no output.
    bool send(const std::string&) override { return true; }
};

// Port 0 lets the kernel pick a free port, which portOf then reads back. The caller closes the
// descriptor.
int listenOn(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// False when the peer closes or an error comes before n bytes are in; those already read then stay
// in p. An answer that arrives as 6 and 7 bytes takes two rounds.
bool readExactly(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The floor: accept, read the word, answer, close; nothing else.
class BareLoop {
  public:
    // Members are initialized in the order of their declaration, so fd_ must stay ahead of port_,
    // which is read from it. The thread starts last, when both are set.
    BareLoop() : fd_(listenOn(0)), port_(portOf(fd_)) {
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // This is how the thread ends: the destructor's shutdown makes the waiting accept
                // fail.
                if (c < 0) return;
                char word[13];
                // Connections are served one after another, so with 100 clients the others wait in
                // the backlog meanwhile.
                if (readExactly(c, word, sizeof word)) ::send(c, "PING_ACK_____", 13, MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    // The shutdown wakes the thread, which a close alone would not reliably do. The descriptor is
    // closed only after the join, so its number cannot be reused while the thread may still call
    // accept on it.
    ~BareLoop() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_;
    std::uint16_t port_;
    std::thread thread_;
};

// The service's listener on a port of its own, started as the Core starts it
// and ended in the Core's order.
class Service {
  public:
    // The logger and the listener socket belong to ProtocolHandler as a class and not to this
    // object, so only one Service should exist at a time.
    Service() {
        messenger = SmartPointer<LogMessenger>::make<DiscardingMessenger>();
        centre = SmartPointer<LoggerCentre>::make(1, messenger);
        ProtocolHandler::setLogger(SmartPointer<LoggerUnit>::make(centre, 3));
        // The configuration needs a port number before the listener exists. A short-lived socket
        // obtains a free one and is closed again so that the listener can bind it.
        const int probe = listenOn(0);
        port_ = portOf(probe);
        ::close(probe);
        config = SmartPointer<ConfReader>::make(centre);
        config->loadText(
            "protocol()=\"\"{ network()=\"\"{ client-port(NetworkPort)=" + std::to_string(port_) + "{} } }",
            "main.conf");
        cron = SmartPointer<Cron>::make(centre);
        // The table is filled once per process: with the job requests, as in the service.
        ClientProtocolHandler::setJobRequestHandlers(JobRequests::handlers());
        {
            // The handler lives only to the end of this block; what stays is the thread instance
            // returned by start().
            ClientProtocolHandler handler(cron, config, {});
            listener = handler.start();
        }
        // Without this wait the first pings could be refused, as start() may return before the
        // socket is there. The wait has no time limit.
        while (!ProtocolHandler::hasListenerSocket())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The listener thread is ended and its reference dropped before the socket it uses is closed;
    // networking as a whole goes last.
    ~Service() {
        listener->kill(true, 0xFFFFFFFF, 0);
        listener.reset();
        ProtocolHandler::closeListenerSocket();
        ClientProtocolHandler::terminate();
        ProtocolHandler::terminateNetworking();
    }
    // A copy would share the listener, and its destructor would shut everything down a second
    // time.
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    SmartPointer<LogMessenger> messenger;
    SmartPointer<LoggerCentre> centre;
    SmartPointer<ConfReader> config;
    SmartPointer<Cron> cron;
    SmartPointer<ThreadInstance> listener;
    std::uint16_t port_ = 0;
};

// One connect, ping, close; the time in microseconds, or -1 when it failed.
double pingOnce(std::uint16_t port) {
    // The clock starts before the socket is made and stops after it is closed, so the figure
    // covers the whole life of a connection on the client's side.
    const auto begin = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Each step runs only if those before it succeeded, so a failure skips straight to the close.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd, "PING_REQ_____", 13, MSG_NOSIGNAL) == 13;
    char answer[13];
    ok = ok && readExactly(fd, answer, sizeof answer) && std::string(answer, 13) == "PING_ACK_____";
    char rest;
    // Waiting for that close also makes the listener the side that closes first. TIME_WAIT then
    // falls to its end, and thousands of pings do not use up the client's local ports.
    ok = ok && ::recv(fd, &rest, 1, 0) == 0;  // the listener closes after its answer
    ::close(fd);
    const auto end = std::chrono::steady_clock::now();
    return ok ? std::chrono::duration<double, std::micro>(end - begin).count() : -1;
}

// Sorts the caller's samples in place. Failed pings are not among them and appear only as a count.
void report(benchmark::State& state, std::vector<double>& samples, int failures) {
    std::sort(samples.begin(), samples.end());
    // The index is rounded down: with 2000 samples p50 is element 999 (from 999.5) and p99 element
    // 1979 (from 1979.01). Without samples both are 0.
    auto at = [&samples](double q) {
        return samples.empty()
                   ? 0.0
                   : samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["pings"] = static_cast<double>(samples.size());
    state.counters["failed"] = failures;
}

// Arguments: 0 bare loop / 1 service, clients, debug level.
void BM_ConnectPingClose(benchmark::State& state) {
    const bool bare = state.range(0) == 0;
    const int clients = static_cast<int>(state.range(1));
    LoggerUnit::setGlobalDebugLevel(static_cast<int>(state.range(2)));
    // Only one of the two is created. It is set up before the timed loop and torn down when the
    // function returns, so neither is part of the measured time.
    std::unique_ptr<BareLoop> loop;
    std::unique_ptr<Service> listener;
    std::uint16_t port = 0;
    if (bare) {
        loop = std::make_unique<BareLoop>();
        port = loop->port();
    } else {
        listener = std::make_unique<Service>();
        port = listener->port();
    }
    std::vector<double> samples;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        // Samples are those of the last iteration while failures add up over all; with the single
        // iteration registered below, both cover the same pings.
        samples.clear();
        if (clients == 1) {
            for (int i = 0; i < kSingleRounds; ++i) {
                const double us = pingOnce(port);
                if (us < 0) {
                    ++failures;
                } else {
                    samples.push_back(us);
                }
            }
        } else {
            // One vector per client, so the threads store their samples without a lock. The outer
            // vector must not change size while they run.
            std::vector<std::vector<double>> each(static_cast<std::size_t>(clients));
            std::vector<std::thread> threads;
            for (int c = 0; c < clients; ++c) {
                // c is captured by value because the loop changes it while the threads are
                // running.
                threads.emplace_back([&, c] {
                    for (int i = 0; i < kRoundsPerClient; ++i) {
                        const double us = pingOnce(port);
                        if (us < 0) {
                            ++failures;
                        } else {
                            each[static_cast<std::size_t>(c)].push_back(us);
                        }
                    }
                });
            }
            // The samples may be merged only after the joins, when no thread writes to them any
            // more.
            for (std::thread& t : threads) t.join();
            for (const auto& e : each) samples.insert(samples.end(), e.begin(), e.end());
        }
    }
    report(state, samples, failures.load());
}

// The outcome of connect is not reported here; a connection that failed shows up in
// closedByListener or in the next send or recv.
int connectTo(std::uint16_t port, bool blocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Closed by the other end (or failed).
bool closedByListener(int fd) {
    char c;
    // Looks without waiting and without taking the byte. 0 is an orderly close; EAGAIN means open
    // with nothing to read.
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS);
}

// The second field of statm is the resident set in pages: 2560 pages of 4096 bytes give 10240 KB.
// It covers the whole process, this benchmark's own data included.
double residentKb() {
    std::ifstream statm("/proc/self/statm");
    double size = 0;
    double resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// One STATUS_CHECK_: the listener answers by closing. The time in
// microseconds, or -1.
double statusCheckOnce(std::uint16_t port) {
    const auto begin = std::chrono::steady_clock::now();
    const int fd = connectTo(port, true);
    bool ok = ::send(fd, "STATUS_CHECK_", 13, MSG_NOSIGNAL) == 13;
    char rest;
    // Success is the end of the stream with no byte before it; a byte or an error counts as
    // failure.
    ok = ok && ::recv(fd, &rest, 1, 0) == 0;
    ::close(fd);
    return ok ? std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() : -1;
}

void BM_Soak(benchmark::State& state) {
    // Both ends of each connection live in this process, so 1,000 idle and 200 trickling ones need
    // about 2,400 descriptors, more than a common soft limit of 1024.
    Platform::raiseDescriptorLimit();
    const char* env = std::getenv("VEXARO_SOAK_SECONDS");
    // Unset means 60; a value of 0, a negative one or text that is no number becomes 1, so at
    // least one ping is sent.
    const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 60;
    LoggerUnit::setGlobalDebugLevel(3);
    Service service;
    const std::uint16_t port = service.port();
    std::atomic<bool> done{false};
    double perWaitingKb = 0;
    double perWorkerKb = 0;

    // The idle ones: opened, and opened again once the listener gave up on them.
    const double before = residentKb();
    std::vector<int> idle;
    // Non-blocking, so opening them does not wait for each handshake; the loop below waits until
    // the listener counts them.
    for (int i = 0; i < 1000; ++i) idle.push_back(connectTo(port, false));
    while (Listener::waiting() < 1000 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read before the idler starts, so connections opened again do not blur the figure. Growth of
    // 2000 KB would give 2 KB for each.
    perWaitingKb = (residentKb() - before) / 1000.0;
    // From here to the join the vector belongs to this thread, which replaces descriptors in it.
    std::thread idler([&] {
        while (!done) {
            for (int& fd : idle) {
                if (closedByListener(fd)) {
                    ::close(fd);
                    fd = connectTo(port, false);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // The tricklers: a valid word, then a name that never ends.
    const double beforeWorkers = residentKb();
    // Only workers added from here on are charged with the memory growth measured below.
    const std::size_t workersBefore = Listener::workers();
    std::vector<int> trickle;
    for (int i = 0; i < 200; ++i) {
        trickle.push_back(connectTo(port, true));
        ::send(trickle.back(), "DIST_REP_REQ_", 13, MSG_NOSIGNAL);
    }
    // The wait ends at 124 additional workers although 200 connections were opened.
    while (Listener::workers() < workersBefore + 124 && !done)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Divides by the workers actually added, not by the connections: 3100 KB over 124 workers
    // would be 25 KB each.
    perWorkerKb = (residentKb() - beforeWorkers) / static_cast<double>(Listener::workers() - workersBefore);
    std::thread trickler([&] {
        while (!done) {
            for (int& fd : trickle) {
                if (closedByListener(fd)) {
                    ::close(fd);
                    fd = connectTo(port, true);
                    ::send(fd, "DIST_REP_REQ_", 13, MSG_NOSIGNAL);
                } else {
                    ::send(fd, "\0", 1, MSG_NOSIGNAL);
                }
            }
            // 50 steps of 100 ms make the 5 s between bytes; in short steps the thread notices
            // done within about 100 ms instead of holding up the join.
            for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    std::vector<double> samples;
    int failures = 0;
    double statusUs = -1;
    for (auto _ : state) {
        for (int i = 0; i < seconds; ++i) {
            // Set before the ping, so the ping's own time counts towards the second. It is
            // computed afresh each round, so a ping longer than a second delays the later ones and
            // is not made up for by a burst.
            const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            const double us = pingOnce(port);
            if (us < 0) {
                ++failures;
            } else {
                samples.push_back(us);
            }
            // Happens once, halfway: at i = 30 of 60, or at i = 0 when seconds is 1. It runs
            // between two pings, so its time is in no ping's sample.
            if (i == seconds / 2) statusUs = statusCheckOnce(port);
            std::this_thread::sleep_until(next);
        }
    }
    // The flag comes before the joins, and the joins before the closes, because both threads still
    // replace descriptors in these vectors until they end.
    done = true;
    idler.join();
    trickler.join();
    for (const int fd : idle) ::close(fd);
    for (const int fd : trickle) ::close(fd);
    report(state, samples, failures);
    state.counters["max_us"] = samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end());
    // Stays -1 when the status check failed.
    state.counters["status_us"] = statusUs;
    state.counters["kb_per_waiting"] = perWaitingKb;
    state.counters["kb_per_worker"] = perWorkerKb;
}

}  // namespace

// One iteration already lasts for the whole soak. Real time is used because the measuring thread
// mostly sleeps, so its CPU time would say little.
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare loop logs nothing, so it runs at one debug level only; its rows serve as the floor for
// both service rows with the same number of clients.
BENCHMARK(BM_ConnectPingClose)
    ->ArgNames({"service", "clients", "debug"})
    ->Args({0, 1, 3})
    ->Args({1, 1, 3})
    ->Args({1, 1, 5})
    ->Args({0, 100, 3})
    ->Args({1, 100, 3})
    ->Args({1, 100, 5})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
