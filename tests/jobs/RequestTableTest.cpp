// Every request word of the listener over the real listener, with the job
// functions' requests registered as the Core registers them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "RequestsFixture.h"
#include "network/ProtocolHandler.h"
#include "platform/Clock.h"
#include "support/ServerDouble.h"

using namespace Vexaro;
using VexaroTest::Script;

namespace {

class RequestTable : public VexaroTest::JobRequestsTest {};

// Rows are filled by position, so one that names a definition but expects no string must pass
// nullptr for stringHas.
struct Case {
    const char* request;
    std::string arguments;            // what follows the word
    std::string answer;               // the whole reply; with a string: the word only
    const char* stringHas = nullptr;  // a string follows that holds this
    // Empty rather than null when nothing runs, because the loop reads its first character.
    const char* definition = "";      // the job definition the request runs
};

// Builds the table, compares its words with the registered ones, sends each over a connection of
// its own, and last checks the effects that the replies don't show. The simulated clock goes in
// before start, so the listener's threads use it from the beginning.
TEST_F(RequestTable, EveryWordIsAnsweredAsTheTableSays) {
    // Status polls of the send-data requests pass at once.
    useSimulatedClock();
    // The central server of the poll and the pull.
    VexaroTest::ServerDouble central;
    // The poll script comes before the pull script, matching the order of CMD_POLDI_REQ and
    // CMD_PULDI_REQ in the table.
    central.addScript(Script().expectWord("POL_DST_REQ__").sendWord("POL_DST_ACK__").expectClose());
    // The first PULL_REP_REQ_ is answered with PULL_REP_END_, so the pull ends without a file
    // being sent.
    central.addScript(Script()
                          .expectWord("PULL_BEG_REQ_")
                          .sendWord("PULL_BEG_ACK_")
                          .expectWord("PULL_REP_REQ_")
                          .sendWord("PULL_REP_END_")
                          .expectClose());
    // Empty bodies let a run finish without any job function. The names must match the definition
    // column below, or the count of finished runs would not rise.
    define(R"(ProcessProgMeterData { }
        ProcessModuleData { }
        ProcessHostPerfData { }
        ProcessPerfMonData { }
        SendSeatProbeData { }
        ProcessGrantBalancerData { }
        ProcessInventoryData { }
        ProcessVolumeSurveyData { }
        ProcessDiskRoomData { }
        ProcessLmJournalPoller { }
        ProcessRecorderData { }
        ProcessIEData { }
        ProcessStallData { })");
    // central must exist by now, since its port is written into the configuration as server-port.
    start(central.port());

    // The epoch expected of CMD_DAGET_REQ is the simulated clock's start, 1700000000000 ms, in
    // seconds; the row stands ahead of the send-data rows, whose waits can move that clock on.
    // DIST_BEG_REQ_ carries DIST_END_REQ_ on the same connection, so its reply holds both
    // acknowledgements.
    std::vector<Case> cases = {
        {"STATUS_CHECK_", "", ""},
        {"PING_REQ_____", "", "PING_ACK_____"},
        {"CMD_DAGET_REQ", "", "CMD_DAGET_ACK", " epoch=1700000000"},
        {"CMD_CRGET_REQ", "", "CMD_CRGET_ACK", "--No jobs-------------------------------------------\n"},
        {"CMD_HUP_D_REQ", "", "CMD_HUP_D_ACK"},
        {"DIST_BEG_REQ_", "DIST_END_REQ_", "DIST_BEG_ACK_DIST_END_ACK_"},
        {"DIST_REP_REQ_", str("pushed.txt") + body("abc"), "DIST_REP_ACK_" + str("OK") + "FL_ACKNOWLEDZ"},
        {"DIST_END_REQ_", "", "DIST_END_ACK_"},
        {"CMD_POLDI_REQ", "", "CMD_POLDI_ACK"},
        {"CMD_PULDI_REQ", "", "CMD_PULDI_ACK"},
        {"CMD_RST_D_REQ", "", "CMD_RST_D_ACK"},
        {"CMD_STAPA_REQ", "", "CMD_STAPA_NCF"},
        {"CMD_ST_NR_REQ", VexaroTest::RawClient::scalar(0), "CMD_ST_NR_NAC"},
        {"CMD_SNDWP_REQ", "", "CMD_SNDWP_ACK", nullptr, "ProcessProgMeterData"},
        {"CMD_SNDEA_REQ", "", "CMD_SNDEA_ACK", nullptr, "ProcessPerfMonData"},
        {"CMD_SNDWM_REQ", "", "CMD_SNDWM_ACK", nullptr, "ProcessModuleData"},
        {"CMD_SNDWI_REQ", "", "CMD_SNDWI_ACK", nullptr, "ProcessInventoryData"},
        {"CMD_SNDLP_REQ", "", "CMD_SNDLP_ACK", nullptr, "SendSeatProbeData"},
        {"CMD_SNDL2_REQ", "", "CMD_SNDL2_ACK", nullptr, "SendSeatProbeData"},
        {"CMD_SNDFL_REQ", "", "CMD_SNDFL_ACK", nullptr, "ProcessLmJournalPoller"},
        {"CMD_VRGET_REQ", "", "CMD_VRGET_ACK", "Vexaro Resources, version "},
        {"CMD_SNDWS_REQ", "", "CMD_SNDWS_ACK", nullptr, "ProcessHostPerfData"},
        {"CMD_SNDFY_REQ", "", "CMD_SNDFY_ACK", nullptr, "ProcessVolumeSurveyData"},
        {"CMD_SNDFS_REQ", "", "CMD_SNDFS_ACK", nullptr, "ProcessDiskRoomData"},
        {"CMD_SNDRC_REQ", "", "CMD_SNDRC_ACK", nullptr, "ProcessRecorderData"},
        {"CMD_SNDIE_REQ", "", "CMD_SNDIE_ACK", nullptr, "ProcessIEData"},
        {"CMD_SNDFR_REQ", "", "CMD_SNDFR_ACK", nullptr, "ProcessStallData"},
        {"CMD_SNDST_REQ", "", "CMD_SNDST_ACK", nullptr, "ProcessGrantBalancerData"},
    };
    // Registered words that share one answer, CMD_SNDNA_ACK, and for which no run is expected.
    for (const char* word :
         {"CMD_SNDSE_REQ", "CMD_SNDAV_REQ", "CMD_SNDDK_REQ", "CMD_SNDIO_REQ", "CMD_SNDLB_REQ",
          "CMD_SNDLF_REQ", "CMD_SNDOA_REQ", "CMD_SNDOS_REQ", "CMD_SNDOT_REQ", "CMD_SNDPA_REQ",
          "CMD_SNDSH_REQ", "CMD_SNDSA_REQ", "CMD_SNDSC_REQ", "CMD_SNDSS_REQ", "CMD_SNDVM_REQ",
          "CMD_SNDQU_REQ", "CMD_SNDBA_REQ", "CMD_SNDUP_REQ", "CMD_SNDAC_REQ", "CMD_SNDPE_REQ",
          "CMD_SNDOP_REQ", "CMD_SNDOE_REQ", "CMD_SNDPB_REQ", "CMD_SNDGE_REQ", "CMD_SNDSM_REQ"}) {
        cases.push_back({word, "", "CMD_SNDNA_ACK"});
    }
    // 28 rows written out plus 25 from the loop. A newly registered request needs a row and a
    // higher count here.
    ASSERT_EQ(cases.size(), 53u);

    // The table holds exactly these words.
    std::set<std::string> words;
    for (const Case& c : cases) words.insert(c.request);
    std::set<std::string> registered;
    // Comparing sets catches both a registered word without a row and a row without a handler. A
    // mismatch doesn't stop the test, so the replies are still checked.
    for (const auto& [word, handler] : ProtocolHandler::requestTable()) registered.insert(word);
    EXPECT_EQ(registered, words);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // The debug lines pile up over the whole test, and SendSeatProbeData is run by two
        // requests: the second finds 1 finished run and must leave 2. Hence the comparison with
        // the count before, not with 1.
        const int runsBefore = *c.definition != '\0' ? finishedRuns(c.definition) : 0;
        const std::string reply = exchange(c.request + c.arguments);
        if (c.stringHas == nullptr) {
            EXPECT_EQ(reply, c.answer);
        } else {
            // 13 bytes of word and 4 of length come before the string. The check has to stop the
            // test, as substr throws when it starts past the end.
            ASSERT_GE(reply.size(), 17u);
            EXPECT_EQ(reply.substr(0, 13), c.answer);
            const std::string text = reply.substr(17);
            // The length must equal all that follows it, so a cut string or extra bytes after it
            // fail.
            EXPECT_EQ(reply.substr(13, 4),
                      VexaroTest::RawClient::scalar(static_cast<std::uint32_t>(text.size())));
            EXPECT_NE(text.find(c.stringHas), std::string::npos) << text;
        }
        // The connection is held until the run has ended: its last line is there.
        if (*c.definition != '\0') {
            EXPECT_EQ(finishedRuns(c.definition), runsBefore + 1);
        }
    }
    EXPECT_TRUE(CoreHooks::listenerAlive.load());
    EXPECT_EQ(VexaroTest::readFile(confDir + "pushed.txt"), "abc");
    // Counted over the whole table: all 53 requests together cause one configure and one restart.
    EXPECT_EQ(hooks->configures.load(), 1);
    EXPECT_EQ(hooks->restarts.load(), 1);
    // The poll and the pull are one connection each; both must have ended before their records are
    // read.
    ASSERT_TRUE(central.waitEnded(2));
    for (const auto& r : central.records()) EXPECT_TRUE(r.passed()) << r.reason << "\n" << r.describe();
    // Only the start-job request with its number out of range failed, silently.
    EXPECT_EQ(countMessages(2), 0);
    EXPECT_EQ(countMessages(3), 0);
}

}  // namespace
