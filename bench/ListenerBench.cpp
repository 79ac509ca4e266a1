// Connect, ping, close against the listener, one client at a time and 100 at
// once, at debug levels 3 and 5; beside it the same exchange against a bare
// accept-and-answer loop in this process (the kernel's and the client's share).
// Latencies are reported as the counters p50_us and p99_us.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "logger/LogMessenger.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "network/ClientProtocolHandler.h"
#include "network/ProtocolHandler.h"

namespace {

using namespace Vexaro;

constexpr int kSingleRounds = 2000;
constexpr int kClients = 100;
constexpr int kRoundsPerClient = 40;

class DiscardingMessenger final : public LogMessenger {
  public:
    bool send(const std::string&) override { return true; }
};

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
    BareLoop() : fd_(listenOn(0)), port_(portOf(fd_)) {
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                char word[13];
                if (readExactly(c, word, sizeof word)) ::send(c, "PING_ACK_____", 13, MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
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
    Service() {
        messenger = SmartPointer<LogMessenger>::make<DiscardingMessenger>();
        centre = SmartPointer<LoggerCentre>::make(1, messenger);
        ProtocolHandler::setLogger(SmartPointer<LoggerUnit>::make(centre, 3));
        const int probe = listenOn(0);
        port_ = portOf(probe);
        ::close(probe);
        config = SmartPointer<ConfReader>::make(centre);
        config->loadText(
            "protocol()=\"\"{ network()=\"\"{ client-port(NetworkPort)=" + std::to_string(port_) + "{} } }",
            "main.conf");
        cron = SmartPointer<Cron>::make(centre);
        {
            ClientProtocolHandler handler(cron, config, {});
            listener = handler.start();
        }
        while (!ProtocolHandler::hasListenerSocket())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Service() {
        listener->kill(true, 0xFFFFFFFF, 0);
        listener.reset();
        ProtocolHandler::closeListenerSocket();
        ClientProtocolHandler::terminate();
        ProtocolHandler::terminateNetworking();
    }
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
    const auto begin = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd, "PING_REQ_____", 13, MSG_NOSIGNAL) == 13;
    char answer[13];
    ok = ok && readExactly(fd, answer, sizeof answer) && std::string(answer, 13) == "PING_ACK_____";
    char rest;
    ok = ok && ::recv(fd, &rest, 1, 0) == 0;  // the listener closes after its answer
    ::close(fd);
    const auto end = std::chrono::steady_clock::now();
    return ok ? std::chrono::duration<double, std::micro>(end - begin).count() : -1;
}

void report(benchmark::State& state, std::vector<double>& samples, int failures) {
    std::sort(samples.begin(), samples.end());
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
            std::vector<std::vector<double>> each(static_cast<std::size_t>(clients));
            std::vector<std::thread> threads;
            for (int c = 0; c < clients; ++c) {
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
            for (std::thread& t : threads) t.join();
            for (const auto& e : each) samples.insert(samples.end(), e.begin(), e.end());
        }
    }
    report(state, samples, failures.load());
}

}  // namespace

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
