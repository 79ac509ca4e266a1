/*
 * Runs stream sockets whose timed calls a termination request can end. A socket is created
 * non-blocking: an operation tries its system call, waits in await() for what is left of one
 * Deadline when the call would block, and tries again. When a timed call fails, the last error
 * holds the reason as a SocketError code. setBlockingReceives() selects a second path, in which
 * receiveInCall() leaves the waiting to the kernel; sendFile() suspends that mode while it runs.
 * ScopedSocketFault arms process-wide state that makes creating or connecting fail on demand.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/CountedFault.h"
#include "platform/NameResolver.h"
#include "platform/SocketError.h"
#include "platform/ThreadWait.h"

namespace Vexaro::Platform {

namespace {

std::int64_t monotonicNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A time limit that several waits of one operation share.
class Deadline {
public:
    // A negative time-out means no limit and is kept as -1. With the clock at 10000, a time-out of
    // 500 is stored as 10500; left() then gives 300 at 10200 and 0 from 10500 on.
    explicit Deadline(std::int64_t timeoutMs) : at_(timeoutMs < 0 ? -1 : monotonicNow() + timeoutMs) {}
    std::int64_t left() const {
        if (at_ < 0) return -1;
        const std::int64_t l = at_ - monotonicNow();
        return l < 0 ? 0 : l;
    }

private:
    std::int64_t at_;
};

// Returns false so that a bool method can set the last error and leave in one statement.
bool fail(int code) {
    SocketError::setLast(code);
    return false;
}

// Reads errno, so it must come straight after the failed call, before anything else can change it.
bool failErrno() { return fail(SocketError::fromErrno(errno)); }

// ScopedSocketFault's state: which step fails, with what, how often more.
std::atomic<int> faultStep{-1};
CountedFault socketFault;

// True (the last error set) when the seam fails this step now.
bool injectedFault(ScopedSocketFault::Step step) {
    // The step is compared first, so that other steps do not use up the armed count. A 0 from
    // take() lets the step go ahead as usual.
    if (faultStep.load() != static_cast<int>(step)) return false;
    const int error = socketFault.take();
    if (error == 0) return false;
    fail(SocketError::fromErrno(error));
    return true;
}

// A wait that ended without its events: the time ran out, or the thread was
// asked to end where it may not throw, which is not the peer's doing.
bool failUnready() {
    return fail(terminationRequested() ? SocketError::INTERRUPTED : SocketError::TIMED_OUT);
}

// Waits for events on fd within the deadline: true when ready (or in error,
// which the next call reports); false with the last error set otherwise.
bool await(int fd, short events, const Deadline& deadline) {
    // waitEvents gives a positive number when ready, 0 when it ended without events, and a negated
    // errno value on failure, hence the -r below.
    const int r = waitEvents(fd, events, deadline.left());
    if (r > 0) return true;
    if (r == 0) return failUnready();
    return fail(SocketError::fromErrno(-r));
}

sockaddr_in toSockaddr(const Ipv4Endpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port);
    a.sin_addr.s_addr = htonl(e.address);
    return a;
}

// Returns 0 or the SocketError code, unlike the bool helpers: here 0 is success.
int setIntOption(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return 0;
    const int code = SocketError::fromErrno(errno);
    SocketError::setLast(code);
    return code;
}

// sendfile(2) has no MSG_NOSIGNAL: SIGPIPE is held back for the calling
// thread while it runs, and one it raised is taken away unseen.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        // A SIGPIPE already pending belongs to someone else. It is noted before the call so that
        // the destructor leaves it in place; a standard signal is pending only once, so the two
        // could not be told apart later.
        pendingBefore_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~NoSigpipe() {
        if (!blocked_) return;
        if (!pendingBefore_) {
            sigset_t pending;
            sigemptyset(&pending);
            // The signal must be taken before the old mask returns, or unblocking would deliver
            // it. The zero time-out keeps sigtimedwait from waiting.
            if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                const timespec none{};
                ::sigtimedwait(&pipe_, nullptr, &none);
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool pendingBefore_ = false;
    bool blocked_ = false;
};

// sendfile(2) has no per-call flag: a socket in blocking mode is switched to
// non-blocking for it, so that its waits go through the layer.
class NonBlockingFor {
public:
    // With needed false, fd_ is -1 and both constructor and destructor do nothing. A failed switch
    // also sets it to -1, so the destructor does not touch a mode that was never changed; the
    // caller must look at error().
    NonBlockingFor(int fd, bool needed) : fd_(needed ? fd : -1) {
        int on = 1;
        if (fd_ >= 0 && ::ioctl(fd_, FIONBIO, &on) != 0) {
            error_ = errno;
            fd_ = -1;
        }
    }
    ~NonBlockingFor() {
        int off = 0;
        if (fd_ >= 0) ::ioctl(fd_, FIONBIO, &off);
    }
    NonBlockingFor(const NonBlockingFor&) = delete;
    NonBlockingFor& operator=(const NonBlockingFor&) = delete;
    int error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
};

}  // namespace

std::string Ipv4Endpoint::dottedAddress() const {
    // The top byte comes first: 0xC0A80101 gives 192.168.1.1.
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool Socket::resolve(const std::string& host, std::uint32_t& address) {
    // An installed resolver answers for names only; a dotted address still goes to getaddrinfo,
    // which needs no lookup for it.
    if (const NameResolver standIn = installedNameResolver(); standIn && !isDottedAddress(host)) {
        const auto found = standIn(host);
        if (!found || found->empty()) return fail(SocketError::UNKNOWN_HOST);
        address = found->front();
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (r != 0) return fail(SocketError::fromLookup(r));
    bool ok = false;
    // The first IPv4 entry wins. On failure the caller's address is left as it was.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(found);
    return ok || fail(SocketError::NO_NAME_RECORD);
}

bool Socket::reverseLookup(std::uint32_t address, std::string& name) {
    if (const ReverseResolver standIn = installedReverseResolver()) {
        const auto found = standIn(address);
        if (!found) return fail(SocketError::NO_NAME_RECORD);
        name = *found;
        return true;
    }
    const sockaddr_in a = toSockaddr({address, 0});
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes a missing name an error; without it getnameinfo would hand back the
    // address in digits as if it were a name.
    const int r = ::getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0,
                                NI_NAMEREQD);
    if (r == 0) {
        name = host;
        return true;
    }
    // For an address, "no such name" means it has no name record.
    return fail(r == EAI_NONAME ? SocketError::NO_NAME_RECORD : SocketError::fromLookup(r));
}

Socket Socket::createStream() {
    if (injectedFault(ScopedSocketFault::Step::Create)) return Socket();
    // Non-blocking from the start, so that connect() can be given a time limit; close-on-exec
    // keeps the descriptor out of programs the process starts. On failure the returned Socket
    // holds -1 and the last error tells why.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) failErrno();
    return Socket(UniqueFd(fd));
}

bool Socket::pair(Socket& a, Socket& b) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return failErrno();
    a = Socket(UniqueFd(fds[0]));
    b = Socket(UniqueFd(fds[1]));
    return true;
}

int Socket::setReuseAddress(bool on) { return setIntOption(fd_.get(), SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

int Socket::setNoDelay(bool on) { return setIntOption(fd_.get(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

bool Socket::connect(const Ipv4Endpoint& to, std::int64_t timeoutMs) {
    checkTermination();
    if (injectedFault(ScopedSocketFault::Step::Connect)) return false;
    const Deadline deadline(timeoutMs);
    const sockaddr_in a = toSockaddr(to);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
    // An interrupted connect goes on in the background, as one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return failErrno();
    // A connect in progress reports its end, good or bad, by making the socket writable.
    if (!await(fd_.get(), POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    // Writable does not mean connected: SO_ERROR holds the outcome, 0 for success. A refused
    // connection shows up here as ECONNREFUSED.
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return failErrno();
    return error == 0 || fail(SocketError::fromErrno(error));
}

// Binds on all local addresses. Port 0 lets the kernel choose a free one, which localPort() then
// reads.
bool Socket::bind(std::uint16_t port) {
    const sockaddr_in a = toSockaddr({INADDR_ANY, port});
    return ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 || failErrno();
}

bool Socket::listen(int backlog) { return ::listen(fd_.get(), backlog) == 0 || failErrno(); }

// Returns 0 on failure and leaves the last error alone.
std::uint16_t Socket::localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// Retries transient failures under one deadline: with a limit of 1000 ms, a failure after 400 ms
// leaves 600 for the next attempt. Any other failure returns an empty Socket with the last error
// set.
Socket Socket::accept(Ipv4Endpoint& peer, std::int64_t timeoutMs) {
    const Deadline deadline(timeoutMs);
    for (;;) {
        AcceptFailure failure = AcceptFailure::None;
        Socket s = accept(peer, deadline.left(), failure);
        if (failure != AcceptFailure::Transient) return s;
    }
}

// Makes one attempt and sorts its failure, so that a caller can choose between trying again,
// backing off and giving up. The peer is filled in only on success.
Socket Socket::accept(Ipv4Endpoint& peer, std::int64_t timeoutMs, AcceptFailure& failure) {
    checkTermination();
    const Deadline deadline(timeoutMs);
    failure = AcceptFailure::None;
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // Tried before any wait, so a connection already in the queue is taken even with a
        // time-out of 0. The accepted socket does not inherit the listener's flags on Linux, so
        // they are asked for again.
        const int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            peer.address = ntohl(a.sin_addr.s_addr);
            peer.port = ntohs(a.sin_port);
            return Socket(UniqueFd(fd));
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (!await(fd_.get(), POLLIN, deadline)) {
                const int code = SocketError::last();
                // A wait ended by a termination request counts as TimedOut too; the last error
                // still tells the two apart.
                failure = code == SocketError::TIMED_OUT || code == SocketError::INTERRUPTED
                              ? AcceptFailure::TimedOut
                              : AcceptFailure::Broken;
                return Socket();
            }
            continue;
        }
        fail(SocketError::fromErrno(error));
        switch (error) {
            // accept(2): the errors of a connection that failed before it was
            // taken, which Linux passes on, and a signal.
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
            case EPERM:  // a firewall rule refused it
            case ETIMEDOUT:
                failure = AcceptFailure::Transient;
                break;
            // Out of descriptors or memory: trying again at once would most likely fail the same
            // way, so this is kept apart from Transient and the looping accept() returns it.
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                failure = AcceptFailure::Exhausted;
                break;
            default:
                failure = AcceptFailure::Broken;
                break;
        }
        return Socket();
    }
}

// Waits until count bytes can be read, without reading them. The receive low-water mark is raised
// for the wait, so that poll does not wake for each smaller piece.
bool Socket::waitPending(std::size_t count, std::int64_t timeoutMs) {
    const int want = count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
    // For 0 or 1 the mark is left alone. If raising it fails, the wait still goes on and may end
    // with fewer bytes.
    const bool lowered = want > 1 && setIntOption(fd_.get(), SOL_SOCKET, SO_RCVLOWAT, want) == 0;
    // Puts the mark back on every way out, an exception included, since a high mark would also
    // hold up later waits. It goes back to 1, not to a value set earlier with
    // setReceiveLowWater().
    struct Restore {
        int fd;
        bool active;
        ~Restore() {
            if (active) setIntOption(fd, SOL_SOCKET, SO_RCVLOWAT, 1);
        }
    } restore{fd_.get(), lowered};
    // POLLRDHUP ends the wait when the peer stops sending, so true does not prove that count bytes
    // are there.
    return await(fd_.get(), POLLIN | POLLRDHUP, Deadline(timeoutMs));
}

// Sends what fits and returns that number, which may be less than size: with room for 4096 of
// 10000 bytes it returns 4096, and the caller sends the rest. -1 means failure.
long Socket::send(const void* data, std::size_t size, std::int64_t timeoutMs) {
    checkTermination();
    if (size == 0) return 0;
    const Deadline deadline(timeoutMs);
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal. MSG_DONTWAIT is needed
        // because setBlockingReceives() may have put the socket in blocking mode.
        const ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failErrno();
            return -1;
        }
        if (!await(fd_.get(), POLLOUT, deadline)) return -1;
    }
}

// Sends one piece of the file from offset and moves offset by the bytes sent. Returns 0 at the end
// of the file and -1 on failure, where fileFailed tells whether the file or the socket was at
// fault.
long Socket::sendFile(int fileDescriptor, std::int64_t& offset, std::size_t count, std::int64_t timeoutMs,
                      bool& fileFailed) {
    fileFailed = false;
    checkTermination();
    // Checked up front because sendfile's EBADF does not say which descriptor is bad, and the
    // switch below would blame the file.
    if (!fd_.valid()) {
        fail(SocketError::NOT_SOCKET);
        return -1;
    }
    if (count == 0) return 0;
    const Deadline deadline(timeoutMs);
    const NonBlockingFor nonBlocking(fd_.get(), blockingReceives_);
    if (nonBlocking.error() != 0) {
        fail(SocketError::fromErrno(nonBlocking.error()));
        return -1;
    }
    const NoSigpipe noSigpipe;
    for (;;) {
        // Given an offset, sendfile reads from there and leaves the file's own position alone, so
        // the descriptor's position plays no part.
        off_t at = static_cast<off_t>(offset);
        const ssize_t n = ::sendfile(fd_.get(), fileDescriptor, &at, count);
        if (n >= 0) {
            offset = at;
            return static_cast<long>(n);
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (!await(fd_.get(), POLLOUT, deadline)) return -1;
            continue;
        }
        if (error == EINVAL || error == ENOSYS) {
            // A file the kernel cannot splice: through a buffer instead.
            char buffer[65536];
            // pread keeps the file's position unchanged as well. At most 65536 bytes are handled
            // per call.
            const ssize_t got = ::pread(fileDescriptor, buffer, std::min(count, sizeof buffer), at);
            if (got < 0) {
                fileFailed = true;
                failErrno();
                return -1;
            }
            if (got == 0) return 0;
            // Only the bytes sent count: if 65536 were read and 20000 sent, offset moves by 20000
            // and the next call reads the rest again. The wait uses what is left of the same
            // deadline.
            const long sent = send(buffer, static_cast<std::size_t>(got), deadline.left());
            if (sent > 0) offset += sent;
            return sent;
        }
        // The errors listed come from the connection; any other, such as EIO, is put down to the
        // file.
        switch (error) {
            case EPIPE:
            case ECONNRESET:
            case ECONNABORTED:
            case ENOTCONN:
            case ESHUTDOWN:
            case ENETDOWN:
            case ENETUNREACH:
            case ENETRESET:
            case EHOSTDOWN:
            case EHOSTUNREACH:
            case ETIMEDOUT:
            case ENOTSOCK:
                break;
            default:
                fileFailed = true;
        }
        fail(SocketError::fromErrno(error));
        return -1;
    }
}

// Returns the bytes read, possibly fewer than size, or -1 on failure. 0 means the peer has
// finished sending, unless size was 0.
long Socket::receive(void* buffer, std::size_t size, std::int64_t timeoutMs, bool waitFirst) {
    checkTermination();
    if (size == 0) return 0;
    if (blockingReceives_) return receiveInCall(buffer, size, timeoutMs);
    const Deadline deadline(timeoutMs);
    // Saves a recv that would find nothing when the caller expects to wait. The blocking path
    // above ignores waitFirst.
    if (waitFirst && !await(fd_.get(), POLLIN, deadline)) return -1;
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failErrno();
            return -1;
        }
        if (!await(fd_.get(), POLLIN, deadline)) return -1;
    }
}

bool Socket::setBlockingReceives(bool on) {
    int nonBlocking = on ? 0 : 1;
    if (::ioctl(fd_.get(), FIONBIO, &nonBlocking) != 0) return failErrno();
    // Set only after the switch worked, so that receive() and sendFile() go by the mode the socket
    // is really in.
    blockingReceives_ = on;
    return true;
}

// Waits inside recv, with SO_RCVTIMEO as the limit, which saves the separate poll.
long Socket::receiveInCall(void* buffer, std::size_t size, std::int64_t timeoutMs) {
    const Deadline deadline(timeoutMs);
    std::int64_t limit = timeoutMs < 0 ? -1 : timeoutMs;
    for (;;) {
        // receiveTimeout_ remembers what the kernel was last given, so repeated receives with the
        // same limit skip the setsockopt.
        if (limit != receiveTimeout_) {
            // 0 would mean no limit to the kernel: the smallest one instead.
            const std::int64_t us = limit < 0 ? 0 : (limit == 0 ? 1 : limit * 1000);
            // 1500 ms becomes 1 s and 500000 us; no limit becomes 0, which the kernel takes as
            // waiting for ever.
            const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
            if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
                // The unknown value matches no limit, so the next receive sets the option again.
                receiveTimeout_ = kUnknownTimeout;
                failErrno();
                return -1;
            }
            receiveTimeout_ = limit;
        }
        ssize_t n = -1;
        int error = 0;
        {
            // The block holds the recv alone, so that the guard is gone before the result is
            // handled. errno is copied inside it, before the guard's destructor could change it.
            const BlockingCall call(fd_.get());
            if (call.skip()) {
                // Asked to end where it may not throw; the request may have cut the time-out.
                receiveTimeout_ = kUnknownTimeout;
                fail(SocketError::INTERRUPTED);
                return -1;
            }
            n = ::recv(fd_.get(), buffer, size, 0);
            error = errno;
        }
        if (n >= 0) return static_cast<long>(n);
        if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
            fail(SocketError::fromErrno(error));
            return -1;
        }
        if (terminationRequested()) {
            // The request cut the time-out short.
            receiveTimeout_ = kUnknownTimeout;
            checkTermination();
            fail(SocketError::INTERRUPTED);
            return -1;
        }
        // Another signal, or a time-out the kernel rounded: wait for what is left.
        limit = deadline.left();
        // Otherwise the loop sets the shorter limit: interrupted after 400 of 1000 ms, it goes on
        // with 600. Without a limit left() stays -1 and the wait simply resumes.
        if (limit == 0) {
            fail(SocketError::TIMED_OUT);
            return -1;
        }
    }
}

// Ends the sending side only: the peer reads end of stream while this side can still receive.
bool Socket::shutdownSend() { return ::shutdown(fd_.get(), SHUT_WR) == 0 || failErrno(); }

bool Socket::shutdownBoth() { return ::shutdown(fd_.get(), SHUT_RDWR) == 0 || failErrno(); }

int Socket::setReceiveLowWater(int count) { return setIntOption(fd_.get(), SOL_SOCKET, SO_RCVLOWAT, count); }

// Looks at waiting bytes without taking them and does not wait: with nothing there it returns -1
// and sets the last error. 0 means the peer has finished sending.
long Socket::peek(void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer, size, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        failErrno();
        return -1;
    }
}

// Closing again, or closing an empty Socket, is no error and returns 0.
int Socket::close() {
    if (!fd_.valid()) return 0;
    const int error = fd_.close();
    if (error == 0) return 0;
    const int code = SocketError::fromErrno(error);
    SocketError::setLast(code);
    return code;
}

ScopedSocketFault::ScopedSocketFault(Step step, int error, int count) {
    // Armed before the step is published, so that a thread which sees the step finds the error and
    // count ready; the destructor goes the other way round. The state is shared, so scopes must
    // not overlap: the end of one disarms the other.
    socketFault.arm(error, count);
    faultStep = static_cast<int>(step);
}

ScopedSocketFault::~ScopedSocketFault() {
    faultStep = -1;
    socketFault.disarm();
}

int ScopedSocketFault::failed() const { return socketFault.failed(); }

int ScopedSocketFault::passed() const { return socketFault.passed(); }

}  // namespace Vexaro::Platform
