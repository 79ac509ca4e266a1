/*
 * Opens connections and moves bytes and 32-bit integers over a SocketHandle. The exact and integer
 * receives are built on receiveBuffer, which serves the handle's read-ahead buffer before it asks
 * the socket. The two directions report failure differently: sending returns false, in most cases
 * with an error code, while a failed receive closes the handle, logs and throws a
 * ProtocolException. An orderly end of the stream is no exception but shows as a short count.
 */
#include "network/SocketOps.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "common/ProtocolException.h"
#include "network/ProtocolLog.h"
#include "platform/SocketError.h"

namespace Vexaro::SocketOps {

namespace {

constexpr int MSG_COMMUNICATION_FAILED = 2;
constexpr int MSG_HOST_UNKNOWN = 61;

}  // namespace

int connect(SocketHandle* h) {
    const std::string host = h->getHost();
    const int port = h->getPort();
    ProtocolLog::debug(5, "SocketOps: Attempting to open connection to host %s, port %i...",
                       ParamStream::create() << host << port);
    std::uint32_t address = 0;
    if (!Platform::Socket::resolve(host, address)) {
        // Taken before any logging, because a later system call may overwrite the last error.
        const std::string t = lastErrorText();
        ProtocolLog::debug(1, "SocketOps: Unable to get host \"%s\" by name.", ParamStream::create() << host);
        ProtocolHandler::getLogger()->error(MSG_HOST_UNKNOWN, ParamStream::create() << host << t);
        return LOOKUP_FAILED;
    }
    Platform::Socket s = Platform::Socket::createStream();
    if (!s.valid()) {
        ProtocolLog::debug(1, "SocketOps: Socket WSA error. %s", ParamStream::create() << lastErrorText());
        return NO_SOCKET;
    }
    s.setNoDelay(true);
    // The socket stays local until it is connected, so a failed attempt leaves the handle and any
    // socket it still holds untouched. The error text is read before close for the same reason as
    // above.
    if (!s.connect({address, h->getPort()}, h->getConnectTimeout())) {
        ProtocolLog::debug(1, "SocketOps: Socket WSA error. %s", ParamStream::create() << lastErrorText());
        s.close();
        return CONNECT_FAILED;
    }
    // A conversation alternates strictly: each answer is waited for inside its
    // one receive call. Without it, receives poll first.
    s.setBlockingReceives(true);
    h->adopt(std::move(s));
    ProtocolLog::debug(4, "SocketOps: Opened connection to host \"%s\", port %i.",
                       ParamStream::create() << host << port);
    return CONNECTED;
}

int setOptions(SocketHandle* h) {
    Platform::Socket& s = h->getSocket();
    if (s.setReuseAddress(true) != 0 || s.setNoDelay(true) != 0) return -1;
    return 0;
}

// result has two meanings: the number of bytes accepted on true, which may be less than length,
// and the socket error code on false. A negative length is sent as 0.
bool send(SocketHandle* h, const void* data, int length, int& result) {
    const long n = h->getSocket().send(data, length < 0 ? 0 : static_cast<std::size_t>(length), h->getIdleTimeout());
    if (n < 0) {
        result = Platform::SocketError::last();
        return false;
    }
    result = static_cast<int>(n);
    return true;
}

bool sendAll(SocketHandle* h, const void* data, std::size_t length, int& error) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        int accepted = 0;
        // send counts in int, so a longer block goes out in pieces of at most INT_MAX bytes. Each
        // round moves on by what was accepted, not by what was offered.
        const int chunk = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
        if (!send(h, p, chunk, accepted)) {
            error = accepted;
            return false;
        }
        p += accepted;
        length -= static_cast<std::size_t>(accepted);
    }
    return true;
}

