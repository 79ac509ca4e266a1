// The send-data requests over the real listener: their three patterns, the
// dump wait on the process's clock, and requests that run at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RequestsFixture.h"
#include "common/IPC.h"
#include "common/MailSlot.h"
#include "jobs/StatementTable.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"

using namespace Vexaro;

namespace {

constexpr std::int32_t PING = 14;

// A collector's mailslot in the test: keeps the lines it gets and, when told
// to, answers the dump as the Core records a collector's reply. It polls in
// real time: `received` tells when it has a line (and has answered it).
class SiblingPeer {
  public:
    SiblingPeer(const std::string& mailslot, std::atomic<bool>* replyFlag)
        : slot_(IPC::RECEIVER, mailslot), replyFlag_(replyFlag), thread_([this] { run(); }) {}
    ~SiblingPeer() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    std::atomic<bool> received{false};

  private:
    void run() {
        while (!stop_) {
            std::list<std::string> got;
            slot_.receive(got);
            for (std::string& line : got) {
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    lines_.push_back(std::move(line));
                }
                if (replyFlag_ != nullptr) replyFlag_->store(true);
                received = true;
            }
            ::usleep(2000);
        }
    }
    MailSlot slot_;
    std::atomic<bool>* replyFlag_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

class SendDataRequests : public VexaroTest::JobRequestsTest {};

TEST_F(SendDataRequests, EachPatternFailsItsOwnWay) {
    useSimulatedClock();
    // Runs that end badly: ping has no job function here (ERROR 15, result -1).
    define(
        "ProcessHostPerfData {\nping\n}\nProcessGrantBalancerData {\nping\n}\nProcessStallData {\nping\n}");
    start();
    struct Case {
        const char* request;
        const char* answer;
        int message;  // numbered ERROR of the run
        std::string messageParam;
        bool connectionFails;  // the request ends with a protocol error (ERROR 2)
    };
    const Case cases[] = {
        // Dump, then run by name; run by name: a missing definition is the run's ERROR 69.
        {"CMD_SNDWP_REQ", "CMD_SNDWP_ACK", 69, "ProcessProgMeterData", false},
        {"CMD_SNDEA_REQ", "CMD_SNDEA_ACK", 69, "ProcessPerfMonData", false},
        // Run the definition: a missing one ends the request after its answer.
        {"CMD_SNDWI_REQ", "CMD_SNDWI_ACK", 0, "", true},
        // A run that fails is the run's business: the request ends normally.
        {"CMD_SNDWS_REQ", "CMD_SNDWS_ACK", 15, "", false},
        {"CMD_SNDST_REQ", "CMD_SNDST_ACK", 15, "", false},
        {"CMD_SNDFR_REQ", "CMD_SNDFR_ACK", 15, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        capture().clear();
        EXPECT_EQ(exchange(c.request), c.answer);
        EXPECT_TRUE(VexaroTest::eventually([&] { return countMessages(2) == (c.connectionFails ? 1 : 0); }));
        if (c.message == 69) {
            EXPECT_TRUE(hasMessage(69, LoggerUnit::ERROR, c.messageParam));
        } else if (c.message == 15) {
            EXPECT_EQ(countMessages(15), 1);
        } else {
            EXPECT_EQ(countMessages(69) + countMessages(15), 0);
        }
        EXPECT_EQ(countMessages(70), 0);
        if (c.connectionFails) {
            // The missing definition is named in the connection's trace (logged after ERROR 2).
            EXPECT_TRUE(VexaroTest::eventually([&] {
                for (const auto& [level, text] : debugLines()) {
                    if (text.find("ProcessInventoryData") != std::string::npos) return true;
                }
                return false;
            }));
        }
    }
}

TEST_F(SendDataRequests, TheDumpWaitsForTheCollectorOnTheProcessClock) {
    define(R"(ProcessProgMeterData { }
        ProcessModuleData { }
        ProcessHostPerfData { })");
    start();
    enum class Peer { None, Silent, Replying };
    struct Case {
        const char* request;
        const char* answer;
        Peer peer;
        const char* mailslot;
        std::atomic<bool>* flag;
        const char* command;
        const char* program;
        const char* display;
        const char* definition;
    };
    const Case cases[] = {
        {"CMD_SNDWP_REQ", "CMD_SNDWP_ACK", Peer::None, "Vexaro_ProgMeter", &CoreHooks::progMeterDumped,
         "PROGMETERDUMP", "vexaro_progmeter.exe", "ProgMeter", "ProcessProgMeterData"},
        {"CMD_SNDWS_REQ", "CMD_SNDWS_ACK", Peer::Silent, "Vexaro_HostPerf", &CoreHooks::hostPerfDumped,
         "HOSTPERFDUMP", "vexaro_hostperf.exe", "HostPerf", "ProcessHostPerfData"},
        {"CMD_SNDWM_REQ", "CMD_SNDWM_ACK", Peer::Replying, "Vexaro_ProgMeter", &CoreHooks::progMeterDumped,
         "PROGMETERDUMP", "vexaro_progmeter.exe", "ProgMeter", "ProcessModuleData"},
    };
    useSimulatedClock();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        capture().clear();
        std::unique_ptr<SiblingPeer> peer;
        if (c.peer != Peer::None) {
            peer = std::make_unique<SiblingPeer>(c.mailslot, c.peer == Peer::Replying ? c.flag : nullptr);
        }
        // A peer reads its mailslot in real time: simulated time waits until it
        // has the request (and, replying, has answered), or the dump wait would
        // end before the silent peer has even read it.
        clock.hold = peer ? &peer->received : nullptr;
        const std::int64_t sleptBefore = clock.slept();

        EXPECT_EQ(exchange(c.request), c.answer);
        clock.hold = nullptr;

        const std::string program = c.program;
        const long asked = lineIndex("IPC: Asking " + program + " to dump data.");
        const long run = lineIndex(std::string(c.definition) + "-");
        EXPECT_GE(asked, 0);
        ASSERT_GE(run, 0);
        EXPECT_EQ(finishedRuns(c.definition), 1);
        switch (c.peer) {
            case Peer::None:
                EXPECT_TRUE(
                    logged(1, std::string(c.display) + " is probably not running. There may be no data."));
                EXPECT_EQ(lineIndex("Will wait for "), -1);
                break;
            case Peer::Silent:
                EXPECT_LT(lineIndex("Will wait for " + program + " to dump data..."), run);
                EXPECT_LT(lineIndex(program + " has not dumped data."), run);
                // The whole ten seconds, on the simulated clock.
                EXPECT_GE(clock.slept() - sleptBefore, 10000);
                break;
            case Peer::Replying:
                EXPECT_LT(lineIndex(program + " has dumped data."), run);
                EXPECT_EQ(lineIndex(program + " has not dumped data."), -1);
                break;
        }
        if (peer) {
            const std::string c1 = c.command;
            EXPECT_EQ(peer->lines(), std::vector<std::string>{"Vexaro\x1b"
                                                              "COMMAND\x1b" +
                                                              c1 + "\x1b" + c1 + "\x1bVexaro_Core\x1b"});
        }
    }
}

std::atomic<int> inFlight{0};
std::atomic<int> peakInFlight{0};
std::function<bool()> releaseWhen;

// Stays in the run until the test lets it go (guarded).
std::int32_t holdTheRun(std::unique_ptr<ProcessInstance>) {
    const int now = ++inFlight;
    int peak = peakInFlight.load();
    while (peak < now && !peakInFlight.compare_exchange_weak(peak, now)) {
    }
    VexaroTest::eventually(releaseWhen);
    --inFlight;
    return 0;
}

TEST_F(SendDataRequests, SeveralRequestsRunAtOnceAndMonopolizeGuardsADefinition) {
    ASSERT_TRUE(StatementTable::setJobFunction(PING, holdTheRun));
    define(R"(ProcessPerfMonData {
            ping
        }
        ProcessIEData {
            monopolize
            ping
        })");
    start();
    struct Case {
        const char* request;
        const char* answer;
        int peak;      // runs of the definition in at once
        int refusals;  // ERROR 62: the definition runs elsewhere
    };
    for (const Case c :
         {Case{"CMD_SNDEA_REQ", "CMD_SNDEA_ACK", 2, 0}, Case{"CMD_SNDIE_REQ", "CMD_SNDIE_ACK", 1, 1}}) {
        SCOPED_TRACE(c.request);
        capture().clear();
        inFlight = 0;
        peakInFlight = 0;
        // The first run holds until a second one is in, or was turned away.
        releaseWhen = [&] { return peakInFlight.load() >= 2 || countMessages(62) >= 1; };
        std::string first;
        std::thread other([&] { first = exchange(c.request); });
        EXPECT_TRUE(VexaroTest::eventually([] { return inFlight.load() == 1; }));
        const std::string second = exchange(c.request);
        other.join();
        EXPECT_EQ(first, c.answer);
        EXPECT_EQ(second, c.answer);
        EXPECT_EQ(peakInFlight.load(), c.peak);
        EXPECT_EQ(countMessages(62), c.refusals);
    }
}

}  // namespace
