// The interpreter with job functions of the test's own in the dispatch table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "JobsFixture.h"
#include "common/FileException.h"
#include "common/MonopolyRegistry.h"
#include "common/ProcessInstance.h"
#include "common/SystemInfo.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/ThreadId.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadTerminated.h"

using namespace Vexaro;
using VexaroTest::NetMessage;

namespace {

// The severity that errors() filters on and that the expected error messages of the tests carry.
constexpr int ERR = LoggerUnit::ERROR;

// Statement codes of the job functions the tests register.
constexpr std::int32_t PROGMETER = 2;
// ProgramChecksAndAHeaderInTheMiddle writes this code and those of progmeter and ping as bare
// numbers, so a change here has to be made there too.
constexpr std::int32_t HOSTPERF = 3;
constexpr std::int32_t PING = 14;
constexpr std::int32_t SUMMARIZE = 19;
constexpr std::int32_t KEYSERVERREADER = 33;

// What the test's job functions did, in order; one thread at a time.
std::vector<std::string> calls;
// One entry per call of progmeter or keyserverreader, true when the call was given a process. The
// other job functions add nothing, so the entries do not line up with those of calls.
std::vector<bool> gotProcess;
// What ping returns. SetUp puts it back to 0, and a test sets it to another value to turn ping
// into a failing statement.
std::int32_t pingResult = 0;

std::int32_t progmeter(std::unique_ptr<ProcessInstance> process) {
    calls.push_back("progmeter");
    gotProcess.push_back(process != nullptr);
    return 0;
}
std::int32_t hostperf(std::unique_ptr<ProcessInstance>) {
    calls.push_back("hostperf");
    return 0;
}
std::int32_t ping(std::unique_ptr<ProcessInstance>) {
    calls.push_back("ping");
    return pingResult;
}
std::int32_t keyserverreader(std::unique_ptr<ProcessInstance> process) {
    calls.push_back("keyserverreader");
    gotProcess.push_back(process != nullptr);
    return 0;
}
// Asks its own thread to end, as a kill of the job thread does.
std::int32_t destroyer(std::unique_ptr<ProcessInstance>) {
    calls.push_back("destroyer");
    // The function still returns 0, so a run that ends after it does so because of the message
    // waiting in the queue and not because of the result.
    Platform::postThreadMessage(Platform::currentThreadId(), Platform::WM_DESTROY);
    return 0;
}
// Has the wider signature of a statement function, which also gets the run's state, and is
// registered with setStatementFunction. It records the run name and the number of files in the
// state. Its -1 does not end the run, unlike a non-zero result of a job function.
std::int32_t summarize(JobRunState& state, const std::string& runName, const JobStatement&,
                       const std::vector<JobStatement>&) {
    calls.push_back("summarize " + runName + " " + std::to_string(state.files.size()));
    return -1;
}

// The dispatch table is shared by all tests, and some of them replace or remove entries, so SetUp
// registers the four standard functions again before each test. A test that needs a different
// function sets it after that.
class InterpreterTest : public VexaroTest::JobsTest {
  protected:
    void SetUp() override {
        calls.clear();
        gotProcess.clear();
        pingResult = 0;
        // The setter returns false for a code that takes no plain job function, so a wrong code
        // stops the test here instead of showing up later as a missing call.
        ASSERT_TRUE(StatementTable::setJobFunction(PROGMETER, progmeter));
        ASSERT_TRUE(StatementTable::setJobFunction(HOSTPERF, hostperf));
        ASSERT_TRUE(StatementTable::setJobFunction(PING, ping));
        ASSERT_TRUE(StatementTable::setJobFunction(KEYSERVERREADER, keyserverreader));
    }
    void TearDown() override {
        // A WM_DESTROY a test left must not reach the next one.
        while (Platform::peekThreadMessage(Platform::PeekMode::Remove)) {
        }
        JobsTest::TearDown();
    }
    // Filters the captured messages by severity and keeps their order. It sees everything since
    // the last capture().clear(), which is why tests with several phases clear the capture in
    // between.
    std::vector<NetMessage> errors() const {
        std::vector<NetMessage> out;
        for (const NetMessage& m : messages()) {
            if (m.severity == ERR) out.push_back(m);
        }
        return out;
    }
};

TEST_F(InterpreterTest, StatementsRunInOrderBetweenStartedAndFinished) {
    define(R"(Main {
        progmeter
        hostperf
        ping
        progmeter
    })");
    // The counter holds the last number handed out and is raised before use, so 16 makes this run
    // Main-17.
    jobRunCounter.store(16);
    EXPECT_EQ(runJob("Main"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"progmeter", "hostperf", "ping", "progmeter"}));
    EXPECT_EQ(debugAt(5), (std::vector<std::string>{
                              "Main-17: Started.", "Main-17: Running function progmeter.",
                              "Main-17: Running function hostperf.", "Main-17: Running function ping.",
                              "Main-17: Running function progmeter.", "Main-17: Finished."}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(InterpreterTest, HeaderOnlyProgramStartsAndFinishes) {
    // The header is a statement of its own, so this program has one statement and passes the check
    // for an empty program.
    define("Empty { }");
    EXPECT_EQ(runJob("Empty"), 0);
    EXPECT_EQ(debugAt(5), (std::vector<std::string>{"Empty-1: Started.", "Empty-1: Finished."}));
}

TEST_F(InterpreterTest, NonZeroJobFunctionEndsTheRunWithItsResult) {
    define(R"(Main {
        progmeter
        ping
        hostperf
    })");
    // The run stops at ping and returns 7: hostperf is not reached, and the closing "Finished."
    // line is left out because only a normal end writes it.
    pingResult = 7;
    EXPECT_EQ(runJob("Main"), 7);
    EXPECT_EQ(calls, (std::vector<std::string>{"progmeter", "ping"}));
    const auto lines = debugAt(5);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Main-1: Finished."), 0);
}

// Both statements start a nested run, but they treat its result differently: run drops it, while
// if passes a non-zero one on as the result of the enclosing run.
TEST_F(InterpreterTest, IfEndsTheRunOnANonZeroNestedResultWhileRunGoesOn) {
    define(R"(Fails {
            ping
        }
        ByRun {
            run "Fails"
            hostperf
        }
        ByIf {
            getconf bool1 "flags.on"
            if bool1 then "Fails"
            hostperf
        })");
    useConfig(R"(flags()=""{ on(Bool)=true{} })");
    pingResult = 5;
    // Fails returns 5, the run statement ignores that, hostperf still runs and the whole run ends
    // with 0.
    EXPECT_EQ(runJob("ByRun"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"ping", "hostperf"}));
    calls.clear();
    EXPECT_EQ(runJob("ByIf"), 5);
    EXPECT_EQ(calls, (std::vector<std::string>{"ping"}));
    // Nested runs take numbers from the same counter: ByRun is 1, its Fails is 2, so ByIf gets 3.
    EXPECT_TRUE(logged(5, "ByIf-3: If-test successfull. Executing command..."));
}

