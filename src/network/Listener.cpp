/*
 * Accepts client connections on one thread, holds them until their first word arrives and then
 * hands them to a pool of workers. run() prepares the socket, publishes the Listener as the
 * current one and stays in loop(), which polls the listening socket together with the waiting
 * connections. Those sit in waitingByKey, oldest first, with deadlines as a second index by time;
 * changes to both are made under mutex. liveCount rises at the accept and has to fall once per
 * counted connection. Other threads stop it through stopAccepting(), which frees the port, and
 * terminate(), which ends what is left.
 */
#include "network/Listener.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/FileUtils.h"
#include "common/Timer.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "network/SocketOps.h"
#include "platform/ProcessLimits.h"
#include "platform/SocketError.h"
#include "platform/Thread.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadTerminated.h"
#include "platform/ThreadWait.h"

namespace Vexaro {

namespace {

constexpr int MSG_ACCEPT_FAILED = 1;
constexpr int MSG_LISTENER_SOCKET = 8;
constexpr int MSG_BIND_FAILED = 19;
constexpr int MSG_NO_CLIENT_PORT = 92;
constexpr int MSG_LISTEN_FAILED = 43;
constexpr int MSG_NO_THREAD_OBJECT = 53;
constexpr int MSG_LISTENER_UNKNOWN_ERROR = 81;
constexpr int MSG_LISTENER_ENDED = 82;
constexpr int MSG_UNTRUSTED_PEER = 90;
constexpr int MSG_UNTRUSTED_HELD_BACK = 93;
constexpr int MSG_PICKED_PORT = 97;

// Returned on WM_DESTROY as well as after a failed set-up, so it does not tell the two apart; the
// listener phase shows whether the thread got as far as listening.
constexpr std::uint32_t LISTENER_EXIT_CODE = 0xFFFFFFFF;
// The poller key of the listening socket. loop() tells it from a connection by this value alone,
// so nextKey must not hand it out.
constexpr std::uint64_t LISTENING_KEY = 0;
// Accepts taken in one round before the waiting connections get a look.
constexpr int ACCEPTS_PER_ROUND = 64;
// The listening socket's host in its lines: it listens on every address.
constexpr const char* ANY_ADDRESS = "0.0.0.0";

std::string fileName() { return FileUtils::baseName(__FILE__); }

// Deadlines of sockets live in real time, whatever clock the rest uses.
std::int64_t realMillis() {
    // A steady clock, so that setting the system time neither expires a waiting connection early
    // nor keeps it longer.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Compares raw bytes without a terminator, so word must hold TYPE_LENGTH of them; firstWordReady()
// checks that count first.
bool isQuickWord(const char* word) {
    return std::memcmp(word, "PING_REQ_____", Protocol::TYPE_LENGTH) == 0 ||
           std::memcmp(word, ProtocolHandler::STATUS_CHECK, Protocol::TYPE_LENGTH) == 0;
}

// Until WM_DESTROY (or a termination request), as the listening loop ends: a
// stop then needs no kill.
void waitForStop() {
    // Without a descriptor to poll, a WM_DESTROY cannot be waited for here, and only a termination
    // request ends the wait.
    const int messages = Platform::messageDescriptor();
    if (messages < 0) {
        Platform::waitForTermination();
        return;
    }
    for (;;) {
        Platform::waitReadable(messages, -1);
        // Takes messages out until none is left; those other than WM_DESTROY are dropped.
        while (const auto m = Platform::peekThreadMessage(Platform::PeekMode::Remove)) {
            if (m->message == Platform::WM_DESTROY) return;
        }
    }
}

void logClosing(std::uint32_t n, const std::string& host, std::int64_t waitedMs) {
    ProtocolLog::debug(2, "handleConnection%i: No request from host \"%s\" within %i ms; closing.",
                       ParamStream::create() << n << host << static_cast<int>(waitedMs));
}

}  // namespace

// Overrides for the derived bounds, guarded by limitsMutex. waitingCap and workerCap count when
// above 0, firstWordMs and terminateWaitMs from 0 on, so that 0 is a real limit for these two.
Listener::Limits Listener::limits;

// A running listener picks up a new waitingCap, firstWordMs and terminateWaitMs at their next use,
// but workerCap is read once in run() and so applies to the next listener.
void Listener::setLimits(const Limits& newLimits) {
    std::lock_guard<std::mutex> guard(limitsMutex);
    limits = newLimits;
}

// serve and connectionEnded work without a Listener: the counters they touch are static and
// outlive any single one.
Listener::Listener(SmartPointer<SocketHandle> socket, Bound bound)
    : listening(std::move(socket)), caps(bound), pool(bound.workers, serve, connectionEnded) {}

// Splits the process's descriptors between waiting connections and workers. With a limit of 1024
// the reserve is at most 512, so the budget is at least 512 and half of it at least 256; waiting
// then becomes 1024 / 4 = 256, unless MAX_WAITING is lower. The workers share what remains.
Listener::Bound Listener::boundFor(std::uint64_t descriptorLimit) {
    // The quick worker holds its connection and its thread's descriptors; a
    // pool worker may also be receiving a file (WORKER_FILE_DESCRIPTORS). A
    // newcomer accepted before the oldest waiting one is closed to make room
    // for it counts too.
    constexpr std::uint64_t quickWorker = 1 + Platform::kMessageThreadDescriptors;
    constexpr std::uint64_t poolWorker = quickWorker + WORKER_FILE_DESCRIPTORS;
    // Never more than half of the limit, so a small limit still leaves a budget and the unsigned
    // subtraction below cannot wrap.
    const std::uint64_t reserved = std::min(RESERVED_DESCRIPTORS, descriptorLimit / 2);
    const std::uint64_t budget = descriptorLimit - reserved;
    Bound b;
    b.waiting = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(std::min(descriptorLimit / 4, budget / 2), 1, MAX_WAITING));
    const std::uint64_t held = b.waiting + 1 + quickWorker;
    // The comparison keeps the unsigned subtraction from wrapping. When nothing is left the result
    // is 0, which the clamp raises to one worker.
    const std::uint64_t workers = budget > held ? (budget - held) / poolWorker : 0;
    b.workers = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(workers, 1, ProtocolHandler::MAX_CONNECTIONS));
    return b;
}

