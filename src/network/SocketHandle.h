#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Socket.h"

namespace Vexaro {

// The one TCP endpoint type: the connection to the server, the listening
// socket and every accepted connection. It owns its OS socket while it holds
// one. Used by one thread at a time.
class SocketHandle {
  public:
    // Time limits of a connect and of every single receive or send; a peer
    // that stays silent longer fails the operation (SocketError::TIMED_OUT).
    static constexpr std::int64_t DEFAULT_CONNECT_TIMEOUT_MS = 30 * 1000;
    static constexpr std::int64_t DEFAULT_IDLE_TIMEOUT_MS = 300 * 1000;

    // Named "unknown" and the next serial.
    SocketHandle();
    virtual ~SocketHandle();
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    std::string getHost() const { return host; }
    void setHost(const std::string& newHost) { host = newHost; }
    std::uint16_t getPort() const { return port; }
    void setPort(std::uint16_t newPort) { port = newPort; }
    std::string getName() const { return name; }
    void setName(const std::string& newName);
    // The peer's address of an accepted connection.
    const Platform::Ipv4Endpoint& getPeer() const { return peer; }
    void setPeer(const Platform::Ipv4Endpoint& newPeer) { peer = newPeer; }

    // Closes the OS socket; true also when there was none.
    bool close();
    // Appends " (" + the peer address's name + ")" to the host.
    void resolvePeer();

    bool hasSocket() const { return socket.valid(); }
    Platform::Socket& getSocket() { return socket; }
    // Takes an OS socket (connected, accepted or listening); one still held is closed first.
    void adopt(Platform::Socket s);

    std::int64_t getConnectTimeout() const { return connectTimeoutMs; }
    std::int64_t getIdleTimeout() const { return idleTimeoutMs; }
    // Milliseconds; < 0 waits without limit.
    void setTimeouts(std::int64_t connectMs, std::int64_t idleMs) {
        connectTimeoutMs = connectMs;
        idleTimeoutMs = idleMs;
    }

    // The next serial as text: at least 4 digits, left-padded with 0.
    static std::string nextSerial();

    // Bytes received ahead of the protocol's requests (SocketOps reads in
    // pieces of up to READ_AHEAD bytes so that a short answer costs one call).
    static constexpr std::size_t READ_AHEAD = 4096;
    std::size_t buffered() const { return readAhead.size() - readAheadAt; }
    // Moves up to n buffered bytes to out; the count.
    std::size_t takeBuffered(char* out, std::size_t n);
    // Keeps bytes just received for later requests.
    void keepBuffered(const char* data, std::size_t n);

  private:
    // ", host \"h\"" and ", port number p" where set.
    std::string hostAndPort() const;

    std::string host;
    std::uint16_t port = 0;
    std::string name;
    Platform::Ipv4Endpoint peer;
    Platform::Socket socket;
    std::int64_t connectTimeoutMs = DEFAULT_CONNECT_TIMEOUT_MS;
    std::int64_t idleTimeoutMs = DEFAULT_IDLE_TIMEOUT_MS;
    std::string readAhead;
    std::size_t readAheadAt = 0;

    static inline std::atomic<std::uint32_t> serial{0};
};

}  // namespace Vexaro
