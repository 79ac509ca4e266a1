#include "network/ListenerStatusCheck.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "common/ProtocolException.h"
#include "network/CoreHooks.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "network/SocketHandle.h"
#include "network/SocketOps.h"
#include "platform/SocketError.h"

namespace Vexaro {

namespace {

std::mutex portChoiceMutex;
ListenerStatusCheck::PortChoice portChoice;

}  // namespace

void ListenerStatusCheck::setPortChoice(PortChoice choice) {
    std::lock_guard<std::mutex> guard(portChoiceMutex);
    portChoice = std::move(choice);
}

ListenerStatusCheck::ListenerStatusCheck(std::int64_t connectLimitMs) { attempt(connectLimitMs); }

ListenerStatusCheck::~ListenerStatusCheck() = default;

bool ListenerStatusCheck::retryIfDropped(std::int64_t connectLimitMs) {
    if (state_ == State::Waiting && closedByListener()) state_ = State::Dropped;
    // Read after the close was seen: the handler sets the flag before it closes.
    if (state_ != State::Dropped || CoreHooks::listenerAlive.load()) return false;
    ProtocolLog::debug(2, "Status check %i went unanswered; trying again.", ParamStream::create() << tries_);
    attempt(connectLimitMs);
    return true;
}

void ListenerStatusCheck::attempt(std::int64_t connectLimitMs) {
    protocol_.reset();
    socket_.reset();
    state_ = State::Done;
    const std::optional<std::uint16_t> configured = ProtocolHandler::statusCheckPort();
    if (!configured) {
        // The listener does not listen without a port, by design: nothing to ask.
        ProtocolLog::debug(3, "No client port is configured; the listener counts as alive.");
        CoreHooks::listenerAlive = true;
        return;
    }
    ++tries_;
    std::uint16_t port = *configured;
    {
        std::lock_guard<std::mutex> guard(portChoiceMutex);
        if (portChoice) port = portChoice(tries_, port);
    }
    // The listener binds every local address; the computer's name may point elsewhere.
    socket_ = std::make_unique<SocketHandle>();
    socket_->setHost("127.0.0.1");
    socket_->setPort(port);
    Protocol::configureTimeouts(*socket_);
    if (connectLimitMs >= 0) {
        const std::int64_t configuredMs = socket_->getConnectTimeout();
        socket_->setTimeouts(configuredMs < 0 ? connectLimitMs : std::min(configuredMs, connectLimitMs),
                             socket_->getIdleTimeout());
    }
    const int result = SocketOps::connect(socket_.get());
    if (result != SocketOps::CONNECTED) {
        const bool refused = Platform::SocketError::last() == Platform::SocketError::CONNECTION_REFUSED;
        ProtocolLog::debug(1, "Unable to open connection to listener thread. Error code %i",
                           ParamStream::create() << result);
        socket_.reset();
        // Only a refused connect says that nothing listens. Anything else (no
        // descriptor for the socket, no local port, a full accept queue) is a
        // shortage on the way that may pass: as good as unanswered.
        if (result != SocketOps::CONNECT_FAILED || !refused) state_ = State::Dropped;
        return;
    }
    protocol_ = std::make_unique<Protocol>(socket_.get());
    try {
        protocol_->sendType(ProtocolHandler::STATUS_CHECK);
        state_ = State::Waiting;
    } catch (const ProtocolException&) {
        // Closed before the word went out: as good as closed unread.
        state_ = State::Dropped;
    }
}

bool ListenerStatusCheck::closedByListener() {
    if (!socket_ || !socket_->hasSocket()) return true;
    // The handler never answers: anything readable is the close (or a reset).
    char byte = 0;
    const long n = socket_->getSocket().peek(&byte, 1);
    return n == 0 || (n < 0 && Platform::SocketError::last() != Platform::SocketError::WOULD_BLOCK);
}

}  // namespace Vexaro