// The waiting cap is read afresh, override included, while the worker count is the one fixed when
// the listener started. Without a listener a default Bound comes back.
Listener::Bound Listener::bound() {
    const std::shared_ptr<Listener> l = current();
    if (!l) return {};
    return {l->waitingCap(), l->caps.workers};
}

std::size_t Listener::failedWorkerStarts() {
    const std::shared_ptr<Listener> l = current();
    return l ? l->pool.failedStarts() : 0;
}

Listener::~Listener() = default;

// Hands out shared ownership, so a caller can go on using the Listener after the lock is released,
// even if run() puts a new one in its place.
std::shared_ptr<Listener> Listener::current() {
    std::lock_guard<std::mutex> guard(currentMutex);
    return currentListener;
}

// Counts the connections still held for their first word; one that has been handed to the pool no
// longer appears here.
std::size_t Listener::waiting() {
    const std::shared_ptr<Listener> l = current();
    if (!l) return 0;
    std::lock_guard<std::mutex> guard(l->mutex);
    return l->waitingByKey.size();
}

std::size_t Listener::queued() {
    const std::shared_ptr<Listener> l = current();
    return l ? l->pool.queued() : 0;
}

std::size_t Listener::workers() {
    const std::shared_ptr<Listener> l = current();
    return l ? l->pool.workers() : 0;
}

// Has to run once for a connection counted in liveCount, on whichever thread ends it. It touches
// nothing but two atomics; prepareClient() or terminate() writes the log line later from
// pendingErased.
void Listener::connectionEnded() {
    liveCount.fetch_sub(1);
    pendingErased.fetch_add(1);
}

void Listener::serve(ConnectionWorkers::Connection& connection) {
    // A name server that does not answer must never hold up a ping or the status check.
    ProtocolHandler::serveAccepted(*connection.socket, connection.number, !connection.quick);
}

std::size_t Listener::waitingCap() const {
    std::size_t cap = 0;
    {
        std::lock_guard<std::mutex> guard(limitsMutex);
        cap = limits.waitingCap;
    }
    return cap > 0 ? cap : caps.waiting;
}

