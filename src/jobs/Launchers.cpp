/*
 * Runs helper programs as child processes, driven by a constant table with one row per program.
 * Each execute function here names its row by position and goes through launch, which picks one of
 * three courses by the row's kind. A resident launcher may adopt a process that already runs, a
 * controlled one starts its own, and both leave the supervision to processController; a waiting
 * one polls its child until it ends. The calls share a run counter per row and a process factory
 * behind a mutex. registerAll enters the functions in the statement table under their codes.
 */
#include "jobs/Launchers.h"

#include <array>
#include <atomic>
#include <mutex>
#include <new>

#include "common/FileUtils.h"
#include "common/JobInstance.h"
#include "common/TimeSpan.h"
#include "common/TimeSpanParts.h"
#include "common/Timer.h"
#include "config/ConfReader.h"
#include "jobs/LaunchSteps.h"
#include "jobs/LicencePollers.h"
#include "jobs/Marks.h"
#include "jobs/ProcessController.h"
#include "jobs/StatementTable.h"
#include "jobs/TestProgram.h"
#include "jobs/WebLogReader.h"
#include "logger/handle/ParamStream.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"

namespace Vexaro {

namespace {

// The parameters differ by number: 14 takes the configuration key, 31 the program and a reason, 32
// the path, and 53 none.
constexpr int MSG_CONFIG_MISSING = 14;
constexpr int MSG_PROCESS_FAILED = 31;
constexpr int MSG_NO_PROGRAM = 32;
constexpr int MSG_NO_OBJECT = 53;

// The lists of fatal and legal exit codes that supervise passes on. The rows hold spans, which do
// not own their elements, so these arrays must live as long as the table. No row has a code in
// both lists: 2, 20 and 21, for example, go with 0 and 10.
constexpr std::int32_t HOSTPERF_FATAL[] = {2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009};
constexpr std::int32_t PROGMETER_FATAL[] = {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009};
constexpr std::int32_t GRANT_FATAL[] = {2, 20, 21};
constexpr std::int32_t SWEEP_FATAL[] = {1};
constexpr std::int32_t ZERO[] = {0};
constexpr std::int32_t ZERO_TEN[] = {0, 10};
// C++ has no arrays of length zero, so a row without codes uses this empty span.
constexpr std::span<const std::int32_t> NONE;

using Kind = Launchers::Kind;
using Row = Launchers::Row;

// clang-format off
constexpr Row ROWS[] = {
    {executeHostPerf, "executeHostPerf", 3, "HostPerf", Kind::Resident, "HostPerf.exe", false,
     "vexaro_hostperf.exe", "HostPerf", true, LauncherWord::HostPerf, HOSTPERF_FATAL, ZERO,
     nullptr, false, false, 1, nullptr, 870, 881},
    {executeProgMeter, "executeProgMeter", 2, "ProgMeter", Kind::Resident, "ProgMeter.exe", false,
     "vexaro_progmeter.exe", "ProgMeter", true, LauncherWord::ProgMeter, PROGMETER_FATAL, ZERO,
     nullptr, false, false, 1, nullptr, 1013, 1024},
    {executeGrantBalancer, "executeGrantBalancer", 36, "GrantBalancer", Kind::Resident, "GrantBalancer.exe", false,
     "vexaro_grantbalancer.exe", "GrantBalancer", true, LauncherWord::GrantBalancer, GRANT_FATAL, ZERO_TEN,
     nullptr, false, true, 4, nullptr, 1101, 1112},
    {executeRefusalWatch, "executeRefusalWatch", 32, nullptr, Kind::Resident, "RefusalWatch.exe", false,
     "vexaro_refusalwatch.exe", "RefusalWatch", true, LauncherWord::RefusalWatch, NONE, ZERO,
     nullptr, false, true, 1, nullptr, 1131, 1142},
    {executeScheduler, "executeScheduler", 49, nullptr, Kind::Resident, "scheduler.exe", false,
     "vexaro_scheduler.exe", "Scheduler", true, LauncherWord::GrantBalancer, GRANT_FATAL, ZERO_TEN,
     nullptr, false, true, 4, nullptr, 1161, 1172},
    {executeAssetSweep, "executeAssetSweep", 5, "AssetSweep", Kind::Controlled, "AssetSweep.exe", false,
     "vexaro_assetsweep.exe", "AssetSweep", true, LauncherWord::AssetSweep, SWEEP_FATAL, ZERO,
     "assetsweep.working-dir", false, true, 4, "assetsweep", 1201, 1212},
    {executeDiskRoom, "executeDiskRoom", 7, "DiskRoom", Kind::Controlled, "DiskRoom.exe", false,
     "vexaro_diskroom.exe", "DiskRoom", true, LauncherWord::DiskRoom, SWEEP_FATAL, ZERO,
     "diskroom.working-dir", false, true, 4, "diskroom", 1231, 1242},
    {executeStallWatch, "executeStallWatch", 27, "StallWatch", Kind::Controlled, "StallWatch.exe", false,
     "vexaro_stallwatch.exe", "StallWatch", true, LauncherWord::StallWatch, GRANT_FATAL, ZERO_TEN,
     "stallwatch.log.log-dir", true, true, 4, nullptr, 1261, 1272},
    {executeAppStarter, "executeAppStarter", 34, "AppStarter", Kind::Controlled, "AppStarter.exe", false,
     "vexaro_appstarter.exe", "AppStarter", true, LauncherWord::AppStarter, GRANT_FATAL, ZERO_TEN,
     nullptr, true, true, 4, nullptr, 1291, 1302},
    {executeGrantReport, "executeGrantReport", 35, "GrantReport", Kind::Controlled, "GrantReport.exe", false,
     "vexaro_grantreport.exe", "GrantReport", true, LauncherWord::GrantReport, GRANT_FATAL, ZERO_TEN,
     nullptr, true, true, 4, nullptr, 1321, 1332},
    {executeLmSetup, "executeLmSetup", 40, nullptr, Kind::Controlled, "LmSetup.exe", false,
     "vexaro_lmsetup.exe", "LmSetup", true, LauncherWord::LmSetup, GRANT_FATAL, ZERO_TEN,
     nullptr, true, true, 4, nullptr, 1351, 1362},
    {executeGrantFixer, "executeGrantFixer", 41, nullptr, Kind::Controlled, "GrantFixer.exe", false,
     "vexaro_grantfixer.exe", "GrantFixer", true, LauncherWord::GrantFixer, GRANT_FATAL, ZERO_TEN,
     nullptr, true, true, 4, nullptr, 1371, 1382},
    {executeVolumeSurvey, "executeVolumeSurvey", 6, "VolumeSurvey", Kind::Waiting, "VolumeSurvey.exe", false,
     "vexaro_volumesurvey.exe", "VolumeSurvey", false, LauncherWord::ProgMeter, NONE, NONE,
     "volumesurvey.working-dir", false, true, 4, "volumesurvey", 1377, 1388},
    {executeLmJournal, "executeLmJournal", 8, "LmJournal", Kind::Waiting, "LmJournal.exe", false,
     "vexaro_lmjournal.exe", "LmJournal", false, LauncherWord::ProgMeter, NONE, NONE,
     "lmjournal.working-dir", false, true, 4, nullptr, 1401, 1412},
    {executeLmQuery, "executeLmQuery", 29, nullptr, Kind::Waiting, "LmQuery.exe", false,
     "vexaro_lmquery.exe", "LmQuery", false, LauncherWord::ProgMeter, NONE, NONE,
     "lmquery.working-dir", false, true, 4, nullptr, 1431, 1442},
    {executeGrantGatherer, "executeGrantGatherer", 44, nullptr, Kind::Waiting, "vexaro_grantgatherer.exe", true,
     "vexaro_grantgatherer.exe", "GrantGatherer", false, LauncherWord::ProgMeter, NONE, NONE,
     nullptr, false, true, 4, nullptr, 1461, 1472},
    {executeDataCourier, "executeDataCourier", 45, nullptr, Kind::Waiting, "vexaro_datacourier.exe", true,
     "vexaro_datacourier.exe", "DataCourier", false, LauncherWord::ProgMeter, NONE, NONE,
     nullptr, false, true, 4, nullptr, 1491, 1502},
};
// clang-format on

constexpr std::size_t ROW_COUNT = std::size(ROWS);

// One run counter per launcher.
std::array<std::atomic<std::uint32_t>, ROW_COUNT> runCounters{};

// Guards processFactory, which one thread may replace while job threads start processes.
std::mutex factoryGuard;
Launchers::ProcessFactory processFactory;

void error(int message, ParamStream params) {
    ProtocolHandler::getLogger()->error(message, std::move(params));
}

// One call of one launcher.
class Launch {
  public:
    Launch(const Row& row, std::string runName) : row(row), runName(std::move(runName)) {}

