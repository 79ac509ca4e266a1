/*
 * Gathers the handlers of the distribution, poll, pull and send-data requests into one struct and
 * passes it to ClientProtocolHandler; registerAll returns that call's answer unchanged, so its
 * caller learns of a refused table.
 */
#include "jobs/JobRequests.h"

#include "jobs/DistributionRequests.h"
#include "jobs/SendDataRequests.h"

namespace Vexaro {

ClientProtocolHandler::JobRequestHandlers JobRequests::handlers() {
    ClientProtocolHandler::JobRequestHandlers h;
    h.distBegin = DistributionRequests::handleDistBegin;
    h.distReplace = DistributionRequests::handleDistReplace;
    h.distEnd = DistributionRequests::handleDistEnd;
    h.pollDist = DistributionRequests::handlePollDistRequest;
    h.pullDist = DistributionRequests::handlePullDistRequest;
    h.sendData = SendDataRequests::handleSendDataRequest;
    return h;
}

bool JobRequests::registerAll() { return ClientProtocolHandler::setJobRequestHandlers(handlers()); }

}  // namespace Vexaro
