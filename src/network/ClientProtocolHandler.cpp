/*
 * Maps the server's request words to handlers and starts the thread that listens for connections.
 * A construction that finds the request table unfilled fills it from ROWS, joining handlers of
 * this class and of ProtocolHandler with those registered as JobRequestHandlers, so registration
 * has to come first. One instance may exist at a time, counted under countMutex, while
 * jobHandlersMutex orders registration against filling. The handlers here that answer do so
 * through answerOrThrow, which turns a reported send failure into an exception.
 */
#include "network/ClientProtocolHandler.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/ProtocolException.h"
#include "network/CoreHooks.h"
#include "network/ProtocolLog.h"

namespace Vexaro {

namespace {

// Which handler serves a row.
enum class Slot {
    StatusCheck,
    Ping,
    Date,
    CronTab,
    Reconfigure,
    // The five distribution slots, like SendData, are served by whatever was registered through
    // setJobRequestHandlers; the other slots have fixed handlers.
    DistBegin,
    DistReplace,
    DistEnd,
    PollDist,
    PullDist,
    Restart,
    Stapa,
    StartJob,
    SendData,
    Version,
    NotAvailable,
};

// Every word in ROWS has 13 characters, the shorter ones filled up with underscores: "PING_REQ"
// has 8 and gets five more.
struct Row {
    const char* word;
    Slot slot;
};

// The whole vocabulary of server requests, in registration order.
constexpr Row ROWS[] = {
    {"STATUS_CHECK_", Slot::StatusCheck},  {"PING_REQ_____", Slot::Ping},
    {"CMD_DAGET_REQ", Slot::Date},         {"CMD_CRGET_REQ", Slot::CronTab},
    {"CMD_HUP_D_REQ", Slot::Reconfigure},  {"DIST_BEG_REQ_", Slot::DistBegin},
    {"DIST_REP_REQ_", Slot::DistReplace},  {"DIST_END_REQ_", Slot::DistEnd},
    {"CMD_POLDI_REQ", Slot::PollDist},     {"CMD_PULDI_REQ", Slot::PullDist},
    {"CMD_RST_D_REQ", Slot::Restart},      {"CMD_STAPA_REQ", Slot::Stapa},
    {"CMD_ST_NR_REQ", Slot::StartJob},     {"CMD_SNDWP_REQ", Slot::SendData},
    {"CMD_SNDEA_REQ", Slot::SendData},     {"CMD_SNDWM_REQ", Slot::SendData},
    {"CMD_SNDWI_REQ", Slot::SendData},     {"CMD_SNDLP_REQ", Slot::SendData},
    {"CMD_SNDL2_REQ", Slot::SendData},     {"CMD_SNDFL_REQ", Slot::SendData},
    {"CMD_VRGET_REQ", Slot::Version},      {"CMD_SNDWS_REQ", Slot::SendData},
    {"CMD_SNDFY_REQ", Slot::SendData},     {"CMD_SNDFS_REQ", Slot::SendData},
    {"CMD_SNDRC_REQ", Slot::SendData},     {"CMD_SNDIE_REQ", Slot::SendData},
    {"CMD_SNDFR_REQ", Slot::SendData},     {"CMD_SNDST_REQ", Slot::SendData},
    {"CMD_SNDSE_REQ", Slot::NotAvailable}, {"CMD_SNDAV_REQ", Slot::NotAvailable},
    {"CMD_SNDDK_REQ", Slot::NotAvailable}, {"CMD_SNDIO_REQ", Slot::NotAvailable},
    {"CMD_SNDLB_REQ", Slot::NotAvailable}, {"CMD_SNDLF_REQ", Slot::NotAvailable},
    {"CMD_SNDOA_REQ", Slot::NotAvailable}, {"CMD_SNDOS_REQ", Slot::NotAvailable},
    {"CMD_SNDOT_REQ", Slot::NotAvailable}, {"CMD_SNDPA_REQ", Slot::NotAvailable},
    {"CMD_SNDSH_REQ", Slot::NotAvailable}, {"CMD_SNDSA_REQ", Slot::NotAvailable},
    {"CMD_SNDSC_REQ", Slot::NotAvailable}, {"CMD_SNDSS_REQ", Slot::NotAvailable},
    {"CMD_SNDVM_REQ", Slot::NotAvailable}, {"CMD_SNDQU_REQ", Slot::NotAvailable},
    {"CMD_SNDBA_REQ", Slot::NotAvailable}, {"CMD_SNDUP_REQ", Slot::NotAvailable},
    {"CMD_SNDAC_REQ", Slot::NotAvailable}, {"CMD_SNDPE_REQ", Slot::NotAvailable},
    {"CMD_SNDOP_REQ", Slot::NotAvailable}, {"CMD_SNDOE_REQ", Slot::NotAvailable},
    {"CMD_SNDPB_REQ", Slot::NotAvailable}, {"CMD_SNDGE_REQ", Slot::NotAvailable},
    {"CMD_SNDSM_REQ", Slot::NotAvailable},
};

// Job handlers come back as they were registered, so the result can be empty and the caller must
// test it before use.
RequestHandler handlerOf(Slot slot, const ClientProtocolHandler::JobRequestHandlers& jobs) {
    switch (slot) {
        case Slot::StatusCheck:
            return ClientProtocolHandler::handleStatusCheck;
        case Slot::Ping:
            return ProtocolHandler::handlePing;
        case Slot::Date:
            return ProtocolHandler::handleDateRequest;
        case Slot::CronTab:
            return ProtocolHandler::handleCronTabRequest;
        case Slot::Reconfigure:
            return ProtocolHandler::handleReconfigureRequest;
        case Slot::DistBegin:
            return jobs.distBegin;
        case Slot::DistReplace:
            return jobs.distReplace;
        case Slot::DistEnd:
            return jobs.distEnd;
        case Slot::PollDist:
            return jobs.pollDist;
        case Slot::PullDist:
            return jobs.pullDist;
        case Slot::Restart:
            return ProtocolHandler::handleRestartRequest;
        case Slot::Stapa:
            return ClientProtocolHandler::handleStapaRequest;
        case Slot::StartJob:
            return ProtocolHandler::handleStartJobRequest;
        case Slot::SendData:
            return jobs.sendData;
        case Slot::Version:
            return ProtocolHandler::handleVersionRequest;
        case Slot::NotAvailable:
            return ClientProtocolHandler::handleSendNotAvailable;
    }
    return {};
}

}  // namespace

ClientProtocolHandler::ClientProtocolHandler(SmartPointer<Cron> cron, SmartPointer<ConfReader> config,
                                             SmartPointer<LoggerUnit> execInfoLogger)
    : ProtocolHandler(std::move(cron), std::move(config), std::move(execInfoLogger)) {
    // Held to the end of the constructor, so two threads cannot both read 0 and go on. It is taken
    // before jobHandlersMutex; code that needs both must keep that order.
    std::lock_guard<std::mutex> countGuard(countMutex);
    if (instanceCount > 0) throw ProtocolException(ProtocolException::PR_MULTIPLE, "", __FILE__, __LINE__);
    ProtocolLog::debug(4, "Creating ClientProtocolHandler.");
    {
        std::lock_guard<std::mutex> guard(jobHandlersMutex);
        if (!requestTableFilled()) {
            std::vector<std::pair<std::string, RequestHandler>> rows;
            for (const Row& row : ROWS) {
                RequestHandler handler = handlerOf(row.slot, jobHandlers);
                // A slot without a handler gets no row. With no sendData registered, for example,
                // "CMD_SNDWP_REQ" is left out, while "CMD_SNDSE_REQ" still gets its row because
                // its handler is fixed.
                if (handler) rows.emplace_back(row.word, std::move(handler));
            }
            fillRequestTable(rows);
        }
    }
    // Comes last: when something above throws, this class's destructor does not run, so a count
    // raised earlier would stay at 1 and refuse every later instance.
    ++instanceCount;
}

ClientProtocolHandler::~ClientProtocolHandler() {
    {
        std::lock_guard<std::mutex> guard(countMutex);
        --instanceCount;
    }
    ProtocolLog::debugIfLogger(4, "ClientProtocolHandler: Destroyed instance.");
}

int ClientProtocolHandler::instances() {
    std::lock_guard<std::mutex> guard(countMutex);
    return instanceCount;
}

bool ClientProtocolHandler::setJobRequestHandlers(JobRequestHandlers handlers) {
    std::lock_guard<std::mutex> guard(jobHandlersMutex);
    // The constructor copies the handlers into the table only while it is unfilled, so later ones
    // would have no effect; they are refused and the stored ones stay.
    if (requestTableFilled()) return false;
    jobHandlers = std::move(handlers);
    return true;
}

SmartPointer<ThreadInstance> ClientProtocolHandler::start() {
    unsigned short port = 0;
    const int status = ConfReader::getNetworkPort(getConfig(), CLIENT_PORT_KEY, port);
    ProtocolLog::debug(4, "ClientProtocolHandler: Started.");
    auto cell = std::make_unique<ListenerCell>();
    // A failed lookup or port 0 does not stop the start: the listener is still launched, and
    // portConfigured tells it that there is no usable port.
    cell->portConfigured = status == ConfReader::OK && port != 0;
    cell->port = port;
    // The listener gets a plain pointer, so the unique_ptr keeps the cell until execute has
    // returned; if make throws, the cell is freed here.
    SmartPointer<ThreadInstance> listener =
        SmartPointer<ThreadInstance>::make(listenForConnections, cell.get());
    listener->execute();
    cell.release();  // the listener owns it now
    return listener;
}

bool ClientProtocolHandler::terminate() {
    ProtocolLog::debugIfLogger(1, "ClientProtocolHandler: Terminating...");
    const bool ended = endConnectionThreads();
    ProtocolLog::debugIfLogger(1, "ClientProtocolHandler: Terminated.");
    return ended;
}

// file and line are the calling handler's position, handed on to sendAnswer. Code after a call
// runs only when no failure was reported.
void ClientProtocolHandler::answerOrThrow(Protocol* protocol, const std::string& word,
                                          const std::string& host, const char* file, int line) {
    if (auto failure = sendAnswer(protocol, word, host, file, line)) throw *failure;
}

// Sends no answer: the request only sets the flag in CoreHooks, and protocol is not used.
bool ClientProtocolHandler::handleStatusCheck(Protocol*, const std::string&, const std::string&) {
    CoreHooks::listenerAlive = true;
    return false;
}

bool ClientProtocolHandler::handleStapaRequest(Protocol* protocol, const std::string&,
                                               const std::string& host) {
    answerOrThrow(protocol, "CMD_STAPA_NCF", host, __FILE__, __LINE__);
    return false;
}

bool ClientProtocolHandler::handleSendNotAvailable(Protocol* protocol, const std::string&,
                                                   const std::string& host) {
    // Comes before the debug line, so that line is written only when sendAnswer reported no
    // failure.
    answerOrThrow(protocol, "CMD_SNDNA_ACK", host, __FILE__, __LINE__);
    ProtocolLog::debug(4, "Responded \"Not Available\" to send request by host \"%s\"",
                       ParamStream::create() << host);
    return false;
}

}  // namespace Vexaro