    // A passed process that still runs is adopted: it goes to supervise without a second start. In
    // the other cases, none passed or one no longer running, a new process is started from the
    // row's program. The result is that of supervise, or -1 when the program is missing or does
    // not start.
    std::int32_t resident(std::unique_ptr<ProcessInstance> passed) {
        if (passed) {
            const int status = passed->status();
            // The function name becomes part of the format string here, so a row's functionName
            // must not contain a percent sign. The temporary string lasts until the call returns.
            ProtocolLog::debug(
                4, (std::string(row.functionName) + ": status of the job %s status is %i.").c_str(),
                ParamStream::create() << runName << status);
            if (status == JobInstance::JI_RUNNING) {
                ProtocolLog::debug(1, "%s: Process \"%s\" is running.",
                                   ParamStream::create() << runName << row.messageName);
                // An adopted process has no command line: with its program
                // path a restart after an exit or a hang starts the program
                // afresh instead of failing.
                std::string bin;
                // An unreadable bin directory does not end the adoption: the process is supervised
                // all the same, only without a program path. The fresh start below, in contrast,
                // gives up when bin is not configured.
                if (ConfReader::getDirName(ProtocolHandler::getConfig(), Launchers::BIN_KEY, bin) ==
                    ConfReader::OK) {
                    FileUtils::normalizeSeparators(bin);
                    // programPath joins directory and file name directly, so the separator has to
                    // be there first.
                    FileUtils::addTrailingSeparator(bin);
                    passed->setProgram(Launchers::programPath(row, bin), {});
                }
                return supervise(std::move(passed));
            }
            // One that has ended is let go; a new one is started.
            passed.reset();
        }
        ProtocolLog::debug(4, "%s: Starting process \"%s\"...",
                           ParamStream::create() << runName << row.messageName);
        std::string path;
        if (!program(path)) return -1;
        std::unique_ptr<ProcessInstance> process = start(path, {});
        if (!process) return -1;
        return supervise(std::move(process));
    }

