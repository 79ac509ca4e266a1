#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace VexaroTest {

// A plain blocking TCP client on 127.0.0.1: the other end that protocol peers
// (the server double, the stand-in central server) are checked against.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Takes over a connected descriptor.
    explicit RawClient(int fd) : fd_(fd), connected_(fd >= 0) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send(const std::string& b) {
        ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    // Up to n bytes, fewer only when the peer closed.
    std::string read(std::size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    // Everything until the peer closes.
    std::string readToEnd() { return read(std::size_t(1) << 30); }
    void closeWrite() { ::shutdown(fd_, SHUT_WR); }

    // Wire elements, written here on their own for the tests.
    static std::string scalar(std::uint32_t v) {
        const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
        return std::string(b, 4);
    }
    static std::string string(const std::string& s) {
        return scalar(static_cast<std::uint32_t>(s.size())) + s;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace VexaroTest
