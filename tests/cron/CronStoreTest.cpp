// The job store: where each operation finds a job, what it does with it, its
// result number and its log lines, as a table over one populated store.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CronLog.h"
#include "StubJob.h"
#include "ThreadBodies.h"
#include "common/TimeSpan.h"
#include "cron/Cron.h"
#include "cron/ThreadSpec.h"
#include "platform/Clock.h"

using namespace Vexaro;
using VexaroTest::Gate;
using VexaroTest::waitAtGate;

namespace {

// 2026-01-15 10:00:00 local time (TZ is Europe/Berlin).
constexpr std::int64_t kTen = 1768467600;

// The members are built from top to bottom and destroyed in reverse, and the order matters: cron
// is built from log.centre and is destroyed first, while the gate, to which the thread jobs hold a
// pointer, and the simulated clock outlast it.
class CronStoreTest : public ::testing::Test {
  public:
    // The clock counts in milliseconds and kTen in seconds, hence the factor.
    Platform::SimulatedClock clock{kTen * 1000};
    Platform::ScopedClock useClock{clock};
    Gate gate;
    VexaroTest::RecordingCentre log;
    std::unique_ptr<Cron> cron = std::make_unique<Cron>(log.centre);

    // GoogleTest calls TearDown before it destroys the fixture, so threads still waiting are let
    // through while the gate, the store and its jobs all exist.
    void TearDown() override { gate.open(); }

    // A thread job due `minutes` after 10:00, locked.
    Cron::Job job(const std::string& name, int minutes, const std::string& operation = "-NONE-") {
        auto j = Cron::Job::make<ThreadSpec>(waitAtGate, &gate);
        j->setName(name);
        // TimeSpan takes seconds, so 5 minutes become 300. With the clock at 10:00, that gives the
        // run time 10:05 which the dump test expects.
        j->setOffset(TimeSpan(minutes * 60));
        j->setRepetitive(true);
        j->reset();
        j->setOperation(operation);
        j->lock();
        return j;
    }

    // Active b (10:00), a (10:05), c (10:10); inactive i1, i2; special s;
    // removed r, which still has a running instance.
    void populate() {
        // ASSERT macros return from the function they stand in, so this helper has to be void, and
        // a failure here ends populate() but not the test that called it. Filing a before b makes
        // the later order b,a,c a result of sorting by run time, not of arrival.
        ASSERT_EQ(cron->addJob(job("a", 5), Cron::ADD_ACTIVE), 0);
        ASSERT_EQ(cron->addJob(job("b", 0), Cron::ADD_ACTIVE), 0);
        ASSERT_EQ(cron->addJob(job("c", 10), Cron::ADD_ACTIVE), 0);
        ASSERT_EQ(cron->addJob(job("i1", 0), Cron::ADD_INACTIVE), 0);
        ASSERT_EQ(cron->addJob(job("i2", 0), Cron::ADD_INACTIVE), 0);
        ASSERT_EQ(cron->addJob(job("s", 0), Cron::ADD_SPECIAL), 0);
        Cron::Job r = job("r", 20);
        // The instance has to exist before the removal, because removing also prunes: a job
        // without instances is dropped at once, as the case for "a" below shows, and would not
        // stay among the removed jobs.
        ASSERT_EQ(r->start(), 0);
        ASSERT_EQ(cron->addJob(r, Cron::ADD_ACTIVE), 0);
        ASSERT_EQ(cron->removeJob("r"), 1);
        // Drops the lines logged while filling the store, so that a test sees just those of its
        // own calls.
        log.messenger->clear();
    }

    static std::string names(const std::vector<Cron::Job>& jobs) {
        std::string out;
        // The comma goes before each name except the first. An empty list gives an empty string,
        // which is why expected texts hold two blanks in "special  |" or end in a blank after
        // "removed".
        for (const auto& j : jobs) out += (out.empty() ? "" : ",") + j->getName();
        return out;
    }

