#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/FileUtils.h"
#include "common/SystemInfo.h"
#include "common/TimeSpan.h"
#include "config/ConfReader.h"
#include "logger/engine/ChannelT.h"
#include "logger/engine/LogMessengerDirect.h"
#include "logger/engine/LoggerAgent.h"
#include "logger/engine/LoggerAgentFile.h"
#include "logger/engine/LoggerBase.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "logger/handle/ParamStream.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/ThreadId.h"
#include "support/FakeSyslogDaemon.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::TestDir;

namespace {

class RecordingAgent : public LoggerAgent {
  public:
    RecordingAgent() : LoggerAgent(FORMAT_TIMESTAMPED, 9) {}
    std::string uri() override { return "test:"; }
    bool write(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        return true;
    }
    // The texts of the lines taken so far: each from its ": " after the thread id on.
    std::vector<std::string> takeTexts() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> texts;
        for (const std::string& line : lines_) {
            const auto id = line.find('(');
            const auto colon = line.find(": ", id);
            texts.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
        }
        lines_.clear();
        return texts;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A registry, an installation directory and the transport; the engine is
// made by each test, after it has set its registry values.
class LoggerSetupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.isolateEnvironment();
        SystemInfo::reset();
        LoggerUnit::setGlobalSeverity(0);
        LoggerUnit::setGlobalDebugLevel(5);
        LoggerAgentFile::setRotationScheme(0);
        LoggerAgentFile::setRotationTime(TimeSpan(0));
        direct = new LogMessengerDirect;
        messenger = SmartPointer<LogMessenger>(direct);
        centre = SmartPointer<LoggerCentre>(new LoggerCentre(1, messenger));
        reader = SmartPointer<ConfReader>(new ConfReader(centre));
        install = dir / "install";
    }
    void TearDown() override {
        unit.reset();
        if (!engine.isNull()) engine->terminate();
        direct->setLoggerBase(SmartPointer<LoggerBase>());
        engine.reset();
        SystemInfo::reset();
        LoggerUnit::setGlobalSeverity(0);
        LoggerUnit::setGlobalDebugLevel(5);
    }

    std::string logDir() const { return install + "/Log/"; }

    void setString(const std::string& name, const std::string& value) {
        ASSERT_EQ(SystemInfo::setString(name, value), 0);
    }

    // Builds and connects the engine; its "debug" channel writes to a recorder.
    void start(bool withInstallDir = true) {
        if (withInstallDir) setString("InstallDir", install);
        engine = SmartPointer<LoggerBase>(new LoggerBase(reader, centre));
        recorder = new RecordingAgent;
        channel("debug")->target = SmartPointer<LoggerAgent>(recorder);
        direct->setLoggerBase(engine);
        unit = SmartPointer<LoggerUnit>(new LoggerUnit(centre, 5));
        recorder->takeTexts();
    }

    // Keeps what the engine reported while it was configured.
    void configure(const std::string& logBlock) {
        reader->loadText("log () = \"\" {\n" + logBlock + "\n}\n", "main.conf");
        recorder->takeTexts();
        engine->configure();
        configured = recorder->takeTexts();
    }

    SmartPointer<ChannelT> channel(const std::string& name) {
        for (const SmartPointer<ChannelT>& c : engine->getChannels()) {
            if (c->name == name) return c;
        }
        return {};
    }

    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const SmartPointer<ChannelT>& c : engine->getChannels()) out.push_back(c->name);
        return out;
    }

    // The reports of illegal values of the last configuration.
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        for (const std::string& text : configured) {
            if (text.starts_with("Configuration path")) out.push_back(text);
        }
        return out;
    }

    TestDir dir;
    std::string install;
    LogMessengerDirect* direct = nullptr;
    SmartPointer<LogMessenger> messenger;
    SmartPointer<LoggerCentre> centre;
    SmartPointer<ConfReader> reader;
    SmartPointer<LoggerBase> engine;
    SmartPointer<LoggerUnit> unit;
    RecordingAgent* recorder = nullptr;
    std::vector<std::string> configured;
};

