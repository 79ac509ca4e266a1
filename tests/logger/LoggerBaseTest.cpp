/*
 * Runs a LoggerBase engine inside the process and compares the lines it hands to its channels with
 * expected text. Records reach it in two ways: through a LoggerUnit or the LoggerCentre by way of
 * LogMessengerDirect, or as a raw record line given to engine->log(). The channels print to
 * RecordingAgent objects, which collect lines until a test takes them, so a check covers what was
 * printed since the previous take. A simulated clock lets tests step over suppression periods of
 * hours or a day without waiting. A test that connects an engine of its own reconnects the
 * fixture's before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/SystemInfo.h"
#include "common/TimeZoneInfo.h"
#include "config/ConfReader.h"
#include "logger/engine/ChannelT.h"
#include "logger/handle/LogCommons.h"
#include "logger/engine/LogMessengerDirect.h"
#include "logger/engine/LoggerAgent.h"
#include "logger/engine/LoggerAgentFactory.h"
#include "logger/engine/LoggerBase.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "logger/handle/ParamStream.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/ThreadId.h"
#include "support/TestDir.h"

using namespace Vexaro;
namespace fs = std::filesystem;

namespace {

// Stands in for a file or system-log agent: keeps the printed lines.
class RecordingAgent : public LoggerAgent {
  public:
    explicit RecordingAgent(std::int32_t format) : LoggerAgent(format, 9) {}
    std::string uri() override { return "test:"; }
    // Lines can come from several threads at once, as in ManyThreadsLogWholeRecords, so the list
    // is locked. The write reports success whatever the line holds.
    bool write(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        return true;
    }
    // Reading and emptying happen under one lock, so a line is returned by exactly one take() and
    // none is lost between the two steps.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The record lines in the tests carry seconds, so 1700000000 there is this same instant.
constexpr std::int64_t START_MILLIS = 1'700'000'000'000;

// The engine wired as the Core wires it, with a configuration that names only
// the message files' directory (loaded: none are found), its two
// channels writing to recording agents: "default" in the short form,
// "debug" in the time-stamped form.
class LoggerBaseTest : public ::testing::Test {
  protected:
    // The order matters. InstallDir is stored before the engine is built, because the constructor
    // derives the debug file's directory from it. The agents are in place before the engine is
    // connected, so no record passed through the centre reaches the start-up targets.
    void SetUp() override {
        dir.isolateEnvironment();
        SystemInfo::reset();
        LoggerUnit::setGlobalSeverity(0);
        LoggerUnit::setGlobalDebugLevel(5);
        // The messenger pointer owns this object. The plain pointer is kept for setLoggerBase()
        // and is valid as long as messenger is.
        direct = new LogMessengerDirect;
        messenger = SmartPointer<LogMessenger>(direct);
        // The 1 is the source number, the first part of every id printed for this centre's
        // records, as in "(1.05.14)".
        centre = SmartPointer<LoggerCentre>(new LoggerCentre(1, messenger));
        ASSERT_EQ(SystemInfo::setString("InstallDir", dir.path()), 0);
        // Only the message files' directory, which holds none.
        fs::create_directories(dir / "conf");
        // Held here, so that the engine's terminate() does not end it.
        reader = SmartPointer<ConfReader>(new ConfReader(centre));
        reader->loadText("Vexaro () = \"\" { directories () = \"\" { conf (DirName) = \"" + dir / "conf" +
                             "\" {} } }",
                         "main.conf");
        engine = SmartPointer<LoggerBase>(new LoggerBase(reader, centre));
        for (const SmartPointer<ChannelT>& channel : engine->getChannels()) {
            if (channel->name == "default") {
                // The channel's pointer holds the agent; system is a second, plain pointer to it,
                // to be used only while that agent is still the channel's target.
                system = new RecordingAgent(LoggerAgent::FORMAT_SHORT);
                channel->target = SmartPointer<LoggerAgent>(system);
            } else if (channel->name == "debug") {
                debug = new RecordingAgent(LoggerAgent::FORMAT_TIMESTAMPED);
                channel->target = SmartPointer<LoggerAgent>(debug);
            }
        }
        // A fatal failure in SetUp() keeps the test body from running, so the tests can use both
        // agents without checking them again.
        ASSERT_NE(system, nullptr);
        ASSERT_NE(debug, nullptr);
        direct->setLoggerBase(engine);
        // Module 5 is the middle part of the printed ids. Creating a unit logs a line of its own,
        // so the engine has to be connected by now, and the line is discarded below.
        unit = SmartPointer<LoggerUnit>(new LoggerUnit(centre, 5));
        // The catalogue alone decides from here on (it stays empty): the
        // built-in start-up texts no longer stand in.
        engine->loadMessages();
        // Drops the lines of the set-up, so that a test can compare complete lists from its first
        // record on.
        debug->take();
        system->take();
    }
    // The unit goes first, while the engine is still connected, because its destruction logs a
    // record too. One test has already called terminate() by the time this runs, so a second call
    // must do no harm.
    void TearDown() override {
        unit.reset();
        engine->terminate();
        direct->setLoggerBase(SmartPointer<LoggerBase>());
        SystemInfo::reset();
    }

    // Gives an empty pointer for an unknown name. Most callers use the result at once, so they
    // must ask for a channel the engine has.
    SmartPointer<ChannelT> channel(const std::string& name) {
        for (const SmartPointer<ChannelT>& c : engine->getChannels()) {
            if (c->name == name) return c;
        }
        return {};
    }

    // The printed texts of the debug channel: each line from its id on.
    std::vector<std::string> debugTexts() {
        // This empties the recorder: a second call straight after the first gives an empty list.
        std::vector<std::string> texts;
        for (const std::string& line : debug->take()) {
            // What stands before the first '(' includes the time stamp. Cutting it off lets the
            // tests compare texts that do not depend on the time; a line without '(' is kept
            // whole.
            const auto id = line.find('(');
            texts.push_back(id == std::string::npos ? line : line.substr(id));
        }
        return texts;
    }

    // The printed id is the signed 32-bit form, so the cast has to be the same here; a value above
    // 0x7FFFFFFF comes out negative.
    std::string tid() const { return std::to_string(static_cast<std::int32_t>(Platform::currentThreadId())); }

    // Members are destroyed in reverse order, so the directory outlasts everything that may still
    // use it, and the clock outlasts both the scope that refers to it and the engine. Keep these
    // three in front of the logging objects.
    VexaroTest::TestDir dir;
    Platform::SimulatedClock clock{START_MILLIS};
    Platform::ScopedClock scope{clock};
    LogMessengerDirect* direct = nullptr;
    SmartPointer<LogMessenger> messenger;
    SmartPointer<LoggerCentre> centre;
    SmartPointer<ConfReader> reader;
    SmartPointer<LoggerBase> engine;
    SmartPointer<LoggerUnit> unit;
    RecordingAgent* system = nullptr;
    RecordingAgent* debug = nullptr;
};

TEST_F(LoggerBaseTest, RepeatedWarningsAreSuppressedForADayAndCountedForReal) {
    const auto warn = [this] { return unit->warning(14, ParamStream::create() << "job" << 3); };
    const std::string t = tid();
    // In the key each parameter is followed by two spaces: "job" and 3 give "job  3  ". The
    // message line ends in the same text, as no catalogue entry exists to put the parameters into.
    const std::string key = "(1.05.14):job  3  ";
    const std::string message = "(1.05.14) " + t + ": (Message not found.) Parameters: job  3  ";

    // The call returns true for a suppressed warning as well, so the return value does not show
    // whether anything was printed. The comparisons of the texts do.
    EXPECT_TRUE(warn());
    EXPECT_EQ(debugTexts(), (std::vector<std::string>{
                                "(1.02)    " + t + ": Message " + key + " has been archived.", message}));
    clock.advance(1000);
    EXPECT_TRUE(warn());
    // 1,000 + 86,398,000 = 86,399,000 ms since the first warning, one second short of a day, so
    // this one is still held back. The next step lands on 86,400,000 exactly, and that already
    // counts as past the period.
    clock.advance(86'398'000);
    EXPECT_TRUE(warn());
    EXPECT_EQ(debugTexts(), (std::vector<std::string>{
                                "(1.02)    " + t + ": Message " + key + " has now been ignored 1 times.",
                                "(1.02)    " + t + ": Message " + key + " has now been ignored 2 times."}));
    clock.advance(1000);  // a day after the first
    EXPECT_TRUE(warn());
    EXPECT_EQ(debugTexts(),
              (std::vector<std::string>{"(1.02)    " + t + ": Message " + key +
                                            " has been ignored 2 times, and will now be logged again.",
                                        message}));
    // Not archived again: the next repeat starts a new period.
    EXPECT_TRUE(warn());
    EXPECT_EQ(debugTexts(), (std::vector<std::string>{
                                "(1.02)    " + t + ": Message " + key + " has been archived.", message}));
}

TEST_F(LoggerBaseTest, OnlyWarningsAndErrorsAreSuppressedEachForItsPeriod) {
    const struct {
        int severity;
        // In milliseconds: a day for severity 1 and six hours for severity 2.
        std::int64_t period;  // 0: never suppressed
    } cases[] = {{0, 0}, {1, 86'400'000}, {2, 21'600'000}, {3, 0}, {4, 0}};
    // Raised before use, so the five severities get the numbers 101 to 105. The severity is not
    // part of the key, so with one shared number an earlier case could suppress a later one.
    int message = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.severity);
        // The fields are source, module, time, severity, text, thread and message number, here
        // with an empty text. The literals are split because a hex escape takes in all hex digits
        // that follow: "\x1C1" in one piece would be a single, different escape.
        const std::string line =
            "Vexaro\x1CLOG\x1C"
            "1\x1C"
            "5\x1C"
            "1\x1C" +
            std::to_string(c.severity) +
            "\x1C\x1C"
            "7\x1C" +
            std::to_string(++message) + "\x1C";
        const auto written = [&] {
            engine->log(line);
            std::size_t n = 0;
            // Counts the records themselves. The engine's reports about archiving and ignoring
            // start with "(1.02)" and are left out.
            for (const std::string& text : debugTexts()) n += text.starts_with("(1.05.");
            return n;
        };
        EXPECT_EQ(written(), 1u);
        // For an ERROR this reaches 21,599,000 ms, where the repeat is still held back; the second
        // step makes it 21,600,000 and the message is written again. Severities without a period
        // are written at both steps.
        clock.advance(c.period == 0 ? 1000 : c.period - 1000);
        EXPECT_EQ(written(), c.period == 0 ? 1u : 0u);
        clock.advance(1000);
        EXPECT_EQ(written(), 1u);
    }
    // DEBUG records are never archived.
    for (int i = 0; i < 3; ++i) unit->debug(1, "same text");
    // Counts all lines, not just the records, so a report about archiving would fail the check as
    // well.
    EXPECT_EQ(debugTexts().size(), 3u);
}

TEST_F(LoggerBaseTest, TheKeyTellsMessagesApartBySourceModuleNumberAndParameters) {
    // Entry 0 is the one the others are measured against. Entry 1 changes the parameter, 2 the
    // source, 3 the module, 4 the message number, and 5 nothing but the severity. In the text
    // field a parameter is a kind letter, its value and 0x1A, so "sa" with its end byte is the
    // string "a".
    const std::string lines[] = {
        "Vexaro\x1CLOG\x1C"
        "1\x1C"
        "5\x1C"
        "0\x1C"
        "1\x1C"
        "sa\x1A\x1C"
        "7\x1C"
        "14\x1C",
        "Vexaro\x1CLOG\x1C"
        "1\x1C"
        "5\x1C"
        "0\x1C"
        "1\x1C"
        "sb\x1A\x1C"
        "7\x1C"
        "14\x1C",
        "Vexaro\x1CLOG\x1C"
        "2\x1C"
        "5\x1C"
        "0\x1C"
        "1\x1C"
        "sa\x1A\x1C"
        "7\x1C"
        "14\x1C",
        "Vexaro\x1CLOG\x1C"
        "1\x1C"
        "3\x1C"
        "0\x1C"
        "1\x1C"
        "sa\x1A\x1C"
        "7\x1C"
        "14\x1C",
        "Vexaro\x1CLOG\x1C"
        "1\x1C"
        "5\x1C"
        "0\x1C"
        "1\x1C"
        "sa\x1A\x1C"
        "7\x1C"
        "15\x1C",
        // The severity is not part of the key: an ERROR repeats the WARNING.
        "Vexaro\x1CLOG\x1C"
        "1\x1C"
        "5\x1C"
        "0\x1C"
        "2\x1C"
        "sa\x1A\x1C"
        "7\x1C"
        "14\x1C",
    };
    const bool suppressed[] = {false, false, false, false, false, true};
    // The entries have to run in this order with the clock standing still: entry 5 counts as the
    // first repeat only because entry 0 was archived before it.
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        EXPECT_TRUE(engine->log(lines[i]));
        const std::vector<std::string> texts = debugTexts();
        ASSERT_FALSE(texts.empty());
        // A new message is the last line printed, after the report that it was archived. A
        // suppressed one leaves only the report with its count, so the last line tells the two
        // apart.
        const bool wasSuppressed = texts.back().find("has now been ignored 1 times.") != std::string::npos;
        EXPECT_EQ(wasSuppressed, suppressed[i]) << i;
    }
}

TEST_F(LoggerBaseTest, ChannelsTakeRecordsByTheirThresholds) {
    const SmartPointer<ChannelT> def = channel("default");
    const SmartPointer<ChannelT> dbg = channel("debug");
    // A LOG record is taken when its severity is at least the channel's, a DEBUG record when its
    // level is at most the channel's. So severity 1 passes a channel at 1 but not at 2, and level
    // 3 passes a channel at 3 but not at 2.
    const struct {
        int channelSeverity;
        int channelDebugLevel;
        bool isLog;
        int value;  // severity or debug level of the record
        bool taken;
    } cases[] = {
        {1, 0, true, 1, true},   {2, 0, true, 1, false},  {0, 0, true, 4, true},   {5, 5, true, 4, false},
        {6, 5, true, 4, false},  {0, 3, false, 3, true},  {0, 2, false, 3, false}, {0, 0, false, 0, true},
        {0, 0, false, 1, false}, {0, 5, false, 6, false},
    };
    int message = 200;  // never the same key twice
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channelSeverity << "/" << c.channelDebugLevel << " "
                                        << (c.isLog ? "LOG " : "DEBUG ") << c.value);
        // These values shut the "default" channel: no severity in the table reaches 6 and no debug
        // level is as low as -1. Its agent must therefore stay empty in each case.
        def->severity = 6;
        def->debugLevel = -1;
        dbg->severity = c.channelSeverity;
        dbg->debugLevel = c.channelDebugLevel;
        // The kind is joined on at run time. Written straight after the separator in one literal,
        // the D and E of DEBUG would be read as more digits of the hex escape.
        const std::string line = std::string("Vexaro\x1C") + (c.isLog ? "LOG" : "DEBUG") +
                                 "\x1C"
                                 "1\x1C"
                                 "0\x1C"
                                 "0\x1C" +
                                 std::to_string(c.value) +
                                 "\x1C"
                                 "t\x1C"
                                 "7\x1C" +
                                 std::to_string(++message) + "\x1C";
        // True means that the line was a valid record, even if no channel took it.
        EXPECT_TRUE(engine->log(line));
        std::size_t records = 0;
        // The prefix has no closing bracket, so it fits ids with and without a message number,
        // while the engine's own "(1.02" lines stay out of the count.
        for (const std::string& text : debugTexts()) records += text.starts_with("(1.00");
        EXPECT_EQ(records, c.taken ? 1u : 0u);
        EXPECT_TRUE(system->take().empty());
    }
}

TEST_F(LoggerBaseTest, EachAgentGetsItsFormOfThePrintedLine) {
    // Severity 3 passes the "default" channel, whose start-up threshold is 2, and is never
    // archived, so each agent gets this one line and no report beside it.
    const std::string line =
        "Vexaro\x1CLOG\x1C"
        "1\x1C"
        "5\x1C"
        "1700000000\x1C"
        "3\x1C"
        "sx\x1A\x1C"
        "1234\x1C"
        "14\x1C";
    ASSERT_TRUE(engine->log(line));
    LogRecord record;
    ASSERT_TRUE(LogCommons::parse(line, record));
    // The expected lines come from formatLine() itself. What is tested is which form each agent
    // receives, not how the form looks.
    EXPECT_EQ(system->take(), (std::vector<std::string>{LogCommons::formatLine(record, false, false)}));
    EXPECT_EQ(debug->take(), (std::vector<std::string>{LogCommons::formatLine(record, true, false)}));
}

// Until the message files are loaded, a numbered message prints from the
// built-in start-up texts; once they are, the catalogue alone decides, and the
// built-in texts never entered it.
TEST_F(LoggerBaseTest, StartUpTextsStandInOnlyUntilTheMessageFilesAreLoaded) {
    const std::string conf = dir / "conf";
    fs::create_directories(conf + "/LogMessages");
    // Only number 8 gets a text. Number 13 has a built-in text but no entry here, which shows
    // after loading that the built-in ones are no longer used.
    VexaroTest::writeFile(conf + "/LogMessages/Core.mess", "8: Up and away.\n");
    SmartPointer<ConfReader> reader(new ConfReader(centre));
    reader->loadText("Vexaro () = \"\" { directories () = \"\" { conf (DirName) = \"" + conf + "\" {} } }",
                     "main.conf");
    // A second engine is needed because SetUp() has already loaded the messages of the first,
    // which ended its use of the built-in texts.
    SmartPointer<LoggerBase> fresh(new LoggerBase(reader, centre));
    auto* agent = new RecordingAgent(LoggerAgent::FORMAT_SHORT);
    for (const SmartPointer<ChannelT>& c : fresh->getChannels()) {
        // "default" is opened to NOTICE, since its start-up threshold would drop message 8; the
        // other channel is closed to LOG records.
        c->severity = c->name == "default" ? 0 : LogCommons::SEVERITY_NONE;
        c->target = SmartPointer<LoggerAgent>(c->name == "default"
                                                  ? agent
                                                  : new RecordingAgent(LoggerAgent::FORMAT_TIMESTAMPED));
    }
    direct->setLoggerBase(fresh);
    const std::string t = tid();
    const SmartPointer<LoggerUnit> core(new LoggerUnit(centre, 0));
    core->fatal(13);
    core->notice(8);
    core->error(2, ParamStream::create() << "Build");
    // The digit in front of each id is the severity in the short form: 4 for fatal, 0 for notice,
    // 2 for error.
    EXPECT_EQ(agent->take(), (std::vector<std::string>{
                                 "4(1.00.13) " + t + ": The configuration could not be read; the service cannot start.",
                                 "0(1.00.08) " + t + ": Vexaro Core has started.",
                                 "2(1.00.02) " + t + ": Configuration step failed (Build).",
                             }));
    fresh->loadMessages();
    agent->take();
    core->fatal(13);
    core->notice(8);
    EXPECT_EQ(agent->take(), (std::vector<std::string>{"4(1.00.13) " + t + ": (Message not found.)",
                                                       "0(1.00.08) " + t + ": Up and away."}));
    // Reconnected before fresh ends, so that the records still to come, such as the one logged
    // when core is destroyed, go to the fixture's engine.
    direct->setLoggerBase(engine);
    fresh->terminate();
}

// A record of the process reaches the engine without its record line; what
// the agents print must be what the line would have given, byte for byte.
TEST_F(LoggerBaseTest, RecordsOfTheProcessPrintAsTheirRecordLinesDo) {
    const std::string conf = dir / "conf";
    fs::create_directories(conf + "/LogMessages");
    // Cron is module 5. The texts cover string and number parameters, a tab, a bar and an escaped
    // percent sign; number 99, used below, is left out so that the "not found" form is compared
    // too.
    VexaroTest::writeFile(conf + "/LogMessages/Cron.mess",
                          "14: Job %s failed %i times.\n15: Two\tparts %s|%s\n16: Percent %% and %d\n");
    SmartPointer<ConfReader> reader(new ConfReader(centre));
    reader->loadText("Vexaro () = \"\" { directories () = \"\" { conf (DirName) = \"" + conf + "\" {} } }",
                     "main.conf");
    SmartPointer<LoggerBase> full(new LoggerBase(reader, centre));
    auto* shortAgent = new RecordingAgent(LoggerAgent::FORMAT_SHORT);
    auto* stampedAgent = new RecordingAgent(LoggerAgent::FORMAT_TIMESTAMPED);
    // Both channels are opened fully, so each record reaches both agents and both forms can be
    // compared.
    for (const SmartPointer<ChannelT>& c : full->getChannels()) {
        c->severity = 0;
        c->debugLevel = 5;
        c->target = SmartPointer<LoggerAgent>(c->name == "default" ? shortAgent : stampedAgent);
    }
    direct->setLoggerBase(full);
    full->loadMessages();
    // This limit is applied in the units. The records below go to the centre directly, so those
    // with levels up to 5 still get through.
    LoggerUnit::setGlobalDebugLevel(0);  // the engine's own reports stay out of the way
    shortAgent->take();
    stampedAgent->take();

    const std::string FS = "\x1C";
    const std::string SUB = "\x1A";
    TimeZoneInfo five;
    five.parse("+05:00");
    // A record line has one field for severity or debug level, depending on the kind. The field
    // that the kind does not use gets a filler, 3 or 4, which must not influence the output.
    const auto make = [](std::uint8_t kind, int severityOrLevel, int module, int message, std::string text) {
        LogRecord r;
        r.kind = kind;
        r.module = module;
        r.time.set(1'704'462'301);
        r.severity = kind == LogRecord::KIND_LOG ? severityOrLevel : 3;
        r.debugLevel = kind == LogRecord::KIND_LOG ? 4 : severityOrLevel;
        r.messageId = message;
        r.text = std::move(text);
        r.threadId = 4321;
        return r;
    };
    constexpr std::uint8_t LOG = LogRecord::KIND_LOG;
    constexpr std::uint8_t DEBUG = LogRecord::KIND_DEBUG;
    // Each record is logged twice, so the LOG cases use only severities 0, 3 and 4; a repeated
    // WARNING or ERROR would be suppressed the second time. Several texts contain 0x1C or 0x1A,
    // which separate fields and parameters in a record line but are ordinary bytes in a LogRecord,
    // so there the two routes could most easily differ.
    std::vector<LogRecord> cases = {
        make(DEBUG, 1, 5, 14, "plain"),
        make(DEBUG, 0, 0, 0, ""),
        make(DEBUG, 2, 5, 0, "cut" + FS + "here" + FS + "99" + FS),
        make(DEBUG, 3, 7, 0, "sub" + SUB + "stitute" + SUB),
        make(DEBUG, 4, 3, 0, "carriage\rreturn\nand line feed\r\n"),
        make(DEBUG, 5, 6, 0, std::string(70000, 'L') + "end"),
        make(LOG, 0, 5, 14, "sping" + SUB + "n3" + SUB),
        make(LOG, 3, 5, 14, "sa" + FS + "b" + SUB + "n-7" + SUB),
        make(LOG, 4, 5, 15, "sx\r\ny" + SUB + "s" + SUB),
        make(LOG, 0, 5, 16, "n5" + SUB),
        make(LOG, 3, 5, 99, "sraw" + SUB + "n1" + SUB),
        make(LOG, 0, 5, 99, ""),
        make(LOG, 4, -2, 14, "s" + std::string(5000, 'p') + SUB),
        make(7, 1, 5, 14, "neither kind"),
    };
    LogRecord zoned = make(DEBUG, 1, 5, 0, "its own zone");
    zoned.time.zone = five;
    zoned.timeMode = 2;
    cases.push_back(zoned);
    LogRecord highThread = make(LOG, 0, 5, 14, "sx" + SUB);
    // As a signed 32-bit number this is -16, so both routes have to agree on how a thread id with
    // the top bit set is printed.
    highThread.threadId = 0xFFFFFFF0u;
    cases.push_back(highThread);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // A copy is handed over, so that cases[i] is still unchanged when the second route starts
        // from it.
        LogRecord handed = cases[i];
        ASSERT_TRUE(centre->log(handed));
        const std::vector<std::string> shortHanded = shortAgent->take();
        const std::vector<std::string> stampedHanded = stampedAgent->take();

        LogRecord original = cases[i];
        // The second route does not pass through the centre, so the source number the centre was
        // made with is filled in by hand.
        original.sourceId = 1;
        std::string line;
        LogCommons::serialize(original, line);
        ASSERT_TRUE(full->log(line));
        EXPECT_EQ(shortHanded, shortAgent->take());
        EXPECT_EQ(stampedHanded, stampedAgent->take());
        // Without this check, two empty lists would compare equal and a record that neither route
        // printed would pass.
        EXPECT_EQ(stampedHanded.size(), 1u);
    }
    full->terminate();
    direct->setLoggerBase(engine);
}

TEST_F(LoggerBaseTest, OnlyRecordLinesAreDispatched) {
    // In turn: nothing at all, a tag in the wrong case, a tag with a trailing space, an unknown
    // kind, and a tag with no kind after it.
    const std::string rejected[] = {"", "vexaro\x1CLOG\x1C", "Vexaro \x1CLOG\x1C", "Vexaro\x1CINFO\x1C",
                                    "Vexaro"};
    for (const std::string& l : rejected) EXPECT_FALSE(engine->log(l)) << l;
    EXPECT_TRUE(debug->take().empty());
    // The tag and a known kind are enough. The missing fields do not make the line invalid, and it
    // is still printed.
    EXPECT_TRUE(engine->log("Vexaro\x1CLOG"));
    EXPECT_EQ(debug->take().size(), 1u);
}

TEST_F(LoggerBaseTest, AChannelWithoutTargetIsReportedExceptForTheEnginesOwnRecords) {
    channel("default")->target.reset();
    const std::string t = tid();
    // A LOG record whose text carries the 0x1A of its parameters.
    EXPECT_TRUE(
        engine->log("Vexaro\x1CLOG\x1C"
                    "1\x1C"
                    "0\x1C"
                    "1700000000\x1C"
                    "3\x1C"
                    "sa\x1An2\x1A\x1C"
                    "77\x1C"
                    "9\x1C"));
    // Formatted with the same class the engine's time values use, so the expected text follows the
    // local time zone of the machine.
    const std::string stamp = DateTime(std::time_t{1'700'000'000}).toString(false, false);
    const std::vector<std::string> texts = debugTexts();
    ASSERT_EQ(texts.size(), 4u);
    // ERROR 3 of the engine (an error, so archived; not in a catalogue here),
    // then the report, then the record itself.
    EXPECT_EQ(texts[0], "(1.02)    " + t + ": Message (1.02.03):default   has been archived.");
    EXPECT_EQ(texts[1], "(1.02.03) " + t + ": (Message not found.) Parameters: default  ");
    EXPECT_EQ(texts[2], "(1.02)    " + t + ": Failed to log: CRITICAL" + stamp +
                            " (1.00.09) (Message not found.) Parameters: a  2  ");
    EXPECT_EQ(texts[3], "(1.00.09) 77: (Message not found.) Parameters: a  2  ");

    // A DEBUG record reaches "default" only with a debug level of 0; the
    // repeated ERROR 3 is suppressed, the report is not.
    unit->debug(0, "zero");
    const std::vector<std::string> more = debugTexts();
    // Three lines instead of four: the count of ignored messages takes the place of both the
    // archiving report and the repeated ERROR 3.
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(more[0], "(1.02)    " + t + ": Message (1.02.03):default   has now been ignored 1 times.");
    EXPECT_NE(more[1].find("Failed to log: debug-0"), std::string::npos) << more[1];
    EXPECT_NE(more[1].find(" (1.05)    zero"), std::string::npos) << more[1];
    EXPECT_EQ(more[2], "(1.05)    " + t + ": zero");

    // Records of the engine's own module pass the channel silently.
    EXPECT_TRUE(
        engine->log("Vexaro\x1CLOG\x1C"
                    "1\x1C"
                    "2\x1C"
                    "0\x1C"
                    "4\x1C\x1C"
                    "7\x1C"
                    "40\x1C"));
    // Just the record itself, with no report. ERROR 3 belongs to module 2 as well and would also
    // be meant for the channel without a target, so reporting such records would bring forth one
    // report after another.
    EXPECT_EQ(debugTexts().size(), 1u);
}

// A file agent whose registry value cannot be written (a full store): the
// engine says it as ERROR 27 once, through its own unit, until a write of it
// succeeds; the records are written all the same.
TEST_F(LoggerBaseTest, ALogFilesRegistryValueThatCannotBeWrittenIsOneErrorUntilAWriteSucceeds) {
    const SmartPointer<ChannelT> toFile = channel("default");
    ASSERT_FALSE(toFile.isNull());
    // The ASSERT inside ends only this lambda, not the test, and the lambda has to return nothing
    // for it to compile.
    const auto logTo = [&](const std::string& name) {
        SmartPointer<LoggerAgent> agent;
        ASSERT_TRUE(LoggerAgentFactory::makeAgent("file:///" + dir / name, agent));
        toFile->target = agent;
        // A new file: its open time is written.
        unit->error(77, ParamStream::create() << name);
        EXPECT_TRUE(fs::exists(dir / name));
    };
    const std::string key = SystemInfo::settingsKey();
    // Keeps only ERROR 27 and throws away the rest, such as the reports about archiving and the
    // records with number 77. Each call covers the time since the one before.
    const auto errors = [&] {
        std::vector<std::string> said;
        for (const std::string& text : debugTexts()) {
            if (text.starts_with("(1.02.27)")) said.push_back(text);
        }
        return said;
    };
    const std::string said =
        "(1.02.27) " + tid() + ": (Message not found.) Parameters: coreLogOpened  " + key + "  ";
    {
        // Only writes of this one value fail, and only until the end of the block, so the write
        // for "c.log" succeeds and ends the episode.
        Platform::Registry::ScopedWriteFailure full(
            [](const std::string&, const std::string& value) { return value == "coreLogOpened"; });
        logTo("a.log");
        EXPECT_EQ(errors(), std::vector<std::string>{said});
        logTo("b.log");
        EXPECT_TRUE(errors().empty());
    }
    logTo("c.log");
    EXPECT_TRUE(errors().empty());
    // Past the six hours in which the engine keeps an equal ERROR back.
    clock.advance(21'600'000 + 1000);
    Platform::Registry::ScopedWriteFailure again(
        [](const std::string&, const std::string& value) { return value == "coreLogOpened"; });
    logTo("d.log");
    EXPECT_EQ(errors(), std::vector<std::string>{said});
}

TEST_F(LoggerBaseTest, TerminateEndsTheOwnReportsButNotTheDispatch) {
    // The engine's own unit ends here, and its farewell is the second of the two lines below.
    engine->terminate();
    const std::vector<std::string> last = debugTexts();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_NE(last[0].find(": LoggerBase: Terminated."), std::string::npos) << last[0];
    EXPECT_NE(last[1].find(": LoggerUnit: Destroyed logger for the Logger module."), std::string::npos)
        << last[1];
    // Suppression reports are gone with the unit; the records still go out.
    unit->warning(1);
    unit->warning(1);
    // One line for two equal warnings: the second is still suppressed, but neither the archiving
    // nor the ignoring is reported any more. With the reports there would be three.
    EXPECT_EQ(debugTexts().size(), 1u);
    unit->debug(3, "still here");
    EXPECT_EQ(debugTexts().size(), 1u);
}

TEST_F(LoggerBaseTest, ManyThreadsLogWholeRecords) {
    constexpr int THREADS = 8;
    constexpr int RECORDS = 200;
    std::vector<std::thread> threads;
    for (int n = 0; n < THREADS; ++n) {
        // n is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([this, n] {
            for (int i = 0; i < RECORDS; ++i)
                unit->debug(2, "thread " + std::to_string(n) + " record " + std::to_string(i));
        });
    }
    for (std::thread& th : threads) th.join();
    const std::vector<std::string> lines = debug->take();
    // 8 threads with 200 records each make 1,600 lines. DEBUG records are not suppressed, so the
    // number is exact.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * RECORDS));
    // Holds for each thread the record number expected next; a lost, repeated or reordered line
    // breaks the sequence.
    std::vector<int> next(THREADS, 0);
    for (const std::string& l : lines) {
        const auto at = l.find(": thread ");
        ASSERT_NE(at, std::string::npos) << l;
        int n = -1;
        int i = -1;
        // Both numbers must be found, so a line cut off before either of them, or mixed with
        // another, fails here. The range checks that follow have to come before n is used as an
        // index.
        ASSERT_EQ(std::sscanf(l.c_str() + at, ": thread %d record %d", &n, &i), 2) << l;
        ASSERT_GE(n, 0);
        ASSERT_LT(n, THREADS);
        // Each thread's records arrive whole and in its order.
        EXPECT_EQ(i, next[static_cast<std::size_t>(n)]++);
    }
}

}  // namespace
