#include "jobs/SendFiles.h"

#include <charconv>
#include <cstddef>

#include "common/SystemInfo.h"
#include "jobs/DataType.h"
#include "jobs/JobLog.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"

namespace Vexaro {

namespace {

// A conversation that reached the server and broke off: the server and why.
constexpr int MSG_BROKEN_OFF = 98;

// Installations before this version take the checksummed form only when the
// registry asks for it.
constexpr double CHECKSUMMED_FROM = 5.4;

// The leading decimal number of a version text ("5.10 build 7" is 5.1); 0.0
// when it does not begin with one. Independent of the locale.
double versionNumber(const std::string& version) {
    std::size_t end = 0;
    while (end < version.size() && version[end] >= '0' && version[end] <= '9') ++end;
    if (end == 0) return 0.0;
    if (end < version.size() && version[end] == '.') {
        ++end;
        while (end < version.size() && version[end] >= '0' && version[end] <= '9') ++end;
    }
    double number = 0.0;
    std::from_chars(version.data(), version.data() + end, number);
    return number;
}

// Notes what a conversation did with each path it was given: a path counts as
// sent when any conversation of the run counted it so, as the file it sent last.
void record(JobRunState& state, const std::vector<std::string>& files, const Protocol::SentFiles& sent,
            const Protocol::SentIdentities& identities) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        JobRunState::Upload& upload = state.uploads[files[i]];
        if (i < sent.size() && sent[i] && i < identities.size()) {
            upload.sent = true;
            upload.identity = identities[i];
        }
    }
}

int upload(JobRunState& state, const std::vector<std::string>& files, const std::string& typeWord,
           bool deleteSent, bool checksummed, Protocol::Breakdown& breakdown) {
    Protocol::SentFiles sent;
    Protocol::SentIdentities identities;
    if (checksummed) {
        const int result = Protocol::sendFilesV2(files, typeWord, deleteSent, &sent, &identities, &breakdown);
        record(state, files, sent, identities);
        if (result != Protocol::UPLOAD_NOT_CHECKSUMMED) return result;
        // The server does not know the checksummed form: the plain one, at once.
    }
    const int result = Protocol::sendFiles(files, typeWord, deleteSent, &sent, &identities, &breakdown);
    record(state, files, sent, identities);
    return result;
}

}  // namespace

std::int32_t sendfiles(JobRunState& state, const std::string& runName, const JobStatement& statement,
                       const std::vector<JobStatement>& program) {
    ProtocolLog::debug(5, "%s: Running function sendfiles.", ParamStream::create() << runName);
    ProtocolLog::debug(5, "%s: %i file(s) of type %i to send.",
                       ParamStream::create()
                           << runName << static_cast<unsigned>(state.files.size()) << state.dataType);
    if (state.files.empty()) return 0;
    if (state.dataType < DataType::FIRST || state.dataType > DataType::LAST) {
        JobLog::error(66, ParamStream::create() << JobLog::jobName(program) << state.dataType);
        return -1;
    }
    const std::string typeWord = Protocol::checkType(DataType::typeWord(state.dataType));
    const std::string name = DataType::displayName(state.dataType);
    const bool deleteSent = !statement.arguments.empty() && statement.arguments.front() == "qdelete";
    ProtocolLog::debug(2, "%s: Sending %s data file(s) to server...",
                       ParamStream::create() << runName << name);

    std::string transferProtocol;
    SystemInfo::getString("TransferProtocol", transferProtocol);
    const bool checksummed =
        !(versionNumber(ProtocolHandler::getVersion()) < CHECKSUMMED_FROM && transferProtocol != "v2");

    const std::vector<std::string> files(state.files.begin(), state.files.end());
    Protocol::Breakdown breakdown;
    const int result = upload(state, files, typeWord, deleteSent, checksummed, breakdown);
    return reportUpload(result, runName, files.size(), name, breakdown);
}

std::int32_t reportUpload(int result, const std::string& runName, std::size_t count, const std::string& name,
                          const Protocol::Breakdown& breakdown) {
    switch (result) {
        case Protocol::UPLOAD_DONE:
            ProtocolLog::debug(2, "%s: %i %s data file(s) sent OK.",
                               ParamStream::create() << runName << static_cast<unsigned>(count) << name);
            return 0;
        case Protocol::UPLOAD_NO_FILES:
            ProtocolHandler::getLogger()->notice(47, ParamStream::create() << name);
            return 0;
        case Protocol::UPLOAD_NO_CONNECTION:
        case Protocol::UPLOAD_PROTOCOL_FAILURE:
            if (result == Protocol::UPLOAD_PROTOCOL_FAILURE &&
                breakdown.cause.kind != ProtocolException::Cause::Kind::NONE) {
                JobLog::error(MSG_BROKEN_OFF, ParamStream::create()
                                                  << breakdown.host << static_cast<int>(breakdown.port)
                                                  << breakdown.cause.text());
            }
            JobLog::error(49);
            return -1;
        default:
            JobLog::error(41);
            return -1;
    }
}

}  // namespace Vexaro
