/*
 * Runs a licence collector program once per call and turns the way it ended into the job result.
 * Both entry points go through poll(), which hands a constant Poller description and a run name to
 * a short-lived Poll object. Its run() builds the path and arguments, starts the process, waits
 * for it on the calling thread and then judges status before exit code. The two programs share
 * this whole path; the description's flag alone decides whether there are arguments and specific
 * exit texts. Between calls, only the two run counters change here.
 */
#include "jobs/LicencePollers.h"

#include <atomic>
#include <iterator>

#include "common/JobException.h"
#include "common/JobInstance.h"
#include "common/TimeSpan.h"
#include "common/TimeSpanParts.h"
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

constexpr int MSG_PROCESS_FAILED = 31;
constexpr int MSG_CONTROL_FAILED = 52;
constexpr int MSG_NO_OBJECT = 53;

// SeatProbe's own codes 1000 to 1011, in order.
const char* const SEATPROBE_TEXTS[] = {
    "Missing feature map.",
    "Unable to open log file.",
    "Failed to rename log file.",
    "Failed to allocate memory.",
    "Failed to get temp-file name.",
    "Failed to run program.",
    "Wrong signature.",
    "No legal license data.",
    "Failed to execute program.",
    "Not supported on this platform.",
    "Internal limit exceeded.",
    "lmstat failed.",
};
// Subtracted from an exit code to give the index into SEATPROBE_TEXTS, so the table must stay in
// code order without gaps.
constexpr std::uint32_t SEATPROBE_FIRST_CODE = 1000;
constexpr const char* UNKNOWN = "Unknown";

// What differs between the two programs. The instances have static lifetime, which lets Poll keep
// a plain reference to one.
struct Poller {
    const char* functionName;  // the run-name base
    const char* programFile;   // after "vexaro_"
    const char* messageName;
    const char* displayWord;
    bool seatProbe;  // the offset argument and the table of exit texts
    // Places named in the internal-error line of a failed start.
    int placeJobException;
    int placeOther;
};

const Poller SEATPROBE{
    "executeSeatProbe", "SeatProbe.exe", "vexaro_seatprobe.exe", "SeatProbe", true, 2977, 2988};
const Poller KEYSERVERREADER{"executeKeyServerReader",
                             "KeyServerReader.exe",
                             "vexaro_keyserverreader.exe",
                             "KeyServerReader",
                             false,
                             3841,
                             3852};

// One counter per program, so that runs of one do not advance the numbering of the other. Atomic,
// because poll() may be entered from more than one thread.
std::atomic<std::uint32_t> seatProbeCounter{0};
std::atomic<std::uint32_t> keyServerReaderCounter{0};

// One run of one program: made for a single call of run() and dropped afterwards.
class Poll {
  public:
    Poll(const Poller& poller, std::string runName) : poller(poller), runName(std::move(runName)) {}

    std::int32_t run() {
        ProtocolLog::debug(5, "%s: Started.", ParamStream::create() << runName);
        ProtocolLog::debug(4, "%s: Starting process \"%s\"...",
                           ParamStream::create() << runName << poller.messageName);
        std::string path;
        if (!LaunchSteps::programPath(runName, poller.programFile, poller.messageName, path)) return -1;
        const std::vector<std::string> arguments =
            poller.seatProbe ? LicencePollers::seatProbeArguments() : std::vector<std::string>();

        // The process is only made here, not started. This function owns it until it returns,
        // because status and exit code are still read after the wait.
        const std::unique_ptr<ProcessInstance> process = Launchers::makeProcess(path, arguments, true);
        if (!process) {
            LaunchSteps::error(MSG_NO_OBJECT);
            return -1;
        }
        if (poller.seatProbe) {
            std::string text;
            // The joined text is for the log only; the program gets the separate elements. For
            // example, "-o" and "P1H30M" are logged as "-o P1H30M".
            for (const std::string& a : arguments) text += (text.empty() ? "" : " ") + a;
            ProtocolLog::debug(5, "%s: Starting process \"%s\" with the following arguments: %s  >  %s",
                               ParamStream::create() << runName << poller.messageName << "\r\n"
                                                     << text);
        } else {
            ProtocolLog::debug(5, "%s: Starting process \"%s\"",
                               ParamStream::create() << runName << poller.messageName);
        }
        if (!LaunchSteps::execute(*process, runName, poller.displayWord, poller.placeJobException,
                                  poller.placeOther)) {
            return -1;
        }
        ProtocolLog::debug(4, "%s: Started process \"%s\".",
                           ParamStream::create() << runName << poller.messageName);
        if (!wait(*process)) return -1;

        // Status is judged before the exit code: a process that was killed or stopped counts as a
        // good end with result 0, whatever code it left behind.
        const int status = process->status();
        if (status == JobInstance::JI_KILLED || status == JobInstance::JI_STOPPED) {
            ProtocolLog::debug(4, "%s: Process \"%s\" was killed.",
                               ParamStream::create() << runName << poller.messageName);
            return 0;
        }
        std::uint32_t code = 0;
        process->exitCode(code);
        if (code == 0) {
            ProtocolLog::debug(4, "%s: Process \"%s\" ended successfully.",
                               ParamStream::create() << runName << poller.messageName);
            return 0;
        }
        // The text is looked up for SeatProbe only; a nonzero code of the other program is logged
        // as "Unknown".
        LaunchSteps::error(MSG_PROCESS_FAILED,
                           ParamStream::create()
                               << poller.messageName
                               << (poller.seatProbe ? LicencePollers::seatProbeExitText(code) : UNKNOWN));
        return -1;
    }

