/*
 * Rebuilds the configuration with a helper program, loads it and hands it on to the logger, the
 * cron and the sibling services. configure does this under one lock and gives up before it touches
 * the loaded configuration when the builder fails or the service stops; later failures are logged
 * and the run goes on. Builder and mapper both run through runSibling, which watches for a stop
 * and the time limit. The rest checks or creates directories around start-up and sends single
 * mailslot lines, for the commands too.
 */
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/BasicFile.h"
#include "common/CoreException.h"
#include "common/FileUtils.h"
#include "common/IPCClient.h"
#include "common/IPCException.h"
#include "common/JobException.h"
#include "common/MailSlot.h"
#include "common/ProcessInstance.h"
#include "common/StartReason.h"
#include "common/SystemInfo.h"
#include "config/ConfiguredDirectories.h"
#include "core/Core.h"
#include "core/CoreNeighbours.h"
#include "jobs/Launchers.h"
#include "platform/FileSystem.h"
#include "platform/MailslotPath.h"
#include "platform/ServiceStop.h"
#include "platform/Sleep.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr int MSG_STEP_FAILED = 2;
constexpr int MSG_BUILDER_OTHER_CODE = 12;
constexpr int MSG_BAD_DIRECTORY = 22;
constexpr int MSG_BAD_DIRECTORIES = 25;
constexpr int MSG_NO_DATA_SUBDIRECTORIES = 32;
constexpr int MSG_MAPPER_FAILED = 33;
constexpr int MSG_CONFIGURATION_DIRECTORY_NOT_WRITABLE = 44;
// The builder's exit codes 1 to 7.
constexpr int BUILDER_CODE_MESSAGES[] = {4, 5, 6, 7, 9, 10, 11};

const char* const BUILDER = "vexaro_setupcompiler.exe";
const char* const MAPPER = "vexaro_counterindex.exe";

const char* const DATA_KEY = "Vexaro.directories.data";
const char* const DATA_SUBDIRECTORIES[] = {"ProgMeter", "Inventory", "SeatProbe", "SAR"};

// Mailslot names, not program names: they have to pass the name test in sendIpc.
const char* const SIBLINGS_TOLD[] = {"Vexaro_ProgMeter", "Vexaro_HostPerf"};

// The handle is copied: other threads may log while the service thread
// replaces it.
SmartPointer<LoggerUnit> log() { return Core::logger; }

void debug(int level, const std::string& text) {
    const SmartPointer<LoggerUnit> unit = log();
    if (!unit.isNull()) unit->debug(level, text);
}

void debug(int level, const char* format, const ParamStream& params) {
    const SmartPointer<LoggerUnit> unit = log();
    if (!unit.isNull()) unit->debug(level, format, params);
}

void critical(int message, const ParamStream& params) {
    const SmartPointer<LoggerUnit> unit = log();
    if (!unit.isNull()) unit->critical(message, params);
}

// For 0 the system's own text would read like a success, so it gets words of its own.
std::string systemText(int error) {
    return error != 0 ? std::generic_category().message(error) : std::string("unknown cause");
}

// Prefers the system's reason, which tells an operator more, and falls back on the exception's
// text when there is no error number.
std::string startFailureText(const JobException& e) {
    return e.systemError() != 0 ? std::generic_category().message(e.systemError()) : e.toString();
}

// The configuration directory as configure finds it, with its trailing separator.
std::string configurationDirectory(const std::string& installDir) {
    // An empty setting is treated like a missing one. With no setting and the installation
    // directory /opt/x the result is /opt/x/Configuration/.
    std::string confDir;
    if (SystemInfo::getString("ConfigurationDir", confDir) != 0 || confDir.empty()) {
        confDir = installDir;
        FileUtils::addTrailingSeparator(confDir);
        confDir += "Configuration/";
    }
    // Done for a configured value as well, because callers append a file name such as "main.conf"
    // directly.
    FileUtils::normalizeSeparators(confDir);
    FileUtils::addTrailingSeparator(confDir);
    return confDir;
}

std::string sibling(const std::string& installDir, const char* program) {
    // For /opt/x and the mapper this gives /opt/x/bin/vexaro_counterindex.exe.
    std::string path = installDir + "/" + "bin/" + program;
    FileUtils::normalizeSeparators(path);
    return path;
}

