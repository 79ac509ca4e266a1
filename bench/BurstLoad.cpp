// One burst against a listener on 127.0.0.1, for bench/burst-floor.sh: for
// SECONDS, IDLE silent connections (opened again as the listener closes
// them), TRICKLE that send DIST_REP_REQ_ and then one byte every 5 s,
// connect-close churn from CHURN threads, and PINGS pings a second. Prints one
// line: connects of the churn, pings answered and failed. Loopback only, and it
// ends by itself after SECONDS.
//
//   bench_BurstLoad PORT [SECONDS=20 IDLE=200 TRICKLE=100 CHURN=2 PINGS=50]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The caller owns the returned descriptor; on -1 nothing is left open. With blocking false the
// handshake may still be under way on return, so a refused connection shows only later, through
// closedByPeer.
int connectTo(std::uint16_t port, bool blocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // EINPROGRESS is the normal result of a non-blocking connect, so it must not count as a
    // failure.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closed by the listener (or failed).
bool closedByPeer(int fd) {
    // A slot without a connection counts as closed, so vectors filled with -1 get their first
    // connections by the same path as later reopenings.
    if (fd < 0) return true;
    char c;
    // MSG_PEEK leaves a pending byte in the queue, and MSG_DONTWAIT keeps the check from stalling
    // on the blocking trickle sockets.
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS);
}

bool pingOnce(std::uint16_t port) {
    const int fd = connectTo(port, true);
    if (fd < 0) return false;
    // The limit holds for each recv, not for the whole exchange. A recv that times out returns -1
    // and the ping counts as failed.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool ok = ::send(fd, "PING_REQ_____", 13, MSG_NOSIGNAL) == 13;
    char answer[13];
    std::size_t got = 0;
    // TCP may deliver the answer in pieces: with 5 and then 8 bytes, got goes 0, 5, 13 and the
    // loop ends.
    while (ok && got < sizeof answer) {
        const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
        ok = n > 0;
        if (ok) got += static_cast<std::size_t>(n);
    }
    ok = ok && std::memcmp(answer, "PING_ACK_____", 13) == 0;
    ::close(fd);
    return ok;
}

// The fallback stands in only for an argument that is absent; text that is no number gives 0.
int arg(int argc, char** argv, int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_BurstLoad PORT [SECONDS IDLE TRICKLE CHURN PINGS]\n");
        return 64;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int seconds = arg(argc, argv, 2, 20);
    const int idleCount = arg(argc, argv, 3, 200);
    const int trickleCount = arg(argc, argv, 4, 100);
    const int churnThreads = arg(argc, argv, 5, 2);
    // At least 1, because the period below is divided by it.
    const int pingsPerSecond = std::max(1, arg(argc, argv, 6, 50));
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    std::atomic<bool> done{false};
    std::atomic<long> churned{0};

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        std::vector<int> idle(static_cast<std::size_t>(idleCount), -1);
        std::vector<int> trickle(static_cast<std::size_t>(trickleCount), -1);
        // A byte is due on the first pass, but each slot is still -1 then and takes the connect
        // branch, so the first single bytes follow about 5 s later.
        Clock::time_point nextByte = Clock::now();
        while (!done) {
            for (int& fd : idle) {
                if (closedByPeer(fd)) {
                    if (fd >= 0) ::close(fd);
                    fd = connectTo(port, false);
                }
            }
            const bool byteDue = Clock::now() >= nextByte;
            for (int& fd : trickle) {
                if (closedByPeer(fd)) {
                    if (fd >= 0) ::close(fd);
                    fd = connectTo(port, true);
                    // MSG_NOSIGNAL matters here: without it, a send to a connection the peer has
                    // closed could raise SIGPIPE and end the program.
                    if (fd >= 0) ::send(fd, "DIST_REP_REQ_", 13, MSG_NOSIGNAL);
                } else if (byteDue) {
                    ::send(fd, "a", 1, MSG_NOSIGNAL);
                }
            }
            if (byteDue) nextByte = Clock::now() + std::chrono::seconds(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (const int fd : idle) if (fd >= 0) ::close(fd);
        for (const int fd : trickle) if (fd >= 0) ::close(fd);
    });
    for (int t = 0; t < churnThreads; ++t) {
        threads.emplace_back([&] {
            long n = 0;
            while (!done) {
                const int fd = connectTo(port, true);
                if (fd >= 0) {
                    ::close(fd);
                    ++n;
                }
            }
            churned += n;
        });
    }
    int answered = 0;
    int failed = 0;
    // At 50 pings a second this is 1000000 / 50 = 20000 microseconds.
    const auto period = std::chrono::microseconds(1000000 / pingsPerSecond);
    // The schedule advances by the period however long a ping took. After a ping of 100 ms at a 20
    // ms period, the next ones run back to back until they have caught up.
    for (Clock::time_point next = Clock::now(); next < end; next += period) {
        std::this_thread::sleep_until(next);
        (pingOnce(port) ? answered : failed) += 1;
    }
    // The threads look only at this flag, so it must be set before the joins; churned is complete
    // only after them.
    done = true;
    for (std::thread& t : threads) t.join();
    std::printf("churn %ld connects, pings %d answered %d failed\n", churned.load(), answered, failed);
    return 0;
}
