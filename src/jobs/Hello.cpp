/*
 * Greets the server and, when the connection fails, tries to learn another server name. hello
 * connects, remembers the configured name and lets exchange send the greeting that fits the
 * installed version. If connect fails, fallback runs the announcer, has the configuration read
 * again and calls hello once more with one retry less, so the two functions call each other until
 * the greeting succeeds, a step fails or the retries are used up. An error after the connection
 * stands ends the run without a fallback. The remembered name in the settings links one run to the
 * next.
 */
#include "jobs/Hello.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <exception>

#include "common/DirectoryEntry.h"
#include "common/FileUtils.h"
#include "common/InventoryOps.h"
#include "common/JobException.h"
#include "common/ProcessInstance.h"
#include "common/ProtocolException.h"
#include "common/SystemInfo.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "jobs/JobControl.h"
#include "jobs/JobLog.h"
#include "jobs/LaunchSteps.h"
#include "network/CoreHooks.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/Sleep.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr std::int32_t FAILED = -1;

constexpr const char* SERVER_NAME_KEY = "protocol.network.server-name";
constexpr const char* NOTIFICATION_KEY = "protocol.network.server-notification";
constexpr const char* BIN_KEY = "Vexaro.directories.bin";
// The remembered server: under the settings key, and a copy for the installer.
constexpr const char* REMEMBERED_VALUE = "server-name";
constexpr const char* INSTALLER_HIVE = "HKEY_CLASSES_ROOT";
constexpr const char* INSTALLER_KEY = "Vexaro_Installation";
constexpr const char* INSTALLER_VALUE = "VEXAROSERVER";

// The announcer's file under the bin directory, and its name in log texts.
constexpr const char* ANNOUNCER_FILE = "vexaro_HubAnnounce.exe";
constexpr const char* ANNOUNCER = "vexaro_hubannounce.exe";
constexpr int ANNOUNCER_POLL_MS = 100;
// The value of ProcessInstance::status() on which the wait loop keeps polling.
constexpr int PROCESS_RUNNING = 17;
// The result of ProcessInstance::exitCode() that means its output parameter may be used.
constexpr int EXIT_CODE_KNOWN = 25;

constexpr int MSG_CONFIG_MISSING = 14;
constexpr int MSG_INTERNAL = 15;
constexpr int MSG_PROCESS_FAILED = 31;
constexpr int MSG_PROGRAM_MISSING = 32;
constexpr int MSG_HELLO_FAILED = 51;
constexpr int MSG_NO_OTHER_SERVER = 55;

// Counts the greetings of this process, apart from the jobs' own counter; the first run is named
// executeHelloServer-1. Each retry draws a new number.
std::atomic<std::uint32_t> runCounter{0};

std::int32_t failed() {
    JobLog::error(MSG_HELLO_FAILED);
    return FAILED;
}

// The run name is the only parameter passed, so the format may hold just one placeholder.
void debug(int level, const char* format, const std::string& runName) {
    ProtocolLog::debug(level, format, ParamStream::create() << runName);
}

// Both copies of the remembered name. Written with an explicit hive: other
// threads read and write the settings meanwhile.
void rememberServer(const std::string& name) {
    SystemInfo::writeValueIn(INSTALLER_HIVE, INSTALLER_KEY, INSTALLER_VALUE, Platform::Registry::Type::String,
                             name, InventoryOps::isWow64());
    SystemInfo::setString(REMEMBERED_VALUE, name);
}

