// The launchers that wait for their siblings in place (the licence-server
// pollers, the script runner, the web-log readers) against scripted
// processes on the simulated clock.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ControllerFixture.h"
#include "FakeProcess.h"
#include "common/FileUtils.h"
#include "jobs/JobControl.h"
#include "jobs/Launchers.h"
#include "jobs/LicencePollers.h"
#include "jobs/StatementTable.h"
#include "jobs/TestProgram.h"
#include "jobs/WebLogReader.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadWait.h"

using namespace Vexaro;
using namespace VexaroTest;

namespace {

using Step = FakeProcess::Run;
using Args = std::vector<std::string>;
// Used as a step's duration for a process that ends only when it is killed, so a test that scripts
// it must also arrange a stop or the launcher would keep waiting.
constexpr std::int64_t FOREVER = FakeProcess::FOREVER;
const int ERR = LoggerUnit::ERROR;

// Sets up a temporary directory tree, a configuration and a process factory, so that a launcher
// runs its real logic but gets a FakeProcess for each process it asks for. A test fills scripts,
// prepare and onStatus first, then calls the launcher on its own thread, then checks starts, the
// captured log lines and the control word.
class WaitInPlaceTest : public ControllerTest {
  protected:
    // What the factory saw for one process. An entry means that the process was made, not that it
    // ran; whether it ran is in log->starts.
    struct Start {
        std::string program;
        Args arguments;
        bool hidden;
        std::int64_t at;  // the clock when it was made
        // Shared with the fake process, so the counts of starts and kills can still be read once
        // the launcher has let the process go.
        std::shared_ptr<FakeProcess::Log> log;
    };

    WaitInPlaceTest() {
        for (const char* d : {"bin", "work", "temp", "conf", "logs"})
            FileUtils::createDirectories(dir / d + "/");
        // Empty files are enough because only their presence matters: a launcher whose program
        // file is absent reports message 32 and starts nothing.
        for (const char* f : {"SeatProbe.exe", "KeyServerReader.exe", "TaskPilot.exe", "WebLogReader.exe"})
            writeFile(bin() + "vexaro_" + f, "");
        useConfig();
        // The factory captures this fixture, so it must not outlive it; TearDown replaces it with
        // an empty one.
        Launchers::setProcessFactory([this](const std::string& program, const Args& arguments, bool hidden) {
            // Taken before this process is added to starts, so the index is its place in the order
            // of making, and clearing starts begins the count at 0 again.
            const std::size_t i = starts.size();
            // Process i gets script i, and processes beyond the list repeat the last one: with a
            // single script, three readers all run it. The list must not be empty, because size()
            // - 1 would wrap round.
            auto p =
                std::make_unique<FakeProcess>(scripts[i < scripts.size() ? i : scripts.size() - 1], false);
            // Handed over as the process is made, so a test has to set onStatus before it calls
            // the launcher.
            p->onStatus = onStatus;
            // Runs inside the factory, before the launcher receives the process. This is the
            // moment to make its start or its kill fail, or to signal a stop during the launch.
            if (prepare) prepare(i, *p);
            starts.push_back({program, arguments, hidden, clock.monotonicMillis(), p->log});
            return p;
        });
    }
    void TearDown() override {
        // The message queue belongs to the thread, not to the fixture. A WM_DESTROY left behind,
        // as the web-log test does on purpose, would stop the launcher of a later test on the same
        // thread.
        while (Platform::peekThreadMessage(Platform::PeekMode::Remove)) {
        }
        StatementTable::clear();
        Launchers::setProcessFactory({});
        ControllerTest::TearDown();
    }

    std::string bin() const { return dir / "bin/"; }

    // The default is one source, so a web-log run starts exactly one reader unless a test says
    // otherwise.
    static constexpr const char* ONE_SOURCE = "alpha(FileName)=\"/var/log/alpha.log\"{} ";