// No getconf sets bool1 here, and a bool variable starts out false, so the nested definition is
// not run and its 5 cannot end Main. The word "then" may be left out.
TEST_F(InterpreterTest, IfWithAFalseConditionGoesOn) {
    define(R"(Fails {
            ping
        }
        Main {
            if bool1 "Fails"
            hostperf
        })");
    pingResult = 5;
    EXPECT_EQ(runJob("Main"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"hostperf"}));
    EXPECT_TRUE(logged(5, "Main-1: If-test failed."));
}

// Never is not defined, so if Inner saw the true bool1 of Outer it would end with an error before
// progmeter. One progmeter call per inner run shows that each run starts with fresh variables.
TEST_F(InterpreterTest, NestedRunsHaveTheirOwnNamesAndVariables) {
    define(R"(Inner {
            if bool1 "Never"
            progmeter
        }
        Outer {
            getconf bool1 "flags.on"
            run "Inner"
            if bool1 "Inner"
        })");
    useConfig(R"(flags()=""{ on(Bool)=true{} })");
    EXPECT_EQ(runJob("Outer"), 0);
    // The inner runs do not see the outer bool1.
    EXPECT_EQ(calls, (std::vector<std::string>{"progmeter", "progmeter"}));
    const auto lines = debugAt(5);
    for (const char* line : {"Outer-1: Started.", "Inner-2: Started.", "Inner-2: Finished.",
                             "Inner-3: Started.", "Inner-3: Finished.", "Outer-1: Finished."}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

// Each case runs one faulty statement under a program named Job and expects -1, exactly one error
// and no later statement. Error 63 reports a wrong argument count as given and expected, 64 a
// wrong argument as position and expected type, and 68 a definition that was not found. The first
// letter of an argument gives its kind: b and s name variables by index, q starts a literal
// string.
TEST_F(InterpreterTest, StatementErrorsEndTheRunWithMinusOne) {
    constexpr std::int32_t IF = 22;
    constexpr std::int32_t RUN = 26;
    struct Case {
        JobStatement statement;
        NetMessage error;
    };
    // Some cases are less plain than they look. An empty second argument is reported as a count
    // error although the counts read 2 and 2. The arguments b4 and s4 are well formed but their
    // index is out of range. The argument s1 is valid, but the variable is still empty, so the
    // lookup fails with an empty name.
    const Case cases[] = {
        {{IF, {"b0"}}, {63, ERR, "Job|if|1|2"}},
        {{IF, {"b0", "qA", "qB"}}, {63, ERR, "Job|if|3|2"}},
        {{IF, {"b0", ""}}, {63, ERR, "Job|if|2|2"}},
        {{IF, {"s0", "qA"}}, {64, ERR, "Job|if|1|bool"}},
        {{IF, {"b4", "qA"}}, {64, ERR, "Job|if|1|bool"}},
        {{IF, {"b", "qA"}}, {64, ERR, "Job|if|1|bool"}},
        {{IF, {"b-1", "qA"}}, {64, ERR, "Job|if|1|bool"}},
        {{IF, {"b0", "i0"}}, {64, ERR, "Job|if|2|string"}},
        {{IF, {"b0", "s4"}}, {64, ERR, "Job|if|2|string"}},
        {{IF, {"b0", "sar"}}, {64, ERR, "Job|if|2|string"}},
        {{RUN, {}}, {63, ERR, "Job|run|0|1"}},
        {{RUN, {"qA", "qB"}}, {63, ERR, "Job|run|2|1"}},
        {{RUN, {"b0"}}, {64, ERR, "Job|run|1|string"}},
        {{RUN, {"s17"}}, {64, ERR, "Job|run|1|string"}},
        {{RUN, {"s99999"}}, {64, ERR, "Job|run|1|string"}},
        {{RUN, {"qMissing"}}, {68, ERR, "Job|run|Missing"}},
        {{RUN, {"s1"}}, {68, ERR, "Job|run|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.statement.code << " " << c.statement.arguments.size());
        // The capture and the call list would otherwise carry over from the previous case, and
        // errors() is compared with exactly one message.
        capture().clear();
        calls.clear();
        // A statement after the failing one shows whether the run went on.
        EXPECT_EQ(runProgram(program({c.statement, JobStatement(HOSTPERF, {})})), -1);
        EXPECT_EQ(errors(), std::vector<NetMessage>{c.error});
        EXPECT_TRUE(calls.empty());
    }
    // A true condition on a missing definition.
    capture().clear();
    useConfig(R"(flags()=""{ on(Bool)=true{} })");
    // Statement 17 loads flags.on into b2, which makes the condition true. Only then is the
    // definition looked up: with a false condition a missing name raises no error.
    EXPECT_EQ(runProgram(program({JobStatement(17, {"b2", "qflags.on"}), JobStatement(IF, {"b2", "qNone"}),
                                  JobStatement(HOSTPERF, {})})),
              -1);
    EXPECT_EQ(errors(), (std::vector<NetMessage>{{68, ERR, "Job|if|None"}}));
    EXPECT_TRUE(calls.empty());
}

// Each faulty program fails a different check, numbered Param1 to Param5 in the order tried here:
// no program, no statements, a first statement that is not a header, a header without a name, and
// a second header further down.
TEST_F(InterpreterTest, ProgramChecksAndAHeaderInTheMiddle) {
    using Program = std::vector<JobStatement>;
    EXPECT_EQ(static_cast<std::int32_t>(executeJob(nullptr)), -1);
    const Program empty;
    EXPECT_EQ(runProgram(empty), -1);
    const Program noHeader = {JobStatement(14, {})};
    EXPECT_EQ(runProgram(noHeader), -1);
    const Program nameless = {JobStatement(0, {})};
    EXPECT_EQ(runProgram(nameless), -1);
    // program() puts a Job header in front of the given statements, so the header for Other is the
    // second one. It is found only when the run reaches it, so progmeter has already been called
    // by then and statement 3 has not.
    const Program twoHeaders =
        program({JobStatement(2, {}), JobStatement(0, {"Other"}), JobStatement(3, {})});
    EXPECT_EQ(runProgram(twoHeaders), -1);
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{15, ERR, "executeJob:Param1"},
                                                   {15, ERR, "executeJob:Param2"},
                                                   {15, ERR, "executeJob:Param3"},
                                                   {15, ERR, "executeJob:Param4"},
                                                   {15, ERR, "executeJob:Param5"}}));
    EXPECT_EQ(calls, (std::vector<std::string>{"progmeter"}));
}