// The override wins. Otherwise the socket's idle timeout can shorten the wait but not lengthen it,
// and a negative one leaves FIRST_WORD_LIMIT_MS. acceptReady() calls this after
// Protocol::configureTimeouts, so it reads the timeout in force by then.
std::int64_t Listener::firstWordLimit(SocketHandle& socket) const {
    {
        std::lock_guard<std::mutex> guard(limitsMutex);
        if (limits.firstWordMs >= 0) return limits.firstWordMs;
    }
    const std::int64_t idle = socket.getIdleTimeout();
    return idle < 0 ? FIRST_WORD_LIMIT_MS : std::min(idle, FIRST_WORD_LIMIT_MS);
}

// The body of the listener thread. The steps of the set-up return early when they fail, and the
// phase starts as SettingUp so that the guard below can tell such a return from the end of a
// listener that ran.
std::uint32_t Listener::run(bool portConfigured, std::uint16_t port) {
    ProtocolHandler::setListenerPhase(ProtocolHandler::ListenerPhase::SettingUp);
    ProtocolHandler::setBindFailure(std::nullopt);
    // However the thread ends: never listening means it gave up.
    struct Phase {
        // A destructor, so that it also runs when ThreadTerminated passes through. A phase that is
        // already final, set by the branch without a port or by stopAccepting(), is left as it is.
        ~Phase() {
            if (ProtocolHandler::listenerPhase() == ProtocolHandler::ListenerPhase::SettingUp)
                ProtocolHandler::setListenerPhase(ProtocolHandler::ListenerPhase::NotListening);
            else if (ProtocolHandler::listenerPhase() == ProtocolHandler::ListenerPhase::Listening)
                ProtocolHandler::setListenerPhase(ProtocolHandler::ListenerPhase::Stopped);
        }
    } phase;
    ProtocolLog::debug(5, "listenForConnections: Using port number: %i", ParamStream::create() << port);
    const SmartPointer<LoggerUnit> logger = ProtocolHandler::getLogger();

    SmartPointer<SocketHandle> listener;
    try {
        listener = SmartPointer<SocketHandle>::make();
    } catch (const std::bad_alloc&) {
        ProtocolLog::debug(1, "listenForConnections: OUT OF MEMORY");
        return LISTENER_EXIT_CODE;
    }
    listener->setPort(port);
    listener->setName("Listener");
    listener->setHost(ANY_ADDRESS);
    ProtocolLog::debug(5, "listenForConnections: Socket created.");

    if (!portConfigured) {
        // Port 0 would listen on a random port that no server knows: say so
        // once and stay, so that the Core does not restart in a loop.
        // The phase first: whoever reads the warning may ask for it at once.
        ProtocolHandler::setListenerPhase(ProtocolHandler::ListenerPhase::NotListening);
        logger->warning(MSG_NO_CLIENT_PORT, ParamStream::create() << ProtocolHandler::CLIENT_PORT_KEY);
        waitForStop();
        return LISTENER_EXIT_CODE;
    }

    // The protocol is TCP itself: no protocols database to consult.
    Platform::Socket s = Platform::Socket::createStream();
    if (!s.valid()) {
        logger->error(MSG_LISTENER_SOCKET, ParamStream::create() << Platform::SocketError::last() + 100000);
        ProtocolLog::debug(1, "listenForConnections: Unable to create socket.");
        return LISTENER_EXIT_CODE;
    }
    listener->adopt(std::move(s));
    if (const int r = SocketOps::setOptions(listener.get()); r != 0) {
        logger->error(MSG_LISTENER_SOCKET, ParamStream::create() << r);
        ProtocolLog::debug(1, "listenForConnections: Unable to prepare for listen.");
        return LISTENER_EXIT_CODE;
    }
    ProtocolLog::debug(5, "listenForConnections: Prepared to listen for connections.");

    int maxRetries = ProtocolHandler::DEFAULT_BIND_RETRIES;
    ConfReader::getInteger(ProtocolHandler::getConfig(), ProtocolHandler::MAX_RETRIES_KEY, maxRetries);
    // A test's listener: a port no other process can take before the bind.
    const bool picked = ProtocolHandler::portPicked();
    bool bound = false;
    int lastError = 0;
    // A maxRetries of 0 or less skips the loop, leaving bound false and lastError 0, which selects
    // the "no attempt allowed" line below. With 3 there are up to three binds, and the pause
    // follows each failure, the last one included.
    for (int attempts = 0; attempts < maxRetries;) {
        ProtocolLog::debug(5, "listenForConnections: Trying to bind the socket.");
        // Binding to port 0 makes the system choose a free port, so the real number has to be read
        // back into the handle.
        if (listener->getSocket().bind(picked ? 0 : port)) {
            if (picked) listener->setPort(listener->getSocket().localPort());
            bound = true;
            break;
        }
        // Read at once, before the sleep or the log line can overwrite it.
        lastError = Platform::SocketError::last();
        ++attempts;
        Timer::sleep(ProtocolHandler::BIND_RETRY_PAUSE_MS);
        ProtocolLog::debug(
            5, "listenForConnections: Failed to bind the socket after the %i'th attempt. Error code: %i",
            ParamStream::create() << attempts << lastError);
    }
    // Not bound, whatever the count said: a negative one must not listen on a random port.
    if (!bound) {
        // Before the thread ends: the start that waits for the port reads it then.
        ProtocolHandler::setBindFailure(ProtocolHandler::BindFailure{port, lastError});
        logger->error(MSG_BIND_FAILED, ParamStream::create() << listener->getHost() << maxRetries);
        if (lastError != 0) {
            ProtocolLog::debug(1, "listenForConnections: Unable to bind port %i: error code %i.",
                               ParamStream::create() << port << lastError);
        } else {
            ProtocolLog::debug(1, "listenForConnections: Unable to bind port %i: no attempt allowed.",
                               ParamStream::create() << port);
        }
        return LISTENER_EXIT_CODE;
    }
    if (!listener->getSocket().listen(Platform::Socket::BACKLOG)) {
        logger->error(MSG_LISTEN_FAILED, ParamStream::create() << Platform::SocketError::last());
        return LISTENER_EXIT_CODE;
    }
    // The variable set on an installation by mistake: the server's port
    // refuses, and only this says why. Tests' own scopes stay quiet.
    if (picked && ProtocolHandler::portPickedByVariable()) {
        logger->warning(MSG_PICKED_PORT, ParamStream::create() << static_cast<int>(listener->getPort())
                                                               << static_cast<int>(port));
    }

    Bound caps = boundFor(Platform::descriptorLimit());
    {
        std::lock_guard<std::mutex> guard(limitsMutex);
        if (limits.workerCap > 0) caps.workers = limits.workerCap;
    }
    // liveCount is shared by successive listeners and may still count connections of the previous
    // one, so the new peak starts from there and not from 0.
    peakCount = liveCount.load();
    const auto self = std::make_shared<Listener>(listener, caps);
    std::shared_ptr<Listener> previous;
    {
        std::lock_guard<std::mutex> guard(currentMutex);
        // Only the swap happens under currentMutex. The old pool is ended after the lock is
        // released, so that current() does not block meanwhile.
        previous = std::exchange(currentListener, self);
    }
    // Ended already when the Core shut down in order; otherwise its workers go
    // now. Not kept beyond this: what it still holds counts against the limit.
    if (previous) previous->pool.terminate(0);
    previous.reset();
    // However the thread ends, the port is free once it has: nothing else
    // holding the socket's handle keeps it open.
    struct CloseOnEnd {
        Listener& l;
        // closed is tested and set under the mutex, so the socket is not closed a second time
        // after stopWaiting(), nor while stopAccepting() is shutting it down.
        ~CloseOnEnd() {
            std::lock_guard<std::mutex> guard(l.mutex);
            if (l.closed) return;
            l.listening->getSocket().close();
            l.closed = true;
        }
    } closeOnEnd{*self};
    try {
        // Complete before the first accept; from here on only the refresher looks names up.
        self->trusted.buildNow();
        // The pool comes last: if the poller cannot be used, the condition is decided before any
        // worker is started.
        if (!self->poller.valid() || !self->poller.add(listener->getSocket().descriptor(), LISTENING_KEY) ||
            !self->pool.start()) {
            logger->error(MSG_NO_THREAD_OBJECT);
            return LISTENER_EXIT_CODE;
        }
        ProtocolHandler::registerListenerSocket(listener);
        ProtocolLog::debug(5, "listenForConnections: Initialization phase finished.");
        // Set once the socket is registered and the pool runs, so whoever sees Listening finds
        // both in place.
        ProtocolHandler::setListenerPhase(ProtocolHandler::ListenerPhase::Listening);
        return self->loop();
    } catch (const Platform::ThreadTerminated&) {
        // Passed on ahead of the catch-all below, so that a termination request ends the thread
        // and is not logged as an unknown error.
        throw;
    } catch (const std::bad_alloc&) {
        logger->error(MSG_NO_THREAD_OBJECT);
        logger->error(MSG_LISTENER_ENDED, ParamStream::create() << "Listen, Except=std::bad_alloc");
    } catch (...) {
        logger->error(MSG_LISTENER_UNKNOWN_ERROR);
        logger->error(MSG_LISTENER_ENDED, ParamStream::create() << "Listen, Except=unknown");
    }
    return LISTENER_EXIT_CODE;
}

