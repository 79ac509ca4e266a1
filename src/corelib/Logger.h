#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "corelib/ImsAgent.h"
#include "corelib/ImsMessageParameter.h"
#include "corelib/ParamStream.h"

namespace VexaroCorelib {

// The most detailed level any logger sends. Levels 0 to 3 are functional
// messages, 4 and above debugging.
inline constexpr std::int32_t maximumLogLevel = 7;

// The core library's logger. It writes nothing itself: each log call becomes
// a message on the bus (general type "debug", group "functional" below level
// 4 and "debug" from 4, message type the level) with a LogMessageParameter,
// for whatever agent hooks such messages. It also hooks the bus's level
// messages (general "debug", group "level", message type the new level).
class Logger : public ImsAgent {
  public:
    class LogMessageParameter : public ImsMessageParameter {
      public:
        std::int32_t level = 0;
        std::string loggerName;
        std::int64_t time = 0;  // a DateTime count, UTC
        std::uint32_t threadId = 0;
        std::uint32_t processId = 0;
        std::string text;
        ParamStream parameters;
    };

    // Named "anonymous" at level 7, with its level hook set in table 1; a
    // logger whose hook cannot be set has none.
    Logger();
    ~Logger() override;

    // A level message sets the level when the number is 0 to maximumLogLevel
    // (any text without a number reads as 0); every level message counts as
    // handled, anything else not.
    std::uint32_t handleMessage(ImsMessage& message) override;
    std::uint32_t handleHookedMessage(std::uint64_t hookId, ImsMessage& message) override;

    // Sends whatever the levels.
    void send(std::int32_t level, std::string text, ParamStream parameters);
    // Send only when wants(level).
    void log5(std::string text, ParamStream parameters);
    void log7(std::string text, ParamStream parameters);
    void log8(std::string text);
    void log8(std::string text, ParamStream parameters);

    // Whether a call at the level is sent: the logger's level and the maximum allow it.
    bool wants(std::int32_t level) const { return level <= level_.load() && level <= maximumLogLevel; }

    std::string name() const;
    void setName(const std::string& name);
    // Takes the name when the logger still has none or "anonymous".
    void nameIfUnnamed(const std::string& name);
    std::int32_t level() const { return level_.load(); }
    // 0 when the logger has no hook.
    std::uint64_t hookId() const { return hookId_.load(); }

  private:
    void logAt(std::int32_t level, std::string text, ParamStream parameters);

    mutable std::mutex nameLock_;
    std::string name_ = "anonymous";
    std::atomic<std::int32_t> level_{7};
    std::atomic<std::uint64_t> hookId_{0};
};

}  // namespace VexaroCorelib
