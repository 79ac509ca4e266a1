/*
 * Turns a channel's target text into a shared agent by matching its scheme, and maps an agent back
 * to that scheme through its type field, using the same constants.
 */
#include "logger/engine/LoggerAgentFactory.h"

#include "logger/engine/LoggerAgentEvent.h"
#include "logger/engine/LoggerAgentFile.h"

namespace Vexaro {

namespace {

constexpr const char* FILE_SCHEME = "file:///";
constexpr std::size_t FILE_SCHEME_LENGTH = 8;
constexpr const char* EVENT_TARGET = "system:";

}  // namespace

bool LoggerAgentFactory::makeAgent(const std::string& target, SmartPointer<LoggerAgent>& agent) {
    if (target == EVENT_TARGET) {
        agent = SmartPointer<LoggerAgent>::make<LoggerAgentEvent>();
        return true;
    }
    if (target.compare(0, FILE_SCHEME_LENGTH, FILE_SCHEME) == 0) {
        SmartPointer<LoggerAgent> made = SmartPointer<LoggerAgent>::make<LoggerAgentFile>();
        if (target.size() > FILE_SCHEME_LENGTH && !made.isNull()) {
            // The static cast holds because made was just created as a LoggerAgentFile; setFile's
            // result does not change the answer.
            static_cast<LoggerAgentFile*>(made.get())->setFile(target.substr(FILE_SCHEME_LENGTH));
        }
        agent = made;
        return true;
    }
    return false;
}

std::string LoggerAgentFactory::agentScheme(SmartPointer<LoggerAgent> agent) {
    if (agent.isNull()) return {};
    switch (agent->type) {
        case LoggerAgent::TYPE_FILE:
            return FILE_SCHEME;
        case LoggerAgent::TYPE_EVENT:
            return EVENT_TARGET;
        default:
            return {};
    }
}

}  // namespace Vexaro