bool sendInt32(SocketHandle* h, std::uint32_t value) {
    // The most significant byte goes first, whatever the byte order of the machine: 258 is sent as
    // 0, 0, 1, 2. receiveInt32 relies on the same order.
    const unsigned char bytes[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    int error = 0;
    return sendAll(h, bytes, sizeof bytes, error);
}

int receiveBuffer(SocketHandle* h, void* buffer, int length, int& received) {
    const std::size_t wanted = length < 0 ? 0 : static_cast<std::size_t>(length);
    if (wanted > 0 && h->buffered() > 0) {
        // Buffered bytes are returned at once, even if fewer than wanted, without waiting on the
        // socket. Callers that need the full length use receiveExact.
        received = static_cast<int>(h->takeBuffered(static_cast<char*>(buffer), wanted));
        return received;
    }
    // A short request reads ahead into the handle; a long one goes straight to its place.
    char ahead[SocketHandle::READ_AHEAD];
    // Reached with a positive length only when the buffer is empty, so bytes read ahead cannot
    // overtake older ones. A request for 4 bytes that receives 10 returns 4 and keeps 6 for the
    // next call; a request for 4096 or more skips the extra copy.
    const bool readAhead = wanted > 0 && wanted < sizeof ahead;
    const long n = readAhead ? h->getSocket().receive(ahead, sizeof ahead, h->getIdleTimeout(), true)
                             : h->getSocket().receive(buffer, wanted, h->getIdleTimeout());
    if (n < 0) {
        // Cause and text are both taken before close, which may change the last error.
        ProtocolException::Cause cause = causeOf(h, Platform::SocketError::last(), true);
        const std::string t = lastErrorText();
        h->close();
        ProtocolHandler::getLogger()->error(MSG_COMMUNICATION_FAILED, ParamStream::create() << h->getHost() << t);
        throw ProtocolException(ProtocolException::PR_RECEIVE, "SocketOps::receiveBuffer: Failed to receive",
                                __FILE__, __LINE__, std::move(cause));
    }
    if (readAhead && n > 0) {
        h->keepBuffered(ahead, static_cast<std::size_t>(n));
        received = static_cast<int>(h->takeBuffered(static_cast<char*>(buffer), wanted));
        return received;
    }
    received = static_cast<int>(n);
    return received;
}

std::size_t receiveExact(SocketHandle* h, void* buffer, std::size_t length) {
    char* p = static_cast<char*>(buffer);
    std::size_t got = 0;
    try {
        while (got < length) {
            int count = 0;
            receiveBuffer(h, p + got, static_cast<int>(std::min<std::size_t>(length - got, INT_MAX)), count);
            // A count of 0 is the end of the stream. The caller sees it as a result smaller than
            // length, with the bytes so far already in the buffer.
            if (count == 0) break;
            got += static_cast<std::size_t>(count);
        }
    } catch (ProtocolException& e) {
        // Caught by reference and rethrown with a bare throw, so the same exception gathers one
        // location for each level it passes.
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
    return got;
}

bool receiveInt32(SocketHandle* h, std::uint32_t& value) {
    unsigned char bytes[4];
    try {
        // A stream that ends within the four bytes gives false and leaves value unchanged.
        if (receiveExact(h, bytes, sizeof bytes) != sizeof bytes) return false;
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
    // Each byte is widened to unsigned 32 bits before the shift; as a plain int, a first byte of
    // 128 or more would be shifted into the sign bit.
    value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
            std::uint32_t{bytes[3]};
    return true;
}

ProtocolException::Cause causeOf(const SocketHandle* h, int code, bool receiving) {
    switch (code) {
        case Platform::SocketError::TIMED_OUT:
            // Reports the idle limit, so this mapping fits sends and receives but not a connect,
            // which has its own limit.
            return ProtocolException::Cause::timedOut(h->getIdleTimeout(), receiving);
        case Platform::SocketError::INTERRUPTED:
            // The wait was ended by a stop: not the peer's doing.
            return {};
        case Platform::SocketError::CONNECTION_RESET:
        case Platform::SocketError::CONNECTION_ABORTED:
        case Platform::SocketError::SHUT_DOWN:
            return ProtocolException::Cause::closed();
        default:
            return ProtocolException::Cause::socket(code);
    }
}

std::string lastErrorText() {
    const int code = Platform::SocketError::last();
    return Platform::SocketError::text(code) + ". (Code=" + std::to_string(code) + ")";
}

bool close(SocketHandle* h) { return h->close(); }

}  // namespace Vexaro::SocketOps
