#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/HandleSlot.h"
#include "common/ProtocolException.h"
#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "logger/handle/LoggerUnit.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"

namespace Vexaro {

// The server side of the protocol: the listener's entry (the listener itself
// is Listener) and the built-in requests. Also the process-wide home of what the protocol and
// every job function share: the protocol logger (module 3), the scheduler and
// the configuration reader. All of it is static and outlives every handler
// object; the one concrete handler (ClientProtocolHandler) fills the request
// table and starts the listener.
//
// Every thread may read them while the service thread sets and releases them,
// so they are kept in lock-guarded slots and handed out as counted handles: a reset
// never frees an object that a thread still uses. The waiting getters bridge
// the Core's start-up order; they wait through the platform layer, so a thread
// asked to end stops waiting (ThreadTerminated).
class ProtocolHandler {
  public:
    // The installed version when neither the registry nor the version file tells.
    static constexpr const char* UNKNOWN_VERSION = "UNKNOWN";
    // Steps of the waiting getters.
    static constexpr int WAIT_STEP_MS = 100;

    // Answer words the listener's own requests send first.
    static constexpr const char* STATUS_CHECK = "STATUS_CHECK_";

    // Connection workers serve at most this many connections at once; the
    // rest wait in the queue (ping and status check have a worker of their own).
    static constexpr std::uint32_t MAX_CONNECTIONS = 128;
    // Bind attempts and the pause after each failed one.
    static constexpr int DEFAULT_BIND_RETRIES = 5;
    static constexpr std::uint32_t BIND_RETRY_PAUSE_MS = 5000;
    // The pause after an accept that found no descriptor or memory, or a
    // connection thread that could not be started.
    static constexpr std::uint32_t EXHAUSTED_PAUSE_MS = 1000;

    static constexpr const char* CLIENT_PORT_KEY = "protocol.network.client-port";
    static constexpr const char* MAX_RETRIES_KEY = "protocol.network.connection.max-retries";
    static constexpr const char* DISABLE_STATUS_CHECK_KEY =
        "protocol.network.connection.disable-status-check";
    static constexpr const char* SHOW_INACTIVE_KEY = "protocol.crontab.show-inactive";
    static constexpr const char* SHOW_REMOVED_KEY = "protocol.crontab.show-removed";

    // Refuses a second live handler (ProtocolException PR_MULTIPLE) and one
    // without a protocol logger (PR_MISSING_LOGGER); stores the three handles
    // and reads whether the Core's status check is disabled.
    ProtocolHandler(SmartPointer<Cron> cron, SmartPointer<ConfReader> config,
                    SmartPointer<LoggerUnit> execInfoLogger);
    virtual ~ProtocolHandler();
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Starts the listener thread; the Core keeps it and watches its status.
    virtual SmartPointer<ThreadInstance> start() = 0;

    // Wait in 100 ms steps, without limit, until the handle is set.
    static SmartPointer<LoggerUnit> getLogger();
    static SmartPointer<Cron> getCron();
    static SmartPointer<ConfReader> getConfig();
    // Never wait.
    static bool hasLogger();
    // The logger, or an empty handle: for destructors and cleanup, which must
    // not wait for one.
    static SmartPointer<LoggerUnit> loggerIfSet();
    // The configuration reader, or an empty handle before one is set.
    static SmartPointer<ConfReader> configIfSet();

    // Replaces the protocol logger.
    static void setLogger(SmartPointer<LoggerUnit> logger);
    // Replaces the scheduler, the configuration reader and the ExecInfo
    // logger (only kept alive here), in this order; what the handler's
    // constructor stores.
    static void setHandles(SmartPointer<Cron> cron, SmartPointer<ConfReader> config,
                           SmartPointer<LoggerUnit> execInfoLogger);
    // Releases the scheduler, the configuration reader and the ExecInfo
    // logger, then (after its last line) the protocol logger.
    static void reset();

    // "Vexaro.directories." + name, separators cleaned up, one trailing
    // separator. False (ERROR 14) when it is not configured.
    static bool getDirectory(const std::string& name, std::string& out);
    // The registry value InstallVersion, else the file "version" of the
    // configuration directory without trailing blanks and control bytes,
    // else "UNKNOWN".
    static std::string getVersion();

