#include "platform/MailslotSender.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/MailslotPath.h"
#include "platform/ThreadWait.h"

namespace Vexaro::Platform {

namespace {

std::int64_t monotonicMillis() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

MailslotSender::~MailslotSender() { close(); }

int MailslotSender::open(const std::string& name) {
    close();
    std::string path;
    if (int rc = MailslotPath::socketPath(name, false, path)) return rc;
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int rc = errno;
        ::close(sock);
        return rc;
    }
    sock_ = sock;
    return 0;
}

void MailslotSender::close() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
}

int MailslotSender::send(const void* data, std::size_t size, int waitMs) {
    if (sock_ < 0) return EBADF;
    if (size > MailslotPath::kMaxMessageBytes) return EMSGSIZE;
    const std::int64_t deadline = monotonicMillis() + (waitMs > 0 ? waitMs : 0);
    for (;;) {
        const ssize_t r = ::send(sock_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        const std::int64_t left = deadline - monotonicMillis();
        if (left <= 0) return EAGAIN;
        // Woken as soon as the receiver makes room; no spinning.
        waitWritable(sock_, left);
    }
}

}  // namespace Vexaro::Platform
