// The job configuration: jobs built from their keys, the list each one goes
// to, reconfiguration of running jobs, the hello job, special jobs and the
// adoption of a running collector.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CronLog.h"
#include "ThreadBodies.h"
#include "common/JobInstance.h"
#include "common/JobSpecException.h"
#include "common/SystemInfo.h"
#include "config/ConfReader.h"
#include "cron/Cron.h"
#include "cron/JobFunctions.h"
#include "cron/JobStatement.h"
#include "cron/ThreadSpec.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"
#include "support/Peers.h"
#include "support/SpawnedChild.h"
#include "support/TestDir.h"

using namespace Vexaro;
using VexaroTest::Gate;

namespace {

// 2026-01-15 10:00:00 local time (TZ is Europe/Berlin).
constexpr std::int64_t kTen = 1768467600;

// A clock that moves on by every sleep, as a simulated one, but lets real time
// pass too, so that the loop keeps running beside the configuring thread.
class CrawlingClock final : public Platform::Clock {
  public:
    // Wall time starts at the given value in milliseconds, monotonic time at 0; both then grow by
    // the same sleeps, so their distance stays fixed apart from the moment between the two
    // additions in sleepFor().
    explicit CrawlingClock(std::int64_t start) : wall_(start) {}
    std::int64_t wallMillis() override { return wall_.load(); }
    std::int64_t monotonicMillis() override { return mono_.load(); }
    // From now on the calling thread's sleeps last their real time (a wake
    // still ends them) and move nothing: a stop's two minutes of waits give a
    // loop thread that a loaded machine starves the time to see its stop word.
    void sleepInRealTime() { realTime_ = Platform::currentThreadId(); }
    // Returns true when the wake descriptor ended the sleep and false when the sleep ran its
    // length. For a simulated sleep of 60000 ms the thread really pauses about 1 ms, then both
    // clocks jump by 60000, so a loop can pass through ten minutes in well under a second.
    bool sleepFor(std::int64_t ms, int wakeFd) override {
        if (Platform::currentThreadId() == realTime_.load()) return system_.sleepFor(ms, wakeFd);
        pollfd p{wakeFd, POLLIN, 0};
        // The test for a negative descriptor comes first, so poll() runs just for a real one and
        // waits 1 ms at the longest.
        const bool woken = wakeFd >= 0 && ::poll(&p, 1, 1) > 0;
        // Without a descriptor there was no poll() to pause in. This pause keeps a sleeping loop
        // from spinning and gives the other threads their turn.
        if (wakeFd < 0) ::usleep(1000);
        // A woken sleeper leaves the clocks where they are, since the requested time has not
        // passed.
        if (woken) return true;
        wall_ += ms;
        mono_ += ms;
        return false;
    }

  private:
    // Used by the one thread named in realTime_; the sleeps of other threads stay simulated.
    Platform::SystemClock system_;
    // Holds a single thread id, so a later call of sleepInRealTime() from another thread replaces
    // the earlier one. It is atomic because the loop thread reads it in sleepFor() while the test
    // thread sets it.
    std::atomic<Platform::ThreadId> realTime_{0};
    std::atomic<std::int64_t> wall_;
    std::atomic<std::int64_t> mono_{0};
};

// What the job bodies of these tests share: built-in functions and the
// interpreter get no argument they could be told anything through.
struct Bodies {
    // Started bodies wait here, so a test can count them through gate.entered and keep instances
    // running until it opens the gate.
    Gate gate;
    // Guards taken, which interpreter threads append to while the test thread reads it.
    std::mutex mutex;
    // What the interpreter took from its definition's last statement: the
    // process's status, -1 for none.
    std::vector<int> taken;
};
// A thread of a scheduler that a test let go may still be on its way out.
std::atomic<Bodies*> bodies{nullptr};

// Loads the pointer once, so the null test and the use see the same value even if TearDown clears
// it in between. The returned 0 is the exit code that ARefusedPeriodLeavesARunningInstanceAlive
// reads back.
std::uint32_t builtIn(void*) {
    if (Bodies* b = bodies.load()) VexaroTest::waitAtGate(&b->gate);
    return 0;
}

// Takes the adopted process from the last statement, as a launcher does.
std::uint32_t interpreter(void* argument) {
    // The argument is the address of the definition's own statement list, not a copy. The list
    // must not be empty, since back() is used on it; definition() puts a statement with code 0
    // first, so it has one at least.
    const auto* statements = static_cast<const std::vector<JobStatement>*>(argument);
    // Taking the process empties the slot and makes this thread its owner, so the object lives
    // until the function returns, past the wait at the gate. It happens before bodies is looked
    // at, so the slot is emptied even when no test is listening.
    const std::unique_ptr<ProcessInstance> process = statements->back().takeProcess();
    Bodies* b = bodies.load();
    if (b == nullptr) return 0;
    {
        // The block ends the lock before the wait at the gate. Holding it there would block a test
        // that wants to read taken while the body is still running.
        std::lock_guard<std::mutex> l(b->mutex);
        b->taken.push_back(process == nullptr ? -1 : process->status());
    }
    VexaroTest::waitAtGate(&b->gate);
    return 0;
}

// The built-in names share one body, so a test tells jobs apart by their operation text and not by
// the function pointer. Lookups depend on the exact spelling: "ping" is here, while "Ping" and
// "nope" are not and are refused. Names such as "Send" are missing on purpose from the list, since
// they belong to job definitions.
JobFunctions table() {
    JobFunctions f;
    for (const char* name :
         {"hello", "ping", "HostPerf", "ProgMeter", "AssetSweep", "VolumeSurvey", "DiskRoom", "PollDist",
          "PullDist", "GrantBalancer", "StallWatch", "SeatProbe", "OfflineSynch", "TestProgram", "LmJournal",
          "KeyServerReader", "AppStarter", "GrantReport"}) {
        f.builtIns[name] = builtIn;
    }
    // This is the function a job with operation(JobDef) gets, whichever definition it names.
    f.interpreter = interpreter;
    // Keyed by statement code. The definition "HostPerf" ends with code 3, which leads to
    // "HostPerf.exe" and, in the adoption tests, to the file bin/vexaro_HostPerf.exe. "Send" ends
    // with 20 and "Summary" with 19, which have no entry here.
    f.residentPrograms = {{3, "HostPerf.exe"},
                          {2, "ProgMeter.exe"},
                          {36, "GrantBalancer.exe"},
                          {32, "RefusalWatch.exe"},
                          {49, "scheduler.exe"}};
    return f;
}

// A job of another kind that is no thread job: taking its instances fails.
class ForeignJob : public ThreadSpec {
  public:
    // kind is inherited, so it can be changed only in the body, after the ThreadSpec constructor
    // has run. The body and the start of an instance remain those of a thread job.
    ForeignJob() : ThreadSpec(builtIn, nullptr) { kind = 2; }
};

// The members are declared in order of dependence: the clock before its scope, the log before the
// reader built on it, both before the scheduler. Destruction runs the other way round, and
// TearDown ends the scheduler earlier still.
class JobConfigTest : public ::testing::Test {
  public:
    // The clock counts milliseconds while kTen is in seconds, hence the factor of 1000.
    Platform::SimulatedClock clock{kTen * 1000};
    Platform::ScopedClock useClock{clock};
    // For a test that runs the loop in place of the simulated clock: members,
    // so that they last until TearDown has ended the loop, also after a
    // failed assertion left the test before its stop.
    std::optional<CrawlingClock> crawl;
    // Declared after crawl, so it is destroyed first, while the clock it refers to still exists.
    std::optional<Platform::ScopedClock> useCrawl;
    VexaroTest::TestDir dir;
    // Reached by the job threads through the global pointer bodies, from SetUp until TearDown
    // clears that pointer.
    Bodies shared;
    VexaroTest::RecordingCentre log;
    SmartPointer<ConfReader> config = SmartPointer<ConfReader>::make(log.centre);
    std::unique_ptr<Cron> cron;