    // Networking needs no start-up here; these keep the Core's order of
    // calls and their lines. terminateNetworking resets the handles when a
    // logger is registered.
    static bool initNetworking();
    static void terminateNetworking();

    // The listening socket, kept here from the end of the listener's set-up
    // until closeListenerSocket (or reset) lets it go.
    static void registerListenerSocket(SmartPointer<SocketHandle> socket);
    static void closeListenerSocket();
    // True while the listener listens: from the end of its set-up until it
    // stops accepting or ends.
    static bool hasListenerSocket();
    // The port the registered listening socket holds; 0 while none is registered.
    static std::uint16_t listeningPort();

    // Test seam. While a ScopedPickedPort lives, or while the environment
    // variable PICKED_PORT_VARIABLE is set (tests that run the service
    // itself), a listener with a client port binds a free port that the
    // system picks in its place and says which one (a debug 1 line), and the
    // status check asks that port. A port a test picked and let go beforehand
    // may meanwhile be taken as the local port of any process's outgoing
    // connection. Without a client port nothing changes: no listening.
    class ScopedPickedPort {
      public:
        ScopedPickedPort() { ++pickedPortScopes; }
        ~ScopedPickedPort() { --pickedPortScopes; }
        ScopedPickedPort(const ScopedPickedPort&) = delete;
        ScopedPickedPort& operator=(const ScopedPickedPort&) = delete;
    };
    static constexpr const char* PICKED_PORT_VARIABLE = "VEXARO_TEST_PICKED_PORT";
    static bool portPicked();
    // Picked because the variable is set: a service run by a test, or an
    // installation that has it by mistake (the listener then says so).
    static bool portPickedByVariable();
    // The port the status check asks: the listening one under the seam (0
    // while none listens), else the configured client port; empty when no
    // client port is configured.
    static std::optional<std::uint16_t> statusCheckPort();

    // Where the current listener thread stands. NotListening: it left its
    // set-up without listening (it ended, or it waits unbound for want of a
    // client port) and never will; Stopped: it listened, and no longer does.
    enum class ListenerPhase { NotStarted, SettingUp, Listening, NotListening, Stopped };
    static ListenerPhase listenerPhase() { return listenerPhaseValue.load(); }
    static void setListenerPhase(ListenerPhase phase) { listenerPhaseValue = phase; }
    // Why the current listener gave up binding: its client port and the
    // socket error code of its last attempt (0: no attempt was allowed).
    // Empty while it has not given up.
    struct BindFailure {
        std::uint16_t port = 0;
        int error = 0;
    };
    static std::optional<BindFailure> bindFailure() {
        std::lock_guard<std::mutex> guard(bindFailureMutex);
        return bindFailureValue;
    }
    static void setBindFailure(std::optional<BindFailure> failure) {
        std::lock_guard<std::mutex> guard(bindFailureMutex);
        bindFailureValue = failure;
    }
    // Shuts the listening socket down and closes it and hands no waiting
    // connection to a worker any more (shutdown, before the scheduler stops).
    static void stopAccepting();

    // Reads protocol.network.connection.disable-status-check (a missing or
    // invalid value keeps the flag).
    static void checkListenerStatus();
    // True: the Core counts the listener alive without asking it.
    static bool isStatusCheckDisabled() { return disableStatusCheck.load(); }

    // Thread bodies. The listener takes a ListenerCell and ends with
    // 0xFFFFFFFF; a connection thread takes a ConnectionCell and ends with 0.
    // Both own their cell.
    struct ListenerCell {
        bool portConfigured = false;
        std::uint16_t port = 0;
    };
    struct ConnectionCell {
        std::unique_ptr<SocketHandle> socket;
    };
    static std::uint32_t listenForConnections(void* listenerCell);
    static std::uint32_t handleConnection(void* connectionCell);
    // One accepted connection, labelled n: waits for the first request word,
    // then serveAccepted.
    static void serveConnection(SocketHandle& socket, std::uint32_t n);
    // One accepted connection whose first word is there: dispatches over the
    // request table and logs how it ended. lookUpName: at debug level 4 and
    // above its lines carry the peer's name too (a lookup that may hang).
    static void serveAccepted(SocketHandle& socket, std::uint32_t n, bool lookUpName = true);
    // The label of the next connection: 1, 2, ... 4294967294, then 1 again.
    static std::uint32_t nextConnectionNumber();

