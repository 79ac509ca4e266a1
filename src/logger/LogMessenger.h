#pragma once

#include <string>

namespace Vexaro {

// Carries record lines from the LoggerCentre to the log engine.
class LogMessenger {
  public:
    virtual ~LogMessenger() = default;
    // Hands one record line on; true when the log engine accepted it.
    virtual bool send(const std::string& line) = 0;

  protected:
    LogMessenger() = default;
    LogMessenger(const LogMessenger&) = default;
    LogMessenger& operator=(const LogMessenger&) = default;
};

}  // namespace Vexaro
