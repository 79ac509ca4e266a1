#pragma once

#include <string>
#include <vector>

#include "cron/JobStatement.h"
#include "logger/ParamStream.h"
#include "network/ProtocolHandler.h"

// What the job functions share for their messages: they all log through the
// protocol logger (module 3), and name the job by its program's header.
namespace Vexaro::JobLog {

// The header's argument, the definition's name; empty for a program without one.
inline std::string jobName(const std::vector<JobStatement>& program) {
    if (program.empty() || program.front().arguments.empty()) return std::string();
    return program.front().arguments.front();
}

inline void error(int message, ParamStream params) {
    ProtocolHandler::getLogger()->error(message, std::move(params));
}
inline void error(int message) { ProtocolHandler::getLogger()->error(message); }

}  // namespace Vexaro::JobLog
