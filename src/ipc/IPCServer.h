#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/SmartPointer.h"
#include "platform/Wakeup.h"

namespace Vexaro {

class LoggerCentre;
class LoggerUnit;
class ThreadInstance;

// Makes the program reachable under a mailslot name: a listener thread owns
// the receiving mailslot, looks into it once a second and hands every line
// addressed to the system ("Vexaro" first) to one callback as its four
// fields. One server per process: its callback and stop flags are
// process-wide.
class IPCServer {
  public:
    using Callback = void (*)(const std::string& type, const std::string& id, const std::string& message,
                              const std::string& from);

    // Makes the logger (module 6), installs the callback and starts the
    // listener. A listener that cannot start: the JobException of the start,
    // or IPCException IC_CANNOT_RECEIVE. A mailslot that cannot be made
    // (another receiver has the name, a runtime directory others could
    // tamper with) is an ERROR of the listener, which ends.
    IPCServer(const std::string& name, SmartPointer<LoggerCentre> centre, Callback callback);
    // Kills the listener politely (WM_DESTROY, ThreadInstance::KILL_GRACE_MS
    // grace, then ThreadInstance::TERMINATION_WAIT_MS), then logs.
    virtual ~IPCServer();
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Asks the listener to end (its pause between passes ends at once) and
    // waits up to STOP_WAIT_MS for it.
    void stop();
    // The listener thread's status: 17 while it runs.
    int status();

    static constexpr std::int64_t STOP_WAIT_MS = 10000;
    // ERROR: the listener's mailslot cannot be made (name, directory, cause).
    static constexpr int MSG_NO_MAILSLOT = 1;
    static constexpr std::uint32_t PASS_PAUSE_MS = 1000;

  private:
    struct ListenerArguments;
    static std::uint32_t listen(void* argument);

    SmartPointer<ThreadInstance> listener_;
    SmartPointer<LoggerUnit> logger_;
    std::string name_;
    // Shared with the listener, which may outlive the server.
    std::shared_ptr<Platform::Wakeup> passWake_;

    static std::atomic<Callback> callback_;
    static std::atomic<bool> exitRequested_;
    static std::atomic<bool> exited_;
};

}  // namespace Vexaro
