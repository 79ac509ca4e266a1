#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LogMessenger.h"
#include "logger/handle/LogRecord.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/SocketHandle.h"
#include "platform/Socket.h"
#include "support/TestDir.h"
#include "support/ThreadQueueCheck.h"

namespace VexaroTest {

// Keeps every record the protocol logs.
class NetCapture final : public Vexaro::LogMessenger {
  public:
    bool send(const std::string& line) override {
        Vexaro::LogRecord r;
        if (!Vexaro::LogCommons::parse(line, r)) return false;
        std::lock_guard<std::mutex> l(mutex_);
        records_.push_back(r);
        return true;
    }
    std::vector<Vexaro::LogRecord> records() const {
        std::lock_guard<std::mutex> l(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mutex_);
        records_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Vexaro::LogRecord> records_;
};

// A numbered message of the protocol module: number, severity, parameters as
// "|"-separated texts.
struct NetMessage {
    int id;
    int severity;
    std::string params;
    bool operator==(const NetMessage&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const NetMessage& m) {
    return os << "{" << m.id << ", " << m.severity << ", \"" << m.params << "\"}";
}

// Registers a capturing protocol logger (module 3) and, on demand, a
// configuration; releases the protocol's static state at the end.
class NetworkTest : public ::testing::Test {
  protected:
    // In the constructor: members of derived fixtures may log as they are made.
    NetworkTest() {
        dir.isolateEnvironment();
        Vexaro::LoggerUnit::setGlobalDebugLevel(5);
        Vexaro::LoggerUnit::setGlobalSeverity(0);
        logger = Vexaro::SmartPointer<Vexaro::LoggerUnit>::make(centre, 3);
        Vexaro::ProtocolHandler::setLogger(logger);
    }
    ~NetworkTest() override = default;
    void TearDown() override { Vexaro::ProtocolHandler::reset(); }

    // Loads a configuration text and registers the reader.
    void configure(const std::string& text) {
        reader = Vexaro::SmartPointer<Vexaro::ConfReader>::make(centre);
        reader->loadText(text, "main.conf");
        Vexaro::ProtocolHandler::setHandles({}, reader, {});
    }
    // A configuration of the server's name and port, and of the time limits
    // when given (seconds; 0 leaves the key out).
    void configureServer(const std::string& host, int port, int idleSeconds = 0, int connectSeconds = 0) {
        std::string text = "protocol()=\"\"{ network()=\"\"{ server-name(String)=\"" + host + "\"{}";
        if (port >= 0) text += " server-port(NetworkPort)=" + std::to_string(port) + "{}";
        text += " connection()=\"\"{";
        if (idleSeconds > 0) text += " idle-timeout(Integer)=" + std::to_string(idleSeconds) + "{}";
        if (connectSeconds > 0) text += " connect-timeout(Integer)=" + std::to_string(connectSeconds) + "{}";
        text += " } } }";
        configure(text);
    }

    // Protocol messages in order.
    std::vector<NetMessage> messages() const {
        std::vector<NetMessage> out;
        for (const auto& r : capture().records()) {
            if (r.kind != Vexaro::LogRecord::KIND_LOG || r.module != 3) continue;
            std::string params;
            for (char c : r.text) {
                if (c == '\x1A') {
                    params += '|';
                } else {
                    params += c;
                }
            }
            // Drop the type letters: "s" and "n" start each parameter.
            std::string plain;
            bool start = true;
            for (char c : params) {
                if (start) {
                    start = false;
                    continue;
                }
                plain += c;
                if (c == '|') start = true;
            }
            if (!plain.empty() && plain.back() == '|') plain.pop_back();
            out.push_back({r.messageId, r.severity, plain});
        }
        return out;
    }
    // Protocol debug lines (level, text) in order.
    std::vector<std::pair<int, std::string>> debugLines() const {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& r : capture().records()) {
            if (r.kind == Vexaro::LogRecord::KIND_DEBUG && r.module == 3) out.emplace_back(r.debugLevel, r.text);
        }
        return out;
    }
    bool logged(int level, const std::string& text) const {
        const auto lines = debugLines();
        return std::find(lines.begin(), lines.end(), std::make_pair(level, text)) != lines.end();
    }
    NetCapture& capture() const { return static_cast<NetCapture&>(*messengerHandle); }

    // First, so that its check comes after everything else of the fixture is gone.
    ThreadQueueCheck queueCheck;
    TestDir dir;
    Vexaro::SmartPointer<Vexaro::LogMessenger> messengerHandle =
        Vexaro::SmartPointer<Vexaro::LogMessenger>::make<NetCapture>();
    Vexaro::SmartPointer<Vexaro::LoggerCentre> centre =
        Vexaro::SmartPointer<Vexaro::LoggerCentre>::make(1, messengerHandle);
    Vexaro::SmartPointer<Vexaro::LoggerUnit> logger;
    Vexaro::SmartPointer<Vexaro::ConfReader> reader;
};

// The test's end of a local stream pair: plain blocking POSIX calls, so that
// what the code under test sends and receives is checked by other code.
class PeerEnd {
  public:
    PeerEnd() = default;
    explicit PeerEnd(int fd) : fd_(fd) {}
    ~PeerEnd() { close(); }
    PeerEnd(PeerEnd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    PeerEnd& operator=(PeerEnd&& o) noexcept {
        close();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }

    int fd() const { return fd_; }
    void write(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // Up to n bytes, fewer when the other end closes first.
    std::string read(std::size_t n) const {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Everything until the other end closes.
    std::string readToEnd() const { return read(static_cast<std::size_t>(-1)); }
    // Whether the other end has closed (reads what is left first).
    bool closedByOther() const {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }
    // Nothing is waiting to be read right now.
    bool nothingPending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    void shutdownWrite() const { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

// A SocketHandle on one end of a local stream pair, the PeerEnd on the other.
inline void connectPair(Vexaro::SocketHandle& handle, PeerEnd& peer) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    handle.adopt(Vexaro::Platform::Socket(Vexaro::Platform::UniqueFd(fds[0])));
    peer = PeerEnd(fds[1]);
}

// A listening TCP socket on 127.0.0.1 and a free port.
class LocalListener {
  public:
    explicit LocalListener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, backlog);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LocalListener() { close(); }
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;

    int port() const { return port_; }
    PeerEnd accept() const { return PeerEnd(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 bound but never listening: every connect to it is
// refused, and no other process can take the port while this lives.
class RefusingPort {
  public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // 0 when no port could be bound.
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Bytes from a list of values: "\x00\x00\x00\x01" from {0, 0, 0, 1}.
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Protocol::setOpenedHook for one test.
struct OpenedHook {
    explicit OpenedHook(std::function<void(const std::string&)> hook) {
        Vexaro::Protocol::setOpenedHook(std::move(hook));
    }
    ~OpenedHook() { Vexaro::Protocol::setOpenedHook({}); }
    OpenedHook(const OpenedHook&) = delete;
    OpenedHook& operator=(const OpenedHook&) = delete;
};

}  // namespace VexaroTest
