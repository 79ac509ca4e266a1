#include "jobs/DistributionRequests.h"

#include <cstdint>
#include <optional>
#include <string>

#include "common/FileException.h"
#include "common/FileOps.h"
#include "common/ProtocolException.h"
#include "common/TimeException.h"
#include "config/ConfReader.h"
#include "jobs/Distribution.h"
#include "jobs/JobLog.h"
#include "network/ClientProtocolHandler.h"
#include "network/DistributedFiles.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr int MSG_COMMUNICATION_FAILED = 2;
constexpr int MSG_UNEXPECTED_DATA = 3;
constexpr int MSG_RECEPTION_PROTOCOL = 4;
constexpr int MSG_RECEPTION_FILE = 5;
constexpr int MSG_REFUSED_NAME = 11;
constexpr int MSG_RECEPTION_UNKNOWN = 20;

// Per connection thread: a conversation on one connection never sees another's.
thread_local bool conversationOpen = false;

// The conversation's flag for the life of the outer loop, whichever way it
// ends: a thread that serves several connections one after another (tests,
// the fuzzer) starts each one closed.
class OpenConversation {
  public:
    OpenConversation() { conversationOpen = true; }
    ~OpenConversation() { conversationOpen = false; }
    OpenConversation(const OpenConversation&) = delete;
    OpenConversation& operator=(const OpenConversation&) = delete;
};

// A first answer whose failure is logged and gone on from.
void answerAndGoOn(Protocol* protocol, const char* word, const std::string& host, const char* file,
                   int line) {
    ProtocolHandler::sendAnswer(protocol, Protocol::checkType(word), host, file, line);
}

// A first or final answer whose failure ends the connection; anything but a
// protocol failure becomes one.
void answerOrThrow(Protocol* protocol, const char* word, const std::string& host, const char* file,
                   int line) {
    try {
        ClientProtocolHandler::answerOrThrow(protocol, Protocol::checkType(word), host, file, line);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (ProtocolException&) {
        throw;
    } catch (...) {
        throw ProtocolException(ProtocolException::TM_NONE, "", file, line);
    }
}

// Where pushed files arrive: Vexaro.directories.conf, else "Configuration"
// beside the working directory; read anew for every file.
std::string configurationDirectory() {
    std::string directory = FileOps::currentDirectory() + "Configuration/";
    ConfReader::getDirName(ProtocolHandler::getConfig(), "Vexaro.directories.conf", directory);
    return directory;
}

}  // namespace

bool DistributionRequests::inDistribution() { return conversationOpen; }

bool DistributionRequests::handleDistBegin(Protocol* protocol, const std::string&, const std::string& host) {
    answerAndGoOn(protocol, "DIST_BEG_ACK_", host, __FILE__, __LINE__);
    // Served by the loop already running: a nested loop per repeated word
    // would grow the stack without bound.
    if (conversationOpen) return true;
    const OpenConversation open;
    while (conversationOpen) {
        try {
            protocol->handleMessages(host, ProtocolHandler::requestTable());
        } catch (const Platform::ThreadTerminated&) {
            throw;
        } catch (ProtocolException& e) {
            e.addLocation(__FILE__, __LINE__);
            const SmartPointer<LoggerUnit> logger = ProtocolHandler::getLogger();
            if (e.code() == ProtocolException::PR_TYPE) {
                logger->warning(MSG_UNEXPECTED_DATA, ParamStream::create() << e.message() << host);
            } else {
                logger->error(MSG_COMMUNICATION_FAILED, ParamStream::create() << host);
            }
            ProtocolLog::debug(1, e.trace());
            break;
        } catch (...) {
            ProtocolHandler::getLogger()->error(MSG_COMMUNICATION_FAILED, ParamStream::create() << host);
            ProtocolLog::debug(1, JobLog::unknownError(__FILE__, __LINE__));
            throw;
        }
    }
    return false;
}

bool DistributionRequests::handleDistEnd(Protocol* protocol, const std::string&, const std::string& host) {
    answerOrThrow(protocol, "DIST_END_ACK_", host, __FILE__, __LINE__);
    conversationOpen = false;
    return false;
}

bool DistributionRequests::handleDistReplace(Protocol* protocol, const std::string&,
                                             const std::string& host) {
    try {
        answerAndGoOn(protocol, "DIST_REP_ACK_", host, __FILE__, __LINE__);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        throw ProtocolException(ProtocolException::TM_NONE, "", __FILE__, __LINE__);
    }
    const std::string directory = configurationDirectory();
    std::string path;
    std::optional<DistributedFiles::Reception> reception;
    // The server learns of a failed reception before the conversation ends.
    const auto failed = [&] { answerAndGoOn(protocol, "FL_FAILED____", host, __FILE__, __LINE__); };
    try {
        const std::string name = protocol->receiveString();
        if (!DistributedFiles::resolve(directory, name, path)) {
            JobLog::error(MSG_REFUSED_NAME, ParamStream::create() << name);
            failed();
            return true;
        }
        // A safe write: a body cut short or unwritable leaves the file at path as it was.
        reception.emplace(path);
        protocol->receiveFile(reception->receivingPath());
        ProtocolLog::debug(1, "Received file \"%s\" from host \"%s\"", ParamStream::create() << name << host);
        ProtocolLog::debug(1, "Received distfile \"" + name + "\"");
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (ProtocolException& e) {
        failed();
        e.addLocation(__FILE__, __LINE__);
        JobLog::error(MSG_RECEPTION_PROTOCOL, ParamStream::create() << host);
        ProtocolLog::debug(1, e.trace());
        throw;
    } catch (FileException& e) {
        failed();
        e.addLocation(__FILE__, __LINE__);
        JobLog::error(MSG_RECEPTION_FILE, ParamStream::create() << host);
        ProtocolLog::debug(1, e.trace());
        throw;
    } catch (TimeException& e) {
        failed();
        e.addLocation(__FILE__, __LINE__);
        JobLog::error(MSG_RECEPTION_FILE, ParamStream::create() << host);
        ProtocolLog::debug(1, e.trace());
        throw;
    } catch (...) {
        failed();
        JobLog::error(MSG_RECEPTION_UNKNOWN, ParamStream::create() << host);
        ProtocolLog::debug(1, JobLog::unknownError(__FILE__, __LINE__));
        throw ProtocolException(ProtocolException::PR_UNKNOWN, "", __FILE__, __LINE__);
    }
    // Placed before the acknowledgement: a crash must not leave a file that
    // the server counts delivered unplaced; unacknowledged, it comes again.
    reception->place();
    answerOrThrow(protocol, "FL_ACKNOWLEDZ", host, __FILE__, __LINE__);
    // No reconfiguration follows a pushed file.
    return false;
}

bool DistributionRequests::handlePollDistRequest(Protocol* protocol, const std::string&,
                                                 const std::string& host) {
    const auto result = static_cast<std::int32_t>(Distribution::executePollDist(nullptr));
    answerOrThrow(protocol, result == -1 ? "CMD_POLDI_NCK" : "CMD_POLDI_ACK", host, __FILE__, __LINE__);
    return false;
}

bool DistributionRequests::handlePullDistRequest(Protocol* protocol, const std::string&,
                                                 const std::string& host) {
    const auto result = static_cast<std::int32_t>(Distribution::executePullDist(nullptr));
    answerOrThrow(protocol, result == -1 ? "CMD_PULDI_NCK" : "CMD_PULDI_ACK", host, __FILE__, __LINE__);
    return false;
}

}  // namespace Vexaro