// Returns nothing, so a failure can reach hello only as an exception. The order of send and expect
// is the protocol itself: one request word, for the two later forms one text, then the matching
// acknowledgement.
void exchange(Protocol& protocol, const std::string& runName) {
    const std::string version = ProtocolHandler::getVersion();
    const Hello::Form form = Hello::formFor(Hello::versionNumber(version));
    switch (form) {
        case Hello::Form::Bare:
            protocol.sendType("HEL_WLD_REQ__");
            protocol.expectType("HEL_WLD_ACK__");
            return;
        case Hello::Form::Second:
            protocol.sendType("HEL_WLD2_REQ_");
            protocol.expectType("HEL_WLD2_ACK_");
            return;
        case Hello::Form::Colon:
        case Hello::Form::Json: {
            protocol.sendType(helloRequestWord());
            // Gathered once the request has gone out, as the server expects it then.
            const Hello::HostDescription description = Hello::describeHost(version);
            std::string text;
            if (form == Hello::Form::Json) {
                text = description.jsonForm();
                ProtocolLog::debug(3, "%s: Sending \"%s\" to the server.",
                                   ParamStream::create() << runName << text);
            } else {
                text = description.colonForm();
            }
            protocol.sendString(text);
            protocol.expectType("HEL_WLD3_ACK_");
            return;
        }
    }
}

// Called only after a successful exchange, so a failed greeting leaves the job in place. A job
// that is not found is no error.
void markHelloJob(const std::string& runName) {
    const SmartPointer<Cron> cron = ProtocolHandler::getCron();
    const Cron::Job job = cron->findJob(Cron::HELLO_JOB);
    if (job.isNull()) return;
    debug(1, "%s: Marking \"Hello World\" job for deletion.", runName);
    job->markForRemoval();
}

std::int32_t hello(void* argument, int retriesLeft);

