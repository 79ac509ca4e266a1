#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "network/ProtocolHandler.h"

namespace Vexaro {

// The client service's protocol handler: its constructor fills the request
// table (once per process; the table outlives every handler and Core
// restart), start runs the listener on protocol.network.client-port, and
// terminate ends the connection threads at shutdown.
//
// The requests that run job functions (distribution, poll, pull, send data)
// are answered from above this library: their handlers are handed down with
// setJobRequestHandlers before the first handler object is made. Words
// without a handler then have no row and get the unknown-word treatment.
class ClientProtocolHandler : public ProtocolHandler {
  public:
    // Handlers of the requests served by the job functions; an empty one leaves its rows out.
    struct JobRequestHandlers {
        RequestHandler distBegin;    // DIST_BEG_REQ_
        RequestHandler distReplace;  // DIST_REP_REQ_
        RequestHandler distEnd;      // DIST_END_REQ_
        RequestHandler pollDist;     // CMD_POLDI_REQ
        RequestHandler pullDist;     // CMD_PULDI_REQ
        RequestHandler sendData;     // the 14 send-data words (CMD_SNDWP_REQ ... CMD_SNDST_REQ)
    };

    // The three handles go to ProtocolHandler's constructor; a second live
    // handler is refused (ProtocolException PR_MULTIPLE).
    ClientProtocolHandler(SmartPointer<Cron> cron, SmartPointer<ConfReader> config,
                          SmartPointer<LoggerUnit> execInfoLogger);
    ~ClientProtocolHandler() override;

    // Starts the listener thread (JobException when it cannot be started).
    SmartPointer<ThreadInstance> start() override;

    // Closes the connections still waiting for their first word, asks every
    // worker to end and waits for them together (at most
    // Listener::TERMINATE_WAIT_MS in all). Call it after the listener has
    // ended. False when a worker still runs: what it uses must stay alive.
    static bool terminate();

    // Hands down the job functions' handlers. False, and nothing changes, once
    // the request table is filled: the table never changes afterwards.
    static bool setJobRequestHandlers(JobRequestHandlers handlers);

    // The answer guard of the handlers served from here and by the job
    // functions: a failed send of the first answer word is logged and thrown on.
    static void answerOrThrow(Protocol* protocol, const std::string& word, const std::string& host,
                              const char* file, int line);

    // STATUS_CHECK_: marks the listener alive, answers nothing.
    static bool handleStatusCheck(Protocol* protocol, const std::string& type, const std::string& host);
    // CMD_STAPA_REQ: CMD_STAPA_NCF.
    static bool handleStapaRequest(Protocol* protocol, const std::string& type, const std::string& host);
    // The send-data words this client has no data for: CMD_SNDNA_ACK.
    static bool handleSendNotAvailable(Protocol* protocol, const std::string& type, const std::string& host);

    // Live handler objects.
    static int instances();

  private:
    static inline std::mutex countMutex;
    static inline int instanceCount = 0;
    static inline std::mutex jobHandlersMutex;
    static inline JobRequestHandlers jobHandlers;
};

}  // namespace Vexaro