// These codes are passed over without an error, a call or a debug line, and the run goes on to
// progmeter. The list includes 99 and -1, so the lookup has to cope with negative codes as well.
TEST_F(InterpreterTest, CodesWithoutAFunctionDoNothing) {
    std::vector<JobStatement> statements;
    for (const std::int32_t code : {9, 11, 30, 31, 37, 38, 39, 42, 43, 46, 47, 48, 50, 51, 52, 53, 99, -1}) {
        statements.emplace_back(code, std::vector<std::string>{"qx"});
    }
    statements.emplace_back(PROGMETER, std::vector<std::string>{});
    EXPECT_EQ(runProgram(program(std::move(statements))), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"progmeter"}));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(debugAt(5), (std::vector<std::string>{"Job-1: Started.", "Job-1: Running function progmeter.",
                                                    "Job-1: Finished."}));
}

TEST_F(InterpreterTest, AnUnregisteredFunctionEndsTheRunAndSaysSo) {
    // A null function empties the entry. The statement itself is still known by name, so reaching
    // it is an error that ends the run, unlike the codes that never have a function.
    StatementTable::setJobFunction(HOSTPERF, nullptr);
    auto prog = program({JobStatement(PROGMETER, {}), JobStatement(HOSTPERF, {}), JobStatement(PING, {})});
    // Index 0 is the Job header and 1 is progmeter, so 2 is hostperf. The program is kept in a
    // variable so that its statements can be looked at after the run.
    prog[2].putProcess(std::make_unique<ProcessInstance>("/bin/true", "", true, false));
    EXPECT_EQ(runProgram(prog), -1);
    EXPECT_EQ(calls, (std::vector<std::string>{"progmeter"}));
    EXPECT_EQ(messages(),
              (std::vector<NetMessage>{
                  {15, ERR, "executeJob: statement hostperf has no job function in this build"}}));
    // Nothing took the process of the statement that did not run.
    EXPECT_TRUE(prog[2].holdsProcess());

    // The summarizing function comes from another library too.
    capture().clear();
    calls.clear();
    EXPECT_EQ(runProgram(program({JobStatement(SUMMARIZE, {"i3"}), JobStatement(PROGMETER, {})})), -1);
    EXPECT_EQ(messages(),
              (std::vector<NetMessage>{
                  {15, ERR, "executeJob: statement summarize has no job function in this build"}}));
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(StatementTable::setStatementFunction(SUMMARIZE, summarize));
    calls.clear();
    EXPECT_EQ(runProgram(program({JobStatement(SUMMARIZE, {"i3"}), JobStatement(PROGMETER, {})})), 0);
    // The run is Job-3 because the two failed runs above used up numbers 1 and 2. The call after
    // summarize shows that its -1 was dropped.
    EXPECT_EQ(calls, (std::vector<std::string>{"summarize Job-3 0", "progmeter"}));
}

