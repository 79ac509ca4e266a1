// The listener thread, the connection threads and their bookkeeping.
#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/FileUtils.h"
#include "common/JobException.h"
#include "common/ProtocolException.h"
#include "common/Timer.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "network/SocketOps.h"
#include "network/TrustedPeers.h"
#include "platform/Clock.h"
#include "platform/Sleep.h"
#include "platform/SocketError.h"
#include "platform/ThreadTerminated.h"
#include "platform/ThreadWait.h"

namespace Vexaro {

namespace {

constexpr int MSG_ACCEPT_FAILED = 1;
constexpr int MSG_COMMUNICATION_FAILED = 2;
constexpr int MSG_UNEXPECTED_DATA = 3;
constexpr int MSG_LISTENER_SOCKET = 8;
constexpr int MSG_BIND_FAILED = 19;
constexpr int MSG_LISTEN_FAILED = 43;
constexpr int MSG_NO_THREAD_OBJECT = 53;
constexpr int MSG_THREAD_NOT_STARTED = 54;
constexpr int MSG_LISTENER_UNKNOWN_ERROR = 81;
constexpr int MSG_LISTENER_ENDED = 82;
constexpr int MSG_UNTRUSTED_PEER = 90;

constexpr std::uint32_t LISTENER_EXIT_CODE = 0xFFFFFFFF;
// How often the listener looks for an ended connection while at the cap.
constexpr std::uint32_t CAP_POLL_MS = 20;

std::string fileName() { return FileUtils::baseName(__FILE__); }

// Counts a connection thread from before its start until its body is left.
class LiveConnection {
  public:
    explicit LiveConnection(std::atomic<std::uint32_t>& count) : count_(count) {}
    ~LiveConnection() { count_.fetch_sub(1); }
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

