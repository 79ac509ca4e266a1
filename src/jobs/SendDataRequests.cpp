#include "jobs/SendDataRequests.h"

#include <atomic>
#include <iterator>
#include <string>

#include "common/IPCClient.h"
#include "common/IPCException.h"
#include "common/JobException.h"
#include "common/ProtocolException.h"
#include "common/ThreadInstance.h"
#include "cron/Cron.h"
#include "cron/CronJob.h"
#include "jobs/JobControl.h"
#include "jobs/JobInterpreter.h"
#include "jobs/JobLog.h"
#include "network/ClientProtocolHandler.h"
#include "network/CoreHooks.h"
#include "network/Protocol.h"
#include "network/ProtocolLog.h"
#include "platform/Clock.h"
#include "platform/Sleep.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr int MSG_CANNOT_START = 70;
constexpr const char* REPLY_TO = "Vexaro_Core";

// A collector that is asked to dump before its data is sent.
struct Sibling {
    const char* mailslot;
    const char* command;
    std::atomic<bool>* replied;
    const char* program;  // as the log lines name it
    const char* display;  // in the "not running" line
};

const Sibling PROG_METER{"Vexaro_ProgMeter", "PROGMETERDUMP", &CoreHooks::progMeterDumped,
                         "vexaro_progmeter.exe", "ProgMeter"};
const Sibling HOST_PERF{"Vexaro_HostPerf", "HOSTPERFDUMP", &CoreHooks::hostPerfDumped, "vexaro_hostperf.exe",
                        "HostPerf"};

enum class Pattern {
    DumpThenRunByName,  // ask the sibling to dump, then executeJobByName
    RunByName,          // executeJobByName
    RunDefinition,      // look the definition up, then executeJob on its statements
};

struct Row {
    const char* request;
    const char* answer;
    Pattern pattern;
    const Sibling* sibling;
    // The job thread's argument: it must live as long as the thread.
    std::string definition;
};

// The fourteen words in the request table's order.
const Row* rows(std::size_t& count) {
    static const Row ROWS[] = {
        {"CMD_SNDWP_REQ", "CMD_SNDWP_ACK", Pattern::DumpThenRunByName, &PROG_METER, "ProcessProgMeterData"},
        {"CMD_SNDEA_REQ", "CMD_SNDEA_ACK", Pattern::RunByName, nullptr, "ProcessPerfMonData"},
        {"CMD_SNDWM_REQ", "CMD_SNDWM_ACK", Pattern::DumpThenRunByName, &PROG_METER, "ProcessModuleData"},
        {"CMD_SNDWI_REQ", "CMD_SNDWI_ACK", Pattern::RunDefinition, nullptr, "ProcessInventoryData"},
        {"CMD_SNDLP_REQ", "CMD_SNDLP_ACK", Pattern::RunByName, nullptr, "SendSeatProbeData"},
        {"CMD_SNDL2_REQ", "CMD_SNDL2_ACK", Pattern::RunByName, nullptr, "SendSeatProbeData"},
        {"CMD_SNDFL_REQ", "CMD_SNDFL_ACK", Pattern::RunDefinition, nullptr, "ProcessLmJournalPoller"},
        {"CMD_SNDWS_REQ", "CMD_SNDWS_ACK", Pattern::DumpThenRunByName, &HOST_PERF, "ProcessHostPerfData"},
        {"CMD_SNDFY_REQ", "CMD_SNDFY_ACK", Pattern::RunDefinition, nullptr, "ProcessVolumeSurveyData"},
        {"CMD_SNDFS_REQ", "CMD_SNDFS_ACK", Pattern::RunDefinition, nullptr, "ProcessDiskRoomData"},
        {"CMD_SNDRC_REQ", "CMD_SNDRC_ACK", Pattern::RunDefinition, nullptr, "ProcessRecorderData"},
        {"CMD_SNDIE_REQ", "CMD_SNDIE_ACK", Pattern::RunDefinition, nullptr, "ProcessIEData"},
        {"CMD_SNDFR_REQ", "CMD_SNDFR_ACK", Pattern::RunDefinition, nullptr, "ProcessStallData"},
        {"CMD_SNDST_REQ", "CMD_SNDST_ACK", Pattern::RunByName, nullptr, "ProcessGrantBalancerData"},
    };
    count = std::size(ROWS);
    return ROWS;
}

