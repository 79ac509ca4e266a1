#pragma once

#include "common/Exception.h"

namespace Vexaro {

// Failures of mailslot messaging between processes.
class IPCException : public Exception {
  public:
    static constexpr int IC_NONE = 0;
    static constexpr int IC_NO_MESSAGE_FILE = 1;
    static constexpr int IC_CANNOT_CREATE_COMM = 2;
    static constexpr int IC_NOT_SENDER = 3;
    static constexpr int IC_NOT_RECEIVER = 4;
    static constexpr int IC_CANNOT_SEND = 5;
    static constexpr int IC_CANNOT_RECEIVE = 6;
    static constexpr int IC_MEM = 7;

    static constexpr int CATEGORY = 4;

    using Exception::Exception;

    std::string toString() const override;
    int category() const override;
};

}  // namespace Vexaro
