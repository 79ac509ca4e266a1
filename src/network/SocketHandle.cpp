/*
 * Keeps an OS socket together with its name, host, port, time limits and a buffer of bytes
 * received early, and logs its life from creation to destruction. A receiver stores surplus bytes
 * in the buffer and drains them before it reads the socket again. The buffer belongs to the
 * current connection, so closing or adopting a socket empties it.
 */
#include "network/SocketHandle.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/StringOps.h"
#include "network/ProtocolLog.h"
#include "platform/SocketError.h"

namespace Vexaro {

SocketHandle::SocketHandle() : name("unknown" + nextSerial()) {
    ProtocolLog::debug(4, "SocketHandle: Created %s.", ParamStream::create() << name);
}

SocketHandle::~SocketHandle() {
    // Never waits for a logger: a handle may outlive the protocol's logging.
    ProtocolLog::debugIfLogger(4, "SocketHandle: Destroying socket %s...", ParamStream::create() << name);
    if (socket.valid()) {
        close();
    } else {
        ProtocolLog::debugIfLogger(4, "SocketHandle: We do not own socket %s, so we do not close it.",
                                   ParamStream::create() << name);
    }
    ProtocolLog::debugIfLogger(4, "SocketHandle: Destroyed " + name + hostAndPort() + ".");
    host.clear();
    name.clear();
    port = 0;
}

void SocketHandle::setName(const std::string& newName) {
    ProtocolLog::debug(4, "SocketHandle: Changed name from %s to %s.", ParamStream::create() << name << newName);
    name = newName;
}

std::string SocketHandle::hostAndPort() const {
    std::string text;
    if (!host.empty()) text += ", host \"" + host + "\"";
    if (port != 0) text += ", port number " + std::to_string(port);
    return text;
}

bool SocketHandle::close() {
    // Done before the test for a socket, so that leftover bytes are never taken for the start of a
    // later connection's data.
    readAhead.clear();
    readAheadAt = 0;
    ProtocolLog::debugIfLogger(4, "SocketHandle: Attempting to close socket %s...", ParamStream::create() << name);
    std::string line = "SocketHandle: Close " + name + hostAndPort() + " - ";
    if (!socket.valid()) {
        ProtocolLog::debugIfLogger(4, line + "FAILED because connection was already closed.");
        return true;
    }
    if (socket.close() == 0) {
        ProtocolLog::debugIfLogger(4, line + "SUCCEEDED.");
        return true;
    }
    ProtocolLog::debugIfLogger(1, line + "FAILED.");
    return false;
}

void SocketHandle::resolvePeer() {
    std::string resolved;
    if (Platform::Socket::reverseLookup(peer.address, resolved)) {
        // Appends to whatever the host holds, so call it once for each host set. A failed lookup
        // leaves the host as it was.
        host += " (" + resolved + ")";
        return;
    }
    const int code = Platform::SocketError::last();
    ProtocolLog::debug(code == Platform::SocketError::NO_NAME_RECORD ? 4 : 2, "SocketHandle: Socket WSA error, code %i",
                       ParamStream::create() << code);
}

void SocketHandle::adopt(Platform::Socket s) {
    if (socket.valid()) close();
    readAhead.clear();
    readAheadAt = 0;
    socket = std::move(s);
}

std::size_t SocketHandle::takeBuffered(char* out, std::size_t n) {
    // Only the offset moves: with 10 bytes buffered, taking 4 sets readAheadAt to 4 and leaves 6.
    // The string is cleared once its last byte is taken.
    const std::size_t count = std::min(n, buffered());
    std::memcpy(out, readAhead.data() + readAheadAt, count);
    readAheadAt += count;
    if (readAheadAt == readAhead.size()) {
        readAhead.clear();
        readAheadAt = 0;
    }
    return count;
}

void SocketHandle::keepBuffered(const char* data, std::size_t n) {
    if (readAheadAt == readAhead.size()) {
        readAhead.clear();
        readAheadAt = 0;
    }
    // New bytes go behind the unread ones, which keeps the order of the stream.
    readAhead.append(data, n);
}

std::string SocketHandle::nextSerial() {
    // fetch_add returns the value before the addition, so the first serial is 1, as text "0001".
    // Relaxed order is enough, since the counter guards no other data.
    const std::uint32_t n = serial.fetch_add(1, std::memory_order_relaxed) + 1;
    std::string text = std::to_string(n);
    StringOps::padLeft(text, 4, '0');
    return text;
}

}  // namespace Vexaro
