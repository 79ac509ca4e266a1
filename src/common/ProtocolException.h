#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/Exception.h"

namespace Vexaro {

// Failures of the server protocol and the network layer.
class ProtocolException : public Exception {
  public:
    static constexpr int TM_NONE = 0;
    static constexpr int PR_MEM = 1;
    static constexpr int PR_MULTIPLE = 2;
    static constexpr int PR_FATAL = 3;
    static constexpr int PR_TYPE_LENGTH = 4;
    static constexpr int PR_SEND = 5;
    static constexpr int PR_RECEIVE = 6;
    static constexpr int PR_MISSING_LOGGER = 7;
    static constexpr int PR_SOCKET_CLOSED = 8;
    static constexpr int PR_TYPE = 9;
    static constexpr int PR_UNKNOWN = 10;
    static constexpr int PR_INVALID_JOB_NO = 11;
    static constexpr int PR_CANNOT_RUN = 12;
    static constexpr int PR_PROCESS_ERROR = 13;
    static constexpr int PR_THREAD_ERROR = 15;
    static constexpr int PR_JOB_UNDEF = 16;

    static constexpr int CATEGORY = 3;

    // What broke a conversation off, where the layer that saw it knows: a
    // reader of the exception learns it without reading the detail text.
    struct Cause {
        enum class Kind {
            NONE,          // not told, or not the peer's doing
            CLOSED,        // the peer closed (or reset) the connection
            SILENT,        // no byte arrived within timeoutMs
            STALLED,       // the peer took no byte within timeoutMs
            UNEXPECTED,    // expected and received name what the protocol wanted and what came
            SOCKET_ERROR,  // socketError, a Windows-sockets code
        };
        Kind kind = Kind::NONE;
        std::int64_t timeoutMs = 0;
        int socketError = 0;
        std::string expected;
        std::string received;

        static Cause of(Kind kind) {
            Cause c;
            c.kind = kind;
            return c;
        }
        static Cause closed() { return of(Kind::CLOSED); }
        static Cause timedOut(std::int64_t ms, bool receiving) {
            Cause c = of(receiving ? Kind::SILENT : Kind::STALLED);
            c.timeoutMs = ms;
            return c;
        }
        static Cause unexpected(std::string expected, std::string received) {
            Cause c = of(Kind::UNEXPECTED);
            c.expected = std::move(expected);
            c.received = std::move(received);
            return c;
        }
        static Cause socket(int code) {
            Cause c = of(Kind::SOCKET_ERROR);
            c.socketError = code;
            return c;
        }

        // What happened, as an operator reads it ("closed by the server", "no
        // answer within the idle time-out of 5 s", ...); empty for NONE.
        std::string text() const;
    };

    using Exception::Exception;
    ProtocolException(int code, const std::string& message, const std::string& file, int line, Cause cause)
        : Exception(code, message, file, line), cause_(std::move(cause)) {}

    std::string toString() const override;
    int category() const override;

    const Cause& cause() const { return cause_; }

  private:
    Cause cause_;
};

}  // namespace Vexaro