    // The store of definitions is static and outlives a test, so it is emptied before the three
    // known ones go in. bodies is set before a scheduler exists, so no job can start without it.
    void SetUp() override {
        dir.isolateEnvironment();
        bodies = &shared;
        LoggerUnit::setGlobalDebugLevel(5);
        Cron::jobDefinitions.clear();
        // The last code matters most here: it decides whether a job running the definition has a
        // resident program to look for. Of the three, just "HostPerf" has one.
        ASSERT_TRUE(Cron::jobDefinitions.insert(definition("Send", {18, 20})));
        ASSERT_TRUE(Cron::jobDefinitions.insert(definition("HostPerf", {1, 3})));
        ASSERT_TRUE(Cron::jobDefinitions.insert(definition("Summary", {18, 19})));
        renew();
    }
    // The order counts. The gate opens first so that waiting bodies can return, then the scheduler
    // goes, then bodies is cleared so that a late thread does not reach into the fixture. The
    // definitions are emptied last, since jobs hold addresses of their statement lists.
    void TearDown() override {
        shared.gate.open();
        cron.reset();
        bodies = nullptr;
        Cron::jobDefinitions.clear();
    }

    // A new scheduler; the old one goes first, since its end releases the
    // logging handle that every scheduler of the process shares.
    void renew() {
        // Assigning the result of make_unique without this reset would build the new scheduler
        // before the old one is destroyed, and the old one's end would then hit the handle the new
        // one uses.
        cron.reset();
        cron = std::make_unique<Cron>(log.centre, config, table());
    }

    // Builds the shape the parser gives: a header statement with code 0 and the name as its
    // argument, then one statement without arguments for each code. definition("Send", {18, 20})
    // has three statements with the codes 0, 18 and 20. It is public and static so that the loop
    // test at the end, which has no fixture, can call it.
    static CronJob definition(const std::string& name, const std::vector<std::int32_t>& codes) {
        CronJob job;
        job.name = name;
        job.statements.emplace_back(0, std::vector<std::string>{name});
        for (std::int32_t code : codes) job.statements.emplace_back(code, std::vector<std::string>{});
        return job;
    }

    // A main.conf whose job entries are given, then configureJobs().
    void configure(const std::string& entries) {
        // The bin directory points into the test directory, where AdoptionTest installs its
        // collectors. The key "jobs" does two things: its value names the definitions file, and
        // its children are the job entries. The definitions file is not read here; a test that
        // wants it calls loadJobDefinitions() itself.
        config->loadText("Vexaro()=\"\"{ directories()=\"\"{ bin(DirName)=\"" + dir.path() +
                             "/bin\"{} } }\njobs(FileName)=\"" + (dir / "jobs.conf") + "\"{\n" + entries +
                             "}\n",
                         "main.conf");
        // Cleared between loading and configuring, so what a test finds in the log comes from
        // configureJobs() on, without lines from reading the text or from an earlier
        // configuration.
        log.messenger->clear();
        cron->configureJobs();
    }

    // The list a job is in ("queue", "inactive", "special", "removed"), or "none".
    std::string where(const std::string& name) {
        // findJob() leaves the number of the list it found the job in behind in lastFoundIn, so
        // that number must be read right after the lookup.
        const Cron::Job job = cron->findJob(name);
        // Leaves before lastFoundIn is used, because after a failed lookup it says nothing about
        // this job.
        if (job.isNull()) return "none";
        // The order must match the numbers that lastFoundIn takes, from 0 for the queue to 3 for
        // the removed jobs.
        const char* lists[] = {"queue", "inactive", "special", "removed"};
        return lists[Cron::lastFoundIn.load()];
    }