    // The configuration every launcher here needs: the offset of SeatProbe
    // (empty: no entry), the entries of weblogreader.sources, and the entry
    // of `without` (a dotted key) left out.
    struct Config {
        std::string offset;
        std::string sources;
        std::string without;
    };
    // Every call writes a whole new configuration, so a parameter left at its default undoes what
    // an earlier call had set.
    void useConfig(const std::string& offset = "", const std::string& sources = ONE_SOURCE,
                   const std::string& without = "") {
        useConfig(Config{offset, sources, without});
    }
    void useConfig(const Config& c) {
        const std::string d = dir.path();
        // Gives the text of an entry, or nothing when its dotted key is the one to leave out. The
        // key is only compared here; where the entry lands is decided by the text around the call.
        auto entry = [&](const std::string& key, const std::string& text) {
            return key == c.without ? "" : text;
        };
        // The directories are written with different endings on purpose: bin with no slash, temp
        // with two, work with one. The expected arguments have no trailing slash, so the tests
        // also check that the launchers tidy these up.
        std::string text = "Vexaro()=\"\"{ directories()=\"\"{ " +
                           entry("Vexaro.directories.bin", "bin(DirName)=\"" + d + "/bin\"{} ") +
                           entry("Vexaro.directories.temp", "temp(DirName)=\"" + d + "/temp//\"{} ") +
                           entry("Vexaro.directories.conf", "conf(DirName)=\"" + d + "/conf\"{} ") + "} } ";
        // Empty sources and left-out sources differ. With c.sources empty the section is still
        // there and the run succeeds with no reader; with the key in `without` the whole section
        // is gone and the run fails.
        text += "weblogreader()=\"\"{ " +
                entry("weblogreader.working-dir", "working-dir(DirName)=\"" + d + "/work/\"{} ") +
                entry("weblogreader.sources", "sources()=\"\"{ " + c.sources + "} ") + "} ";
        // The path contains a space, so a launcher that split it would pass two arguments instead
        // of one.
        text += entry("TaskPilot.script",
                      "TaskPilot()=\"\"{ script(FileName)=\"" + d + "/my scripts/run it.tps\"{} } ");
        if (!c.offset.empty())
            text += "jobs()=\"\"{ SeatProbe()=\"\"{ offset(TimeSpan)=\"" + c.offset + "\"{} } } ";
        configure(text);
    }

    // The run name of a launcher's last "Started." line.
    std::string runOf(const std::string& function) const {
        std::string run;
        // Each matching line overwrites the one before, so the last run wins. The suffix ":
        // Started." is 10 characters long and is cut off, and the exact ending keeps out lines
        // such as ": Started process ...". Without a match the result is empty.
        for (const auto& [l, line] : debugLines()) {
            if (line.rfind(function + "-", 0) == 0 && line.size() > 10 &&
                line.compare(line.size() - 10, 10, ": Started.") == 0)
                run = line.substr(0, line.size() - 10);
        }
        return run;
    }

    // The launchers wait on the test's own thread, so a message posted to this id before the call
    // is found once the launcher looks at its queue.
    static Platform::ThreadId self() { return Platform::attachCurrentThread(); }

    // The outer list goes by process, the inner one holds that process's steps, each a duration in
    // milliseconds and an exit code. The default process runs for one second and ends with 0.
    std::vector<std::vector<Step>> scripts{{{1000, 0}}};
    // Lets a test look or act while the launcher is waiting for its process.
    std::function<void()> onStatus;
    std::function<void(std::size_t, FakeProcess&)> prepare;
    std::vector<Start> starts;
};

// The pollers' exit codes: SeatProbe names its own, KeyServerReader knows
// none; codes a Linux child cannot give are judged like any other.
TEST_F(WaitInPlaceTest, ThePollersTurnEachExitCodeIntoItsText) {
    struct Case {
        Launchers::Function function;
        std::uint32_t code;
        const char* text;  // null: success
    };
    // 999 and 1012 lie just outside the range of known codes, 1000 to 1011. KeyServerReader is
    // given 1000 and 1006 to show that SeatProbe's texts are not applied to it.
    const std::vector<Case> cases = {
        {executeSeatProbe, 0, nullptr},
        {executeSeatProbe, 1000, "Missing feature map."},
        {executeSeatProbe, 1001, "Unable to open log file."},
        {executeSeatProbe, 1002, "Failed to rename log file."},
        {executeSeatProbe, 1003, "Failed to allocate memory."},
        {executeSeatProbe, 1004, "Failed to get temp-file name."},
        {executeSeatProbe, 1005, "Failed to run program."},
        {executeSeatProbe, 1006, "Wrong signature."},
        {executeSeatProbe, 1007, "No legal license data."},
        {executeSeatProbe, 1008, "Failed to execute program."},
        {executeSeatProbe, 1009, "Not supported on this platform."},
        {executeSeatProbe, 1010, "Internal limit exceeded."},
        {executeSeatProbe, 1011, "lmstat failed."},
        {executeSeatProbe, 999, "Unknown"},
        {executeSeatProbe, 1012, "Unknown"},
        {executeSeatProbe, 1, "Unknown"},
        {executeSeatProbe, 0x800003E8, "Unknown"},  // 1000 with the top bit set
        {executeSeatProbe, 0xFFFFFFFF, "Unknown"},
        {executeKeyServerReader, 0, nullptr},
        {executeKeyServerReader, 1000, "Unknown"},
        {executeKeyServerReader, 1006, "Unknown"},
        {executeKeyServerReader, 2, "Unknown"},
        {executeKeyServerReader, 0x80000001, "Unknown"},
    };
    for (const Case& c : cases) {
        const bool seat = c.function == executeSeatProbe;
        // Messages and log lines use the program's name in lower case, while the path that is
        // started keeps the case of the file.
        const std::string program = seat ? "vexaro_seatprobe.exe" : "vexaro_keyserverreader.exe";
        SCOPED_TRACE(program + " " + std::to_string(c.code));
        capture().clear();
        // Besides keeping the count at one per round, this sets the factory's index back to 0, so
        // the script set next is the first one used.
        starts.clear();
        scripts = {{{2500, c.code}}};
        EXPECT_EQ(c.function(nullptr), c.text ? -1 : 0);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].program, bin() + (seat ? "vexaro_SeatProbe.exe" : "vexaro_KeyServerReader.exe"));
        EXPECT_TRUE(starts[0].hidden);
        EXPECT_EQ(starts[0].log->starts, 1);
        EXPECT_TRUE(starts[0].log->kills.empty());
        const std::string run = runOf(seat ? "executeSeatProbe" : "executeKeyServerReader");
        EXPECT_TRUE(logged(4, run + ": Started process \"" + program + "\"."));
        if (c.text) {
            // The text holds the program and the reason, joined by a bar: code 1006 gives
            // "vexaro_seatprobe.exe|Wrong signature.".
            EXPECT_EQ(messages(), (std::vector<NetMessage>{{31, ERR, program + "|" + c.text}}));
        } else {
            EXPECT_TRUE(messages().empty());
            EXPECT_TRUE(logged(4, run + ": Process \"" + program + "\" ended successfully."));
        }
    }
    EXPECT_EQ(LicencePollers::seatProbeExitText(1011), "lmstat failed.");
}

