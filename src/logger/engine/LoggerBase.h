#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/Monopoly.h"
#include "common/SmartPointer.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"

namespace Vexaro {

class ConfReader;
class MessageArchive;
struct ChannelT;

// The log engine: every record line of the process, and every line a sibling
// program sends, enters through log(). It suppresses repeated warnings and
// errors, fills numbered messages from the catalogue and offers each record
// to its channels, whose agents write it.
//
// The logging handle reaches the engine only through its LogMessenger
// (LogMessengerDirect calls log() or logRecord()), so it links without the
// engine library. Every operation holds the engine's
// recursive lock; the engine's own reports re-enter log() on the same thread.
class LoggerBase {
  public:
    // Built with the channels "default" (ERROR and worse to the system log)
    // and "debug" (everything to VexaroDebug.log in the log directory), shaped
    // by the registry values StartupLogLevel, StartupDebugLevel and
    // DefaultDebugTarget. The engine's own unit (module 2) logs through centre.
    LoggerBase(SmartPointer<ConfReader> config, SmartPointer<LoggerCentre> centre);
    virtual ~LoggerBase();
    LoggerBase(const LoggerBase&) = delete;
    LoggerBase& operator=(const LoggerBase&) = delete;

    // Applies the log.* keys of the reader: time mode, global thresholds, the
    // channels under log.channels (existing ones by name, new ones appended;
    // illegal values are reported and ignored) and the file agents' rotation.
    void configure();
    // Applies the four keys of one channel under "log.channels.<name>".
    void configureChannel(SmartPointer<ChannelT> channel);
    // Adds the message files of <Vexaro.directories.conf>LogMessages/ to the
    // catalogue; keys already present keep their text.
    void loadMessages();
    // Lets the reader go, says so, and lets the own unit go; the engine logs
    // nothing of its own afterwards. Records are still dispatched.
    void terminate();

    // Dispatches one record line; false only when it is not a record line.
    virtual bool log(const std::string& line);
    // Dispatches a record of this process as its record line would carry it
    // (LogCommons::asCarried), without writing and reading that line; the
    // record is changed on the way. A stand-in engine (made with the
    // protected constructor) gets the record line through log(line).
    virtual bool logRecord(LogRecord& record);

    // The channels in the order records are offered to them.
    std::list<SmartPointer<ChannelT>> getChannels();

    // "<InstallDir>/Log/" from the registry, else "<runtime directory>/log/"
    // when RuntimeTree::folder finds it fit (RuntimeTree::USE), else the
    // current directory.
    static std::string logDirectory();
    // A "file:///" target gets the log directory after its prefix.
    static std::string withLogDirectory(const std::string& target, const std::string& logDir);

  protected:
    // An engine without channels, reader or unit: the base of stand-ins for
    // the engine in tests of the record transport. They see every record as
    // its line.
    LoggerBase();

  private:
    class Hold;

    SmartPointer<ChannelT> makeChannel(const std::string& name, int severity, int debugLevel,
                                       const std::string& target, int bufferSize);
    // The own unit's reports; nothing once it is gone.
    void report(int level, const char* format, const ParamStream& params);
    void report(int level, const char* text);
    // Suppression, catalogue text and the channels; the lock held.
    void dispatch(LogRecord& record);
    // The finished record to the channels from firstChannel on.
    void offer(const LogRecord& record, bool found, std::size_t firstChannel);
    // configure() and configureChannel() without their WARNINGs about
    // severity words, which are collected in complaints.
    void applyKeys(std::vector<ParamStream>& complaints);
    void applyChannelKeys(const SmartPointer<ChannelT>& channel, std::vector<ParamStream>& complaints);
    void warnAboutSeverities(const std::vector<ParamStream>& complaints);
    // What the file agents could not write to the registry, and the lock
    // files of log files they could not open, as ERRORs.
    void reportAgentFailures();
    // Hands the kept records to the channels made after them.
    void replayHeld();

    // A configuration module's LOG record from before the first configure(),
    // and the number of channels it was offered to.
    struct Held {
        LogRecord record;
        bool found;
        std::size_t channels;
    };

    std::list<SmartPointer<ChannelT>> channels_;
    SmartPointer<ConfReader> config_;
    SmartPointer<LoggerUnit> logger_;
    std::unique_ptr<MessageArchive> archive_;
    LogCommons messages_;
    // loadMessages has run: the built-in start-up texts no longer stand in.
    bool messagesLoaded_ = false;
    // configure() has run; until then held_ keeps records for its channels.
    bool configured_ = false;
    std::vector<Held> held_;
    Monopoly lock_;
    // Made with the protected constructor.
    const bool standIn_ = false;
};

}  // namespace Vexaro