// Does nothing while a prepared handle is still unused, so it can be called before every accept.
// Finished connections get their log lines here, on the listener thread.
void Listener::prepareClient() {
    if (nextClient) return;
    // exchange takes the count and clears it in one step; a connection that ends during the loop
    // is kept for the next call.
    for (std::uint32_t n = pendingErased.exchange(0); n > 0; --n) {
        ProtocolLog::debug(5, "listenForConnections: Erased a finished connection handler thread.");
    }
    ProtocolLog::debug(4, "listenForConnections: Preparing to listen for connections...");
    nextClient = std::make_unique<SocketHandle>();
    const std::string serial = nextClient->getName();
    // A handle whose name ends in 0012 becomes Client0012. The name must have at least four
    // characters, as substr throws on a shorter one.
    nextClient->setName("Client" + serial.substr(serial.size() - 4));
    ProtocolLog::debug(
        4, "listenForConnections: Listening for connections (blocking thread until a connection is made)...");
}

// One round carries out a stop asked for by another thread, works out how long to sleep, waits,
// and handles the events before it expires anything. A connection whose word is reported in the
// round of its deadline is therefore handed over and not timed out.
std::uint32_t Listener::loop() {
    std::vector<Platform::Poller::Event> events;
    for (;;) {
        bool stopNow = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopNow = stopped && !closed;
        }
        // The stop is carried out here, on the thread that polls, and only once, since closed is
        // set from then on.
        if (stopNow) stopWaiting();
        if (!stopNow && !closed) prepareClient();
        std::int64_t timeout = -1;
        // A deadline already past gives 0, since a negative timeout means waiting without a limit.
        if (!closed && !deadlines.empty()) timeout = std::max<std::int64_t>(0, deadlines.begin()->first - realMillis());
        // Held-back refusals are counted in a line when their minute is over.
        const std::int64_t due = closed ? -1 : trusted.heldBackDueIn();
        // The nearer of the two times wins: with a deadline in 300 ms and held-back refusals due
        // in 120 ms, the wait is 120 ms.
        if (due >= 0 && (timeout < 0 || due < timeout)) timeout = due;
        bool messages = false;
        poller.wait(events, timeout, messages);
        if (messages) {
            while (const auto m = Platform::peekThreadMessage(Platform::PeekMode::Remove)) {
                if (m->message == Platform::WM_DESTROY) return LISTENER_EXIT_CODE;
            }
        }
        // After a stop only messages still matter; the thread stays until WM_DESTROY arrives.
        if (closed) continue;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The stop may have come during the wait, and its shutdown may be what ended it. The
            // next round closes the socket, so nothing is accepted on it now.
            if (stopped) continue;
        }
        for (const Platform::Poller::Event& e : events) {
            if (e.key == LISTENING_KEY) {
                if (!acceptReady()) return LISTENER_EXIT_CODE;
            } else {
                firstWordReady(e.key);
            }
        }
        expire(realMillis());
        if (const std::uint32_t n = trusted.takeHeldBack(); n > 0)
            ProtocolHandler::getLogger()->warning(MSG_UNTRUSTED_HELD_BACK, ParamStream::create() << n);
    }
}