// SeatProbe's "-o" argument is rebuilt from the offset's value, as two
// arguments; KeyServerReader gets none.
TEST_F(WaitInPlaceTest, SeatProbePassesTheConfiguredOffsetRebuilt) {
    struct Case {
        std::string offset;
        Args arguments;
        std::string shown;
    };
    // The value is normalised, not copied: P90M is 90 minutes, so 1 hour and 30 minutes, and
    // P1D25H carries 24 of its 25 hours into a second day, giving P2D1H. Zero and negative spans
    // are passed on as well.
    const std::vector<Case> cases = {
        {"P90M", {"-o", "P1H30M"}, "-o P1H30M"},
        {"P0", {"-o", "P0"}, "-o P0"},
        {"P-1H", {"-o", "P-1H"}, "-o P-1H"},
        {"P1D25H", {"-o", "P2D1H"}, "-o P2D1H"},
        {"", {}, ""},  // no entry: no argument, and no failure
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        useConfig(c.offset);
        capture().clear();
        starts.clear();
        EXPECT_EQ(executeSeatProbe(nullptr), 0);
        EXPECT_EQ(executeKeyServerReader(nullptr), 0);
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(starts[0].arguments, c.arguments);
        EXPECT_EQ(starts[1].arguments, Args{});
        // Without an offset the line still has its heading for arguments, with nothing after it.
        EXPECT_TRUE(logged(5, runOf("executeSeatProbe") +
                                  ": Starting process \"vexaro_seatprobe.exe\" with the following arguments: "
                                  "\r\n  >  " +
                                  c.shown));
        EXPECT_TRUE(
            logged(5, runOf("executeKeyServerReader") + ": Starting process \"vexaro_keyserverreader.exe\""));
        EXPECT_TRUE(messages().empty());
    }
}

// WM_DESTROY stops the sibling politely (then by force, within the kill
// itself) and counts as a good end; other messages are dropped on the way.
TEST_F(WaitInPlaceTest, ADestroyMessageStopsAPollerWithResultZero) {
    for (Launchers::Function f : {executeSeatProbe, executeKeyServerReader}) {
        const bool seat = f == executeSeatProbe;
        const std::string program = seat ? "vexaro_seatprobe.exe" : "vexaro_keyserverreader.exe";
        SCOPED_TRACE(program);
        capture().clear();
        starts.clear();
        scripts = {{{FOREVER, 0}}};
        // Posted ahead of WM_DESTROY, so the launcher has to take this message and go on before it
        // reaches the one that stops it.
        ASSERT_TRUE(Platform::postThreadMessage(self(), Platform::WM_USER));
        ASSERT_TRUE(Platform::postThreadMessage(self(), Platform::WM_DESTROY));
        EXPECT_EQ(f(nullptr), 0);
        ASSERT_EQ(starts.size(), 1u);
        // One kill call is expected, because the step from polite to forced is made inside the
        // kill and not by a second call from the launcher.
        EXPECT_EQ(starts[0].log->kills, (std::vector<FakeProcess::Kill>{{false, 1000}}));
        const std::string run = runOf(seat ? "executeSeatProbe" : "executeKeyServerReader");
        EXPECT_TRUE(logged(2, run + ": Received message to destroy \"" + program + "\". Has signalled \"" +
                                  program + "\" to die."));
        EXPECT_TRUE(logged(4, run + ": Process \"" + program + "\" was killed."));
        EXPECT_TRUE(messages().empty());
        // Both messages must have been taken off the queue; one left over would reach whoever
        // reads this thread's messages next.
        EXPECT_FALSE(Platform::peekThreadMessage(Platform::PeekMode::Keep).has_value());
    }
}

