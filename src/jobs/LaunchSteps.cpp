#include "jobs/LaunchSteps.h"

#include "common/FileUtils.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/ThreadMessages.h"

namespace Vexaro {

namespace {
constexpr int MSG_NO_PROGRAM = 32;
}

bool LaunchSteps::programPath(const std::string& runName, const std::string& programFile,
                              const std::string& messageName, std::string& path) {
    std::string bin;
    if (!ProtocolHandler::getDirectory("bin", bin)) return false;
    path = bin + PROGRAM_PREFIX + programFile;
    if (FileUtils::fileExists(path)) return true;
    error(MSG_NO_PROGRAM, ParamStream::create() << path);
    ProtocolLog::debug(4, "%s: Cannot start process \"%s\" because the file \"%s\" does not exist.",
                       ParamStream::create() << runName << messageName << path);
    return false;
}

std::string LaunchSteps::failedStartText(ProcessInstance& process, int place) {
    std::uint32_t code = 0;
    process.exitCode(code);
    return "Process exit code = " + std::to_string(code) + ". Functions " + std::to_string(place);
}

bool LaunchSteps::takeDestroyMessage() {
    const auto message = Platform::peekThreadMessage(Platform::PeekMode::Remove);
    return message && message->message == Platform::WM_DESTROY;
}

void LaunchSteps::error(int message, ParamStream params) {
    ProtocolHandler::getLogger()->error(message, std::move(params));
}

}  // namespace Vexaro