    // Checks come before the start, so a configuration error leaves no child behind: first the
    // row's directory key, then the program file, then the period if the row wants one. Rows
    // without a directory key skip the first check.
    std::int32_t controlled() {
        // StallWatch's log directory alone first reports the reader's status.
        if (row.directoryKey != nullptr && !directoryReadable(row.function == executeStallWatch)) return -1;
        std::string path;
        if (!program(path)) return -1;
        std::vector<std::string> arguments;
        if (row.periodArgument) {
            const std::string key = std::string("jobs.") + row.displayWord + ".period";
            TimeSpanParts parts;
            // The key is built from the display word, as in "jobs.AppStarter.period", so renaming
            // that word in a row also moves its setting.
            if (ConfReader::getTimeSpan(ProtocolHandler::getConfig(), key, parts) != ConfReader::OK) {
                error(MSG_CONFIG_MISSING, ParamStream::create() << key);
                return -1;
            }
            // Option and value are separate arguments: 300 seconds become "-i" and "300", which
            // the log line below joins as "-i 300".
            arguments = {"-i", std::to_string(TimeSpan(parts).getSeconds())};
            if (row.function == executeAppStarter) {
                ProtocolLog::debug(5, "%s: Running with arguments \"%s\".",
                                   ParamStream::create() << runName << arguments[0] + " " + arguments[1]);
            }
        }
        std::unique_ptr<ProcessInstance> process = start(path, arguments);
        if (!process) return -1;
        return supervise(std::move(process));
    }

