#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/ServiceDispatcher.h"

namespace Vexaro {

// The program's entry: its own installer and remover, and the service that the
// dispatcher runs in the foreground. It owns no business logic: once RUNNING is
// reported it hands the service thread to the runner and reports STOPPED when
// that returns.
class ServiceEntry {
  public:
    static constexpr const char* SERVICE_NAME = "VexaroClient";
    static constexpr const char* DISPLAY_NAME = "Vexaro Client";

    // Service states and controls, numbered as the service manager numbers them.
    enum State : std::uint32_t { STOPPED = 1, START_PENDING = 2, STOP_PENDING = 3, RUNNING = 4 };
    static constexpr std::uint32_t CONTROL_STOP = 1;
    static constexpr std::uint32_t CONTROL_INTERROGATE = 4;
    static constexpr std::uint32_t CONTROL_SHUTDOWN = 5;
    static constexpr std::uint32_t ACCEPT_STOP_AND_SHUTDOWN = 5;

    // The runner: called on the service thread once RUNNING is reported; its
    // result decides the exit code. It waits its cycles through serviceTick.
    using Runner = std::function<int(ServiceEntry&)>;

    explicit ServiceEntry(Runner runner);
    ServiceEntry(const ServiceEntry&) = delete;
    ServiceEntry& operator=(const ServiceEntry&) = delete;

    // The process entry: the process's exit code.
    int main(int argc, char** argv);

    // Acts on the first argument (null: none): the exit code, or -1 when the
    // service is to run.
    int commandLine(const char* argument);

    // False (after printing why) when it failed.
    bool installService();
    bool removeService();

    void serviceMain();
    // A stop sets the service's stop (Platform::ServiceStop), its cause the
    // signal that asked it ("SIGTERM", "SIGINT").
    void serviceCtrlHandler(std::uint32_t control);
    // One monitoring cycle's wait: sleeps 1000 ms, less when the service's
    // stop comes (whichever way); false once it has come.
    bool serviceTick();

    // The first Core has completed its start-up and listens: READY=1.
    void reportReady();
    bool ready() const { return ready_.load(); }
    // SIGHUP on the dispatcher's thread: only hands the reload on (the runner
    // takes it on the service thread); before the service is ready it is
    // logged and dropped.
    void hangUp();
    // A reload was asked; true once per request.
    bool takeReload() { return reloadRequested_.exchange(false); }

    // 0, or 1 when the runner failed or the start could not be reported.
    int exitCode() const { return serviceExitCode_.load(); }

    // The fields last reported.
    struct Status {
        std::uint32_t state = 0;
        std::uint32_t controlsAccepted = 0;
        std::uint32_t exitCode = 0;
        std::uint32_t checkPoint = 0;
        std::uint32_t waitHint = 0;
    };
    Status status() const;

    // "%s" of the format replaced by the argument, on standard error; a format
    // of 1000 characters or more prints nothing.
    static void debugPrint(const std::string& format, const std::string& argument);

  private:
    void serviceStart();
    // A start that the service manager could not be told of says why, once.
    void reportUnreachableManager();
    bool updateSCMStatus(std::uint32_t state, std::uint32_t exitCode, std::uint32_t waitHint);

    Runner runner_;
    Platform::ServiceDispatcher dispatcher_;
    mutable std::mutex statusMutex_;
    Status status_;
    std::uint32_t checkPointCounter_ = 1;
    bool stoppingReported_ = false;
    // The errno of the first report the notify socket refused; 0: none.
    int notifyError_ = 0;
    std::atomic<bool> unreachableReported_{false};
    std::atomic<int> serviceExitCode_{0};
    std::atomic<bool> ready_{false};
    std::atomic<bool> reloadRequested_{false};
};

}  // namespace Vexaro