// Takes the lock and keeps it for its scope. A thread asked to end stops
// waiting for it (connection threads reach configure too).
class ConfigureLock {
  public:
    // Tries and sleeps instead of calling lock(), which a request to end the thread could not
    // interrupt. If the sleep throws, the object was never built, its destructor does not run and
    // the mutex is not unlocked by a thread that does not hold it.
    explicit ConfigureLock(std::recursive_mutex& mutex) : mutex_(mutex) {
        while (!mutex_.try_lock()) Platform::sleepMillis(WAIT_STEP_MS);
    }
    ~ConfigureLock() { mutex_.unlock(); }
    // A copy would unlock the mutex a second time.
    ConfigureLock(const ConfigureLock&) = delete;
    ConfigureLock& operator=(const ConfigureLock&) = delete;

  private:
    static constexpr int WAIT_STEP_MS = 20;
    std::recursive_mutex& mutex_;
};

}  // namespace

// False means that the builder failed or the service is stopping. True does not promise that every
// step worked: an unreadable main.conf, a missing version file or a failed mapper is only logged.
bool Core::configure(std::uint8_t flags) {
    ConfigureLock lock(configureMutex);
    debug(2, "Core: (Re)configuring...");
    // An empty value is as unknown as a missing one: the siblings' paths
    // would otherwise point into the file system's own /bin.
    std::string installDir;
    if (SystemInfo::getString("InstallDir", installDir) != 0 || installDir.empty()) {
        // Thrown before a helper is started; the lock is released as the exception leaves.
        throw CoreException(CoreException::CO_INSTALLDIR);
    }
    const std::string confDir = configurationDirectory(installDir);

    // Up to here nothing in memory has changed, so a return leaves the loaded configuration as it
    // was.
    if (!buildConfiguration(installDir)) return false;
    // A builder that ended on the stop's signal may still have said 0.
    if (Platform::ServiceStop::requested()) return false;

    const SmartPointer<ConfReader> reader = config;
    try {
        // Loads into the existing reader instead of replacing the handle, so others that hold the
        // same reader work with the new values too.
        if (!reader.isNull()) reader->load(confDir + "main.conf");
    } catch (const Platform::ThreadTerminated&) {
        // Passed on before the catch-all below, which would otherwise take the end of the thread
        // for a read error and carry on.
        throw;
    } catch (...) {
        const SmartPointer<LoggerUnit> unit = log();
        if (!unit.isNull()) unit->error(MSG_STEP_FAILED, ParamStream::create() << "Read");
        debug(1, "Core: Unknown error while reading configuration file \"main.conf\".");
    }

    // The version is looked up for its log lines only; the protocol asks for
    // it again when it needs it.
    std::string version;
    if (SystemInfo::getString("InstallVersion", version) != 0) {
        const std::string versionFile = confDir + "version";
        if (FileUtils::fileExists(versionFile)) {
            BasicFile file;
            if (file.open(versionFile, 1)) {
                file.read(version, FileUtils::fileSize(versionFile));
                file.close();
            } else {
                debug(1, "Core: Unable to read version file");
            }
        } else {
            debug(1, "Core: Version file not found");
        }
    }

    // The result is not used: without a new map the rest of the configuration is still handed on,
    // and buildObjectCounterMap has already logged why.
    buildObjectCounterMap(sibling(installDir, MAPPER), confDir);
    debug(2, "Core: Configuration read. Updating...");

    // Only a full reload, with both flags, is passed on to the siblings. A run for the logger or
    // the cron alone stays within this service.
    if ((flags & CONFIGURE_LOGGER) != 0 && (flags & CONFIGURE_CRON) != 0) {
        for (const char* name : SIBLINGS_TOLD) {
            debug(2, "Core: Signalling %s to reconfigure.", ParamStream::create() << name);
            // The try stands inside the loop so that one sibling that cannot be reached does not
            // keep the next from being told.
            try {
                sendIpc(name, "COMMAND", "", "RECONFIG");
            } catch (IPCException& e) {
                e.addLocation(__FILE__, __LINE__);
                debug(1, "Core: %s", ParamStream::create() << e.trace());
            }
        }
    }
    if ((flags & CONFIGURE_LOGGER) != 0) {
        const SmartPointer<LoggerBase> engine = loggerBase;
        if (!engine.isNull()) engine->configure();
    }
    if ((flags & CONFIGURE_CRON) != 0) {
        // Without a scheduler the flag has no effect and is no error.
        const SmartPointer<Cron> scheduler = cron;
        if (!scheduler.isNull()) {
            scheduler->loadJobDefinitions();
            scheduler->configureJobs();
        }
    }
    debug(3, "Core: Finished (re)configuring.");
    return true;
}

