#pragma once

#include <exception>
#include <string>

#include "common/StartReason.h"

namespace Vexaro {

// A start that ends before the Core runs says why, in one line, where an
// operator looks first: on standard error and in the system log.
class StartFailure {
  public:
    // The reason: the one the start named where it failed (a registry store,
    // key or value it could not read, a directory it cannot use), else what
    // the start leaves to find (who holds the instance lock, main.conf).
    static StartReason describe(std::exception_ptr error);
    // "Vexaro Client cannot start: <reason>" on standard error and, as an
    // error, in the system log.
    static void report(const StartReason& reason);
    // "; see <log directory>VexaroDebug.log", a piece of the reasons that
    // leave the rest to the log.
    static std::string seeLog();
};

}  // namespace Vexaro
