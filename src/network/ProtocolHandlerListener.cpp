// The listener's entry, the request table and the serving of one connection.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/FileUtils.h"
#include "common/ProtocolException.h"
#include "network/Listener.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

// Both are logged by serveAccepted: 2 as an error for a failed conversation, 3 as a warning for an
// unexpected request word.
constexpr int MSG_COMMUNICATION_FAILED = 2;
constexpr int MSG_UNEXPECTED_DATA = 3;

// The first word a connection that was not waited for gets before it is closed.
constexpr std::int64_t FIRST_WORD_TIMEOUT_MS = Listener::FIRST_WORD_LIMIT_MS;

std::string fileName() { return FileUtils::baseName(__FILE__); }

// Gives requestTable something valid to refer to before the real table is published, so callers
// need no null check.
const RequestMap emptyTable;

}  // namespace

// Takes no lock. The acquire load pairs with the release store in fillRequestTable, so a thread
// that sees the pointer also sees the complete map behind it.
const RequestMap& ProtocolHandler::requestTable() {
    const RequestMap* table = frozenTable.load(std::memory_order_acquire);
    return table != nullptr ? *table : emptyTable;
}

bool ProtocolHandler::requestTableFilled() { return frozenTable.load(std::memory_order_acquire) != nullptr; }

// The rows are built into a local map before the lock is taken; if checkType throws on a word,
// nothing has been published. An empty list leaves the table unfilled, so a later call can still
// fill it.
void ProtocolHandler::fillRequestTable(const std::vector<std::pair<std::string, RequestHandler>>& rows) {
    RequestMap table;
    for (const auto& [word, handler] : rows) table.emplace(Protocol::checkType(word), handler);
    std::lock_guard<std::mutex> guard(tableMutex);
    if (frozenTable.load() != nullptr || table.empty()) return;
    // Never changed again: every connection reads it in place.
    requestMap = std::move(table);
    // Has to follow the move: once the pointer is visible, connections read requestMap without
    // tableMutex.
    frozenTable.store(&requestMap, std::memory_order_release);
}

// Lock-free, so threads can draw labels at the same time. When another thread changed the counter
// first, the exchange fails, reloads current and the loop computes next again. From 4294967294 the
// sum is 0xFFFFFFFF, which becomes 1.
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

std::uint32_t ProtocolHandler::liveConnections() { return Listener::live(); }

std::uint32_t ProtocolHandler::peakConnections() { return Listener::peak(); }

bool ProtocolHandler::endConnectionThreads() { return Listener::terminate(); }

void ProtocolHandler::stopAccepting() { Listener::stopAccepting(); }

std::uint32_t ProtocolHandler::listenForConnections(void* argument) {
    // Takes ownership before anything else, so the cell is freed however the listener ends, by
    // return or by exception.
    const std::unique_ptr<ListenerCell> cell(static_cast<ListenerCell*>(argument));
    ProtocolLog::debug(5, "listenForConnections: Initialization phase started.");
    return Listener::run(cell->portConfigured, cell->port);
}

std::uint32_t ProtocolHandler::handleConnection(void* argument) {
    const std::uint32_t n = nextConnectionNumber();
    // The cell owns the socket and lives until this function is left, which keeps the reference
    // passed to serveConnection valid throughout.
    const std::unique_ptr<ConnectionCell> cell(static_cast<ConnectionCell*>(argument));
    serveConnection(*cell->socket, n);
    return 0;
}

void ProtocolHandler::serveConnection(SocketHandle& socket, std::uint32_t n) {
    Protocol::configureTimeouts(socket);
    const std::int64_t idle = socket.getIdleTimeout();
    // A negative idle timeout sets no bound of its own, so the first-word limit applies alone.
    // Otherwise the shorter one wins, and an idle timeout of 0 means no waiting at all.
    const std::int64_t firstWord = idle < 0 ? FIRST_WORD_TIMEOUT_MS : std::min(idle, FIRST_WORD_TIMEOUT_MS);
    // Waits for the length of a whole request word, so a peer that sends just part of one is
    // closed here too and never reaches the request table.
    if (!socket.getSocket().waitPending(Protocol::TYPE_LENGTH, firstWord)) {
        if (LoggerUnit::getGlobalDebugLevel() >= 4) socket.resolvePeer();
        ProtocolLog::debug(2, "handleConnection%i: No request from host \"%s\" within %i ms; closing.",
                           ParamStream::create() << n << socket.getHost() << static_cast<int>(firstWord));
        socket.close();
        return;
    }
    serveAccepted(socket, n);
}

void ProtocolHandler::serveAccepted(SocketHandle& socket, std::uint32_t n, bool lookUpName) {
    if (lookUpName && LoggerUnit::getGlobalDebugLevel() >= 4) socket.resolvePeer();
    // Read after resolvePeer so that it can include the name, and kept as a copy for the log lines
    // in the handlers below.
    const std::string host = socket.getHost();
    ProtocolLog::debug(5, "handleConnection%i: Handling connection from host \"%s\".",
                       ParamStream::create() << n << host);
    // Fetched before the try block and held to the end: the counted handle keeps the logger alive
    // for the error paths even if reset empties the slot during the conversation.
    const SmartPointer<LoggerUnit> logger = getLogger();
    try {
        // Sets the timeouts again for callers that enter here directly, without passing through
        // serveConnection.
        Protocol::configureTimeouts(socket);
        Protocol protocol(&socket);
        ProtocolLog::debug(5, "handleConnection%i: Running protocol...", ParamStream::create() << n);
        protocol.handleMessages(requestTable(), &socket);
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        switch (e.code()) {
            case ProtocolException::PR_TYPE:
                logger->warning(MSG_UNEXPECTED_DATA, ParamStream::create() << e.message() << host);
                break;
            // Gets no warning or error of its own; it shows up just in the debug 4 trace below, as
            // the other protocol exceptions also do.
            case ProtocolException::PR_INVALID_JOB_NO:
                break;
            default:
                logger->error(MSG_COMMUNICATION_FAILED, ParamStream::create() << host);
                break;
        }
        ProtocolLog::debug(4, "handleConnection%i: %s", ParamStream::create() << n << e.trace());
    } catch (const Platform::ThreadTerminated&) {
        // Passed on so that the thread really ends. The catch-all below would log it as a
        // communication failure and let the thread continue.
        throw;
    } catch (...) {
        logger->error(MSG_COMMUNICATION_FAILED, ParamStream::create() << host);
        ProtocolLog::debug(1, "handleConnection" + std::to_string(n) + ": Uknown error in file \"" +
                                  fileName() + "\", line " + std::to_string(__LINE__));
    }
    // Reached after a normal end and after the failures logged above, but not when
    // ThreadTerminated passes through.
    socket.close();
}

}  // namespace Vexaro