// A stop that works counts as a good end, but a kill that fails turns the result into -1 and is
// reported as message 52, with the error logged after "Job: ".
TEST_F(WaitInPlaceTest, AFailedStopEndsAPollerWithMinusOne) {
    scripts = {{{FOREVER, 0}}};
    prepare = [](std::size_t, FakeProcess& p) { p.failKill(); };
    ASSERT_TRUE(Platform::postThreadMessage(self(), Platform::WM_DESTROY));
    EXPECT_EQ(executeSeatProbe(nullptr), -1);
    // The local variable hides the method of the same name even in its own initialiser, so the
    // call needs this->.
    const std::vector<NetMessage> messages = this->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 52);
    EXPECT_TRUE(debugContains(runOf("executeSeatProbe") + ": Job: "));
}

// The script runner: the script is one argument whatever it holds, its
// window is shown, and its exit code is reported but never fails the run.
TEST_F(WaitInPlaceTest, TheScriptRunnerEndsWithZeroWhateverItsExitCode) {
    struct Case {
        std::uint32_t code;
        std::vector<NetMessage> messages;
    };
    // The exit code is reported as an unsigned number: 0xFFFFFFFF appears as 4294967295, not as
    // -1.
    const std::vector<Case> cases = {
        {0, {}},
        {3, {{31, ERR, "vexaro_taskpilot.exe|3"}}},
        {0xFFFFFFFF, {{31, ERR, "vexaro_taskpilot.exe|4294967295"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        capture().clear();
        starts.clear();
        scripts = {{{3000, c.code}}};
        // Collects every different value the word has at the status checks. Comparing it with a
        // set of one value shows that the word was CONTROL_SUPERVISED at each of them, and that
        // there was at least one check.
        std::set<std::int32_t> wordWhileRunning;
        // Refers to this round's set, so it has to be assigned anew in each round before the
        // launcher is called.
        onStatus = [&] { wordWhileRunning.insert(controlWord(LauncherWord::TestProgram).load()); };
        EXPECT_EQ(executeTestProgram(nullptr), 0);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].program, bin() + "vexaro_TaskPilot.exe");
        EXPECT_EQ(starts[0].arguments, Args{dir / "my scripts/run it.tps"});
        EXPECT_FALSE(starts[0].hidden);
        EXPECT_TRUE(starts[0].log->kills.empty());
        EXPECT_EQ(wordWhileRunning, std::set<std::int32_t>{CONTROL_SUPERVISED});
        EXPECT_EQ(controlWord(LauncherWord::TestProgram).load(), CONTROL_IDLE);
        EXPECT_EQ(messages(), c.messages);
        EXPECT_TRUE(logged(1, runOf("executeTestProgram") + ": Started process \"vexaro_taskpilot.exe\"."));
        // The plain "ended." line belongs to exit code 0 only; for any other code here, message 31
        // takes its place.
        EXPECT_EQ(logged(4, "Process \"vexaro_taskpilot.exe\" ended."), c.code == 0);
    }
}

// A stop through the control word, the stop signal or WM_DESTROY ends the
// runner; a runner that ends politely is logged as "not killed" with the
// kill's 1.
TEST_F(WaitInPlaceTest, TheScriptRunnerStopsOnItsControlWordTheStopSignalOrADestroyMessage) {
    enum class How { Word, Signal, Destroy };
    for (How how : {How::Word, How::Signal, How::Destroy}) {
        SCOPED_TRACE(static_cast<int>(how));
        // The Signal round leaves the stop signal set. Without this reset the launcher in the
        // Destroy round would return 0 at its entry check and start nothing.
        resetStopSignal();
        capture().clear();
        starts.clear();
        scripts = {{{FOREVER, 0}}};
        const std::int64_t t0 = clock.monotonicMillis();
        // Stops the runner only from five simulated seconds on, when it is surely running and
        // under its control word. In the Destroy round this does nothing, as the message is
        // already queued.
        onStatus = [&] {
            if (clock.monotonicMillis() - t0 < 5000) return;
            if (how == How::Word) controlWord(LauncherWord::TestProgram) = CONTROL_STOP;
            if (how == How::Signal) signalStop();
        };
        if (how == How::Destroy) {
            ASSERT_TRUE(Platform::postThreadMessage(self(), Platform::WM_DESTROY));
        }
        EXPECT_EQ(executeTestProgram(nullptr), 0);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].log->kills, (std::vector<FakeProcess::Kill>{{false, 1000}}));
        EXPECT_EQ(controlWord(LauncherWord::TestProgram).load(), CONTROL_IDLE);
        const std::string run = runOf("executeTestProgram");
        EXPECT_TRUE(logged(1, run + ": Process \"vexaro_taskpilot.exe\" was not killed. Exit code = 1"));
        // Only the message route logs this line; the control word and the stop signal lead to the
        // same kill without it.
        EXPECT_EQ(logged(2, run + ": Received message to destroy \"vexaro_taskpilot.exe\". Has signalled "
                                  "\"vexaro_taskpilot.exe\" to die."),
                  how == How::Destroy);
        EXPECT_FALSE(logged(4, "Process \"vexaro_taskpilot.exe\" ended."));
        EXPECT_TRUE(messages().empty());
    }
    EXPECT_FALSE(Platform::peekThreadMessage(Platform::PeekMode::Keep).has_value());
}