    // The store in one line: the queue in run order, then the lists.
    std::string store() {
        // getRemovedJobs() and listJobs() both log a line of their own, so a test has to compare
        // the log before it calls store(), or clear it in between.
        const auto removed = cron->getRemovedJobs();
        return "queue " + names(cron->listJobs(true, false, false)) + " | inactive " +
               names(cron->listJobs(false, true, false)) + " | special " +
               names(cron->listJobs(false, false, true)) + " | removed " +
               names(std::vector<Cron::Job>(removed.begin(), removed.end()));
    }
};

// The layout populate() leaves behind, expected again after each operation that is refused.
const char* const kUnchanged = "queue b,a,c | inactive i1,i2 | special s | removed r";

TEST_F(CronStoreTest, OperationsResultsLinesAndWhereTheJobsEndUp) {
    struct Case {
        const char* what;
        // The operation gets the fixture besides the store, so that a case can build jobs with
        // t.job() and clear the log after its own preparations.
        std::function<int(CronStoreTest&, Cron&)> op;
        // For erase and remove the number tells which list held the job: 1 active, 2 inactive and,
        // for erase, 3 special; 9 means that it was not found. For add, 0 does not prove that the
        // job was stored: the ProgMeter and HostPerf cases return 0 and leave the store unchanged,
        // and just the log line tells the difference.
        int result;
        // Compared whole and in order, so an empty list demands that the operation logs nothing.
        std::vector<std::string> lines;
        const char* after;
    };
    const Case cases[] = {
        {"erase an active job",
         [](auto&, Cron& c) { return c.eraseJob("a"); },
         1,
         {"Cron: Erasing active job \"a\"."},
         "queue b,c | inactive i1,i2 | special s | removed r"},
        {"erase an inactive job",
         [](auto&, Cron& c) { return c.eraseJob("i2"); },
         2,
         {"Cron: Erasing inactive job \"i2\"."},
         "queue b,a,c | inactive i1 | special s | removed r"},
        {"erase a special job",
         [](auto&, Cron& c) { return c.eraseJob("s"); },
         3,
         {"Cron: Erasing special job \"s\"."},
         "queue b,a,c | inactive i1,i2 | special  | removed r"},
        {"erase does not search the removed jobs",
         [](auto&, Cron& c) { return c.eraseJob("r"); },
         9,
         {"Cron: Attempted to erase job \"r\", but it does not exist."},
         kUnchanged},
        {"names are compared with case",
         [](auto&, Cron& c) { return c.eraseJob("A"); },
         9,
         {"Cron: Attempted to erase job \"A\", but it does not exist."},
         kUnchanged},
        {"remove an active job without instances",
         [](auto&, Cron& c) { return c.removeJob("a"); },
         1,
         {"Cron: Removing active job \"a\".", "Cron: Pruned job \"a\"."},
         "queue b,c | inactive i1,i2 | special s | removed r"},
        {"remove an active job with an instance",
         [](CronStoreTest& t, Cron& c) {
             // This job is made inside the operation so that the other cases keep the plain store.
             // It is started first, so the removal finds an instance and keeps the job behind r;
             // clearing the log then leaves the removal line alone.
             Cron::Job busy = t.job("busy", 1);
             busy->start();
             c.addJob(busy, Cron::ADD_ACTIVE);
             t.log.messenger->clear();
             return c.removeJob("busy");
         },
         1,
         {"Cron: Removing active job \"busy\"."},
         "queue b,a,c | inactive i1,i2 | special s | removed r,busy"},
        {"remove an inactive job",
         [](auto&, Cron& c) { return c.removeJob("i1"); },
         2,
         {"Cron: Removing inactive job \"i1\"."},
         "queue b,a,c | inactive i2 | special s | removed r"},
        {"a special job cannot be removed",
         [](auto&, Cron& c) { return c.removeJob("s"); },
         23,
         {"Cron: Job \"s\" is a special job and cannot be removed."},
         kUnchanged},
        {"remove an unknown job",
         [](auto&, Cron& c) { return c.removeJob("r"); },
         9,
         {"Cron: Attempted to remove job \"r\", but it does not exist."},
         kUnchanged},
        {"add an active job",
         [](CronStoreTest& t, Cron& c) { return c.addJob(t.job("n", 3), 0); },
         0,
         {"Cron: Adding active job \"n\"."},
         "queue b,n,a,c | inactive i1,i2 | special s | removed r"},
        {"add an inactive job",
         [](CronStoreTest& t, Cron& c) { return c.addJob(t.job("n", 3), 1); },
         0,
         {"Cron: Adding inactive job \"n\"."},
         "queue b,a,c | inactive i1,i2,n | special s | removed r"},
        {"add a special job",
         [](CronStoreTest& t, Cron& c) { return c.addJob(t.job("n", 3), 2); },
         0,
         {"Cron: Adding special job \"n\".", " Cron: CatchProcess returns NULL for Job n"},
         "queue b,a,c | inactive i1,i2 | special s,n | removed r"},
        {"the name of an active job",
         [](CronStoreTest& t, Cron& c) { return c.addJob(t.job("b", 3), 1); },
         8,
         {},
         kUnchanged},
        {"the name of an inactive job",
         [](CronStoreTest& t, Cron& c) { return c.addJob(t.job("i2", 3), 0); },
         8,
         {},
         kUnchanged},
        {"the name of a special job",
         [](CronStoreTest& t, Cron& c) { return c.addJob(t.job("s", 3), 0); },
         8,
         {},
         kUnchanged},
        {"a removed job of another kind",
         [](auto&, Cron& c) {
             // The removed r was made as a ThreadSpec. A StubJob of the same name differs in kind,
             // so it is refused with 10 instead of taking r over.
             auto other = Cron::Job::make<VexaroTest::StubJob>(0);
             other->setName("r");
             return c.addJob(other, 0);
         },
         10,
         {},
         kUnchanged},
        {"a removed job of the same kind is taken over",
         [](CronStoreTest& t, Cron& c) { return c.addJob(t.job("r", 30), 0); },
         0,
         {"Cron: Existing job \"r\" was updated.", "Cron: Adding active job \"r\"."},
         "queue b,a,c,r | inactive i1,i2 | special s | removed "},
        {"but not by a ProgMeter job",
         [](CronStoreTest& t, Cron& c) { return c.addJob(t.job("r", 30, "ProgMeter"), 0); },
         0,
         {"Cron: Existing job \"r\" was NOT updated."},
         kUnchanged},
        {"an empty handle is refused",
         [](auto&, Cron& c) { return c.addJob(Cron::Job(), 0); },
         9,
         {},
         kUnchanged},
        {"so is a kind beyond special",
         [](CronStoreTest& t, Cron& c) { return c.addJob(t.job("n", 3), 7); },
         10,
         {},
         kUnchanged},
        {"nor by a HostPerf job",
         [](CronStoreTest& t, Cron& c) { return c.addJob(t.job("r", 30, "HostPerf"), 1); },
         0,
         {"Cron: Existing job \"r\" was NOT updated."},
         kUnchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old store has to go before the new one is built. Its destructor leaves the static
        // Cron::logger null, so with make_unique alone the old destructor would run last and take
        // the logger from the new store.
        cron.reset();
        cron = std::make_unique<Cron>(log.centre);
        populate();
        EXPECT_EQ(c.op(*this, *cron), c.result);
        // The log is compared before store() is called, because the listings in store() would add
        // their own lines.
        EXPECT_EQ(log.messenger->texts(), c.lines);
        EXPECT_EQ(store(), c.after);
    }
}

TEST_F(CronStoreTest, FindJobSearchesEveryContainerAndSaysWhere) {
    populate();
    const struct {
        const char* name;
        std::uint8_t where;
    } cases[] = {
        {"c", Cron::FOUND_IN_QUEUE},   {"i2", Cron::FOUND_IN_INACTIVE}, {"s", Cron::FOUND_IN_SPECIAL},
        {"r", Cron::FOUND_IN_REMOVED}, {"x", Cron::FOUND_NOWHERE},      {"", Cron::FOUND_NOWHERE},
    };
    for (const auto& c : cases) {
        const Cron::Job found = cron->findJob(c.name);
        // lastFoundIn is static and holds the outcome of the latest search, so it is read before
        // the next findJob() call.
        EXPECT_EQ(Cron::lastFoundIn.load(), c.where) << c.name;
        // A null handle and FOUND_NOWHERE must go together. The removed r counts as found here,
        // although eraseJob() and removeJob() both pass it over.
        EXPECT_EQ(found.isNull(), c.where == Cron::FOUND_NOWHERE) << c.name;
        if (!found.isNull()) {
            EXPECT_EQ(found->getName(), c.name);
        }
    }
    EXPECT_TRUE(log.messenger->texts().empty()) << "findJob logs nothing";
}

TEST_F(CronStoreTest, ATakenOverJobCarriesTheOldInstances) {
    populate();
    const Cron::Job old = cron->findJob("r");
    // The new job is not started in this test, so the one running instance counted below can come
    // from the old r alone.
    const Cron::Job fresh = job("r", 30);
    ASSERT_EQ(cron->addJob(fresh, Cron::ADD_ACTIVE), 0);
    EXPECT_TRUE(fresh->hasInstances());
    EXPECT_EQ(fresh->countRunning(), 1);
    EXPECT_FALSE(old->hasInstances());
}

TEST_F(CronStoreTest, ListingsAreCopiesInRunOrderAndAlwaysLogged) {
    populate();
    // With all three switches off the result is empty, yet the call still logs. That makes three
    // listing lines from listJobs() and two from getRemovedJobs() in the comparison below.
    EXPECT_TRUE(cron->listJobs(false, false, false).empty());
    EXPECT_EQ(names(cron->listJobs(true, true, true)), "b,a,c,i1,i2,s");
    EXPECT_EQ(names(cron->listJobs(false, true, true)), "i1,i2,s");
    auto removed = cron->getRemovedJobs();
    removed.clear();
    EXPECT_EQ(cron->getRemovedJobs().size(), 1u) << "the caller's copy is its own";
    EXPECT_EQ(log.messenger->texts(),
              (std::vector<std::string>{"Cron: Listing cron tab.", "Cron: Listing cron tab.",
                                        "Cron: Listing cron tab.", "Cron: Listing removed jobs.",
                                        "Cron: Listing removed jobs."}));
    for (const auto& [level, text] : log.messenger->debugLines()) EXPECT_EQ(level, 3) << text;
}

TEST_F(CronStoreTest, DumpQueueWritesOneLineInRunOrder) {
    log.messenger->clear();
    cron->dumpQueue();
    // The line for the empty queue is copied now, because populate() clears the messenger; it is
    // put back in front further down.
    const auto empty = log.messenger->debugLines();
    populate();
    cron->dumpQueue();
    auto lines = log.messenger->debugLines();
    lines.insert(lines.begin(), empty.begin(), empty.end());
    // Stops the test before the indexing below if either dump wrote more or less than one line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, 5);
    EXPECT_EQ(lines[0].second, "Cron: Current job queue:\r\n");
    // Only the queue is dumped, so the inactive, special and removed jobs are absent. The line
    // breaks stand between the entries: the header ends in one even when the queue is empty, the
    // last job does not.
    EXPECT_EQ(lines[1].second,
              "Cron: Current job queue:\r\n"
              "  >  2026-01-15T10:00:00 b\r\n"
              "  >  2026-01-15T10:05:00 a\r\n"
              "  >  2026-01-15T10:10:00 c");
}

TEST_F(CronStoreTest, TenThousandJobsRunInStableRunTimeOrderAndStayFindable) {
    // Thirteen run times for 10,000 jobs: long runs of equal times, filed in
    // a scrambled order, where only a stable order gives one answer.
    struct Entry {
        std::string name;
        int minutes;
    };
    std::vector<Entry> filed;
    // 7919 leaves 2 when divided by 13, so the minutes run 0, 2, 4 up to 12, then 1, 3 and so on.
    // job0, job13 and job26 all get minute 0, and each run time is shared by 769 or 770 jobs.
    for (int i = 0; i < 10000; ++i) filed.push_back({"job" + std::to_string(i), (i * 7919) % 13});
    for (const Entry& e : filed) {
        auto j = Cron::Job::make<VexaroTest::StubJob>();
        j->setName(e.name);
        j->setOffset(TimeSpan(e.minutes * 60));
        j->setRepetitive(true);
        j->reset();
        j->lock();
        ASSERT_EQ(cron->addJob(j, Cron::ADD_ACTIVE), Cron::JOB_ADDED);
    }
    // Compares the minutes alone; ties are left to stable_sort, which keeps them in filing order,
    // just as the queue is expected to.
    const auto byRunTime = [](const Entry& a, const Entry& b) { return a.minutes < b.minutes; };
    std::vector<Entry> expected = filed;
    std::stable_sort(expected.begin(), expected.end(), byRunTime);
    const auto runOrder = [&] {
        std::vector<std::string> out;
        for (const auto& j : cron->listJobs(true, false, false)) out.push_back(j->getName());
        return out;
    };
    // Reads expected by reference, so after the erasures below the same lambda gives the shortened
    // order.
    const auto expectedOrder = [&] {
        std::vector<std::string> out;
        for (const Entry& e : expected) out.push_back(e.name);
        return out;
    };
    ASSERT_EQ(runOrder(), expectedOrder());
    cron->sortQueue();
    cron->refresh();
    ASSERT_EQ(runOrder(), expectedOrder()) << "a re-sort keeps the order among equal run times";

    // Every third job goes; the others stay where they were and are found.
    for (std::size_t i = 0; i < filed.size(); i += 3) ASSERT_EQ(cron->eraseJob(filed[i].name), Cron::JOB_ACTIVE);
    // The number after "job" equals the index in filed, so this drops the same entries as the
    // erase loop: job42 gives 42, a multiple of 3, and goes, while job43 stays. Of the 10,000 jobs
    // 6,666 remain.
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [](const Entry& e) { return std::stoi(e.name.substr(3)) % 3 == 0; }),
                   expected.end());
    EXPECT_EQ(runOrder(), expectedOrder());
    for (std::size_t i = 0; i < filed.size(); ++i) {
        const Cron::Job found = cron->findJob(filed[i].name);
        if (i % 3 == 0) {
            EXPECT_TRUE(found.isNull()) << filed[i].name;
            EXPECT_EQ(Cron::lastFoundIn.load(), Cron::FOUND_NOWHERE);
        } else {
            ASSERT_FALSE(found.isNull()) << filed[i].name;
            EXPECT_EQ(found->getName(), filed[i].name);
            EXPECT_EQ(Cron::lastFoundIn.load(), Cron::FOUND_IN_QUEUE);
        }
    }
    // job1 survived the erasures. Its name is taken in the queue, which also blocks adding it as
    // an inactive job.
    EXPECT_EQ(cron->addJob(cron->findJob("job1"), Cron::ADD_INACTIVE), Cron::JOB_NAME_EXISTS);
}

