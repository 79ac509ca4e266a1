/*
 * Supervises one child process in a loop with a 500 ms pause. processController checks its
 * arguments and builds a Supervision, whose run() takes a destroy message, checks the heartbeat,
 * obeys a stop, logs the status and handles an exit, in that order, until a step yields a result.
 * The control word carries stop requests in and the state out. Both restart paths renew startedAt,
 * which decides whether a later exit counts as quick. A hang is assumed from two successive looks
 * at the heartbeat file, so one look alone never restarts anything. The cached temp directory is
 * shared between supervisions under its own mutex.
 */
#include "jobs/ProcessController.h"

#include <algorithm>
#include <mutex>

#include "common/DateTime.h"
#include "common/FileUtils.h"
#include "common/JobException.h"
#include "common/JobInstance.h"
#include "common/Timer.h"
#include "config/ConfReader.h"
#include "jobs/JobControl.h"
#include "logger/handle/ParamStream.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/Clock.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

std::atomic<std::uint32_t> ProcessController::runCounter{0};

namespace {

constexpr int MSG_INTERNAL = 15;
constexpr int MSG_ENDED_UNEXPECTEDLY = 26;
constexpr int MSG_GIVEN_UP = 29;
constexpr int MSG_RESTARTING = 30;
constexpr int MSG_CONTROL_FAILED = 52;

// Places named in the internal-error lines.
constexpr int PLACE_MESSAGE = 341;
// The LINE values go to the debug lines as "Linecode", the PLACE values to the error text. They
// are plain constants and do not move with the source.
constexpr int LINE_MESSAGE = 343;
constexpr int PLACE_STATUS_LINE = 405;
constexpr int LINE_STATUS_LINE = 407;
constexpr int PLACE_RESTART_JOB_EXCEPTION = 506;
constexpr int PLACE_RESTART_OTHER = 519;
constexpr int PLACE_EXIT_HANDLING = 539;
constexpr int LINE_EXIT_HANDLING = 541;

// Guards tempDirectory; not held while the configuration is read.
std::mutex tempDirectoryGuard;
// Empty until a read succeeds; once filled, it ends in a separator.
std::string tempDirectory;

std::int64_t monotonicNow() { return Platform::currentClock().monotonicMillis(); }

// Whole seconds of the monotonic clock since an instant of it.
std::int64_t secondsSince(std::int64_t monotonicMillis) { return (monotonicNow() - monotonicMillis) / 1000; }

std::string place(int number) { return "Functions " + std::to_string(number); }

// The code is printed unsigned here: an exit code of -1 reads 4294967295.
std::string afterExit(std::uint32_t exitCode, int number) {
    return "Process exit code = " + std::to_string(exitCode) + ". " + place(number);
}

void internalError(const std::string& text) {
    ProtocolHandler::getLogger()->error(MSG_INTERNAL, ParamStream::create() << text);
}

// An empty list matches nothing: with both lists empty, every exit is an unexpected one.
bool listed(std::span<const std::int32_t> codes, std::int32_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Tells whether a kill has worked; any other status makes the callers go on to force.
bool ended(int status) { return status == JobInstance::JI_KILLED || status == JobInstance::JI_STOPPED; }

// What the heartbeat file shows now; empty when there is none.
std::optional<Platform::FileIdentity> heartbeatNow(std::string path) {
    FileUtils::normalizeSeparators(path);
    Platform::FileIdentity file;
    // Any failure to read the file's identity counts as no file, which skips the hang check
    // instead of causing a restart.
    if (path.empty() || Platform::FileIdentity::of(path, file) != 0) return std::nullopt;
    return file;
}

// Whole seconds since 1970 of a time in nanoseconds.
std::int64_t secondsOf(std::int64_t nanoseconds) {
    // Rounds down on both sides of 1970: 1'500'000'000 gives 1, and -1 gives -1 where plain
    // division would give 0.
    return nanoseconds >= 0 ? nanoseconds / 1'000'000'000 : -((-nanoseconds + 999'999'999) / 1'000'000'000);
}

// The state of one supervision, local to its call.
class Supervision {
  public:
    // Keeps references and spans, no copies: the process, the control word, both code lists and
    // both names must outlive the object.
    Supervision(ProcessInstance& process, std::atomic<std::int32_t>& controlWord,
                std::span<const std::int32_t> fatalExitCodes, std::span<const std::int32_t> legalExitCodes,
                const std::string& typeName, const std::string& runName)
        : process(process),
          controlWord(controlWord),
          fatal(fatalExitCodes),
          legal(legalExitCodes),
          typeName(typeName),
          runName(runName) {}