// signalStop after the entry check but before the runner is under its
// control word: the word's 1 is overwritten by the launcher's 0, but the job
// stop flag still stops the runner.
TEST_F(WaitInPlaceTest, AStopSignalledWhileTheRunnerStartsIsNotLost) {
    // Ten minutes long but not endless: if the stop were lost, the process would end by itself and
    // the checks below would fail, instead of the test hanging.
    scripts = {{{600000, 0}}};
    // The factory is called after the launcher's entry check, so signalling here hits the gap
    // between that check and the supervised wait.
    prepare = [](std::size_t, FakeProcess&) { signalStop(); };
    EXPECT_EQ(executeTestProgram(nullptr), 0);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].log->kills, (std::vector<FakeProcess::Kill>{{false, 1000}}));
    EXPECT_EQ(controlWord(LauncherWord::TestProgram).load(), CONTROL_IDLE);
    EXPECT_FALSE(logged(4, "Process \"vexaro_taskpilot.exe\" ended."));
    // Less simulated time has passed than the script needs, so the runner was cut short and did
    // not simply finish.
    EXPECT_LT(clock.monotonicMillis() - T0 * 1000, 600000);
}

// The runner ignores its process's exit code but not a failed kill: that gives -1, and the control
// word must still return to CONTROL_IDLE so that it does not look supervised afterwards.
TEST_F(WaitInPlaceTest, AFailedStopOfTheRunnerIsReported) {
    scripts = {{{FOREVER, 0}}};
    prepare = [](std::size_t, FakeProcess& p) { p.failKill(); };
    ASSERT_TRUE(Platform::postThreadMessage(self(), Platform::WM_DESTROY));
    EXPECT_EQ(executeTestProgram(nullptr), -1);
    const std::vector<NetMessage> messages = this->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 52);
    EXPECT_EQ(controlWord(LauncherWord::TestProgram).load(), CONTROL_IDLE);
}

