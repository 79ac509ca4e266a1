#pragma once

#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "cron/JobStatement.h"
#include "logger/handle/ParamStream.h"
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

// What a catch-all handler logs: "Uknown error in file ", a double quote, the
// source file's name, ", line " and the line (the quote stays open, as the
// server's operators know the line).
inline std::string unknownError(const char* file, int line) {
    return "Uknown error in file \"" + FileUtils::baseName(file) + ", line " + std::to_string(line);
}

}  // namespace Vexaro::JobLog
