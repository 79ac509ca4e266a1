#include "logger/LoggerAgentFactory.h"

namespace Vexaro {

// Filled in with the agents; declared first so that the engine can build against it.
bool LoggerAgentFactory::makeAgent(const std::string&, SmartPointer<LoggerAgent>&) { return false; }

std::string LoggerAgentFactory::agentScheme(SmartPointer<LoggerAgent> agent) {
    if (agent.isNull()) return {};
    switch (agent->type) {
        case LoggerAgent::TYPE_FILE: return "file:///";
        case LoggerAgent::TYPE_EVENT: return "system:";
        default: return {};
    }
}

}  // namespace Vexaro
