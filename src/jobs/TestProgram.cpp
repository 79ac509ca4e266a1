/*
 * Starts one child process on the configured script and stays on the calling thread until that
 * child has ended or been stopped. The entry function builds a Run object, whose run() reads the
 * configuration, launches through start() and then polls. Stop requests reach the loop through the
 * launcher's control word, the job stop flag or a destroy message, and each leads to stop(). The
 * word is set to supervised after a successful start and goes back to idle on every way out from
 * there.
 */
#include "jobs/TestProgram.h"

#include <optional>

#include <atomic>
#include <string>
#include <vector>

#include "common/JobException.h"
#include "common/JobInstance.h"
#include "common/Timer.h"
#include "config/ConfReader.h"
#include "jobs/JobControl.h"
#include "jobs/LaunchSteps.h"
#include "jobs/Launchers.h"
#include "jobs/ProcessController.h"
#include "logger/handle/ParamStream.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr int MSG_CONFIG_MISSING = 14;
constexpr int MSG_INTERNAL = 15;
constexpr int MSG_PROCESS_FAILED = 31;
constexpr int MSG_CONTROL_FAILED = 52;
constexpr int MSG_NO_OBJECT = 53;

// These numbers tell the two failure branches of start() apart in the internal-error line: 3154
// for a JobException, 3162 for anything else that was thrown.
constexpr int PLACE_JOB_EXCEPTION = 3154;
constexpr int PLACE_OTHER = 3162;

constexpr const char* MESSAGE_NAME = "vexaro_taskpilot.exe";

// Shared by all calls and handed to makeRunName for each run's log name; atomic because calls may
// overlap on different threads.
std::atomic<std::uint32_t> runCounter{0};

// Gives the parameter of the internal error: place(3154) yields "Functions 3154".
std::string place(int number) { return "Functions " + std::to_string(number); }

class Run {
  public:
    explicit Run(std::string runName) : runName(std::move(runName)) {}

    // Every check up to the start returns -1 before the control word is touched, so a run that
    // fails early never shows as supervised.
    std::int32_t run() {
        ProtocolLog::debug(5, "%s: Started.", ParamStream::create() << runName);
        ProtocolLog::debug(4, "%s: Starting process \"%s\"...",
                           ParamStream::create() << runName << MESSAGE_NAME);
        std::string bin;
        if (!ProtocolHandler::getDirectory("bin", bin)) return -1;
        std::string script;
        if (ConfReader::getFileName(ProtocolHandler::getConfig(), TestProgram::SCRIPT_KEY, script, false) !=
            ConfReader::OK) {
            LaunchSteps::error(MSG_CONFIG_MISSING, ParamStream::create() << TestProgram::SCRIPT_KEY);
            return -1;
        }
        std::string path;
        if (!LaunchSteps::programPath(runName, "TaskPilot.exe", MESSAGE_NAME, path)) return -1;

        // The script is one argument whatever it holds.
        const std::unique_ptr<ProcessInstance> process =
            Launchers::makeProcess(path, std::vector<std::string>{script}, false);
        // start() takes a reference, so a null result has to be caught before the dereference.
        if (!process) {
            LaunchSteps::error(MSG_NO_OBJECT);
            return -1;
        }
        if (!start(*process)) return -1;
        ProtocolLog::debug(1, "%s: Started process \"%s\".",
                           ParamStream::create() << runName << MESSAGE_NAME);

        std::atomic<std::int32_t>& word = controlWord(LauncherWord::TestProgram);
        // Idle again however the call ends, an exception included.
        struct Idle {
            std::atomic<std::int32_t>& word;
            // Declared after the process pointer and so destroyed before it: the word is idle by
            // the time the process object goes.
            ~Idle() { word = CONTROL_IDLE; }
        } idle{word};
        word = CONTROL_SUPERVISED;

        // The job thread being ended takes the runner with it: it must not
        // run on unsupervised.
        const std::optional<std::int32_t> stopped =
            LaunchSteps::stoppingOnTermination(*process, [&]() -> std::optional<std::int32_t> {
                // The stop signals are tested after each sleep and before the status is read
                // again, so a stop noticed in the pass in which the runner ends still goes through
                // stop().
                while (process->status() == JobInstance::JI_RUNNING) {
                    Timer::sleep(LaunchSteps::POLL_MS);
                    if (LaunchSteps::takeDestroyMessage()) {
                        ProtocolLog::debug(2,
                                           "%s: Received message to destroy \"%s\". Has signalled \"%s\" to die.",
                                           ParamStream::create() << runName << MESSAGE_NAME << MESSAGE_NAME);
                        // A destroy message leaves the word at stop while stop() works, just as if
                        // the stop had been asked for through the word itself.
                        word = CONTROL_STOP;
                        return stop(*process);
                    }
                    // The job stop flag too: a stop signalled after the entry
                    // check, before the word was set to 0 above, is not lost.
                    if (word.load() == CONTROL_STOP || jobStopFlag.load()) return stop(*process);
                }
                // No value means the runner ended by itself. It must differ from 0, which stop()
                // returns for a successful stop.
                return std::nullopt;
            });
        // A stopped run leaves here with the result of stop(), so the exit code of a killed runner
        // is not reported as a process failure.
        if (stopped) return *stopped;

        std::uint32_t code = 0;
        process->exitCode(code);
        if (code != 0) {
            LaunchSteps::error(MSG_PROCESS_FAILED, ParamStream::create()
                                                       << MESSAGE_NAME << std::to_string(code));
        } else {
            ProtocolLog::debug(4, "Process \"%s\" ended.", ParamStream::create() << MESSAGE_NAME);
        }
        // A failing script does not fail the launcher: exit code 3 logs ERROR 31 with "3", and the
        // result is still 0.
        return 0;
    }

