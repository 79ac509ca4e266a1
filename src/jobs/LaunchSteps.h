#pragma once

#include <cstdint>
#include <string>

#include "common/ProcessInstance.h"
#include "logger/handle/ParamStream.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

// Steps that the launchers which wait for their siblings in place share.
class LaunchSteps {
  public:
    // The sibling prefix of every program file in the bin directory.
    static constexpr const char* PROGRAM_PREFIX = "vexaro_";
    // How often a waiting launcher looks at its children.
    static constexpr std::uint32_t POLL_MS = 100;

    // bin + "vexaro_" + programFile. False when bin is not configured (ERROR
    // 14) or the file does not exist (ERROR 32 and the missing-file line
    // naming messageName).
    static bool programPath(const std::string& runName, const std::string& programFile,
                            const std::string& messageName, std::string& path);
    // "Process exit code = <code>. Functions <place>"; a process that never
    // started shows 0.
    static std::string failedStartText(ProcessInstance& process, int place);
    // Starts the process. A failure is logged (ERROR 15 with failedStartText
    // at the place of the kind of failure, then the trace or "Failed to start
    // <displayWord>. UNKNOWN ERROR") and gives false; a termination request
    // to the calling thread goes on.
    static bool execute(ProcessInstance& process, const std::string& runName, const std::string& displayWord,
                        int placeJobException, int placeOther);
    // Runs wait, a launcher's wait for its child. When the job thread is
    // ended meanwhile (a time-out or the shutdown), the child is stopped on
    // the way out (stopLeaving) and the termination goes on: it must not run
    // on unwatched beside the next run's copy.
    template <typename Wait>
    static auto stoppingOnTermination(ProcessInstance& process, Wait&& wait) -> decltype(wait()) {
        try {
            return wait();
        } catch (const Platform::ThreadTerminated&) {
            stopLeaving(process);
            throw;
        }
    }
    // The polite stop with the launchers' grace (Launchers::LEAVING_GRACE_MS,
    // which no termination request cuts short), then SIGKILL.
    static void stopLeaving(ProcessInstance& process);

    // Takes the first message off the calling thread's queue, whatever it is;
    // true when it was WM_DESTROY.
    static bool takeDestroyMessage();
    // A numbered ERROR of the protocol logger.
    static void error(int message, ParamStream params = ParamStream());
};

}  // namespace Vexaro
