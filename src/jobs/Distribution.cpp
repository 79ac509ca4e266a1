/*
 * Runs the client's half of two conversations with the server: the poll asks it to start a
 * distribution, the pull fetches files one at a time and places them. Both give up with 0 if the
 * job stop flag is set, then take the server conversation lock before connecting and hold it until
 * they return. Inside the try blocks a failed exchange is logged and becomes -1, while
 * ThreadTerminated passes through. A pull that reaches its end triggers at most one
 * reconfiguration, however many configuration files came.
 */
#include "jobs/Distribution.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/FileException.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/ProtocolException.h"
#include "config/ConfReader.h"
#include "jobs/JobControl.h"
#include "jobs/JobLog.h"
#include "jobs/MonopolyGuard.h"
#include "jobs/ServerConversationLock.h"
#include "network/CoreHooks.h"
#include "network/DistributedFiles.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "network/SocketOps.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr std::int32_t FAILED = -1;

constexpr int MSG_REFUSED_NAME = 11;
constexpr int MSG_POLL_FAILED = 45;
constexpr int MSG_PULL_FAILED = 71;
constexpr int MSG_PULL_BROKEN = 72;

// One counter per job, passed to makeRunName. Atomic because the run name is made before the
// conversation lock is taken, so two runs can get here together.
std::atomic<std::uint32_t> pollCounter{0};
std::atomic<std::uint32_t> pullCounter{0};

// Carries a signed result through the unsigned return type: -1 becomes 4294967295, and the request
// handlers cast it back to std::int32_t before comparing it with -1.
std::uint32_t result(std::int32_t value) { return static_cast<std::uint32_t>(value); }

std::string started(const char* base, std::atomic<std::uint32_t>* counter) {
    std::string runName = makeRunName(base, counter);
    ProtocolLog::debug(5, "%s: Started.", ParamStream::create() << runName);
    return runName;
}

void traceLine(const std::string& runName, const Exception& e) {
    ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << e.trace());
}

// A catch-all's line: the function's name right before the run name, which begins with it too.
void unknownLine(const char* function, const std::string& runName, const char* file, int line) {
    ProtocolLog::debug(2, function + runName + ": " + JobLog::unknownError(file, line));
}

// Reads and drops the body that follows a refused name, and answers it
// "ERROR": the server learns the file was not taken, and the stream stays
// in step for its next word.
void refuseBody(Protocol& protocol) {
    // The announced length comes from the peer, so the buffer is capped at FILE_CHUNK instead of
    // being sized by it. For length 0 the loop is skipped and "ERROR" is still sent.
    std::uint32_t missing = protocol.receiveScalar();
    std::vector<char> buffer(std::min<std::uint32_t>(missing, Protocol::FILE_CHUNK));
    while (missing > 0) {
        int count = 0;
        // One call may deliver less than asked, hence the count. Asking for no more than what is
        // missing keeps the read from running into the server's next word.
        SocketOps::receiveBuffer(protocol.getSocket(), buffer.data(),
                                 static_cast<int>(std::min<std::uint32_t>(missing, Protocol::FILE_CHUNK)),
                                 count);
        // A count of 0 would leave missing unchanged and the loop would never end.
        if (count == 0) {
            throw ProtocolException(ProtocolException::PR_RECEIVE,
                                    "executePullDist: Connection closed by the peer", __FILE__, __LINE__);
        }
        missing -= static_cast<std::uint32_t>(count);
    }
    protocol.sendString("ERROR");
}

// The files of one pull, each received, placed and acknowledged. False when
// the server broke the conversation's order (ERROR 72 logged); set
// reconfigure when a configuration file came.
bool receiveFiles(Protocol& protocol, const std::string& target, bool& reconfigure) {
    // Each turn asks for one file; PULL_REP_END_ is the only successful way out. On false the
    // error is already logged, so the caller just returns FAILED.
    for (;;) {
        protocol.sendType("PULL_REP_REQ_");
        const std::string word = protocol.receiveType();
        if (word == "PULL_REP_END_") return true;
        if (word != "PULL_REP_ACK_") {
            JobLog::error(MSG_PULL_BROKEN, ParamStream::create() << "BAD PROTOCOL");
            return false;
        }
        const std::string received = protocol.receiveString();
        std::string name;
        std::string path;
        if (!DistributedFiles::checkName(received, name) || !DistributedFiles::resolve(target, name, path)) {
            // The pull has no word for a refusal: the conversation ends here.
            JobLog::error(MSG_REFUSED_NAME, ParamStream::create() << received);
            refuseBody(protocol);
            JobLog::error(MSG_PULL_BROKEN, ParamStream::create() << "BAD PROTOCOL");
            return false;
        }
        // Taken before ".tmp" is appended: a "jobs.conf" stored as "jobs.conf.tmp" still counts as
        // "conf" below and sets reconfigure.
        const std::string extension = FileUtils::extension(name);
        // A configuration file of that name beside the process is not overwritten.
        if (extension == "conf" && FileUtils::fileExists(name)) {
            name += ".tmp";
            path += ".tmp";
        }
        // One reception per file. If receiveFile throws, place() and the acknowledgement are both
        // skipped.
        DistributedFiles::Reception reception(path);
        protocol.receiveFile(reception.receivingPath());
        ProtocolLog::debug(1, "Received file \"%s\" from the server", ParamStream::create() << name);
        ProtocolLog::debug(1, "Received distfile \"" + name + "\"");
        // Placed first: once the server counts the file delivered, a crash
        // must not leave it unplaced; unacknowledged, the server sends it again.
        reception.place();
        protocol.sendType("FL_ACKNOWLEDZ");
        if (extension == "xml" || extension == "conf") reconfigure = true;
    }
}

}  // namespace

