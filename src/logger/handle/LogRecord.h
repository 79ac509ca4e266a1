#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "common/DateTime.h"

namespace Vexaro {

// One log event on its way from a LoggerUnit to the log engine.
struct LogRecord {
    static constexpr std::uint8_t KIND_DEBUG = 0;
    static constexpr std::uint8_t KIND_LOG = 1;
    // The message id of a record that has none (every DEBUG record read back).
    static constexpr std::int32_t NO_MESSAGE = 99999;

    std::uint8_t kind = KIND_DEBUG;
    std::int32_t sourceId = 0;
    std::int32_t module = 0;
    // Only its seconds travel in a record line, not its zone.
    DateTime time{std::time_t{0}};
    std::int32_t timeMode = 0;
    std::int32_t severity = 0;    // LOG only
    std::int32_t debugLevel = 0;  // DEBUG only
    std::int32_t messageId = 0;   // LOG only
    // DEBUG: the free text; LOG: the encoded ParamStream text.
    std::string text;
    std::uint32_t threadId = 0;
};

}  // namespace Vexaro
