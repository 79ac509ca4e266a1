#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace VexaroTest {

// A stand-in for the system log daemon: a datagram socket bound at a path
// (the test's VEXARO_SYSLOG_SOCKET), read by the test.
class FakeSyslogDaemon {
  public:
    explicit FakeSyslogDaemon(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path.c_str());
        bound_ = fd_ >= 0 && path.size() < sizeof addr.sun_path &&
                 ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~FakeSyslogDaemon() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    FakeSyslogDaemon(const FakeSyslogDaemon&) = delete;
    FakeSyslogDaemon& operator=(const FakeSyslogDaemon&) = delete;

    bool bound() const { return bound_; }

    // The next datagram; none when nothing arrives (the limit only keeps a
    // broken sender from hanging the test).
    std::optional<std::string> receive() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return std::nullopt;
        std::string buf(65536, '\0');
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    // A datagram is waiting now.
    bool pending() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    // The text after "]: " of a received datagram.
    static std::string message(const std::string& datagram) {
        const auto at = datagram.find("]: ");
        return at == std::string::npos ? std::string() : datagram.substr(at + 3);
    }

    // Reads datagrams until one whose message ends with text arrives; false
    // when the sender stops first.
    bool receivesEndingWith(const std::string& text) {
        while (const std::optional<std::string> datagram = receive()) {
            if (message(*datagram).ends_with(text)) return true;
        }
        return false;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace VexaroTest