StartReason Core::builderFailure() {
    // Waits for a run in progress, so the reason is not read while it is being written. The copy
    // is made before the lock is released, and as the mutex is recursive, a thread already inside
    // configure may call this too.
    std::lock_guard<std::recursive_mutex> lock(configureMutex);
    return builderFailure_;
}

bool Core::buildConfiguration(const std::string& installDir) {
    debug(3, "Core: Running process \"vexaro_setupcompiler.exe\"...");
    const std::string program = sibling(installDir, BUILDER);
    // Cleared before the attempt, so that the reason of an earlier run is not reported for this
    // one.
    builderFailure_.clear();
    try {
        std::uint32_t code = 0;
        // Only EXITED goes on after the switch, so code is known to be set below it.
        switch (runSibling(program, "", code)) {
            case SiblingEnd::STOPPED:
                // Ended by a stop: nothing failed.
                return false;
            case SiblingEnd::TIMED_OUT:
                critical(MSG_STEP_FAILED, ParamStream::create() << "Build");
                builderFailure_ = startReason("the configuration builder ", program, " did not end within ",
                                              siblingTimeoutSeconds(), " s and was killed");
                return false;
            case SiblingEnd::NO_EXIT_CODE:
                critical(MSG_STEP_FAILED, ParamStream::create() << "Build");
                return false;
            case SiblingEnd::EXITED:
                break;
        }
        if (code == 0) {
            debug(2, "Core: Configuration built.");
            return true;
        }
        const SmartPointer<LoggerUnit> unit = log();
        if (!unit.isNull()) {
            // The table starts at code 1, hence the minus 1: code 1 gives message 4, code 5 gives
            // 9 and code 7 gives 11. Code 8 and above get the general message 12; code 0 has
            // already returned.
            unit->critical(code >= 1 && code <= 7 ? BUILDER_CODE_MESSAGES[code - 1] : MSG_BUILDER_OTHER_CODE);
        }
        // The code alone does not say why: the builder said it on the
        // standard error it shares with the service.
        builderFailure_ =
            startReason("the configuration builder ", program, " ended with exit code ", code,
                        "; its own messages went to its standard error (the unit's journal under the "
                        "service manager)");
        return false;
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        critical(MSG_STEP_FAILED, ParamStream::create() << e.codeText());
        debug(1, "Core: " + e.trace());
        // The message gives the code only; an operator needs the program and why.
        if (e.code() == JobException::JB_UNABLE_TO_START) {
            builderFailure_ = startReason("the configuration builder ", program, " cannot be started (",
                                          startFailureText(e), ")");
        }
        return false;
    } catch (const Platform::ThreadTerminated&) {
        // Rethrown so that the catch-all does not turn the end of the thread into a failed build.
        throw;
    } catch (...) {
        critical(MSG_STEP_FAILED, ParamStream::create() << "Build");
        debug(1, "Core: Error while building configuration.");
        return false;
    }
}

