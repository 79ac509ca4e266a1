#pragma once

#include <mutex>
#include <string>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "logger/LoggerUnit.h"

namespace Vexaro {

// The process-wide home of what the protocol and every job function share:
// the protocol logger (module 3), the scheduler and the configuration reader.
// They outlive every handler object.
//
// Every thread may read them while the service thread sets and releases them,
// so they are kept under one lock and handed out as counted handles: a reset
// never frees an object that a thread still uses. The waiting getters bridge
// the Core's start-up order; they wait through the platform layer, so a thread
// asked to end stops waiting (ThreadTerminated).
class ProtocolHandler {
  public:
    // The installed version when neither the registry nor the version file tells.
    static constexpr const char* UNKNOWN_VERSION = "UNKNOWN";
    // Steps of the waiting getters.
    static constexpr int WAIT_STEP_MS = 100;

    virtual ~ProtocolHandler() = default;

    // Wait in 100 ms steps, without limit, until the handle is set.
    static SmartPointer<LoggerUnit> getLogger();
    static SmartPointer<Cron> getCron();
    static SmartPointer<ConfReader> getConfig();
    // Never wait.
    static bool hasLogger();
    // The logger, or an empty handle: for destructors and cleanup, which must
    // not wait for one.
    static SmartPointer<LoggerUnit> loggerIfSet();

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

  private:
    static inline std::mutex mutex;
    static inline SmartPointer<LoggerUnit> logger;
    static inline SmartPointer<Cron> cron;
    static inline SmartPointer<ConfReader> config;
    static inline SmartPointer<LoggerUnit> execInfoLogger;
};

}  // namespace Vexaro
