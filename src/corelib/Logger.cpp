#include "corelib/Logger.h"

#include <exception>
#include <utility>

#include "corelib/DateTime.h"
#include "corelib/TextUtils.h"
#include "platform/ProcessId.h"
#include "platform/ThreadId.h"

namespace VexaroCorelib {

Logger::Logger() : ImsAgent("logger") {
    try {
        hookId_.store(setMessageHook(false, "debug", "level", "", 1));
    } catch (const Exception&) {
        // Without a hook the logger keeps its level.
    } catch (const std::exception&) {
        // Loggers are built during static initialisation: nothing may escape.
    }
}

Logger::~Logger() {
    // Every hook of this logger goes (the level hook by its owner, never by an
    // id that may have been given to another hook since), and handlers still
    // running on other threads end before the members go.
    leaveBus();
}

std::uint32_t Logger::handleMessage(ImsMessage& message) {
    if (message.general != "debug" || message.group != "level") return 1;
    const std::int32_t level = toInt(message.messageType);
    if (level >= 0 && level <= maximumLogLevel) level_.store(level);
    return 2;
}

std::uint32_t Logger::handleHookedMessage(std::uint64_t hookId, ImsMessage& message) {
    const std::uint64_t own = hookId_.load();
    if (own == 0 || hookId != own) return 1;
    return handleMessage(message);
}

void Logger::send(std::int32_t level, std::string text, ParamStream parameters) {
    LogMessageParameter payload;
    payload.level = level;
    payload.loggerName = name();
    payload.time = DateTime::now();
    payload.threadId = Vexaro::Platform::currentThreadId();
    payload.processId = Vexaro::Platform::currentProcessId();
    payload.text = std::move(text);
    payload.parameters = parameters;
    ImsMessage message("debug", level < 4 ? "functional" : "debug", toString(level), &payload);
    sendMessage(message);
}

void Logger::logAt(std::int32_t level, std::string text, ParamStream parameters) {
    if (wants(level)) send(level, std::move(text), std::move(parameters));
}

void Logger::log5(std::string text, ParamStream parameters) {
    logAt(5, std::move(text), std::move(parameters));
}

void Logger::log7(std::string text, ParamStream parameters) {
    logAt(7, std::move(text), std::move(parameters));
}

void Logger::log8(std::string text) { logAt(8, std::move(text), ParamStream()); }

void Logger::log8(std::string text, ParamStream parameters) {
    logAt(8, std::move(text), std::move(parameters));
}

std::string Logger::name() const {
    const std::lock_guard guard(nameLock_);
    return name_;
}

void Logger::setName(const std::string& name) {
    const std::lock_guard guard(nameLock_);
    name_ = name;
}

void Logger::nameIfUnnamed(const std::string& name) {
    const std::lock_guard guard(nameLock_);
    if (name_.empty() || name_ == "anonymous") name_ = name;
}

}  // namespace VexaroCorelib