    // Unlike the other two kinds, this one does not use processController, so the row's control
    // word and exit code lists play no part. The child is started once, and its exit code alone
    // decides: 0 is success, anything else gives -1.
    std::int32_t waiting() {
        if (row.directoryKey != nullptr && !directoryReadable(false)) return -1;
        std::string path;
        if (!program(path)) return -1;
        std::unique_ptr<ProcessInstance> process = start(path, {});
        if (!process) return -1;
        // Only the wait is wrapped. If the thread's termination is raised in the loop, the child
        // is stopped first and the exception then passes on, so neither the exit code nor the mark
        // is handled below. The lambda holds process by reference, which works because it runs
        // before this call returns.
        LaunchSteps::stoppingOnTermination(*process, [&process] {
            while (process->status() == JobInstance::JI_RUNNING) Timer::sleep(Launchers::WAIT_POLL_MS);
        });
        ProtocolLog::debug(4, "%s: Process \"%s\" ended.",
                           ParamStream::create() << runName << row.messageName);
        std::uint32_t code = 0;
        process->exitCode(code);
        if (code == 0) {
            ProtocolLog::debug(4, "%s: Process \"%s\" completed it's task.",
                               ParamStream::create() << runName << row.messageName);
            // The mark is set only after exit code 0, so a failed run leaves it as it was.
            if (row.mark != nullptr) setMark(row.mark);
            return 0;
        }
        // The numbered error carries just the word "unknown" as its reason; the exit code itself
        // appears only in the debug line.
        error(MSG_PROCESS_FAILED, ParamStream::create() << row.messageName << "unknown");
        ProtocolLog::debug(1, "%s: Process \"%s\" failed due to an unknown problem. Code = %i",
                           ParamStream::create()
                               << runName << row.messageName << static_cast<unsigned>(code));
        return -1;
    }

  private:
    // The working- or log-directory key only has to be readable.
    bool directoryReadable(bool reportStatus) {
        std::string dir;
        const int status = ConfReader::getDirName(ProtocolHandler::getConfig(), row.directoryKey, dir);
        if (status == ConfReader::OK) return true;
        if (reportStatus) ProtocolLog::debug(1, "ERROR=%i", ParamStream::create() << status);
        error(MSG_CONFIG_MISSING, ParamStream::create() << row.directoryKey);
        return false;
    }

    // The program's path; false (logged) when bin is not configured or the
    // file does not exist.
    bool program(std::string& path) {
        // path is filled in before the file is looked for, so that both messages can name it.
        std::string bin;
        if (!ProtocolHandler::getDirectory("bin", bin)) return false;
        path = Launchers::programPath(row, bin);
        if (FileUtils::fileExists(path)) return true;
        error(MSG_NO_PROGRAM, ParamStream::create() << path);
        ProtocolLog::debug(4, "%s: Cannot start process \"%s\" because the file \"%s\" does not exist.",
                           ParamStream::create() << runName << row.messageName << path);
        return false;
    }

    // The started process, or null (logged).
    std::unique_ptr<ProcessInstance> start(const std::string& path,
                                           const std::vector<std::string>& arguments) {
        std::unique_ptr<ProcessInstance> process;
        try {
            // Running out of memory leaves process null and so ends in the same ERROR 53 as a
            // factory that returns null. Other exceptions from the factory go on to the caller.
            process = Launchers::makeProcess(path, arguments, row.hidden);
        } catch (const std::bad_alloc&) {
        }
        if (!process) {
            ProtocolHandler::getLogger()->error(MSG_NO_OBJECT);
            return nullptr;
        }
        // execute has logged the failure by the time it returns false; the process object is
        // released on return.
        if (!LaunchSteps::execute(*process, runName, row.displayWord, row.placeJobException, row.placeOther)) {
            return nullptr;
        }
        // The level is the row's own: 1 for HostPerf, ProgMeter and RefusalWatch, 4 for the
        // others.
        ProtocolLog::debug(row.startLevel, "%s: Started process \"%s\".",
                           ParamStream::create() << runName << row.messageName);
        return process;
    }