TEST_F(LoggerSetupTest, WithoutRegistryValuesErrorsGoToTheSystemLogAndEverythingToTheDebugFile) {
    setString("InstallDir", install);
    engine = SmartPointer<LoggerBase>(new LoggerBase(reader, centre));
    ASSERT_EQ(names(), (std::vector<std::string>{"default", "debug"}));
    const SmartPointer<ChannelT> def = channel("default");
    EXPECT_EQ(def->severity, 2);
    EXPECT_EQ(def->debugLevel, 0);
    EXPECT_EQ(def->bufferSize, 0);
    ASSERT_FALSE(def->target.isNull());
    EXPECT_EQ(def->target->uri(), "system:");
    const SmartPointer<ChannelT> dbg = channel("debug");
    EXPECT_EQ(dbg->severity, 0);
    EXPECT_EQ(dbg->debugLevel, 5);
    EXPECT_EQ(dbg->bufferSize, 40);
    ASSERT_FALSE(dbg->target.isNull());
    EXPECT_EQ(dbg->target->uri(), "file:///" + logDir() + "VexaroDebug.log");

    VexaroTest::FakeSyslogDaemon daemon(dir / "syslog.sock");
    ASSERT_TRUE(daemon.bound());
    direct->setLoggerBase(engine);
    unit = SmartPointer<LoggerUnit>(new LoggerUnit(centre, 0));
    unit->notice(8);
    unit->error(2, ParamStream::create() << "Read");
    unit->debug(5, "detail");
    const std::string t = std::to_string(static_cast<std::int32_t>(Platform::currentThreadId()));
    // Only the error reaches the system log.
    const auto datagram = daemon.receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(VexaroTest::FakeSyslogDaemon::message(*datagram),
              "(1.00.02) " + t + ": Configuration step failed (Read).");
    EXPECT_FALSE(daemon.pending());
    // The debug file, created with its directory, has all of it.
    const std::string file = VexaroTest::readFile(logDir() + "VexaroDebug.log");
    for (const std::string& part :
         {"(1.00)    " + t + ": LoggerUnit: Created logger for the Core module.",
          // Before the message files are loaded, the built-in start-up texts.
          "(1.00.08) " + t + ": Vexaro Core has started.",
          "(1.02)    " + t + ": Message (1.00.02):Read   has been archived.",
          "(1.00.02) " + t + ": Configuration step failed (Read).", "(1.00)    " + t + ": detail"}) {
        EXPECT_NE(file.find(part), std::string::npos) << part << "\n" << file;
    }
}