bool Core::buildObjectCounterMap(const std::string& program, const std::string& confDir) {
    // The quotes are there to keep a path with spaces together as one argument.
    std::string arguments = "\"" + confDir + "/" + "ctrndx" + "\"";
    FileUtils::normalizeSeparators(arguments);
    if (LoggerUnit::getGlobalDebugLevel() >= 3) {
        debug(3, "Core: Running process \"%s\" %s...", ParamStream::create() << program << arguments);
    }
    try {
        std::uint32_t code = 0;
        const SiblingEnd end = runSibling(program, arguments, code);
        // Both tests are needed: code starts at 0 and is only set for EXITED, so a mapper that was
        // killed or gave no exit code would otherwise look successful.
        if (end == SiblingEnd::EXITED && code == 0) {
            debug(2, "Core: Object counters map file built.");
            return true;
        }
        // A sibling that ended on the stop's signal did not fail.
        if (end == SiblingEnd::STOPPED || Platform::ServiceStop::requested()) return false;
        // From here on the mapper itself failed, and each way of failing ends in one warning from
        // mapperFailed.
        debug(1, "FAILED TO BUILD OBJECT COUNTERS MAP");
        if (end == SiblingEnd::EXITED) {
            mapperFailed(program, "ended with exit code " + std::to_string(code));
        } else if (end == SiblingEnd::TIMED_OUT) {
            mapperFailed(program, "did not end within " + std::to_string(siblingTimeoutSeconds()) +
                                      " s and was killed");
        } else {
            mapperFailed(program, "ended without an exit code");
        }
        return false;
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        critical(MSG_STEP_FAILED, ParamStream::create() << e.codeText());
        debug(1, "Core: " + e.trace());
        mapperFailed(program, e.code() == JobException::JB_UNABLE_TO_START
                                  ? "cannot be started (" + startFailureText(e) + ")"
                                  : "could not be run (" + e.toString() + ")");
        return false;
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        critical(MSG_STEP_FAILED, ParamStream::create() << "Build");
        debug(1, "Core: Error while building object counters file.");
        mapperFailed(program, "could not be run");
        return false;
    }
}

// what continues a sentence that begins with the program, such as "ended with exit code 3", so
// callers pass a phrase without a subject.
void Core::mapperFailed(const std::string& program, const std::string& what) {
    const SmartPointer<LoggerUnit> unit = log();
    if (!unit.isNull()) unit->warning(MSG_MAPPER_FAILED, ParamStream::create() << program << what);
}

int Core::siblingTimeoutSeconds() {
    std::string text;
    if (SystemInfo::getEnv("VEXARO_SIBLING_TIMEOUT", text)) {
        // The variable can shorten the limit but not extend it. "60" and "60s" give 60, while
        // "abc" (read as 0), "-5" and "900" all fall back to 300.
        const long seconds = std::strtol(text.c_str(), nullptr, 10);
        if (seconds > 0 && seconds <= SIBLING_TIMEOUT_S) return static_cast<int>(seconds);
    }
    return SIBLING_TIMEOUT_S;
}

Core::SiblingEnd Core::runSibling(const std::string& program, const std::string& arguments, std::uint32_t& code) {
    ProcessInstance process(program.c_str(), arguments.c_str(), true, false);
    // When this throws, the guard below does not exist yet and there is no child to kill.
    process.execute();
    // A child left behind by an interrupted wait would run on unwatched.
    struct KillOnUnwind {
        ProcessInstance& p;
        // The guard is declared after process and so destroyed before it, which keeps the
        // reference valid here. After a normal end the child is no longer running and nothing
        // happens; on an exception it is killed without a grace period.
        ~KillOnUnwind() {
            if (p.status() == JobInstance::JI_RUNNING) p.kill(true, 0xFFFFFFFF, 0);
        }
    } guard{process};
    // Short steps: a stop is looked for between them.
    constexpr int STEP_MS = 100;
    // At most 300 * 1000 = 300000, well within an int.
    const int limitMs = siblingTimeoutSeconds() * 1000;
    // waited adds up the steps instead of reading a clock: 300 s are 3000 steps of 100 ms, and
    // time spent between the waits is not counted.
    for (int waited = 0; process.status() == JobInstance::JI_RUNNING; waited += STEP_MS) {
        // Asked before the limit, so that a child still running when both apply is reported as
        // STOPPED; TIMED_OUT would make the callers log a failure.
        if (Platform::ServiceStop::requested()) {
            // Polite first, as a job's sibling is stopped; killed after the grace.
            process.kill(false, 0xFFFFFFFF, Launchers::LEAVING_GRACE_MS);
            debug(1, "Core: Process \"%s\" was stopped: the service is stopping.", ParamStream::create() << program);
            return SiblingEnd::STOPPED;
        }
        if (waited >= limitMs) {
            process.kill(false, 0xFFFFFFFF, Launchers::LEAVING_GRACE_MS);
            debug(1, "Core: Process \"%s\" did not end within %i seconds; it was killed.",
                  ParamStream::create() << program << limitMs / 1000);
            return SiblingEnd::TIMED_OUT;
        }
        process.waitEnded(STEP_MS);
    }
    // code may be used only with EXITED; for the other results the callers must not read it.
    return process.exitCode(code) == JobInstance::JI_EXIT_CODE ? SiblingEnd::EXITED : SiblingEnd::NO_EXIT_CODE;
}

