#pragma once

#include <string>

namespace Vexaro::Platform {

// State reports to the service manager's notify socket (NOTIFY_SOCKET: a
// path, or an abstract name starting with '@').
class ServiceNotifier {
  public:
    // NOTIFY_SOCKET is set.
    static bool enabled();
    // Sends the lines as one datagram; false when it could not.
    static bool send(const std::string& lines);
};

}  // namespace Vexaro::Platform