    // The request table, read in place: frozen once filled; empty before.
    static const RequestMap& requestTable();
    // Connections accepted and not yet ended (waiting for their first word,
    // queued or served), and the most there ever were at once.
    static std::uint32_t liveConnections();
    static std::uint32_t peakConnections();

    // Built-in requests: answer and act, then end the conversation (false).
    static bool handlePing(Protocol* protocol, const std::string& type, const std::string& host);
    static bool handleVersionRequest(Protocol* protocol, const std::string& type, const std::string& host);
    static bool handleDateRequest(Protocol* protocol, const std::string& type, const std::string& host);
    static bool handleCronTabRequest(Protocol* protocol, const std::string& type, const std::string& host);
    static bool handleReconfigureRequest(Protocol* protocol, const std::string& type,
                                         const std::string& host);
    static bool handleStartJobRequest(Protocol* protocol, const std::string& type, const std::string& host);
    static bool handleRestartRequest(Protocol* protocol, const std::string& type, const std::string& host);

    // The job-table listing: numbered active jobs, then (when configured)
    // inactive ones, the special ones and (when configured) removed ones;
    // "--No jobs---..." when all are empty.
    static std::string getCronTab();
    // Starts active job n of the listing's numbering: false when there is no
    // such number; ProtocolException PR_CANNOT_RUN when the scheduler does not start it.
    static bool startJob(std::uint32_t n);
    // Names of the active jobs and the keys of the siblings' status files
    // "proc-guard_*.status" in the temp directory.
    static std::set<std::string> getJobNames();
    // Network hardware addresses that begin with the byte 00, as
    // "00:1A:2B:3C:4D:5E", appended; false when the interfaces cannot be read.
    static bool getMacAddresses(std::vector<std::string>& out);
    // The texts getMacAddresses appends for a table of hardware addresses.
    static std::vector<std::string> macAddressTexts(const std::vector<std::vector<std::uint8_t>>& table);
    // The host description, read once per process.
    static std::string getOsName();
    static std::string getArchitecture();
    // The date answer's text: local time with offset, zone name, summer-time
    // minutes, TZ and the seconds since 1970.
    static std::string dateText();
    // The version answer's text for an installed version.
    static std::string versionText(const std::string& version);
    // One try of the status check (ListenerStatusCheck), its connection
    // closed right after STATUS_CHECK_ went out.
    static void sendStatusCheck();

    // The answer guard: sends the first answer word; a failure is logged
    // (ERROR 44 with the word and the host, the trace at debug 1) and handed
    // back with the caller's location for the handler to go on or throw on.
    static std::optional<ProtocolException> sendAnswer(Protocol* protocol, const std::string& word,
                                                       const std::string& host, const char* file, int line);

  protected:
    // Fills the request table unless it has rows; the first call wins.
    static void fillRequestTable(const std::vector<std::pair<std::string, RequestHandler>>& rows);
    static bool requestTableFilled();

    // Closes the waiting connections and ends the workers, waiting for them
    // together; false when one still runs.
    static bool endConnectionThreads();

  private:
    static void fillHostDescription();

    static inline std::mutex mutex;
    static inline HandleSlot<LoggerUnit> logger;
    static inline HandleSlot<Cron> cron;
    static inline HandleSlot<ConfReader> config;
    static inline HandleSlot<LoggerUnit> execInfoLogger;
    static inline SmartPointer<SocketHandle> listenerSocket;

    static inline std::mutex tableMutex;
    static inline RequestMap requestMap;
    static inline std::atomic<const RequestMap*> frozenTable{nullptr};
    static inline std::atomic<std::uint32_t> connectionCounter{0};
    static inline std::atomic<ListenerPhase> listenerPhaseValue{ListenerPhase::NotStarted};
    static inline std::mutex bindFailureMutex;
    static inline std::optional<BindFailure> bindFailureValue;
    static inline std::mutex instanceMutex;
    static inline bool instanceExists = false;
    static inline std::atomic<bool> disableStatusCheck{false};
    static inline std::atomic<int> pickedPortScopes{0};

    static inline std::once_flag hostDescriptionOnce;
    static inline std::string hostDomain;
    static inline std::string hostName;
    static inline std::string hostArchitecture;
    static inline std::string hostOsName;
};

}  // namespace Vexaro
