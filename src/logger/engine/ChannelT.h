#pragma once

#include <cstdint>
#include <string>

#include "common/SmartPointer.h"
#include "logger/engine/LoggerAgent.h"

namespace Vexaro {

// One channel of the log engine: which records it takes and where they go.
struct ChannelT {
    std::string name;
    // LOG records of this severity or higher pass (5 and 6 let none pass).
    std::int32_t severity = 0;
    // DEBUG records of this level or lower pass.
    std::int32_t debugLevel = 0;
    // Empty when the target text was not accepted.
    SmartPointer<LoggerAgent> target;
    // Validated and kept; nothing reads it.
    std::int32_t bufferSize = 0;
};

}  // namespace Vexaro
