/*
 * Pings the server under the server conversation lock and keeps a process-wide count of failures.
 * The lock covers both the conversation and the count, so the reading and resetting methods take
 * it too and wait for a running ping. The count decides how loudly a failed connection is reported
 * on a laptop; a failure after connecting is always logged as an error.
 */
#include "jobs/Ping.h"

#include <atomic>
#include <limits>

#include "common/ProtocolException.h"
#include "config/ConfReader.h"
#include "jobs/JobControl.h"
#include "jobs/JobLog.h"
#include "jobs/MonopolyGuard.h"
#include "jobs/ServerConversationLock.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr std::int32_t FAILED = -1;
constexpr int MSG_PING_FAILED = 6;

std::atomic<std::uint32_t> runCounter{0};
// Read and changed only under serverConversationLock.
std::int32_t failureCount = 0;

// Stops at the largest value, since signed overflow would be undefined.
void countFailure() {
    if (failureCount < std::numeric_limits<std::int32_t>::max()) ++failureCount;
}

}  // namespace

std::uint32_t Ping::executePing(void*) {
    if (jobStopFlag.load()) return 0;
    const std::string runName = makeRunName("executePing", &runCounter);
    ProtocolLog::debug(5, "%s: Started.", ParamStream::create() << runName);
    const SmartPointer<ConfReader> config = ProtocolHandler::getConfig();
    bool laptop = false;
    int offlineWarning = 0;
    ConfReader::getBool(config, "protocol.network.laptop", laptop);
    ConfReader::getInteger(config, "protocol.network.laptop.offline-warning", offlineWarning);

    takeServerConversationLock();
    // Adopts the level just taken. Declared before protocol, it is destroyed after it, so the
    // connection object is gone before the lock is given up.
    const MonopolyGuard guard(&serverConversationLock());
    Protocol protocol;
    if (!protocol.connect()) {
        // With a setting of 3 and a count of 0, three failures give debug lines and the fourth is
        // critical. The count then goes to 0 and, through countFailure, to 1, so the seventh is
        // critical next.
        if (!laptop || failureCount >= offlineWarning) {
            ProtocolHandler::getLogger()->critical(MSG_PING_FAILED);
            failureCount = 0;
        } else {
            ProtocolLog::debug(1, "%s: Ping has now failed %i times.",
                               ParamStream::create() << runName << failureCount + 1);
        }
        countFailure();
        return static_cast<std::uint32_t>(FAILED);
    }
    try {
        protocol.sendType("PING_REQ_____");
        protocol.expectType("PING_ACK_____");
    } catch (const Platform::ThreadTerminated&) {
        // Termination is not counted as a failed ping.
        throw;
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        countFailure();
        JobLog::error(MSG_PING_FAILED);
        ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << e.trace());
        return static_cast<std::uint32_t>(FAILED);
    } catch (...) {
        countFailure();
        JobLog::error(MSG_PING_FAILED);
        ProtocolLog::debug(1, "%s: %s",
                           ParamStream::create() << runName << JobLog::unknownError(__FILE__, __LINE__));
        return static_cast<std::uint32_t>(FAILED);
    }
    ProtocolLog::debug(2, "%s: Pinged server.", ParamStream::create() << runName);
    return 0;
}

std::int32_t Ping::failures() {
    takeServerConversationLock();
    const MonopolyGuard guard(&serverConversationLock());
    // The value is copied out before the guard's destructor gives up the lock.
    return failureCount;
}

void Ping::resetFailures() {
    takeServerConversationLock();
    const MonopolyGuard guard(&serverConversationLock());
    failureCount = 0;
}

}  // namespace Vexaro