    // Returns one of ProcessController's results. An exception that a step lets through ends the
    // supervision as well, and still passes the Idle destructor.
    std::int32_t run() {
        // Idle again however the supervision ends, an exception included.
        struct Idle {
            std::atomic<std::int32_t>& word;
            ~Idle() { word = CONTROL_IDLE; }
        } idle{controlWord};
        controlWord = CONTROL_SUPERVISED;
        // For an adopted process this is the start of the supervision, not of the process: its
        // earlier running time does not count towards the 600 seconds.
        startedAt = statusSince = monotonicNow();
        heartbeat = ProcessController::heartbeatPath(typeName);
        lastLook = HeartbeatLook::now();
        // The first check comes as long after the heartbeat's last write as
        // a later one after its check (and takes no hang): the file's age is
        // the one thing its wall-clock time tells here.
        if (const auto file = heartbeatNow(heartbeat)) {
            // A file written 200 seconds ago moves the look back by 200, so the check comes after
            // about 401 more seconds. One 5000 seconds old is cut to 601, and the check comes in
            // the first cycle. A time in the future gives 0.
            const std::int64_t age = std::clamp<std::int64_t>(lastLook.wallSeconds - secondsOf(file->modified), 0,
                                                              ProcessController::HANG_CHECK_SECONDS + 1);
            // Both clocks go back by the same amount, so the log line of the first check agrees
            // with the spacing. The look's written stays empty.
            lastLook.monotonicMillis -= age * 1000;
            lastLook.wallSeconds -= age;
        }

        for (;;) {
            // Comes before the test of the control word, so that a destroy message stops the
            // process in the same cycle.
            takeDestroyMessage();
            if (!checkHang()) return ProcessController::GIVEN_UP;
            // The job stop flag too: a stop signalled after the launcher's
            // entry check, before the word was set to 0 above, is not lost.
            if (controlWord.load() == CONTROL_STOP || jobStopFlag.load()) return stop();
            statusLine();
            // Results are 0 or more, and -1 means go on; LEGAL_END is 0, so a test for non-zero
            // would not do.
            if (const std::int32_t result = handleExit(); result >= 0) return result;
            Timer::sleep(ProcessController::CYCLE_MS);
        }
    }

  private:
    // Takes at most one message per cycle and turns WM_DESTROY into a stop request in the control
    // word. Another message is removed from the queue and dropped. A failure here is logged and
    // the supervision goes on.
    void takeDestroyMessage() {
        try {
            const auto message = Platform::peekThreadMessage(Platform::PeekMode::Remove);
            if (message && message->message == Platform::WM_DESTROY) {
                ProtocolLog::debug(2, "%s: Received message to destroy process %s.",
                                   ParamStream::create() << runName << typeName);
                controlWord = CONTROL_STOP;
            }
        } catch (const Platform::ThreadTerminated&) {
            throw;
        } catch (...) {
            internalError(place(PLACE_MESSAGE));
            ProtocolLog::debug(1, "%s: An error has occured while controlling %s. Linecode: %i",
                               ParamStream::create() << runName << typeName << LINE_MESSAGE);
        }
    }

    // False when a hang restart failed.
    bool checkHang() {
        // Both clocks are read before the file is looked at; isProcessHanging fills in the rest of
        // the look.
        HeartbeatLook look = HeartbeatLook::now();
        // Whole seconds, compared with "not more than": 600.9 seconds count as 600 and wait, 601
        // are checked. Returning here leaves lastLook alone, so the time keeps adding up.
        if ((look.monotonicMillis - lastLook.monotonicMillis) / 1000 <= ProcessController::HANG_CHECK_SECONDS)
            return true;
        // Printed as it stands: the '%' is text, not a placeholder.
        ProtocolLog::debug(3, runName + ": Checking if % is hanging...");
        if (isProcessHanging(heartbeat, lastLook, look) &&
            !restartHangingProcess(process, startedAt, runName, typeName)) {
            return false;
        }
        // Replaced after a hang restart too. The new process then has the full interval to write
        // its heartbeat; if the file is still the same at the next check, it is restarted again.
        lastLook = look;
        return true;
    }

