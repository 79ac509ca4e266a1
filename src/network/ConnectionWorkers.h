#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "network/SocketHandle.h"
#include "platform/FreedMemory.h"
#include "platform/Thread.h"

namespace Vexaro {

// The threads that serve accepted connections: a pool of workers started on
// demand up to a cap and fed through a queue, and one reserved worker for
// the quick requests (ping, status check), so that those are answered while
// every pool worker serves a slow peer. Idle workers wait on their message
// queue without a time-out; workers above the first few end after a minute
// without work, and once they all have, the memory they freed goes back to
// the system. Starting a worker is the only thread start, and happens only
// when no worker is idle. A worker is started with all it needs or not at
// all (the connection then waits for the next submit to start one).
//
// Each worker shares the pool's state, so a worker that outlives terminate
// keeps what it uses. Workers are threads of the thread layer: a termination
// request ends them at their next wait.
class ConnectionWorkers {
  public:
    static constexpr std::uint32_t KEPT_WORKERS = 4;
    static constexpr std::int64_t IDLE_END_MS = 60 * 1000;
    // How long the pool shrinking back waits for a worker already on its way out.
    static constexpr std::int64_t LEAVING_WAIT_MS = 1000;

    // One accepted connection on its way to a worker.
    struct Connection {
        std::unique_ptr<SocketHandle> socket;
        std::uint32_t number = 0;
        // Accept order and time: the longest waiting is the lowest order.
        std::uint64_t order = 0;
        std::int64_t acceptedAt = 0;
        // A ping or status check, for the reserved worker.
        bool quick = false;
    };
    // Serves one connection to its end; called on a worker.
    using Serve = std::function<void(Connection&)>;
    // Called on a worker after each connection ended.
    using Ended = std::function<void()>;

    // shrunk: called on the last worker above the kept ones as it ends after
    // its quiet spell (idleEndMs), to give back what the pool's threads freed.
    ConnectionWorkers(std::uint32_t cap, Serve serve, Ended ended,
                      Ended shrunk = Platform::releaseFreedMemory, std::int64_t idleEndMs = IDLE_END_MS);
    ~ConnectionWorkers();
    ConnectionWorkers(const ConnectionWorkers&) = delete;
    ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

    // Starts the reserved worker and the kept ones; false when none started.
    bool start();
    // Queues a connection, a quick one for the reserved worker. False (the
    // connection is given back) after terminate.
    bool submit(std::unique_ptr<Connection>& connection);
    // Connections queued now, for the pool and for the reserved worker.
    std::size_t queued() const;
    // Takes the longest waiting connection out of the pool's queue when it
    // came before `before` (accept order); never one for the reserved worker.
    std::unique_ptr<Connection> takeOldest(std::uint64_t before);

    // Asks every worker to end, closes the connections still queued, and
    // waits for the workers together up to waitMs. True when all ended.
    bool terminate(std::int64_t waitMs);

    // Workers alive now, the reserved one included.
    std::size_t workers() const;
    // Connections being served now.
    std::size_t busy() const;
    // Workers waiting for work now, the reserved one included.
    std::size_t idleWorkers() const;
    // Workers that could not be started (no thread, or not all of its
    // descriptors) since the pool was made.
    std::size_t failedStarts() const;

  private:
    struct Worker;
    struct State;
    static std::uint32_t run(const std::shared_ptr<State>& state, Worker* self);
    // Under the state's lock.
    bool startWorker(bool quick);
    // On the last worker above the kept ones as it ends: lets the others go.
    static void shrinkBack(State& state, Worker* self);

    std::shared_ptr<State> state;
};

}  // namespace Vexaro
