/*
 * Each send reads the socket's name from the environment, opens a Unix datagram socket, sends once
 * and closes it, so no state is kept between calls. Failures come back as false with an errno
 * value.
 */
#include "platform/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/UniqueFd.h"

namespace Vexaro::Platform {

namespace {

std::string notifySocket() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    return name ? std::string(name) : std::string();
}

}  // namespace

bool ServiceNotifier::enabled() { return !notifySocket().empty(); }

std::string ServiceNotifier::socketName() { return notifySocket(); }

bool ServiceNotifier::send(const std::string& lines, int* error) {
    const auto fail = [error](int code) {
        if (error != nullptr) *error = code;
        return false;
    };
    const std::string name = notifySocket();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must be shorter than sun_path, which leaves room for a path's closing NUL.
    if (name.empty() || name.size() >= sizeof address.sun_path) return fail(EINVAL);
    if (name[0] != '/' && name[0] != '@') return fail(EINVAL);
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // An abstract name is delimited by its length, so a trailing NUL would become part of it.
    // After the offset, "/run/n" counts 7 bytes and "@n" counts 2.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(errno);
    const ssize_t sent = ::sendto(fd.get(), lines.data(), lines.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    if (sent < 0) return fail(errno);
    if (sent != static_cast<ssize_t>(lines.size())) return fail(EMSGSIZE);
    return true;
}

}  // namespace Vexaro::Platform
