#pragma once

#include <string>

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

    // A mailslot that could not be made, or reached, for its directory: the
    // directory and the cause in words; empty otherwise.
    const std::string& directory() const { return directory_; }
    const std::string& cause() const { return cause_; }
    void setPlace(const std::string& directory, const std::string& cause) {
        directory_ = directory;
        cause_ = cause;
    }

  private:
    std::string directory_;
    std::string cause_;
};

}  // namespace Vexaro
