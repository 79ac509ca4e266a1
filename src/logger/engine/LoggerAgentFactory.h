#pragma once

#include <string>

#include "common/SmartPointer.h"
#include "logger/engine/LoggerAgent.h"

namespace Vexaro {

// Makes log agents from the target texts of log channels. (The catalogue class
// lives in the logging handle, below the agents, so the factory is a class of
// its own in the engine library.)
class LoggerAgentFactory {
  public:
    // "system:" (exactly) makes a LoggerAgentEvent. A text beginning with
    // "file:///" makes a LoggerAgentFile pointed at the rest of the text, taken
    // as a path as it stands (the engine puts the log directory in front of a
    // relative name first); "file:///" alone gives an agent without a file,
    // whose writes answer false. Both replace `agent` and answer true; any
    // other text answers false and leaves `agent` untouched.
    static bool makeAgent(const std::string& target, SmartPointer<LoggerAgent>& agent);

    // "file:///" for a file agent, "system:" for an event-log agent, "" for an
    // empty handle.
    static std::string agentScheme(SmartPointer<LoggerAgent> agent);
};

}  // namespace Vexaro
