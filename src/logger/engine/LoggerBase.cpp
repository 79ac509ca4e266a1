#include "logger/engine/LoggerBase.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "common/FileUtils.h"
#include "common/StringOps.h"
#include "common/SystemInfo.h"
#include "common/TimeSpan.h"
#include "common/TimeSpanParts.h"
#include "config/ConfReader.h"
#include "logger/engine/ChannelT.h"
#include "logger/engine/LoggerAgentFactory.h"
#include "logger/engine/LoggerAgentFile.h"
#include "logger/engine/MessageArchive.h"
#include "logger/engine/StartupTexts.h"
#include "logger/handle/MessageLoadResult.h"
#include "platform/RuntimeTree.h"
#include "platform/ThreadTerminated.h"

namespace Vexaro {

namespace {

constexpr int LOGGER_MODULE = 2;
constexpr int CONFIGURATION_MODULE = 1;
constexpr int MSG_BAD_SEVERITY = 4;
constexpr int MSG_VALUE_NOT_WRITTEN = 27;
constexpr int MSG_LOCK_NOT_OPENED = 28;
// Enough for every complaint about one configuration file, without letting a
// broken one fill the memory before the channels exist.
constexpr std::size_t MAX_HELD_RECORDS = 256;
constexpr const char* FILE_SCHEME = "file:///";
constexpr std::size_t FILE_SCHEME_LENGTH = 8;
constexpr const char* SYSTEM_TARGET = "system:";

// A text from outside as a parameter of a report: a 0x1A inside would be
// read as the end of the parameter, so it shows as a blank.
std::string asParameter(std::string text) {
    for (char& c : text) {
        if (c == ParamStream::SEPARATOR) c = ' ';
    }
    return text;
}

// The words a severity key takes, as they must be written.
std::string acceptedSeverities() {
    std::string words;
    for (int severity = LoggerUnit::NOTICE; severity <= LoggerUnit::FATAL; ++severity) {
        words += LogCommons::severityName(severity) + ", ";
    }
    return words + "NONE, NOTHING";
}

// The text part of a record's printed line.
std::string printedText(const LogRecord& record, bool found) {
    if (record.kind != LogRecord::KIND_LOG || found) return record.text;
    std::string text = "(Message not found.)";
    if (!record.text.empty()) text += " Parameters: " + LogCommons::rawParameters(record.text);
    return text;
}

}  // namespace

// Holds the engine's recursive lock for a scope, also while an exception
// leaves it.
class LoggerBase::Hold {
  public:
    explicit Hold(Monopoly& lock) : lock_(lock) { lock_.enforce(); }
    ~Hold() { lock_.relax(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    Monopoly& lock_;
};

LoggerBase::LoggerBase() : archive_(std::make_unique<MessageArchive>()), standIn_(true) {}

LoggerBase::LoggerBase(SmartPointer<ConfReader> config, SmartPointer<LoggerCentre> centre)
    : config_(config),
      logger_(SmartPointer<LoggerUnit>::make(centre, LOGGER_MODULE)),
      archive_(std::make_unique<MessageArchive>()) {
    const std::string logDir = logDirectory();

    int startupSeverity = LoggerUnit::ERROR;
    std::string level;
    if (SystemInfo::getString("StartupLogLevel", level) == 0) {
        startupSeverity = LogCommons::severityFromName(level);
    }
    int startupDebugLevel = 5;
    unsigned long dword = 0;
    if (SystemInfo::getDword("StartupDebugLevel", dword) == 0) {
        startupDebugLevel = static_cast<std::int32_t>(static_cast<std::uint32_t>(dword));
    }
    std::string debugTarget = "file:///VexaroDebug.log";
    std::string configured;
    if (SystemInfo::getString("DefaultDebugTarget", configured) == 0) debugTarget = configured;

    channels_.push_back(makeChannel("default", startupSeverity, 0, SYSTEM_TARGET, 0));
    channels_.push_back(makeChannel("debug", LoggerUnit::NOTICE, startupDebugLevel,
                                    withLogDirectory(debugTarget, logDir), 40));

    // The transport is not connected yet: this goes nowhere, and must not fail the engine.
    try {
        report(1, "LoggerBase: Created.");
    } catch (const Platform::ThreadTerminated&) {
        throw;
    } catch (...) {
    }
}

LoggerBase::~LoggerBase() {
    Hold hold(lock_);
    // Agents held only here go now and close their files.
    for (SmartPointer<ChannelT>& channel : channels_) channel->target.reset();
    channels_.clear();
}

std::string LoggerBase::logDirectory() {
    std::string dir;
    // An empty value is as unknown as a missing one: it would put the log
    // under the working directory, "/" under the service manager.
    if (SystemInfo::getString("InstallDir", dir) == 0 && !dir.empty()) {
        FileUtils::addTrailingSeparator(dir);
        dir += "Log/";
        return dir;
    }
    const Platform::RuntimeTree::Place place =
        Platform::RuntimeTree::folder(Platform::RuntimeTree::Folder::Log, Platform::RuntimeTree::USE);
    if (place.usable()) {
        std::string runtimeLog = place.path;
        FileUtils::addTrailingSeparator(runtimeLog);
        return runtimeLog;
    }
    return FileUtils::currentDirectory();
}

std::string LoggerBase::withLogDirectory(const std::string& target, const std::string& logDir) {
    if (!target.starts_with(FILE_SCHEME)) return target;
    return FILE_SCHEME + logDir + target.substr(FILE_SCHEME_LENGTH);
}

SmartPointer<ChannelT> LoggerBase::makeChannel(const std::string& name, int severity, int debugLevel,
                                               const std::string& target, int bufferSize) {
    SmartPointer<ChannelT> channel = SmartPointer<ChannelT>::make();
    channel->name = name;
    channel->severity = severity;
    channel->debugLevel = debugLevel;
    channel->bufferSize = bufferSize;
    // A rejected target leaves the channel without one.
    LoggerAgentFactory::makeAgent(target, channel->target);
    return channel;
}

std::list<SmartPointer<ChannelT>> LoggerBase::getChannels() {
    Hold hold(lock_);
    return channels_;
}

void LoggerBase::report(int level, const char* format, const ParamStream& params) {
    if (!logger_.isNull()) logger_->debug(level, format, params);
}

void LoggerBase::report(int level, const char* text) {
    if (!logger_.isNull()) logger_->debug(level, text);
}

void LoggerBase::configure() {
    Hold hold(lock_);
    std::vector<ParamStream> complaints;
    applyKeys(complaints);
    // Said once the channels stand, so that the configured ones hear it too.
    warnAboutSeverities(complaints);
    if (!configured_) {
        configured_ = true;
        replayHeld();
    }
}

void LoggerBase::applyKeys(std::vector<ParamStream>& complaints) {
    // Through the handle: an empty one answers "no reader" to every getter.
    const SmartPointer<ConfReader>& reader = config_;
    const auto getString = [&reader](const std::string& path, std::string& out, bool lower) {
        return ConfReader::getString(reader, path, out, true, lower);
    };
    const auto getInteger = [&reader](const std::string& path, int& out) {
        return ConfReader::getInteger(reader, path, out);
    };

    std::string timeMode = "local";
    getString("log.time", timeMode, false);
    LoggerUnit::setTimeMode(timeMode == "local" ? 1 : timeMode == "zulu" ? 2 : 0);

    std::string severity = "NOTICE";
    getString("log.global.severity", severity, false);
    // A text that names no severity gives 6, which the setter ignores.
    const int globalSeverity = LogCommons::severityFromName(severity);
    if (globalSeverity == LogCommons::UNKNOWN_SEVERITY) {
        complaints.push_back(ParamStream::create()
                             << "log.global.severity" << asParameter(severity) << acceptedSeverities());
    }
    LoggerUnit::setGlobalSeverity(globalSeverity);

    int debugLevel = 5;
    getInteger("log.global.debug-level", debugLevel);
    LoggerUnit::setGlobalDebugLevel(debugLevel);

    std::list<std::string> names;
    if (ConfReader::getSubObjects(reader, "log.channels", names) == ConfReader::NOT_FOUND) return;
    for (const std::string& name : names) {
        SmartPointer<ChannelT> existing;
        for (const SmartPointer<ChannelT>& channel : channels_) {
            if (channel->name == name) {
                existing = channel;
                break;
            }
        }
        if (!existing.isNull()) {
            applyChannelKeys(existing, complaints);
        } else {
            SmartPointer<ChannelT> channel = makeChannel(name, 0, 0, SYSTEM_TARGET, 40);
            applyChannelKeys(channel, complaints);
            channels_.push_back(channel);
        }
    }

    // After the channels, so that the file agents just made follow them too.
    std::string scheme;
    if (getString("log.rotation.scheme", scheme, true) == 0) {
        LoggerAgentFile::setRotationScheme(0);
        std::vector<std::string> pieces;
        StringOps::split(scheme, ',', pieces, 0, false);
        for (const std::string& piece : pieces) {
            if (piece == "none") {
                LoggerAgentFile::setRotationScheme(0);
            } else if (piece == "init") {
                LoggerAgentFile::addRotationScheme(1);
            } else if (piece == "time") {
                LoggerAgentFile::addRotationScheme(2);
            } else if (piece == "size") {
                LoggerAgentFile::addRotationScheme(4);
            }
        }
    }
    TimeSpan interval(0);
    TimeSpanParts parts;
    if (ConfReader::getTimeSpan(reader, "log.rotation.time", parts) == ConfReader::OK) {
        interval = TimeSpan(parts);
    }
    LoggerAgentFile::setRotationTime(interval);
    int size = 0;
    getInteger("log.rotation.size", size);
    LoggerAgentFile::setRotationSize(size);
}

void LoggerBase::configureChannel(SmartPointer<ChannelT> channel) {
    Hold hold(lock_);
    std::vector<ParamStream> complaints;
    applyChannelKeys(channel, complaints);
    warnAboutSeverities(complaints);
}

void LoggerBase::warnAboutSeverities(const std::vector<ParamStream>& complaints) {
    if (logger_.isNull()) return;
    for (const ParamStream& params : complaints) logger_->warning(MSG_BAD_SEVERITY, params);
}

void LoggerBase::replayHeld() {
    // Each went to the channels of its time already; these are the others.
    for (Held& held : held_) offer(held.record, held.found, held.channels);
    held_.clear();
    held_.shrink_to_fit();
}

void LoggerBase::applyChannelKeys(const SmartPointer<ChannelT>& channel,
                                  std::vector<ParamStream>& complaints) {
    if (channel.isNull()) return;
    const SmartPointer<ConfReader>& reader = config_;
    const std::string path = "log.channels." + channel->name;

    const std::string severityKey = path + ".severity";
    std::string severity;
    if (ConfReader::getString(reader, severityKey, severity, true, false) == ConfReader::OK) {
        const int number = LogCommons::severityFromName(severity);
        if (number == LogCommons::UNKNOWN_SEVERITY) {
            report(1, "Configuration path \"%s\": Illegal log severity \"%s\". Using %s.",
                   ParamStream::create() << severityKey << asParameter(severity)
                                         << LogCommons::severityName(channel->severity));
            complaints.push_back(ParamStream::create()
                                 << severityKey << asParameter(severity) << acceptedSeverities());
        } else {
            channel->severity = number;
        }
    }

    const std::string levelKey = path + ".debug-level";
    int level = 0;
    if (ConfReader::getInteger(reader, levelKey, level) == ConfReader::OK) {
        if (level < 0 || level > 5) {
            report(1, "Configuration path \"%s\": Illegal debug level \"%i\". Using %i.",
                   ParamStream::create() << levelKey << level << channel->debugLevel);
        } else {
            channel->debugLevel = level;
        }
    }

    const std::string targetKey = path + ".target";
    std::string target;
    if (ConfReader::getString(reader, targetKey, target, true, false) == ConfReader::OK) {
        // Every legal target makes a new agent; the old one goes with its last holder.
        SmartPointer<LoggerAgent> agent;
        if (LoggerAgentFactory::makeAgent(withLogDirectory(target, logDirectory()), agent)) {
            channel->target = agent;
        } else {
            report(1, "Configuration path \"%s\": Illegal target \"%s\". Using \"%s\".",
                   ParamStream::create() << targetKey << asParameter(target)
                                         << LoggerAgentFactory::agentScheme(channel->target));
        }
    }

    const std::string bufferKey = path + ".buffer-size";
    int bufferSize = 0;
    if (ConfReader::getInteger(reader, bufferKey, bufferSize) == ConfReader::OK) {
        if (bufferSize < 0) {
            report(1, "Configuration path \"%s\": Illegal buffer size \"%i\". Using %i.",
                   ParamStream::create() << bufferKey << bufferSize << channel->bufferSize);
        } else {
            channel->bufferSize = bufferSize;
        }
    }
}

void LoggerBase::loadMessages() {
    Hold hold(lock_);
    report(1, "Loading log messages...");
    const std::string confKey = "Vexaro.directories.conf";
    std::string directory;
    if (ConfReader::getDirName(config_, confKey, directory) != ConfReader::OK) {
        // No configuration names the message files: the built-in texts stay
        // (a first start without main.conf reports its faults with them).
        if (!logger_.isNull()) logger_->error(1, ParamStream::create() << confKey);
        return;
    }
    // Its own reports may still use the built-in texts; afterwards the catalogue alone decides.
    struct Loaded {
        bool& flag;
        ~Loaded() { flag = true; }
    } loaded{messagesLoaded_};
    MessageLoadResult result;
    messages_.loadMessageFiles(result, directory, "all");
    if (!result.ok) {
        if (!logger_.isNull()) logger_->error(26, ParamStream::create() << result.error);
        return;
    }
    if (result.loaded.empty()) {
        report(1, "No log messages were loaded.");
    } else {
        auto count = result.counts.begin();
        for (const std::string& name : result.loaded) {
            const std::int32_t n = count == result.counts.end() ? 0 : *count++;
            report(2, "Loaded %i messages for module \"%s\".",
                   ParamStream::create() << n << asParameter(name));
        }
    }
    for (const std::string& name : result.rejected) {
        report(2, "Messages for module \"%s\" were rejected.", ParamStream::create() << asParameter(name));
    }
}

void LoggerBase::terminate() {
    Hold hold(lock_);
    config_.reset();
    report(1, "LoggerBase: Terminated.");
    logger_.reset();
}

bool LoggerBase::log(const std::string& line) {
    Hold hold(lock_);
    LogRecord record;
    if (!LogCommons::parse(line, record)) return false;
    dispatch(record);
    return true;
}

bool LoggerBase::logRecord(LogRecord& record) {
    if (standIn_) {
        std::string line;
        LogCommons::serialize(record, line);
        return log(line);
    }
    Hold hold(lock_);
    LogCommons::asCarried(record);
    dispatch(record);
    return true;
}

void LoggerBase::dispatch(LogRecord& record) {
    const bool isLog = record.kind == LogRecord::KIND_LOG;

    if (isLog) {
        const std::int32_t period = MessageArchive::periodOf(record.severity);
        if (period > 0) {
            const std::string id = LogCommons::idText(record.sourceId, record.module, record.messageId);
            const MessageArchive::Outcome outcome =
                archive_->check(id + ":" + record.text, period, DateTime());
            // The key holds the encoded parameters with their 0x1A separators:
            // handed on as they are, they would be read as further parameters.
            const std::string shownKey = id + ":" + LogCommons::rawParameters(record.text);
            switch (outcome.verdict) {
                case MessageArchive::Verdict::Suppressed:
                    report(1, "Message %s has now been ignored %i times.",
                           ParamStream::create() << shownKey << outcome.count);
                    return;
                case MessageArchive::Verdict::Released:
                    report(1, "Message %s has been ignored %i times, and will now be logged again.",
                           ParamStream::create() << shownKey << outcome.count);
                    break;
                case MessageArchive::Verdict::Archived:
                    report(1, "Message %s has been archived.", ParamStream::create() << shownKey);
                    break;
            }
        }
    }

    bool found = false;
    if (isLog) {
        std::string text;
        // Until the message files are loaded, the texts built in at build time
        // stand in, so that start-up's errors are readable.
        if (messages_.getMessage(record.module, record.messageId, text) ||
            (!messagesLoaded_ && StartupTexts::getMessage(record.module, record.messageId, text))) {
            // Parameters come from anywhere (file names, servers' words,
            // siblings): their control characters must not break the line.
            LogCommons::substituteEscaped(text, record.text);
            record.text = std::move(text);
            found = true;
        }
    }

    // Configured channels do not exist yet: what the configuration file's
    // reading reported is kept for them.
    if (isLog && !configured_ && record.module == CONFIGURATION_MODULE && held_.size() < MAX_HELD_RECORDS) {
        held_.push_back({record, found, channels_.size()});
    }
    offer(record, found, 0);
    reportAgentFailures();
}

void LoggerBase::reportAgentFailures() {
    // Taken even without a unit to say them: they must not pile up.
    for (const std::string& name : LoggerAgentFile::takeUnwrittenValues()) {
        if (!logger_.isNull()) {
            logger_->error(MSG_VALUE_NOT_WRITTEN, ParamStream::create() << name << SystemInfo::settingsKey());
        }
    }
    // Said after the record was offered, never from inside an agent; the
    // file whose lock it is drops this line too, at once.
    for (const LoggerAgentFile::UnopenableLock& lock : LoggerAgentFile::takeUnopenableLocks()) {
        if (!logger_.isNull()) {
            logger_->error(MSG_LOCK_NOT_OPENED, ParamStream::create()
                                                    << lock.lockFile << lock.cause << lock.logFile);
        }
    }
}

void LoggerBase::offer(const LogRecord& record, bool found, std::size_t firstChannel) {
    const bool isLog = record.kind == LogRecord::KIND_LOG;
    // Made once, for the first channel that wants each form.
    std::optional<std::string> stamped;
    std::optional<std::string> brief;
    std::size_t index = 0;
    for (const SmartPointer<ChannelT>& channel : channels_) {
        if (index++ < firstChannel) continue;
        if (isLog ? channel->severity > record.severity : record.debugLevel > channel->debugLevel) continue;
        if (channel->target.isNull()) {
            // The engine's own records would report themselves without end.
            if (record.module == LOGGER_MODULE) continue;
            if (!logger_.isNull()) logger_->error(3, ParamStream::create() << channel->name);
            const std::string what = isLog ? LogCommons::severityName(record.severity)
                                           : "debug-" + std::to_string(record.debugLevel);
            report(1, "Failed to log: %s%s %s %s",
                   ParamStream::create()
                       << what << record.time.toString(false, false)
                       << LogCommons::idText(record.sourceId, record.module, record.messageId)
                       << asParameter(printedText(record, found)));
            continue;
        }
        const bool shortForm = channel->target->formatFlag == LoggerAgent::FORMAT_SHORT;
        std::optional<std::string>& printed = shortForm ? brief : stamped;
        if (!printed) printed = LogCommons::formatLine(record, !shortForm, found);
        channel->target->write(*printed);
    }
}

}  // namespace Vexaro
