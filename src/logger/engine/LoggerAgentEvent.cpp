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

// Releases the named mutex on every way out of a report, when it was had.
class Held {
  public:
    Held(Monopoly& m, bool held) : m_(m), held_(held) {}
    ~Held() {
        if (held_) m_.relax();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    Monopoly& m_;
    const bool held_;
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
    if (!mutex) return false;
    // Tried once. A lock file that cannot be opened (a lock folder left to
    // root) has no holder to give way to: the report goes without it, else
    // nothing would reach the system log, not even what says so.
    const Monopoly::Outcome outcome = mutex->enforceWithin(Monopoly::Wait{});
    if (outcome != Monopoly::Outcome::Held && outcome != Monopoly::Outcome::CannotOpen) return false;
    Held held(*mutex, outcome == Monopoly::Outcome::Held);
    const char first = line.empty() ? '\0' : line.front();
    if (first == '9') return false;
    Platform::SyslogSender::Severity severity = Platform::SyslogSender::Severity::Error;
    if (first == '0') severity = Platform::SyslogSender::Severity::Information;
    if (first == '1') severity = Platform::SyslogSender::Severity::Warning;
    return eventSource().send(severity, line.empty() ? line : line.substr(1)) == 0;
}

}  // namespace Vexaro
