/*
 * Brings a client up to date with its server in one pass: a ping, then the job definition in
 * place, then perhaps a distribution. The hourly gate comes first, so a run that is too early
 * opens no connection. Two times shared under one mutex decide what is due; each is set before the
 * work it stands for, so work that fails is not repeated until its interval has passed. The mutex
 * is held just to read or set a time, not across network traffic or a job.
 */
#include "jobs/OfflineSynch.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/ProtocolException.h"
#include "common/TimeSpan.h"
#include "cron/Cron.h"
#include "jobs/Distribution.h"
#include "jobs/JobControl.h"
#include "jobs/JobInterpreter.h"
#include "jobs/JobLog.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr std::int32_t FAILED = -1;
constexpr int MSG_NO_DEFINITION = 69;
constexpr const char* SEND_DATA = "SendData";

std::atomic<std::uint32_t> runCounter{0};

// The last successful synchronization and the last pull this function
// started; shared by overlapping runs (a job definition and the built-in job).
struct Times {
    std::mutex mutex;
    DateTime synch{std::time_t{0}};
    DateTime pull{std::time_t{0}};
};

// A local static: the language lets one thread build it while others wait.
Times& times() {
    static Times t;
    return t;
}

DateTime lastSynchTime() {
    const std::lock_guard<std::mutex> lock(times().mutex);
    return times().synch;
}

// Keeps the bits of a negative result: -1 comes back as 4294967295.
std::uint32_t result(std::int32_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

std::uint32_t OfflineSynch::executeSynch(void*) {
    if (jobStopFlag.load()) return 0;
    const std::string runName = makeRunName("executeSynch", &runCounter);
    ProtocolLog::debug(5, "%s: Started.", ParamStream::create() << runName);
    const DateTime now;
    const TimeSpan sinceSynch = now - lastSynchTime();
    // At 3599 seconds the run waits, at 3600 it goes on. The initial instant 0 makes the first run
    // long overdue.
    if (sinceSynch.getSeconds() < SYNCH_INTERVAL_SECONDS) {
        ProtocolLog::debug(5,
                           "%s: It has been less than 1 hour since last sync (%s). Will wait a while longer.",
                           ParamStream::create() << runName << sinceSynch.toString());
        return 0;
    }

    Protocol protocol;
    if (!protocol.connect()) {
        ProtocolLog::debug(1, "%s: Unable to connect to the server.", ParamStream::create() << runName);
        return result(FAILED);
    }
    // Not under serverConversationLock: only ping, poll and pull take it.
    try {
        protocol.sendType("PING_REQ_____");
        protocol.expectType("PING_ACK_____");
    } catch (const Platform::ThreadTerminated&) {
        // Must pass on: the catch-all below would turn the thread's termination into a plain
        // failure.
        throw;
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << e.trace());
        return result(FAILED);
    } catch (...) {
        ProtocolLog::debug(1, "%s: %s",
                           ParamStream::create() << runName << JobLog::unknownError(__FILE__, __LINE__));
        return result(FAILED);
    }
    {
        // Set once the ping is answered: a missing definition still costs the full hour, while a
        // failed ping leaves the next run free to try at once.
        const std::lock_guard<std::mutex> lock(times().mutex);
        times().synch.setNow();
    }

    const SmartPointer<Cron> cron = ProtocolHandler::getCron();
    const CronJob* definition = Cron::findJobDefinition(SEND_DATA);
    if (definition == nullptr) {
        JobLog::error(MSG_NO_DEFINITION, ParamStream::create() << SEND_DATA);
        return result(FAILED);
    }
    executeJob(const_cast<std::vector<JobStatement>*>(&definition->statements));

    bool pull = false;
    {
        const std::lock_guard<std::mutex> lock(times().mutex);
        // Test and set under one lock, so that of two overlapping runs just one pulls. Exactly
        // 82800 seconds is not enough, 82801 is.
        if ((now - times().pull).getSeconds() > PULL_INTERVAL_SECONDS) {
            pull = true;
            times().pull.setNow();
        }
    }
    if (pull) {
        ProtocolLog::debug(
            5, "%s: It has been more than 23 hours since last PullDist. Requesting a new distribution.",
            ParamStream::create() << runName);
        Distribution::executePullDist(nullptr);
    }
    // The ping's connection stayed open, idle, until here.
    return 0;
}

void OfflineSynch::reset() {
    const std::lock_guard<std::mutex> lock(times().mutex);
    times().synch = DateTime(std::time_t{0});
    times().pull = DateTime(std::time_t{0});
}

}  // namespace Vexaro