void Listener::stopWaiting() {
    // The connections stay open, unwatched, until terminate closes them.
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& [key, entry] : waitingByKey) poller.remove(entry.socket->getSocket().descriptor());
    // The entries stay in waitingByKey for terminate(), but without deadlines none of them expires
    // any more.
    deadlines.clear();
    // Taken out before the close, while the descriptor still belongs to this socket.
    poller.remove(listening->getSocket().descriptor());
    listening->getSocket().close();
    closed = true;
    nextClient.reset();
}

// Meant for other threads; a second call, or one without a listener, does nothing. It does not
// wait for the listener thread to close the descriptor.
void Listener::stopAccepting() {
    const std::shared_ptr<Listener> l = current();
    if (!l) return;
    std::lock_guard<std::mutex> guard(l->mutex);
    if (l->stopped) return;
    // Set under the same lock as the shutdown below, so that an accept failing because of it finds
    // the flag in acceptReady() and is not reported as fatal.
    l->stopped = true;
    if (ProtocolHandler::listenerPhase() == ProtocolHandler::ListenerPhase::Listening)
        ProtocolHandler::setListenerPhase(ProtocolHandler::ListenerPhase::Stopped);
    // Wakes the listener thread, which closes the descriptor; the port is free from here on.
    if (!l->closed) l->listening->getSocket().shutdownBoth();
}

