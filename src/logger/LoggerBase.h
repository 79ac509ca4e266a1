#pragma once

#include <string>

namespace Vexaro {

// The log engine as the record transport sees it: the one entry that takes a
// record line. The engine library builds the engine on this class; the
// logging handle only calls through the virtual table, so it links without it.
class LoggerBase {
  public:
    virtual ~LoggerBase() = default;
    LoggerBase(const LoggerBase&) = delete;
    LoggerBase& operator=(const LoggerBase&) = delete;

    // Dispatches one record line; false only when it is not a record line.
    virtual bool log(const std::string& line) = 0;

  protected:
    LoggerBase() = default;
};

}  // namespace Vexaro