// The start-up channels with a log lock file that cannot be opened (a
// directory in its place, which holds for root too): the debug file's lines
// are dropped at once, with no wait for a holder, and the system log gets one
// ERROR for the episode, naming the lock file and the system's words; the
// first line that gets the lock again ends the episode and says nothing. With
// the system log's own lock spoilt too (every lock file of a lock folder left
// to root), the ERROR still reaches the system log.
TEST_F(LoggerSetupTest, ALogLockFileThatCannotBeOpenedCostsNoWaitAndIsOneSystemLogErrorAnEpisode) {
    Platform::SimulatedClock clock(1'700'000'000'000);
    Platform::ScopedClock useClock(clock);
    VexaroTest::FakeSyslogDaemon daemon(dir / "syslog.sock");
    ASSERT_TRUE(daemon.bound());
    setString("InstallDir", install);
    const std::string lockDir = dir / "run/lock/";
    const std::string log = logDir() + "VexaroDebug.log";
    const std::string t = std::to_string(static_cast<std::int32_t>(Platform::currentThreadId()));
    const struct {
        const char* what;
        std::vector<std::string> spoilt;
    } cases[] = {
        {"the log's lock file", {"VexaroDebug.log.lock"}},
        {"the system log's lock file too", {"VexaroDebug.log.lock", "EventLog.lock"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dropped = "dropped " + std::to_string(++n);
        // Before the first line: a lock file opened once is kept open.
        for (const std::string& name : c.spoilt) {
            std::filesystem::remove(lockDir + name);
            std::filesystem::create_directories(lockDir + name);
        }
        const std::int64_t slept = clock.sleptMillis();
        // An engine of its own: one engine keeps an equal ERROR back for hours.
        engine = SmartPointer<LoggerBase>(new LoggerBase(reader, centre));
        direct->setLoggerBase(engine);
        unit = SmartPointer<LoggerUnit>(new LoggerUnit(centre, 0));
        unit->notice(8);
        for (int i = 0; i < 3; ++i) unit->debug(1, dropped.c_str());
        EXPECT_EQ(clock.sleptMillis() - slept, 0);  // against 2 s a line
        const auto datagram = daemon.receive();
        ASSERT_TRUE(datagram.has_value());
        EXPECT_EQ(datagram->substr(0, 4), "<27>");
        EXPECT_EQ(VexaroTest::FakeSyslogDaemon::message(*datagram),
                  "(1.02.28) " + t + ": The lock file \"" + lockDir + "VexaroDebug.log.lock" +
                      "\" cannot be opened (Is a directory): the lines of the log file \"" + log +
                      "\" are dropped until it can be.");
        EXPECT_FALSE(daemon.pending());

        for (const std::string& name : c.spoilt) std::filesystem::remove(lockDir + name);
        unit->debug(1, "through");
        unit->debug(1, "through again");
        EXPECT_FALSE(daemon.pending());
        const std::string file = VexaroTest::readFile(log);
        EXPECT_EQ(file.find(dropped), std::string::npos) << file;
        EXPECT_NE(file.find(": through\r\n"), std::string::npos) << file;

        unit.reset();
        engine->terminate();
        direct->setLoggerBase(SmartPointer<LoggerBase>());
        engine.reset();
    }
}

TEST_F(LoggerSetupTest, RegistryValuesShapeTheStartUpChannels) {
    const struct {
        const char* name;
        const char* value;  // nullptr: a DWORD of dword
        unsigned long dword;
        int defaultSeverity;
        int debugLevel;
        std::string debugUri;  // "" for no target
    } cases[] = {
        {"StartupLogLevel", "WARNING", 0, 1, 5, "file:///LOG/VexaroDebug.log"},
        {"StartupLogLevel", "NOTHING", 0, 5, 5, "file:///LOG/VexaroDebug.log"},
        // No severity name: the channel lets no LOG record through.
        {"StartupLogLevel", "warning", 0, 6, 5, "file:///LOG/VexaroDebug.log"},
        {"StartupDebugLevel", nullptr, 3, 2, 3, "file:///LOG/VexaroDebug.log"},
        {"StartupDebugLevel", nullptr, 4294967295ul, 2, -1, "file:///LOG/VexaroDebug.log"},
        {"DefaultDebugTarget", "file:///x.log", 0, 2, 5, "file:///LOG/x.log"},
        {"DefaultDebugTarget", "system:", 0, 2, 5, "system:"},
        {"DefaultDebugTarget", "syslog:", 0, 2, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << (c.value ? c.value : std::to_string(c.dword)));
        TestDir registry;
        registry.isolateEnvironment();
        SystemInfo::reset();
        setString("InstallDir", install);
        if (c.value != nullptr) {
            setString(c.name, c.value);
        } else {
            ASSERT_EQ(SystemInfo::setDword(c.name, c.dword), 0);
        }
        LoggerBase base(reader, centre);
        std::list<SmartPointer<ChannelT>> channels = base.getChannels();
        ASSERT_EQ(channels.size(), 2u);
        EXPECT_EQ(channels.front()->severity, c.defaultSeverity);
        EXPECT_EQ(channels.back()->debugLevel, c.debugLevel);
        std::string uri = c.debugUri;
        if (uri.starts_with("file:///LOG/")) uri = "file:///" + logDir() + uri.substr(12);
        EXPECT_EQ(channels.back()->target.isNull() ? "" : channels.back()->target->uri(), uri);
    }
}

TEST_F(LoggerSetupTest, TheLogDirectoryComesFromTheInstallationDirectory) {
    const struct {
        const char* installDir;  // nullptr: no value
        std::string logDir;      // empty: the runtime directory's log folder
    } cases[] = {
        {"/opt/vexaro", "/opt/vexaro/Log/"},
        {"/opt/vexaro/", "/opt/vexaro/Log/"},
        // Never the current directory, which is "/" under the service manager.
        {nullptr, ""},
        // An empty value is a missing one, not "Log/" under the current directory.
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installDir ? "\"" + std::string(c.installDir) + "\"" : "none");
        TestDir registry;
        registry.isolateEnvironment();
        SystemInfo::reset();
        if (c.installDir != nullptr) setString("InstallDir", c.installDir);
        const std::string logDir = !c.logDir.empty() ? c.logDir : Vexaro::Platform::runtimeDir() + "/log/";
        EXPECT_EQ(LoggerBase::logDirectory(), logDir);
        EXPECT_EQ(LoggerBase::withLogDirectory("file:///a.log", LoggerBase::logDirectory()),
                  "file:///" + logDir + "a.log");
        if (c.logDir.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(logDir));
        }
    }
    EXPECT_EQ(LoggerBase::withLogDirectory("system:", "/x/"), "system:");
}

