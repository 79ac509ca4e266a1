#pragma once

#include <string>

namespace Vexaro::Platform {

// State reports to the service manager's notify socket (NOTIFY_SOCKET: a
// path, or an abstract name starting with '@').
class ServiceNotifier {
  public:
    // NOTIFY_SOCKET is set.
    static bool enabled();
    // Sends the lines as one datagram; false when it could not, with the
    // errno value in error when one is given.
    static bool send(const std::string& lines, int* error = nullptr);
    // The socket's name as NOTIFY_SOCKET gives it.
    static std::string socketName();
};

}  // namespace Vexaro::Platform