// After a failed connection: asks the announcer for another server name when
// one may exist, and greets that one.
std::int32_t fallback(void* argument, int retriesLeft, const std::string& runName,
                      const std::string& configured) {
    debug(1, "%s: Failed to connect.", runName);
    std::string remembered;
    SystemInfo::getString(REMEMBERED_VALUE, remembered);
    // The name is stored only after a connection has succeeded. If it equals the configured one,
    // that server has been reached before, and the announcer is not asked for another.
    if (remembered == configured) {
        JobLog::error(MSG_HELLO_FAILED);
        ProtocolHandler::getLogger()->warning(MSG_NO_OTHER_SERVER);
        return FAILED;
    }
    const SmartPointer<ConfReader> config = ProtocolHandler::getConfig();
    // Starts as false, so the announcer runs only if the configuration turns the notification on.
    bool notify = false;
    ConfReader::getBool(config, NOTIFICATION_KEY, notify);
    if (!notify) return failed();

    ProtocolLog::debug(1, "%s: Attempting to start \"vexaro_hubannounce.exe\"...",
                       ParamStream::create() << runName);
    std::string bin;
    if (ConfReader::getDirName(config, BIN_KEY, bin) != ConfReader::OK) {
        JobLog::error(MSG_CONFIG_MISSING, ParamStream::create() << BIN_KEY);
        return failed();
    }
    // The directory value ends with its separator.
    const std::string program = bin + ANNOUNCER_FILE;
    if (!FileUtils::fileExists(program)) {
        JobLog::error(MSG_PROGRAM_MISSING, ParamStream::create() << program);
        ProtocolLog::debug(
            4, "%s: Cannot start process \"vexaro_hubannounce.exe\" because the file \"%s\" does not exist.",
            ParamStream::create() << runName << program);
        return failed();
    }

    ProcessInstance process(program.c_str(), "", false, false);
    // Used in the error texts below; an exit code that cannot be told appears there as "none"
    // instead of a misleading 0.
    const auto exitCodeText = [&process] {
        std::uint32_t code = 0;
        return process.exitCode(code) == EXIT_CODE_KNOWN ? std::to_string(code) : std::string("none");
    };
    // The end of the thread has to pass through unchanged; the catch-all below would otherwise
    // turn it into an ordinary failed greeting and the thread would go on.
    try {
        process.execute();
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (JobException& e) {
        e.addLocation(__FILE__, __LINE__);
        JobLog::error(MSG_INTERNAL, ParamStream::create() << "Process exit code = " + exitCodeText() + ". " +
                                                                 "Functions " + "439");
        ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << e.trace());
        return failed();
    } catch (...) {
        JobLog::error(MSG_INTERNAL, ParamStream::create() << "Process exit code = " + exitCodeText() + ". " +
                                                                 "Functions " + "451");
        debug(1, "%s: \"vexaro_hubannounce.exe\" failed. UNKNOWN ERROR", runName);
        return failed();
    }
    debug(1, "%s: Started process \"vexaro_hubannounce.exe\".", runName);
    // No limit of its own: the job's time-out ends a wait on a child that
    // hangs, and takes the announcer with it.
    LaunchSteps::stoppingOnTermination(process, [&process] {
        while (process.status() == PROCESS_RUNNING) Platform::sleepMillis(ANNOUNCER_POLL_MS);
    });
    std::uint32_t code = 0;
    const int known = process.exitCode(code);
    // Exit codes 0 and 13 both let the run continue to the new configuration. Other codes, or a
    // code that cannot be read, are logged and end the run; the unreadable one is logged as 0.
    if (known != EXIT_CODE_KNOWN || (code != 0 && code != 13)) {
        JobLog::error(MSG_PROCESS_FAILED, ParamStream::create()
                                              << ANNOUNCER
                                              << std::to_string(known == EXIT_CODE_KNOWN ? code : 0u));
        return failed();
    }

    debug(1, "%s: Process \"vexaro_hubannounce.exe\" ended.", runName);
    debug(1, "%s: Will now re-read configuration...", runName);
    // Has to come before the name is read: the announcer's result arrives through the
    // configuration, and the later getConfig call is meant to see the new state.
    CoreHooks::callConfigure(0);
    std::string renamed;
    if (ConfReader::getString(ProtocolHandler::getConfig(), SERVER_NAME_KEY, renamed, true, false) !=
        ConfReader::OK) {
        return failed();
    }
    // Trying the same name again would only repeat the connection that has just failed.
    if (renamed == configured) {
        debug(1, "%s: No new server name.", runName);
        return failed();
    }
    if (retriesLeft <= 0) {
        // An announcer that keeps changing names would otherwise chain retries forever.
        ProtocolLog::debug(
            1, "%s: Got a new server name \"%s\", but the name has changed %i times in a row. Giving up.",
            ParamStream::create() << runName << renamed << Hello::MAX_RETRIES);
        return failed();
    }
    ProtocolLog::debug(1, "%s: Got a new server name \"%s\". Will try that one...",
                       ParamStream::create() << runName << renamed);
    // The new name is not passed on, since hello reads it from the configuration itself. With
    // MAX_RETRIES at 3 the calls run with 3, 2, 1 and 0 left, so one run makes at most four
    // attempts to connect.
    return hello(argument, retriesLeft - 1);
}

// One attempt, with retriesLeft saying how many more may follow. The result is 0 or -1; a
// fallback's result is returned as this attempt's own.
std::int32_t hello(void* argument, int retriesLeft) {
    // Tested again on each retry, so a stop signal given while the announcer ran ends the chain
    // here with 0.
    if (jobStopFlag.load()) return 0;
    const std::string runName = makeRunName("executeHelloServer", &runCounter);
    std::string configured;
    ConfReader::getString(ProtocolHandler::getConfig(), SERVER_NAME_KEY, configured, true, false);
    debug(3, "%s: Attempting to connect to the server...", runName);
    Protocol protocol;
    if (!protocol.connect()) return fallback(argument, retriesLeft, runName, configured);

    debug(1, "%s: Connected to the server. Will remember the name of the server.", runName);
    // Done before the exchange, so a server that accepts the connection but fails the greeting is
    // remembered too.
    rememberServer(configured);
    // From here a failure is final for this run: it is logged and gives -1, without asking the
    // announcer. Only the end of the thread is passed on to the caller.
    try {
        exchange(protocol, runName);
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        JobLog::error(MSG_HELLO_FAILED);
        ProtocolLog::debug(1, "%s: %s", ParamStream::create() << runName << e.trace());
        return FAILED;
    } catch (...) {
        JobLog::error(MSG_HELLO_FAILED);
        ProtocolLog::debug(1, "%s: %s",
                           ParamStream::create() << runName << JobLog::unknownError(__FILE__, __LINE__));
        return FAILED;
    }
    debug(2, "%s: Said hello to the server.", runName);
    markHelloJob(runName);
    return 0;
}

