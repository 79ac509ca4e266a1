#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// What every job function shares: run names, the process-wide stop signal and
// the control words through which the supervisors of the collector processes
// are told to stop.
namespace Vexaro {

// The launchers whose child process can be stopped through a control word:
// indexes into launcherControl.
enum class LauncherWord : std::size_t {
    ProgMeter,
    HostPerf,
    DiskRoom,
    TestProgram,
    AssetSweep,
    RefusalWatch,
    StallWatch,
    AppStarter,
    GrantReport,
    GrantBalancer,  // shared with the Scheduler launcher
    LmSetup,
    GrantFixer,
};
inline constexpr std::size_t LAUNCHER_WORDS = 12;

// Values of a control word.
inline constexpr std::int32_t CONTROL_SUPERVISED = 0;  // a supervisor watches the child
inline constexpr std::int32_t CONTROL_STOP = 1;  // the supervisor ends the child, then sets CONTROL_IDLE
inline constexpr std::int32_t CONTROL_IDLE = 2;

// Set: new runs and every launcher or server conversation return 0 at once.
// Written by the service thread, read by job threads.
extern std::atomic<bool> jobStopFlag;
extern std::array<std::atomic<std::int32_t>, LAUNCHER_WORDS> launcherControl;
// The run counter of executeJob.
extern std::atomic<std::uint32_t> jobRunCounter;

inline std::atomic<std::int32_t>& controlWord(LauncherWord word) {
    return launcherControl[static_cast<std::size_t>(word)];
}

// Sets the stop flag and every control word to CONTROL_STOP; debug 1 "Got
// signal to stop.".
void signalStop();
// Clears the stop flag and sets every control word to CONTROL_IDLE.
void resetStopSignal();

// base + "-" + the counter's next value; the counter skips 4294967295 and goes
// on with 1. Safe for several threads on one counter.
std::string makeRunName(const std::string& base, std::atomic<std::uint32_t>* counter);

// "HEL_WLD3_REQ_", checked as a type word.
const char* helloRequestWord();

}  // namespace Vexaro