// One reader per source, in the order of the names, all started before any
// is waited for; a failed one fails the run, after all have ended.
TEST_F(WaitInPlaceTest, TheWebLogReadersRunSideBySideOnePerSource) {
    // The sources are given out of order, to show that the start order comes from the names and
    // not from the configuration. The space and the semicolon in the paths must not split an
    // argument.
    useConfig("",
              "zeta(FileName)=\"/logs/z.log\"{} alpha(FileName)=\"/logs/a b.log\"{} "
              "mid(FileName)=\"/logs/m;q.log\"{} ");
    // Scripts follow the start order, so the failing and slowest process is "mid", the second one.
    // The readers before and after it end well and must still be reported as such.
    scripts = {{{300, 0}}, {{1000, 2}}, {{500, 0}}};
    EXPECT_EQ(executeWebLogReader(nullptr), -1);
    ASSERT_EQ(starts.size(), 3u);
    const std::string d = dir.path();
    // The argument order is source name, log file, temp directory, working directory and the
    // primetime path under conf.
    const std::vector<Args> expected = {
        {"alpha", "/logs/a b.log", d + "/temp", d + "/work", d + "/conf/primetime"},
        {"mid", "/logs/m;q.log", d + "/temp", d + "/work", d + "/conf/primetime"},
        {"zeta", "/logs/z.log", d + "/temp", d + "/work", d + "/conf/primetime"},
    };
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(starts[i].program, bin() + "vexaro_WebLogReader.exe");
        EXPECT_EQ(starts[i].arguments, expected[i]);
        EXPECT_TRUE(starts[i].hidden);
        // The clock moves on while a launcher waits, so equal times show that no reader was waited
        // for before the last one had been made.
        EXPECT_EQ(starts[i].at, starts[0].at);
        EXPECT_TRUE(starts[i].log->kills.empty());
    }
    // Judged only once the slowest had ended.
    EXPECT_GE(clock.monotonicMillis() - starts[0].at, 1000);
    const std::string run = runOf("executeWebLogReader");
    EXPECT_TRUE(logged(3, run + ": Executing \"" + bin() +
                              "vexaro_WebLogReader.exe\" alpha \"/logs/a b.log\" \"" + d + "/temp\" \"" + d +
                              "/work\" \"" + d + "/conf/primetime\"..."));
    EXPECT_TRUE(logged(4, run + ": Started process \"vexaro_weblogreader.exe\"."));
    EXPECT_TRUE(logged(4, run + ": Process \"vexaro_weblogreader.exe\" ended (3 instance(es))."));
    EXPECT_TRUE(logged(4, run + ": Process \"vexaro_weblogreader.exe\" instance no. 1 completed it's task."));
    // Instances are counted from 1, so no. 2 is starts[1]. The exit code itself appears only in
    // the log line; the message below just says "unknown".
    EXPECT_TRUE(logged(1, run +
                              ": Process \"vexaro_weblogreader.exe\" instance no. 2 failed due to an unknown "
                              "problem. Code = 2"));
    EXPECT_TRUE(logged(4, run + ": Process \"vexaro_weblogreader.exe\" instance no. 3 completed it's task."));
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{31, ERR, "vexaro_weblogreader.exe|unknown"}}));
}

TEST_F(WaitInPlaceTest, WebLogReadersThatAllEndWellGiveZero) {
    struct Case {
        std::string sources;
        std::vector<std::string> names;  // started, in order
    };
    // Having no sources at all is not an error: nothing starts, the log reports 0 instances and
    // the result is 0.
    const std::vector<Case> cases = {
        {"b(FileName)=\"/l/b\"{} a(FileName)=\"/l/a\"{} ", {"a", "b"}},
        // A name given twice keeps its first log file.
        {"a(FileName)=\"/l/first\"{} a(FileName)=\"/l/second\"{} ", {"a"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sources);
        useConfig("", c.sources);
        capture().clear();
        starts.clear();
        scripts = {{{200, 0}}};
        EXPECT_EQ(executeWebLogReader(nullptr), 0);
        std::vector<std::string> names;
        for (const Start& s : starts) names.push_back(s.arguments.at(0));
        EXPECT_EQ(names, c.names);
        EXPECT_TRUE(messages().empty());
        EXPECT_TRUE(debugContains("ended (" + std::to_string(c.names.size()) + " instance(es))."));
    }
    // The loop compares only the names, so the duplicate case is run once more to see which path
    // was kept. The last round started nothing, which is why starts needs no clearing here.
    useConfig("", "a(FileName)=\"/l/first\"{} a(FileName)=\"/l/second\"{} ");
    EXPECT_EQ(executeWebLogReader(nullptr), 0);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].arguments.at(1), "/l/first");
}

// A reader that could not start has no exit code: it fails the run, and the
// others still run and are waited for.
TEST_F(WaitInPlaceTest, AWebLogReaderThatCannotStartFailsTheRunWithoutAnExitCode) {
    useConfig("", "a(FileName)=\"/l/a\"{} b(FileName)=\"/l/b\"{} c(FileName)=\"/l/c\"{} ");
    // Fault 1 makes the start fail with a JobException and fault 2 with some other error. The two
    // are caught in different places, hence the different numbers in the message.
    for (int fault : {1, 2}) {
        SCOPED_TRACE(fault);
        capture().clear();
        starts.clear();
        prepare = [fault](std::size_t i, FakeProcess& p) {
            // Only the second reader fails, so the test sees both one that was started before the
            // failure and one that comes after it.
            if (i == 1) p.failExecute(fault);
        };
        EXPECT_EQ(executeWebLogReader(nullptr), -1);
        // All three are in the list because it records making; the counts below show that the
        // second never ran.
        ASSERT_EQ(starts.size(), 3u);
        EXPECT_EQ(starts[0].log->starts, 1);
        EXPECT_EQ(starts[1].log->starts, 0);
        EXPECT_EQ(starts[2].log->starts, 1);
        const std::string place = fault == 1 ? "2595" : "2607";
        // One message only: the failed start is reported as 15, and no exit code is judged for
        // that reader as well.
        EXPECT_EQ(messages(),
                  (std::vector<NetMessage>{{15, ERR, "Process exit code = 0. Functions " + place}}));
        if (fault == 2) {
            EXPECT_TRUE(
                logged(1, runOf("executeWebLogReader") + ": Failed to start WebLogReader. UNKNOWN ERROR"));
        }
        // The reader that could not start still counts as an instance.
        EXPECT_TRUE(debugContains("ended (3 instance(es))."));
        EXPECT_TRUE(debugContains("instance no. 3 completed it's task."));
    }
}

