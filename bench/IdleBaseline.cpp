// The idle service's yardstick: a bare program whose threads wake as often as
// the idle service's do (one every 500 ms, two every 1000 ms) and do nothing
// else. bench/idle-cost.sh measures the two side by side.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

void wakeEvery(int ms) {
    while (!stopping.load()) ::poll(nullptr, 0, ms);
}

}  // namespace

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::vector<std::thread> threads;
    for (const int ms : {500, 1000, 1000}) threads.emplace_back(wakeEvery, ms);
    int sig = 0;
    sigwait(&set, &sig);
    stopping = true;
    for (auto& t : threads) t.join();
    return 0;
}
