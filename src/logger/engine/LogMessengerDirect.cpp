/*
 * Both send paths test the shared engine handle at each call, so one made before setLoggerBase
 * answers false instead of calling through an empty handle.
 */
#include "logger/engine/LogMessengerDirect.h"

namespace Vexaro {

void LogMessengerDirect::setLoggerBase(SmartPointer<LoggerBase> base) { loggerBase_ = base; }

bool LogMessengerDirect::send(const std::string& line) {
    if (loggerBase_.isNull()) return false;
    return loggerBase_->log(line);
}

}  // namespace Vexaro

namespace Vexaro {

bool LogMessengerDirect::sendRecord(LogRecord& record) {
    if (loggerBase_.isNull()) return false;
    return loggerBase_->logRecord(record);
}

}  // namespace Vexaro