    // Asks politely first, with 10 seconds of grace, and then forces. A JobException becomes
    // STOP_FAILED; other exceptions leave run().
    std::int32_t stop() {
        try {
            const int first =
                process.kill(false, ProcessController::KILL_EXIT_CODE, ProcessController::STOP_GRACE_MS);
            // The status decides whether force is needed; the value returned by kill is only
            // logged.
            if (ended(process.status())) {
                ProtocolLog::debug(1, "%s: Killed process %s. Exit code = %i",
                                   ParamStream::create() << runName << typeName << first);
            } else {
                ProtocolLog::debug(1,
                                   "%s: Process %s was not killed. Exit code = %i. Now killing with force...",
                                   ParamStream::create() << runName << typeName << first);
                process.kill(true, ProcessController::KILL_EXIT_CODE, ProcessController::FORCED_STOP_MS);
            }
            return ProcessController::STOPPED;
        } catch (JobException& e) {
            e.addLocation(__FILE__, __LINE__);
            ProtocolHandler::getLogger()->error(MSG_CONTROL_FAILED, ParamStream::create() << e.codeText());
            ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << e.trace());
            return ProcessController::STOP_FAILED;
        }
    }

    // Writes a line once more than 60 whole seconds have passed and otherwise just counts the
    // cycle. With the 500 ms pause the line comes after 61 seconds and reports at most about 122
    // cycles.
    void statusLine() {
        try {
            if (secondsSince(statusSince) > ProcessController::STATUS_LINE_SECONDS) {
                ProtocolLog::debug(
                    5, "%s: Checking status of process %s. Has done so %i times since last debug.",
                    ParamStream::create() << runName << typeName << cycles);
                cycles = 0;
                statusSince = monotonicNow();
            } else {
                ++cycles;
            }
        } catch (const Platform::ThreadTerminated&) {
            throw;
        } catch (...) {
            internalError(place(PLACE_STATUS_LINE));
            ProtocolLog::debug(1, "%s: An error has occured while controlling %s. Linecode: %i",
                               ParamStream::create() << runName << typeName << LINE_STATUS_LINE);
        }
    }

