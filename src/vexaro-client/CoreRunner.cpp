#include "vexaro-client/CoreRunner.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

#include "common/ConfigException.h"
#include "common/CoreException.h"
#include "common/CronException.h"
#include "common/FileException.h"
#include "common/IPCException.h"
#include "common/JobException.h"
#include "common/JobInstance.h"
#include "common/JobSpecException.h"
#include "common/ProtocolException.h"
#include "common/StartReason.h"
#include "common/TimeException.h"
#include "config/ConfReader.h"
#include "network/ProtocolHandler.h"
#include "platform/Environment.h"
#include "platform/ServiceStop.h"
#include "platform/Sleep.h"
#include "platform/SocketError.h"
#include "platform/ThreadTerminated.h"
#include "vexaro-client/ControlFrame.h"
#include "vexaro-client/StartFailure.h"

namespace Vexaro {

namespace {

// Why the first Core's listener ended before it listened.
StartReason listenerFailure() {
    const std::string seeLog = StartFailure::seeLog();
    const auto failure = ProtocolHandler::bindFailure();
    if (!failure)
        return startReason("the network listener ended before it listened on the client port", seeLog);
    if (failure->error == 0) {
        return startReason("the network listener made no attempt to bind the client port ", failure->port,
                           " (", ProtocolHandler::MAX_RETRIES_KEY, " is not above 0)", seeLog);
    }
    return startReason("the network listener cannot bind the client port ", failure->port, " (",
                       Platform::SocketError::systemText(failure->error), ")", seeLog);
}

}  // namespace

CoreRunner::CoreRunner(Tick tick, Factory factory) : tick_(std::move(tick)), factory_(std::move(factory)) {
    if (!factory_) factory_ = [] { return std::make_unique<Core>(); };
}

int CoreRunner::run() {
    // main sets it before any thread starts; only a runner started elsewhere
    // (a test) may still have to.
    const auto moduleType = Platform::getEnv("VexaroModuleType");
    if (!moduleType || *moduleType != "Client") Platform::setEnv("VexaroModuleType", "Client");
    try {
        return loop();
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (const CoreException& e) {
        ControlFrame::error("Top level exception: " + e.trace());
        return fail(2);
    } catch (const TimeException& e) {
        ControlFrame::error("Top level exception: " + e.trace());
        return fail(3);
    } catch (const JobSpecException& e) {
        ControlFrame::error("Top level exception: " + e.trace());
        return fail(5);
    } catch (const JobException& e) {
        ControlFrame::error("Top level exception: " + e.trace());
        return fail(6);
    } catch (const IPCException& e) {
        ControlFrame::error("Top level exception: " + e.trace());
        return fail(7);
    } catch (const CronException& e) {
        ControlFrame::error("Top level exception: " + e.trace());
        return fail(8);
    } catch (const ConfigException& e) {
        ControlFrame::error("Top level exception: " + e.trace());
        return fail(9);
    } catch (const ProtocolException& e) {
        ControlFrame::error("Top level exception: " + e.trace());
        return fail(10);
    } catch (const FileException& e) {
        ControlFrame::error("Top level exception: " + e.trace());
        return fail(11);
    } catch (...) {
        ControlFrame::error("Vexaro Core crashed.");
        return fail(12);
    }
}

int CoreRunner::fail(int result) {
    ControlFrame::error("Operation where error occurred: " + operation_);
    StartReason reason;
    // Any Core's start, a restart's too: the process ends here, and says why.
    if (starting_ && startFailed_) {
        reason = StartFailure::describe(std::current_exception());
        if (core_) core_->closeWith(reason);
    }
    // The Core's destructor shuts it down and swallows what that throws.
    core_.reset();
    // After the shutdown, so that the reason is the last word here as well.
    if (!reason.empty()) reportStartFailure(reason);
    return result;
}

int CoreRunner::loop() {
    ControlFrame::notice("Creating Vexaro Core...");
    bool quit = false;
    for (;;) {
        // A Core that fails again at once never reaches the tick: a stop asked
        // meanwhile is seen here, or the service would restart forever.
        if (quit || Platform::ServiceStop::requested()) {
            ControlFrame::notice("Vexaro Core has been terminated.");
            return 0;
        }
        ControlFrame::notice("Now starting Vexaro Core...");
        operation_ = "create core";
        starting_ = true;
        core_ = factory_();
        if (!core_) {
            ControlFrame::error("Unable to create the core object.");
            return 2;
        }
        // A restarted Core acts on a registry stop written meanwhile.
        core_->start(firstStarted_);
        starting_ = false;
        if (!core_->started()) {
            // Stopped during its start-up: it started no job, and nothing failed.
            core_->logStopping(stopCause() + " during the start-up");
            ControlFrame::notice("Vexaro Core is down.");
            core_->shutdown();
            core_.reset();
            ControlFrame::notice("Vexaro Core has been terminated.");
            return 0;
        }
        if (!firstStarted_ && !completeFirstStart()) return 2;
        ControlFrame::notice("Vexaro Core now running.");
        int countdown = FIRST_CHECK_CYCLES;
        int result = Core::GO_ON;
        for (;;) {
            operation_ = "monitor core";
            result = core_->monitor();
            if (result == Core::RESTART) {
                ControlFrame::notice("Restarting Vexaro Core.");
                break;
            }
            if (result == Core::QUIT || Platform::ServiceStop::requested()) {
                // DIE has said it already.
                if (result != Core::QUIT) core_->logStopping(stopCause());
                ControlFrame::notice("Quitting Vexaro Core.");
                quit = true;
                break;
            }
            if (countdown == 0) {
                operation_ = "check status";
                const int alive = core_->statusCheck();
                // Cut short by the stop (or the stop came as it ended): no
                // failure, no restart, and the stop is said as every stop is.
                if (Platform::ServiceStop::requested()) {
                    core_->logStopping(stopCause());
                    quit = true;
                    break;
                }
                if (!Core::evaluateStatus(alive)) {
                    ControlFrame::error("Core status is not OK. Will attempt to restart.");
                    // The hook writes nowhere: the Core's log says it.
                    core_->logFailureRestart("the status check had no answer from " + core_->silentThreads());
                    break;
                }
                countdown = CHECK_CYCLES;
            }
            reloadWhenAsked();
            operation_ = "update";
            if (!tick_()) {
                core_->logStopping(stopCause());
                quit = true;
                break;
            }
            --countdown;
        }
        ControlFrame::notice("Vexaro Core is down.");
        // shutdown() before the delete, so that its exceptions reach the
        // handlers above.
        core_->shutdown();
        core_.reset();
        if (result == Core::RESTART) Platform::ServiceStop::sleep(RESTART_PAUSE_MS);
    }
}

bool CoreRunner::completeFirstStart() {
    // Without a client port the listener never listens, by design: nothing to wait for.
    unsigned short port = 0;
    const bool listens = ConfReader::getNetworkPort(Core::config, ProtocolHandler::CLIENT_PORT_KEY, port) ==
                             ConfReader::OK &&
                         port != 0;
    if (ready_ && listens) {
        // The port is bound within the listener's own retries; a listener that
        // ends before it has the port (a port in use) fails the start.
        while (!ProtocolHandler::hasListenerSocket()) {
            // Stopped while starting: never ready, and not a failed start.
            if (Platform::ServiceStop::requested()) {
                firstStarted_ = true;
                return true;
            }
            if (core_->listenerStatus() != JobInstance::JI_RUNNING) {
                const StartReason reason = listenerFailure();
                ControlFrame::error("The listener ended before it listened.");
                core_->closeWith(reason);
                try {
                    core_->shutdown();
                } catch (...) {
                    // The listener's reason, not the shutdown's.
                    reportStartFailure(reason);
                    throw;
                }
                core_.reset();
                reportStartFailure(reason);
                return false;
            }
            Platform::ServiceStop::sleep(LISTEN_POLL_MS);
        }
    }
    firstStarted_ = true;
    if (ready_) ready_();
    return true;
}

void CoreRunner::reportStartFailure(const StartReason& reason) {
    // Once: the shutdown after a failed start may throw as well.
    const auto report = std::move(startFailed_);
    startFailed_ = nullptr;
    if (report) report(reason);
}

std::string CoreRunner::stopCause() {
    const auto stop = Platform::ServiceStop::current();
    return stop && !stop->cause.empty() ? stop->cause : "a stop request";
}

void CoreRunner::reloadWhenAsked() {
    if (!reload_ || !reload_()) return;
    operation_ = "reload";
    core_->reloadOnSignal();
}

}  // namespace Vexaro
