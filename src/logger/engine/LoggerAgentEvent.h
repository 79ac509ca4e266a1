#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/Monopoly.h"
#include "logger/engine/LoggerAgent.h"

namespace Vexaro {

// The agent of the target "system:": reports each line as an entry of the
// system log (Platform::SyslogSender). The engine hands it the short printed
// line, whose first character is the severity digit ("9" for a debug record):
// "0" is reported as information, "1" as a warning, "9" not at all, anything
// else as an error; the entry's text is the line without that digit.
//
// Each report is made under the machine-wide mutex "EventLog", tried once:
// while another thread or program holds it, the report is dropped rather
// than delayed. A mutex whose lock file cannot be opened is no holder's: the
// report is made without it. The daemon's socket is process-wide, connected
// by the first report of any event-log agent and kept.
class LoggerAgentEvent : public LoggerAgent {
  public:
    static constexpr const char* MUTEX_NAME = "EventLog";

    LoggerAgentEvent();
    ~LoggerAgentEvent() override;

    // "system:"
    std::string uri() override;
    // True when the entry reached the system log; false for a debug line, while
    // "EventLog" is held elsewhere, or when the daemon cannot be reached.
    bool write(const std::string& line) override;

  private:
    // Null when it cannot be made.
    std::unique_ptr<Monopoly> mutex;
    // A named lock object is used by one thread at a time.
    std::mutex writing_;
};

}  // namespace Vexaro
