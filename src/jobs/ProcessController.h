#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/ProcessInstance.h"
#include "platform/FileIdentity.h"

namespace Vexaro {

// The supervision of one sibling collector process on its job thread: it
// restarts the process after an unexpected exit (giving up after three quick
// failures in a row), restarts it when its heartbeat file shows that it hangs,
// stops it when the job is asked to stop, and tells the launcher how the
// supervision ended.
class ProcessController {
  public:
    // Results of supervise.
    static constexpr std::int32_t LEGAL_END = 0;
    static constexpr std::int32_t NO_PROCESS = 2;
    static constexpr std::int32_t STOPPED = 3;
    static constexpr std::int32_t STOP_FAILED = 4;
    static constexpr std::int32_t GIVEN_UP = 5;
    static constexpr std::int32_t RESTART_FAILED = 6;

    // A run longer than this clears the count of quick failures; the
    // heartbeat is looked at after this long. Both, and the status line's
    // minute, are counted on the monotonic clock: a wall clock step neither
    // brings a check sooner nor holds it back.
    static constexpr std::int64_t QUICK_FAILURE_SECONDS = 600;
    static constexpr std::int64_t HANG_CHECK_SECONDS = 600;
    static constexpr int QUICK_FAILURES_TO_GIVE_UP = 3;
    static constexpr std::uint32_t CYCLE_MS = 500;
    static constexpr std::uint32_t STOP_GRACE_MS = 10000;
    static constexpr std::uint32_t FORCED_STOP_MS = 1000;
    static constexpr std::uint32_t KILL_EXIT_CODE = 0xFFFFFFFF;
    static constexpr std::int32_t STATUS_LINE_SECONDS = 60;

    // The configuration key of the directory of the heartbeat files.
    static constexpr const char* TEMP_DIRECTORY_KEY = "Vexaro.directories.temp";

    // Every controller's run names draw from this one counter.
    static std::atomic<std::uint32_t> runCounter;

    // The heartbeat file of a sibling: the temp directory (read once for
    // the life of the process; while it cannot be read, the bare file name)
    // and "hdf-" + typeName + ".tmp".
    static std::string heartbeatPath(const std::string& typeName);
    // Empties the cached temp directory (tests).
    static void forgetTempDirectory();
};

// Supervises the process (started or adopted by the caller, who hands it
// over) until it ends legally, is stopped, or is given up; the object is
// destroyed on return, the child itself is not stopped by that. The control
// word is set to 0 while a process is supervised and to 2 when the
// supervision ends; 1 in it (or the job stop flag) stops the process.
// Exit codes are compared as signed 32-bit values.
std::int32_t processController(std::unique_ptr<ProcessInstance> process,
                               std::atomic<std::int32_t>* controlWord,
                               std::span<const std::int32_t> fatalExitCodes,
                               std::span<const std::int32_t> legalExitCodes, const std::string& typeName);

// One look of the hang check at a sibling's heartbeat file.
struct HeartbeatLook {
    // When: on the monotonic clock, which spaces the checks; the wall
    // clock's second only for the log.
    std::int64_t monotonicMillis = 0;
    std::int64_t wallSeconds = 0;
    // What the look found of the file (its identity, size, last-write and
    // change time to the nanosecond); empty without a file, and before the
    // first check.
    std::optional<Platform::FileIdentity> written;

    // The times of now, nothing found yet.
    static HeartbeatLook now();
};

// The heartbeat test: records in `look` what the file shows now, and is true
// when that is what the previous check found (no write since). False when
// the file was written since, when the previous look found none (the first
// check among them), or when there is no file. The times are only compared
// for a change, and the change time, which the kernel sets at every write,
// with them: a wall clock set back, which may bring a last-write second the
// previous check saw once more, hides no write, and no step invents one.
bool isProcessHanging(const std::string& heartbeatPath, const HeartbeatLook& previous, HeartbeatLook& look);

// Stops a process taken to hang (polite, then forced) and starts it again;
// startedAt becomes the monotonic now. False, with the failure logged, when
// that fails.
bool restartHangingProcess(ProcessInstance& process, std::int64_t& startedAt, const std::string& runName,
                           const std::string& typeName);

}  // namespace Vexaro
