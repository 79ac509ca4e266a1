/*
 * Carries a launcher through the life of one child process: programPath finds the program, execute
 * starts it, and stopLeaving ends it when the job thread itself is being ended. The first two log
 * their own failures and return false, so a caller only has to give up. The class holds no state,
 * and the process object stays the caller's throughout.
 */
#include "jobs/LaunchSteps.h"

#include "common/FileUtils.h"
#include "common/JobException.h"
#include "cron/ThreadSpec.h"
#include "jobs/Launchers.h"
#include "jobs/ProcessController.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

// A job thread ended by force stops its child on the way out within the
// launchers' grace; the scheduler's kill waits longer than that for it, so
// that the child is stopped before the service exits.
static_assert(Launchers::LEAVING_GRACE_MS < ThreadSpec::KILLED_END_WAIT_MS);

namespace {
// 15 is logged for either kind of failed start; 32 takes the path that was not found.
constexpr int MSG_INTERNAL = 15;
constexpr int MSG_NO_PROGRAM = 32;
}

bool LaunchSteps::programPath(const std::string& runName, const std::string& programFile,
                              const std::string& messageName, std::string& path) {
    std::string bin;
    if (!ProtocolHandler::getDirectory("bin", bin)) return false;
    // The parts are joined without a separator, so bin must already end with one: "bin/" and
    // "probe.exe" give "bin/vexaro_probe.exe".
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

// The two place numbers tell the kinds of failure apart in ERROR 15, whose text is otherwise built
// the same way.
bool LaunchSteps::execute(ProcessInstance& process, const std::string& runName, const std::string& displayWord,
                          int placeJobException, int placeOther) {
    try {
        process.execute();
        return true;
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        error(MSG_INTERNAL, ParamStream::create() << failedStartText(process, placeJobException));
        ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << e.trace());
    } catch (const Platform::ThreadTerminated&) {
        // This handler must stay ahead of the catch-all, which would otherwise log the thread's
        // termination as a failed start and let the thread run on.
        throw;
    } catch (...) {
        error(MSG_INTERNAL, ParamStream::create() << failedStartText(process, placeOther));
        ProtocolLog::debug(1, "%s: Failed to start %s. UNKNOWN ERROR",
                           ParamStream::create() << runName << displayWord);
    }
    return false;
}

void LaunchSteps::stopLeaving(ProcessInstance& process) {
    process.stopLeaving(ProcessController::KILL_EXIT_CODE, Launchers::LEAVING_GRACE_MS);
}

// An empty queue gives false, the same answer as a message of another kind.
bool LaunchSteps::takeDestroyMessage() {
    const auto message = Platform::peekThreadMessage(Platform::PeekMode::Remove);
    return message && message->message == Platform::WM_DESTROY;
}

void LaunchSteps::error(int message, ParamStream params) {
    ProtocolHandler::getLogger()->error(message, std::move(params));
}

}  // namespace Vexaro
