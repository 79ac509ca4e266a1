#include "platform/MailslotSender.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/MailslotPath.h"
#include "platform/ThreadWait.h"

namespace Vexaro::Platform {

namespace {

std::int64_t monotonicMillis() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ScopedMailslotSendFault's state.
std::atomic<int> faultError{0};
std::atomic<int> faultsLeft{0};
std::atomic<int> faultsDone{0};
std::atomic<int> faultsPassed{0};
std::atomic<bool> faultScope{false};

// The seam's error for this open, or 0.
int injectedFault() {
    if (!faultScope.load()) return 0;
    int left = faultsLeft.load();
    do {
        if (left <= 0) {
            ++faultsPassed;
            return 0;
        }
    } while (!faultsLeft.compare_exchange_weak(left, left - 1));
    ++faultsDone;
    return faultError.load();
}

}  // namespace

MailslotSender::~MailslotSender() { close(); }

int MailslotSender::open(const std::string& name) {
    close();
    if (const int fault = injectedFault()) return fault;
    std::string path;
    if (int rc = MailslotPath::socketPath(name, false, path)) return rc;
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
    sock_ = std::move(sock);
    return 0;
}

void MailslotSender::close() { sock_.reset(); }

int MailslotSender::send(const void* data, std::size_t size, int waitMs) {
    if (!sock_.valid()) return EBADF;
    if (size > MailslotPath::kMaxMessageBytes) return EMSGSIZE;
    const std::int64_t deadline = monotonicMillis() + (waitMs > 0 ? waitMs : 0);
    for (;;) {
        const ssize_t r = ::send(sock_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        const std::int64_t left = deadline - monotonicMillis();
        if (left <= 0) return EAGAIN;
        // Woken as soon as the receiver makes room; no spinning.
        waitWritable(sock_.get(), left);
    }
}

ScopedMailslotSendFault::ScopedMailslotSendFault(int error, int count) {
    faultsLeft = 0;
    faultsDone = 0;
    faultsPassed = 0;
    faultError = error;
    faultsLeft = count;
    faultScope = true;
}

ScopedMailslotSendFault::~ScopedMailslotSendFault() {
    faultScope = false;
    faultsLeft = 0;
}

int ScopedMailslotSendFault::failed() const { return faultsDone.load(); }

int ScopedMailslotSendFault::passed() const { return faultsPassed.load(); }

}  // namespace Vexaro::Platform
