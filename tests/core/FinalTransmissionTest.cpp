// The final transmission of a stop (Final_Data_Transmit = yes) against the
// server double: it sends what a server takes, and a server that never answers
// holds the stop no longer than the transmission's budget.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CoreFixture.h"
#include "common/SystemInfo.h"
#include "core/StopBudget.h"
#include "platform/ServiceStop.h"
#include "platform/Sleep.h"
#include "platform/Socket.h"
#include "support/ServerDouble.h"

using namespace Vexaro;
using namespace VexaroTest;

// An installation whose job SendData sends data/Inventory/*.xml to a server
// double, deleting what it acknowledged, and whose stops run it.
class FinalTransmissionTest : public CoreFixture {
  protected:
    static constexpr const char* CONTENT = "<inventory/>\n";
    static constexpr const char* CUT_SHORT =
        "The final transmission of data to the server was cut short after 120 seconds";

    void SetUp() override {
        inventory = install + "data/Inventory/";
        std::filesystem::create_directories(inventory);
        writeFile(inventory + "a.xml", CONTENT);
        writeFile(confDir + "jobs.def",
                  "SendData {\n    readdir \"" + inventory + "\", \"*.xml\"\n    sendfiles \"delete\"\n}\n");
        ASSERT_EQ(SystemInfo::setString("Final_Data_Transmit", "yes"), 0);
    }

    // main.conf names the double as the server; the idle time-out stays at its default.
    void serveWith(const ServerDouble& server) {
        std::string conf = mainConf();
        const std::string clientPort = "client-port (NetworkPort) = \"@CLIENT_PORT@\" { }";
        conf.replace(conf.find(clientPort), clientPort.size(),
                     clientPort + "\n        server-port (NetworkPort) = \"" + std::to_string(server.port()) +
                         "\" { }");
        writeFile(dir / "main.conf.template", conf);
        // The builder writes main.conf from the template only where there is none.
        std::filesystem::remove(confDir + "main.conf");
    }

    // The server's side of the checksummed upload of the one file, up to its body.
    static Script& untilTheBody(Script& script) {
        return script.expectWord("FL_TR_BG2_REQ")
            .sendWord("FL_TR_BG2_ACK")
            .expectWord("FL_CL_LG_BREQ")
            .sendWord("FL_CL_LG_BACK")
            .expectWord("FL_TY_W2K_AIV")
            .sendWord("FL_GO_ON_____")
            .expectString(std::to_string(uploadChecksum(CONTENT)))
            .sendString("OK");
    }

    std::vector<std::string> inventoryFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(inventory)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The stop, on this (the service) thread. Should it hang on the server
    // (waiting out an idle time-out), the double ends its connections and
    // further connects are refused, so that the test fails on what follows
    // instead of running into its time limit.
    void stopCore(ServerDouble& server) {
        std::atomic<bool> stopped{false};
        std::thread guard([&] {
            if (eventually([&] { return stopped.load(); })) return;
            const Platform::ScopedSocketFault refused(Platform::ScopedSocketFault::Step::Connect,
                                                      ECONNREFUSED, 100);
            server.stop();
            eventually([&] { return stopped.load(); });
        });
        core->shutdown();
        stopped = true;
        guard.join();
    }

    std::string inventory;
};

TEST_F(FinalTransmissionTest, AServerThatNeverAnswersHoldsTheStopOnlyForTheBudgetAndTheFilesStay) {
    const struct {
        const char* name;
        bool afterBody;          // silent once the file's body arrived, not after the opening
        std::int64_t stopCame;   // ms before the shutdown began; the budget counts from it
    } cases[] = {{"silent after the opening", false, 0},
                 {"silent after the file's body", true, 0},
                 {"silent after the opening, the stop 30 s before the shutdown", false, 30000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ServiceStop::resetForTests();
        std::atomic<bool> waiting{false};
        ServerDouble server;
        Script script;
        if (c.afterBody) {
            untilTheBody(script).expectBody();
        } else {
            script.expectWord("FL_TR_BG2_REQ");
        }
        script.call(
            [&](Connection& connection) {
                waiting = true;
                // Not a word more: the client must end the conversation itself.
                if (connection.readWordOrEnd()) connection.fail("the client went on");
            },
            "silence");
        server.addScript(script);
        serveWith(server);
        const int cutBefore = countOf(log(), CUT_SHORT);
        ASSERT_NO_THROW(startCore());

        if (c.stopCame > 0) {
            // The stop, then the test clock on by that much before the shutdown.
            Platform::ServiceStop::request("SIGTERM");
            clock.fastForward({}, c.stopCame);
            Platform::sleepMillis(c.stopCame);
        }
        // Only the final transmission's wait passes at once, once the upload
        // waits for its answer; its receive waits in real time.
        const std::int64_t budget = Core::FINAL_TRANSMISSION_BUDGET_MS - c.stopCame;
        clock.fastForward([&] { return waiting.load(); }, budget);
        const std::int64_t began = clock.monotonicMillis();
        stopCore(server);
        const std::int64_t took = clock.monotonicMillis() - began;
        // A wait that did not come leaves no fast sleep (nor this case's flag) to the next start.
        clock.fastForward({}, 0);
        EXPECT_GE(took, budget);
        // The service manager kills the service after the unit's stop limit.
        EXPECT_LT(took, c.stopCame > 0 ? Core::FINAL_TRANSMISSION_BUDGET_MS : StopBudget::UNIT_LIMIT_MS);

        // The client ended the conversation where it waited, and tried nothing more.
        ASSERT_TRUE(server.waitEnded(1));
        EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
        EXPECT_EQ(server.begun(), 1u);
        EXPECT_EQ(countOf(log(), CUT_SHORT) - cutBefore, 1);
        EXPECT_NE(logLineWith(CUT_SHORT).find("WARNING"), std::string::npos) << logLineWith(CUT_SHORT);
        EXPECT_FALSE(logHas("did not end when asked"));
        EXPECT_TRUE(logHasInOrder({"Core: Performing a final transmission of data to the server...",
                                   CUT_SHORT, "Core: Trying to stop cron...", "Core: Shutdown took P"}));
        // The file stays as it was, under its name, for the next start.
        EXPECT_EQ(inventoryFiles(), std::vector<std::string>{"a.xml"});
        EXPECT_EQ(readFile(inventory + "a.xml"), CONTENT);
        core.reset();
    }
}

TEST_F(FinalTransmissionTest, AServerThatAnswersGetsTheFilesWithinTheStop) {
    ServerDouble server;
    Script script;
    untilTheBody(script)
        .expectBody([](const std::string& body) {
            if (body != CONTENT) throw ScriptFailure("body \"" + body + "\"");
        })
        .sendString("OK")
        .sendWord("FL_ACKNOWLEDZ")
        .expectWord("FL_CL_LG_EREQ")
        .sendWord("FL_CL_LG_EACK")
        .expectWord("FL_TR_END_REQ")
        .sendWord("FL_TR_END_ACK")
        .expectClose();
    server.addScript(script);
    serveWith(server);
    ASSERT_NO_THROW(startCore());
    stopCore(server);
    ASSERT_TRUE(server.waitEnded(1));
    EXPECT_TRUE(server.record(0).passed()) << server.record(0).describe();
    EXPECT_TRUE(inventoryFiles().empty());
    EXPECT_FALSE(logHas(CUT_SHORT));
    EXPECT_TRUE(logHasInOrder({"Core: Performing a final transmission of data to the server...",
                               "1 Inventory data file(s) sent OK.", "Core: Trying to stop cron..."}));
}
