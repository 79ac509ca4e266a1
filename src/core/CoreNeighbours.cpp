#include "core/CoreNeighbours.h"

#include <atomic>

#include "jobs/JobControl.h"
#include "jobs/JobInterpreter.h"

#include "network/CoreHooks.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/Sleep.h"
#include "platform/ThreadMessages.h"

namespace Vexaro {

namespace {

std::atomic<Platform::ThreadId> listenerThread{0};

constexpr std::uint32_t STATUS_CHECK_MESSAGE = Platform::WM_USER + 1;

std::uint32_t listen(void*) {
    for (;;) {
        while (auto m = Platform::peekThreadMessage(Platform::PeekMode::Remove)) {
            if (m->message == Platform::WM_DESTROY) return static_cast<std::uint32_t>(m->wParam);
            if (m->message == STATUS_CHECK_MESSAGE) CoreHooks::listenerAlive = true;
        }
        Platform::sleepMillis(100);
    }
}

const char* const BUILT_IN_NAMES[] = {
    "hello",        "ping",        "HostPerf",  "ProgMeter",       "AssetSweep", "VolumeSurvey",
    "DiskRoom",     "PollDist",    "PullDist",  "GrantBalancer",   "StallWatch", "SeatProbe",
    "OfflineSynch", "TestProgram", "LmJournal", "KeyServerReader", "AppStarter", "GrantReport",
};

void notBuilt(const char* name) {
    ProtocolLog::debugIfLogger(1, std::string(name) + ": This job function is not available yet.");
}

template <std::size_t N>
std::uint32_t builtInStub(void*) {
    notBuilt(BUILT_IN_NAMES[N]);
    return 0xFFFFFFFF;
}

template <std::size_t... N>
void addStubs(JobFunctions& functions, std::index_sequence<N...>) {
    ((functions.builtIns[BUILT_IN_NAMES[N]] = &builtInStub<N>), ...);
}

}  // namespace

void CoreNeighbours::resetStopSignal() { Vexaro::resetStopSignal(); }

void CoreNeighbours::signalStop() { Vexaro::signalStop(); }

int CoreNeighbours::executeJobByName(const std::string& name) {
    std::string copy = name;
    return static_cast<int>(Vexaro::executeJobByName(&copy));
}

JobFunctions CoreNeighbours::jobFunctions() {
    JobFunctions functions;
    addStubs(functions, std::make_index_sequence<std::size(BUILT_IN_NAMES)>());
    functions.interpreter = &executeJob;
    return functions;
}

bool CoreNeighbours::initNetworking() { return true; }

void CoreNeighbours::terminateNetworking() { ProtocolHandler::reset(); }

std::string CoreNeighbours::getCronTab() { return std::string(); }

bool CoreNeighbours::startJob(int) { return false; }

void CoreNeighbours::sendStatusCheck() {
    const Platform::ThreadId id = listenerThread.load();
    if (id != 0) Platform::postThreadMessage(id, STATUS_CHECK_MESSAGE);
}

bool CoreNeighbours::statusCheckDisabled() { return false; }

void CoreNeighbours::makeProtocolHandler(SmartPointer<Cron> cron, SmartPointer<ConfReader> config,
                                         SmartPointer<LoggerUnit> execInfo) {
    ProtocolHandler::setHandles(cron, config, execInfo);
}

SmartPointer<ThreadInstance> CoreNeighbours::startListener() {
    auto thread = SmartPointer<ThreadInstance>::make(&listen, nullptr);
    thread->execute();
    listenerThread = thread->threadId();
    return thread;
}

void CoreNeighbours::closeListenerSocket() { listenerThread = 0; }

void CoreNeighbours::terminateConnections() {}

}  // namespace Vexaro