// Each code belongs to one kind of function or to none, and a setter refuses codes of the other
// kind. Code 0 is the header, and SUMMARIZE takes only the wider signature.
TEST_F(InterpreterTest, TheTableTakesOnlyFunctionsOfTheirKind) {
    EXPECT_FALSE(StatementTable::setJobFunction(0, progmeter));
    EXPECT_FALSE(StatementTable::setJobFunction(1, progmeter));
    EXPECT_FALSE(StatementTable::setJobFunction(9, progmeter));
    EXPECT_FALSE(StatementTable::setJobFunction(SUMMARIZE, progmeter));
    EXPECT_FALSE(StatementTable::setJobFunction(50, progmeter));
    EXPECT_FALSE(StatementTable::setJobFunction(-1, progmeter));
    EXPECT_FALSE(StatementTable::setStatementFunction(PROGMETER, summarize));
    EXPECT_FALSE(StatementTable::setStatementFunction(17, summarize));
    // The refused calls left the registered function in place, and a lookup far outside the known
    // codes gives null.
    EXPECT_EQ(StatementTable::jobFunction(PROGMETER), &progmeter);
    EXPECT_EQ(StatementTable::jobFunction(1000), nullptr);
}

TEST_F(InterpreterTest, TheAdoptedProcessIsHandedOverOnce) {
    define(R"(Special {
        keyserverreader
        progmeter
    })");
    const CronJob* definition = Cron::findJobDefinition("Special");
    ASSERT_NE(definition, nullptr);
    // Statement 0 is the header, so 1 is keyserverreader and 2 is progmeter. The processes are put
    // into the definition itself, which both runs share, so what the first run takes is gone for
    // the second.
    definition->statements[1].putProcess(std::make_unique<ProcessInstance>("/bin/true", "", true, false));
    definition->statements[2].putProcess(std::make_unique<ProcessInstance>("/bin/true", "", true, false));
    EXPECT_EQ(runJob("Special"), 0);
    EXPECT_EQ(runJob("Special"), 0);
    // keyserverreader never takes one; progmeter takes its process on the first run only.
    EXPECT_EQ(gotProcess, (std::vector<bool>{false, true, false, false}));
    // The process stays with the statement even after two runs, because the interpreter passes
    // none to keyserverreader.
    EXPECT_TRUE(definition->statements[1].holdsProcess());
    EXPECT_FALSE(definition->statements[2].holdsProcess());
}

