#pragma once

#include <string>

#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "cron/JobFunctions.h"
#include "logger/LoggerUnit.h"

namespace Vexaro {

// What the Core calls in the listener and the job functions, in one place
// while those pieces are being finished. Each stand-in does the least the Core
// can rely on and nothing that would pass for the real work: job functions log
// one line and fail, the listener is a thread that only answers the status
// check, the job table is empty.
class CoreNeighbours {
  public:
    // Job functions: the real stop signal and interpreter; the built-in
    // functions and the launchers are still stand-ins.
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
    static void sendStatusCheck();
    static bool statusCheckDisabled();
    // What the handler's constructor fills in the protocol state.
    static void makeProtocolHandler(SmartPointer<Cron> cron, SmartPointer<ConfReader> config,
                                    SmartPointer<LoggerUnit> execInfo);
    // The handler's start: the running listener thread.
    static SmartPointer<ThreadInstance> startListener();
    static void closeListenerSocket();
    static void terminateConnections();
};

}  // namespace Vexaro
