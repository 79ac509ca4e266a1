#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/ProcessInstance.h"
#include "common/ThreadInstance.h"
#include "jobs/JobControl.h"

namespace Vexaro {

// The launchers: each runs one sibling collector program from the directory
// `Vexaro.directories.bin` on the job thread. A resident launcher supervises
// the running process it is handed (adopted by the scheduler) or starts and
// supervises a new one; a controlled launcher always starts and supervises a
// new one; a waiting launcher starts the program and waits for its exit
// code. Results: 0, or -1 when the job run is to end; 0 at once, starting
// nothing, while the job stop flag is set.
//
// A launcher owns the process it is handed from the call on; only resident
// launchers use it, the others let it go at once (the process itself runs on).
std::int32_t executeHostPerf(std::unique_ptr<ProcessInstance> process);
std::int32_t executeProgMeter(std::unique_ptr<ProcessInstance> process);
std::int32_t executeGrantBalancer(std::unique_ptr<ProcessInstance> process);
std::int32_t executeRefusalWatch(std::unique_ptr<ProcessInstance> process);
std::int32_t executeScheduler(std::unique_ptr<ProcessInstance> process);
std::int32_t executeAssetSweep(std::unique_ptr<ProcessInstance> process);
std::int32_t executeDiskRoom(std::unique_ptr<ProcessInstance> process);
std::int32_t executeStallWatch(std::unique_ptr<ProcessInstance> process);
std::int32_t executeAppStarter(std::unique_ptr<ProcessInstance> process);
std::int32_t executeGrantReport(std::unique_ptr<ProcessInstance> process);
std::int32_t executeLmSetup(std::unique_ptr<ProcessInstance> process);
std::int32_t executeGrantFixer(std::unique_ptr<ProcessInstance> process);
std::int32_t executeVolumeSurvey(std::unique_ptr<ProcessInstance> process);
std::int32_t executeLmJournal(std::unique_ptr<ProcessInstance> process);
std::int32_t executeLmQuery(std::unique_ptr<ProcessInstance> process);
std::int32_t executeGrantGatherer(std::unique_ptr<ProcessInstance> process);
std::int32_t executeDataCourier(std::unique_ptr<ProcessInstance> process);

// The table behind the launchers, and how the rest of the service reaches them.
class Launchers {
  public:
    enum class Kind { Resident, Controlled, Waiting };

    using Function = std::int32_t (*)(std::unique_ptr<ProcessInstance> process);

    struct Row {
        Function function;
        const char* functionName;  // the run-name base
        std::int32_t code;         // the statement code
        const char* builtInName;   // the scheduler's built-in name; null when none
        Kind kind;
        // The program: bin + "vexaro_" + programFile, or bin + programFile
        // when the file name is whole (it begins with "vexaro_" itself).
        const char* programFile;
        bool wholeName;
        const char* messageName;  // the program's name in log texts
        const char* displayWord;  // the start-failure line's word and the controller's type name
        bool supervised;
        LauncherWord controlWord;  // when supervised
        std::span<const std::int32_t> fatalExitCodes;
        std::span<const std::int32_t> legalExitCodes;
        // A working- or log-directory key that only has to be readable; null
        // when none.
        const char* directoryKey;
        // "-i " + the seconds of "jobs.<display word>.period".
        bool periodArgument;
        bool hidden;
        int startLevel;    // debug level of the start line
        const char* mark;  // module word of setMark after a good end; null when none
        // Places named in the internal-error line of a failed start: for a
        // JobException and for anything else.
        int placeJobException;
        int placeOther;
    };

    // The directory key of the programs.
    static constexpr const char* BIN_KEY = "Vexaro.directories.bin";
    // A waiting launcher whose thread is being ended gives its child this
    // long to end after the polite stop (the thread itself is waited for a
    // little longer), then terminates it.
    static constexpr std::uint32_t LEAVING_GRACE_MS = 1000;
    static constexpr std::uint32_t WAIT_POLL_MS = 100;

    // The seventeen rows, in the order of the identity table.
    static std::span<const Row> rows();
    // The row of a statement code, or null.
    static const Row* rowOf(std::int32_t code);
    // bin (ending with a separator) + the row's program file.
    static std::string programPath(const Row& row, const std::string& binDirectory);

    // Registers every launcher for its statement code with the interpreter.
    static void registerAll();
    // The launchers that are built-in job functions of the scheduler, by
    // name, as thread procedures (their argument is not used; a null process
    // is passed on).
    static std::map<std::string, ThreadRoutine> builtIns();
    // For each resident launcher's statement code, its program file name:
    // what a special job's running collector must run to be adopted.
    static std::map<std::int32_t, std::string> residentPrograms();

    // How a launcher makes its process object; tests put scripted processes
    // in its place. An empty factory restores the real one. The arguments
    // reach the program as they are, one by one: none is split again.
    using ProcessFactory = std::function<std::unique_ptr<ProcessInstance>(
        const std::string& program, const std::vector<std::string>& arguments, bool hidden)>;
    static void setProcessFactory(ProcessFactory factory);
    // A process object through the factory (not started; no handle
    // inheritance). Every launcher, also those outside the table, makes its
    // processes here.
    static std::unique_ptr<ProcessInstance> makeProcess(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        bool hidden);
};

}  // namespace Vexaro
