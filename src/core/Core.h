#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/HandleSlot.h"
#include "common/MailSlot.h"
#include "common/Monopoly.h"
#include "common/SmartPointer.h"
#include "common/StartReason.h"
#include "common/ThreadInstance.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "ipc/IPCServer.h"
#include "logger/engine/LoggerAgentFile.h"
#include "logger/engine/LoggerBase.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/ServiceStop.h"

namespace Vexaro {

// The service's one top-level object. The runner makes it, starts it in three
// stages, calls monitor() about once a second and, before it deletes it,
// shutdown(). Everything the other modules share lives in the static handles
// below, so that the next Core can rebuild it after a restart.
//
// Start-up, monitor, commands, the status check and shutdown run on the
// service thread. configure() may also run on connection and job threads; one
// process-wide lock keeps two runs apart. The mailslot callback runs on the
// IPC server's thread and hands commands over through the pending slot.
class Core {
  public:
    // configure's flags.
    static constexpr std::uint8_t CONFIGURE_LOGGER = 0x01;
    static constexpr std::uint8_t CONFIGURE_CRON = 0x02;

    // monitor's results.
    static constexpr int GO_ON = 0;
    static constexpr int RESTART = 1;
    static constexpr int QUIT = 2;

    // How long start-up waits for the configuration builder and the counter
    // mapper before it kills them; VEXARO_SIBLING_TIMEOUT (seconds) overrides it.
    static constexpr int SIBLING_TIMEOUT_S = 300;

    // The waits of a stop that are the Core's own; StopBudget sums every wait
    // of the stop against the unit's stop limit.
    // How long a stop lets the final transmission run, on the process's clock,
    // before it asks the run's thread to end: what the unit's stop limit
    // leaves after the stop's other waits, less a margin. A server that takes
    // the connection and never answers would otherwise hold it for its idle
    // time-out, twice with the plain form's try.
    static constexpr std::int64_t FINAL_TRANSMISSION_BUDGET_MS = 120000;
    // Then how long it waits for the run to end (a launcher stops its child first).
    static constexpr std::int64_t FINAL_TRANSMISSION_END_WAIT_MS = 5000;
    // How long the shutdown waits for a configure run in progress before it
    // goes on without it (what the run uses is then let go, not destroyed).
    static constexpr std::int64_t CONFIGURE_END_WAIT_MS = 2000;
    // A status check's pass; a connect of the check, which does not look at a
    // stop, waits one pass at most.
    static constexpr std::int64_t STATUS_PASS_MS = 1000;

    static constexpr const char* IPC_NAME = "Vexaro_Core";
    static constexpr const char* INSTANCE_LOCK_NAME = "VexaroService";

    Core();
    // Runs shutdown() when the runner did not; swallows what it throws, since
    // nothing may leave a destructor.
    virtual ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Clears the restart and quit flags and runs the three stages; every
    // failure leaves as an exception. A stop of the service (it may come from
    // the registry value a restarted Core reads before it clears it) gives
    // the start-up up before any job starts: started() stays false.
    // restarted: a Core the running service makes anew; the first start of the
    // process clears a registry stop left from before without acting on it.
    void start(bool restarted = false);
    // The ordered shutdown; runs once (later calls return at once). Its
    // exceptions reach the caller.
    void shutdown();
    // One monitoring step on the service thread: GO_ON, RESTART or QUIT.
    int monitor();

    // Runs one mailslot command; monitor() calls it.
    void handleCommand(const std::string& command);
    // The number of worker threads (0 to 3) that showed themselves alive
    // within 40 s, every try and wait of the check included. The service's
    // stop ends it at once, with no verdict (the stop's source, the registry
    // value included, is looked at as in every wait).
    int statusCheck();
    static bool evaluateStatus(int count);
    // The threads the last status check did not hear from ("the Cron thread
    // and the IPCServer thread"); empty when all three answered.
    std::string silentThreads() const;
    // The one ERROR of a restart that a failure caused, naming the cause;
    // restarts an operator or the server asked for have none.
    void logFailureRestart(const std::string& cause);

    // Reads the configuration anew and hands it on as the flags ask. False
    // when the configuration builder failed; CoreException CO_INSTALLDIR when
    // the installation directory is unknown.
    static bool configure(std::uint8_t flags);
    // Why the last configure run's builder failed, for the start-failure
    // line: it could not be started, was killed at the time limit or ended
    // with an exit code other than 0; empty when it built the configuration
    // or was stopped.
    static StartReason builderFailure();
    static void requestRestart();