// Every key is read before anything starts; one bad source entry stops the
// whole call.
TEST_F(WaitInPlaceTest, AMissingOrBadWebLogReaderEntryStartsNothing) {
    struct Case {
        Config config;
        std::string key;
    };
    const std::string good = "a(FileName)=\"/l/a\"{} ";
    // The first three cases have a bad entry for b: a star in the path, a path ending in a slash,
    // and the wrong type. They are reported under "weblogreader.sources." with a final dot, while
    // a missing section is reported without it.
    const std::vector<Case> cases = {
        {{"", good + "b(FileName)=\"/l/b*\"{} c(FileName)=\"/l/c\"{} ", ""}, "weblogreader.sources."},
        {{"", good + "b(FileName)=\"/l/b/\"{} ", ""}, "weblogreader.sources."},
        {{"", good + "b(String)=\"/l/b\"{} ", ""}, "weblogreader.sources."},
        {{"", good, "weblogreader.working-dir"}, "weblogreader.working-dir"},
        {{"", good, "weblogreader.sources"}, "weblogreader.sources"},
        {{"", good, "Vexaro.directories.temp"}, "Vexaro.directories.temp"},
        {{"", good, "Vexaro.directories.conf"}, "Vexaro.directories.conf"},
        {{"", good, "Vexaro.directories.bin"}, "Vexaro.directories.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + c.config.sources);
        useConfig(c.config);
        capture().clear();
        EXPECT_EQ(executeWebLogReader(nullptr), -1);
        EXPECT_EQ(messages(), (std::vector<NetMessage>{{14, ERR, c.key}}));
    }
    // starts is not cleared between the rounds, so this one check covers all the cases, including
    // those where a good source comes before the bad one.
    EXPECT_TRUE(starts.empty());
}

// The readers are not stopped by a destroy message: it stays queued for the
// interpreter.
TEST_F(WaitInPlaceTest, TheWebLogReaderLeavesADestroyMessageQueued) {
    ASSERT_TRUE(Platform::postThreadMessage(self(), Platform::WM_DESTROY));
    scripts = {{{2000, 0}}};
    EXPECT_EQ(executeWebLogReader(nullptr), 0);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0].log->kills.empty());
    // Looks without removing; TearDown then empties the queue.
    const auto message = Platform::peekThreadMessage(Platform::PeekMode::Keep);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->message, Platform::WM_DESTROY);
}

using Launch = std::int32_t (*)(std::unique_ptr<ProcessInstance>);
// What differs from launcher to launcher, so that the tests below can run the same checks on all
// four. `file` is the name on disk, and `messageName` the lower-case form used in messages and log
// lines.
struct Identity {
    Launch function;
    const char* name;
    const char* file;
    const char* messageName;
    std::string failedJob;  // ERROR 15's text for a JobException at the start
    std::string failedOther;
};
const std::vector<Identity> IDENTITIES = {
    {executeSeatProbe, "executeSeatProbe", "vexaro_SeatProbe.exe", "vexaro_seatprobe.exe",
     "Process exit code = 0. Functions 2977", "Process exit code = 0. Functions 2988"},
    {executeKeyServerReader, "executeKeyServerReader", "vexaro_KeyServerReader.exe",
     "vexaro_keyserverreader.exe", "Process exit code = 0. Functions 3841",
     "Process exit code = 0. Functions 3852"},
    {executeTestProgram, "executeTestProgram", "vexaro_TaskPilot.exe", "vexaro_taskpilot.exe",
     "Functions 3154", "Functions 3162"},
    {executeWebLogReader, "executeWebLogReader", "vexaro_WebLogReader.exe", "vexaro_weblogreader.exe",
     "Process exit code = 0. Functions 2595", "Process exit code = 0. Functions 2607"},
};

