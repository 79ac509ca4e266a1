#include "vexaro-client/StartFailure.h"

#include <algorithm>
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
#include "platform/Registry.h"
#include "platform/SyslogSender.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

bool isDirectory(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

std::string logFile() { return LoggerBase::logDirectory() + "VexaroDebug.log"; }

// What the start found missing; empty when the registry and the install
// directory are in order.
StartReason installationFault() {
    const std::string store = Platform::Registry::storeDirectory();
    if (!isDirectory(store))
        return startReason("the registry store ", store, " does not exist (VEXARO_REGISTRY)");
    std::string key = SystemInfo::settingsKey();
    // Without any key the settings fall back to a shared one: name the key
    // the service's own values belong in.
    if (!SystemInfo::keyExists(key, false)) key = key.substr(0, key.rfind('\\') + 1) + SystemInfo::moduleType();
    std::replace(key.begin(), key.end(), '\\', '/');
    std::string installDir;
    if (SystemInfo::getString("InstallDir", installDir) != 0 || installDir.empty()) {
        return startReason("the registry value InstallDir under ", store, "/HKEY_LOCAL_MACHINE/", key,
                           " is missing or empty");
    }
    if (!isDirectory(installDir)) {
        return startReason("the install directory ", installDir,
                           " (registry value InstallDir) does not exist");
    }
    return {};
}

// main.conf as the builder should have left it; empty when it holds something.
StartReason configurationFault() {
    std::string confDir;
    if (SystemInfo::getString("ConfigurationDir", confDir) != 0 || confDir.empty()) {
        SystemInfo::getString("InstallDir", confDir);
        FileUtils::addTrailingSeparator(confDir);
        confDir += "Configuration/";
    }
    FileUtils::addTrailingSeparator(confDir);
    const std::string file = confDir + "main.conf";
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return startReason("the configuration file ", file, " cannot be read (", error.message(), ")");
    if (size == 0) return startReason("the configuration file ", file, " is empty");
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
        if (error) std::rethrow_exception(error);
        return startReason("the start-up failed", seeLog());
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (const CoreException& e) {
        if (e.code() == CoreException::CO_INSTANCE) return e.reason().empty() ? instanceFault() : e.reason();
        const StartReason fault = installationFault();
        if (!fault.empty()) return fault;
        // The start named the key it could not write, and why.
        if (e.code() == CoreException::CO_REGISTRY && !e.reason().empty()) return e.reason();
        switch (e.code()) {
            case CoreException::CO_INSTALLDIR:
                return startReason("the registry value InstallDir cannot be read");
            case CoreException::CO_CONFIG:
                // The start names the builder that could not run, and why.
                if (!e.reason().empty()) return e.reason().followedBy(startReason("; see ", logFile()));
                return startReason("the configuration could not be built", seeLog());
            case CoreException::CO_ERRORS:
                // Nothing configured: the start named what the reader found.
                if (!e.reason().empty()) return e.reason();
                if (const StartReason conf = configurationFault(); !conf.empty()) return conf;
                return startReason("configured directories are missing or cannot be used", seeLog());
            default:
                return startReason("the start-up failed (", e.codeText(), ")", seeLog());
        }
    } catch (const Exception& e) {
        const StartReason fault = installationFault();
        if (!fault.empty()) return fault;
        return startReason("the start-up failed (", e.codeText(), ")", seeLog());
    } catch (...) {
        const StartReason fault = installationFault();
        if (!fault.empty()) return fault;
        return startReason("the start-up failed", seeLog());
    }
}

void StartFailure::report(const StartReason& reason) {
    const std::string text = reason.line();
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
    static Platform::SyslogSender syslog;
    syslog.send(Platform::SyslogSender::Severity::Error, text);
}

}  // namespace Vexaro