TEST_F(InterpreterTest, DestroyBeforeAStatementEndsTheRunNormally) {
    define(R"(Main {
        progmeter
        hostperf
    })");
    // This thread's queue comes with its first look at it.
    Platform::peekThreadMessage(Platform::PeekMode::Keep);
    ASSERT_TRUE(Platform::postThreadMessage(Platform::currentThreadId(), Platform::WM_DESTROY));
    // The queue is looked at before each statement, so the message ends the run before progmeter.
    // That counts as a normal end: the result is 0 and "Finished." is logged.
    EXPECT_EQ(runJob("Main"), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(debugAt(5), (std::vector<std::string>{"Main-1: Started.", "Main-1: Finished."}));
    // The message stays for whoever runs the thread.
    const auto message = Platform::peekThreadMessage(Platform::PeekMode::Keep);
    ASSERT_TRUE(message);
    // The interpreter only peeks and leaves the message in the queue. An enclosing run depends on
    // this to notice it too.
    EXPECT_EQ(message->message, Platform::WM_DESTROY);
}

// The message posted by the first statement ends Inner before hostperf. It is still queued when
// control returns to Outer, which therefore ends before progmeter. Both runs end normally and log
// "Finished.".
TEST_F(InterpreterTest, DestroyInsideANestedRunEndsItAndTheEnclosingRun) {
    ASSERT_TRUE(StatementTable::setJobFunction(PING, destroyer));
    define(R"(Inner {
            ping
            hostperf
        }
        Outer {
            run "Inner"
            progmeter
        })");
    EXPECT_EQ(runJob("Outer"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"destroyer"}));
    const auto lines = debugAt(5);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Inner-2: Finished."), lines.end());
    EXPECT_EQ(lines.back(), "Outer-1: Finished.");
}

TEST_F(InterpreterTest, TheStopSignalKeepsNewRunsFromStarting) {
    define("Main {\nprogmeter\n}");
    signalStop();
    EXPECT_TRUE(logged(1, "Got signal to stop."));
    // The signal reaches every control word, and resetStopSignal sets each of them back to idle.
    for (const auto& word : launcherControl) EXPECT_EQ(word.load(), CONTROL_STOP);
    capture().clear();
    // A run refused because of the stop signal returns 0 like a successful one, so the result
    // alone does not tell the two apart.
    EXPECT_EQ(runJob("Main"), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(debugLines().empty());
    unsigned long runTime = 0;
    // No run time was written either: getDword gives 2 when the value is not there and 0 when it
    // was read.
    EXPECT_EQ(SystemInfo::getDword("MainRunTime", runTime), 2);

    // The signal stays set until it is reset, and no run starts before that.
    resetStopSignal();
    for (const auto& word : launcherControl) EXPECT_EQ(word.load(), CONTROL_IDLE);
    EXPECT_EQ(runJob("Main"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"progmeter"}));
}