    // The registry stop signal: "signal" under the settings key is exactly
    // "shutdown" (read now; while nobody touches the value, two stats).
    static bool registryStopSignalled();
    // The same as a source of the service's stop: its cause, else empty. From
    // the start's clearing of the value to the shutdown, the Core's thread
    // looks at it every SIGNAL_READ_MS of the monotonic clock in each of its
    // waits (Platform::ServiceStop::Poll).
    static std::string registryStop();
    static constexpr std::int64_t SIGNAL_READ_MS = 2000;
    // The causes of the service's stop that the Core sees itself.
    static constexpr const char* REGISTRY_STOP_CAUSE = "the registry value signal \"shutdown\"";
    static constexpr const char* DIE_STOP_CAUSE = "DIE";
    // The stop's NOTICE, with its cause in a line of its own.
    void logStopping(const std::string& cause);
    // The reason of a failed start, which the shutdown writes last into the
    // log as its start-failure line.
    void closeWith(const StartReason& reason) { closingLine_ = reason.line(); }
    // The reload an operator asked for (SIGHUP): logged, then as RECONFIG.
    // Service thread only.
    void reloadOnSignal();

    // The IPC server's callback (its thread).
    static void ipcCallback(const std::string& type, const std::string& id, const std::string& message,
                            const std::string& from);

    // Process-wide objects. The service thread sets and releases them while
    // the mailslot, connection and job threads read them: each read takes a
    // copy of its own.
    static HandleSlot<LoggerBase> loggerBase;
    static HandleSlot<LoggerCentre> loggerCentre;
    static HandleSlot<LoggerUnit> logger;
    static HandleSlot<ConfReader> config;
    static HandleSlot<Cron> cron;

    // Process-wide flags, each written whole by one thread and read by another.
    static std::atomic<bool> restartRequested;
    static std::atomic<bool> cronAlive;
    static std::atomic<bool> ipcAlive;
    static std::atomic<bool>& listenerAlive;

    bool quitRequested() const { return quitRequested_.load(); }
    // Whether stage 3 ran to its end.
    bool started() const { return started_; }
    // The listener thread's status (14 when there is none).
    int listenerStatus();
    // The IPC server's status; a missing server counts as not running.
    int ipcServerStatus();

    // The pending mailslot command and its sender (empty: the slot is free).
    static std::string pendingCommand();
    static std::string pendingSender();

  protected:
    void startStage1(bool restarted = false);
    void startStage2();
    void startStage3();
    static void seedRandom();
    static void createLoggers();
    void createIPCServer();
    static void createDataDirectories();
    static void createCron();
    // False when its run outlived its end wait: what it uses stays alive.
    bool finalTransmission();
    void stopCron();
    void stopListener();

    static bool buildConfiguration(const std::string& installDir);
    static bool buildObjectCounterMap(const std::string& program, const std::string& confDir);
    static void checkDirectories();
    // One ERROR when the service's user cannot write the configuration
    // directory; the start goes on.
    static void checkConfigurationDirectory();

  private:
    // How a start-up sibling's run ended.
    enum class SiblingEnd { EXITED, NO_EXIT_CODE, STOPPED, TIMED_OUT };
    // Runs a start-up sibling and waits for it, at most the sibling time-out;
    // code is set when it EXITED. JobException when it cannot start.
    static SiblingEnd runSibling(const std::string& program, const std::string& arguments, std::uint32_t& code);
    // The mapper's WARNING: the program and what went wrong.
    static void mapperFailed(const std::string& program, const std::string& what);
    static int siblingTimeoutSeconds();
    // Sends one IPC line from this service's mailslot name; IPCException when
    // it cannot (a target that is no mailslot name included).
    static void sendIpc(const std::string& to, const std::string& type, const std::string& id,
                        const std::string& message, const MailSlot::Wait& wait = {});
    // The status check's IPC self-test, waiting at most waitMs and never past
    // a stop: false when it could not be sent.
    static bool sendSelfTest(std::int64_t waitMs);
    // Takes the pending command if there is one.
    static bool takePendingCommand(std::string& command, std::string& sender);
    static void clearPendingCommand();

    std::atomic<bool> quitRequested_{false};
    SmartPointer<ThreadInstance> listener;
    SmartPointer<IPCServer> ipcServer;
    SmartPointer<Monopoly> instanceLock;

    // What this Core made, so that shutdown leaves alone what it never owned
    // (a refused second Core must not tear down the first one's objects).
    std::string closingLine_;
    // Service thread only.
    std::string silentThreads_;
    // Held from the instance lock until the start has written to the store.
    std::optional<LoggerAgentFile::StateValueHold> stateValues_;
    // From the start's clearing of the registry stop signal to the shutdown.
    std::optional<Platform::ServiceStop::Poll> registryStop_;
    bool ownsInstance_ = false;
    bool started_ = false;
    bool shutDown_ = false;

    static std::mutex pendingMutex;
    static std::string pendingCommand_;
    static std::string pendingSender_;
    // Around every configure run.
    static std::recursive_mutex configureMutex;
    // Under configureMutex.
    static inline StartReason builderFailure_;
};

}  // namespace Vexaro