// Returns false only for an accept error that ends the listener; in the other cases the loop goes
// on.
bool Listener::acceptReady() {
    const SmartPointer<LoggerUnit> logger = ProtocolHandler::getLogger();
    for (int round = 0; round < ACCEPTS_PER_ROUND; ++round) {
        prepareClient();
        Platform::Ipv4Endpoint peer;
        Platform::Socket::AcceptFailure failure = Platform::Socket::AcceptFailure::None;
        Platform::Socket accepted = listening->getSocket().accept(peer, 0, failure);
        if (!accepted.valid()) {
            // The accept is given no time to wait, so a timeout means that no further connection
            // is pending.
            if (failure == Platform::Socket::AcceptFailure::TimedOut) return true;
            const int code = Platform::SocketError::last();
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (stopped) return true;  // shut down on purpose
            }
            ProtocolLog::debug(1, "listenForConnections: \"%s\", line %i: Invalid socket, error code: %i",
                               ParamStream::create() << fileName() << __LINE__ << code);
            switch (failure) {
                case Platform::Socket::AcceptFailure::Transient:
                    // Goes on with the for loop. The failed try still uses up one of
                    // ACCEPTS_PER_ROUND, so repeated errors cannot keep the thread here.
                    continue;
                case Platform::Socket::AcceptFailure::Exhausted:
                    logger->error(MSG_ACCEPT_FAILED, ParamStream::create() << std::to_string(code));
                    // Keeps the loop from retrying at full speed while the shortage lasts. The
                    // waiting connections are held up as well, since this thread serves them too.
                    Timer::sleep(ProtocolHandler::EXHAUSTED_PAUSE_MS);
                    return true;
                default:
                    logger->fatal(MSG_ACCEPT_FAILED, ParamStream::create() << std::to_string(code));
                    return false;
            }
        }
        const std::string host = peer.dottedAddress();
        if (!trusted.admit(peer.address)) {
            // Closed unread: an untrusted peer never reaches a handler.
            accepted.close();
            // Refusals without a line of their own are summed up by loop() through takeHeldBack().
            if (trusted.shouldWarn(peer.address)) logger->warning(MSG_UNTRUSTED_PEER, ParamStream::create() << host);
            continue;
        }
        // Taken only after the peer is admitted, so a refused one leaves the prepared handle for
        // the next accept. The move empties nextClient, which makes prepareClient() build a new
        // one.
        std::unique_ptr<SocketHandle> client = std::move(nextClient);
        client->adopt(std::move(accepted));
        client->setPeer(peer);
        client->setHost(host);
        ProtocolLog::debug(4, "listenForConnections: Accepted connection from host \"%s\".",
                           ParamStream::create() << host);
        const std::int64_t now = realMillis();
        if (!makeRoom(now)) {
            // Everything held is a ping or a status check: the newcomer goes.
            logClosing(ProtocolHandler::nextConnectionNumber(), host, 0);
            // Closed without connectionEnded(), because liveCount has not counted this connection
            // yet.
            client->close();
            continue;
        }
        const std::uint32_t live = liveCount.fetch_add(1) + 1;
        // Raises the peak without a lock. With live 7 and a peak of 5 it tries to replace 5 by 7;
        // if the exchange fails, p holds the current value, and the loop ends once that is 7 or
        // more.
        for (std::uint32_t p = peakCount.load(); live > p && !peakCount.compare_exchange_weak(p, live);) {
        }
        Protocol::configureTimeouts(*client);
        Waiting entry;
        entry.number = ProtocolHandler::nextConnectionNumber();
        entry.acceptedAt = now;
        entry.limitMs = firstWordLimit(*client);
        entry.deadline = now + entry.limitMs;
        // The socket then counts as readable only when a whole word is there or the peer has
        // closed, so a client sending single bytes does not wake the loop and still runs into its
        // deadline.
        client->getSocket().setReceiveLowWater(static_cast<int>(Protocol::TYPE_LENGTH));
        const int fd = client->getSocket().descriptor();
        entry.socket = std::move(client);
        // Keys only grow, so the first entry of waitingByKey is the oldest connection; makeRoom()
        // relies on that.
        const std::uint64_t key = nextKey++;
        if (!poller.add(fd, key)) {
            // Not watchable: the worker waits for its word instead.
            entry.socket->getSocket().setReceiveLowWater(1);
            auto connection = std::make_unique<ConnectionWorkers::Connection>();
            connection->socket = std::move(entry.socket);
            connection->number = entry.number;
            connection->order = key;
            connection->acceptedAt = entry.acceptedAt;
            ProtocolLog::debug(5, "listenForConnections: Started a connection handler thread.");
            // A refused hand-over ends the connection here, and the call balances the fetch_add
            // above.
            if (!pool.submit(connection)) connectionEnded();
            continue;
        }
        std::lock_guard<std::mutex> guard(mutex);
        // The poller knew the key before the maps do, but its events are read by this same thread,
        // after it has returned to loop().
        deadlines.emplace(entry.deadline, key);
        waitingByKey.emplace(key, std::move(entry));
    }
    return true;
}