// Without InstallDir the log goes to the runtime directory's log folder only
// while that folder passes the rule every use of the tree meets: one that
// others may write into (where they could slip a link in the log's place) is
// not used, and not mended either.
TEST_F(LoggerSetupTest, ALogFolderOthersCanWriteIsNotTheLogDirectory) {
    TestDir registry;
    registry.isolateEnvironment();
    SystemInfo::reset();
    const std::string folder = Vexaro::Platform::runtimeDir() + "/log";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_NE(LoggerBase::logDirectory(), folder + "/");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(LoggerSetupTest, GlobalKeysSetTheUnitsThresholds) {
    start();
    configure(R"(global () = "" { severity (String) = " ERROR " {} debug-level (Integer) = "3" {} })");
    EXPECT_EQ(LoggerUnit::getGlobalDebugLevel(), 3);
    // A warning is filtered in the unit: nothing reaches the engine.
    EXPECT_TRUE(unit->warning(7));
    EXPECT_TRUE(recorder->takeTexts().empty());
    unit->error(7);
    EXPECT_EQ(recorder->takeTexts().size(), 2u);  // the archiving report and the error

    // No severity name keeps the minimum; an illegal level keeps the level.
    configure(R"(global () = "" { severity (String) = "error" {} debug-level (Integer) = "9" {} })");
    EXPECT_EQ(LoggerUnit::getGlobalDebugLevel(), 3);
    unit->warning(8);
    EXPECT_TRUE(recorder->takeTexts().empty());

    // Missing keys fall back to NOTICE and 5.
    configure("");
    EXPECT_EQ(LoggerUnit::getGlobalDebugLevel(), 5);
    unit->notice(9);
    EXPECT_EQ(recorder->takeTexts().size(), 1u);
}

TEST_F(LoggerSetupTest, ConfiguredChannelsAreFoundByNameOrAppended) {
    start();
    const std::string block = R"(channels () = "" {
        default () = "" { severity (String) = "NOTICE" {} }
        mine () = "" {}
    })";
    configure(block);
    configure(block);
    EXPECT_EQ(names(), (std::vector<std::string>{"default", "debug", "mine"}));
    EXPECT_EQ(channel("default")->severity, 0);
    const SmartPointer<ChannelT> mine = channel("mine");
    EXPECT_EQ(mine->severity, 0);
    EXPECT_EQ(mine->debugLevel, 0);
    EXPECT_EQ(mine->bufferSize, 40);
    ASSERT_FALSE(mine->target.isNull());
    EXPECT_EQ(mine->target->uri(), "system:");
    EXPECT_TRUE(reports().empty());

    // A channel no longer configured keeps what it had.
    configure(R"(channels () = "" { other () = "" {} })");
    EXPECT_EQ(names(), (std::vector<std::string>{"default", "debug", "mine", "other"}));
    EXPECT_EQ(channel("default")->severity, 0);
}