const Row* rowOf(const std::string& request) {
    std::size_t count = 0;
    const Row* all = rows(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (request == all[i].request) return &all[i];
    }
    return nullptr;
}

// Asks the sibling to dump and waits for its reply, on the process's clock.
void askToDump(const Sibling& sibling) {
    sibling.replied->store(false);
    const std::string program = sibling.program;
    bool asked = false;
    try {
        ProtocolLog::debug(4, "IPC: Asking " + program + " to dump data.");
        IPCClient client(sibling.mailslot);
        asked = client.send("COMMAND", sibling.command, sibling.command, REPLY_TO);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (IPCException& e) {
        e.addLocation(__FILE__, __LINE__);
        ProtocolLog::debug(3, e.trace());
    }
    if (!asked) {
        ProtocolLog::debug(1,
                           std::string(sibling.display) + " is probably not running. There may be no data.");
        return;
    }
    ProtocolLog::debug(4, "Will wait for " + program + " to dump data...");
    // Monotonic: a wall clock set back must not stretch the wait.
    Platform::Clock& clock = Platform::currentClock();
    const std::int64_t deadline = clock.monotonicMillis() + SendDataRequests::DUMP_WAIT_MS;
    while (!sibling.replied->load() && clock.monotonicMillis() < deadline) {
        Platform::sleepMillis(SendDataRequests::DUMP_POLL_MS);
    }
    ProtocolLog::debug(4,
                       program + (sibling.replied->load() ? " has dumped data." : " has not dumped data."));
}

// Runs routine(argument) on a job thread and waits for it to end. A thread
// that cannot be started is logged (ERROR 70) and the request ends normally;
// one that ended other than finished throws failureCode.
void runAndWait(ThreadRoutine routine, void* argument, const std::string& definition, int failureCode) {
    // The service is stopping: no new job thread, whatever the connection's age.
    if (jobStopFlag.load()) {
        ProtocolLog::debug(4, "Not running \"" + definition + "\": the service is stopping.");
        return;
    }
    ThreadInstance job(routine, argument);
    try {
        job.execute();
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        JobLog::error(MSG_CANNOT_START, ParamStream::create() << definition << e.codeText());
        ProtocolLog::debug(1, e.trace());
        return;
    } catch (...) {
        JobLog::error(MSG_CANNOT_START, ParamStream::create() << definition << "Unknown");
        return;
    }
    while (job.status() == JobInstance::JI_RUNNING) Platform::sleepMillis(SendDataRequests::RUN_POLL_MS);
    if (job.status() != JobInstance::JI_FINISHED) {
        throw ProtocolException(failureCode, "", __FILE__, __LINE__);
    }
}

}  // namespace

bool SendDataRequests::handleSendDataRequest(Protocol* protocol, const std::string& type,
                                             const std::string& host) {
    const Row* row = rowOf(type);
    // Only registered for the fourteen words; anything else is no request of ours.
    if (row == nullptr) throw ProtocolException(ProtocolException::PR_TYPE, type, __FILE__, __LINE__);
    ClientProtocolHandler::answerOrThrow(protocol, Protocol::checkType(row->answer), host, __FILE__,
                                         __LINE__);
    void* definition = const_cast<std::string*>(&row->definition);
    switch (row->pattern) {
        case Pattern::DumpThenRunByName:
            askToDump(*row->sibling);
            runAndWait(executeJobByName, definition, row->definition, ProtocolException::PR_THREAD_ERROR);
            break;
        case Pattern::RunByName:
            runAndWait(executeJobByName, definition, row->definition, ProtocolException::PR_THREAD_ERROR);
            break;
        case Pattern::RunDefinition: {
            const CronJob* job = Cron::findJobDefinition(row->definition);
            if (job == nullptr) {
                throw ProtocolException(ProtocolException::PR_JOB_UNDEF, row->definition, __FILE__, __LINE__);
            }
            // The stored definitions live as long as the process.
            runAndWait(executeJob, const_cast<std::vector<JobStatement>*>(&job->statements), row->definition,
                       ProtocolException::PR_PROCESS_ERROR);
            break;
        }
    }
    return false;
}

}  // namespace Vexaro
