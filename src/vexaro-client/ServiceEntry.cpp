/*
 * Handles the install, remove, help and version commands, or runs the service under a dispatcher
 * and reports its states to systemd. The dispatcher calls serviceMain(), which reports the start,
 * lets serviceStart() call the runner and reports STOPPED when it returns. A stop goes through
 * serviceCtrlHandler() to ServiceStop, which makes serviceTick() return false and so ends the
 * runner. Reports and the status they describe share statusMutex_, because the stop handler and
 * the service's own run both change them.
 */
#include "vexaro-client/ServiceEntry.h"

#include <cstdio>
#include <system_error>

#include "common/StartReason.h"
#include "platform/Environment.h"
#include "platform/ServiceNotifier.h"
#include "platform/ServiceStop.h"
#include "platform/ServiceUnit.h"
#include "platform/Sleep.h"
#include "vexaro-client/CommandLine.h"
#include "vexaro-client/StartFailure.h"

namespace Vexaro {

namespace {

// The flush shows text without a line end, such as "Stopping ...", before the next step begins.
void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// The one "%s" of a fixed format filled in.
std::string fill(const std::string& format, const std::string& argument) {
    // The argument is not searched again, so a path that itself holds "%s" is printed as it is. A
    // format without "%s" comes back unchanged and the argument is dropped.
    const std::size_t at = format.find("%s");
    if (at == std::string::npos) return format;
    return format.substr(0, at) + argument + format.substr(at + 2);
}

const char* stateWord(std::uint32_t state) {
    switch (state) {
        case ServiceEntry::STOPPED:
            return "STOPPED";
        case ServiceEntry::START_PENDING:
            return "START_PENDING";
        case ServiceEntry::STOP_PENDING:
            return "STOP_PENDING";
        case ServiceEntry::RUNNING:
            return "RUNNING";
        default:
            return "UNKNOWN";
    }
}

}  // namespace

ServiceEntry::ServiceEntry(Runner runner) : runner_(std::move(runner)) {}

int ServiceEntry::main(int argc, char** argv) {
    // A negative code means that the service is to run; 0, 1 and 2 are exit codes that end the
    // process here.
    if (const int code = commandLine(argc > 1 ? argv[1] : nullptr); code >= 0) return code;
    print(fill("%s -install         to install the service\n", DISPLAY_NAME));
    print(fill("%s -remove          to remove the service\n", DISPLAY_NAME));
    print("\nStartServiceCtrlDispatcher being called.\n");
    print("This may take several seconds.  Please wait.\n");

    // Before the first thread starts: every later thread inherits both.
    Platform::setEnv("VexaroModuleType", "Client");
    if (const int err = Platform::ServiceDispatcher::blockStopSignals()) {
        debugPrint("\n [MY_SERVICE] StartServiceCtrlDispatcher error: %s\n\n",
                   Platform::ServiceUnit::errorText(err));
        return 1;
    }
    try {
        // Registered before run(), so that the handler is in place when the dispatcher starts.
        dispatcher_.onHangUp([this] { hangUp(); });
        const int err =
            dispatcher_.run([this] { serviceMain(); }, [this] { serviceCtrlHandler(CONTROL_STOP); });
        if (err != 0) {
            debugPrint("\n [MY_SERVICE] StartServiceCtrlDispatcher error: %s\n\n",
                       Platform::ServiceUnit::errorText(err));
            return 1;
        }
    } catch (...) {
        print("\n [MY_SERVICE] StartServiceCtrlDispatcher unknown execption.\n\n");
        return 1;
    }
    return exitCode();
}

int ServiceEntry::commandLine(const char* argument) {
    switch (CommandLine::classify(argument)) {
        case CommandLine::Action::Service:
            return -1;
        case CommandLine::Action::Install:
            return installService() ? 0 : 1;
        case CommandLine::Action::Remove:
            return removeService() ? 0 : 1;
        case CommandLine::Action::Help:
            print(CommandLine::usage(DISPLAY_NAME));
            return 0;
        case CommandLine::Action::Version:
            print(CommandLine::versionLine(DISPLAY_NAME));
            return 0;
        case CommandLine::Action::Mistake:
            break;
    }
    // A mistyped word must never start the daemon.
    std::fputs(CommandLine::usage(DISPLAY_NAME).c_str(), stderr);
    std::fflush(stderr);
    // 2 tells a wrong command line from 1, a failed install or removal.
    return 2;
}

bool ServiceEntry::installService() {
    const auto path = Platform::ServiceUnit::executablePath();
    if (!path) {
        // The message box.
        std::fputs("Error: Unable to install the service\n", stderr);
        return false;
    }
    // Checked before write(), so a refused path changes no unit file.
    if (!Platform::ServiceUnit::runnablePath(*path)) {
        print(fill("CreateService failed - %s\n",
                   "systemd cannot run an executable whose path holds a quote, a backslash, a control "
                   "character, \"${\" or \"$$\", or is not UTF-8: " +
                       *path));
        return false;
    }
    if (const int err = Platform::ServiceUnit::write(Platform::ServiceUnit::text(*path, DISPLAY_NAME))) {
        print(fill("CreateService failed - %s\n", Platform::ServiceUnit::errorText(err)));
        return false;
    }
    if (Platform::ServiceUnit::managedBySystemd()) {
        // systemd must reread its unit files before enable can rely on the new text. Only the
        // result of enable decides whether the install succeeded.
        Platform::ServiceUnit::systemctl({"daemon-reload"}, false);
        const int rc = Platform::ServiceUnit::systemctl({"enable", "--quiet"});
        if (rc != 0) {
            print(fill("CreateService failed - %s\n", "systemctl enable ended with " + std::to_string(rc)));
            return false;
        }
    }
    print(fill("%s installed.\n", DISPLAY_NAME));
    return true;
}

bool ServiceEntry::removeService() {
    if (!Platform::ServiceUnit::exists()) {
        print(fill("OpenService failed - %s\n", Platform::ServiceUnit::errorText(ENOENT)));
        return false;
    }
    const bool managed = Platform::ServiceUnit::managedBySystemd();
    // is-active ends with 0 for an active unit, so an inactive one skips the stop. The second
    // query, not the result of stop, picks the message, and the removal goes on either way.
    if (managed && Platform::ServiceUnit::systemctl({"is-active", "--quiet"}) == 0) {
        print(fill("Stopping %s.", DISPLAY_NAME));
        Platform::ServiceUnit::systemctl({"stop"});
        if (Platform::ServiceUnit::systemctl({"is-active", "--quiet"}) != 0) {
            print(fill("\n%s stopped.\n", DISPLAY_NAME));
        } else {
            print(fill("\n%s failed to stop.\n", DISPLAY_NAME));
        }
    }
    // The enablement links go while the unit file still exists; the reload after the deletion lets
    // systemd drop the unit.
    if (managed) Platform::ServiceUnit::systemctl({"disable", "--quiet"});
    if (const int err = Platform::ServiceUnit::remove()) {
        print(fill("DeleteService failed - %s\n", Platform::ServiceUnit::errorText(err)));
        return false;
    }
    if (managed) Platform::ServiceUnit::systemctl({"daemon-reload"}, false);
    print(fill("%s removed.\n", DISPLAY_NAME));
    return true;
}

void ServiceEntry::debugPrint(const std::string& format, const std::string& argument) {
    // A format of 1000 characters or more prints nothing, while a long result is only cut: a
    // 20-character format with a 1100-character argument makes 1118 characters and loses the last
    // 95.
    if (format.size() >= 1000) return;
    std::string line = fill(format, argument);
    if (line.size() > 1023) line.resize(1023);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void ServiceEntry::serviceMain() {
    bool ran = false;
    // STOPPED is reported below on both paths, with the code serviceStart() left or with 1 when
    // this first report fails.
    if (updateSCMStatus(START_PENDING, 0, 3000)) {
        serviceStart();
        ran = true;
    }
    // A start that could not be reported never ran the core: not a success.
    if (!ran) {
        serviceExitCode_ = 1;
        reportUnreachableManager();
    }
    updateSCMStatus(STOPPED, static_cast<std::uint32_t>(serviceExitCode_.load()), 0);
}

void ServiceEntry::serviceStart() {
    // The first failed report ends the start, so RUNNING is not sent after a failed START_PENDING
    // and the runner is not called.
    if (!updateSCMStatus(START_PENDING, 0, 3000) || !updateSCMStatus(RUNNING, 0, 0)) {
        serviceExitCode_ = 1;
        reportUnreachableManager();
        return;
    }
    // Every nonzero runner result becomes 1, so a 7 from CoreRunner::run() does not show in the
    // exit status.
    serviceExitCode_ = runner_(*this) != 0 ? 1 : 0;
}

// Stores and sends under one lock, so reports leave in the order in which the status changed.
// False means that the enabled notifier could not send; without a notifier the result is true.
bool ServiceEntry::updateSCMStatus(std::uint32_t state, std::uint32_t exitCode, std::uint32_t waitHint) {
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_.state = state;
    status_.controlsAccepted = state == START_PENDING ? 0 : ACCEPT_STOP_AND_SHUTDOWN;
    status_.exitCode = exitCode;
    status_.waitHint = waitHint;
    // Pending states take the next checkpoint; RUNNING and STOPPED show 0 and leave the counter
    // alone.
    status_.checkPoint = state == RUNNING || state == STOPPED ? 0 : checkPointCounter_++;

    std::string report;
    switch (state) {
        case RUNNING:
            // READY=1 waits for the first Core (reportReady).
            break;
        case STOP_PENDING:
        case STOPPED:
            // STOPPING=1 goes out once: with STOP_PENDING after a stop signal, or with STOPPED
            // when the runner ends without one.
            if (!stoppingReported_) report = "STOPPING=1\n";
            stoppingReported_ = true;
            break;
        default:
            break;
    }
    if (state == START_PENDING || state == STOP_PENDING) {
        // Milliseconds become microseconds, 3000 giving 3000000. The 64-bit product matters from a
        // hint of 4294968 on, where 32 bits would overflow.
        if (waitHint > 0)
            report += "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{waitHint} * 1000) + "\n";
    }
    // RUNNING is reported before the runner is called, so the text says STARTING until
    // reportReady() has set ready_.
    if (state == RUNNING && !ready_.load()) {
        report += "STATUS=STARTING: reading the configuration and opening the client port\n";
    } else {
        report += std::string("STATUS=") + stateWord(state) + "\n";
    }
    if (state == STOPPED) report += "EXIT_STATUS=" + std::to_string(exitCode) + "\n";

    bool reported = true;
    if (Platform::ServiceNotifier::enabled()) {
        int error = 0;
        reported = Platform::ServiceNotifier::send(report, &error);
        // The first error is kept for reportUnreachableManager(); later ones do not replace it.
        if (!reported && notifyError_ == 0) notifyError_ = error;
    } else {
        debugPrint("Service state %s\n", std::string(stateWord(state)) + ", checkpoint " +
                                             std::to_string(status_.checkPoint) + ", wait hint " +
                                             std::to_string(waitHint) + " ms, exit code " +
                                             std::to_string(exitCode));
    }
    // The status of STOPPED still lists stop and shutdown as accepted, so the state has to be
    // excluded here.
    dispatcher_.acceptControls(status_.controlsAccepted != 0 && state != STOPPED);
    return reported;
}

void ServiceEntry::reportUnreachableManager() {
    int error = 0;
    {
        // The lock covers only the copy, so statusMutex_ is free while the failure is reported.
        std::lock_guard<std::mutex> lock(statusMutex_);
        error = notifyError_;
    }
    // Without a send error there is nothing to say. The exchange lets one report through, even if
    // both callers get here.
    if (error == 0 || unreachableReported_.exchange(true)) return;
    StartFailure::report(
        startReason("the service manager's notify socket ", Platform::ServiceNotifier::socketName(),
                    " (NOTIFY_SOCKET) cannot be reached (", std::generic_category().message(error), ")"));
}

void ServiceEntry::serviceCtrlHandler(std::uint32_t control) {
    switch (control) {
        case CONTROL_STOP:
        case CONTROL_SHUTDOWN: {
            // Reported before the request, because the request can end the runner at once and
            // STOPPED must come after STOP_PENDING.
            updateSCMStatus(STOP_PENDING, 0, control == CONTROL_SHUTDOWN ? 5 : 0);
            const std::string signal = dispatcher_.stopSignalName();
            Platform::ServiceStop::request(signal.empty() ? "a stop request" : signal);
            break;
        }
        default: {
            // status() has released statusMutex_ before updateSCMStatus() takes it; holding it
            // across both calls would deadlock.
            const Status current = status();
            updateSCMStatus(current.state, 0, 0);
        }
    }
}

void ServiceEntry::reportReady() {
    // The lock keeps READY=1 from overlapping a state report, and the exchange makes later calls
    // do nothing.
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (ready_.exchange(true)) return;
    if (Platform::ServiceNotifier::enabled()) {
        Platform::ServiceNotifier::send("READY=1\nSTATUS=RUNNING\n");
    } else {
        debugPrint("Service state %s\n", "READY");
    }
}

void ServiceEntry::hangUp() {
    if (!ready_.load()) {
        debugPrint("%s\n", "SIGHUP before the service was ready: dropped; send it again to reload.");
        return;
    }
    // A flag keeps no count, so several hang-ups before the runner next asks make one reload.
    reloadRequested_ = true;
}

// One wait lasts up to 1000 ms, so CoreRunner's 120 cycles put its first status check about two
// minutes after the start, and 3600 put later ones about an hour apart.
bool ServiceEntry::serviceTick() {
    // Only a stop ends the wait early, and then the cycle is not counted: the
    // runner ends at once.
    return !Platform::ServiceStop::sleep(1000) && !Platform::ServiceStop::requested();
}

// Returns a copy made under the lock, so its fields belong to one update.
ServiceEntry::Status ServiceEntry::status() const {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return status_;
}

}  // namespace Vexaro