TEST_F(InterpreterTest, EachRunWritesItsRunTime) {
    // The clock counts milliseconds and the run time is stored in whole seconds, so
    // 1,700,000,000,500 becomes 1,700,000,000 and the last 500 ms are cut off.
    Platform::SimulatedClock clock(1'700'000'000'500);
    Platform::ScopedClock scoped(clock);
    define(R"(Outer {
            run "Inner"
        }
        Inner { })");
    EXPECT_EQ(runJob("Outer"), 0);
    // The nested run writes a value under its own definition's name, next to the one of the
    // enclosing run.
    for (const char* name : {"OuterRunTime", "InnerRunTime"}) {
        unsigned long value = 0;
        ASSERT_EQ(SystemInfo::getDword(name, value), 0) << name;
        EXPECT_EQ(value, 1'700'000'000ul) << name;
    }
}

// A registry store that takes no writes: each job's run time is one ERROR,
// however often it fails, until a write of it succeeds; the runs go on.
TEST_F(InterpreterTest, ARunTimeThatCannotBeWrittenIsOneErrorPerJobUntilAWriteSucceeds) {
    define(R"(Main { }
        Other { })");
    // Returns the job names from the run time errors, which have id 94 and the job name before the
    // first '|'. It also clears the capture, so each call covers only what was logged since the
    // one before.
    const auto runTimeErrors = [this] {
        std::vector<std::string> jobs;
        for (const NetMessage& m : errors()) {
            if (m.id == 94) jobs.push_back(m.params.substr(0, m.params.find('|')));
        }
        capture().clear();
        return jobs;
    };
    const std::string key = SystemInfo::settingsKey();
    {
        // Only values whose name ends in RunTime fail, and only until the end of this block.
        Platform::Registry::ScopedWriteFailure full(
            [](const std::string&, const std::string& name) { return name.ends_with("RunTime"); });
        EXPECT_EQ(runJob("Main"), 0);
        EXPECT_EQ(runJob("Main"), 0);
        EXPECT_EQ(runJob("Other"), 0);
        // Read before runTimeErrors(), which would clear the messages.
        const std::vector<NetMessage> said = errors();
        // Three runs failed to write but there are two errors: the second run of Main says
        // nothing, while Other is counted separately.
        ASSERT_EQ(said.size(), 2u);
        EXPECT_EQ(said[0], (NetMessage{94, ERR, "Main|MainRunTime|" + key}));
        EXPECT_EQ(runTimeErrors(), (std::vector<std::string>{"Main", "Other"}));
        EXPECT_EQ(runJob("Main"), 0);
        EXPECT_TRUE(runTimeErrors().empty());
    }
    // Writes work again here, and this success is what lets Main report a new failure below.
    EXPECT_EQ(runJob("Main"), 0);
    unsigned long value = 0;
    EXPECT_EQ(SystemInfo::getDword("MainRunTime", value), 0);
    EXPECT_TRUE(runTimeErrors().empty());
    // This failure covers every value name and lasts until the end of the test.
    Platform::Registry::ScopedWriteFailure again([](const std::string&, const std::string&) { return true; });
    EXPECT_EQ(runJob("Main"), 0);
    EXPECT_EQ(runJob("Other"), 0);
    // Main's write succeeded in between; Other's never did.
    EXPECT_EQ(runTimeErrors(), (std::vector<std::string>{"Main"}));
}

