#pragma once

#include <cstdint>
#include <string>

namespace Vexaro {

// A log target: where a channel of the log engine writes its printed lines.
// Agents are made from a channel's target text (LoggerAgentFactory::makeAgent)
// and shared as SmartPointer<LoggerAgent>.
//
// The engine calls write() under its own lock; an agent takes its own locks
// inside write() after it, never the other way round. File and system failures
// make write() answer false (the engine ignores the result); the only thing it
// throws is Platform::ThreadTerminated, for a thread asked to end while it waits.
class LoggerAgent {
  public:
    // formatFlag: which printed line the engine makes for the agent.
    static constexpr std::int32_t FORMAT_TIMESTAMPED = 0;  // severity, time, id, thread, text
    static constexpr std::int32_t FORMAT_SHORT = 1;        // severity digit, id, thread, text
    // type
    static constexpr std::int32_t TYPE_FILE = 0;
    static constexpr std::int32_t TYPE_EVENT = 2;

    virtual ~LoggerAgent() = default;
    LoggerAgent(const LoggerAgent&) = delete;
    LoggerAgent& operator=(const LoggerAgent&) = delete;

    // The target text the agent writes to: "file:///<path>" or "system:".
    virtual std::string uri() = 0;
    // Always true; kept as the hook the engine may ask.
    virtual bool ok() { return true; }
    // Writes one printed line (without its line end); true when it was written.
    virtual bool write(const std::string& line) = 0;

    // Fixed by the kind of agent: FORMAT_TIMESTAMPED or FORMAT_SHORT.
    const std::int32_t formatFlag;
    // TYPE_FILE or TYPE_EVENT.
    const std::int32_t type;

  protected:
    LoggerAgent(std::int32_t formatFlag, std::int32_t type) : formatFlag(formatFlag), type(type) {}
};

}  // namespace Vexaro
