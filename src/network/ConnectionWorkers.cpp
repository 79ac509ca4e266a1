#include "network/ConnectionWorkers.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/ThreadMessages.h"
#include "platform/ThreadWait.h"

namespace Vexaro {

namespace {

// "There is work": posted to an idle worker.
constexpr std::uint32_t WM_WORK = Platform::WM_USER + 1;

}  // namespace

struct ConnectionWorkers::Worker {
    Platform::Thread thread;
    Platform::ThreadId id = 0;
    bool quick = false;
    bool idle = false;
    bool busy = false;
    bool gone = false;
};

struct ConnectionWorkers::State {
    State(std::uint32_t c, Serve s, Ended e, Ended sh, std::int64_t idle)
        : cap(c), serve(std::move(s)), ended(std::move(e)), shrunk(std::move(sh)), idleEndMs(idle) {}

    const std::uint32_t cap;
    const Serve serve;
    const Ended ended;
    const Ended shrunk;
    const std::int64_t idleEndMs;

    mutable std::mutex mutex;
    std::deque<std::unique_ptr<Connection>> queue;
    std::deque<std::unique_ptr<Connection>> quickQueue;
    std::list<std::unique_ptr<Worker>> workers;
    // Idle pool workers, the last one idle at the back (the warmest first).
    std::vector<Worker*> idle;
    std::size_t poolWorkers = 0;
    std::size_t busyCount = 0;
    std::size_t failedStarts = 0;
    bool ending = false;

    void leaveIdle(Worker* w) {
        if (!w->idle) return;
        w->idle = false;
        idle.erase(std::remove(idle.begin(), idle.end(), w), idle.end());
    }
};

ConnectionWorkers::ConnectionWorkers(std::uint32_t cap, Serve serve, Ended ended, Ended shrunk,
                                     std::int64_t idleEndMs)
    : state(std::make_shared<State>(cap, std::move(serve), std::move(ended), std::move(shrunk), idleEndMs)) {}

// Workers left running (never terminated) keep the state and end with the
// process: a destructor run at exit must not touch the thread layer.
ConnectionWorkers::~ConnectionWorkers() = default;

bool ConnectionWorkers::startWorker(bool quick) {
    auto worker = std::make_unique<Worker>();
    worker->quick = quick;
    Worker* self = worker.get();
    const std::shared_ptr<State> shared = state;
    // Made whole or not at all: a worker without its message descriptor would
    // take work and never hear of it. The next submit tries again.
    if (worker->thread.startWaitingForMessages([shared, self] { return run(shared, self); }) != 0) {
        ++state->failedStarts;
        return false;
    }
    worker->id = worker->thread.id();
    if (!quick) ++state->poolWorkers;
    state->workers.push_back(std::move(worker));
    return true;
}

bool ConnectionWorkers::start() {
    std::lock_guard<std::mutex> guard(state->mutex);
    bool any = startWorker(true);
    for (std::uint32_t i = 0; i < KEPT_WORKERS && i < state->cap; ++i) any = startWorker(false) || any;
    return any;
}

bool ConnectionWorkers::submit(std::unique_ptr<Connection>& connection) {
    const bool quick = connection->quick;
    std::list<std::unique_ptr<Worker>> reaped;
    std::lock_guard<std::mutex> guard(state->mutex);
    if (state->ending) return false;
    // Workers that ended after a quiet minute leave their handles here.
    for (auto it = state->workers.begin(); it != state->workers.end();) {
        if ((*it)->gone && (*it)->thread.ended()) {
            reaped.splice(reaped.end(), state->workers, it++);
        } else {
            ++it;
        }
    }
    if (quick) {
        state->quickQueue.push_back(std::move(connection));
        for (const auto& w : state->workers) {
            if (w->quick && !w->gone) {
                if (w->idle) {
                    w->idle = false;
                    Platform::postThreadMessage(w->id, WM_WORK);
                }
                return true;
            }
        }
        startWorker(true);
        return true;
    }
    state->queue.push_back(std::move(connection));
    if (!state->idle.empty()) {
        Worker* w = state->idle.back();
        state->idle.pop_back();
        w->idle = false;
        Platform::postThreadMessage(w->id, WM_WORK);
    } else if (state->poolWorkers < state->cap) {
        startWorker(false);
    }
    // At the cap the connection waits for the next worker to finish.
    return true;
}

std::size_t ConnectionWorkers::queued() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->queue.size() + state->quickQueue.size();
}

std::unique_ptr<ConnectionWorkers::Connection> ConnectionWorkers::takeOldest(std::uint64_t before) {
    std::lock_guard<std::mutex> guard(state->mutex);
    auto& queue = state->queue;
    // Queued as first words completed, not as peers were accepted.
    const auto oldest = std::min_element(queue.begin(), queue.end(),
                                         [](const auto& a, const auto& b) { return a->order < b->order; });
    if (oldest == queue.end() || (*oldest)->order >= before) return nullptr;
    std::unique_ptr<Connection> taken = std::move(*oldest);
    queue.erase(oldest);
    return taken;
}

