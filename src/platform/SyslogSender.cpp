/*
 * Formats a log entry as one datagram and sends it over a local socket that stays connected
 * between calls. send() builds the datagram and looks up the path before locking, then connects if
 * there is no socket or the path has changed, and makes one more attempt on a fresh connection if
 * the peer is gone. The methods ending in Locked share fd_ and connectedPath_ and must be called
 * with m_ held. Failures travel back as errno values, not as exceptions.
 */
#include "platform/SyslogSender.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/LocalTime.h"
#include "platform/ThreadWait.h"

namespace Vexaro::Platform {

namespace {

constexpr const char* kDefaultSocket = "/dev/log";
constexpr const char* kTag = "Vexaro";
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

SyslogSender::~SyslogSender() {
    std::lock_guard lk(m_);
    closeLocked();
}

std::string SyslogSender::socketPath() {
    if (auto v = getEnv("VEXARO_SYSLOG_SOCKET"); v && !v->empty()) return *v;
    return kDefaultSocket;
}

int SyslogSender::priority(Severity severity) {
    // Error is the starting value, so a severity not matched below is reported as an error. A
    // warning gives 3 * 8 + 4 = 28.
    int level = 3;  // LOG_ERR
    if (severity == Severity::Information) level = 6;
    if (severity == Severity::Warning) level = 4;
    return FACILITY * 8 + level;
}

std::string SyslogSender::formatDatagram(Severity severity, const std::string& text, std::int64_t wallSeconds,
                                         long pid) {
    std::tm tm{};
    if (!localFields(wallSeconds, tm)) {
        // If local time cannot be worked out, the entry carries UTC instead of an empty date.
        const std::time_t t = static_cast<std::time_t>(wallSeconds);
        gmtime_r(&t, &tm);
    }
    // Keeps the index inside kMonths even if neither conversion filled tm properly.
    const int month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0;
    char head[96];
    const int n = std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d %s[%ld]: ", priority(severity),
                                kMonths[month], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, kTag, pid);
    std::string out(head, n > 0 ? static_cast<std::size_t>(n) : 0);
    // The limit covers head and text together. A head such as "<27>Jan  5 03:04:05 Vexaro[123]: "
    // takes 33 bytes and leaves 8159 for the text; the head itself is never shortened.
    const std::size_t room = MAX_DATAGRAM > out.size() ? MAX_DATAGRAM - out.size() : 0;
    out.append(text, 0, room);
    return out;
}

// May be called again when already closed. The emptied path belongs to the state without a socket.
void SyslogSender::closeLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connectedPath_[0] = '\0';
}

int SyslogSender::connectLocked(const std::string& path) {
    // Closing first means that each failure return below leaves fd_ at -1, so the next send()
    // tries to connect again.
    closeLocked();
    sockaddr_un addr{};
    static_assert(sizeof addr.sun_path == PATH_ROOM);
    addr.sun_family = AF_UNIX;
    // A path may have at most 107 bytes, which leaves the last byte of the zeroed sun_path as its
    // terminator.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // close() may change errno, so the cause is saved first.
        const int err = errno;
        ::close(fd);
        return err;
    }
    // Set only after connect succeeded, so fd_ >= 0 means that connectedPath_ names the socket it
    // is connected to.
    fd_ = fd;
    path.copy(connectedPath_, path.size());
    connectedPath_[path.size()] = '\0';
    return 0;
}

int SyslogSender::sendLocked(const std::string& datagram) {
    // Non-blocking, with a bounded wait for room: a stuck daemon must not
    // hold the logging thread (and the locks it holds) for long.
    // The real clock: the daemon lives in real time, not on a test's clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SEND_WAIT_MILLIS);
    for (;;) {
        const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return 0;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) return err;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitWritable(fd_, left.count())) return EAGAIN;
    }
}

int SyslogSender::send(Severity severity, const std::string& text) {
    const std::string datagram =
        formatDatagram(severity, text, currentClock().wallSeconds(), static_cast<long>(::getpid()));
    const std::string path = socketPath();
    std::lock_guard lk(m_);
    if (fd_ < 0 || path != connectedPath_) {
        if (const int err = connectLocked(path); err != 0) return err;
    }
    int err = sendLocked(datagram);
    if (err == ECONNREFUSED || err == ENOTCONN || err == EPIPE || err == EDESTADDRREQ) {
        // The daemon went away (or restarted on a new socket): one fresh connection.
        err = connectLocked(path);
        if (err == 0) err = sendLocked(datagram);
    }
    // EAGAIN only means the queue stayed full, so that connection is kept. After other errors the
    // next send() starts with a new one.
    if (err != 0 && err != EAGAIN) closeLocked();
    return err;
}

}  // namespace Vexaro::Platform
