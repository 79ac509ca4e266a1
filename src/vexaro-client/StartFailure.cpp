/*
 * Turns the exception that ended a start into one line for the operator and delivers it. The
 * exception is rethrown and a reason carried by a CoreException is preferred; without one the
 * error code decides, and the instance lock or main.conf is looked at for a more exact cause.
 * Reasons that leave the details elsewhere end in a pointer to the debug log. Reporting sends the
 * finished line to standard error first and then to the system log.
 */
#include "vexaro-client/StartFailure.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/CoreException.h"
#include "common/Exception.h"
#include "common/FileUtils.h"
#include "common/StartReason.h"
#include "common/SystemInfo.h"
#include "core/Core.h"
#include "logger/engine/LoggerBase.h"
#include "platform/LockHolder.h"
#include "platform/SyslogSender.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

std::string logFile() { return LoggerBase::logDirectory() + "VexaroDebug.log"; }

// main.conf as the builder should have left it; empty when it holds something.
StartReason configurationFault() {
    std::string confDir;
    // A ConfigurationDir that cannot be read or is empty falls back to Configuration/ below
    // InstallDir.
    if (SystemInfo::getString("ConfigurationDir", confDir) != 0 || confDir.empty()) {
        SystemInfo::getString("InstallDir", confDir);
        FileUtils::addTrailingSeparator(confDir);
        confDir += "Configuration/";
    }
    FileUtils::addTrailingSeparator(confDir);
    const std::string file = confDir + "main.conf";
    std::error_code error;
    // The error_code overload returns a missing file as an error here instead of throwing out of
    // describe's handler.
    const auto size = std::filesystem::file_size(file, error);
    if (error) return startReason("the configuration file ", file, " cannot be read (", error.message(), ")");
    if (size == 0) return startReason("the configuration file ", file, " is empty");
    // An empty reason tells describe to go on to its message about the directories.
    return {};
}

// The start names any other cause (src/core/Core.cpp).
StartReason instanceFault() {
    const std::string lock = Platform::LockHolder::lockPath(Core::INSTANCE_LOCK_NAME);
    if (const auto pid = Platform::LockHolder::recorded(Core::INSTANCE_LOCK_NAME)) {
        return startReason("another instance holds the lock ", lock, " (pid ", *pid, ")");
    }
    return startReason("another instance holds the lock ", lock);
}

}  // namespace

std::string StartFailure::seeLog() { return "; see " + logFile(); }

StartReason StartFailure::describe(std::exception_ptr error) {
    try {
        // Rethrowing a null pointer is undefined, so null gets the general message.
        if (error) std::rethrow_exception(error);
        return startReason("the start-up failed", seeLog());
    } catch (const Platform::ThreadTerminated&) {
        // Passed on, since the catch-all below would otherwise turn the end of a thread into a
        // start failure.
        throw;
    } catch (const CoreException& e) {
        // The start named what it met where it met it.
        if (!e.reason().empty()) {
            // The start names the builder that could not run, and why.
            if (e.code() == CoreException::CO_CONFIG) return e.reason().followedBy(startReason("; see ", logFile()));
            return e.reason();
        }
        switch (e.code()) {
            case CoreException::CO_INSTANCE:
                return instanceFault();
            case CoreException::CO_INSTALLDIR:
                return startReason("the registry value InstallDir cannot be read");
            case CoreException::CO_CONFIG:
                return startReason("the configuration could not be built", seeLog());
            case CoreException::CO_ERRORS:
                // main.conf comes first: an unreadable or empty one is named before the
                // directories are blamed.
                if (const StartReason conf = configurationFault(); !conf.empty()) return conf;
                return startReason("configured directories are missing or cannot be used", seeLog());
            default:
                return startReason("the start-up failed (", e.codeText(), ")", seeLog());
        }
    } catch (const Exception& e) {
        return startReason("the start-up failed (", e.codeText(), ")", seeLog());
    } catch (...) {
        return startReason("the start-up failed", seeLog());
    }
}

void StartFailure::report(const StartReason& reason) {
    const std::string text = reason.line();
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
    // Made at the first report and reused by later ones.
    static Platform::SyslogSender syslog;
    syslog.send(Platform::SyslogSender::Severity::Error, text);
}

}  // namespace Vexaro