TEST_F(LoggerSetupTest, LegalChannelValuesAreTaken) {
    start();
    configure(R"(channels () = "" { mine () = "" {
        severity (String) = "NONE" {}
        debug-level (Integer) = "5" {}
        target (String) = " file:///mine.log " {}
        buffer-size (Integer) = "0" {}
    } })");
    EXPECT_TRUE(reports().empty());
    const SmartPointer<ChannelT> mine = channel("mine");
    EXPECT_EQ(mine->severity, 5);
    EXPECT_EQ(mine->debugLevel, 5);
    EXPECT_EQ(mine->bufferSize, 0);
    ASSERT_FALSE(mine->target.isNull());
    EXPECT_EQ(mine->target->uri(), "file:///" + logDir() + "mine.log");

    // Every legal target makes a new agent, even for the same file.
    const LoggerAgent* before = mine->target.operator->();
    configure(R"(channels () = "" { mine () = "" { target (String) = "file:///mine.log" {} } })");
    EXPECT_NE(mine->target.operator->(), before);
    // Keys of another type are not read.
    configure(
        R"(channels () = "" { mine () = "" { severity (Integer) = "1" {} debug-level (String) = "1" {} } })");
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(mine->severity, 5);
    EXPECT_EQ(mine->debugLevel, 5);
}

TEST_F(LoggerSetupTest, EveryIllegalChannelValueIsReportedAndIgnored) {
    start();
    const struct {
        const char* channel;
        const char* entry;
        const char* report;
    } cases[] = {
        {"mine", R"(severity (String) = "warning" {})",
         R"(Configuration path "log.channels.mine.severity": Illegal log severity "warning". Using NOTICE.)"},
        {"mine", R"(severity (String) = "" {})",
         R"(Configuration path "log.channels.mine.severity": Illegal log severity "". Using NOTICE.)"},
        {"default", R"(severity (String) = "Critical" {})",
         R"(Configuration path "log.channels.default.severity": Illegal log severity "Critical". Using ERROR.)"},
        // A separator byte in the value does not split the report's parameters.
        {"mine",
         "severity (String) = \"a\x1A"
         "b\" {}",
         R"(Configuration path "log.channels.mine.severity": Illegal log severity "a b". Using NOTICE.)"},
        {"mine", R"(debug-level (Integer) = "6" {})",
         R"(Configuration path "log.channels.mine.debug-level": Illegal debug level "6". Using 0.)"},
        {"debug", R"(debug-level (Integer) = "-1" {})",
         R"(Configuration path "log.channels.debug.debug-level": Illegal debug level "-1". Using 5.)"},
        {"mine", R"(target (String) = "syslog:" {})",
         R"(Configuration path "log.channels.mine.target": Illegal target "syslog:". Using "system:".)"},
        {"mine", R"(target (String) = "file://x.log" {})",
         R"(Configuration path "log.channels.mine.target": Illegal target "file://x.log". Using "system:".)"},
        {"mine", R"(target (String) = "" {})",
         R"(Configuration path "log.channels.mine.target": Illegal target "". Using "system:".)"},
        {"mine", R"(buffer-size (Integer) = "-1" {})",
         R"(Configuration path "log.channels.mine.buffer-size": Illegal buffer size "-1". Using 40.)"},
        {"default", R"(buffer-size (Integer) = "-2147483648" {})",
         R"(Configuration path "log.channels.default.buffer-size": Illegal buffer size "-2147483648". Using 0.)"},
    };
    configure(R"(channels () = "" { mine () = "" {} })");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const SmartPointer<ChannelT> ch = channel(c.channel);
        const ChannelT before = *ch;
        configure(std::string("channels () = \"\" { ") + c.channel + " () = \"\" { " + c.entry + " } }");
        EXPECT_EQ(reports(), (std::vector<std::string>{c.report}));
        EXPECT_EQ(ch->severity, before.severity);
        EXPECT_EQ(ch->debugLevel, before.debugLevel);
        EXPECT_EQ(ch->bufferSize, before.bufferSize);
        EXPECT_EQ(ch->target.operator->(), before.target.operator->());
    }

    // A channel without a target names no scheme; one above FATAL no severity.
    channel("mine")->target.reset();
    channel("mine")->severity = 5;
    configure(R"(channels () = "" { mine () = "" { severity (String) = "x" {} target (String) = "y" {} } })");
    EXPECT_EQ(reports(),
              (std::vector<std::string>{
                  R"(Configuration path "log.channels.mine.severity": Illegal log severity "x". Using .)",
                  R"(Configuration path "log.channels.mine.target": Illegal target "y". Using "".)"}));
}