// Closes held connections until waiting and queued ones together are below the cap. With a cap of
// 100, 60 waiting and 40 queued make 100, so one has to go; the newcomer then brings the total
// back to 100.
bool Listener::makeRoom(std::int64_t now) {
    const std::size_t cap = waitingCap();
    for (;;) {
        std::size_t held = 0;
        // With nothing waiting the maximum stays, so no queued connection counts as younger than a
        // waiting one.
        std::uint64_t oldestKey = std::numeric_limits<std::uint64_t>::max();
        {
            std::lock_guard<std::mutex> guard(mutex);
            held = waitingByKey.size();
            if (!waitingByKey.empty()) oldestKey = waitingByKey.begin()->first;
        }
        // A worker may take one from the queue meanwhile: then one more goes than had to.
        held += pool.queued();
        if (held < cap) return true;
        if (std::unique_ptr<ConnectionWorkers::Connection> queued = pool.takeOldest(oldestKey)) {
            closeConnection(*queued->socket, queued->number, now - queued->acceptedAt);
            continue;
        }
        Waiting entry;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The lock was released after the count, so emptiness is tested anew. Nothing waiting
            // and nothing taken from the queue means that no room can be made.
            if (waitingByKey.empty()) return false;
            auto first = waitingByKey.begin();
            // The index holds pairs of deadline and key, which keeps connections with the same
            // deadline apart. The pair is built before the entry is moved and erased.
            deadlines.erase({first->second.deadline, first->first});
            entry = std::move(first->second);
            waitingByKey.erase(first);
        }
        poller.remove(entry.socket->getSocket().descriptor());
        closeConnection(*entry.socket, entry.number, now - entry.acceptedAt);
    }
}

