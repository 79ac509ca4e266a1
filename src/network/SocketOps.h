#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ProtocolException.h"
#include "network/SocketHandle.h"

// Connecting, options, sending and receiving on a SocketHandle: all the
// message layer uses of the network. Every receive and send waits at most the
// handle's idle time-out, a connect its connect time-out.
namespace Vexaro::SocketOps {

// Results of connect.
constexpr int CONNECTED = 0;
constexpr int LOOKUP_FAILED = 1;
constexpr int NO_SOCKET = 2;
constexpr int CONNECT_FAILED = 3;

// Opens a TCP connection to h's host and port (only for a handle without a socket).
int connect(SocketHandle* h);
// SO_REUSEADDR, then TCP_NODELAY: 0 when both are set, else -1.
int setOptions(SocketHandle* h);

// One send: true with result = the count accepted (possibly fewer than
// length); false with result = the socket error code.
bool send(SocketHandle* h, const void* data, int length, int& result);
// Sends all of it; false with error = the socket error code.
bool sendAll(SocketHandle* h, const void* data, std::size_t length, int& error);
// 4 bytes, big-endian, all of them.
bool sendInt32(SocketHandle* h, std::uint32_t value);

// One receive of up to length bytes; the count (0: the peer has closed).
// A failure closes the socket, logs ERROR 2 and throws ProtocolException
// PR_RECEIVE.
int receiveBuffer(SocketHandle* h, void* buffer, int length, int& received);
// Receives until length bytes have come or the peer has closed; the count.
// Failures as receiveBuffer.
std::size_t receiveExact(SocketHandle* h, void* buffer, std::size_t length);
// 4 bytes, big-endian; false (value untouched) when the peer closed first.
bool receiveInt32(SocketHandle* h, std::uint32_t& value);

// What a failed receive (or send) on h with the socket error code tells of the
// conversation: a time-out is of h's idle limit, a reset or broken pipe the
// peer's close.
ProtocolException::Cause causeOf(const SocketHandle* h, int code, bool receiving);

// The calling thread's last socket error: "<text>. (Code=<n>)".
std::string lastErrorText();

bool close(SocketHandle* h);

}  // namespace Vexaro::SocketOps
