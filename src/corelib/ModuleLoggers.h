#pragma once

#include <cstdint>

namespace VexaroCorelib {

class Logger;

// The loggers of the library's modules are globals built at start-up (their
// definitions are in Globals.cpp). The library reaches them only through
// these slots, which hold a logger from the end of its construction to the
// start of its destruction, so nothing touches one that is not built yet or
// already gone.
enum class ModuleLogger : std::uint8_t { Ims, ThreadLock };

// The module's logger, or null outside its life.
Logger* moduleLogger(ModuleLogger module);

// Fills a slot for its own life; defined right after the logger it names.
class ModuleLoggerRegistration {
  public:
    ModuleLoggerRegistration(ModuleLogger module, Logger& logger);
    ~ModuleLoggerRegistration();
    ModuleLoggerRegistration(const ModuleLoggerRegistration&) = delete;
    ModuleLoggerRegistration& operator=(const ModuleLoggerRegistration&) = delete;

  private:
    ModuleLogger module_;
};

}  // namespace VexaroCorelib
