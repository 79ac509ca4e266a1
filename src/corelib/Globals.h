#pragma once

#include "corelib/Logger.h"
#include "corelib/TimeZone.h"

// The core library's process-wide objects, defined in Globals.cpp, which is
// linked as an object (vexaro_corelib_globals) into the executable: an
// archive member that nothing references would be dropped, and they would
// never be built. Only code linked with that object may name them.
namespace VexaroCorelib {

// Read VEXARO_TZ when it was built and holds that zone when it is set; the
// zone in effect (VEXARO_TZ or the system's) is TimeZone::loadProcessZone's.
extern TimeZone processZone;
// The loggers of the bus and of the thread lock.
extern Logger imsLogger;
extern Logger threadLockLogger;

}  // namespace VexaroCorelib
