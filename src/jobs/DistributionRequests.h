#pragma once

#include <string>

namespace Vexaro {

class Protocol;

// The server's distribution requests on the listener: the push conversation
// (DIST_BEG_REQ_, any number of DIST_REP_REQ_, DIST_END_REQ_) on one
// connection, and the poll and pull requests, which run their job functions
// over a connection of their own before they answer.
class DistributionRequests {
  public:
    // DIST_BEG_ACK_, then serves the requests of the conversation until
    // DIST_END_REQ_ or a protocol error ends it; false. Inside an open
    // conversation it only answers and returns true: conversations never nest.
    static bool handleDistBegin(Protocol* protocol, const std::string& type, const std::string& host);
    // DIST_REP_ACK_, a name and a body into the configuration directory, then
    // the file placed, then FL_ACKNOWLEDZ; false. A refused name is answered
    // FL_FAILED____ without reading a body, and the connection goes on (true).
    static bool handleDistReplace(Protocol* protocol, const std::string& type, const std::string& host);
    // DIST_END_ACK_; ends the conversation (false).
    static bool handleDistEnd(Protocol* protocol, const std::string& type, const std::string& host);
    // Run the poll or the pull, then CMD_POLDI_ACK / CMD_PULDI_ACK, or the
    // _NCK word when it failed; false.
    static bool handlePollDistRequest(Protocol* protocol, const std::string& type, const std::string& host);
    static bool handlePullDistRequest(Protocol* protocol, const std::string& type, const std::string& host);

    // Whether a push conversation is open on the calling thread.
    static bool inDistribution();
};

}  // namespace Vexaro