  private:
    // Until the process has ended, by itself or stopped on WM_DESTROY; false
    // (logged) when the stop failed.
    bool wait(ProcessInstance& process) {
        // The job thread being ended (a time-out or the shutdown) takes the
        // child with it: it must not run on beside the next run's copy.
        return LaunchSteps::stoppingOnTermination(process, [&] {
            // A pass without a destroy message goes straight back to the status test. After a
            // successful kill the loop also tests the status again, so it is left only once the
            // process no longer reads as running.
            while (process.status() == JobInstance::JI_RUNNING) {
                Timer::sleep(LaunchSteps::POLL_MS);
                if (!LaunchSteps::takeDestroyMessage()) continue;
                ProtocolLog::debug(2, "%s: Received message to destroy \"%s\". Has signalled \"%s\" to die.",
                                   ParamStream::create()
                                       << runName << poller.messageName << poller.messageName);
                try {
                    process.kill(false, ProcessController::KILL_EXIT_CODE, LicencePollers::STOP_GRACE_MS);
                } catch (JobException& e) {
                    e.addLocation(__FILE__, __LINE__);
                    // The error entry carries just the code text; the full trace goes to the debug
                    // log. The false returned below makes run() end with -1 without looking at
                    // status or exit code.
                    LaunchSteps::error(MSG_CONTROL_FAILED, ParamStream::create() << e.codeText());
                    ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << e.trace());
                    return false;
                }
            }
            return true;
        });
    }

    const Poller& poller;
    const std::string runName;
};

std::int32_t poll(const Poller& poller, std::atomic<std::uint32_t>& counter) {
    // Tested before the run name is made, so a call during the stop neither touches the counter
    // nor logs a start.
    if (jobStopFlag.load()) return 0;
    Poll call(poller, makeRunName(poller.functionName, &counter));
    return call.run();
}

}  // namespace

std::int32_t executeSeatProbe(std::unique_ptr<ProcessInstance>) { return poll(SEATPROBE, seatProbeCounter); }

std::int32_t executeKeyServerReader(std::unique_ptr<ProcessInstance>) {
    return poll(KEYSERVERREADER, keyServerReaderCounter);
}

std::string LicencePollers::seatProbeExitText(std::uint32_t code) {
    // With twelve texts, codes 1000 to 1011 match: 1005 gives index 5, "Failed to run program.",
    // while 999 and 1012 both fall through to "Unknown".
    if (code >= SEATPROBE_FIRST_CODE && code - SEATPROBE_FIRST_CODE < std::size(SEATPROBE_TEXTS))
        return SEATPROBE_TEXTS[code - SEATPROBE_FIRST_CODE];
    return UNKNOWN;
}

std::vector<std::string> LicencePollers::seatProbeArguments() {
    TimeSpanParts parts;
    // Read anew for each run, so a changed offset takes effect at the next start. An unreadable
    // offset does not fail the run; the program is then started without arguments.
    if (ConfReader::getTimeSpan(ProtocolHandler::getConfig(), SEATPROBE_OFFSET_KEY, parts) != ConfReader::OK)
        return {};
    return {"-o", TimeSpan(parts).toString()};
}

}  // namespace Vexaro