void Core::checkDirectories() {
    const SmartPointer<LoggerUnit> unit = log();
    int bad = 0;
    // The judgement a configuration from the server is held to as well.
    for (const auto& v : ConfiguredDirectories::judge(config, ConfiguredDirectories::Missing::Make)) {
        if (!v.usable()) {
            // Goes on after a bad directory, so that the log names all of them in one start and
            // not one per attempt.
            if (!unit.isNull()) unit->fatal(MSG_BAD_DIRECTORY, ParamStream::create() << v.key << v.path);
            ++bad;
        }
    }
    if (bad > 0) {
        if (!unit.isNull()) unit->fatal(MSG_BAD_DIRECTORIES, ParamStream::create() << bad);
        // Thrown even when there is no logger to report to: a bad directory ends the check with an
        // exception in either case.
        throw CoreException(CoreException::CO_ERRORS);
    }
}

void Core::checkConfigurationDirectory() {
    std::string installDir;
    // Says nothing about an unknown installation directory, as configure throws CO_INSTALLDIR for
    // the same condition.
    if (SystemInfo::getString("InstallDir", installDir) != 0 || installDir.empty()) return;
    std::string confDir = configurationDirectory(installDir);
    // The builder writes main.conf there, the mapper ctrndx, and distributed
    // files arrive there: said before the builder fails for it.
    const int error = Platform::FileSystem::canWriteInto(confDir);
    if (error == 0) return;
    // Only for the log line; the test above needed the path as configure uses it.
    FileUtils::removeTrailingSeparators(confDir);
    const SmartPointer<LoggerUnit> unit = log();
    if (!unit.isNull()) {
        unit->error(MSG_CONFIGURATION_DIRECTORY_NOT_WRITABLE, ParamStream::create()
                                                                  << confDir << systemText(error));
    }
}

void Core::createDataDirectories() {
    std::string data;
    ConfReader::getDirName(config, DATA_KEY, data);
    // The names are appended directly, so the separator has to be there first.
    FileUtils::addTrailingSeparator(data);
    // The start goes on without them, but not in silence: every job that
    // lists them would find nothing. One line for all that failed.
    std::string failed;
    int firstError = 0;
    for (const char* name : DATA_SUBDIRECTORIES) {
        std::string where;
        int error = 0;
        if (FileUtils::createDirectories(data + name + "/", where, error)) continue;
        // Builds a list such as "Inventory, SAR"; the loop goes on, so one failure does not keep
        // the other directories from being made.
        failed += (failed.empty() ? "" : ", ") + std::string(name);
        // The one log line has room for one cause, so the first error number other than 0 is kept.
        // If none was given, systemText says "unknown cause".
        if (firstError == 0) firstError = error;
    }
    const SmartPointer<LoggerUnit> unit = log();
    if (!failed.empty() && !unit.isNull()) {
        unit->error(MSG_NO_DATA_SUBDIRECTORIES,
                    ParamStream::create() << failed << DATA_KEY << data << systemText(firstError));
    }
}

void Core::sendIpc(const std::string& to, const std::string& type, const std::string& id,
                   const std::string& message, const MailSlot::Wait& wait) {
    // The name may come from a mailslot line: it must not become any path
    // but a mailslot's.
    if (!Platform::MailslotPath::validName(to)) {
        // Thrown before a slot is opened. Callers that answer a command get here when the sender's
        // name is not valid, and handle it like a failed send.
        throw IPCException(IPCException::IC_CANNOT_SEND, "Not a mailslot name: \"" + to + "\"", __FILE__,
                           __LINE__);
    }
    MailSlot slot(IPC::SENDER, to);
    // IPC_NAME is written into the line as its sender, which tells the receiver where to reply; it
    // is what a receiving callback gets as from.
    slot.send(IPCClient::line(type, id, message, IPC_NAME), wait);
}

}  // namespace Vexaro