    // A result once the supervision ends, -1 while it goes on.
    std::int32_t handleExit() {
        // Shows how far the handling came, for the error line at the end: a fault while giving up
        // after quick failures, before the final errors, is logged with step 5.
        int step = 0;
        try {
            if (process.status() == JobInstance::JI_RUNNING) return -1;
            std::uint32_t code = 0;
            process.exitCode(code);
            ProtocolLog::debug(1, "%s: Process %s exited with code %i.",
                               ParamStream::create() << runName << typeName << static_cast<unsigned>(code));
            // The lists hold signed values: an exit code of 0xFFFFFFFF is looked up as -1.
            const auto signedCode = static_cast<std::int32_t>(code);
            bool giveUp = false;
            // Looked up first, so a code in both lists is fatal.
            if (listed(fatal, signedCode)) {
                step = 1;
                giveUp = true;
            } else if (listed(legal, signedCode)) {
                step = 2;
                ProtocolLog::debug(1, "%s: Process %s finished legally.",
                                   ParamStream::create() << runName << typeName);
                // Leaves before the "ended unexpectedly" error below, which is meant for the other
                // exits.
                return ProcessController::LEGAL_END;
            } else {
                step = 3;
                // The time runs from the last start, a hang restart included. Exactly 600 seconds
                // is still quick; at 601 the earlier failures are forgotten and this exit is not
                // counted either.
                if (secondsSince(startedAt) > ProcessController::QUICK_FAILURE_SECONDS) {
                    restarts = 0;
                } else {
                    ++restarts;
                    step = 4;
                }
                // Three exits after 10 seconds each give 1, 2 and 3: the first two are followed by
                // a restart, the third ends the supervision. A long run in between would start the
                // count again from 0.
                if (restarts >= ProcessController::QUICK_FAILURES_TO_GIVE_UP) {
                    step = 5;
                    ProtocolLog::debug(1, "%s: Tried to restart %s %i times on a row, but it won't run.",
                                       ParamStream::create() << runName << typeName << restarts);
                    giveUp = true;
                }
            }
            // Reported for a fatal code and for a restart alike; the message after it tells which
            // of the two follows.
            ProtocolHandler::getLogger()->error(MSG_ENDED_UNEXPECTEDLY, ParamStream::create() << typeName);
            if (giveUp) {
                step = 7;
                ProtocolHandler::getLogger()->error(MSG_GIVEN_UP, ParamStream::create() << typeName);
                return ProcessController::GIVEN_UP;
            }
            step = 8;
            ProtocolHandler::getLogger()->notice(MSG_RESTARTING, ParamStream::create() << typeName);
            step = 9;
            // A try of its own, because a failed start must end the supervision. In the outer
            // handler it would only be logged, and the next cycle would try again.
            try {
                // Starts the same ProcessInstance again, so the references held here stay valid.
                process.execute();
            } catch (JobException& e) {
                e.addLocation(__FILE__, __LINE__);
                internalError(afterExit(code, PLACE_RESTART_JOB_EXCEPTION));
                ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << e.trace());
                return ProcessController::RESTART_FAILED;
            } catch (const Platform::ThreadTerminated&) {
                throw;
            } catch (...) {
                internalError(afterExit(code, PLACE_RESTART_OTHER));
                ProtocolLog::debug(1, "%s: Failed to restart %s. UNKNOWN ERROR",
                                   ParamStream::create() << runName << typeName);
                return ProcessController::RESTART_FAILED;
            }
            // Set only after a successful start, so that the length of the next run is measured
            // from here.
            startedAt = monotonicNow();
            step = 12;
            ProtocolLog::debug(1, "%s: Restarted process \"%s\".",
                               ParamStream::create() << runName << typeName);
        } catch (const Platform::ThreadTerminated&) {
            // Rethrown ahead of the catch-all, which would otherwise keep a terminated thread in
            // the loop.
            throw;
        } catch (...) {
            // The cycle goes on, after its pause like any other: a fault that
            // repeats must not spin and flood the log.
            internalError(place(PLACE_EXIT_HANDLING));
            ProtocolLog::debug(1, "%s: An error has occured while controlling %s. Linecode: %i, Stepcode: %i",
                               ParamStream::create() << runName << typeName << LINE_EXIT_HANDLING << step);
        }
        return -1;
    }

    // Not owned: processController holds the object until run() has returned.
    ProcessInstance& process;
    // Shared with whoever asks for a stop, hence atomic.
    std::atomic<std::int32_t>& controlWord;
    const std::span<const std::int32_t> fatal;
    const std::span<const std::int32_t> legal;
    const std::string& typeName;
    const std::string& runName;

    // Monotonic instants: the last (re)start, the last status line.
    std::int64_t startedAt = 0;
    std::int64_t statusSince = 0;
    // Worked out once when run() starts; a temp directory that becomes readable later does not
    // change it for this supervision.
    std::string heartbeat;
    // The look of the last completed check, or the adjusted starting point before the first one.
    HeartbeatLook lastLook;
    // Quick failures in a row. Restarts after a hang neither raise nor clear it.
    int restarts = 0;
    // Cycles since the last status line.
    int cycles = 0;
};

}  // namespace

// Copies the cached directory under the lock, reads the configuration without it when the cache is
// empty, and stores the result under the lock again. A failed read is not cached, so the next call
// tries once more.
std::string ProcessController::heartbeatPath(const std::string& typeName) {
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(tempDirectoryGuard);
        dir = tempDirectory;
    }
    if (dir.empty()) {
        std::string read;
        if (ConfReader::getDirName(ProtocolHandler::getConfig(), TEMP_DIRECTORY_KEY, read) ==
                ConfReader::OK &&
            !read.empty()) {
            // Added before caching, because the file name is appended directly: "/var/tmp/" and
            // type "abc" give "/var/tmp/hdf-abc.tmp".
            FileUtils::addTrailingSeparator(read);
            std::lock_guard<std::mutex> lock(tempDirectoryGuard);
            // Another thread may have stored its result in the meantime. The first one wins, and
            // both use the same directory.
            if (tempDirectory.empty()) tempDirectory = read;
            dir = tempDirectory;
        }
    }
    return dir + "hdf-" + typeName + ".tmp";
}

// The next heartbeatPath call reads the configuration again; running supervisions keep their path.
void ProcessController::forgetTempDirectory() {
    std::lock_guard<std::mutex> lock(tempDirectoryGuard);
    tempDirectory.clear();
}

