/*
 * Builds a LogRecord for each call that passes the process-wide thresholds and sends it, on the
 * calling thread, through the centre's shared Link. Both paths, free text and numbered message,
 * have fill stamp module, time, time mode and thread id, while the source id is added later by the
 * centre. Texts are formatted here for DEBUG records only; a LOG record carries its parameters
 * still encoded.
 */
#include "logger/handle/LoggerUnit.h"

#include "logger/handle/LogCommons.h"
#include "platform/ThreadId.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

LoggerUnit::LoggerUnit(SmartPointer<LoggerCentre> centre, int module) : module_(module) {
    if (!centre.isNull()) centre_ = centre->link();
    try {
        debug(1, "LoggerUnit: Created logger for the %s module.",
              ParamStream::create() << LogCommons::moduleName(module));
    } catch (const Platform::ThreadTerminated&) {
        // Must come before the catch-all, which would otherwise swallow the request to end this
        // thread.
        throw;
    } catch (...) {
        // A unit is made even when its first record cannot be written.
    }
}

LoggerUnit::~LoggerUnit() {
    try {
        debug(1, "LoggerUnit: Destroyed logger for the %s module.",
              ParamStream::create() << LogCommons::moduleName(module_));
    } catch (...) {
        // Also a termination request: it cannot leave a destructor, and the
        // thread stays marked, so it still ends at its next wait.
    }
    centre_.reset();
}

bool LoggerUnit::debug(int level, const char* format, ParamStream params) {
    if (level > maxDebugLevel_.load(std::memory_order_relaxed)) return true;
    std::string text = format == nullptr ? std::string() : std::string(format);
    LogCommons::substitute(text, params.text());
    return sendDebug(level, text);
}

void LoggerUnit::fill(LogRecord& record) const {
    record.module = module_;
    record.time.setNow();
    record.timeMode = timeMode_.load(std::memory_order_relaxed);
    record.threadId = Platform::currentThreadId();
}

bool LoggerUnit::sendDebug(int level, std::string_view text) {
    // Only spares building a record: the centre may still close after this test, and Link::log
    // checks again once it has counted itself in.
    if (!centre_ || centre_->closed()) return false;
    LogRecord record;
    record.kind = LogRecord::KIND_DEBUG;
    fill(record);
    record.debugLevel = level;
    record.text = text;
    return centre_->log(record);
}

bool LoggerUnit::log(int severity, int messageId, const std::string& params) {
    if (!centre_ || centre_->closed()) return false;
    LogRecord record;
    record.kind = LogRecord::KIND_LOG;
    fill(record);
    record.severity = severity;
    record.messageId = messageId;
    record.text = params;
    // Unlike in sendDebug, a failing pipeline ends here as false; only a termination request goes
    // on to the caller.
    try {
        return centre_->log(record);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
        return false;
    }
}

void LoggerUnit::setGlobalSeverity(int severity) {
    if (severity >= 0 && severity <= 5) minSeverity_.store(severity, std::memory_order_relaxed);
}

void LoggerUnit::setGlobalDebugLevel(int level) {
    if (level >= 0 && level <= 5) maxDebugLevel_.store(level, std::memory_order_relaxed);
}

void LoggerUnit::setTimeMode(int mode) { timeMode_.store(mode, std::memory_order_relaxed); }

}  // namespace Vexaro
