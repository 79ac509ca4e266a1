/*
 * Sends messages through a datagram socket that open() connects to the receiver's path. send()
 * tries without blocking and, while the receiver is full, alternates between waiting for room and
 * trying again until its deadline. A process-wide counted fault, armed by ScopedMailslotSendFault,
 * can make open() fail before it looks at the name.
 */
#include "platform/MailslotSender.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/CountedFault.h"
#include "platform/MailslotPath.h"
#include "platform/ThreadWait.h"

namespace Vexaro::Platform {

namespace {

// Setting the wall clock does not move the monotonic clock, so it cannot stretch or cut short a
// deadline.
std::int64_t monotonicMillis() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ScopedMailslotSendFault's state.
CountedFault sendFault;

}  // namespace

MailslotSender::~MailslotSender() { close(); }

int MailslotSender::open(const std::string& name, MailslotPath::Failure* failure) {
    close();
    if (const int fault = sendFault.take()) return fault;
    std::string path;
    if (int rc = MailslotPath::socketPath(name, false, path, failure)) return rc;
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
    // Filled only once connect() has succeeded: after a failed open(), isOpen() is false and
    // send() answers EBADF.
    sock_ = std::move(sock);
    return 0;
}

void MailslotSender::close() { sock_.reset(); }

int MailslotSender::send(const void* data, std::size_t size, int waitMs) {
    if (!sock_.valid()) return EBADF;
    if (size > MailslotPath::kMaxMessageBytes) return EMSGSIZE;
    // Fixed once, so repeated wakes cannot prolong the wait: with waitMs 500, a wake after 200 ms
    // leaves 300. Zero or less still allows a first attempt, and a full receiver then gives
    // EAGAIN.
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

ScopedMailslotSendFault::ScopedMailslotSendFault(int error, int count) { sendFault.arm(error, count); }

ScopedMailslotSendFault::~ScopedMailslotSendFault() { sendFault.disarm(); }

int ScopedMailslotSendFault::failed() const { return sendFault.failed(); }

int ScopedMailslotSendFault::passed() const { return sendFault.passed(); }

}  // namespace Vexaro::Platform
