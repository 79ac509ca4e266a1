#pragma once

#include <string>

namespace Vexaro::Platform {

// Socket errors in the numbering the service prints: the Windows-sockets codes
// (10061 for a refused connection, 11001 for an unknown host, ...). Every
// failed operation of Socket stores its code as the calling thread's last
// socket error.
class SocketError {
public:
    static constexpr int INTERRUPTED = 10004;
    static constexpr int ACCESS = 10013;
    static constexpr int FAULT = 10014;
    static constexpr int INVALID = 10022;
    static constexpr int TOO_MANY_DESCRIPTORS = 10024;
    static constexpr int WOULD_BLOCK = 10035;
    static constexpr int IN_PROGRESS = 10036;
    static constexpr int ALREADY = 10037;
    static constexpr int NOT_SOCKET = 10038;
    static constexpr int DESTINATION_REQUIRED = 10039;
    static constexpr int MESSAGE_SIZE = 10040;
    static constexpr int PROTOTYPE = 10041;
    static constexpr int NO_PROTOCOL_OPTION = 10042;
    static constexpr int PROTOCOL_NOT_SUPPORTED = 10043;
    static constexpr int SOCKET_TYPE_NOT_SUPPORTED = 10044;
    static constexpr int OPERATION_NOT_SUPPORTED = 10045;
    static constexpr int PROTOCOL_FAMILY_NOT_SUPPORTED = 10046;
    static constexpr int ADDRESS_FAMILY_NOT_SUPPORTED = 10047;
    static constexpr int ADDRESS_IN_USE = 10048;
    static constexpr int ADDRESS_NOT_AVAILABLE = 10049;
    static constexpr int NETWORK_DOWN = 10050;
    static constexpr int NETWORK_UNREACHABLE = 10051;
    static constexpr int NETWORK_RESET = 10052;
    static constexpr int CONNECTION_ABORTED = 10053;
    static constexpr int CONNECTION_RESET = 10054;
    static constexpr int NO_BUFFERS = 10055;
    static constexpr int IS_CONNECTED = 10056;
    static constexpr int NOT_CONNECTED = 10057;
    static constexpr int SHUT_DOWN = 10058;
    static constexpr int TIMED_OUT = 10060;
    static constexpr int CONNECTION_REFUSED = 10061;
    static constexpr int NAME_TOO_LONG = 10063;
    static constexpr int HOST_DOWN = 10064;
    static constexpr int HOST_UNREACHABLE = 10065;
    static constexpr int NOT_INITIALISED = 10093;
    static constexpr int UNKNOWN_HOST = 11001;
    static constexpr int LOOKUP_AGAIN = 11002;
    static constexpr int LOOKUP_FAILED = 11003;
    static constexpr int NO_NAME_RECORD = 11004;

    // The code of an errno value; a value without a counterpart keeps its
    // number (and so prints as "Unknown").
    static int fromErrno(int error);
    // The code of a getaddrinfo/getnameinfo result (EAI_SYSTEM: of errno);
    // any other keeps its (negative) number.
    static int fromLookup(int eaiError);

    // The text the service prints for a code; "Unknown" for a code it has no
    // text for.
    static std::string text(int code);
    // The operating system's own text for a code ("Address already in use"),
    // for lines an operator reads; text(code) for a code without one.
    static std::string systemText(int code);

    // The calling thread's last socket error; 0 before any.
    static int last();
    static void setLast(int code);
};

}  // namespace Vexaro::Platform
