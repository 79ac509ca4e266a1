#pragma once

#include <string>
#include <utility>

#include "logger/handle/LoggerUnit.h"
#include "logger/handle/ParamStream.h"
#include "network/ProtocolHandler.h"

// Debug lines of the protocol logger. The level is tested first, so a line
// that is not wanted costs neither its parameters nor a look at the logger.
namespace Vexaro::ProtocolLog {

inline bool wants(int level) { return level <= LoggerUnit::getGlobalDebugLevel(); }

inline void debug(int level, const std::string& text) {
    if (wants(level)) ProtocolHandler::getLogger()->debug(level, text);
}

inline void debug(int level, const char* format, ParamStream params) {
    if (wants(level)) ProtocolHandler::getLogger()->debug(level, format, std::move(params));
}

// For destructors and cleanup: only when a logger is registered, never waiting.
inline void debugIfLogger(int level, const std::string& text) {
    if (!wants(level)) return;
    const SmartPointer<LoggerUnit> logger = ProtocolHandler::loggerIfSet();
    if (!logger.isNull()) logger->debug(level, text);
}

inline void debugIfLogger(int level, const char* format, ParamStream params) {
    if (!wants(level)) return;
    const SmartPointer<LoggerUnit> logger = ProtocolHandler::loggerIfSet();
    if (!logger.isNull()) logger->debug(level, format, std::move(params));
}

}  // namespace Vexaro::ProtocolLog
