// Offline synchronization on the simulated clock: the hourly send of the
// data, the daily pull, and what a missing server or definition changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ConversationFixture.h"
#include "jobs/OfflineSynch.h"
#include "jobs/StatementTable.h"
#include "logger/handle/LoggerUnit.h"
#include "platform/Clock.h"

using namespace Vexaro;
using VexaroTest::NetMessage;
using VexaroTest::Script;

namespace {

constexpr std::int64_t MINUTE = 60 * 1000;
constexpr std::int64_t HOUR = 60 * MINUTE;
constexpr std::int32_t PROGMETER = 2;

std::atomic<int> sendDataRuns{0};
// Stands for the statements of "SendData".
std::int32_t countSendData(std::unique_ptr<ProcessInstance>) {
    ++sendDataRuns;
    return 0;
}

class OfflineSynchTest : public VexaroTest::ConversationTest {
  protected:
    OfflineSynchTest() : scoped(clock) {}
    void SetUp() override {
        sendDataRuns = 0;
        ASSERT_TRUE(StatementTable::setJobFunction(PROGMETER, countSendData));
        define(R"(SendData {
            progmeter
        })");
        writeConfig("127.0.0.1", server.port());
    }

    static std::int32_t synch() { return static_cast<std::int32_t>(OfflineSynch::executeSynch(nullptr)); }

    // Runs once with the server ready for what the expected outcome needs
    // ("wait", "unreachable", "sent", "sent+pulled", "no definition"), and
    // tells what the run did in the same words.
    std::string run(const std::string& expected) {
        const bool reachable = expected != "unreachable";
        if (expected == "sent" || expected == "sent+pulled" || expected == "no definition") {
            server.addScript(Script().expectWord("PING_REQ_____").sendWord("PING_ACK_____").expectClose());
        }
        if (expected == "sent+pulled") {
            server.addScript(Script()
                                 .expectWord("PULL_BEG_REQ_")
                                 .sendWord("PULL_BEG_ACK_")
                                 .expectWord("PULL_REP_REQ_")
                                 .sendWord("PULL_REP_END_")
                                 .expectClose());
        }
        writeConfig("127.0.0.1", reachable ? server.port() : nobody);
        const std::size_t before = server.begun();
        const int sentBefore = sendDataRuns.load();
        const std::int32_t result = synch();
        const std::size_t connections = server.begun() - before;
        const bool sent = sendDataRuns.load() > sentBefore;
        if (result == 0 && connections == 0 && !sent) return "wait";
        if (result == -1 && connections == 0) return "unreachable";
        if (result == -1 && connections == 1 && !sent) return "no definition";
        if (result == 0 && sent && connections == 1) return "sent";
        if (result == 0 && sent && connections == 2) return "sent+pulled";
        return "unexpected: result " + std::to_string(result) + ", " + std::to_string(connections) +
               " connection(s), sent " + std::to_string(sent);
    }

    // A Monday in 2024, 12:00 UTC.
    Platform::SimulatedClock clock{1'704'715'200'000};
    Platform::ScopedClock scoped;
    const int nobody = closedPort();
};

TEST_F(OfflineSynchTest, HourlySendsAndADailyPull) {
    struct Step {
        std::int64_t advance;  // before the run
        std::string outcome;
    };
    const Step steps[] = {
        {0, "sent+pulled"},            // the first run of the process does both
        {10 * MINUTE + 5000, "wait"},  // P10M5S after the last one
        {50 * MINUTE, "sent"},         // an hour: data, but no pull yet
        {HOUR, "unreachable"},         // the server is away
        {MINUTE, "sent"},              // a minute later it is tried again
        {20 * HOUR, "sent"},           // 22 hours after the pull
        {2 * HOUR, "sent+pulled"},     // 24 hours after it
        {MINUTE, "wait"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        clock.advance(steps[i].advance);
        EXPECT_EQ(run(steps[i].outcome), steps[i].outcome);
    }
    EXPECT_TRUE(logged(5,
                       "executeSynch-2: It has been less than 1 hour since last sync (P10M5S). Will wait a "
                       "while longer."));
    EXPECT_TRUE(logged(1, "executeSynch-4: Unable to connect to the server."));
    EXPECT_TRUE(logged(5,
                       "executeSynch-7: It has been more than 23 hours since last PullDist. Requesting a new "
                       "distribution."));
    ASSERT_TRUE(server.waitEnded(server.begun()));
    for (const VexaroTest::Record& rec : server.records()) EXPECT_TRUE(rec.passed()) << rec.describe();
}

TEST_F(OfflineSynchTest, AClockSetBackWaitsAndNeverPulls) {
    EXPECT_EQ(run("sent+pulled"), "sent+pulled");
    clock.setWall(clock.wallMillis() - 5 * HOUR);
    EXPECT_EQ(run("wait"), "wait");
    EXPECT_TRUE(
        logged(5,
               "executeSynch-2: It has been less than 1 hour since last sync (P-5H). Will wait a while "
               "longer."));
    // An hour past the last synchronization again: data, and still no pull.
    clock.advance(6 * HOUR);
    EXPECT_EQ(run("sent"), "sent");
}

TEST_F(OfflineSynchTest, WithoutSendDataEveryReachableRunFails) {
    Cron::jobDefinitions.clear();
    EXPECT_EQ(run("no definition"), "no definition");
    EXPECT_EQ(jobMessages(), (std::vector<NetMessage>{{69, LoggerUnit::ERROR, "SendData"}}));
    // The ping counted: the next run within the hour waits.
    clock.advance(30 * MINUTE);
    EXPECT_EQ(run("wait"), "wait");
}

TEST_F(OfflineSynchTest, AFailedPingLeavesTheTimeAlone) {
    server.addScript(Script().expectWord("PING_REQ_____").sendWord("PULL_REP_END_").expectClose());
    EXPECT_EQ(synch(), -1);
    EXPECT_EQ(sendDataRuns.load(), 0);
    EXPECT_TRUE(jobMessages().empty());
    clock.advance(MINUTE);
    EXPECT_EQ(run("sent+pulled"), "sent+pulled");
}

}  // namespace
