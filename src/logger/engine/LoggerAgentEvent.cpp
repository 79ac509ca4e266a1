#include "logger/engine/LoggerAgentEvent.h"

#include <new>

#include "platform/SyslogSender.h"

namespace Vexaro {

namespace {

// The process's one connection to the system log, kept until the process ends.
Platform::SyslogSender& eventSource() {
    static Platform::SyslogSender sender;
    return sender;
}

// Releases the named mutex on every way out of a report.
class Held {
  public:
    explicit Held(Monopoly& m) : m_(m) {}
    ~Held() { m_.relax(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    Monopoly& m_;
};

}  // namespace

LoggerAgentEvent::LoggerAgentEvent() : LoggerAgent(FORMAT_SHORT, TYPE_EVENT) {
    try {
        mutex = std::make_unique<Monopoly>(MUTEX_NAME);
    } catch (const std::bad_alloc&) {
        // Without the mutex every report answers false; the agent still exists.
    }
}

LoggerAgentEvent::~LoggerAgentEvent() = default;

std::string LoggerAgentEvent::uri() { return "system:"; }

bool LoggerAgentEvent::write(const std::string& line) {
    std::lock_guard lk(writing_);
    if (!mutex || !mutex->enforce()) return false;
    Held held(*mutex);
    const char first = line.empty() ? '\0' : line.front();
    if (first == '9') return false;
    Platform::SyslogSender::Severity severity = Platform::SyslogSender::Severity::Error;
    if (first == '0') severity = Platform::SyslogSender::Severity::Information;
    if (first == '1') severity = Platform::SyslogSender::Severity::Warning;
    return eventSource().send(severity, line.empty() ? line : line.substr(1)) == 0;
}

}  // namespace Vexaro