  private:
    bool start(ProcessInstance& process) {
        try {
            process.execute();
            return true;
        } catch (JobException& e) {
            e.addLocation(__FILE__, __LINE__);
            LaunchSteps::error(MSG_INTERNAL, ParamStream::create() << place(PLACE_JOB_EXCEPTION));
            ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << e.trace());
        } catch (const Platform::ThreadTerminated&) {
            // Must come before the catch-all, which would otherwise swallow the end of the thread
            // and turn it into an ordinary start failure.
            throw;
        } catch (...) {
            LaunchSteps::error(MSG_INTERNAL, ParamStream::create() << place(PLACE_OTHER));
            ProtocolLog::debug(1, "%s: Failed to start TaskPilot. UNKNOWN ERROR",
                               ParamStream::create() << runName);
        }
        return false;
    }

    // Asks for the kill, then polls until the status is no longer running, because a status read
    // too early could not tell a killed runner from one that ended in some other way. Both
    // outcomes give 0; a JobException on the way gives -1, and other exceptions pass through to
    // the caller.
    std::int32_t stop(ProcessInstance& process) {
        try {
            const int acted =
                process.kill(false, ProcessController::KILL_EXIT_CODE, TestProgram::STOP_GRACE_MS);
            while (process.status() == JobInstance::JI_RUNNING) Timer::sleep(LaunchSteps::POLL_MS);
            if (process.status() == JobInstance::JI_KILLED) {
                ProtocolLog::debug(1, "%s: Killed process \"%s\". Exit code = %i",
                                   ParamStream::create()
                                       << runName << MESSAGE_NAME << static_cast<unsigned>(acted));
            } else {
                ProtocolLog::debug(1, "%s: Process \"%s\" was not killed. Exit code = %i",
                                   ParamStream::create()
                                       << runName << MESSAGE_NAME << static_cast<unsigned>(acted));
            }
            return 0;
        } catch (JobException& e) {
            e.addLocation(__FILE__, __LINE__);
            LaunchSteps::error(MSG_CONTROL_FAILED, ParamStream::create() << e.codeText());
            ProtocolLog::debug(1, "%s", ParamStream::create() << e.trace());
            return -1;
        }
    }

    const std::string runName;
};

}  // namespace

std::int32_t executeTestProgram(std::unique_ptr<ProcessInstance>) {
    // Tested before a run name is made, so a call during a job stop reads no configuration and
    // starts nothing.
    if (jobStopFlag.load()) return 0;
    Run call(makeRunName("executeTestProgram", &runCounter));
    return call.run();
}

}  // namespace Vexaro