std::int32_t processController(std::unique_ptr<ProcessInstance> process,
                               std::atomic<std::int32_t>* controlWord,
                               std::span<const std::int32_t> fatalExitCodes,
                               std::span<const std::int32_t> legalExitCodes, const std::string& typeName) {
    const std::string runName = makeRunName("processController", &ProcessController::runCounter);
    ProtocolLog::debug(5, "%s: Started %s.", ParamStream::create() << runName << typeName);
    // Tested before the pointers are dereferenced. The control word is left as it was on this way
    // out.
    if (!process || controlWord == nullptr) {
        ProtocolLog::debug(1, "%s: Got no process for %s.", ParamStream::create() << runName << typeName);
        return ProcessController::NO_PROCESS;
    }
    // Borrows the parameters and runName, which live until this function returns.
    Supervision supervision(*process, *controlWord, fatalExitCodes, legalExitCodes, typeName, runName);
    return supervision.run();
}

// Leaves written empty: a look made here alone cannot serve as proof of a hang.
HeartbeatLook HeartbeatLook::now() {
    Platform::Clock& clock = Platform::currentClock();
    HeartbeatLook look;
    look.monotonicMillis = clock.monotonicMillis();
    look.wallSeconds = clock.wallSeconds();
    return look;
}

bool isProcessHanging(const std::string& heartbeatPath, const HeartbeatLook& previous, HeartbeatLook& look) {
    // Stored whatever the answer will be, since the next check compares against it. If the file is
    // missing now, the next check that finds one can only record it.
    look.written = heartbeatNow(heartbeatPath);
    if (!look.written) {
        ProtocolLog::debug(3, "   No hang file detected - hang check skipped");
        return false;
    }
    // Spares the formatting of the times when the line would not be written.
    if (ProtocolLog::wants(4)) {
        // The file's age is the wall clock's word: for the line only.
        const DateTime fileTime(static_cast<std::time_t>(secondsOf(look.written->modified)));
        const std::int64_t sinceCheck = (look.monotonicMillis - previous.monotonicMillis) / 1000;
        const std::int64_t sinceUpdate = look.wallSeconds - fileTime.getSeconds();
        ProtocolLog::debug(
            4, "   %i seconds since last check (at %s) and %i seconds since last file update (at %s)",
            ParamStream::create()
                << static_cast<long>(sinceCheck)
                << DateTime(static_cast<std::time_t>(previous.wallSeconds)).toString(false, false)
                << static_cast<long>(sinceUpdate) << fileTime.toString(false, false));
    }
    // Takes two checks: one at 601 seconds that finds a file for the first time only records it,
    // and one at 1202 that finds it untouched reports the hang.
    if (previous.written && look.written->untouchedSince(*previous.written)) {
        ProtocolLog::debug(3, "   ASSUMED HANGING");
        return true;
    }
    ProtocolLog::debug(3, "   No hang assumed");
    return false;
}

// Kills and starts the same process object. On false, checkHang makes run() return GIVEN_UP, so an
// unknown error here ends the supervision, unlike one in the exit handling.
bool restartHangingProcess(ProcessInstance& process, std::int64_t& startedAt, const std::string& runName,
                           const std::string& typeName) {
    ProtocolLog::debug(1, "%s: Restarting (presumably) hanging process %s.",
                       ParamStream::create() << runName << typeName);
    try {
        process.kill(false, ProcessController::KILL_EXIT_CODE, ProcessController::STOP_GRACE_MS);
        // Starting again before the old process has ended could leave two at work, so force
        // follows when the polite kill was not enough.
        if (!ended(process.status())) {
            ProtocolLog::debug(
                1,
                "%s: Failed to stop process %s for restart (due to presumed hang). Now killing with force...",
                ParamStream::create() << runName << typeName);
            process.kill(true, ProcessController::KILL_EXIT_CODE, ProcessController::FORCED_STOP_MS);
            // A short pause after a forced kill only; a polite one that worked goes straight to
            // the start.
            Timer::sleep(100);
        }
        process.execute();
        // Reached only when the start succeeded. The caller's startedAt is changed through the
        // reference, so an exit soon after this counts as quick.
        startedAt = monotonicNow();
        ProtocolLog::debug(1, "%s: Restarted (presumably) hanging process %s.",
                           ParamStream::create() << runName << typeName);
        return true;
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        ProtocolHandler::getLogger()->error(MSG_CONTROL_FAILED, ParamStream::create() << e.codeText());
        ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << e.trace());
        return false;
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        ProtocolHandler::getLogger()->error(MSG_CONTROL_FAILED, ParamStream::create() << "unknown");
        ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << "Unknown error");
        return false;
    }
}

}  // namespace Vexaro