// The debug line is for the developer; the operator gets a WARNING that says
// what would have been accepted.
TEST_F(LoggerSetupTest, ASeverityWordThatIsNotAcceptedIsWarnedAbout) {
    start();
    const std::string accepted = "NOTICE, WARNING, ERROR, CRITICAL, FATAL, NONE, NOTHING";
    const struct {
        const char* block;
        const char* key;
        const char* word;
    } cases[] = {
        {R"(global () = "" { severity (String) = "warning" {} })", "log.global.severity", "warning"},
        {R"(global () = "" { severity (String) = "" {} })", "log.global.severity", ""},
        {R"(channels () = "" { mine () = "" { severity (String) = "Error" {} } })",
         "log.channels.mine.severity", "Error"},
        {R"(channels () = "" { default () = "" { severity (String) = " info " {} } })",
         "log.channels.default.severity", "info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        configure(c.block);
        const std::string warning = std::string("Configuration entry \"") + c.key + "\": \"" + c.word +
                                    "\" is not a severity word, so it is ignored; the accepted words are " +
                                    accepted + " (in upper case, as written here).";
        int seen = 0;
        for (const std::string& text : configured) seen += text == warning ? 1 : 0;
        EXPECT_EQ(seen, 1) << testing::PrintToString(configured);
    }
    // Accepted words, NONE and NOTHING among them, are not warned about.
    for (const char* word : {"NOTICE", "FATAL", "NONE", "NOTHING"}) {
        SCOPED_TRACE(word);
        configure(std::string("global () = \"\" { severity (String) = \"") + word +
                  "\" {} }\nchannels () = \"\" { mine () = \"\" { severity (String) = \"" + word +
                  "\" {} } }");
        for (const std::string& text : configured)
            EXPECT_EQ(text.find("severity word"), std::string::npos) << text;
        LoggerUnit::setGlobalSeverity(0);
    }
}

// What reading main.conf reported before its channels existed reaches them
// once they do; the start-up channels, which had it already, get no copy.
TEST_F(LoggerSetupTest, TheConfigurationFilesWarningsReachTheConfiguredChannels) {
    start();
    const std::string conf = dir / "main.conf";
    VexaroTest::writeFile(conf, R"(log () = "" {
    channels () = "" {
        mine () = "" {
            target (String) = "file:///mine.log" { }
            severity (String) = "WARNING" { }
        }
    }
}
jobs () = "" { n (Integer) = "12x" { } p (Tmespan) = "P1D" { } }
)");
    reader->load(conf);
    unit->warning(7);
    const auto count = [](const std::string& text, const std::string& part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    const auto joined = [](const std::vector<std::string>& texts) {
        std::string all;
        for (const std::string& t : texts) all += t + "\n";
        return all;
    };
    const std::string badValue =
        R"(Configuration entry "jobs.n" (Integer): the value "12x" is not a whole number.)";
    const std::string badType = R"(Configuration entry "jobs.p" has the unknown type "Tmespan")";
    const std::string early = joined(recorder->takeTexts());
    EXPECT_EQ(count(early, badValue), 1) << early;
    EXPECT_EQ(count(early, badType), 1) << early;

    engine->configure();
    engine->configure();
    const std::string later = joined(recorder->takeTexts());
    EXPECT_EQ(count(later, "Configuration entry"), 0) << later;
    const std::string mine = VexaroTest::readFile(logDir() + "mine.log");
    EXPECT_EQ(count(mine, "WARNING  "), 2) << mine;
    EXPECT_EQ(count(mine, badValue), 1) << mine;
    EXPECT_EQ(count(mine, badType), 1) << mine;
}

TEST_F(LoggerSetupTest, RotationKeysSetTheFileAgentsValuesOnlyWithChannels) {
    start();
    const struct {
        const char* scheme;  // nullptr: no key
        int flags;
    } cases[] = {
        {"Init,Size", 5},      {"size,none", 0}, {"init, size", 1}, {"time", 2},
        {"none,time,size", 6}, {"", 0},          {",,", 0},         {nullptr, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme ? c.scheme : "none");
        LoggerAgentFile::setRotationScheme(7);
        LoggerAgentFile::setRotationTime(TimeSpan(99));
        LoggerAgentFile::setRotationSize(99);
        std::string block = "channels () = \"\" {}\nrotation () = \"\" {\n";
        if (c.scheme != nullptr) block += std::string("scheme (String) = \"") + c.scheme + "\" {}\n";
        block += "time (TimeSpan) = \"P1H\" {}\n}";
        configure(block);
        EXPECT_EQ(LoggerAgentFile::getRotationScheme(), c.flags);
        EXPECT_EQ(LoggerAgentFile::getRotationTime().getSeconds(), 3600);
        // A missing size is 0.
        EXPECT_EQ(LoggerAgentFile::getRotationSize(), 0);
    }

    LoggerAgentFile::setRotationScheme(7);
    LoggerAgentFile::setRotationTime(TimeSpan(99));
    LoggerAgentFile::setRotationSize(99);
    configure(R"(rotation () = "" { scheme (String) = "size" {} size (Integer) = "5" {} })");
    EXPECT_EQ(LoggerAgentFile::getRotationScheme(), 7);
    EXPECT_EQ(LoggerAgentFile::getRotationTime().getSeconds(), 99);
    EXPECT_EQ(LoggerAgentFile::getRotationSize(), 99);
    configure(R"(channels () = "" {} rotation () = "" { size (Integer) = "5" {} })");
    EXPECT_EQ(LoggerAgentFile::getRotationScheme(), 7);
    EXPECT_EQ(LoggerAgentFile::getRotationTime().getSeconds(), 0);
    EXPECT_EQ(LoggerAgentFile::getRotationSize(), 5);
}

TEST_F(LoggerSetupTest, LoadedMessagesFillTheRecords) {
    const std::string conf = dir / "conf";
    ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((conf + "/LogMessages").c_str(), 0700), 0);
    VexaroTest::writeFile(conf + "/LogMessages/Cron.mess", "14: Job %s failed %i times.\n15: 100%% done\n");
    VexaroTest::writeFile(conf + "/LogMessages/Bogus.mess", "1: never\n");
    start();
    // The reader's own lines are level 5.
    LoggerUnit::setGlobalDebugLevel(4);
    reader->loadText("Vexaro () = \"\" { directories () = \"\" { conf (DirName) = \"" + conf + "\" {} } }",
                     "main.conf");
    recorder->takeTexts();
    engine->loadMessages();
    EXPECT_EQ(recorder->takeTexts(),
              (std::vector<std::string>{"Loading log messages...", "Loaded 2 messages for module \"Cron\".",
                                        "Messages for module \"Bogus\" were rejected."}));
    unit->critical(14, ParamStream::create() << "ping" << 3);
    unit->critical(15);
    // A "%" directive in a parameter is not read as one.
    unit->critical(14, ParamStream::create() << "%s%i%%" << 4);
    // Parameters of the wrong kind show between backslashes, missing ones as <???>.
    unit->critical(14, ParamStream::create() << 5);
    EXPECT_EQ(recorder->takeTexts(),
              (std::vector<std::string>{"Job ping failed 3 times.", "100% done", "Job %s%i%% failed 4 times.",
                                        "Job \\5\\ failed <\?\?\?> times."}));
}