    // The job must exist and be a thread job, since neither is checked. Its handle is stored in
    // jobs, so the returned reference stays valid even if a reconfiguration replaces the job
    // afterwards. Growth of the vector does no harm, as the reference is to the job and not to the
    // handle.
    ThreadSpec& thread(const std::string& name) {
        jobs.push_back(cron->findJob(name));
        return *static_cast<ThreadSpec*>(jobs.back().get());
    }

    // Compares whole lines, at whatever level they were logged, so a leading blank as in " Cron:
    // CatchProcess" belongs to the text searched for.
    bool hasDebug(const std::string& text) {
        for (const std::string& t : log.messenger->texts()) {
            if (t == text) return true;
        }
        return false;
    }

    // Keeps the job objects handed out by thread() alive until the fixture goes, beyond the end of
    // the scheduler in TearDown.
    std::vector<Cron::Job> jobs;
};

// A job's settings in one line.
std::string settings(JobSpec& j) {
    // One string lets a single comparison cover the settings, and a failure prints them side by
    // side. Retries are read as those left, which equals the configured number as long as no retry
    // was used up. A zero time span prints as "P0".
    return "period=" + j.getPeriod().toString() + " offset=" + j.getOffset().toString() +
           " spread=" + j.getSpread().toString() + " retries=" + std::to_string(j.getRetriesLeft()) +
           " delay=" + j.getRetryDelay().toString() + " timeout=" + j.getTimeout().toString() +
           " concurrent=" + std::to_string(j.getMaxConcurrent()) +
           " repetitive=" + (j.isRepetitive() ? "1" : "0") + " die=" + (j.isDieWithParent() ? "1" : "0") +
           " desc=" + j.getDescription() + " op=" + j.getOperation() +
           " locked=" + (j.isLocked() ? "1" : "0");
}

// The job "j" is configured from a different set of keys in each case; the test then compares its
// list, its settings and the messages. The shortest accepted period is 60 seconds: P1M is filed,
// P59S gives "W6 j", and so does a missing period, since its default P0 is below the limit too. A
// special job is exempt from that limit.
TEST_F(JobConfigTest, EachKeyHasItsEffectAndItsDefault) {
    // A case expects the job in the named list with these settings, and exactly these messages in
    // this order.
    struct Case {
        const char* what;
        std::string keys;
        std::string list;
        std::string settings;  // empty when the job is not filed
        std::vector<std::string> messages;
    };
    // A valid operation for the cases that test other keys, so that the operation is not what gets
    // them refused.
    const std::string op = "operation(Function)=ping{} ";
    const std::vector<Case> cases = {
        {"only an operation: every default, and too short a period", op, "none", "", {"W6 j"}},
        {"a period of an hour",
         op + "period(TimeSpan)=P1H{}",
         "queue",
         "period=P1H offset=P0 spread=P0 retries=5 delay=P5S timeout=P0 concurrent=0 repetitive=1 die=0 "
         "desc= op=ping "
         "locked=1",
         {}},
        {"every key",
         op + "description(String)=\"  Nightly send \"{} period(TimeSpan)=P1D{} offset(TimeSpan)=P2H{} "
              "spread(TimeSpan)=P0{} max-retry(Integer)=3{} retry-delay(TimeSpan)=P30S{} "
              "timeout(TimeSpan)=P3H{} "
              "max-concurrent(Integer)=2{} repetitive(Bool)=true{} die-with-parent(Bool)=true{} "
              "active(Bool)=true{}",
         "queue",
         "period=P1D offset=P2H spread=P0 retries=3 delay=P30S timeout=P3H concurrent=2 repetitive=1 die=1 "
         "desc=Nightly send op=ping locked=1",
         {}},
        {"a minute is accepted",
         op + "period(TimeSpan)=P1M{}",
         "queue",
         "period=P1M offset=P0 spread=P0 retries=5 delay=P5S timeout=P0 concurrent=0 repetitive=1 die=0 "
         "desc= op=ping "
         "locked=1",
         {}},
        {"59 s are not", op + "period(TimeSpan)=P59S{}", "none", "", {"W6 j"}},
        {"inactive",
         op + "period(TimeSpan)=P1H{} active(Bool)=false{}",
         "inactive",
         "period=P1H offset=P0 spread=P0 retries=5 delay=P5S timeout=P0 concurrent=0 repetitive=1 die=0 "
         "desc= op=ping "
         "locked=1",
         {}},
        {"not repetitive: special, whatever its period",
         op + "repetitive(Bool)=false{}",
         "special",
         "period=P0 offset=P0 spread=P0 retries=5 delay=P5S timeout=P0 concurrent=0 repetitive=1 die=0 desc= "
         "op=ping "
         "locked=1",
         {}},
        {"not repetitive and inactive",
         op + "repetitive(Bool)=false{} active(Bool)=false{}",
         "inactive",
         "period=P0 offset=P0 spread=P0 retries=5 delay=P5S timeout=P0 concurrent=0 repetitive=0 die=0 desc= "
         "op=ping "
         "locked=1",
         {}},
        {"a job definition",
         "operation(JobDef)=Send{} period(TimeSpan)=P1H{}",
         "queue",
         "period=P1H offset=P0 spread=P0 retries=5 delay=P5S timeout=P0 concurrent=0 repetitive=1 die=0 "
         "desc= op=Send "
         "locked=1",
         {}},
        {"function names are case-sensitive",
         "operation(Function)=Ping{} period(TimeSpan)=P1H{}",
         "none",
         "",
         {"E4 jobs.j.operation Ping"}},
        {"an unknown definition",
         "operation(JobDef)=Nothing{} period(TimeSpan)=P1H{}",
         "none",
         "",
         {"E4 jobs.j.operation Nothing"}},
        {"an operation of another type",
         "operation(String)=ping{} period(TimeSpan)=P1H{}",
         "none",
         "",
         {"W11 jobs.j.operation"}},
        {"no operation", "period(TimeSpan)=P1H{}", "none", "", {"W11 jobs.j.operation"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh scheduler for each case. Otherwise "j" of the case before would still be filed,
        // the entry would count as a reconfiguration, and the cases that expect "none" would find
        // the old job.
        renew();
        configure("j()=\"\"{ " + c.keys + " }\n");
        EXPECT_EQ(where("j"), c.list);
        // thread() does not check for a missing job, so a case that ends in no list must not reach
        // it.
        if (!c.settings.empty() && c.list != "none") {
            // These are the settings after filing. That is why the special job reads repetitive=1
            // although its key says false, while the job that is inactive as well keeps
            // repetitive=0.
            EXPECT_EQ(settings(thread("j")), c.settings);
        }
        // An empty list is a demand too: an accepted job must not produce a message.
        EXPECT_EQ(log.messenger->messages(), c.messages);
    }
}

// The entry has nothing but an operation, so the line for each missing key appears, in the order
// in which the keys are read. The expected texts are compared as they stand, spelling included, so
// a change to a log text must be made here as well. The job is refused for its period of P0, yet
// its lines run through to "Finished configuring".
TEST_F(JobConfigTest, MissingKeysAreReportedByteForByte) {
    configure("j()=\"\"{ operation(Function)=ping{} }\n");
    const std::vector<std::string> expected = {
        "Cron: Configuring job \"j\".",
        "Cron: Got function \"ping\". Checking it...",
        "Cron: Mapping operation to function...",
        "Cron: Mapped operation \"ping\" to valid function.",
        "Cron: Created new job \"j\"",
        "Cron: Job \"j\" is a valid job.",
        "Cron: No description found for job \"j\". Using \"\".",
        "Cron: No period found for job \"j\". Using P0.",
        "Cron: No offset found for job \"j\". Using P0.",
        "Cron: No spread found for job \"j\". Using P0.",
        "Cron: No max-retreis found for job \"j\". Using 5.",
        "Cron: No retry-delay found for job \"j\". Using P5S.",
        "Cron: No timeout found for job \"j\". Using P0.",
        "Cron: No max-concurrent found for job \"j\". Using 0.",
        "Cron: No repetitive-switch found for job \"j\". Using true.",
        "Cron: No die-with-parent-switch found for job \"j\". Using false.",
        "Cron: No jump-start-switch found for job \"j\".",
        "Cron: Finished configuring job \"j\".",
    };
    std::vector<std::string> lines;
    // Keeps the lines about the job and leaves out those about the configuration as a whole. The
    // order of the kept lines is preserved, so the comparison below checks the sequence as well as
    // the texts.
    for (const std::string& t : log.messenger->texts()) {
        if (t.starts_with("Cron: ") && !t.starts_with("Cron: Now") &&
            !t.starts_with("Cron: Finished configuring cron") && !t.starts_with("Cron: Current")) {
            lines.push_back(t);
        }
    }
    EXPECT_EQ(lines, expected);
}

// A job with operation(JobDef) pairs the shared interpreter with the statement list of the
// definition it names. Which definition runs is thus decided by the argument alone.
TEST_F(JobConfigTest, AJobDefinitionJobRunsTheInterpreterOnTheDefinition) {
    configure("j()=\"\"{ operation(JobDef)=Send{} period(TimeSpan)=P1H{} }\n");
    ThreadSpec& job = thread("j");
    EXPECT_EQ(job.getFunction(), &interpreter);
    // The address must be that of the stored list itself. A copy would have its own process slots,
    // and a process put into the stored statement would not reach the interpreter.
    EXPECT_EQ(job.getArgument(), static_cast<const void*>(&Cron::findJobDefinition("Send")->statements));
    // A built-in function gets no argument.
    configure("k()=\"\"{ operation(Function)=HostPerf{} period(TimeSpan)=P1H{} }\n");
    EXPECT_EQ(thread("k").getFunction(), &builtIn);
    EXPECT_EQ(thread("k").getArgument(), nullptr);
    // A job the configuration no longer names keeps its place.
    EXPECT_EQ(where("j"), "queue");
}

// Definitions have to be loaded before the jobs that name them are configured. The same entry
// fails first and succeeds once the file has been read.
TEST_F(JobConfigTest, AJobRunsADefinitionFromTheDefinitionsFile) {
    // Writing the file has no effect yet, because configure() does not load it. The entry below is
    // therefore refused with "E4".
    VexaroTest::writeFile(dir / "jobs.conf", "Nightly {\n  readdir str1, datadir\n  sendfiles str1\n}\n");
    configure("n()=\"\"{ operation(JobDef)=Nightly{} period(TimeSpan)=P1D{} }\n");
    EXPECT_EQ(where("n"), "none");
    EXPECT_EQ(log.messenger->messages(), std::vector<std::string>{"E4 jobs.n.operation Nightly"});

    // The configuration text is still loaded in the reader, so both calls work on it without
    // another configure(). Swapping them would repeat the refusal.
    cron->loadJobDefinitions();
    cron->configureJobs();
    EXPECT_EQ(where("n"), "queue");
    const CronJob* nightly = Cron::findJobDefinition("Nightly");
    ASSERT_NE(nightly, nullptr);
    EXPECT_EQ(thread("n").getArgument(), static_cast<const void*>(&nightly->statements));
    // "Nightly" becomes the codes 0 for its header, 18 for readdir and 20 for sendfiles, so the
    // last one shows that the whole body was read.
    EXPECT_EQ(nightly->statements.back().code, 20);
}

// The reconfiguration builds a new job object and moves the running instances over to it. The test
// starts two instances, changes operation and period, and checks both objects afterwards.
TEST_F(JobConfigTest, AReconfigurationKeepsTheRunningInstancesAndTheStartedFlag) {
    configure("j()=\"\"{ operation(Function)=ping{} period(TimeSpan)=P1H{} max-concurrent(Integer)=3{} }\n");
    ASSERT_EQ(thread("j").start(), 0);
    ASSERT_EQ(thread("j").start(), 0);
    // Both threads must have reached the gate before the job is replaced, so that two running
    // instances are there to hand over.
    ASSERT_TRUE(VexaroTest::eventually([&] { return shared.gate.entered.load() == 2; }));
    // Holding the old job keeps its object in memory. Its address cannot be reused for the new
    // job, which makes the address comparison below meaningful.
    Cron::Job before = cron->findJob("j");

    configure(
        "j()=\"\"{ operation(Function)=HostPerf{} period(TimeSpan)=P2H{} max-concurrent(Integer)=3{} "
        "jump-start(Bool)=true{} }\n");
    Cron::Job after = cron->findJob("j");
    ASSERT_NE(after.get(), before.get());
    EXPECT_EQ(where("j"), "queue");
    // The two checks belong together: the instances are counted by the new job and no longer by
    // the old one, so none is lost and none is held twice.
    EXPECT_EQ(after->countRunning(), 2);
    EXPECT_FALSE(before->hasInstances());
    // The started flag moved over as well. It is the reason why the jump start in the new entry is
    // not carried out.
    EXPECT_TRUE(after->isStarted());
    EXPECT_EQ(after->getPeriod().toString(), "P2H");
    // The new operation holds, not the one the old settings carried.
    EXPECT_EQ(after->getOperation(), "HostPerf");
    EXPECT_TRUE(hasDebug("Cron: Not setting the jump start now, as the application is already running"));
}

// With a jump start a new job is due at once, at kTen. One minute later the same entry updates a
// known job, and its next run is at kTen + 3600, the next full hour, and neither now (kTen + 60)
// nor an hour from now (kTen + 3660).
TEST_F(JobConfigTest, AJumpStartAppliesToANewJobOnly) {
    const std::string entry =
        "j()=\"\"{ operation(Function)=ping{} period(TimeSpan)=P1H{} jump-start(Bool)=true{} }\n";
    configure(entry);
    EXPECT_EQ(cron->findJob("j")->getRunTime().getSeconds(), kTen);
    EXPECT_TRUE(hasDebug("Cron: Check for Jumpstarting job \"j\"."));
    clock.advance(60 * 1000);
    configure(entry);
    EXPECT_EQ(cron->findJob("j")->getRunTime().getSeconds(), kTen + 3600);
}

// The hello job is built by hand because it does not come from the entries. configureJobs() with
// an empty set of entries still moves it from the inactive list to the queue and sets its run time
// to the current time.
TEST_F(JobConfigTest, TheHelloJobIsMadeDueNowAfterEveryConfiguration) {
    auto hello = Cron::Job::make<ThreadSpec>(builtIn, nullptr);
    hello->setName(Cron::HELLO_JOB);
    hello->setOperation("hello");
    hello->setPeriod(TimeSpan(3600));
    hello->setRepetitive(true);
    // Computes the first run time from the period, so it comes after setPeriod(). The assertion on
    // kTen + 3600 below depends on it.
    hello->reset();
    hello->lock();
    ASSERT_EQ(cron->addJob(hello, Cron::ADD_INACTIVE), 0);
    ASSERT_EQ(hello->getRunTime().getSeconds(), kTen + 3600);

    // Time moves on by 90 seconds so that "due now" gives kTen + 90, which differs both from the
    // start time and from the regular run at kTen + 3600.
    clock.advance(90 * 1000);
    configure("");
    EXPECT_EQ(where(Cron::HELLO_JOB), "queue");
    EXPECT_EQ(hello->getRunTime().getSeconds(), kTen + 90);
    EXPECT_TRUE(hello->isLocked());
    // The name has the single bytes 0xAB and 0xBB around "hello". Written as escapes they survive
    // an editor that saves this source as UTF-8, where the signs would take two bytes each.
    EXPECT_EQ(std::string(Cron::HELLO_JOB),
              "\xAB"
              "hello"
              "\xBB");

    // Marked after a successful hello, the loop takes it out when it is due.
    hello->markForRemoval();
    // The new clock takes over the simulated time, so the hello job that was made due at kTen + 90
    // is still due when the loop starts.
    crawl.emplace(clock.wallMillis());
    useCrawl.emplace(*crawl);
    cron->start();
    // where() reports "none" once the job is out of all four lists, not just moved to the removed
    // one.
    ASSERT_TRUE(VexaroTest::eventually([&] { return where(Cron::HELLO_JOB) == "none"; }));
    // Must be called on this thread and before stop(), because the waits of stop() run on the
    // calling thread. The scheduler's own thread goes on with simulated sleeps.
    crawl->sleepInRealTime();
    cron->stop(false, true);
    EXPECT_TRUE(hasDebug(std::string("Cron: Job \"") + Cron::HELLO_JOB +
                         "\" was marked for removal. It will be removed."));
}

// Each stop of a reconfiguration leaves the old job in its list, locked and
// able to start, with its running instance.
TEST_F(JobConfigTest, AReconfigurationThatStopsLeavesTheOldJobAsItWas) {
    struct Case {
        const char* what;
        std::string entry;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no operation", "j()=\"\"{ period(TimeSpan)=P1H{} }\n", "W11 jobs.j.operation"},
        {"an unknown function", "j()=\"\"{ operation(Function)=nope{} period(TimeSpan)=P1H{} }\n",
         "E4 jobs.j.operation nope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case a "j" of its own with no instance from the case before, so the count of
        // one running instance below holds.
        renew();
        configure(
            "j()=\"\"{ operation(Function)=ping{} period(TimeSpan)=P1H{} max-concurrent(Integer)=2{} }\n");
        ASSERT_EQ(thread("j").start(), 0);
        // Held so that the job found after the failed reconfiguration can be compared with it by
        // address.
        const Cron::Job old = cron->findJob("j");
        configure(c.entry);
        EXPECT_EQ(log.messenger->messages(), std::vector<std::string>{c.message});
        // The same object must still be filed: the refusal came before a new job took its place.
        EXPECT_EQ(cron->findJob("j").get(), old.get());
        EXPECT_EQ(where("j"), "queue");
        EXPECT_TRUE(old->isLocked());
        EXPECT_EQ(old->countRunning(), 1);
        // max-concurrent is 2 and one instance runs, so a second one fits. A return of 0 shows
        // that the failed attempt did not leave the job barred from starting.
        EXPECT_EQ(old->start(), 0);
    }

    // A job that cannot hand over its instances makes the configuration throw.
    renew();
    // Built by hand because an entry in the configuration would create an ordinary thread job,
    // whose instances can be taken.
    auto foreign = Cron::Job::make<ForeignJob>();
    foreign->setName("f");
    foreign->setPeriod(TimeSpan(3600));
    foreign->setRepetitive(true);
    foreign->reset();
    foreign->lock();
    // Filed as inactive, so a job that stays where it was is found in that list and not in the
    // queue.
    ASSERT_EQ(cron->addJob(foreign, Cron::ADD_INACTIVE), 0);
    ASSERT_EQ(foreign->start(), 0);
    // The text is loaded without configure(), since that would call configureJobs() itself and the
    // exception would escape before EXPECT_THROW.
    config->loadText("jobs()=\"\"{ f()=\"\"{ operation(Function)=ping{} period(TimeSpan)=P1H{} } }\n",
                     "main.conf");
    EXPECT_THROW(cron->configureJobs(), JobSpecException);
    // From here on the state after the exception is checked: same list, same object, locked again,
    // its instance still counted and another start accepted.
    EXPECT_EQ(where("f"), "inactive");
    EXPECT_EQ(cron->findJob("f").get(), foreign.get());
    EXPECT_TRUE(foreign->isLocked());
    EXPECT_EQ(foreign->countRunning(), 1);
    EXPECT_EQ(foreign->start(), 0);
}

// A period below one minute removes a job from service but does not kill what it is running. The
// removed job stays findable and goes on counting its instance until the thread ends.
TEST_F(JobConfigTest, ARefusedPeriodLeavesARunningInstanceAlive) {
    configure("HostPerf()=\"\"{ operation(Function)=HostPerf{} period(TimeSpan)=P1H{} }\n");
    ASSERT_EQ(thread("HostPerf").start(), 0);
    // Waits for the body to be inside the gate, so the refusal below meets an instance that is
    // really at work.
    ASSERT_TRUE(VexaroTest::eventually([&] { return shared.gate.entered.load() == 1; }));

    // P30S is under the limit of 60 seconds. Unlike a new job, which ends up in no list, a known
    // one goes to the removed list.
    configure("HostPerf()=\"\"{ operation(Function)=HostPerf{} period(TimeSpan)=P30S{} }\n");
    EXPECT_EQ(log.messenger->messages(), std::vector<std::string>{"W6 HostPerf"});
    EXPECT_EQ(where("HostPerf"), "removed");
    EXPECT_EQ(cron->findJob("HostPerf")->countRunning(), 1);

    // A later valid edit is not taken over by a HostPerf job: the removed one
    // stays, and with it the running collector's supervisor.
    configure("HostPerf()=\"\"{ operation(Function)=HostPerf{} period(TimeSpan)=P1H{} }\n");
    EXPECT_TRUE(hasDebug("Cron: Existing job \"HostPerf\" was NOT updated."));
    EXPECT_EQ(where("HostPerf"), "removed");
    EXPECT_EQ(cron->findJob("HostPerf")->countRunning(), 1);

    // The thread ends by itself, not by a kill.
    shared.gate.open();
    ASSERT_TRUE(VexaroTest::eventually([&] { return cron->findJob("HostPerf")->countRunning() == 0; }));
    std::list<EndedInstance> ended;
    // Moves the ended instances into the list, which shows how the thread ended: the status of a
    // normal end and the 0 that builtIn() returns.
    cron->findJob("HostPerf")->collectFinished(ended);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().status, JobInstance::JI_FINISHED);
    EXPECT_EQ(ended.front().exitCode, 0u);
}

// A special job is started by the configuration itself, as the test calls no start(). Once it has
// been started, neither removeJob() nor the same entry configured again touches it.
TEST_F(JobConfigTest, ASpecialJobStartsOnceAndIsNotReconfiguredOnceStarted) {
    // "Summary" ends with code 19, which has no resident program, so there is nothing to adopt and
    // the launcher finds an empty slot.
    const std::string entry = "s()=\"\"{ operation(JobDef)=Summary{} repetitive(Bool)=false{} }\n";
    configure(entry);
    EXPECT_EQ(where("s"), "special");
    EXPECT_TRUE(hasDebug(" Cron: CatchProcess returns NULL for Job s"));
    ASSERT_TRUE(VexaroTest::eventually([&] { return shared.gate.entered.load() == 1; }));
    // The key says false, yet the filed special job reads as repetitive, in line with the table of
    // EachKeyHasItsEffectAndItsDefault.
    EXPECT_TRUE(cron->findJob("s")->isRepetitive());
    EXPECT_EQ(cron->removeJob("s"), Cron::JOB_NOT_REMOVABLE);

    configure(entry);
    EXPECT_TRUE(
        hasDebug("Cron: Special job \"s\" has already been started, and will therefor not be reconfigured."));
    // Still one instance: the second configuration did not start the job again.
    EXPECT_EQ(cron->findJob("s")->countRunning(), 1);
    std::lock_guard<std::mutex> l(shared.mutex);
    // A single entry shows that the interpreter ran once, and its -1 that it got no process.
    EXPECT_EQ(shared.taken, std::vector<int>{-1});
}

// Collectors played by the stand-in sibling, installed in the bin directory
// under a collector's file name; each records its own "JOB_<op>" value.
class AdoptionTest : public JobConfigTest {
  public:
    // Installs the stand-in with its plan and starts it; waits until it has
    // written its value (and, unless it ends, is ready).
    std::unique_ptr<VexaroTest::SpawnedChild> run(const std::string& fileName, const std::string& plan) {
        std::filesystem::create_directories(dir / "bin");
        const std::string path = dir / ("bin/" + fileName);
        // A test may run the same collector twice; the program is then already in place and just
        // its plan is rewritten.
        if (!std::filesystem::exists(path)) {
            std::filesystem::copy_file(VEXARO_STANDIN, path);
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        // The number makes the file name new for each start, so the wait below cannot be satisfied
        // by a file of an earlier child.
        const std::string ready = dir / ("ready-" + std::to_string(++runs));
        // The plan lies beside the program under its name plus ".plan". The line "ready" follows
        // the lines of the test, so the file appears after the registry value has been written,
        // and "stay" keeps the process running.
        VexaroTest::writeFile(path + ".plan", plan + "ready " + ready + "\nstay\n");
        auto child = std::make_unique<VexaroTest::SpawnedChild>(std::vector<std::string>{path});
        // These are EXPECT and not ASSERT, because the fatal form returns without a value and
        // cannot be used in a function that returns one.
        EXPECT_TRUE(child->started());
        EXPECT_TRUE(VexaroTest::eventually([&] { return std::filesystem::exists(ready); }));
        // The caller owns the child and must keep it for as long as the process is needed:
        // AProcessThatHasEndedIsNotAdopted relies on the process ending with this object.
        return child;
    }

    // The special job "HostPerf" running the definition of that name (its
    // operation names the registry value), whose last statement is hostperf.
    void addSpecial(const std::string& operation = "operation(JobDef)=HostPerf{}") {
        configure("HostPerf()=\"\"{ " + operation + " repetitive(Bool)=false{} }\n");
    }

    // Waits until an interpreter has reported, then returns a copy made under the lock. The
    // waiting takes the lock anew for each look, so the interpreter can get in between. After a
    // timeout the result is an empty list and the expectation has failed already.
    std::vector<int> taken() {
        EXPECT_TRUE(VexaroTest::eventually([&] {
            std::lock_guard<std::mutex> l(shared.mutex);
            return !shared.taken.empty();
        }));
        std::lock_guard<std::mutex> l(shared.mutex);
        return shared.taken;
    }

    // Counts the starts of one test and numbers their ready files.
    int runs = 0;
};

// The collector recorded itself under "JOB_HostPerf" and runs from the file expected for code 3.
// Its process is therefore put into the last statement's slot, where the interpreter takes it and
// finds it running.
TEST_F(AdoptionTest, ARunningCollectorIsHandedToTheLauncher) {
    const auto collector = run("vexaro_HostPerf.exe", "job HostPerf\n");
    addSpecial();
    EXPECT_TRUE(hasDebug("Cron: Caught running job HostPerf status 17."));
    EXPECT_FALSE(hasDebug(" Cron: CatchProcess returns NULL for Job HostPerf"));
    EXPECT_EQ(taken(), std::vector<int>{JobInstance::JI_RUNNING});
    EXPECT_TRUE(log.messenger->messages().empty());
}

TEST_F(AdoptionTest, AProcessOfAnotherProgramIsLeftAlone) {
    // The value names a process that runs the ProgMeter collector.
    const auto other = run("vexaro_ProgMeter.exe", "job HostPerf\n");
    // The recorded process is alive, but its program file is not the one expected for this job.
    // The expected path is the configured bin directory, "vexaro_" and the program name for the
    // last statement's code.
    addSpecial();
    EXPECT_TRUE(hasDebug("Cron: Process " + std::to_string(other->pid()) +
                         " of \"JOB_HostPerf\" is no running \"" + dir.path() +
                         "/bin/vexaro_HostPerf.exe\"; it is left alone."));
    EXPECT_TRUE(hasDebug(" Cron: CatchProcess returns NULL for Job HostPerf"));
    EXPECT_EQ(taken(), std::vector<int>{-1});
    // Left alone means that the process still runs after the refusal, and -1 above means that the
    // launcher did not get it.
    EXPECT_FALSE(VexaroTest::processGone(other->pid()));
}

TEST_F(AdoptionTest, AProcessThatHasEndedIsNotAdopted) {
    long pid = 0;
    {
        // The inner block ends the child while the value it wrote stays behind, so the registry
        // names a process that is gone.
        const auto ended = run("vexaro_HostPerf.exe", "job HostPerf\n");
        pid = ended->pid();
    }
    // Has to hold before the job is configured, since a process still ending could be taken for a
    // running one.
    ASSERT_TRUE(VexaroTest::processGone(pid));
    addSpecial();
    EXPECT_TRUE(hasDebug("Cron: Process " + std::to_string(pid) + " of \"JOB_HostPerf\" is no running \"" +
                         dir.path() + "/bin/vexaro_HostPerf.exe\"; it is left alone."));
    EXPECT_TRUE(hasDebug(" Cron: CatchProcess returns NULL for Job HostPerf"));
    EXPECT_EQ(taken(), std::vector<int>{-1});
}

// The same value and the same running collector as in the first adoption test, but the operation
// is a function. Such a job has no statement whose slot could hold the process, so the process is
// left and the job is still filed as special.
TEST_F(AdoptionTest, ABuiltInFunctionJobAdoptsNothing) {
    const auto collector = run("vexaro_HostPerf.exe", "job HostPerf\n");
    addSpecial("operation(Function)=HostPerf{}");
    EXPECT_TRUE(hasDebug("Cron: Job \"HostPerf\" has no collector to adopt; process " +
                         std::to_string(collector->pid()) + " is left alone."));
    EXPECT_EQ(where("HostPerf"), "special");
}

TEST_F(AdoptionTest, BadValuesAreReportedAndTheProgramStartsAfresh) {
    struct Case {
        const char* text;
        int check;
    };
    // A missing process id, one that is no number and a negative one are told apart from a wrong
    // type by the number at the end of the message: 3 for these texts, 2 for the value that is no
    // text.
    for (const Case& c : {Case{"tid=2048", 3}, Case{"pid=abc;tid=2048", 3}, Case{"pid=-4;tid=4", 3}}) {
        SCOPED_TRACE(c.text);
        // Without a new scheduler the special job of the case before would count as started and
        // would not be configured again, so the value would not be read.
        renew();
        ASSERT_EQ(SystemInfo::setString("JOB_HostPerf", c.text), 0);
        addSpecial();
        EXPECT_EQ(log.messenger->messages(),
                  std::vector<std::string>{"E21 JOB_HostPerf " + std::to_string(c.check)});
        // A bad value stops the adoption and not the job, which is filed as if no value had been
        // there.
        EXPECT_EQ(where("HostPerf"), "special");
    }
    // A value of another type.
    renew();
    ASSERT_EQ(SystemInfo::setDword("JOB_HostPerf", 7), 0);
    addSpecial();
    EXPECT_EQ(log.messenger->messages(), std::vector<std::string>{"E21 JOB_HostPerf 2"});
}

TEST_F(AdoptionTest, AnAdmissionFreesAProcessLeftInTheSlot) {
    // The empty plan writes no "JOB_HostPerf" value, so the admission has nothing to adopt and the
    // slot can be filled just by the line below.
    const auto child = run("vexaro_HostPerf.exe", "");
    // The list is reached through a const reference. The process slot can still be changed, as
    // putProcess() and takeProcess() work on const statements.
    const std::vector<JobStatement>& statements = Cron::findJobDefinition("HostPerf")->statements;
    // Left by an earlier core whose launcher never took it.
    statements.back().putProcess(std::make_unique<ProcessInstance>(static_cast<std::uint32_t>(child->pid()),
                                                                   static_cast<std::uint32_t>(child->pid()),
                                                                   dir / "bin/vexaro_HostPerf.exe"));
    addSpecial();
    // The interpreter got nothing, so the old process was cleared out of the slot before the job
    // started.
    EXPECT_EQ(taken(), std::vector<int>{-1});
}

// One thread reconfigures and lists the jobs while the scheduler's loop works on the same lists.
// No fixture is used, and bodies is null here, so built-in jobs return at once and do not wait at
// a gate.
TEST(JobConfigLoopTest, ConfigurationRunsBesideTheMainLoop) {
    CrawlingClock clock(kTen * 1000);
    Platform::ScopedClock useClock(clock);
    VexaroTest::TestDir dir;
    dir.isolateEnvironment();
    LoggerUnit::setGlobalDebugLevel(1);
    VexaroTest::RecordingCentre log;
    auto config = SmartPointer<ConfReader>::make(log.centre);
    Cron::jobDefinitions.clear();
    Cron::jobDefinitions.insert(JobConfigTest::definition("Send", {18, 20}));
    Cron cron(log.centre, config, table());
    // The two texts differ so that each change hits a known job: "a" changes its period, "b" goes
    // from valid to a refused P30S, "c" from inactive to active, and "d" appears as a special job
    // in the second text alone.
    const std::string entries[] = {
        "a()=\"\"{ operation(Function)=ping{} period(TimeSpan)=P1M{} max-concurrent(Integer)=1{} }\n"
        "b()=\"\"{ operation(JobDef)=Send{} period(TimeSpan)=P1M{} jump-start(Bool)=true{} }\n"
        "c()=\"\"{ operation(Function)=hello{} period(TimeSpan)=P2M{} active(Bool)=false{} }\n",
        "a()=\"\"{ operation(Function)=ping{} period(TimeSpan)=P2M{} }\n"
        "b()=\"\"{ operation(JobDef)=Send{} period(TimeSpan)=P30S{} }\n"
        "c()=\"\"{ operation(Function)=hello{} period(TimeSpan)=P1M{} }\n"
        "d()=\"\"{ operation(Function)=ping{} repetitive(Bool)=false{} }\n",
    };
    config->loadText("jobs()=\"\"{\n" + entries[0] + "}\n", "main.conf");
    cron.configureJobs();
    cron.start();
    // Reconfigure while the loop runs through ten minutes of passes.
    for (int i = 1; i < 20000 && clock.wallMillis() < (kTen + 10 * 60) * 1000; ++i) {
        config->loadText("jobs()=\"\"{\n" + entries[i % 2] + "}\n", "main.conf");
        cron.configureJobs();
        (void)cron.listJobs(true, true, true);
    }
    // Tells the two ends of the loop apart: it fails if the rounds ran out before the loop had
    // slept through the ten minutes.
    EXPECT_GE(clock.wallMillis(), (kTen + 10 * 60) * 1000);
    clock.sleepInRealTime();
    cron.stop(false, true);
    EXPECT_EQ(cron.status(), JobInstance::JI_FINISHED);
    // Each name in one list at most.
    std::vector<std::string> names;
    for (const auto& j : cron.listJobs(true, true, true)) names.push_back(j->getName());
    // Sorting brings equal names together, so adjacent_find() reaches the end exactly when no name
    // occurs twice.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
