#include "core/CoreNeighbours.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "jobs/JobControl.h"
#include "jobs/JobInterpreter.h"
#include "jobs/JobRequests.h"
#include "jobs/Launchers.h"
#include "jobs/ServerConversations.h"
#include "jobs/StatementTable.h"
#include "jobs/Summarizer.h"
#include "network/ClientProtocolHandler.h"
#include "network/CoreHooks.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"

namespace Vexaro {

namespace {

// The handler object of the running Core; a second live one is refused, so
// it goes at shutdown.
std::mutex handlerMutex;
std::unique_ptr<ClientProtocolHandler> handler;

}  // namespace

void CoreNeighbours::resetStopSignal() { Vexaro::resetStopSignal(); }

void CoreNeighbours::signalStop() { Vexaro::signalStop(); }

int CoreNeighbours::executeJobByName(const std::string& name) {
    std::string copy = name;
    return static_cast<int>(Vexaro::executeJobByName(&copy));
}

JobFunctions CoreNeighbours::jobFunctions() {
    JobFunctions functions;
    // Jobs of type Function reach these by name, job definitions through the
    // statement table.
    for (const auto& [name, routine] : ServerConversations::builtIns()) functions.builtIns[name] = routine;
    ServerConversations::registerAll();
    for (const auto& [name, routine] : Launchers::builtIns()) functions.builtIns[name] = routine;
    Launchers::registerAll();
    StatementTable::setStatementFunction(19, summarizeFiles);
    functions.residentPrograms = Launchers::residentPrograms();
    functions.interpreter = &executeJob;
    return functions;
}

bool CoreNeighbours::initNetworking() { return ProtocolHandler::initNetworking(); }

void CoreNeighbours::terminateNetworking() {
    ProtocolHandler::terminateNetworking();
    std::lock_guard<std::mutex> lock(handlerMutex);
    handler.reset();
    // A Core whose start failed before the logger was set still leaves handles.
    ProtocolHandler::reset();
}

std::string CoreNeighbours::getCronTab() { return ProtocolHandler::getCronTab(); }

bool CoreNeighbours::startJob(int number) {
    return number >= 0 && ProtocolHandler::startJob(static_cast<std::uint32_t>(number));
}

bool CoreNeighbours::statusCheckDisabled() {
    ProtocolHandler::checkListenerStatus();
    return ProtocolHandler::isStatusCheckDisabled();
}

void CoreNeighbours::makeProtocolHandler(SmartPointer<Cron> cron, SmartPointer<ConfReader> config,
                                         SmartPointer<LoggerUnit> execInfo) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    handler.reset();
    // Only the first handler of the process fills the table: after a restart this changes nothing.
    JobRequests::registerAll();
    handler = std::make_unique<ClientProtocolHandler>(cron, config, execInfo);
}

SmartPointer<ThreadInstance> CoreNeighbours::startListener() {
    std::lock_guard<std::mutex> lock(handlerMutex);
    if (!handler) return SmartPointer<ThreadInstance>();
    return handler->start();
}

void CoreNeighbours::closeListenerSocket() { ProtocolHandler::closeListenerSocket(); }

bool CoreNeighbours::terminateConnections() { return ClientProtocolHandler::terminate(); }

void CoreNeighbours::stopAcceptingRequests() {
    // Every job run from here on returns at once, those of requests on
    // connections already open included; running ones are told to stop.
    jobStopFlag.store(true);
    for (auto& word : launcherControl) word.store(CONTROL_STOP);
    ProtocolHandler::stopAccepting();
}

}  // namespace Vexaro