// A run that ends normally gives up its monopolized name. A run that ends with any other result
// keeps it, and the name stays with the thread until releaseThread is called.
TEST_F(InterpreterTest, MonopolizeTwiceFailsAndOnlyANormalEndReleasesTheName) {
    define(R"(Twice {
            monopolize
            monopolize
            progmeter
        }
        Once {
            monopolize
            progmeter
        }
        Failing {
            monopolize
            ping
        })");
    // The second monopolize fails although the name is held by the very same run, so holding a
    // name is not counted or nested.
    EXPECT_EQ(runJob("Twice"), -1);
    EXPECT_EQ(errors(), (std::vector<NetMessage>{{62, ERR, "Twice"}}));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logged(5, "Twice-1: Running function monopolize."));
    // Left to the scheduler's purge of the thread's names.
    MonopolyRegistry::releaseThread(Platform::currentThreadId());

    // The second run succeeds only because the first gave the name back at its normal end.
    EXPECT_EQ(runJob("Once"), 0);
    EXPECT_EQ(runJob("Once"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"progmeter", "progmeter"}));

    pingResult = 3;
    // This run gets past monopolize and ends with 3 from ping, which leaves the name held. The
    // next run therefore fails at monopolize with -1 and does not reach ping.
    EXPECT_EQ(runJob("Failing"), 3);
    capture().clear();
    EXPECT_EQ(runJob("Failing"), -1);
    EXPECT_EQ(errors(), (std::vector<NetMessage>{{62, ERR, "Failing"}}));
    MonopolyRegistry::releaseThread(Platform::currentThreadId());
}

TEST_F(InterpreterTest, MonopolizeHoldsTheNameAgainstOtherThreads) {
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::int32_t otherResult = 0;
    // The job function below is a lambda without captures, so it cannot refer to the local flags
    // directly and reaches them through these static pointers.
    static std::atomic<bool>* heldFlag = nullptr;
    static std::atomic<bool>* releaseFlag = nullptr;
    heldFlag = &held;
    releaseFlag = &release;
    // The first run waits inside its job function while it holds the name.
    ASSERT_TRUE(
        StatementTable::setJobFunction(HOSTPERF, [](std::unique_ptr<ProcessInstance>) -> std::int32_t {
            heldFlag->store(true);
            while (!releaseFlag->load()) std::this_thread::yield();
            return 0;
        }));
    define(R"(Shared {
        monopolize
        hostperf
    })");
    std::thread first([&] { otherResult = runJob("Shared"); });
    while (!held.load()) std::this_thread::yield();
    // The first run is known to be inside hostperf by now, so this run is turned away at
    // monopolize and does not wait for the name.
    EXPECT_EQ(runJob("Shared"), -1);
    release.store(true);
    // otherResult is a plain integer written by the other thread, so it may be read only after the
    // join.
    first.join();
    EXPECT_EQ(otherResult, 0);
    // The release flag is still true, so hostperf returns at once. The result 0 shows that the
    // first run gave the name back.
    EXPECT_EQ(runJob("Shared"), 0);
}

// Run numbers go from 1 to 4294967294. After the largest, the counter skips both 4294967295 and 0
// and continues with 1.
TEST_F(InterpreterTest, RunNamesWrapPastTheLargestCounterValue) {
    std::atomic<std::uint32_t> counter{4294967293u};
    EXPECT_EQ(makeRunName("SendData", &counter), "SendData-4294967294");
    EXPECT_EQ(makeRunName("SendData", &counter), "SendData-1");
    EXPECT_EQ(makeRunName("SendData", &counter), "SendData-2");

    define("Main { }");
    jobRunCounter.store(4294967294u);
    EXPECT_EQ(runJob("Main"), 0);
    EXPECT_TRUE(logged(5, "Main-1: Started."));
}

TEST_F(InterpreterTest, RunNumbersAreNeverHandedOutTwice) {
    // Only 294 numbers are left before the wrap, so of the 8000 names 7706 come after it and the
    // threads cross the wrap while competing for numbers.
    std::atomic<std::uint32_t> counter{4294967000u};
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    // Sized before the threads start, and each thread appends only to its own list, so the names
    // need no lock.
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) names[t].push_back(makeRunName("R", &counter));
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& list : names) all.insert(list.begin(), list.end());
    // A number handed out twice would collapse into one entry of the set and make it smaller than
    // 8000.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(all.count("R-4294967295"), 0u);
    EXPECT_EQ(all.count("R-0"), 0u);
}

