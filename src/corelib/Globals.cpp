#include "corelib/Globals.h"

#include "corelib/ModuleLoggers.h"

// Built in this order during static initialisation, before the service's
// entry point runs, and taken down in the reverse order at exit. They share
// one file because the order across files is undefined. None of their
// constructors lets an exception out: the service starts even without them.
namespace VexaroCorelib {

// The first zone of the process: it reads VEXARO_TZ.
TimeZone processZone;

// Makes the bus; its level hook is the first, id 1 in table 1.
Logger imsLogger;
namespace {
const ModuleLoggerRegistration imsLoggerSlot(ModuleLogger::Ims, imsLogger);
}

// The same globs from another agent: id 2 in table 1.
Logger threadLockLogger;
namespace {
const ModuleLoggerRegistration threadLockLoggerSlot(ModuleLogger::ThreadLock, threadLockLogger);
}

}  // namespace VexaroCorelib
