#pragma once

#include <string>

#include "logger/handle/LogCommons.h"
#include "logger/handle/LogRecord.h"

namespace Vexaro {

// Carries record lines from the LoggerCentre to the log engine.
class LogMessenger {
  public:
    virtual ~LogMessenger() = default;
    // Hands one record line on; true when the log engine accepted it.
    virtual bool send(const std::string& line) = 0;
    // Hands one record of this process on. A messenger that reaches the
    // engine in this process passes the record itself (which the engine may
    // change); the others send its record line.
    virtual bool sendRecord(LogRecord& record) {
        std::string line;
        LogCommons::serialize(record, line);
        return send(line);
    }

  protected:
    LogMessenger() = default;
    LogMessenger(const LogMessenger&) = default;
    LogMessenger& operator=(const LogMessenger&) = default;
};

}  // namespace Vexaro