// The limit also covers definitions that call each other in a circle. Its error ends every
// enclosing run, although a run statement otherwise ignores a nested failure; without that, each
// level of Loop would go on to progmeter.
TEST_F(InterpreterTest, DefinitionsThatRunThemselvesStopAtTheDepthLimit) {
    define(R"(Loop {
            run "Loop"
            progmeter
        }
        PingPong {
            run "Pong"
        }
        Pong {
            run "PingPong"
        })");
    EXPECT_EQ(runJob("Loop"), -1);
    const auto lines = debugAt(5);
    // Counts the runs that really started. The run beyond the limit is refused before it logs
    // "Started.".
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.ends_with("Started."); }),
              MAX_JOB_DEPTH);
    EXPECT_EQ(errors(),
              (std::vector<NetMessage>{{15, ERR, "executeJob: job definitions nested more than 16 deep"}}));
    // No run of the chain went on after the limit.
    EXPECT_TRUE(calls.empty());

    capture().clear();
    EXPECT_EQ(runJob("PingPong"), -1);
    // The failure passes up through all levels but is reported once.
    EXPECT_EQ(errors().size(), 1u);

    // The thread is fit for the next run.
    define("Plain {\nprogmeter\n}");
    // The nesting depth has to be back at zero after a refused chain, or this run would be refused
    // as well.
    EXPECT_EQ(runJob("Plain"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"progmeter"}));
}

// An exception becomes error 15 and the result -1 for the run whose function threw it. The three
// functions cover the library's own exception type, a standard exception, and a thrown value that
// carries no text.
TEST_F(InterpreterTest, AnExceptionFromAJobFunctionEndsOnlyItsOwnRun) {
    ASSERT_TRUE(StatementTable::setJobFunction(PING, [](std::unique_ptr<ProcessInstance>) -> std::int32_t {
        throw FileException(FileException::FL_CANNOT_OPEN, "data.txt", "Launcher.cpp", 12);
    }));
    ASSERT_TRUE(StatementTable::setJobFunction(
        HOSTPERF,
        [](std::unique_ptr<ProcessInstance>) -> std::int32_t { throw std::runtime_error("out of order"); }));
    ASSERT_TRUE(StatementTable::setJobFunction(
        KEYSERVERREADER, [](std::unique_ptr<ProcessInstance>) -> std::int32_t { throw 42; }));
    define(R"(Throws {
            ping
            progmeter
        }
        Std {
            hostperf
        }
        Odd {
            keyserverreader
        }
        Outer {
            run "Throws"
            progmeter
        })");
    EXPECT_EQ(runJob("Throws"), -1);
    EXPECT_EQ(runJob("Std"), -1);
    EXPECT_EQ(runJob("Odd"), -1);
    const auto errs = errors();
    ASSERT_EQ(errs.size(), 3u);
    // Only the start of the text and two parts of it are checked: the file name given to the
    // exception, and the source position, where "Launcher.cpp" and 12 appear as "Launcher.(12)".
    EXPECT_TRUE(errs[0].params.starts_with("executeJob: File: File cannot be opened. (Code: 60.5)"))
        << errs[0].params;
    EXPECT_NE(errs[0].params.find("data.txt"), std::string::npos);
    EXPECT_NE(errs[0].params.find("Launcher.(12)"), std::string::npos);
    EXPECT_EQ(errs[1].params, "executeJob: out of order");
    EXPECT_EQ(errs[2].params, "executeJob: unknown exception");
    EXPECT_TRUE(calls.empty());

    // A nested run's exception is its own: the run statement goes on.
    EXPECT_EQ(runJob("Outer"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"progmeter"}));
}

// Unlike other exceptions, this one must leave executeJob unchanged and without an error message,
// so a handler that catches everything has to let it through first.
TEST_F(InterpreterTest, ATerminationRequestPassesThrough) {
    ASSERT_TRUE(StatementTable::setJobFunction(
        PING, [](std::unique_ptr<ProcessInstance>) -> std::int32_t { throw Platform::ThreadTerminated(9); }));
    define("Main {\nping\n}");
    EXPECT_THROW(runJob("Main"), Platform::ThreadTerminated);
    EXPECT_TRUE(errors().empty());
}

TEST_F(InterpreterTest, AMissingDefinitionByName) {
    // A name that cannot be found when a job is started directly gives error 69 with the name
    // alone, while the run and if statements report 68 with the job and the statement. No run
    // starts, so nothing else is logged.
    EXPECT_EQ(runJob("SendData"), -1);
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{69, ERR, "SendData"}}));
}

// Compares the characters and not the pointers, so the word has to match exactly, including the
// trailing underscore.
TEST_F(InterpreterTest, HelloRequestWord) { EXPECT_STREQ(helloRequestWord(), "HEL_WLD3_REQ_"); }

}  // namespace
