#pragma once

#include <string>

#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "cron/JobFunctions.h"
#include "logger/handle/LoggerUnit.h"

namespace Vexaro {

// What the Core calls in the listener and the job functions, in one place:
// the Core's own code stays free of the tables and registrations below it.
class CoreNeighbours {
  public:
    // Job functions: the stop signal and the interpreter.
    static void resetStopSignal();
    static void signalStop();
    static int executeJobByName(const std::string& name);
    // The built-in functions, the interpreter and the resident launchers the
    // scheduler is built with.
    static JobFunctions jobFunctions();

    // The listener and its requests.
    static bool initNetworking();
    static void terminateNetworking();
    static std::string getCronTab();
    static bool startJob(int number);
    static bool statusCheckDisabled();
    // What the handler's constructor fills in the protocol state.
    static void makeProtocolHandler(SmartPointer<Cron> cron, SmartPointer<ConfReader> config,
                                    SmartPointer<LoggerUnit> execInfo);
    // The handler's start: the running listener thread.
    static SmartPointer<ThreadInstance> startListener();
    static void closeListenerSocket();
    // False when a connection worker still runs: what it uses stays alive.
    static bool terminateConnections();
    // Shutdown, after the final transmission: the listener stops accepting
    // and no request starts a job run any more. No log line.
    static void stopAcceptingRequests();
};

}  // namespace Vexaro