void Listener::firstWordReady(std::uint64_t key) {
    Waiting entry;
    {
        std::lock_guard<std::mutex> guard(mutex);
        const auto it = waitingByKey.find(key);
        // An accept handled earlier in the same batch of events may have closed this connection to
        // make room; its event then finds nothing.
        if (it == waitingByKey.end()) return;
        entry = std::move(it->second);
        deadlines.erase({entry.deadline, key});
        waitingByKey.erase(it);
    }
    Platform::Socket& socket = entry.socket->getSocket();
    poller.remove(socket.descriptor());
    char word[Protocol::TYPE_LENGTH];
    // Peeking leaves the bytes in the socket, so the worker reads the request from its start.
    // Fewer than TYPE_LENGTH bytes can be there if the peer closed after part of a word; quick
    // then stays false.
    const long got = socket.peek(word, sizeof word);
    // 0 means the peer has closed. WOULD_BLOCK only means that nothing is there after all, and the
    // worker then does the waiting.
    if (got == 0 || (got < 0 && Platform::SocketError::last() != Platform::SocketError::WOULD_BLOCK)) {
        // Gone before its first byte: nothing was asked, nothing failed.
        ProtocolLog::debug(4, "handleConnection%i: Host \"%s\" closed the connection before sending a request.",
                           ParamStream::create() << entry.number << entry.socket->getHost());
        entry.socket->close();
        connectionEnded();
        return;
    }
    // Back to one byte, so that the worker's reads return as soon as anything has arrived.
    socket.setReceiveLowWater(1);
    auto connection = std::make_unique<ConnectionWorkers::Connection>();
    connection->socket = std::move(entry.socket);
    connection->number = entry.number;
    // Carries the arrival order into the queue, where makeRoom() compares it with the oldest
    // waiting key.
    connection->order = key;
    connection->acceptedAt = entry.acceptedAt;
    connection->quick = got == static_cast<long>(sizeof word) && isQuickWord(word);
    ProtocolLog::debug(5, "listenForConnections: Started a connection handler thread.");
    if (!pool.submit(connection)) connectionEnded();
}

// Closes from the earliest deadline on and stops at the first one still ahead. At 5000, deadlines
// of 4800 and 5000 are closed and 5100 stays. The lock is released for each close.
void Listener::expire(std::int64_t now) {
    for (;;) {
        Waiting entry;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (deadlines.empty() || deadlines.begin()->first > now) return;
            const std::uint64_t key = deadlines.begin()->second;
            deadlines.erase(deadlines.begin());
            const auto it = waitingByKey.find(key);
            if (it == waitingByKey.end()) continue;
            entry = std::move(it->second);
            waitingByKey.erase(it);
        }
        poller.remove(entry.socket->getSocket().descriptor());
        // Logs the limit itself, not the slightly longer time until this thread got here.
        closeConnection(*entry.socket, entry.number, entry.limitMs);
    }
}

// For connections already counted in liveCount, since it finishes with connectionEnded().
void Listener::closeConnection(SocketHandle& socket, std::uint32_t number, std::int64_t waitedMs) {
    // Here, not on a worker: the line carries the address, never a looked-up name.
    logClosing(number, socket.getHost(), waitedMs);
    socket.close();
    connectionEnded();
}

// Returns what the pool reports for its wait, or true without a listener.
bool Listener::terminate() {
    const std::shared_ptr<Listener> l = current();
    std::uint32_t lines = pendingErased.exchange(0);
    bool all = true;
    if (l) {
        // One line is due for each connection that ended unlogged and each that is still live: 2
        // and 5 give 7.
        lines += liveCount.load();
        std::map<std::uint64_t, Waiting> left;
        {
            std::lock_guard<std::mutex> guard(l->mutex);
            // Swapped out under the lock, so the sockets are released after it is free again.
            left.swap(l->waitingByKey);
            l->deadlines.clear();
            l->stopped = true;
        }
        for (auto& [key, entry] : left) {
            entry.socket.reset();
            // Lowered directly and not through connectionEnded(), because these connections are
            // already included in lines.
            liveCount.fetch_sub(1);
        }
        std::int64_t waitMs = TERMINATE_WAIT_MS;
        {
            std::lock_guard<std::mutex> guard(limitsMutex);
            if (limits.terminateWaitMs >= 0) waitMs = limits.terminateWaitMs;
        }
        all = l->pool.terminate(waitMs);
        // Connections ending while the pool stopped were counted here again although lines has
        // them through liveCount; clearing it avoids logging them twice.
        pendingErased = 0;
    }
    for (; lines > 0; --lines) {
        ProtocolLog::debugIfLogger(5, "ClientProtocolHandler: Erased a finished connection handler thread.");
    }
    return all;
}

}  // namespace Vexaro