TEST_F(WaitInPlaceTest, WithTheStopFlagSetNoneStartsOrLogs) {
    signalStop();
    // Cleared after signalStop, so that anything captured from here on comes from the launchers
    // themselves.
    capture().clear();
    for (const Identity& i : IDENTITIES) EXPECT_EQ(i.function(nullptr), 0) << i.name;
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(capture().records().empty());
}

TEST_F(WaitInPlaceTest, AMissingProgramOrKeyStartsNothing) {
    for (const Identity& i : IDENTITIES) {
        SCOPED_TRACE(i.name);
        capture().clear();
        FileUtils::removeFile(bin() + i.file, true);
        EXPECT_EQ(i.function(nullptr), -1);
        EXPECT_EQ(messages(), (std::vector<NetMessage>{{32, ERR, bin() + i.file}}));
        EXPECT_TRUE(logged(4, runOf(i.name) + ": Cannot start process \"" + i.messageName +
                                  "\" because the file \"" + bin() + i.file + "\" does not exist."));
        // Put back so that the key checks below fail on the key and not on an absent program.
        writeFile(bin() + i.file, "");
    }
    for (const char* key : {"Vexaro.directories.bin", "TaskPilot.script"}) {
        useConfig("", ONE_SOURCE, key);
        for (const Identity& i : IDENTITIES) {
            // Only the runner reads the script key, so the other launchers are skipped. The
            // std::string makes this a comparison of text; two plain pointers would be compared by
            // address.
            if (key == std::string("TaskPilot.script") && i.function != executeTestProgram) continue;
            SCOPED_TRACE(std::string(i.name) + " " + key);
            capture().clear();
            EXPECT_EQ(i.function(nullptr), -1);
            EXPECT_EQ(messages(), (std::vector<NetMessage>{{14, ERR, key}}));
        }
    }
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(controlWord(LauncherWord::TestProgram).load(), CONTROL_IDLE);
}

TEST_F(WaitInPlaceTest, AFailedStartIsReportedWithTheLaunchersPlace) {
    for (const Identity& i : IDENTITIES) {
        for (int fault : {1, 2}) {
            SCOPED_TRACE(std::string(i.name) + " " + std::to_string(fault));
            capture().clear();
            // Ignores the index because each process made in this test has to fail.
            prepare = [fault](std::size_t, FakeProcess& p) { p.failExecute(fault); };
            EXPECT_EQ(i.function(nullptr), -1);
            EXPECT_EQ(messages(),
                      (std::vector<NetMessage>{{15, ERR, fault == 1 ? i.failedJob : i.failedOther}}));
            // Drops the 7 letters of "execute", so "executeSeatProbe" becomes "SeatProbe". The
            // runner is the exception: the log calls it TaskPilot.
            const std::string display = std::string(i.name).substr(7);
            const std::string word = display == "TestProgram" ? "TaskPilot" : display;
            if (fault == 1) {
                EXPECT_TRUE(debugContains(runOf(i.name) + ": Job: Unable to start the job"));
            } else {
                EXPECT_TRUE(logged(1, runOf(i.name) + ": Failed to start " + word + ". UNKNOWN ERROR"));
            }
        }
    }
    // The runner's word is not touched when it never started.
    EXPECT_EQ(controlWord(LauncherWord::TestProgram).load(), CONTROL_IDLE);
}

TEST_F(WaitInPlaceTest, TheLaunchersAreRegisteredForTheirCodesAndAsBuiltIns) {
    Launchers::registerAll();
    EXPECT_EQ(StatementTable::jobFunction(4), executeSeatProbe);
    EXPECT_EQ(StatementTable::jobFunction(10), executeTestProgram);
    EXPECT_EQ(StatementTable::jobFunction(28), executeWebLogReader);
    EXPECT_EQ(StatementTable::jobFunction(33), executeKeyServerReader);
    const auto builtIns = Launchers::builtIns();
    for (const char* name : {"SeatProbe", "KeyServerReader", "TestProgram"})
        EXPECT_EQ(builtIns.count(name), 1u) << name;
    // The web-log reader can be reached through its job code 28 only.
    EXPECT_EQ(builtIns.count("WebLogReader"), 0u);
    // A built-in answers in the thread's form.
    scripts = {{{500, 1006}}};
    // Code 1006 makes the launcher return -1, which the built-in passes on as the unsigned 32-bit
    // value 0xFFFFFFFF.
    EXPECT_EQ(builtIns.at("SeatProbe")(nullptr), 0xFFFFFFFFu);
    // This is the second process of the test, with index 1, and it gets this script because the
    // last one in the list is repeated.
    scripts = {{{500, 0}}};
    EXPECT_EQ(builtIns.at("KeyServerReader")(nullptr), 0u);
}

}  // namespace