  private:
    std::atomic<std::uint32_t>& count_;
};

}  // namespace

RequestMap ProtocolHandler::requestTable() {
    std::lock_guard<std::mutex> guard(tableMutex);
    return requestMap;
}

bool ProtocolHandler::requestTableFilled() {
    std::lock_guard<std::mutex> guard(tableMutex);
    return !requestMap.empty();
}

void ProtocolHandler::fillRequestTable(const std::vector<std::pair<std::string, RequestHandler>>& rows) {
    RequestMap table;
    for (const auto& [word, handler] : rows) table.emplace(Protocol::checkType(word), handler);
    std::lock_guard<std::mutex> guard(tableMutex);
    if (requestMap.empty()) requestMap = std::move(table);
}

std::uint32_t ProtocolHandler::nextConnectionNumber() {
    std::uint32_t current = connectionCounter.load();
    std::uint32_t next = 0;
    do {
        next = current + 1;
        // 0xFFFFFFFF and 0 are never labels.
        if (next == 0xFFFFFFFF || next == 0) next = 1;
    } while (!connectionCounter.compare_exchange_weak(current, next));
    return next;
}

void ProtocolHandler::sweepConnectionThreads(std::vector<SmartPointer<ThreadInstance>>& ended) {
    // Let go of the threads the previous sweep took out: by now they have
    // left the kernel too, so releasing them never waits for a thread's exit.
    ended.clear();
    {
        std::lock_guard<std::mutex> guard(threadsMutex);
        for (auto it = connectionThreads.begin(); it != connectionThreads.end();) {
            if ((*it)->status() != JobInstance::JI_RUNNING) {
                ended.push_back(std::move(*it));
                it = connectionThreads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::size_t i = 0; i < ended.size(); ++i) {
        ProtocolLog::debug(5, "listenForConnections: Erased a finished connection handler thread.");
    }
}

void ProtocolHandler::endConnectionThreads() {
    std::list<SmartPointer<ThreadInstance>> threads;
    {
        std::lock_guard<std::mutex> guard(threadsMutex);
        threads.swap(connectionThreads);
    }
    // Every thread is asked first (a blocked receive wakes at once), then all
    // are waited for against one deadline.
    for (const SmartPointer<ThreadInstance>& t : threads) {
        if (t->status() == JobInstance::JI_RUNNING)
            Platform::requestThreadTermination(t->threadId(), 0xFFFFFFFF);
    }
    {
        Platform::DeferTermination defer;
        const std::int64_t deadline = Platform::currentClock().monotonicMillis() + TERMINATE_WAIT_MS;
        for (const SmartPointer<ThreadInstance>& t : threads) {
            const std::int64_t left = deadline - Platform::currentClock().monotonicMillis();
            t->waitEnded(left > 0 ? left : 0);
        }
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
        ProtocolLog::debugIfLogger(5, "ClientProtocolHandler: Erased a finished connection handler thread.");
    }
    threads.clear();
}

std::uint32_t ProtocolHandler::listenForConnections(void* argument) {
    const std::unique_ptr<ListenerCell> cell(static_cast<ListenerCell*>(argument));
    ProtocolLog::debug(5, "listenForConnections: Initialization phase started.");
    return runListener(*cell);
}

std::uint32_t ProtocolHandler::runListener(const ListenerCell& cell) {
    ProtocolLog::debug(5, "listenForConnections: Using port number: %i", ParamStream::create() << cell.port);
    const SmartPointer<LoggerUnit> logger = getLogger();

    SmartPointer<SocketHandle> listener;
    try {
        listener = SmartPointer<SocketHandle>::make();
    } catch (const std::bad_alloc&) {
        ProtocolLog::debug(1, "listenForConnections: OUT OF MEMORY");
        return LISTENER_EXIT_CODE;
    }
    listener->setPort(cell.port);
    listener->setName("Listener");
    ProtocolLog::debug(5, "listenForConnections: Socket created.");

    if (!cell.portConfigured) {
        // Port 0 would listen on a random port that no server knows: say so
        // once and stay, so that the Core does not restart in a loop.
        logger->error(MSG_BIND_FAILED, ParamStream::create() << listener->getHost() << 0);
        ProtocolLog::debug(1, "listenForConnections: No client port is configured; not listening.");
        Platform::waitForTermination();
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

    int maxRetries = DEFAULT_BIND_RETRIES;
    ConfReader::getInteger(getConfig(), MAX_RETRIES_KEY, maxRetries);
    bool bound = false;
    for (int attempts = 0; attempts < maxRetries;) {
        ProtocolLog::debug(5, "listenForConnections: Trying to bind the socket.");
        if (listener->getSocket().bind(cell.port)) {
            bound = true;
            break;
        }
        const int code = Platform::SocketError::last();
        ++attempts;
        Timer::sleep(BIND_RETRY_PAUSE_MS);
        ProtocolLog::debug(
            5, "listenForConnections: Failed to bind the socket after the %i'th attempt. Error code: %i",
            ParamStream::create() << attempts << code);
    }
    // Not bound, whatever the count said: a negative one must not listen on a random port.
    if (!bound) {
        logger->error(MSG_BIND_FAILED, ParamStream::create() << listener->getHost() << maxRetries);
        return LISTENER_EXIT_CODE;
    }
    if (!listener->getSocket().listen(Platform::Socket::BACKLOG)) {
        logger->error(MSG_LISTEN_FAILED, ParamStream::create() << Platform::SocketError::last());
        return LISTENER_EXIT_CODE;
    }
    registerListenerSocket(listener);
    ProtocolLog::debug(5, "listenForConnections: Initialization phase finished.");

    TrustedPeers trusted;
    std::vector<SmartPointer<ThreadInstance>> ended;
    try {
        for (;;) {
            ProtocolLog::debug(4, "listenForConnections: Preparing to listen for connections...");
            // At the cap the backlog holds the next connections until one ends.
            sweepConnectionThreads(ended);
            while (liveConnectionCount.load() >= MAX_CONNECTIONS) {
                Platform::sleepMillis(CAP_POLL_MS);
                sweepConnectionThreads(ended);
            }

            auto client = std::make_unique<SocketHandle>();
            const std::string serial = client->getName();
            client->setName("Client" + serial.substr(serial.size() - 4));
            ProtocolLog::debug(
                4,
                "listenForConnections: Listening for connections (blocking thread until a connection "
                "is made)...");
            Platform::Ipv4Endpoint peer;
            Platform::Socket::AcceptFailure failure = Platform::Socket::AcceptFailure::None;
            Platform::Socket accepted = listener->getSocket().accept(peer, -1, failure);
            if (!accepted.valid()) {
                const int code = Platform::SocketError::last();
                ProtocolLog::debug(1, "listenForConnections: \"%s\", line %i: Invalid socket, error code: %i",
                                   ParamStream::create() << fileName() << __LINE__ << code);
                switch (failure) {
                    case Platform::Socket::AcceptFailure::Transient:
                    case Platform::Socket::AcceptFailure::TimedOut:
                        continue;
                    case Platform::Socket::AcceptFailure::Exhausted:
                        logger->error(MSG_ACCEPT_FAILED, ParamStream::create() << std::to_string(code));
                        Timer::sleep(EXHAUSTED_PAUSE_MS);
                        continue;
                    default:
                        logger->fatal(MSG_ACCEPT_FAILED, ParamStream::create() << std::to_string(code));
                        return LISTENER_EXIT_CODE;
                }
            }
            const std::string host = peer.dottedAddress();
            if (!trusted.admit(peer.address)) {
                // Closed unread: an untrusted peer never reaches a handler.
                accepted.close();
                if (trusted.shouldWarn(peer.address)) {
                    logger->warning(MSG_UNTRUSTED_PEER, ParamStream::create() << host);
                }
                continue;
            }
            client->adopt(std::move(accepted));
            client->setPeer(peer);
            client->setHost(host);
            ProtocolLog::debug(4, "listenForConnections: Accepted connection from host \"%s\".",
                               ParamStream::create() << host);

            auto connection = std::make_unique<ConnectionCell>();
            connection->socket = std::move(client);
            SmartPointer<ThreadInstance> thread;
            try {
                thread = SmartPointer<ThreadInstance>::make(handleConnection, connection.get());
            } catch (const std::bad_alloc&) {
                logger->error(MSG_NO_THREAD_OBJECT);
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(threadsMutex);
                connectionThreads.push_back(thread);
            }
            const std::uint32_t live = liveConnectionCount.fetch_add(1) + 1;
            for (std::uint32_t peak = peakConnectionCount.load();
                 live > peak && !peakConnectionCount.compare_exchange_weak(peak, live);) {
            }
            try {
                thread->execute();
                connection.release();  // the thread owns it now
            } catch (JobException& e) {
                // Like an exhausted accept: the connection is closed, the listener goes on.
                liveConnectionCount.fetch_sub(1);
                {
                    std::lock_guard<std::mutex> guard(threadsMutex);
                    connectionThreads.remove_if(
                        [&thread](const SmartPointer<ThreadInstance>& t) { return t.get() == thread.get(); });
                }
                e.addLocation(__FILE__, __LINE__);
                logger->error(MSG_THREAD_NOT_STARTED, ParamStream::create() << e.codeText());
                ProtocolLog::debug(1, e.trace());
                connection.reset();
                Timer::sleep(EXHAUSTED_PAUSE_MS);
                continue;
            }
            ProtocolLog::debug(5, "listenForConnections: Started a connection handler thread.");
        }
    } catch (const Platform::ThreadTerminated&) {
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

std::uint32_t ProtocolHandler::handleConnection(void* argument) {
    const LiveConnection live(liveConnectionCount);
    const std::uint32_t n = nextConnectionNumber();
    const std::unique_ptr<ConnectionCell> cell(static_cast<ConnectionCell*>(argument));
    serveConnection(*cell->socket, n);
    return 0;
}

void ProtocolHandler::serveConnection(SocketHandle& socket, std::uint32_t n) {
    if (LoggerUnit::getGlobalDebugLevel() >= 4) socket.resolvePeer();
    const std::string host = socket.getHost();
    ProtocolLog::debug(5, "handleConnection%i: Handling connection from host \"%s\".",
                       ParamStream::create() << n << host);
    const SmartPointer<LoggerUnit> logger = getLogger();
    try {
        Protocol::configureTimeouts(socket);
        const std::int64_t idle = socket.getIdleTimeout();
        const std::int64_t firstWord =
            idle < 0 ? FIRST_WORD_TIMEOUT_MS : std::min(idle, FIRST_WORD_TIMEOUT_MS);
        if (!socket.getSocket().waitPending(Protocol::TYPE_LENGTH, firstWord)) {
            ProtocolLog::debug(2, "handleConnection%i: No request from host \"%s\" within %i ms; closing.",
                               ParamStream::create() << n << host << static_cast<int>(firstWord));
            socket.close();
            return;
        }
        Protocol protocol(&socket);
        ProtocolLog::debug(5, "handleConnection%i: Running protocol...", ParamStream::create() << n);
        protocol.handleMessages(requestTable(), &socket);
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        switch (e.code()) {
            case ProtocolException::PR_TYPE:
                logger->warning(MSG_UNEXPECTED_DATA, ParamStream::create() << e.message() << host);
                break;
            case ProtocolException::PR_INVALID_JOB_NO:
                break;
            default:
                logger->error(MSG_COMMUNICATION_FAILED, ParamStream::create() << host);
                break;
        }
        ProtocolLog::debug(4, "handleConnection%i: %s", ParamStream::create() << n << e.trace());
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        logger->error(MSG_COMMUNICATION_FAILED, ParamStream::create() << host);
        ProtocolLog::debug(1, "handleConnection" + std::to_string(n) + ": Uknown error in file \"" +
                                  fileName() + "\", line " + std::to_string(__LINE__));
    }
    socket.close();
}

}  // namespace Vexaro
