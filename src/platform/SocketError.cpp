/*
 * Translates errno values and resolver results into one numbering of socket errors, turns such
 * codes into text, and keeps a last code for each thread. A caller passes errno to fromErrno, or a
 * getaddrinfo result to fromLookup, and can store the answer with setLast for a later call of last
 * on the same thread. The lookups search constant tables from top to bottom and take the first
 * match, so row order matters where a code occurs twice. The tables are never written and the last
 * code is thread-local, so no lock is needed.
 */
#include "platform/SocketError.h"

#include <netdb.h>

#include <cerrno>
#include <system_error>

namespace Vexaro::Platform {

namespace {

// Changes only through setLast: the conversions below leave it alone, and a later success does not
// clear it by itself. Read it only after an operation has reported failure.
thread_local int lastError = 0;

struct ErrnoRow {
    int error;
    int code;
};

// Several errno values may share a code, but each has one row. Going back from code to errno,
// systemText takes the first row, so the order decides the wording: NO_BUFFERS gives the text of
// ENOBUFS, not ENOMEM, and ACCESS that of EACCES, not EPERM.
constexpr ErrnoRow kErrnoCodes[] = {
    {EINTR, SocketError::INTERRUPTED},
    {EACCES, SocketError::ACCESS},
    {EPERM, SocketError::ACCESS},
    {EFAULT, SocketError::FAULT},
    {EINVAL, SocketError::INVALID},
    {EMFILE, SocketError::TOO_MANY_DESCRIPTORS},
    {ENFILE, SocketError::TOO_MANY_DESCRIPTORS},
    {EAGAIN, SocketError::WOULD_BLOCK},
    {EINPROGRESS, SocketError::IN_PROGRESS},
    {EALREADY, SocketError::ALREADY},
    {ENOTSOCK, SocketError::NOT_SOCKET},
    {EBADF, SocketError::NOT_SOCKET},
    {EDESTADDRREQ, SocketError::DESTINATION_REQUIRED},
    {EMSGSIZE, SocketError::MESSAGE_SIZE},
    {EPROTOTYPE, SocketError::PROTOTYPE},
    {ENOPROTOOPT, SocketError::NO_PROTOCOL_OPTION},
    {EPROTONOSUPPORT, SocketError::PROTOCOL_NOT_SUPPORTED},
    {ESOCKTNOSUPPORT, SocketError::SOCKET_TYPE_NOT_SUPPORTED},
    {EOPNOTSUPP, SocketError::OPERATION_NOT_SUPPORTED},
    {EPFNOSUPPORT, SocketError::PROTOCOL_FAMILY_NOT_SUPPORTED},
    {EAFNOSUPPORT, SocketError::ADDRESS_FAMILY_NOT_SUPPORTED},
    {EADDRINUSE, SocketError::ADDRESS_IN_USE},
    {EADDRNOTAVAIL, SocketError::ADDRESS_NOT_AVAILABLE},
    {ENETDOWN, SocketError::NETWORK_DOWN},
    {ENETUNREACH, SocketError::NETWORK_UNREACHABLE},
    {ENETRESET, SocketError::NETWORK_RESET},
    {ECONNABORTED, SocketError::CONNECTION_ABORTED},
    {ECONNRESET, SocketError::CONNECTION_RESET},
    {ENOBUFS, SocketError::NO_BUFFERS},
    {ENOMEM, SocketError::NO_BUFFERS},
    {EISCONN, SocketError::IS_CONNECTED},
    {ENOTCONN, SocketError::NOT_CONNECTED},
    {EPIPE, SocketError::SHUT_DOWN},
    {ESHUTDOWN, SocketError::SHUT_DOWN},
    {ETIMEDOUT, SocketError::TIMED_OUT},
    {ECONNREFUSED, SocketError::CONNECTION_REFUSED},
    {ENAMETOOLONG, SocketError::NAME_TOO_LONG},
    {EHOSTDOWN, SocketError::HOST_DOWN},
    {EHOSTUNREACH, SocketError::HOST_UNREACHABLE},
};

struct TextRow {
    int code;
    const char* text;
};

// Not every code has a row: CONNECTION_RESET, for one, has none and so reads "Unknown" from
// text(), though systemText finds its errno. The lookup codes and NOT_INITIALISED are the reverse
// case, with a row here and no errno.
constexpr TextRow kTexts[] = {
    {SocketError::INTERRUPTED, "A blocking call was canceled"},
    {SocketError::ACCESS,
     "Attempt to connect datagram socket to broadcast address failed because setsockopt option "
     "SO_BROADCAST is not enabled"},
    {SocketError::FAULT, "Host name is not a valid part of the user address space"},
    {SocketError::INVALID, "The socket is a listening socket"},
    {SocketError::TOO_MANY_DESCRIPTORS, "No more socket descriptors are available"},
    {SocketError::WOULD_BLOCK,
     "Socket is marked as nonblocking and the connection cannot be completed immediately"},
    {SocketError::IN_PROGRESS,
     "Blocking call in progress, or the service provider is still processing a callback function"},
    {SocketError::ALREADY, "A nonblocking connect call is in progress on the socket"},
    {SocketError::NOT_SOCKET, "Not a socket"},
    {SocketError::PROTOTYPE, "Protocol is of wrong type for the socket"},
    {SocketError::PROTOCOL_NOT_SUPPORTED, "Protocol is not supported"},
    {SocketError::SOCKET_TYPE_NOT_SUPPORTED, "Socket type is not supported in this address family"},
    {SocketError::ADDRESS_FAMILY_NOT_SUPPORTED, "Address family is not supported"},
    {SocketError::ADDRESS_IN_USE, "Socket's local address is already in use"},
    {SocketError::ADDRESS_NOT_AVAILABLE, "The remote address is not a valid address"},
    {SocketError::NETWORK_DOWN, "The network subsystem has failed"},
    {SocketError::NETWORK_UNREACHABLE, "The network cannot be reached from this host at this time"},
    {SocketError::NO_BUFFERS, "No buffer space is available - socket cannot be created"},
    {SocketError::IS_CONNECTED, "Socket is already connected"},
    {SocketError::TIMED_OUT, "Attempt to connect timed out without establishing a connection"},
    {SocketError::CONNECTION_REFUSED, "The attempt to connect was rejected"},
    {SocketError::NOT_INITIALISED, "Networking not initialized"},
    {SocketError::UNKNOWN_HOST, "Authoritative answer: host not found"},
    {SocketError::LOOKUP_AGAIN, "Nonauthoritative: host not found, or server failure"},
    {SocketError::LOOKUP_FAILED, "A nonrecoverable error occurred"},
    {SocketError::NO_NAME_RECORD, "Valid name, no data record of requested type"},
};

}  // namespace

int SocketError::fromErrno(int error) {
    // The two names may have different values on some platforms; folding them lets one table row
    // serve both.
    if (error == EWOULDBLOCK) error = EAGAIN;
    for (const ErrnoRow& row : kErrnoCodes) {
        if (row.error == error) return row.code;
    }
    // Zero has no row either, so "no error" stays 0. Errno numbers on Linux are far below 10004,
    // so a number passed through cannot be mistaken for one of the codes.
    return error;
}

int SocketError::fromLookup(int eaiError) {
    switch (eaiError) {
        case 0:
            return 0;
        case EAI_NONAME:
            return UNKNOWN_HOST;
        case EAI_AGAIN:
            return LOOKUP_AGAIN;
        case EAI_FAIL:
            return LOOKUP_FAILED;
        case EAI_NODATA:
            return NO_NAME_RECORD;
        case EAI_SYSTEM:
            // The resolver left the real cause in errno, so call this right after the failed
            // lookup, before another call can overwrite it.
            return fromErrno(errno);
        default:
            return eaiError;
    }
}

std::string SocketError::text(int code) {
    for (const TextRow& row : kTexts) {
        if (row.code == code) return row.text;
    }
    return "Unknown";
}

// Searches the errno table backwards: 10061 leads to ECONNREFUSED and its system message. 11001
// comes from the resolver and has no errno row, so it falls through to text().
std::string SocketError::systemText(int code) {
    for (const ErrnoRow& row : kErrnoCodes) {
        if (row.code == code) return std::generic_category().message(row.error);
    }
    return text(code);
}

int SocketError::last() { return lastError; }

void SocketError::setLast(int code) { lastError = code; }

}  // namespace Vexaro::Platform