// A plain comparison, independent of the locale and valid for negative char values, which
// std::isdigit does not accept without a cast.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Job functions return an unsigned value, so -1 leaves here as 4294967295 and the caller has to
// cast it back.
std::uint32_t Hello::executeHelloServer(void* argument) {
    return static_cast<std::uint32_t>(hello(argument, MAX_RETRIES));
}

double Hello::versionNumber(const std::string& version) {
    const char* p = version.data();
    const char* const end = p + version.size();
    while (p != end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Decimal digits only: from_chars would also take "inf" and "nan".
    if (p == end || !(isDigit(*p) || (*p == '.' && p + 1 != end && isDigit(p[1])))) return 0;
    double value = 0;
    const auto [next, error] = std::from_chars(p, end, value, std::chars_format::general);
    // A number outside the range of double counts as no number, and 0 then selects the Bare form.
    if (error != std::errc()) return 0;
    return negative ? -value : value;
}

// The tests run upwards, so each needs only its upper bound. Versions compare as decimal numbers,
// not part by part: "5.10" is 5.1 and gets Second, while exactly 5.2 gets Colon.
Hello::Form Hello::formFor(double version) {
    if (version < 5.0) return Form::Bare;
    if (version < 5.2) return Form::Second;
    if (version < 5.5) return Form::Colon;
    return Form::Json;
}

// Leaves out the address and the patches, which only the JSON form carries. With no jobs the text
// ends after the version.
std::string Hello::HostDescription::colonForm() const {
    std::string out = host + ":" + arch + ":" + os + ":" + version;
    for (const std::string& job : jobs) out += ":" + job;
    return out;
}

// Names and values go through jsonString, so quotes or control bytes in them cannot break the
// object. Empty lists are written as [].
std::string Hello::HostDescription::jsonForm() const {
    const auto array = [](const auto& names) {
        std::string out = "[";
        bool first = true;
        for (const std::string& name : names) {
            if (!first) out += ',';
            first = false;
            out += jsonString(name);
        }
        return out + "]";
    };
    return "{\"hostname\":" + jsonString(host) + ",\"ip\":" + jsonString(ip) + ",\"os\":" + jsonString(os) +
           ",\"arch\":" + jsonString(arch) + ",\"version\":" + jsonString(version) +
           ",\"jobs\":" + array(jobs) + ",\"patches\":" + array(patches) + "}";
}

// Collects everything afresh on each call. The version comes from the caller, so the text sent
// matches the version that chose the form. The domain is fetched only because getSystemInfo
// delivers it along with the rest.
Hello::HostDescription Hello::describeHost(const std::string& version) {
    HostDescription d;
    std::string domain;
    InventoryOps::getSystemInfo(domain, d.host, d.arch, d.os);
    d.version = version;
    std::vector<std::string> addresses;
    if (InventoryOps::getLocalIpAddresses(addresses) && !addresses.empty()) d.ip = addresses.front();
    d.jobs = ProtocolHandler::getJobNames();
    std::string patches;
    // Without a patches directory the list just stays empty.
    if (ProtocolHandler::getDirectory("patches", patches)) {
        for (const DirectoryEntry& entry : FileUtils::listDirectory(patches, "*")) {
            // Each subdirectory counts as one patch; plain files and the two dot entries do not.
            if (entry.isFile || entry.name == "." || entry.name == "..") continue;
            d.patches.push_back(entry.name);
        }
    }
    return d;
}

std::string Hello::jsonString(const std::string& text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up are not taken for negative numbers and escaped as
        // control bytes.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace Vexaro