    // Takes over the process and maps the controller's result to the job's. A legal end gives 0
    // and sets the row's mark, if it has one; a stop also gives 0 but sets no mark, since the work
    // was not finished; any other result gives -1.
    std::int32_t supervise(std::unique_ptr<ProcessInstance> process) {
        const std::int32_t result =
            processController(std::move(process), &controlWord(row.controlWord), row.fatalExitCodes,
                              row.legalExitCodes, row.displayWord);
        if (result == ProcessController::LEGAL_END && row.mark != nullptr) setMark(row.mark);
        return result == ProcessController::LEGAL_END || result == ProcessController::STOPPED ? 0 : -1;
    }

    // A reference is enough, as the rows are constants that outlast every call.
    const Row& row;
    const std::string runName;
};

// The common entry of the execute functions. index selects both the row and its run counter, so
// the two arrays must keep the same order and length. The run name made from them begins the log
// lines of this call.
std::int32_t launch(std::size_t index, std::unique_ptr<ProcessInstance> process) {
    // Tested first, so that during a stop no process is started or adopted and the job still ends
    // normally; a passed process object is released on return.
    if (jobStopFlag.load()) return 0;
    const Row& row = ROWS[index];
    const std::string runName = makeRunName(row.functionName, &runCounters[index]);
    ProtocolLog::debug(5, "%s: Started.", ParamStream::create() << runName);
    Launch call(row, runName);
    switch (row.kind) {
        case Kind::Resident:
            return call.resident(std::move(process));
        case Kind::Controlled:
            // Only resident launchers adopt a process. Here a passed object is let go before the
            // new child is started.
            process.reset();
            return call.controlled();
        case Kind::Waiting:
            process.reset();
            return call.waiting();
    }
    // Reached only for a kind outside the three cases.
    return -1;
}

// Adapts a launcher to the thread procedure's signature. The launcher is a template argument
// because a plain function pointer has no room for data: each instance is a function of its own.
// No process is passed, so nothing is adopted, and -1 becomes the exit code 0xFFFFFFFF.
template <Launchers::Function F>
std::uint32_t asThreadRoutine(void*) {
    return static_cast<std::uint32_t>(F(nullptr));
}

}  // namespace

// The number is the row's position in ROWS, counted from 0, not its statement code:
// executeGrantBalancer is row 2 with code 36. A row inserted in the middle shifts the later ones,
// so their numbers here must be raised with it.
std::int32_t executeHostPerf(std::unique_ptr<ProcessInstance> p) { return launch(0, std::move(p)); }
std::int32_t executeProgMeter(std::unique_ptr<ProcessInstance> p) { return launch(1, std::move(p)); }
std::int32_t executeGrantBalancer(std::unique_ptr<ProcessInstance> p) { return launch(2, std::move(p)); }
std::int32_t executeRefusalWatch(std::unique_ptr<ProcessInstance> p) { return launch(3, std::move(p)); }
std::int32_t executeScheduler(std::unique_ptr<ProcessInstance> p) { return launch(4, std::move(p)); }
std::int32_t executeAssetSweep(std::unique_ptr<ProcessInstance> p) { return launch(5, std::move(p)); }
std::int32_t executeDiskRoom(std::unique_ptr<ProcessInstance> p) { return launch(6, std::move(p)); }
std::int32_t executeStallWatch(std::unique_ptr<ProcessInstance> p) { return launch(7, std::move(p)); }
std::int32_t executeAppStarter(std::unique_ptr<ProcessInstance> p) { return launch(8, std::move(p)); }
std::int32_t executeGrantReport(std::unique_ptr<ProcessInstance> p) { return launch(9, std::move(p)); }
std::int32_t executeLmSetup(std::unique_ptr<ProcessInstance> p) { return launch(10, std::move(p)); }
std::int32_t executeGrantFixer(std::unique_ptr<ProcessInstance> p) { return launch(11, std::move(p)); }
std::int32_t executeVolumeSurvey(std::unique_ptr<ProcessInstance> p) { return launch(12, std::move(p)); }
std::int32_t executeLmJournal(std::unique_ptr<ProcessInstance> p) { return launch(13, std::move(p)); }
std::int32_t executeLmQuery(std::unique_ptr<ProcessInstance> p) { return launch(14, std::move(p)); }
std::int32_t executeGrantGatherer(std::unique_ptr<ProcessInstance> p) { return launch(15, std::move(p)); }
std::int32_t executeDataCourier(std::unique_ptr<ProcessInstance> p) { return launch(16, std::move(p)); }

std::span<const Launchers::Row> Launchers::rows() { return ROWS; }

// Null for a code without a row, which includes 4, 10, 28 and 33: those are registered below but
// are not in the table.
const Launchers::Row* Launchers::rowOf(std::int32_t code) {
    for (const Row& row : ROWS) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// "HostPerf.exe" in "bin/" gives "bin/vexaro_HostPerf.exe", while a row with wholeName set, such
// as "vexaro_grantgatherer.exe", is used as it stands. binDirectory must end with a separator.
std::string Launchers::programPath(const Row& row, const std::string& binDirectory) {
    return binDirectory + (row.wholeName ? "" : "vexaro_") + row.programFile;
}

void Launchers::registerAll() {
    for (const Row& row : ROWS) StatementTable::setJobFunction(row.code, row.function);
    // The launchers that wait in place with rules of their own.
    StatementTable::setJobFunction(4, executeSeatProbe);
    StatementTable::setJobFunction(10, executeTestProgram);
    StatementTable::setJobFunction(28, executeWebLogReader);
    StatementTable::setJobFunction(33, executeKeyServerReader);
}

// Holds the ten rows that have a name in their fourth column, under that name, and three launchers
// from outside the table. The list is written out by hand, since a template argument must be known
// at compile time, so a newly named row needs an entry here too.
std::map<std::string, ThreadRoutine> Launchers::builtIns() {
    return {
        {"HostPerf", asThreadRoutine<executeHostPerf>},
        {"ProgMeter", asThreadRoutine<executeProgMeter>},
        {"AssetSweep", asThreadRoutine<executeAssetSweep>},
        {"VolumeSurvey", asThreadRoutine<executeVolumeSurvey>},
        {"DiskRoom", asThreadRoutine<executeDiskRoom>},
        {"GrantBalancer", asThreadRoutine<executeGrantBalancer>},
        {"StallWatch", asThreadRoutine<executeStallWatch>},
        {"LmJournal", asThreadRoutine<executeLmJournal>},
        {"AppStarter", asThreadRoutine<executeAppStarter>},
        {"GrantReport", asThreadRoutine<executeGrantReport>},
        {"SeatProbe", asThreadRoutine<executeSeatProbe>},
        {"KeyServerReader", asThreadRoutine<executeKeyServerReader>},
        {"TestProgram", asThreadRoutine<executeTestProgram>},
    };
}

// Maps statement codes to the table's file names without the "vexaro_" prefix: code 3 gives
// "HostPerf.exe", not the name programPath builds.
std::map<std::int32_t, std::string> Launchers::residentPrograms() {
    std::map<std::int32_t, std::string> out;
    for (const Row& row : ROWS) {
        if (row.kind == Kind::Resident) out[row.code] = row.programFile;
    }
    return out;
}

// An empty factory brings back the plain ProcessInstance of makeProcess.
void Launchers::setProcessFactory(ProcessFactory factory) {
    std::lock_guard<std::mutex> lock(factoryGuard);
    processFactory = std::move(factory);
}

std::unique_ptr<ProcessInstance> Launchers::makeProcess(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        bool hidden) {
    ProcessFactory factory;
    {
        // The factory is copied under the lock and called after it is released, so a slow factory
        // does not hold up other threads, and one that calls setProcessFactory does not lock the
        // mutex twice.
        std::lock_guard<std::mutex> lock(factoryGuard);
        factory = processFactory;
    }
    if (factory) return factory(program, arguments, hidden);
    return std::make_unique<ProcessInstance>(program, arguments, hidden, false);
}

}  // namespace Vexaro
