#pragma once

#include <atomic>
#include <string>

#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "logger/LoggerUnit.h"

namespace Vexaro {

// What the Core calls in the server protocol, the listener, the job functions
// and the job configuration, in one place while those pieces are being
// finished. Each stand-in does the least the Core can rely on and nothing that
// would pass for the real work: the job runs end at once, the listener is a
// thread that only answers the status check, the job table is empty.
class CoreNeighbours {
  public:
    // Job functions.
    static void resetStopSignal();
    static void signalStop();
    static int executeJobByName(const std::string& name);

    // Job configuration.
    static void configureJobs(Cron& cron);

    // The server protocol's process-wide state.
    static void setProtocolLogger(SmartPointer<LoggerUnit> unit);
    static bool initNetworking();
    static void terminateNetworking();
    static std::string getVersion();
    static std::string getCronTab();
    static bool startJob(int number);
    static void sendStatusCheck();
    static bool statusCheckDisabled();
    static void setDumpDone(const std::string& id);
    static bool dumpDone(const std::string& id);
    static std::atomic<bool>& listenerAliveFlag();

    // The Core's upward hooks (configure, restart) for the protocol and the
    // job functions.
    static void installHooks();
    static void removeHooks();

    // The listener: made and started for the length of stage 3's handler.
    static SmartPointer<ThreadInstance> startListener(SmartPointer<Cron> cron,
                                                      SmartPointer<ConfReader> config,
                                                      SmartPointer<LoggerUnit> execInfo);
    static void closeListenerSocket();
    static void terminateConnections();
};

}  // namespace Vexaro
