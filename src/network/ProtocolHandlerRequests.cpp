// The built-in requests and the queries behind them.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/FileUtils.h"
#include "common/InventoryOps.h"
#include "common/Monopoly.h"
#include "common/StringOps.h"
#include "network/CoreHooks.h"
#include "network/ListenerStatusCheck.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolLog.h"
#include "platform/Environment.h"
#include "platform/Host.h"
#include "platform/LocalTime.h"

namespace Vexaro {

namespace {

// Answers the simple requests of a connected peer and gathers the facts those answers need. The
// handlers send an acknowledgement word through sendAnswer and then act or send a text; only the
// job start acts first, because its answer depends on the outcome. The cron table and the job
// start share one sorted list of active jobs, so a number printed by the first can be given back
// to the second. The host description is filled once and then read from shared strings.
constexpr int MSG_JOB_NUMBER_NOT_RECEIVED = 7;
constexpr int MSG_JOB_NOT_STARTED = 12;
constexpr int MSG_RESTART_REQUESTED = 21;
constexpr int MSG_ANSWER_NOT_SENT = 44;

constexpr const char* STATUS_FILE_PATTERN = "proc-guard_*.status";
// How long a status file's lock is waited for (on the monotonic clock);
// a lock file that cannot be opened is not waited for.
constexpr std::uint64_t STATUS_LOCK_WAIT_MS = 990;
// Zone names as long as this are not names.
constexpr std::size_t ZONE_NAME_LIMIT = 24;

// getCronTab writes a heading only above a section that has jobs; NO_JOBS stands alone when no
// section was written.
const char* const ACTIVE_HEADER = "--Active jobs---------------------------------------\n";
const char* const INACTIVE_HEADER = "--Inactive jobs-------------------------------------\n";
const char* const SPECIAL_HEADER = "--Special jobs--------------------------------------\n";
const char* const REMOVED_HEADER = "--Jobs not starting again---------------------------\n";
const char* const NO_JOBS = "--No jobs-------------------------------------------\n";

// Strictly less, as std::stable_sort requires: jobs that compare equal are not less either way and
// so keep their order.
bool runTimeLess(const Cron::Job& a, const Cron::Job& b) { return a->compare(*b) < 0; }

// The active jobs in the listing's numbering.
std::vector<Cron::Job> activeJobs(Cron& cron) {
    // The three flags choose active, inactive and special jobs, in that order.
    std::vector<Cron::Job> jobs = cron.listJobs(true, false, false);
    // A stable sort keeps jobs with equal run times in the order of listJobs. An unstable one
    // could number them differently in the listing and in startJob.
    std::stable_sort(jobs.begin(), jobs.end(), runTimeLess);
    return jobs;
}

// The form for active and inactive jobs, which are listed by when they run.
std::string scheduleLine(const Cron::Job& job) {
    return job->getRunTime().toString(false, true) + " " + job->getPeriod().toString() + " " +
           job->getDescription();
}

// Special and removed jobs are shown by name, without run time or period.
std::string namedLine(const Cron::Job& job) {
    return "   -" + job->getName() + " (" + job->getDescription() + ")\n";
}

// A key that getBool leaves unset reads as false, so the optional sections of the cron table stay
// hidden by default.
bool readBool(const char* key) {
    bool value = false;
    ConfReader::getBool(ProtocolHandler::getConfig(), key, value);
    return value;
}

}  // namespace

// Hands a failed send back as a value instead of throwing it, so that each handler decides: the
// ping and the text requests ignore it, while a job start and a restart throw it on. The failure
// is logged here in either case.
std::optional<ProtocolException> ProtocolHandler::sendAnswer(Protocol* protocol, const std::string& word,
                                                             const std::string& host, const char* file,
                                                             int line) {
    try {
        protocol->sendType(word);
        return std::nullopt;
    } catch (ProtocolException& e) {
        // The location is the calling handler's, passed in, since __LINE__ taken here would be the
        // same for each handler.
        e.addLocation(file, line);
        getLogger()->error(MSG_ANSWER_NOT_SENT, ParamStream::create() << word << host);
        ProtocolLog::debug(1, e.trace());
        return e;
    }
}

bool ProtocolHandler::handlePing(Protocol* protocol, const std::string&, const std::string& host) {
    sendAnswer(protocol, "PING_ACK_____", host, __FILE__, __LINE__);
    ProtocolLog::debug(3, "Was pinged by host \"%s\"", ParamStream::create() << host);
    return false;
}

std::string ProtocolHandler::versionText(const std::string& version) {
    // The result is two lines of text with no newline at the end.
    return "Vexaro Resources, version " + version + "\non a " + getArchitecture() + "-" + getOsName() +
           " computer.";
}

// The peer gets two messages, the acknowledgement word and then the text. A failed acknowledgement
// does not stop the second send, which reports its own failure by throwing.
bool ProtocolHandler::handleVersionRequest(Protocol* protocol, const std::string&, const std::string& host) {
    sendAnswer(protocol, "CMD_VRGET_ACK", host, __FILE__, __LINE__);
    const std::string version = getVersion();
    ProtocolLog::debug(3, "Sending version (%s) to host \"%s\"", ParamStream::create() << version << host);
    protocol->sendString(versionText(version));
    return false;
}

std::string ProtocolHandler::dateText() {
    const DateTime t;
    std::string zone = Platform::standardZoneName();
    // A missing name and one of 24 or more characters both become "undef"; 23 characters still
    // pass.
    if (zone.empty() || zone.size() >= ZONE_NAME_LIMIT) zone = "undef";
    const DateTime u;
    const TimeZoneInfo z = u.timeZone();
    // Integer division: a dstShift of 3600 is shown as DST=60. Outside daylight time the value is
    // 0.
    const std::int32_t dst = z.isDst(u) ? z.dstShift / 60 : 0;
    const std::string tz = Platform::getEnv("TZ").value_or("undef");
    return t.toString(false, true) + " (" + zone + ") -- DST=" + std::to_string(dst) + " TZ=" + tz +
           " epoch=" + std::to_string(t.getSeconds());
}

bool ProtocolHandler::handleDateRequest(Protocol* protocol, const std::string&, const std::string& host) {
    sendAnswer(protocol, "CMD_DAGET_ACK", host, __FILE__, __LINE__);
    const std::string text = dateText();
    ProtocolLog::debug(3, "Sending my date to host \"%s\"", ParamStream::create() << host);
    protocol->sendString(text);
    return false;
}

// The numbers in this text are the ones handleStartJobRequest takes.
bool ProtocolHandler::handleCronTabRequest(Protocol* protocol, const std::string&, const std::string& host) {
    sendAnswer(protocol, "CMD_CRGET_ACK", host, __FILE__, __LINE__);
    const std::string text = getCronTab();
    ProtocolLog::debug(3, "Sending cron tab to host \"%s\"", ParamStream::create() << host);
    protocol->sendString(text);
    return false;
}

bool ProtocolHandler::handleReconfigureRequest(Protocol* protocol, const std::string&,
                                               const std::string& host) {
    // Acknowledged before the work, so the word tells the peer that the request arrived, not that
    // the new configuration was taken up.
    sendAnswer(protocol, "CMD_HUP_D_ACK", host, __FILE__, __LINE__);
    ProtocolLog::debug(1, "Reconfiguring.");
    CoreHooks::callConfigure(CoreHooks::RECONFIGURE_LOGGER | CoreHooks::RECONFIGURE_JOBS);
    return false;
}

// The job number follows the request word as a scalar. An unknown number is answered with the NAC
// word and a started job with the ACK word; when the number does not arrive or the job cannot be
// run, the exception leaves without an answer word.
bool ProtocolHandler::handleStartJobRequest(Protocol* protocol, const std::string&, const std::string& host) {
    std::uint32_t n = 0;
    try {
        n = protocol->receiveScalar();
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        getLogger()->error(MSG_JOB_NUMBER_NOT_RECEIVED, ParamStream::create() << host);
        ProtocolLog::debug(1, e.trace());
        throw;
    }
    bool started = false;
    try {
        started = startJob(n);
    } catch (ProtocolException& e) {
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
    if (!started) {
        // The result is dropped because the invalid number is thrown whether or not the peer could
        // be told.
        sendAnswer(protocol, "CMD_ST_NR_NAC", host, __FILE__, __LINE__);
        throw ProtocolException(ProtocolException::PR_INVALID_JOB_NO, "", __FILE__, __LINE__);
    }
    // The job is already started here; a failed acknowledgement is thrown but does not stop it.
    if (auto failure = sendAnswer(protocol, "CMD_ST_NR_ACK", host, __FILE__, __LINE__)) throw *failure;
    return false;
}

bool ProtocolHandler::handleRestartRequest(Protocol* protocol, const std::string&, const std::string& host) {
    // Must come before the restart is requested, while the connection can still carry the word. If
    // it cannot be sent, the throw leaves the process running.
    if (auto failure = sendAnswer(protocol, "CMD_RST_D_ACK", host, __FILE__, __LINE__)) throw *failure;
    ProtocolLog::debug(
        1,
        "Received restart request from host \"%s\". Shutting down now, and praying that the service "
        "controller will restart me...",
        ParamStream::create() << host);
    ProtocolLog::debug(5, "I'm cool. Just gonna kill myself. No sweat... Here goes... Argh.........");
    getLogger()->notice(MSG_RESTART_REQUESTED);
    CoreHooks::callRequestRestart();
    return false;
}

// Builds the table in a fixed order: active, inactive, special, removed. The inactive and removed
// sections need their configuration flag. Two active jobs give lines starting with "0: " and "1:
// ".
std::string ProtocolHandler::getCronTab() {
    const bool showInactive = readBool(SHOW_INACTIVE_KEY);
    const bool showRemoved = readBool(SHOW_REMOVED_KEY);
    const SmartPointer<Cron> cron = getCron();
    std::string text;

    // Numbered in the order startJob counts them.
    const std::vector<Cron::Job> active = activeJobs(*cron);
    if (!active.empty()) {
        text += ACTIVE_HEADER;
        for (std::size_t i = 0; i < active.size(); ++i) {
            text += std::to_string(i) + ": " + scheduleLine(active[i]) + "\n";
        }
        text += "\n";
    }
    if (showInactive) {
        // Sorted like the active jobs but printed without numbers, because startJob counts active
        // jobs only.
        std::vector<Cron::Job> inactive = cron->listJobs(false, true, false);
        std::stable_sort(inactive.begin(), inactive.end(), runTimeLess);
        if (!inactive.empty()) {
            text += INACTIVE_HEADER;
            for (const Cron::Job& job : inactive) text += "   " + scheduleLine(job) + "\n";
            text += "\n";
        }
    }
    std::vector<Cron::Job> special = cron->listJobs(false, false, true);
    std::stable_sort(special.begin(), special.end(), runTimeLess);
    if (!special.empty()) {
        text += SPECIAL_HEADER;
        for (const Cron::Job& job : special) text += namedLine(job);
        text += "\n";
    }
    if (showRemoved) {
        // Not sorted: the removed jobs keep the order in which getRemovedJobs returns them.
        const Cron::JobList removed = cron->getRemovedJobs();
        if (!removed.empty()) {
            text += REMOVED_HEADER;
            for (const Cron::Job& job : removed) text += namedLine(job);
            text += "\n";
        }
    }
    return text.empty() ? NO_JOBS : text;
}

// Returns false for a number outside the list and throws when the job exists but does not start,
// so the caller can tell the two apart. With three active jobs 0 to 2 are valid and 3 gives false;
// with none, every number does.
bool ProtocolHandler::startJob(std::uint32_t n) {
    const SmartPointer<Cron> cron = getCron();
    const std::vector<Cron::Job> jobs = activeJobs(*cron);
    if (n >= jobs.size()) {
        ProtocolLog::debug(2, "Was requested to start job no. " + std::to_string(n) +
                                  ", but there are only " + std::to_string(jobs.size()) + " active jobs.");
        return false;
    }
    // The cron is asked by name, since the number means something only within this sorted list.
    const std::string name = jobs[n]->getName();
    ProtocolLog::debug(4, "Running job no. %i (%s), as requested.", ParamStream::create() << n << name);
    const int status = cron->runJob(name);
    if (status == Cron::JOB_STARTED) return true;
    getLogger()->error(MSG_JOB_NOT_STARTED, ParamStream::create() << name);
    ProtocolLog::debug(1, "Cron: Unable to run job %i. Job status=%i.", ParamStream::create() << n << status);
    throw ProtocolException(ProtocolException::PR_CANNOT_RUN, name, __FILE__, __LINE__);
}

void ProtocolHandler::fillHostDescription() {
    // Once per process, whatever threads ask at the same time.
    std::call_once(hostDescriptionOnce,
                   [] { InventoryOps::getSystemInfo(hostDomain, hostName, hostArchitecture, hostOsName); });
}

// The strings are filled on first use, so they must be read through these getters or after
// fillHostDescription.
std::string ProtocolHandler::getOsName() {
    fillHostDescription();
    return hostOsName;
}

std::string ProtocolHandler::getArchitecture() {
    fillHostDescription();
    return hostArchitecture;
}

// Appends to out without clearing it. False means that the table could not be read and out is
// untouched; true with nothing added means that no address qualified.
bool ProtocolHandler::getMacAddresses(std::vector<std::string>& out) {
    const auto table = Platform::Host::hardwareAddresses();
    if (!table) return false;
    for (std::string& text : macAddressTexts(*table)) out.push_back(std::move(text));
    return true;
}

std::vector<std::string> ProtocolHandler::macAddressTexts(
    const std::vector<std::vector<std::uint8_t>>& table) {
    std::vector<std::string> out;
    for (const std::vector<std::uint8_t>& address : table) {
        // Only addresses that begin with the byte 00 are taken.
        if (address.empty() || address[0] != 0x00) continue;
        std::string text;
        for (const std::uint8_t b : address) {
            // Two hex digits and the terminator need three bytes, so a byte always fits.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(b));
            // The colon goes before each pair but the first: the bytes 00 1A FF become "00:1A:FF".
            if (!text.empty()) text += ':';
            text += hex;
        }
        out.push_back(text);
    }
    return out;
}

// Joins this process's active jobs with the names found in the status files; the set drops names
// that occur in both.
std::set<std::string> ProtocolHandler::getJobNames() {
    std::set<std::string> names;
    for (const Cron::Job& job : getCron()->listJobs(true, false, false)) names.insert(job->getName());
    std::string dir;
    // Without a temp directory the answer is this process's own jobs alone.
    if (!getDirectory("temp", dir)) return names;
    for (const DirectoryEntry& entry : FileUtils::listDirectory(dir, STATUS_FILE_PATTERN)) {
        if (!entry.isFile) continue;
        // Shared with the sibling that writes the file.
        Monopoly lock(entry.name);
        // A file whose lock is not obtained in time is left out, so its names are missing from
        // this answer rather than holding up the caller.
        if (!lock.enforce(STATUS_LOCK_WAIT_MS)) continue;
        std::string text;
        // The two parts are joined as they are, so dir has to end with a separator.
        if (FileUtils::readFile(dir + entry.name, text)) {
            std::map<std::string, std::string> pairs;
            StringOps::parseKeyValues(text, '\n', '=', pairs);
            // Only the keys are names: the lines "a=1" and "b=2" add "a" and "b".
            for (const auto& pair : pairs) names.insert(pair.first);
        }
        // Reached after a failed read too, so the lock is given back either way.
        lock.relax();
    }
    return names;
}

// The check consists of constructing and destroying this object; nothing else is called on it.
void ProtocolHandler::sendStatusCheck() { ListenerStatusCheck check; }

}  // namespace Vexaro