// Ends at the server's acknowledgement; no file travels over this connection.
std::uint32_t Distribution::executePollDist(void*) {
    if (jobStopFlag.load()) return 0;
    const std::string runName = started("executePollDist", &pollCounter);
    takeServerConversationLock();
    // Declared before the Protocol and so destroyed after it: the connection object is gone before
    // the lock is given up, on every return or exception.
    const MonopolyGuard guard(&serverConversationLock());
    ProtocolLog::debug(5, "%s: Asking the server for distribution files...",
                       ParamStream::create() << runName);
    Protocol protocol;
    if (!protocol.connect()) {
        JobLog::error(MSG_POLL_FAILED);
        return result(FAILED);
    }
    try {
        protocol.sendType("POL_DST_REQ__");
        protocol.expectType("POL_DST_ACK__");
    } catch (const Platform::ThreadTerminated&) {
        // Has to come before the catch-all, which would otherwise turn the thread's termination
        // into an ordinary -1.
        throw;
    } catch (ProtocolException& e) {
        // Added before traceLine so that the logged trace includes this place.
        e.addLocation(__FILE__, __LINE__);
        JobLog::error(MSG_POLL_FAILED);
        traceLine(runName, e);
        return result(FAILED);
    } catch (...) {
        JobLog::error(MSG_POLL_FAILED);
        unknownLine("executePollDist", runName, __FILE__, __LINE__);
        return result(FAILED);
    }
    ProtocolLog::debug(2, "%s: Distribution initiated.", ParamStream::create() << runName);
    return 0;
}

// The message number tells how far a pull got: 71 when connecting or the opening exchange failed,
// 72 when it broke after PULL_BEG_ACK_.
std::uint32_t Distribution::executePullDist(void*) {
    if (jobStopFlag.load()) return 0;
    const std::string runName = started("executePullDist", &pullCounter);
    takeServerConversationLock();
    const MonopolyGuard guard(&serverConversationLock());
    ProtocolLog::debug(5, "%s: Asking the server for distribution files...",
                       ParamStream::create() << runName);
    Protocol protocol;
    if (!protocol.connect()) {
        JobLog::error(MSG_PULL_FAILED);
        return result(FAILED);
    }
    try {
        protocol.sendType("PULL_BEG_REQ_");
        protocol.expectType("PULL_BEG_ACK_");
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        JobLog::error(MSG_PULL_FAILED);
        traceLine(runName, e);
        return result(FAILED);
    } catch (...) {
        JobLog::error(MSG_PULL_FAILED);
        unknownLine("executePullDist", runName, __FILE__, __LINE__);
        return result(FAILED);
    }
    ProtocolLog::debug(2, "%s: Distribution initiated.", ParamStream::create() << runName);

    // The default, kept unless the configuration names another directory. Looked up once, so all
    // files of one pull go to the same place.
    std::string target = FileOps::currentDirectory() + "Configuration/";
    ConfReader::getDirName(ProtocolHandler::getConfig(), "Vexaro.directories.conf", target);
    // Acted on only after a complete pull: a broken one returns earlier, leaving the files already
    // placed where they are.
    bool reconfigure = false;
    try {
        if (!receiveFiles(protocol, target, reconfigure)) return result(FAILED);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        JobLog::error(MSG_PULL_BROKEN, ParamStream::create() << e.codeText());
        traceLine(runName, e);
        return result(FAILED);
    } catch (FileException& e) {
        e.addLocation(__FILE__, __LINE__);
        JobLog::error(MSG_PULL_BROKEN, ParamStream::create() << e.codeText());
        traceLine(runName, e);
        return result(FAILED);
    } catch (...) {
        JobLog::error(MSG_PULL_BROKEN, ParamStream::create() << "UNKNOWN");
        unknownLine("executePullDist", runName, __FILE__, __LINE__);
        return result(FAILED);
    }
    // Still holding the lock: no other conversation starts before the job table is read again.
    if (reconfigure) CoreHooks::callConfigure(CoreHooks::RECONFIGURE_JOBS);
    return 0;
}

}  // namespace Vexaro
