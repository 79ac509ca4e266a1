// Many threads on one store, as in the service: a main loop reaping, running
// and re-queueing jobs, commands listing and starting them, a reconfiguration
// erasing and re-adding them, a killer, and job threads that look up and mark
// their own job. Run under ThreadSanitizer, any access without the guard
// shows; at the end every name is still held at most once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CronLog.h"
#include "ThreadBodies.h"
#include "common/Exception.h"
#include "cron/Cron.h"
#include "cron/ThreadSpec.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"

using namespace Vexaro;

namespace {

constexpr std::int64_t kTen = 1768467600;
constexpr int kJobs = 8;

std::uint32_t codes[] = {0, 1};
// Odd jobs wait here until they are killed (time-out, kill) or the test ends.
VexaroTest::Gate gate;

// What the hello function does from its job thread.
std::uint32_t markOwnJob(void* arg) {
    Cron::Job own = static_cast<Cron*>(arg)->findJob("j3");
    if (!own.isNull()) own->markForRemoval();
    return 0;
}

std::string nameOf(int i) { return "j" + std::to_string(i); }

Cron::Job makeJob(Cron& cron, int i, bool locked = true) {
    Cron::Job j = i == 3       ? Cron::Job::make<ThreadSpec>(markOwnJob, &cron)
                  : i % 2 == 1 ? Cron::Job::make<ThreadSpec>(VexaroTest::waitAtGate, &gate)
                               : Cron::Job::make<ThreadSpec>(VexaroTest::returnAtOnce, &codes[i % 4 / 2]);
    j->setName(nameOf(i));
    j->setPeriod(TimeSpan(3600));
    j->setOffset(TimeSpan(i * 60));
    j->setRetryDelay(TimeSpan(5));
    j->setMaxRetry(3);
    j->setTimeout(TimeSpan(1));
    j->setMaxConcurrent(2);
    j->setRepetitive(true);
    j->reset();
    if (locked) j->lock();
    return j;
}

}  // namespace

TEST(CronGuardStress, ConcurrentUsersKeepTheStoreWhole) {
    Platform::SimulatedClock clock{kTen * 1000};
    Platform::ScopedClock useClock{clock};
    VexaroTest::RecordingCentre log;
    Cron cron(log.centre);
    // Log lines would pass through one mutex and order every thread's steps,
    // hiding an unguarded access from the sanitizer.
    LoggerUnit::setGlobalDebugLevel(0);
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(cron.addJob(makeJob(cron, i), Cron::ADD_ACTIVE), 0);

    // The others keep going for as long as the main loop makes its passes.
    std::atomic<bool> done{false};
    std::atomic<int> sawRemoved{0};
    std::vector<std::thread> users;
    // The main loop: reap, re-sort, run the job due first and file it back.
    users.emplace_back([&] {
        for (int pass = 0; pass < 1000; ++pass) {
            {
                JobStoreLock hold(Cron::guard());
                for (const Cron::Job& j : cron.listJobs(true, false, false)) {
                    std::list<EndedInstance> ended;
                    j->checkTimeouts();
                    j->collectFinished(ended);
                }
            }
            cron.sortQueue();
            Cron::Job top;  // let go after the guard
            {
                JobStoreLock hold(Cron::guard());
                const auto due = cron.listJobs(true, false, false);
                if (!due.empty()) {
                    top = due.front();
                    const std::string name = top->getName();
                    if (top->isMarkedForRemoval()) {
                        cron.removeJob(name);
                    } else {
                        cron.eraseJob(name);
                        try {
                            top->run();
                        } catch (const Exception&) {
                        }
                        cron.addJob(top, Cron::ADD_ACTIVE);
                    }
                }
            }
            cron.dumpQueue();
            cron.prune();
            clock.advance(60000);
        }
        done = true;
    });
    // Commands and listener connections: find, start, list and read.
    users.emplace_back([&] {
        std::mt19937 rng(1);
        while (!done) {
            const Cron::Job j = cron.findJob(nameOf(static_cast<int>(rng() % (kJobs + 1))));
            if (!j.isNull()) {
                try {
                    j->start();
                } catch (const Exception&) {
                }
            }
            for (const Cron::Job& listed : cron.listJobs(true, true, true)) {
                (void)listed->getName();
                (void)listed->getRunTime().toString(false, true);
                (void)listed->getPeriod();
                (void)listed->isRunning();
            }
            if (!cron.getRemovedJobs().empty()) ++sawRemoved;
        }
    });
    // Reconfiguration: erase a job and add a new one of the same name.
    users.emplace_back([&] {
        std::mt19937 rng(2);
        while (!done) {
            const int i = static_cast<int>(rng() % kJobs);
            if (rng() % 4 == 0) {
                cron.removeJob(nameOf(i));
                continue;
            }
            Cron::Job fresh = makeJob(cron, i, false);
            JobStoreLock hold(Cron::guard());
            const Cron::Job old = cron.findJob(nameOf(i));
            if (!old.isNull() && Cron::lastFoundIn.load() != Cron::FOUND_IN_REMOVED)
                fresh->copySettings(*old);
            fresh->lock();
            cron.eraseJob(nameOf(i));
            cron.addJob(fresh, static_cast<char>(rng() % 2));
        }
    });
    // Stops every instance now and then, as the kill of all jobs does.
    users.emplace_back([&] {
        while (!done) {
            for (const Cron::Job& j : cron.listJobs(true, true, false)) (void)j->kill(0);
            std::this_thread::yield();
        }
    });
    for (auto& t : users) t.join();
    gate.open();

    std::map<std::string, int> seen;
    for (const Cron::Job& j : cron.listJobs(true, true, true)) ++seen[j->getName()];
    for (const Cron::Job& j : cron.getRemovedJobs()) ++seen[j->getName()];
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
}
