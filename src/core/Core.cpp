#include "core/Core.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "common/CoreException.h"
#include "common/CronException.h"
#include "common/IPCException.h"
#include "common/JobException.h"
#include "common/LockFile.h"
#include "common/StartReason.h"
#include "common/StringOps.h"
#include "common/SystemInfo.h"
#include "common/TimeSpan.h"
#include "config/DOMNode.h"
#include "core/CoreNeighbours.h"
#include "core/StopBudget.h"
#include "logger/engine/LogMessengerDirect.h"
#include "network/CoreHooks.h"
#include "network/ProtocolHandler.h"
#include "platform/Clock.h"
#include "platform/DirectoryTrust.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/LockHolder.h"
#include "platform/Random.h"
#include "platform/Registry.h"
#include "platform/RuntimeTree.h"
#include "platform/ServiceStop.h"
#include "platform/Sleep.h"
#include "platform/Thread.h"
#include "platform/ThreadTerminated.h"
#include "platform/ThreadWait.h"
#include "platform/Wakeup.h"

namespace Vexaro {

namespace {

const char* const CRLF = "\r\n";

constexpr int MODULE_CORE = 0;
constexpr int MODULE_PROTOCOL = 3;
constexpr int MODULE_EXECINFO = 7;

constexpr int MSG_STARTED = 8;
constexpr int MSG_CONFIG_FAILED = 13;
constexpr int MSG_NO_IPC_SERVER = 15;
constexpr int MSG_NO_CRON = 16;
constexpr int MSG_STOPPING = 19;
constexpr int MSG_STOP_CAUSE = 31;
constexpr int MSG_LOCK_UNUSABLE = 43;
constexpr int MSG_FINAL_CUT_SHORT = 45;

constexpr int CONFIGURE_WAIT_MS = 20;

// How the protocol and the job functions reach the Core above them.
class Hooks : public CoreHooks {
  public:
    bool configure(std::uint8_t flags) override { return Core::configure(flags); }
    void requestRestart() override { Core::requestRestart(); }
};

static_assert(Core::CONFIGURE_LOGGER == CoreHooks::RECONFIGURE_LOGGER);
static_assert(Core::CONFIGURE_CRON == CoreHooks::RECONFIGURE_JOBS);

// Why the reader holds no entry, for the start-failure line; empty when it
// did not say (an empty file is found there by looking at it).
StartReason unconfiguredReason(const ConfReader::LoadFault& fault) {
    switch (fault.kind) {
        case ConfReader::LoadFault::UNREADABLE:
            if (fault.cause.empty()) return {};
            return startReason("the configuration file ", fault.file, " cannot be read (", fault.cause, ")");
        case ConfReader::LoadFault::SYNTAX:
            if (fault.entry.empty()) {
                return startReason("the configuration file ", fault.file, " has a syntax error on line ",
                                   fault.line, ": ", fault.cause);
            }
            return startReason("the configuration file ", fault.file, " has a syntax error on line ",
                               fault.line, " in the entry \"", fault.entry, "\": ", fault.cause);
        default:
            return {};
    }
}

// Where the runtime directory came from, for the reasons that name it: the
// way to point the service elsewhere.
std::string runtimeDirectorySource() {
    switch (Platform::runtimeDirSource()) {
        case Platform::RuntimeDirSource::Variable:
            return "(VEXARO_RUNTIME_DIR)";
        case Platform::RuntimeDirSource::RootDefault:
            return "(the default for root; VEXARO_RUNTIME_DIR is not set)";
        case Platform::RuntimeDirSource::XdgRuntimeDir:
            return "(XDG_RUNTIME_DIR/vexaro; VEXARO_RUNTIME_DIR is not set)";
        default:
            return "(the default without XDG_RUNTIME_DIR; VEXARO_RUNTIME_DIR is not set)";
    }
}

StartReason unusableRuntimeDirectory(const std::string& dir, const Platform::DirectoryTrust::Check& check) {
    const std::string source = runtimeDirectorySource();
    switch (check.trust) {
        case Platform::DirectoryTrust::Trust::OwnedByAnotherUser:
            return startReason("the runtime directory ", dir, " is owned by another user ", source);
        case Platform::DirectoryTrust::Trust::WritableByOthers:
            return startReason("the runtime directory ", dir, " is writable by others ", source);
        case Platform::DirectoryTrust::Trust::WritableByGroup:
            return startReason("the runtime directory ", dir, " is writable by its group ", source);
        default:
            return startReason("the runtime directory ", dir, " cannot be used (", check.cause(), ") ",
                               source);
    }
}

StartReason unusableRuntimeFolder(const std::string& path, const std::string& cause) {
    return startReason("the runtime directory's folder ", path, " cannot be used (", cause, ")");
}

// Why the runtime directory, one of its folders or a file in them is no
// place for the service's locks, mailslots and start-up log, for the
// start-failure line; empty when they are. Another user's folder there would
// leave the service deaf to local commands (a mailslot it cannot make) or
// stuck on locks it cannot make, and another user's lock file would hold
// every log line.
StartReason runtimeDirectoryFault() {
    using Finding = Platform::RuntimeTree::Finding;
    const auto found = Platform::RuntimeTree::look();
    if (!found) return {};
    StartReason reason;
    switch (found->what) {
        case Finding::What::Directory:
            reason = unusableRuntimeDirectory(found->path, found->check);
            break;
        case Finding::What::Folder:
            reason = unusableRuntimeFolder(found->path, found->check.cause());
            break;
        case Finding::What::File:
            reason = startReason("the runtime directory's file ", found->path,
                                 " is another user's and cannot be opened (",
                                 std::generic_category().message(found->check.error), ")");
            break;
    }
    // Handed over folder by folder, the files inside stay the other user's;
    // and the service manager hands nothing over when the top is the user's.
    if (found->what == Finding::What::File ||
        found->check.trust == Platform::DirectoryTrust::Trust::OwnedByAnotherUser) {
        reason = reason.followedBy(startReason("; hand the whole runtime directory to the service's user: chown -R ",
                                               Platform::userName(), " ", Platform::runtimeDir()));
    }
    return reason;
}

// Why the instance lock was not taken, for the start-failure line; empty
// when another holds it (the line then names the holder).
StartReason instanceLockFault(int error) {
    if (error == 0 || error == EWOULDBLOCK) return {};
    const auto place =
        Platform::RuntimeTree::folder(Platform::RuntimeTree::Folder::Lock, Platform::RuntimeTree::USE);
    if (!place.usable()) return unusableRuntimeFolder(place.where, place.check.cause());
    // A lock file of this user's that it cannot open (its mode changed); another user's is named by the look.
    return startReason("the lock ", Platform::LockHolder::lockPath(Core::INSTANCE_LOCK_NAME), " cannot be opened (",
                       std::generic_category().message(error), ")");
}

// The settings key with the store's folders, as an operator finds it.
std::string keyFolder(std::string key) {
    std::replace(key.begin(), key.end(), '\\', '/');
    return Platform::Registry::storeDirectory() + "/" + SystemInfo::rootKey() + "/" + key;
}

// Why the start found no InstallDir, for the start-failure line: where the
// registry's look for it stopped, in the key the service's own values belong
// in (without that key the settings fall back to a shared one). A folder
// that cannot be entered is no missing value.
StartReason unreadInstallDir() {
    std::string key = SystemInfo::settingsKey();
    if (!SystemInfo::keyExists(key, false)) key = key.substr(0, key.rfind('\\') + 1) + SystemInfo::moduleType();
    Platform::Registry::Value value;
    Platform::Registry::Stop stop;
    Platform::Registry::read(SystemInfo::rootKey(), key, "InstallDir", value, stop);
    const std::string store = Platform::Registry::storeDirectory();
    const bool absent = stop.error == ENOENT || stop.error == ENOTDIR;
    const std::string cause = std::generic_category().message(stop.error);
    switch (stop.at) {
        case Platform::Registry::Stop::At::AboveStore:
            return startReason("the registry store ", store, " cannot be reached: ", stop.path,
                               " cannot be entered (", cause, ") (VEXARO_REGISTRY)");
        case Platform::Registry::Stop::At::Store:
            if (absent) return startReason("the registry store ", store, " does not exist (VEXARO_REGISTRY)");
            return startReason("the registry store ", store, " cannot be entered (", cause, ") (VEXARO_REGISTRY)");
        case Platform::Registry::Stop::At::Key:
            if (absent) break;
            return startReason("the registry key ", stop.path, " cannot be entered (", cause, ")");
        case Platform::Registry::Stop::At::Value:
            if (absent) break;
            return startReason("the registry value InstallDir in ", stop.path, " cannot be read (", cause, ")");
        case Platform::Registry::Stop::At::Nowhere:
            // Read now: empty, of another type, or written since.
            break;
    }
    return startReason("the registry value InstallDir under ", keyFolder(key), " is missing or empty");
}

// Why the install directory that InstallDir names cannot be used; empty when
// it is there. A folder on the way that cannot be entered is named as such.
StartReason unusableInstallDir(const std::string& dir) {
    std::string path = dir;
    std::replace(path.begin(), path.end(), '\\', '/');
    Platform::FileSystem::PathStatus status;
    const int error = Platform::FileSystem::status(path, status);
    if (error == 0) return {};
    if (error == ENOENT || error == ENOTDIR)
        return startReason("the install directory ", dir, " (registry value InstallDir) does not exist");
    const std::string cause = std::generic_category().message(error);
    if (const std::string folder = Platform::FileSystem::folderThatStops(path); folder != path) {
        return startReason("the install directory ", dir, " (registry value InstallDir) cannot be reached: ",
                           folder, " cannot be entered (", cause, ")");
    }
    return startReason("the install directory ", dir, " (registry value InstallDir) cannot be entered (", cause,
                       ")");
}

// Why the store cannot take the settings' values, for the start-failure line.
StartReason unwritableStore(int error) {
    return startReason("the registry key ", keyFolder(SystemInfo::settingsKey()), " cannot be written (",
                       std::generic_category().message(error), ")");
}

void debug(int level, const std::string& text) {
    const SmartPointer<LoggerUnit> log = Core::logger;
    if (!log.isNull()) log->debug(level, text);
}

void debug(int level, const char* format, const ParamStream& params) {
    const SmartPointer<LoggerUnit> log = Core::logger;
    if (!log.isNull()) log->debug(level, format, params);
}

// What the final transmission's thread shares with the service thread; it
// outlives whichever lets go of it last.
struct FinalRun {
    std::atomic<bool> done{false};
    Platform::Wakeup ended;
};

// The scheduler's loop still works on the scheduler after its end's limit:
// a thread of its own keeps the scheduler until the loop has ended, and lets
// it go then. The stop does not wait for it.
void keepUntilLoopEnds(SmartPointer<Cron> cron) {
    Platform::Thread keeper;
    keeper.start([cron]() mutable {
        cron->waitLoopEnded();
        cron.reset();
        return std::uint32_t{0};
    });
}

void finalCutShort(std::int64_t afterMs) {
    const SmartPointer<LoggerUnit> log = Core::logger;
    if (!log.isNull())
        log->warning(MSG_FINAL_CUT_SHORT, ParamStream::create() << static_cast<int>(afterMs / 1000));
}

}  // namespace

HandleSlot<LoggerBase> Core::loggerBase;
HandleSlot<LoggerCentre> Core::loggerCentre;
HandleSlot<LoggerUnit> Core::logger;
HandleSlot<ConfReader> Core::config;
HandleSlot<Cron> Core::cron;

std::atomic<bool> Core::restartRequested{false};
std::atomic<bool> Core::cronAlive{false};
std::atomic<bool> Core::ipcAlive{false};
std::atomic<bool>& Core::listenerAlive = CoreHooks::listenerAlive;

std::mutex Core::pendingMutex;
std::string Core::pendingCommand_;
std::string Core::pendingSender_;
std::recursive_mutex Core::configureMutex;

Core::Core() = default;

Core::~Core() {
    if (shutDown_) return;
    try {
        shutdown();
    } catch (...) {
        // Nothing may leave a destructor; the runner calls shutdown() itself
        // to see these.
    }
}

void Core::start(bool restarted) {
    restartRequested = false;
    quitRequested_ = false;
    // A stop asked meanwhile: no job may start, and started() stays false.
    const auto givenUp = [] {
        if (!Platform::ServiceStop::requested()) return false;
        logger->debug(1, "Core: Start-up given up: the service is stopping.");
        return true;
    };
    startStage1(restarted);
    if (givenUp()) return;
    startStage2();
    if (givenUp()) return;
    startStage3();
    logger->notice(MSG_STARTED);
}

bool Core::registryStopSignalled() {
    static std::mutex mutex;
    // Kept across looks: while nobody touches the value, a look is two stats.
    static std::unique_ptr<Platform::Registry::Watch> watch;
    static std::string watchedHive, watchedKey;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string hive = SystemInfo::rootKey();
    const std::string key = SystemInfo::settingsKey();
    if (!watch || hive != watchedHive || key != watchedKey) {
        watch = std::make_unique<Platform::Registry::Watch>(hive, key, "signal");
        watchedHive = hive;
        watchedKey = key;
    }
    std::string text;
    Platform::Registry::Value value;
    if (watch->read(value) == Platform::Registry::Status::Ok &&
        (value.type == Platform::Registry::Type::String || value.type == Platform::Registry::Type::ExpandString ||
         value.type == Platform::Registry::Type::MultiString)) {
        text = std::move(value.data);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        // A reference to another value is expanded by the full read.
        if (text.find("${") != std::string::npos) SystemInfo::getString("signal", text);
    }
    return text == "shutdown";
}

std::string Core::registryStop() { return registryStopSignalled() ? REGISTRY_STOP_CAUSE : std::string(); }

void Core::logStopping(const std::string& cause) {
    const SmartPointer<LoggerUnit> unit = logger;
    if (unit.isNull()) return;
    unit->notice(MSG_STOPPING);
    unit->notice(MSG_STOP_CAUSE, ParamStream::create() << cause);
}

void Core::startStage1(bool restarted) {
    seedRandom();
    // Before anything is made there.
    if (const StartReason fault = runtimeDirectoryFault(); !fault.empty()) {
        throw CoreException(CoreException::CO_INSTANCE, fault, __FILE__, __LINE__);
    }
    instanceLock = SmartPointer<Monopoly>::make(INSTANCE_LOCK_NAME);
    if (!instanceLock->enforce()) {
        throw CoreException(CoreException::CO_INSTANCE, instanceLockFault(instanceLock->lastError()), __FILE__,
                            __LINE__);
    }
    ownsInstance_ = true;
    // So that a refused second instance can name this one.
    Platform::LockHolder::record(INSTANCE_LOCK_NAME);
    // Until the start has written to the store, the log engine writes nothing
    // there: a start that fails for want of its store leaves it as it was and
    // says its reason before any ERROR about a value.
    stateValues_.emplace();
    // Checked before the log file would create <InstallDir>/Log/ and so the
    // directory itself: nothing the start needs could be in it.
    if (std::string dir; SystemInfo::getString("InstallDir", dir) == 0 && !dir.empty()) {
        if (const StartReason fault = unusableInstallDir(dir); !fault.empty())
            throw CoreException(CoreException::CO_INSTALLDIR, fault, __FILE__, __LINE__);
    }
    createLoggers();
    std::string installDir;
    if (SystemInfo::getString("InstallDir", installDir) != 0 || installDir.empty()) {
        throw CoreException(CoreException::CO_INSTALLDIR, unreadInstallDir(), __FILE__, __LINE__);
    }
    // A stop written while the running service restarted its Core is acted
    // on; an old one, left from before the process, must not end this run.
    if (restarted && registryStopSignalled()) Platform::ServiceStop::request(REGISTRY_STOP_CAUSE);
    // The first value the start writes: a store it cannot write ends it here,
    // naming the key.
    if (SystemInfo::setString("signal", "") != 0) {
        const int error = errno;
        throw CoreException(CoreException::CO_REGISTRY, unwritableStore(error), __FILE__, __LINE__);
    }
    // From now on a stop written there is this service's.
    registryStop_.emplace(&Core::registryStop, SIGNAL_READ_MS);
    // The engine's values kept meanwhile (the log file's open time) go now.
    stateValues_->release();
    logger = SmartPointer<LoggerUnit>::make(loggerCentre, MODULE_CORE);
    // The lock layer has no logger: a lock name that refuses every writer of
    // its file is said by the Core's unit.
    LockFile::setUnusableReport([](const std::string& lockPath, const std::string& cause) {
        const SmartPointer<LoggerUnit> unit = logger;
        return !unit.isNull() && unit->error(MSG_LOCK_UNUSABLE, ParamStream::create() << lockPath << cause);
    });
    logger->debug(1, "Stage 1 of Core startup is completed. Logger is online.%s",
                  ParamStream::create() << CRLF);
}

void Core::seedRandom() {
    Platform::seedRandom(static_cast<std::uint32_t>(Platform::currentClock().wallSeconds()));
}

void Core::createLoggers() {
    auto messenger = SmartPointer<LogMessenger>::make<LogMessengerDirect>();
    loggerCentre = SmartPointer<LoggerCentre>::make(1, messenger);
    config = SmartPointer<ConfReader>::make(loggerCentre);
    loggerBase = SmartPointer<LoggerBase>::make(config, loggerCentre);
    static_cast<LogMessengerDirect*>(messenger.get())->setLoggerBase(loggerBase);
}

void Core::startStage2() {
    logger->debug(1, "Running stage 2 of Core startup...");
    CoreNeighbours::resetStopSignal();
    logger->debug(2, "Initialized functions.");
    createIPCServer();
    checkConfigurationDirectory();
    if (!configure(0)) {
        // A builder ended by a stop did not fail.
        if (Platform::ServiceStop::requested()) return;
        logger->fatal(MSG_CONFIG_FAILED);
        if (const StartReason why = builderFailure(); !why.empty()) {
            throw CoreException(CoreException::CO_CONFIG, why, __FILE__, __LINE__);
        }
        throw CoreException(CoreException::CO_CONFIG);
    }
    if (Platform::ServiceStop::requested()) return;
    // The reader has reported why nothing is configured; the messages and
    // directories it would have named are not further failures.
    const std::shared_ptr<const DOMNode> root = config->getRoot();
    if (root == nullptr || root->getFirstChild() == nullptr) {
        logger->debug(1, "Core: Nothing is configured; the log messages and directories are not looked for.");
        // The start-failure line names what the reader found.
        throw CoreException(CoreException::CO_ERRORS, unconfiguredReason(config->lastLoadFault()), __FILE__,
                            __LINE__);
    }
    loggerBase->loadMessages();
    checkDirectories();
    createDataDirectories();
    loggerBase->configure();
    logger->debug(1, "Stage 2 of Core startup is completed. Configuration is read.%s",
                  ParamStream::create() << CRLF);
}

void Core::createIPCServer() {
    logger->debug(2, "Creating IPC server.");
    try {
        ipcServer = SmartPointer<IPCServer>::make(IPC_NAME, loggerCentre, &Core::ipcCallback);
        if (ipcServer.isNull()) {
            logger->critical(MSG_NO_IPC_SERVER, ParamStream::create() << "MEM");
        } else {
            logger->debug(1, "Created IPC Server.");
        }
    } catch (IPCException& e) {
        e.addLocation(__FILE__, __LINE__);
        logger->critical(MSG_NO_IPC_SERVER, ParamStream::create() << e.codeText());
        logger->debug(1, e.trace());
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        logger->critical(MSG_NO_IPC_SERVER, ParamStream::create() << e.codeText());
        logger->debug(1, e.trace());
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        logger->critical(MSG_NO_IPC_SERVER, ParamStream::create() << "UNKNOWN");
    }
}

void Core::startStage3() {
    logger->debug(1, "Running stage 3 of Core startup...");
    ProtocolHandler::setLogger(SmartPointer<LoggerUnit>::make(loggerCentre, MODULE_PROTOCOL));
    CoreNeighbours::initNetworking();
    createCron();
    auto execInfo = SmartPointer<LoggerUnit>::make(loggerCentre, MODULE_EXECINFO);
    logger->debug(1, "Created logger for the ExecInfo module.");
    CoreNeighbours::makeProtocolHandler(cron, config, execInfo);
    cron->setAliveSignal([] { Core::cronAlive = true; });
    cron->start();
    listener = CoreNeighbours::startListener();
    CoreHooks::install(SmartPointer<CoreHooks>::make<Hooks>());
    restartRequested = false;
    quitRequested_ = false;
    logger->debug(1, "Stage 3 of Core startup is completed. Core is up and running.%s",
                  ParamStream::create() << CRLF);
    started_ = true;
}

void Core::createCron() {
    // A scheduler that cannot be made ends start-up: nothing below could run
    // without it.
    try {
        cron = SmartPointer<Cron>::make(loggerCentre, config, CoreNeighbours::jobFunctions());
    } catch (CronException& e) {
        logger->critical(MSG_NO_CRON, ParamStream::create() << e.codeText());
        throw;
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        logger->critical(MSG_NO_CRON, ParamStream::create() << "UNKNOWN");
        throw;
    }
    cron->loadJobDefinitions();
    cron->configureJobs();
}

void Core::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    if (!ownsInstance_) {
        // Refused by the instance lock: every process-wide object belongs to
        // the Core that holds it.
        instanceLock.reset();
        return;
    }
    // Nothing below asks for the service's stop.
    registryStop_.reset();
    // The waits below end at once instead of throwing when the service
    // thread is asked to end meanwhile.
    Platform::DeferTermination defer;
    // Monotonic: a clock set during the stop would give a wrong figure.
    const std::int64_t began = Platform::currentClock().monotonicMillis();
    debug(1, "Core: Destroying...");
    const bool finalRunEnded = finalTransmission();
    // Nothing from the network or a job reaches configure or restart from here on.
    CoreHooks::install(SmartPointer<CoreHooks>());
    CoreNeighbours::stopAcceptingRequests();
    stopCron();
    if (!ipcServer.isNull()) {
        debug(1, "Core: Trying to stop the IPC server...");
        ipcServer->stop();
        ipcServer.destroy();
    }
    stopListener();
    // The connection workers use the scheduler and the reader: they end first.
    // One that outlived its wait, or a final transmission that did, keeps them
    // (and the log engine) alive: they are let go instead of destroyed.
    const bool threadsEnded = CoreNeighbours::terminateConnections() && finalRunEnded;
    // A configure run still going (a reload, or a thread the steps above did
    // not end) keeps the objects it uses until it is done; one that starts
    // later finds the slots empty. One that outlives the wait keeps them
    // alive, as a thread that outlived its wait does.
    std::unique_lock<std::recursive_mutex> configuring(configureMutex, std::defer_lock);
    const std::int64_t configureDeadline = Platform::currentClock().monotonicMillis() + CONFIGURE_END_WAIT_MS;
    while (!configuring.try_lock() && Platform::currentClock().monotonicMillis() < configureDeadline &&
           !Platform::terminationRequested()) {
        Platform::sleepMillis(CONFIGURE_WAIT_MS);
    }
    // The scheduler's loop has ended unless its stop gave up: then it is
    // ended within a limit, and one that still runs keeps the scheduler.
    const bool loopEnded = cron.isNull() || cron->endMainLoop();
    if (!loopEnded) keepUntilLoopEnds(cron);
    if (threadsEnded && loopEnded && configuring.owns_lock()) {
        if (!cron.isNull()) cron.destroy();
        if (!config.isNull()) config.destroy();
    } else {
        cron.reset();
        config.reset();
    }
    CoreNeighbours::terminateNetworking();
    const std::int64_t tookMs = Platform::currentClock().monotonicMillis() - began;
    debug(1, "Core: Shutdown took %s time.",
          ParamStream::create() << TimeSpan(static_cast<std::int32_t>(tookMs / 1000)).toString());
    // The closing line goes after the engine's own last lines; this unit is
    // kept for it and let go once the centre is closed, without a line.
    SmartPointer<LoggerUnit> closing;
    if (!closingLine_.empty()) {
        closing = logger;
        // A start that ended before the Core's own unit was made has the
        // engine's log all the same.
        if (closing.isNull() && !loggerCentre.isNull()) {
            closing = SmartPointer<LoggerUnit>::make(loggerCentre, MODULE_CORE);
        }
    }
    LockFile::setUnusableReport({});
    logger.reset();
    if (!loggerBase.isNull()) loggerBase->terminate();
    if (!closing.isNull()) closing->debug(1, closingLine_);
    if (threadsEnded && loopEnded && configuring.owns_lock()) {
        loggerBase.destroy();
        loggerCentre.destroy();
    } else {
        loggerBase.reset();
        loggerCentre.reset();
    }
    closing.reset();
    // Whatever the engine kept for a start that failed stays unwritten.
    stateValues_.reset();
    if (configuring.owns_lock()) configuring.unlock();
    if (!instanceLock.isNull()) {
        instanceLock->relax();
        instanceLock.destroy();
    }
    listener.reset();
    ipcServer.reset();
}

