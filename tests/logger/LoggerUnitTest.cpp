/*
 * Drives LoggerUnit, LoggerCentre and LogMessengerDirect against an engine that keeps its lines in
 * memory, and compares return values and exact record lines. A call runs from the unit through the
 * centre, which stamps its source id, then through the messenger to the engine, whose answer comes
 * back the same way. A filtered call answers true without reaching the engine, while false means
 * that a record was refused or had nowhere to go. Severity, debug level and time mode are set
 * through static functions and outlast a test, so the fixture restores them on both sides of each
 * one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/IPCException.h"
#include "common/SmartPointer.h"
#include "logger/engine/LogMessengerDirect.h"
#include "logger/engine/LoggerBase.h"
#include "logger/handle/LogCommons.h"
#include "logger/handle/LoggerCentre.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"
#include "platform/ThreadTerminated.h"

using namespace Vexaro;

namespace {

// Ends a field in a record line. The same byte inside a text must not survive, or the text would
// split into two fields; the cases below expect a space in its place.
const std::string FS = "\x1C";

// The separator follows the last field too, so {"a", "b"} becomes a, FS, b, FS and not a joined
// list.
std::string line(std::initializer_list<std::string> fields) {
    std::string out;
    for (const auto& f : fields) out += f + FS;
    return out;
}

// Stands in for the log engine: keeps every line it is given.
class RecordingEngine : public LoggerBase {
  public:
    // What log() does once it has stored the line. Terminate stands apart from the other two
    // throws because units must let it through where they swallow ordinary failures.
    enum class Answer { Accept, Refuse, Throw, ThrowIpc, Terminate };

    // The counter is shared by all engines of the process, so a test that reads it sets it to zero
    // first.
    ~RecordingEngine() override { ++destroyed; }

    // The line is stored before the answer is looked at, so a refused or throwing call still shows
    // up in lines(). That is how a test tells "sent but failed" from "never sent".
    bool log(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        if (answer == Answer::Throw) throw std::runtime_error("engine failed");
        if (answer == Answer::ThrowIpc) throw IPCException(IPCException::IC_CANNOT_SEND);
        if (answer == Answer::Terminate) throw Platform::ThreadTerminated(9);
        return answer == Answer::Accept;
    }

    // Hands out a copy made under the lock, so the caller can walk it while other threads still
    // append.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

    // Atomic because tests switch it without taking the mutex that log() holds while reading it.
    std::atomic<Answer> answer{Answer::Accept};
    static inline std::atomic<int> destroyed{0};

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The transport as the Core builds it, connected to a recording engine.
struct Transport {
    // With connect set to false the engine exists but the messenger has not been told of it, which
    // gives the state before the engine is connected.
    explicit Transport(bool connect = true) {
        auto* d = new LogMessengerDirect;
        direct = d;
        messenger = SmartPointer<LogMessenger>(d);
        centre = SmartPointer<LoggerCentre>(new LoggerCentre(1, messenger));
        engine = new RecordingEngine;
        engineHandle = SmartPointer<LoggerBase>(engine);
        if (connect) direct->setLoggerBase(engineHandle);
    }

    // Owns nothing. It is there to reach setLoggerBase, and is valid only as long as some handle
    // keeps the messenger alive.
    LogMessengerDirect* direct;
    SmartPointer<LogMessenger> messenger;
    SmartPointer<LoggerCentre> centre;
    RecordingEngine* engine;
    // Keeps the engine alive after a test has ended the centre, so the recorded lines can still be
    // read through the raw pointer above.
    SmartPointer<LoggerBase> engineHandle;
};

// Gives each test default thresholds and a clock that moves only when told to. The clock starts
// 250 ms past second 1700000000, and records are expected to show 1700000000, so the fraction is
// cut off.
class LoggerUnitTest : public ::testing::Test {
  protected:
    LoggerUnitTest() : clock_(1700000000250), scoped_(clock_) {}

    void SetUp() override { resetThresholds(); }
    void TearDown() override { resetThresholds(); }

    static void resetThresholds() {
        // Out-of-range values are ignored, so walk back to the defaults.
        LoggerUnit::setGlobalSeverity(0);
        LoggerUnit::setGlobalDebugLevel(5);
        // These three values are the defaults the tests rely on: severity 0 and debug level 5 let
        // every regular record through.
        LoggerUnit::setTimeMode(1);
    }

    // Names the calling thread, so it fits an expected line only when the logging call runs on
    // that same thread.
    std::string thread() const { return std::to_string(Platform::currentThreadId()); }

    Platform::SimulatedClock clock_;
    // Must stay below clock_: members are built in order of declaration and destroyed in reverse,
    // so the clock exists before this object takes it and outlives it.
    Platform::ScopedClock scoped_;
};

using MessageCall = std::function<bool(LoggerUnit&)>;

// The five message calls, by severity.
const MessageCall MESSAGE_CALLS[] = {
    [](LoggerUnit& u) { return u.notice(1); }, [](LoggerUnit& u) { return u.warning(1); },
    [](LoggerUnit& u) { return u.error(1); },  [](LoggerUnit& u) { return u.critical(1); },
    [](LoggerUnit& u) { return u.fatal(1); },
};

}  // namespace

// Checks each threshold setting by two signs at once: the answer of the call and the number of
// lines that arrived. One unit serves all cases, which shows that a new threshold also applies to
// units that already exist.
TEST_F(LoggerUnitTest, ThresholdsDecideWhatIsSent) {
    struct Case {
        const char* name;
        // Order matters: {2, 6, -1, 100} must end at 2, because the three later values are out of
        // range and ignored.
        std::vector<int> severities;   // set in this order
        std::vector<int> debugLevels;  // set in this order
        int minSeverity;               // in force afterwards
        int maxDebugLevel;
    };
    const Case cases[] = {
        {"defaults", {}, {}, 0, 5},
        {"severity 2 filters notices and warnings", {2}, {}, 2, 5},
        {"severity 5 lets no message through", {5}, {}, 5, 5},
        {"out-of-range severities keep the previous one", {2, 6, -1, 100}, {}, 2, 5},
        {"debug level 0 passes only level 0", {}, {0}, 0, 0},
        {"debug level 3", {}, {3}, 0, 3},
        {"out-of-range debug levels keep the previous one", {}, {2, 6, -1}, 0, 2},
        {"both", {4}, {1}, 4, 1},
    };
    Transport t;
    LoggerUnit unit(t.centre, 5);
    for (const auto& c : cases) {
        resetThresholds();
        for (int s : c.severities) LoggerUnit::setGlobalSeverity(s);
        for (int l : c.debugLevels) LoggerUnit::setGlobalDebugLevel(l);
        EXPECT_EQ(LoggerUnit::getGlobalDebugLevel(), c.maxDebugLevel) << c.name;
        // The engine refuses, so a sent record answers false and a filtered one true.
        t.engine->answer = RecordingEngine::Answer::Refuse;
        // Severity doubles as the index into MESSAGE_CALLS, from notice at 0 to fatal at 4. With a
        // minimum of 2, notice and warning answer true with no line, while error, critical and
        // fatal answer false with one line each.
        for (int severity = 0; severity <= 4; ++severity) {
            t.engine->clear();
            const bool sent = severity >= c.minSeverity;
            EXPECT_EQ(MESSAGE_CALLS[severity](unit), !sent) << c.name << " severity " << severity;
            EXPECT_EQ(t.engine->lines().size(), sent ? 1u : 0u) << c.name << " severity " << severity;
        }
        // Runs one step past both ends of the range 0 to 5. Only the upper limit filters: level -1
        // is sent even at debug level 0, and level 6 is filtered even at 5.
        for (int level = -1; level <= 6; ++level) {
            t.engine->clear();
            const bool sent = level <= c.maxDebugLevel;
            EXPECT_EQ(unit.debug(level, "x"), !sent) << c.name << " level " << level;
            EXPECT_EQ(unit.debug(level, std::string("x")), !sent) << c.name << " level " << level;
            EXPECT_EQ(unit.debug(level, "%s", ParamStream::create() << "x"), !sent)
                << c.name << " level " << level;
            // The three debug overloads were each called once since the clear, so a level that
            // passes leaves three lines.
            EXPECT_EQ(t.engine->lines().size(), sent ? 3u : 0u) << c.name << " level " << level;
        }
    }
}

// Pins down the exact layout of the lines. A debug record ends with level, text and thread; a
// numbered message ends with severity, parameters, thread and message id.
TEST_F(LoggerUnitTest, EachCallBecomesOneRecordLine) {
    struct Case {
        const char* name;
        std::function<bool(LoggerUnit&)> call;
        // The first entry is the kind, DEBUG or LOG, which goes in ahead of source, module and
        // time; the remaining entries follow them.
        std::vector<std::string> fields;  // after source, module and time
    };
    // A typed null keeps the argument a const char*, so the null handling of that overload is what
    // runs, both in debug() and in the parameter stream.
    const char* nullText = nullptr;
    const std::string T = thread();
    // Ends each parameter in the parameter field. A parameter starts with s for text or n for a
    // number, so "x" and 42 become sx, 0x1A, n42, 0x1A.
    const std::string A = "\x1A";
    const Case cases[] = {
        {"debug text", [](LoggerUnit& u) { return u.debug(3, "x"); }, {"DEBUG", "3", "x", T}},
        {"debug string",
         [](LoggerUnit& u) { return u.debug(2, std::string("a b")); },
         {"DEBUG", "2", "a b", T}},
        {"debug level 0", [](LoggerUnit& u) { return u.debug(0, ""); }, {"DEBUG", "0", "", T}},
        {"debug format",
         [](LoggerUnit& u) {
             // %i writes its number bare and %d puts it between backslashes, so 5 appears as 5 and
             // 6 as \6\.
             return u.debug(1, "Cron: %s took %i s, %d", ParamStream::create() << "job" << 5 << 6);
         },
         {"DEBUG", "1", "Cron: job took 5 s, \\6\\", T}},
        {"null debug text is empty",
         [&](LoggerUnit& u) { return u.debug(4, nullText); },
         {"DEBUG", "4", "", T}},
        {"null debug format is empty",
         [&](LoggerUnit& u) { return u.debug(4, nullText, ParamStream::create() << 1); },
         {"DEBUG", "4", "", T}},
        {"record separator in a debug text",
         [](LoggerUnit& u) {
             // The literal is split because a hex escape takes in every hex digit that follows,
             // and b is one.
             return u.debug(2,
                            "a\x1C"
                            "b");
         },
         {"DEBUG", "2", "a b", T}},
        {"record separator in a format parameter",
         [](LoggerUnit& u) {
             return u.debug(2, "<%s>",
                            ParamStream::create() << "a\x1C"
                                                     "b");
         },
         {"DEBUG", "2", "<a b>", T}},
        {"notice", [](LoggerUnit& u) { return u.notice(21); }, {"LOG", "0", "", T, "21"}},
        {"warning", [](LoggerUnit& u) { return u.warning(9); }, {"LOG", "1", "", T, "9"}},
        {"error", [](LoggerUnit& u) { return u.error(14); }, {"LOG", "2", "", T, "14"}},
        {"critical", [](LoggerUnit& u) { return u.critical(16); }, {"LOG", "3", "", T, "16"}},
        {"fatal", [](LoggerUnit& u) { return u.fatal(1); }, {"LOG", "4", "", T, "1"}},
        {"error with parameters",
         [](LoggerUnit& u) { return u.error(14, ParamStream::create() << "x" << 42); },
         {"LOG", "2", "sx" + A + "n42" + A, T, "14"}},
        {"notice with parameters",
         [](LoggerUnit& u) { return u.notice(30, ParamStream::create() << -1); },
         {"LOG", "0", "n-1" + A, T, "30"}},
        {"warning with parameters",
         [](LoggerUnit& u) { return u.warning(3, ParamStream::create() << ""); },
         {"LOG", "1", "s" + A, T, "3"}},
        {"critical with parameters",
         [](LoggerUnit& u) { return u.critical(6, ParamStream::create() << 7u); },
         {"LOG", "3", "n7" + A, T, "6"}},
        {"fatal with parameters",
         [](LoggerUnit& u) { return u.fatal(15, ParamStream::create() << "f"); },
         {"LOG", "4", "sf" + A, T, "15"}},
        {"null text parameter",
         [&](LoggerUnit& u) { return u.error(2, ParamStream::create() << nullText << 1); },
         {"LOG", "2", "s" + A + "n1" + A, T, "2"}},
        {"hostile text parameter",
         [](LoggerUnit& u) {
             // Both control bytes turn into spaces. Otherwise this one text would read as further
             // fields and as an extra parameter n1; instead it stays a single parameter, followed
             // by the real n3.
             return u.error(2, ParamStream::create() << "a\x1C"
                                                        "9\x1C"
                                                        "9\x1A"
                                                        "n1"
                                                     << 3);
         },
         {"LOG", "2", "sa 9 9 n1" + A + "n3" + A, T, "2"}},
        {"empty parameter stream",
         [](LoggerUnit& u) { return u.error(5, ParamStream::create()); },
         {"LOG", "2", "", T, "5"}},
    };
    Transport t;
    LoggerUnit unit(t.centre, 5);
    for (const auto& c : cases) {
        // Drops the line that the unit wrote on its creation, or the previous case's line, so
        // exactly one is left to compare.
        t.engine->clear();
        EXPECT_TRUE(c.call(unit)) << c.name;
        // Puts the record together in line order. For notice(21) that is Vexaro, LOG, 1, 5,
        // 1700000000, then 0, an empty parameter field, the thread and 21.
        std::vector<std::string> fields{"Vexaro", c.fields[0], "1", "5", "1700000000"};
        fields.insert(fields.end(), c.fields.begin() + 1, c.fields.end());
        std::string expected;
        for (const auto& f : fields) expected += f + FS;
        const auto lines = t.engine->lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], expected) << c.name;
    }
}

// A job argument of megabytes reaches every log file with each line that
// names it: numbered messages and debug lines carry it cut at 4 KiB.
TEST_F(LoggerUnitTest, LongTextArgumentsReachTheEngineCut) {
    const std::string huge(8u << 20, 'x');
    // The first 4096 bytes stay and a note gives the full length: 8 shifted left by 20 is 8388608.
    const std::string kept = std::string(4096, 'x') + " [... 8388608 bytes]";
    Transport t;
    LoggerUnit unit(t.centre, 5);
    t.engine->clear();
    EXPECT_TRUE(unit.error(15, ParamStream::create() << huge << 3));
    // The cut applies to the argument and not to the finished text, so the closing quote and full
    // stop after the long argument must still arrive.
    EXPECT_TRUE(unit.debug(1, "%s: Started \"%s\".", ParamStream::create() << "run-1" << huge));
    const auto lines = t.engine->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(FS + "s" + kept + "\x1A" + "n3\x1A" + FS), std::string::npos);
    // The kept text with its note is 4116 bytes, which leaves 183 for all other fields.
    EXPECT_LT(lines[0].size(), 4300u);
    EXPECT_NE(lines[1].find(FS + "run-1: Started \"" + kept + "\"." + FS), std::string::npos);
    EXPECT_LT(lines[1].size(), 4300u);
}

// The time must be read at each call and not when the unit is created, so two calls of one unit
// have to differ once the clock moves.
TEST_F(LoggerUnitTest, RecordsCarryTheTimeOfTheCall) {
    Transport t;
    LoggerUnit unit(t.centre, 0);
    t.engine->clear();
    unit.debug(1, "first");
    // The clock counts milliseconds: 1700000000250 plus 61000 falls in second 1700000061.
    clock_.advance(61000);
    unit.error(1);
    const auto lines = t.engine->lines();
    ASSERT_EQ(lines.size(), 2u);
    LogRecord first, second;
    ASSERT_TRUE(LogCommons::parse(lines[0], first));
    ASSERT_TRUE(LogCommons::parse(lines[1], second));
    EXPECT_EQ(first.time.getSeconds(), 1700000000);
    EXPECT_EQ(second.time.getSeconds(), 1700000061);
}

// A unit logs one debug record when it is built and one when it is destroyed, so the inner blocks
// below end its life before the lines are read. A module number without a name is reported as
// unknown, but the record still carries the number as given.
TEST_F(LoggerUnitTest, AnnouncesItsCreationAndEnd) {
    struct Case {
        int module;
        const char* name;
    };
    const Case cases[] = {
        {0, "Core"}, {3, "Protocol"}, {7, "ExecInfo"}, {11, "<<Unknown>>"}, {-2, "<<Unknown>>"}};
    Transport t;
    for (const auto& c : cases) {
        t.engine->clear();
        { LoggerUnit unit(t.centre, c.module); }
        const std::string m = std::to_string(c.module);
        const std::string T = thread();
        const std::vector<std::string> expected{
            line({"Vexaro", "DEBUG", "1", m, "1700000000", "1",
                  std::string("LoggerUnit: Created logger for the ") + c.name + " module.", T}),
            line({"Vexaro", "DEBUG", "1", m, "1700000000", "1",
                  std::string("LoggerUnit: Destroyed logger for the ") + c.name + " module.", T}),
        };
        EXPECT_EQ(t.engine->lines(), expected) << c.module;
    }
    // Both announcements are sent at level 1, so debug level 0 filters them like any other debug
    // record.
    LoggerUnit::setGlobalDebugLevel(0);
    t.engine->clear();
    { LoggerUnit unit(t.centre, 1); }
    EXPECT_TRUE(t.engine->lines().empty());
}

// The two families of calls differ on failure. debug() passes an engine's exception on to its
// caller, while numbered messages turn it into the answer false. A plain refusal answers false in
// both.
TEST_F(LoggerUnitTest, EngineFailuresReachOnlyDebugCallers) {
    Transport t;
    LoggerUnit unit(t.centre, 5);

    t.engine->answer = RecordingEngine::Answer::Refuse;
    EXPECT_FALSE(unit.debug(1, "x"));
    EXPECT_FALSE(unit.error(1, ParamStream::create() << 1));

    t.engine->answer = RecordingEngine::Answer::Throw;
    EXPECT_THROW(unit.debug(1, "x"), std::runtime_error);
    EXPECT_THROW(unit.debug(1, std::string("x")), std::runtime_error);
    EXPECT_THROW(unit.debug(1, "%s", ParamStream::create() << "x"), std::runtime_error);
    t.engine->answer = RecordingEngine::Answer::ThrowIpc;
    EXPECT_THROW(unit.debug(1, "x"), IPCException);

    for (auto answer : {RecordingEngine::Answer::Throw, RecordingEngine::Answer::ThrowIpc}) {
        t.engine->answer = answer;
        for (const auto& call : MESSAGE_CALLS) EXPECT_FALSE(call(unit));
        EXPECT_FALSE(unit.error(1, ParamStream::create() << 1));
        // Neither the first nor the last record of a unit may throw.
        EXPECT_NO_THROW({ LoggerUnit other(t.centre, 6); });
    }
}

// A thread asked to end must end, whatever call it is in; only a destructor
// cannot pass the request on.
TEST_F(LoggerUnitTest, TerminationRequestsPassThroughEveryCallButTheDestructor) {
    // Unlike ordinary failures, a termination request also leaves the numbered messages and the
    // constructor.
    Transport t;
    // Held by a handle so that the destructor runs at a chosen point, inside the last check, while
    // the engine still throws.
    SmartPointer<LoggerUnit> unit(new LoggerUnit(t.centre, 5));
    t.engine->answer = RecordingEngine::Answer::Terminate;
    EXPECT_THROW(unit->debug(1, "x"), Platform::ThreadTerminated);
    for (const auto& call : MESSAGE_CALLS) EXPECT_THROW(call(*unit), Platform::ThreadTerminated);
    EXPECT_THROW(unit->error(1, ParamStream::create() << 1), Platform::ThreadTerminated);
    // The constructor's own announcement throws here, so the object never comes into being and its
    // destructor does not run.
    EXPECT_THROW({ LoggerUnit other(t.centre, 6); }, Platform::ThreadTerminated);
    EXPECT_NO_THROW(unit.reset());
}

// Until the engine is connected, and without a messenger, records are dropped.
TEST_F(LoggerUnitTest, RecordsWithoutEngineOrMessengerAreDropped) {
    Transport notConnected(false);
    SmartPointer<LoggerCentre> noMessenger(new LoggerCentre(1, SmartPointer<LogMessenger>()));
    // Both broken chains must look the same to the caller: false for every call that passes the
    // thresholds, and no exception.
    for (auto* centre : {&notConnected.centre, &noMessenger}) {
        LoggerUnit unit(*centre, 5);
        EXPECT_FALSE(unit.debug(1, "x"));
        EXPECT_FALSE(unit.error(1));
        EXPECT_FALSE(unit.warning(1, ParamStream::create() << "p"));
    }
    EXPECT_TRUE(notConnected.engine->lines().empty());

    // The messenger is connected after its centre was built, and the same centre then delivers.
    // The link is looked up at each send and not fixed at construction.
    notConnected.direct->setLoggerBase(notConnected.engineHandle);
    LoggerUnit unit(notConnected.centre, 5);
    EXPECT_TRUE(unit.debug(1, "x"));
}

namespace {

// Calls that pass the thresholds answer false, filtered ones true.
void expectBehavesWithoutCentre(LoggerUnit& unit, const std::string& what) {
    // Thresholds that split the calls into both groups. The filter comes before the check for a
    // centre, so debug(4) answers true although nothing could be delivered: true does not prove
    // that a record arrived.
    LoggerUnit::setGlobalSeverity(2);
    LoggerUnit::setGlobalDebugLevel(3);
    EXPECT_FALSE(unit.debug(3, "x")) << what;
    EXPECT_FALSE(unit.debug(1, std::string("x"))) << what;
    EXPECT_FALSE(unit.debug(2, "%s", ParamStream::create() << "x")) << what;
    EXPECT_FALSE(unit.error(1)) << what;
    EXPECT_FALSE(unit.fatal(1, ParamStream::create() << 1)) << what;
    EXPECT_TRUE(unit.debug(4, "x")) << what;
    EXPECT_TRUE(unit.debug(5, "%s", ParamStream::create() << "x")) << what;
    EXPECT_TRUE(unit.warning(1)) << what;
    EXPECT_TRUE(unit.notice(1, ParamStream::create() << 1)) << what;
}

}  // namespace

TEST_F(LoggerUnitTest, UnitWithoutCentre) {
    LoggerUnit unit(SmartPointer<LoggerCentre>(), 3);
    expectBehavesWithoutCentre(unit, "empty handle");
}

// A unit must not keep its centre alive, and must notice when it has gone. Releasing the last
// outside handle and destroying the centre outright both have to leave the unit as if it was given
// none.
TEST_F(LoggerUnitTest, UnitOutlivingItsCentreActsAsIfItHadNone) {
    struct Case {
        const char* name;
        std::function<void(Transport&)> endCentre;
    };
    const Case cases[] = {
        {"last handle released", [](Transport& t) { t.centre.reset(); }},
        {"destroyed for all holders",
         [](Transport& t) {
             // A second handle to the same centre. destroy() ends the object whatever the number
             // of holders, and this one has to read as null afterwards.
             SmartPointer<LoggerCentre> other(t.centre);
             t.centre.destroy();
             EXPECT_TRUE(other.isNull());
         }},
    };
    for (const auto& c : cases) {
        resetThresholds();
        Transport t;
        SmartPointer<LoggerUnit> unit(new LoggerUnit(t.centre, 5));
        c.endCentre(t);
        // Removes the creation record, so the last check proves that the unit's destructor adds
        // nothing once the centre has gone.
        t.engine->clear();
        expectBehavesWithoutCentre(*unit, c.name);
        unit.reset();
        EXPECT_TRUE(t.engine->lines().empty()) << c.name;
    }
}

namespace {

// An engine with a unit of its own on the centre that feeds it, as the real
// one has: the handles form a cycle that the centre's end must break cleanly.
class EngineWithUnit : public RecordingEngine {
  public:
    // The unit announces itself here, before this engine is connected, so that record is dropped.
    // On destruction the member goes before the base class, so the recording part is still whole
    // while the unit says goodbye.
    explicit EngineWithUnit(SmartPointer<LoggerCentre> centre) : unit(centre, 2) {}
    LoggerUnit unit;
};

}  // namespace

TEST_F(LoggerUnitTest, EndingTheCentreEndsAnEngineThatLogsThroughIt) {
    // The count is shared with the tests before this one and has to start from zero.
    RecordingEngine::destroyed = 0;
    auto* direct = new LogMessengerDirect;
    SmartPointer<LogMessenger> messenger(direct);
    SmartPointer<LoggerCentre> centre(new LoggerCentre(1, messenger));
    {
        // The local handle ends with the block, which leaves the messenger as the engine's only
        // holder.
        SmartPointer<LoggerBase> engine(new EngineWithUnit(centre));
        direct->setLoggerBase(engine);
    }
    messenger.reset();
    SmartPointer<LoggerUnit> unit(new LoggerUnit(centre, 0));
    EXPECT_TRUE(unit->error(1));
    // The centre held the last messenger, which held the last engine; the
    // engine's unit says goodbye through a centre that is being destroyed.
    centre.reset();
    // One means that the cycle was broken and the engine destroyed once: zero would be a leak, two
    // a double destruction.
    EXPECT_EQ(RecordingEngine::destroyed, 1);
    EXPECT_FALSE(unit->error(1));
}

// log() takes the record by reference and overwrites its source id, here 42 with 1, so the caller
// sees the change. The time stays 0, since the centre does not fill it in.
TEST_F(LoggerUnitTest, CentreStampsItsSourceIdIntoTheCallersRecord) {
    Transport t;
    LogRecord record;
    record.kind = LogRecord::KIND_LOG;
    record.sourceId = 42;
    record.module = 3;
    record.messageId = 7;
    EXPECT_TRUE(t.centre->log(record));
    EXPECT_EQ(record.sourceId, 1);
    ASSERT_EQ(t.engine->lines().size(), 1u);
    EXPECT_EQ(t.engine->lines()[0], line({"Vexaro", "LOG", "1", "3", "0", "0", "", "0", "7"}));

    // Two centres can share one messenger, and each stamps its own id, even a negative one. The
    // reused record still holds message id 7, but a debug line has no field for it.
    LoggerCentre sibling(-3, t.messenger);
    record.kind = LogRecord::KIND_DEBUG;
    EXPECT_TRUE(sibling.log(record));
    EXPECT_EQ(record.sourceId, -3);
    EXPECT_EQ(t.engine->lines()[1], line({"Vexaro", "DEBUG", "-3", "3", "0", "0", "", "0"}));
}

// The messenger passes text on unchanged and answers what its engine answers, or false when it has
// none.
TEST_F(LoggerUnitTest, MessengerFollowsItsEngine) {
    RecordingEngine::destroyed = 0;
    LogMessengerDirect messenger;
    EXPECT_FALSE(messenger.send("Vexaro\x1CLOG\x1C"));

    auto* first = new RecordingEngine;
    // The only handle goes to the messenger, so first is dangling as soon as another engine is set
    // and must not be used after that.
    messenger.setLoggerBase(SmartPointer<LoggerBase>(first));
    EXPECT_TRUE(messenger.send("a"));
    EXPECT_EQ(first->lines(), std::vector<std::string>{"a"});
    first->answer = RecordingEngine::Answer::Refuse;
    EXPECT_FALSE(messenger.send("b"));

    auto* second = new RecordingEngine;
    SmartPointer<LoggerBase> secondHandle(second);
    messenger.setLoggerBase(secondHandle);
    EXPECT_EQ(RecordingEngine::destroyed, 1);  // the first one was released
    EXPECT_TRUE(messenger.send("c"));
    EXPECT_EQ(second->lines(), std::vector<std::string>{"c"});

    second->answer = RecordingEngine::Answer::Throw;
    EXPECT_THROW(messenger.send("d"), std::runtime_error);

    // Ends the engine although the messenger still holds a handle to it; the next send must find
    // that handle empty and answer false.
    secondHandle.destroy();
    EXPECT_FALSE(messenger.send("e"));
}

// Thresholds change while other threads log (a reconfiguration at run time).
TEST_F(LoggerUnitTest, ThresholdsChangeWhileThreadsLog) {
    // Return values and the number of lines depend on timing here, so only the shape of what
    // arrives is checked: each line must parse and carry the unit's module.
    Transport t;
    LoggerUnit unit(t.centre, 3);
    t.engine->clear();
    constexpr int THREADS = 4;
    constexpr int CALLS = 500;
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // unit outlives them, since they are joined below.
        threads.emplace_back([&unit, i] {
            for (int n = 0; n < CALLS; ++n) {
                unit.debug(1 + n % 5, "Thread %i call %i", ParamStream::create() << i << n);
                unit.error(n, ParamStream::create() << "x");
            }
        });
    }
    // Sweeps each setting through its range. The last pass, n = 199, leaves severity and debug
    // level at 1, which the fixture's TearDown puts back.
    for (int n = 0; n < 200; ++n) {
        LoggerUnit::setGlobalDebugLevel(n % 6);
        LoggerUnit::setGlobalSeverity(n % 6);
        LoggerUnit::setTimeMode(n % 3);
    }
    for (auto& th : threads) th.join();
    for (const auto& l : t.engine->lines()) {
        LogRecord r;
        ASSERT_TRUE(LogCommons::parse(l, r)) << l;
        EXPECT_EQ(r.module, 3);
    }
}

// Threads keep logging while the centre is destroyed: every call either
// reaches the engine whole or answers false, and none touches the freed centre.
TEST_F(LoggerUnitTest, CentreEndsWhileThreadsLog) {
    // Relies on the default thresholds and an accepting engine: false then means that the centre
    // has gone. A filtered call would answer true, and its thread would never leave the loop.
    Transport t;
    SmartPointer<LoggerUnit> unit(new LoggerUnit(t.centre, 5));
    constexpr int THREADS = 4;
    std::atomic<int> started{0};
    std::atomic<int> sentAfterEnd{0};
    std::atomic<bool> ended{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            bool counted = false;
            for (int n = 0;; ++n) {
                // Read before the call: a call that starts after the centre
                // has gone must not get through.
                const bool afterEnd = ended;
                const bool sent = n % 2 ? unit->debug(2, "t%i n%i", ParamStream::create() << i << n)
                                        : unit->error(n, ParamStream::create() << i);
                // Counted after the first call has returned, so the main thread destroys the
                // centre only once every thread has been through the logger.
                if (!counted) {
                    counted = true;
                    ++started;
                }
                if (!sent) break;
                // Successes in calls that began before the flag was set are fine, since the centre
                // may have been alive. Only a success after it counts as an error.
                if (afterEnd) ++sentAfterEnd;
            }
        });
    }
    while (started < THREADS) std::this_thread::yield();
    t.centre.destroy();
    // Set only after destroy() has returned, so a thread that reads true knows its next call
    // starts with the centre gone.
    ended = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(sentAfterEnd, 0);
    // Calls cut off by the end must not leave half a record, so every line that did arrive has to
    // parse.
    for (const auto& l : t.engine->lines()) {
        LogRecord r;
        ASSERT_TRUE(LogCommons::parse(l, r)) << l;
    }
}