TEST_F(CronStoreTest, ARetryStepIsSortedBackIntoTheQueue) {
    // Two jobs due at 10:00 and 10:05; the first one's failed run moves it to 10:10.
    std::uint32_t failed = 1;
    auto first = Cron::Job::make<ThreadSpec>(VexaroTest::returnAtOnce, &failed);
    first->setName("first");
    // 600 seconds are the ten minutes that move the run time from 10:00 to 10:10, past the second
    // job at 10:05.
    first->setRetryDelay(TimeSpan(600));
    first->setMaxRetry(1);
    first->setRepetitive(true);
    first->reset();
    first->lock();
    ASSERT_EQ(cron->addJob(first, 0), 0);
    ASSERT_EQ(cron->addJob(job("second", 5), 0), 0);
    ASSERT_EQ(first->start(), 0);
    // The run has to be over before checkTimeouts() looks at it, or there would be no failed
    // result to act on. The cast holds because the job was made as a ThreadSpec.
    for (const auto& i : static_cast<ThreadSpec*>(first.get())->getInstances())
        ASSERT_TRUE(i->waitEnded(30000));
    first->checkTimeouts();
    ASSERT_EQ(first->getRunTime().toString(false, false), "2026-01-15T10:10:00");
    // The run time changed while the job was already filed, so the queue is sorted again before
    // the order is checked.
    cron->sortQueue();
    EXPECT_EQ(names(cron->listJobs(true, false, false)), "second,first");
}