TEST_F(LoggerSetupTest, MessageLoadingFailuresAreReported) {
    start();
    // The reader's own lines are level 5.
    LoggerUnit::setGlobalDebugLevel(4);
    // No configuration directory.
    engine->loadMessages();
    EXPECT_EQ(recorder->takeTexts(),
              (std::vector<std::string>{"Loading log messages...",
                                        "Message (1.02.01):Vexaro.directories.conf   has been archived.",
                                        "Configuration entry \"Vexaro.directories.conf\" could not be read; "
                                        "no log messages were loaded."}));

    // An empty directory loads nothing.
    const std::string conf = dir / "conf";
    ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
    reader->loadText("Vexaro () = \"\" { directories () = \"\" { conf (DirName) = \"" + conf + "\" {} } }",
                     "main.conf");
    recorder->takeTexts();
    engine->loadMessages();
    EXPECT_EQ(recorder->takeTexts(),
              (std::vector<std::string>{"Loading log messages...", "No log messages were loaded."}));

    // A message file that cannot be read: ERROR 26 with the code text.
    ASSERT_EQ(::mkdir((conf + "/LogMessages").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((conf + "/nowhere").c_str(), (conf + "/LogMessages/Core.mess").c_str()), 0);
    engine->loadMessages();
    const std::vector<std::string> texts = recorder->takeTexts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_TRUE(texts[2].starts_with("(Message not found.) Parameters: 60.")) << texts[2];
}

TEST_F(LoggerSetupTest, ReconfiguringWhileThreadsLogKeepsEveryLineWhole) {
    start();
    const std::string block = R"(global () = "" { debug-level (Integer) = "4" {} }
        channels () = "" { lines () = "" { debug-level (Integer) = "4" {} target (String) = "file:///lines.log" {} } })";
    configure(block);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n) {
        threads.emplace_back([this, n, &done] {
            for (int i = 0; !done.load() || i < 50; ++i) {
                unit->debug(2, "thread " + std::to_string(n) + " line " + std::to_string(i) + " end");
            }
        });
    }
    // Every configuration gives the channel a new agent on the same file.
    for (int round = 0; round < 20; ++round) configure(block);
    done = true;
    for (std::thread& t : threads) t.join();
    recorder->takeTexts();

    const std::string content = VexaroTest::readFile(logDir() + "lines.log");
    std::size_t lines = 0;
    std::size_t start = 0;
    for (std::size_t end = content.find("\r\n"); end != std::string::npos;
         start = end + 2, end = content.find("\r\n", start)) {
        const std::string line = content.substr(start, end - start);
        if (line.find(": thread ") == std::string::npos) continue;
        ++lines;
        EXPECT_TRUE(line.starts_with("debug-2  ")) << line;
        EXPECT_TRUE(line.ends_with(" end")) << line;
    }
    EXPECT_GE(lines, 200u);
}

}  // namespace
