#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "common/SmartPointer.h"
#include "network/ConnectionWorkers.h"
#include "network/SocketHandle.h"
#include "network/TrustedPeers.h"
#include "platform/Poller.h"

namespace Vexaro {

// The listener: the accept loop, the wait for each connection's first word,
// the connection workers and the trusted set.
//
// One thread accepts and, in the same readiness set, waits for the first
// request word of every accepted connection; a connection costs a worker
// only once its whole first word is there. Ping and status check go to the
// reserved quick worker, every other word to the pool. Nothing on this
// thread blocks: no name lookup (the trusted set refreshes on a thread of its
// own), no thread start while a worker is idle, no copy of the request table.
// A termination request or WM_DESTROY ends its wait at once.
//
// Each accepted connection waits at most the smaller of the idle time-out and
// 10 s for its whole first word. The connections waiting for it and those
// queued for a worker are together at most a cap: at that cap the one of them
// accepted first is closed, never a ping or a status check. That cap and the
// number of workers (each holds its connection, its thread's descriptors and,
// receiving a file, the safe write's files) together stay within the soft
// descriptor limit, with room left for the rest of the service (boundFor).
class Listener {
  public:
    static constexpr std::int64_t FIRST_WORD_LIMIT_MS = 10 * 1000;
    static constexpr std::size_t MAX_WAITING = 1024;
    static constexpr std::int64_t TERMINATE_WAIT_MS = 5000;
    // Descriptors left to the rest of the service (at most half the limit).
    static constexpr std::uint64_t RESERVED_DESCRIPTORS = 128;
    // What a pool worker may hold besides its connection and its thread's
    // descriptors: receiving a distributed file (Protocol::receiveFile), the
    // safe write's lock file, the file it replaces (held open under the lock)
    // and the copy it writes. Its other steps hold fewer at a time: the
    // placement's rename (a directory to sync) or copy across file systems
    // (two ends), a name lookup at debug level 4 and above. The log files are
    // shared; what one conversation at a time holds (a pull's connection to
    // the server, under the server conversation lock) and the lock keeper's
    // renewals come from the reserve.
    static constexpr std::uint64_t WORKER_FILE_DESCRIPTORS = 3;

    // The connections waiting or queued, and the pool's workers (the quick
    // worker not counted), that the listener may hold.
    struct Bound {
        std::size_t waiting = 0;
        std::uint32_t workers = 0;
    };
    // Within a soft descriptor limit: at least one of each, and at most
    // MAX_WAITING and ProtocolHandler::MAX_CONNECTIONS.
    static Bound boundFor(std::uint64_t descriptorLimit);
    // The bound of the running listener (what tests set included).
    static Bound bound();

    // What tests may set; zero or negative values take the defaults.
    struct Limits {
        std::int64_t firstWordMs = -1;
        std::size_t waitingCap = 0;
        std::uint32_t workerCap = 0;
        std::int64_t terminateWaitMs = -1;
    };
    static void setLimits(const Limits& limits);

    // The listener thread's body after its cell was read.
    static std::uint32_t run(bool portConfigured, std::uint16_t port);

    // Shuts the listening socket down and closes it, whoever holds its
    // handle, and hands no more connections to workers. No log line.
    static void stopAccepting();
    // Closes the waiting connections, ends the workers (waiting for them up
    // to TERMINATE_WAIT_MS in all) and writes one erased line per ended
    // connection not reported yet. False when a worker is still running: it
    // keeps what it uses, and so must the caller.
    static bool terminate();

    // Connections accepted and not yet ended, and the most there were since
    // the listener last started.
    static std::uint32_t live() { return liveCount.load(); }
    static std::uint32_t peak() { return peakCount.load(); }
    // Connections waiting for their first word now, queued for a worker now
    // (quick ones too); workers alive now.
    static std::size_t waiting();
    static std::size_t queued();
    static std::size_t workers();
    // Worker starts that failed since the listener started.
    static std::size_t failedWorkerStarts();

    // Made by run once the socket listens.
    Listener(SmartPointer<SocketHandle> listening, Bound caps);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

  private:
    struct Waiting {
        std::unique_ptr<SocketHandle> socket;
        std::uint32_t number = 0;
        std::int64_t acceptedAt = 0;
        std::int64_t deadline = 0;
        std::int64_t limitMs = 0;
    };

    static std::shared_ptr<Listener> current();
    static void connectionEnded();
    static void serve(ConnectionWorkers::Connection& connection);

    std::uint32_t loop();
    // False when the listener must end (a broken listening socket).
    bool acceptReady();
    void firstWordReady(std::uint64_t key);
    void expire(std::int64_t now);
    // Closes the longest held connection while there is no room for one more;
    // false when nothing may be closed to make room.
    bool makeRoom(std::int64_t now);
    // Closes a connection whose word did not come (or the oldest at the cap).
    void closeConnection(SocketHandle& socket, std::uint32_t number, std::int64_t waitedMs);
    void prepareClient();
    void stopWaiting();
    std::size_t waitingCap() const;
    std::int64_t firstWordLimit(SocketHandle& socket) const;

    SmartPointer<SocketHandle> listening;
    const Bound caps;
    Platform::Poller poller;
    ConnectionWorkers pool;
    TrustedPeers trusted;
    std::unique_ptr<SocketHandle> nextClient;

    // Written by the listener thread; terminate empties it after the thread ended.
    mutable std::mutex mutex;
    bool stopped = false;
    bool closed = false;
    std::map<std::uint64_t, Waiting> waitingByKey;  // accept order: the oldest first
    std::set<std::pair<std::int64_t, std::uint64_t>> deadlines;
    std::uint64_t nextKey = 1;

    static inline std::mutex currentMutex;
    static inline std::shared_ptr<Listener> currentListener;
    static inline std::mutex limitsMutex;
    static Limits limits;
    static inline std::atomic<std::uint32_t> liveCount{0};
    static inline std::atomic<std::uint32_t> peakCount{0};
    static inline std::atomic<std::uint32_t> pendingErased{0};
};

}  // namespace Vexaro
