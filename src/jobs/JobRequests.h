#pragma once

#include "network/ClientProtocolHandler.h"

namespace Vexaro {

// The listener's requests that the job functions serve (distribution, poll,
// pull, send data), as the request table takes them.
class JobRequests {
  public:
    static ClientProtocolHandler::JobRequestHandlers handlers();
    // Hands them down to the listener; call it before the first handler
    // object is made. False once the request table is filled (a Core restart:
    // the table keeps the rows it has).
    static bool registerAll();
};

}  // namespace Vexaro
