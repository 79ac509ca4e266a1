#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    // "a.b.c.d"
    std::string dottedAddress() const;
    bool operator==(const Ipv4Endpoint&) const = default;
};

// One TCP (or, for tests, local stream) socket, owned.
//
// Descriptors are close-on-exec and non-blocking underneath; every wait goes
// through the thread layer's waits, so a termination request to the calling
// thread ends it (ThreadTerminated; where the thread may not throw, a failure
// with SocketError::INTERRUPTED), and each has a time limit (< 0: none)
// after which the operation fails with SocketError::TIMED_OUT. Sends never
// raise SIGPIPE. A failure stores its code as the calling thread's last
// socket error (SocketError::last) and answers false, -1 or an empty socket.
class Socket {
public:
    static constexpr int BACKLOG = 4096;

    Socket() = default;
    explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {}
    Socket(Socket&&) noexcept = default;
    Socket& operator=(Socket&&) noexcept = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const { return fd_.valid(); }
    int descriptor() const { return fd_.get(); }

    // The first IPv4 address of a host name or dotted address. Blocks for as
    // long as the resolver takes.
    static bool resolve(const std::string& host, std::uint32_t& address);
    // The name of an address (reverse lookup); NO_NAME_RECORD when it has none.
    static bool reverseLookup(std::uint32_t address, std::string& name);

    // A new IPv4 stream socket.
    static Socket createStream();
    // Two connected local stream sockets (an in-memory transport).
    static bool pair(Socket& a, Socket& b);

    // 0, or the socket error code.
    int setReuseAddress(bool on);
    int setNoDelay(bool on);

    bool connect(const Ipv4Endpoint& to, std::int64_t timeoutMs);
    // Binds to every local address; port 0 picks a free one.
    bool bind(std::uint16_t port);
    bool listen(int backlog = BACKLOG);
    // The port bound (host order), 0 when unknown.
    std::uint16_t localPort() const;
    // Waits for one connection; peer gets its address. Connections that went
    // away before they were taken are skipped.
    Socket accept(Ipv4Endpoint& peer, std::int64_t timeoutMs);

    // Why an accept gave no connection.
    enum class AcceptFailure {
        None,
        TimedOut,
        // The connection failed before it was taken (aborted, a protocol or
        // network error the kernel passes on, a signal): take the next one.
        Transient,
        // No descriptor or memory for it now (EMFILE, ENFILE, ENOBUFS,
        // ENOMEM): the listening socket is sound, try again later.
        Exhausted,
        // The listening socket itself fails.
        Broken,
    };
    // One accept that tells its failures apart (the code in SocketError::last).
    Socket accept(Ipv4Endpoint& peer, std::int64_t timeoutMs, AcceptFailure& failure);

    // Waits until at least count bytes can be read at once, the peer has
    // closed or failed, or the time ran out (false). A socket that ignores
    // the receive low-water mark (a local pair) answers once anything is there.
    bool waitPending(std::size_t count, std::int64_t timeoutMs);

    // One send: the count accepted (1..size; 0 for size 0), or -1.
    long send(const void* data, std::size_t size, std::int64_t timeoutMs);
    // Up to count bytes of the file at offset, straight from the page cache
    // (no copy through user space); offset advances, the file's own position
    // does not. The count sent, 0 at the file's end, or -1 with fileFailed
    // telling whether reading the file (rather than the connection) failed.
    long sendFile(int fileDescriptor, std::int64_t& offset, std::size_t count, std::int64_t timeoutMs,
                  bool& fileFailed);
    // One receive: the count received (0: the peer closed), or -1. waitFirst
    // saves a call when the caller expects to wait (an answer to a request).
    long receive(void* buffer, std::size_t size, std::int64_t timeoutMs, bool waitFirst = false);

    // Receives then block inside the one call, with SO_RCVTIMEO as their time
    // limit, instead of polling first: one system call per answer. A
    // termination request still ends them (BlockingCall, ThreadWait.h). Sends
    // and sendFile wait through the layer as before. For a connected socket
    // that one thread uses at a time.
    bool setBlockingReceives(bool on);

    // Ends sending (the peer then reads the end); receiving goes on.
    bool shutdownSend();
    // Ends both directions; on a listening socket it stops the listening at
    // once and wakes whoever waits on it, whoever holds the descriptor.
    bool shutdownBoth();

    // Readiness for input means at least count bytes from now on (1: any).
    int setReceiveLowWater(int count);
    // Copies up to size waiting bytes without taking them and without
    // waiting: the count, 0 when the peer has closed, -1 (SocketError::last)
    // on failure or, with SocketError::WOULD_BLOCK, when nothing is there.
    long peek(void* buffer, std::size_t size);
    // 0, or the socket error code of close(2). The socket is gone either way:
    // Linux releases the descriptor even when close reports an error.
    int close();

private:
    long receiveInCall(void* buffer, std::size_t size, std::int64_t timeoutMs);

    UniqueFd fd_;
    bool blockingReceives_ = false;
    // The time limit SO_RCVTIMEO holds (ms, < 0 none); kUnknownTimeout: not known.
    static constexpr std::int64_t kUnknownTimeout = -2;
    std::int64_t receiveTimeout_ = kUnknownTimeout;
};

// For tests: while it is open, the next `count` socket creations
// (createStream) or connects of the process fail with `error` (an errno
// value) before any system call, as in a process that has run out of
// descriptors (EMFILE) or of local ports (EADDRNOTAVAIL). Process-wide;
// scopes do not nest.
class ScopedSocketFault {
public:
    enum class Step { Create, Connect };
    ScopedSocketFault(Step step, int error, int count);
    ~ScopedSocketFault();
    // Creations or connects failed so far, and those let through since.
    int failed() const;
    int passed() const;
    ScopedSocketFault(const ScopedSocketFault&) = delete;
    ScopedSocketFault& operator=(const ScopedSocketFault&) = delete;
};

}  // namespace Vexaro::Platform
