#pragma once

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

    using Exception::Exception;

    std::string toString() const override;
    int category() const override;
};

}  // namespace Vexaro