TEST_F(CronStoreTest, PruneDropsRemovedJobsOnlyOnceTheirInstancesAreGone) {
    std::uint32_t code = 0;
    auto ended = Cron::Job::make<ThreadSpec>(VexaroTest::returnAtOnce, &code);
    ended->setName("ended");
    ended->setRepetitive(true);
    ended->lock();
    ASSERT_EQ(ended->start(), 0);
    for (const auto& i : static_cast<ThreadSpec*>(ended.get())->getInstances())
        ASSERT_TRUE(i->waitEnded(30000));
    // The finished instance still belongs to the job, so the removal below keeps it in the removed
    // list instead of pruning it.
    ASSERT_EQ(cron->addJob(ended, 0), 0);
    ASSERT_EQ(cron->removeJob("ended"), 1);

    auto overdue = Cron::Job::make<ThreadSpec>(waitAtGate, &gate);
    overdue->setName("overdue");
    // The gate stays closed during the test, so this instance does not end by itself; passing the
    // 60 seconds is what makes it overdue.
    overdue->setTimeout(TimeSpan(60));
    overdue->setRepetitive(true);
    overdue->lock();
    ASSERT_EQ(overdue->start(), 0);
    ASSERT_EQ(cron->addJob(overdue, 0), 0);
    ASSERT_EQ(cron->removeJob("overdue"), 1);
    log.messenger->clear();

    cron->prune();
    EXPECT_EQ(store(), "queue  | inactive  | special  | removed ended,overdue") << "nothing overdue yet";
    // 61,000 milliseconds are 61 seconds, one more than the timeout allows. The log is cleared
    // again because store() has just written its listing lines.
    clock.advance(61000);
    log.messenger->clear();
    cron->prune();
    EXPECT_EQ(log.messenger->debugLines(),
              (std::vector<std::pair<int, std::string>>{{5, "Cron: Checking job \"ended\" for pruning..."},
                                                        {5, "Cron: Checking job \"overdue\" for pruning..."},
                                                        {5, "Cron: Pruned job \"overdue\"."}}));
    // The ended instance is not reaped by prune: its job stays.
    EXPECT_EQ(store(), "queue  | inactive  | special  | removed ended");
}

TEST_F(CronStoreTest, TheDestructorLetsTheJobsGoAndReleasesTheLogger) {
    populate();
    // This second handle to the job is taken before the store is destroyed, to show below that the
    // job outlives the store.
    const Cron::Job kept = cron->findJob("a");
    EXPECT_FALSE(Cron::logger.isNull());
    cron.reset();
    EXPECT_TRUE(Cron::logger.isNull());
    const auto texts = log.messenger->texts();
    // The messenger belongs to the fixture and survives the store, so its lines can still be read.
    // The first two are what counts; further lines are allowed.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Cron: Destroying...");
    EXPECT_EQ(texts[1], "Cron: Destroyed.");
    EXPECT_EQ(kept->getName(), "a") << "a handle taken out keeps its job";
    cron = std::make_unique<Cron>(log.centre);
    EXPECT_EQ(log.messenger->texts().back(), "Cron: Created.");
}

}  // namespace