std::uint32_t ConnectionWorkers::run(const std::shared_ptr<State>& state, Worker* self) {
    // Whatever ends the thread (a termination request included) leaves the books right.
    struct Leave {
        State& s;
        Worker* w;
        ~Leave() {
            std::lock_guard<std::mutex> guard(s.mutex);
            s.leaveIdle(w);
            if (w->busy) --s.busyCount;
            w->busy = false;
            if (!w->gone && !w->quick) --s.poolWorkers;
            w->gone = true;
        }
    } leave{*state, self};
    const int messages = Platform::messageDescriptor();
    // Made with the thread; should it be missing, end (marked gone) rather
    // than wait where no work can reach.
    if (messages < 0) return 0;
    for (;;) {
        std::unique_ptr<Connection> connection;
        bool mayEnd = false;
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            if (state->ending) return 0;
            auto& queue = self->quick ? state->quickQueue : state->queue;
            if (!queue.empty()) {
                connection = std::move(queue.front());
                queue.pop_front();
                state->leaveIdle(self);
                self->busy = true;
                ++state->busyCount;
            } else if (!self->idle) {
                self->idle = true;
                if (!self->quick) state->idle.push_back(self);
            }
            mayEnd = !self->quick && state->poolWorkers > KEPT_WORKERS;
        }
        if (connection) {
            // Counted as ended however the serving ends (a termination request too).
            struct Done {
                State& s;
                Worker* w;
                std::unique_ptr<Connection>& c;
                ~Done() {
                    c.reset();
                    {
                        std::lock_guard<std::mutex> guard(s.mutex);
                        if (w->busy) --s.busyCount;
                        w->busy = false;
                    }
                    if (s.ended) s.ended();
                }
            } done{*state, self, connection};
            state->serve(*connection);
            continue;
        }
        const bool woke = Platform::waitReadable(messages, mayEnd ? state->idleEndMs : -1);
        while (const auto m = Platform::peekThreadMessage(Platform::PeekMode::Remove)) {
            if (m->message == Platform::WM_DESTROY) return 0;
        }
        if (!woke) {
            bool quiet = false;
            bool last = false;
            {
                std::lock_guard<std::mutex> guard(state->mutex);
                if (self->idle && state->queue.empty() && state->poolWorkers > KEPT_WORKERS) {
                    state->leaveIdle(self);
                    --state->poolWorkers;
                    self->gone = true;
                    quiet = true;
                    last = state->poolWorkers == KEPT_WORKERS;
                }
            }
            if (quiet) {
                if (last) shrinkBack(*state, self);
                return 0;
            }
        }
    }
}

void ConnectionWorkers::shrinkBack(State& state, Worker* self) {
    // The others above the kept ones have ended or are on their way out. Their
    // handles go now, not at the next connection: an unjoined thread keeps its
    // stack and descriptors. Taken out under the lock, so nobody else reaps them.
    std::list<std::unique_ptr<Worker>> leaving;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.ending) return;
        for (auto it = state.workers.begin(); it != state.workers.end();) {
            if ((*it)->gone && it->get() != self) {
                leaving.splice(leaving.end(), state.workers, it++);
            } else {
                ++it;
            }
        }
    }
    std::list<std::unique_ptr<Worker>> stillLeaving;
    for (auto it = leaving.begin(); it != leaving.end();) {
        if ((*it)->thread.waitEndedQuietly(LEAVING_WAIT_MS)) {
            ++it;
        } else {
            stillLeaving.splice(stillLeaving.end(), leaving, it++);
        }
    }
    leaving.clear();
    if (!stillLeaving.empty()) {
        // Reaped at a later connection, once ended.
        std::lock_guard<std::mutex> guard(state.mutex);
        state.workers.splice(state.workers.end(), stillLeaving);
    }
    if (state.shrunk) state.shrunk();
}

bool ConnectionWorkers::terminate(std::int64_t waitMs) {
    std::deque<std::unique_ptr<Connection>> dropped;
    std::vector<Worker*> running;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->ending = true;
        dropped.swap(state->queue);
        for (auto& c : state->quickQueue) dropped.push_back(std::move(c));
        state->quickQueue.clear();
        for (const auto& w : state->workers) running.push_back(w.get());
    }
    for (std::unique_ptr<Connection>& c : dropped) {
        c.reset();
        if (state->ended) state->ended();
    }
    // Every worker is asked first (a blocked receive wakes at once), then all
    // are waited for against one deadline.
    for (Worker* w : running) w->thread.requestTermination(0);
    bool all = true;
    {
        Platform::DeferTermination defer;
        // Threads end in real time, whatever clock the rest uses.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (Worker* w : running) {
            const std::int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count();
            all = w->thread.waitEndedQuietly(left > 0 ? left : 0) && all;
        }
    }
    // The ended ones' handles go now: each keeps its thread's descriptors.
    std::list<std::unique_ptr<Worker>> ended;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        for (auto it = state->workers.begin(); it != state->workers.end();) {
            if ((*it)->thread.ended()) {
                ended.splice(ended.end(), state->workers, it++);
            } else {
                ++it;
            }
        }
    }
    return all;
}

std::size_t ConnectionWorkers::workers() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    std::size_t n = 0;
    for (const auto& w : state->workers) n += w->gone ? 0 : 1;
    return n;
}

std::size_t ConnectionWorkers::idleWorkers() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    std::size_t n = 0;
    for (const auto& w : state->workers) n += w->idle && !w->gone ? 1 : 0;
    return n;
}

std::size_t ConnectionWorkers::failedStarts() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->failedStarts;
}

std::size_t ConnectionWorkers::busy() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->busyCount;
}

}  // namespace Vexaro
