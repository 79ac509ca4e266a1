#pragma once

#include <string>

#include "common/SmartPointer.h"
#include "logger/engine/LoggerBase.h"
#include "logger/handle/LogMessenger.h"

namespace Vexaro {

// Hands each line straight to the log engine on the calling thread.
class LogMessengerDirect : public LogMessenger {
  public:
    LogMessengerDirect() = default;
    ~LogMessengerDirect() override = default;

    // Called once, before other threads log: until then every line is dropped.
    void setLoggerBase(SmartPointer<LoggerBase> base);

    // False without an engine (or once it was destroyed); otherwise what the
    // engine answers. The engine's exceptions pass through.
    bool send(const std::string& line) override;
    // The record itself, without its line (LoggerBase::logRecord).
    bool sendRecord(LogRecord& record) override;

  private:
    SmartPointer<LoggerBase> loggerBase_;
};

}  // namespace Vexaro