bool Core::finalTransmission() {
    // Only a Core that ran has a scheduler to send with.
    if (!started_) return true;
    std::string value;
    if (SystemInfo::getString("Final_Data_Transmit", value) != 0) return true;
    if (StringOps::toLowerCopy(value) != "yes") return true;
    debug(1, "Core: Performing a final transmission of data to the server...");
    // On a thread of its own, so that the stop can end it where it waits (a
    // receive from a server that never answers): the job stop signal ends no
    // wait in progress, and the service thread must not be asked to end.
    const auto run = std::make_shared<FinalRun>();
    Platform::Thread thread;
    const int error = thread.start([run] {
        struct Done {
            FinalRun& run;
            ~Done() {
                run.done = true;
                run.ended.wake();
            }
        } done{*run};
        return static_cast<std::uint32_t>(CoreNeighbours::executeJobByName("SendData"));
    });
    if (error != 0) {
        debug(1, "Core: No thread for the final transmission (%s).",
              ParamStream::create() << std::generic_category().message(error));
        finalCutShort(0);
        return true;
    }
    // Counted from the moment the stop came, as the unit's stop limit is.
    const std::int64_t now = Platform::currentClock().monotonicMillis();
    const auto stop = Platform::ServiceStop::current();
    const std::int64_t deadline = (stop ? std::min(stop->atMillis, now) : now) + FINAL_TRANSMISSION_BUDGET_MS;
    while (!run->done) {
        const std::int64_t left = deadline - Platform::currentClock().monotonicMillis();
        // The service thread asked to end after all: its sleeps return at once.
        if (left <= 0 || Platform::terminationRequested()) break;
        run->ended.sleep(left);
    }
    if (run->done) {
        // It no longer uses anything of the Core's.
        thread.waitEnded(FINAL_TRANSMISSION_END_WAIT_MS);
        return true;
    }
    // Acknowledged files are deleted as they were acknowledged; the rest,
    // the one cut short on the wire included, stays where it is.
    thread.requestTermination(Platform::kThreadFailedExitCode);
    const bool ended = thread.waitEnded(FINAL_TRANSMISSION_END_WAIT_MS) || run->done;
    finalCutShort(FINAL_TRANSMISSION_BUDGET_MS);
    if (!ended) debug(1, "Core: The final transmission did not end when asked to; what it uses is kept.");
    return ended;
}

void Core::stopCron() {
    if (cron.isNull()) return;
    debug(1, "Core: Trying to stop cron...");
    cron->stop(false, true);
    cron->clear();
}

void Core::stopListener() {
    if (listener.isNull()) return;
    debug(1, "Core: Trying to stop the network listener...");
    listener->kill();
    std::uint32_t code = 0;
    listener->exitCode(code);
    const int status = listener->status();
    debug(5, "Core: Listener thread exited with code %i and status %i.",
          ParamStream::create() << static_cast<unsigned long>(code) << status);
    debug(1, "Core: Ended network listener.");
    debug(4, "Core: Closing listener socket...");
    CoreNeighbours::closeListenerSocket();
    debug(4, "Core: Closed listener socket.");
    listener.destroy();
}

int Core::listenerStatus() { return listener.isNull() ? JobInstance::JI_NOT_STARTED : listener->status(); }

int Core::ipcServerStatus() { return ipcServer.isNull() ? JobInstance::JI_NOT_STARTED : ipcServer->status(); }

void Core::requestRestart() { restartRequested = true; }

}  // namespace Vexaro
