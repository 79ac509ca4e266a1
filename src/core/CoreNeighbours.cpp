#include "core/CoreNeighbours.h"

#include <mutex>

#include "common/FileUtils.h"
#include "common/SystemInfo.h"
#include "core/Core.h"
#include "platform/Sleep.h"
#include "platform/ThreadMessages.h"

namespace Vexaro {

namespace {

std::atomic<bool> listenerAlive{false};
std::atomic<bool> progMeterDumped{false};
std::atomic<bool> hostPerfDumped{false};
std::atomic<bool> recorderDumped{false};
std::atomic<Platform::ThreadId> listenerThread{0};

std::mutex protocolMutex;
SmartPointer<LoggerUnit> protocolLogger;

constexpr std::uint32_t STATUS_CHECK_MESSAGE = Platform::WM_USER + 1;

std::uint32_t listen(void*) {
    for (;;) {
        while (auto m = Platform::peekThreadMessage(Platform::PeekMode::Remove)) {
            if (m->message == Platform::WM_DESTROY) return static_cast<std::uint32_t>(m->wParam);
            if (m->message == STATUS_CHECK_MESSAGE) listenerAlive = true;
        }
        Platform::sleepMillis(100);
    }
}

}  // namespace

void CoreNeighbours::resetStopSignal() {}

void CoreNeighbours::signalStop() {}

int CoreNeighbours::executeJobByName(const std::string&) { return -1; }

void CoreNeighbours::configureJobs(Cron&) {}

void CoreNeighbours::setProtocolLogger(SmartPointer<LoggerUnit> unit) {
    std::lock_guard<std::mutex> lock(protocolMutex);
    protocolLogger = unit;
}

bool CoreNeighbours::initNetworking() { return true; }

void CoreNeighbours::terminateNetworking() {
    SmartPointer<LoggerUnit> unit;
    {
        std::lock_guard<std::mutex> lock(protocolMutex);
        unit = std::move(protocolLogger);
    }
}

std::string CoreNeighbours::getVersion() {
    std::string version;
    if (SystemInfo::getString("InstallVersion", version) == 0) return version;
    std::string dir;
    const SmartPointer<ConfReader> reader = Core::config;
    if (ConfReader::getDirName(reader, "Vexaro.directories.conf", dir) == 0 &&
        FileUtils::readFile(dir + "version", version)) {
        while (!version.empty() && static_cast<unsigned char>(version.back()) <= 0x20) version.pop_back();
        return version;
    }
    return "UNKNOWN";
}

std::string CoreNeighbours::getCronTab() { return std::string(); }

bool CoreNeighbours::startJob(int) { return false; }

void CoreNeighbours::sendStatusCheck() {
    const Platform::ThreadId id = listenerThread.load();
    if (id != 0) Platform::postThreadMessage(id, STATUS_CHECK_MESSAGE);
}

bool CoreNeighbours::statusCheckDisabled() { return false; }

void CoreNeighbours::setDumpDone(const std::string& id) {
    if (id == "PROGMETERDUMP") progMeterDumped = true;
    if (id == "HOSTPERFDUMP") hostPerfDumped = true;
    if (id == "RECORDERDUMP") recorderDumped = true;
}

bool CoreNeighbours::dumpDone(const std::string& id) {
    if (id == "PROGMETERDUMP") return progMeterDumped;
    if (id == "HOSTPERFDUMP") return hostPerfDumped;
    if (id == "RECORDERDUMP") return recorderDumped;
    return false;
}

std::atomic<bool>& CoreNeighbours::listenerAliveFlag() { return listenerAlive; }

void CoreNeighbours::installHooks() {}

void CoreNeighbours::removeHooks() {}

SmartPointer<ThreadInstance> CoreNeighbours::startListener(SmartPointer<Cron>, SmartPointer<ConfReader>,
                                                           SmartPointer<LoggerUnit>) {
    auto thread = SmartPointer<ThreadInstance>::make(&listen, nullptr);
    thread->execute();
    listenerThread = thread->threadId();
    return thread;
}

void CoreNeighbours::closeListenerSocket() { listenerThread = 0; }

void CoreNeighbours::terminateConnections() {}

}  // namespace Vexaro
