#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/SmartPointer.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/ParamStream.h"

namespace Vexaro {

// A module's logging handle. DEBUG records carry free text and a level from 1
// (most important) to 5; LOG records a message number, a severity and
// parameters. The process-wide thresholds are tested before anything is
// built, so a suppressed call costs one relaxed atomic load.
class LoggerUnit {
  public:
    static constexpr int NOTICE = 0;
    static constexpr int WARNING = 1;
    static constexpr int ERROR = 2;
    static constexpr int CRITICAL = 3;
    static constexpr int FATAL = 4;

    // Does not own the centre. A unit whose centre is gone (or that was made
    // with an empty handle) answers false to every call that passes the
    // thresholds and true to every call they filter out.
    LoggerUnit(SmartPointer<LoggerCentre> centre, int module);
    virtual ~LoggerUnit();
    LoggerUnit(const LoggerUnit&) = delete;
    LoggerUnit& operator=(const LoggerUnit&) = delete;

    // A null text counts as an empty one. The centre's exceptions pass through.
    bool debug(int level, const char* text) {
        if (level > maxDebugLevel_.load(std::memory_order_relaxed)) return true;
        return sendDebug(level, text == nullptr ? std::string_view() : std::string_view(text));
    }
    bool debug(int level, const std::string& text) {
        if (level > maxDebugLevel_.load(std::memory_order_relaxed)) return true;
        return sendDebug(level, text);
    }
    // "%s" takes a text parameter, "%i" a number; nothing is formatted when
    // the level does not pass.
    bool debug(int level, const char* format, ParamStream params);

    // Numbered messages; whatever the record pipeline throws ends as false.
    bool notice(int messageId) { return message(NOTICE, messageId, nullptr); }
    bool warning(int messageId) { return message(WARNING, messageId, nullptr); }
    bool error(int messageId) { return message(ERROR, messageId, nullptr); }
    bool critical(int messageId) { return message(CRITICAL, messageId, nullptr); }
    bool fatal(int messageId) { return message(FATAL, messageId, nullptr); }
    bool notice(int messageId, ParamStream params) { return message(NOTICE, messageId, &params); }
    bool warning(int messageId, ParamStream params) { return message(WARNING, messageId, &params); }
    bool error(int messageId, ParamStream params) { return message(ERROR, messageId, &params); }
    bool critical(int messageId, ParamStream params) { return message(CRITICAL, messageId, &params); }
    bool fatal(int messageId, ParamStream params) { return message(FATAL, messageId, &params); }

    // Minimum severity of LOG records, 0 (NOTICE) to 5 (none); other values
    // are ignored.
    static void setGlobalSeverity(int severity);
    // Maximum level of DEBUG records, 0 to 5; other values are ignored.
    static void setGlobalDebugLevel(int level);
    // 1 local time, 2 UTC ("zulu"), 0 anything else; stored as given.
    static void setTimeMode(int mode);
    static int getGlobalDebugLevel() { return maxDebugLevel_.load(std::memory_order_relaxed); }

    int module() const { return module_; }

  protected:
    // The common body of the message calls, after the threshold.
    bool log(int severity, int messageId, const std::string& params);

  private:
    bool message(int severity, int messageId, const ParamStream* params) {
        if (minSeverity_.load(std::memory_order_relaxed) > severity) return true;
        if (params != nullptr) return log(severity, messageId, params->text());
        return log(severity, messageId, std::string());
    }
    bool sendDebug(int level, std::string_view text);
    void fill(LogRecord& record) const;

    // Written while the logger is configured, read by every logging thread.
    static inline std::atomic<int> minSeverity_{0};
    static inline std::atomic<int> maxDebugLevel_{5};
    static inline std::atomic<int> timeMode_{1};

    const int module_;
    // Empty for a unit made without a centre.
    std::shared_ptr<LoggerCentre::Link> centre_;
};

}  // namespace Vexaro
