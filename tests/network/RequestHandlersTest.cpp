// The request table, the built-in handlers and the queries, without a listener.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ListenerFixture.h"
#include "common/Monopoly.h"
#include "common/ProtocolException.h"
#include "network/ClientProtocolHandler.h"
#include "network/Protocol.h"
#include "network/TrustedPeers.h"

using namespace Vexaro;
using VexaroTest::PeerEnd;

namespace {

class RequestHandlers : public VexaroTest::ListenerTest {};

// The request table is static and filled once in a process, so its filling can be seen only if no
// test before this one started a listener. With a table already filled the counts below would say
// nothing about this filling, hence the skip.
TEST_F(RequestHandlers, TheTableHoldsTheBuiltInRowsUntilTheJobHandlersAreHandedDown) {
    if (!ProtocolHandler::requestTable().empty())
        GTEST_SKIP() << "the table of this process is filled already";
    int distBegins = 0;
    ClientProtocolHandler::JobRequestHandlers jobs;
    jobs.distBegin = [&distBegins](Protocol*, const std::string&, const std::string&) {
        ++distBegins;
        return false;
    };
    jobs.sendData = [](Protocol*, const std::string&, const std::string&) { return false; };
    // Must come before startListener(): the handlers are accepted only while the table is
    // unfilled, and true here means they will be among its rows. The second hand-down further
    // below returns false for that reason.
    ASSERT_TRUE(ClientProtocolHandler::setJobRequestHandlers(jobs));
    configurePort();
    startListener();
    // A copy, so that its size can still be compared after the listener has been torn down and
    // made anew.
    const RequestMap table = ProtocolHandler::requestTable();
    // 34 built-in rows, DIST_BEG_REQ_ and the 14 send-data words; no default row.
    EXPECT_EQ(table.size(), 34u + 1u + 14u);
    for (const char* word :
         {"STATUS_CHECK_", "PING_REQ_____", "CMD_DAGET_REQ", "CMD_CRGET_REQ", "CMD_HUP_D_REQ",
          "CMD_RST_D_REQ", "CMD_STAPA_REQ", "CMD_ST_NR_REQ", "CMD_VRGET_REQ", "DIST_BEG_REQ_",
          "CMD_SNDWP_REQ", "CMD_SNDL2_REQ", "CMD_SNDST_REQ", "CMD_SNDSM_REQ"}) {
        EXPECT_EQ(table.count(word), 1u) << word;
    }
    // Words that must have no row. Together with the exact total of 49 this also catches a row
    // that slipped in under some other word.
    for (const char* word :
         {"DIST_REP_REQ_", "DIST_END_REQ_", "CMD_POLDI_REQ", "CMD_PULDI_REQ", "DEFAULT______"}) {
        EXPECT_EQ(table.count(word), 0u) << word;
    }
    // at() throws for a missing row instead of adding an empty one. The null protocol does no
    // harm, since the handler handed down ignores its arguments and only counts; the count of 1
    // shows that the row leads to that very handler.
    table.at("DIST_BEG_REQ_")(nullptr, "DIST_BEG_REQ_", "h");
    EXPECT_EQ(distBegins, 1);

    // Filled once: later hand-downs and handler objects change nothing.
    EXPECT_FALSE(ClientProtocolHandler::setJobRequestHandlers({}));
    // Stop, drop and start again: the second listener object goes through the same start, and the
    // row count must neither double nor shrink.
    stopListener();
    listener.reset();
    startListener();
    EXPECT_EQ(ProtocolHandler::requestTable().size(), table.size());
}

// Instances are counted in a static counter that the constructor raises and the destructor lowers.
// A constructor that throws has to leave the count as it was, because no destructor runs for an
// object that was never finished.
TEST_F(RequestHandlers, OneHandlerAtATimeAndNeverWithoutALogger) {
    configurePort();
    cron = SmartPointer<Cron>::make(centre);
    {
        // Lives in a block of its own, so that its destructor has run before the count of 0 and
        // the "Destroyed instance" line are checked.
        ClientProtocolHandler first(cron, reader, {});
        EXPECT_EQ(ClientProtocolHandler::instances(), 1);
        try {
            ClientProtocolHandler second(cron, reader, {});
            ADD_FAILURE() << "a second handler was made";
        } catch (const ProtocolException& e) {
            EXPECT_EQ(e.code(), ProtocolException::PR_MULTIPLE);
        }
    }
    EXPECT_EQ(ClientProtocolHandler::instances(), 0);
    EXPECT_TRUE(logged(4, "ProtocolHandler: Destroyed instance."));

    // An empty handle takes the logger away. The constructor then refuses with PR_MISSING_LOGGER,
    // which is told apart from PR_MULTIPLE by the code alone.
    ProtocolHandler::setLogger({});
    try {
        ClientProtocolHandler orphan(cron, reader, {});
        ADD_FAILURE() << "a handler without a logger was made";
    } catch (const ProtocolException& e) {
        EXPECT_EQ(e.code(), ProtocolException::PR_MISSING_LOGGER);
    }
    // The refusal left nothing behind that blocks the next handler.
    ProtocolHandler::setLogger(logger);
    // The count after this is 1 and not 2: neither the refused second handler nor the one without
    // a logger is still counted.
    ClientProtocolHandler next(cron, reader, {});
    EXPECT_EQ(ClientProtocolHandler::instances(), 1);
}

// The setting is kept in a static flag that each constructor reads anew from the configuration.
// That is why the flag can be asked for after the handler in the braces is gone, and why the
// second handler overrides what the first one found.
TEST_F(RequestHandlers, StatusCheckSettingIsReadByEveryHandler) {
    cron = SmartPointer<Cron>::make(centre);
    configureListener({});
    { ClientProtocolHandler h(cron, reader, {}); }
    EXPECT_FALSE(ProtocolHandler::isStatusCheckDisabled());
    EXPECT_TRUE(logged(
        1, "ProtocolHandler::checkListenerStatus: Network listener status check is enabled. (default)"));
    VexaroTest::ListenerTest::Settings s;
    s.connection = "disable-status-check(Bool)=true{}";
    configureListener(s);
    { ClientProtocolHandler h(cron, reader, {}); }
    EXPECT_TRUE(ProtocolHandler::isStatusCheckDisabled());
    EXPECT_TRUE(
        logged(1, "ProtocolHandler::checkListenerStatus: Network listener status check will be disabled."));
}

TEST_F(RequestHandlers, TheListingHasItsSections) {
    const std::string active = "--Active jobs---------------------------------------\n";
    const std::string inactive = "--Inactive jobs-------------------------------------\n";
    const std::string special = "--Special jobs--------------------------------------\n";
    const std::string noJobs = "--No jobs-------------------------------------------\n";
    // 52 characters and the line feed for each header, so that the section lines are equally wide
    // whatever their title.
    for (const std::string& header : {active, inactive, special, noJobs}) EXPECT_EQ(header.size(), 53u);

    // On the hour: the jobs at :10 and :50 run in that order.
    Platform::SimulatedClock clock(1699999200000);
    // The clock has to be in place before jobs are added and listed, as their run times follow
    // from the current time. With the real clock the order of :10 and :50 would depend on the
    // minute in which the test runs: at :30 the late job would be next.
    Platform::ScopedClock scoped(clock);
    cron = SmartPointer<Cron>::make(centre);
    VexaroTest::ListenerTest::Settings s;
    s.crontab = "show-inactive(Bool)=true{} show-removed(Bool)=true{}";
    configureListener(s);
    ProtocolHandler::setHandles(cron, reader, {});
    // Nothing at all, the show keys notwithstanding (an empty removed list has no header).
    EXPECT_EQ(ProtocolHandler::getCronTab(), noJobs);

    // Added with the later job first, so that a listing in order of insertion would fail: number 0
    // has to be the job at :10.
    auto late = addJob("Late", "late job", Cron::ADD_ACTIVE, 0, 50);
    auto early = addJob("Early", "early job", Cron::ADD_ACTIVE, 0, 10);
    auto resting = addJob("Resting", "resting job", Cron::ADD_INACTIVE, 0, 30);
    auto helper = addJob("Helper", "helper job", Cron::ADD_SPECIAL);
    // The time text is taken from the job itself, which keeps the expectation free of the
    // machine's time zone. Only the interval and the description are spelled out.
    auto line = [](const Cron::Job& j) {
        return j->getRunTime().toString(false, true) + " P1H " + j->getDescription() + "\n";
    };
    // Active jobs carry a number, inactive ones three blanks of the same width as "0: ", special
    // ones a dash. A blank line closes each section, the last one too.
    const std::string expected = active + "0: " + line(early) + "1: " + line(late) + "\n" + inactive + "   " +
                                 line(resting) + "\n" + special + "   -Helper (helper job)\n\n";
    EXPECT_EQ(ProtocolHandler::getCronTab(), expected);

    // Without the show keys: only the numbered and the special jobs.
    configureListener({});
    ProtocolHandler::setHandles(cron, reader, {});
    EXPECT_EQ(ProtocolHandler::getCronTab(), active + "0: " + line(early) + "1: " + line(late) + "\n" +
                                                 special + "   -Helper (helper job)\n\n");

    // The numbers are startJob's.
    EXPECT_TRUE(ProtocolHandler::startJob(1));
    // Number 1 is the second line of the listing, the late job, although it was added first. Its
    // own start counter shows that the right job was started.
    EXPECT_EQ(static_cast<VexaroTest::QuietJob&>(*late).starts.load(), 1);
    // Two active jobs have the numbers 0 and 1, so 2 is the first number out of range. The
    // inactive and the special job do not count, or 2 would have been found.
    EXPECT_FALSE(ProtocolHandler::startJob(2));
    EXPECT_TRUE(logged(2, "Was requested to start job no. 2, but there are only 2 active jobs."));
}

// One special job is enough to suppress the "No jobs" header, but it must not bring up an empty
// active section.
TEST_F(RequestHandlers, OnlySpecialJobsListOnlyTheirSection) {
    cron = SmartPointer<Cron>::make(centre);
    configureListener({});
    ProtocolHandler::setHandles(cron, reader, {});
    addJob("Helper", "helper job", Cron::ADD_SPECIAL);
    EXPECT_EQ(ProtocolHandler::getCronTab(),
              "--Special jobs--------------------------------------\n   -Helper (helper job)\n\n");
}

// A protocol whose peer has gone: every send fails.
struct DeadPeer {
    DeadPeer() {
        VexaroTest::connectPair(socket, peer);
        peer.close();
        socket.setHost("10.0.0.9");
    }
    SocketHandle socket;
    PeerEnd peer;
};

TEST_F(RequestHandlers, AFailedFirstAnswerGoesOnOrThrowsAsEachHandlerSays) {
    cron = SmartPointer<Cron>::make(centre);
    configureListener({});
    ProtocolHandler::setHandles(cron, reader, {});
    // Puts the counting hooks in place of the core, so that the reconfigure and restart handlers
    // can be called here and the calls read from the counters at the end.
    CoreHooks::install(hookHandle);
    struct Case {
        const char* answer;
        std::function<bool(Protocol*)> handler;
        bool throwsOn;
    };
    // Turns a handler's three-argument form into one that needs only the protocol. The request
    // word is the same dummy for all of them; the message has to name the answer that could not be
    // sent, not the request.
    auto call = [](bool (*h)(Protocol*, const std::string&, const std::string&)) {
        return [h](Protocol* p) { return h(p, "WORD_________", "10.0.0.9"); };
    };
    const std::vector<Case> cases = {
        {"PING_ACK_____", call(ProtocolHandler::handlePing), false},
        {"CMD_HUP_D_ACK", call(ProtocolHandler::handleReconfigureRequest), false},
        {"CMD_RST_D_ACK", call(ProtocolHandler::handleRestartRequest), true},
        {"CMD_STAPA_NCF", call(ClientProtocolHandler::handleStapaRequest), true},
        {"CMD_SNDNA_ACK", call(ClientProtocolHandler::handleSendNotAvailable), true},
    };
    // Each case gets a fresh dead connection and an emptied capture, so a message left by the case
    // before cannot satisfy the check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        capture().clear();
        DeadPeer dead;
        Protocol protocol(&dead.socket);
        bool threw = false;
        // A handler that goes on returns false; one that throws never reaches that check, and the
        // exception must carry PR_SEND. Both outcomes must have logged message 44 before.
        try {
            EXPECT_FALSE(c.handler(&protocol));
        } catch (const ProtocolException& e) {
            threw = true;
            EXPECT_EQ(e.code(), ProtocolException::PR_SEND);
        }
        EXPECT_EQ(threw, c.throwsOn);
        EXPECT_TRUE(hasMessage(44, LoggerUnit::ERROR, std::string(c.answer) + "|10.0.0.9"));
    }
    // Ping still said it was pinged, reconfigure still reconfigured, restart was not ordered.
    EXPECT_EQ(hooks->configures.load(), 1);
    EXPECT_EQ(hooks->restarts.load(), 0);
}

TEST_F(RequestHandlers, JobNamesComeFromTheSchedulerAndTheStatusFiles) {
    Platform::SimulatedClock clock(1700000000000);
    Platform::ScopedClock scoped(clock);
    const std::string temp = dir / "temp/";
    // A directory whose name looks like a status file's: it matches the pattern but has to be
    // passed over without ending the collection.
    std::filesystem::create_directories(temp + "proc-guard_dir.status");
    // A name is what stands before the equals sign: "JobA=running" gives JobA, "JobB" without a
    // sign is taken whole, and "=dropped" has an empty name and is left out.
    std::ofstream(temp + "proc-guard_a.status") << "JobA=running\n=dropped\nJobB\n";
    std::ofstream(temp + "proc-guard_b.status") << "JobC=running\n";
    cron = SmartPointer<Cron>::make(centre);
    configure("Vexaro()=\"\"{ directories()=\"\"{ temp(DirName)=\"" + temp + "\"{} } }");
    ProtocolHandler::setHandles(cron, reader, {});
    addJob("Hourly", "hourly job");

    // b's writer holds its lock all along: b is left out.
    Monopoly writer("proc-guard_b.status");
    // The lock goes by the file's name. If it could not be taken, JobC would be listed and the
    // comparison below would fail for the wrong reason, so the test stops here.
    ASSERT_TRUE(writer.enforce());
    EXPECT_EQ(ProtocolHandler::getJobNames(), (std::set<std::string>{"Hourly", "JobA", "JobB"}));
    writer.relax();
}

// Four rows, two kept: the second begins with 02, and the empty one has no first byte to look at.
// The length is not checked, so the two-byte row still gives "00:0F".
TEST(MacAddresses, OnlyAddressesBeginningWithZeroAreListed) {
    const std::vector<std::vector<std::uint8_t>> table = {
        {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}, {}, {0x00, 0x0F}};
    EXPECT_EQ(ProtocolHandler::macAddressTexts(table),
              (std::vector<std::string>{"00:1A:2B:3C:4D:5E", "00:0F"}));
}

TEST(TrustedPeersTable, WhoIsServed) {
    // Stands in for name lookup, so the test needs no network. Addresses are numbers with the
    // first part in the highest byte, and an unknown name gives an empty list rather than an
    // error.
    auto resolver = [](const std::string& name) -> std::vector<std::uint32_t> {
        if (name == "server.example") return {0x0A000001, 0x0A000002};  // 10.0.0.1, 10.0.0.2
        if (name == "peer.example") return {0xC0A80105};                // 192.168.1.5
        return {};
    };
    struct Case {
        const char* what;
        TrustedPeers::Sources sources;
        const char* address;
        bool served;
    };
    const TrustedPeers::Sources plain{"server.example", {}, {"172.17.0.2"}};
    const std::vector<Case> cases = {
        {"this host", plain, "127.0.0.1", true},
        {"other loopback", plain, "127.0.0.2", true},
        {"the last loopback address", plain, "127.255.255.254", true},
        {"just below loopback", plain, "126.255.255.255", false},
        {"just above loopback", plain, "128.0.0.1", false},
        {"an interface", plain, "172.17.0.2", true},
        {"the server's first address", plain, "10.0.0.1", true},
        {"the server's second address", plain, "10.0.0.2", true},
        {"a stranger", plain, "10.0.0.3", false},
        {"a server given by address", {"10.9.9.9", {}, {}}, "10.9.9.9", true},
        {"a listed address", {"", {"192.168.1.7", "10.0.0.3"}, {}}, "10.0.0.3", true},
        {"a listed name", {"", {"peer.example"}, {}}, "192.168.1.5", true},
        {"a name that resolves to nothing", {"", {"nowhere.example"}, {}}, "192.168.1.6", false},
        {"anyone", {"", {"*"}, {}}, "203.0.113.9", true},
    };
    // A new table for each case, so that an address admitted by one set of sources cannot be left
    // over for the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrustedPeers trusted(resolver, [] { return 0; });
        trusted.build(c.sources);
        EXPECT_EQ(trusted.contains(*TrustedPeers::parseAddress(c.address)), c.served);
    }
}

TEST(TrustedPeersTable, ListsAndAddressesAreRead) {
    // Blanks, tabs and commas all separate, and several in a row count as one, so ",," yields no
    // empty entry.
    EXPECT_EQ(TrustedPeers::splitList(" a.example, 10.0.0.1\t*,,b "),
              (std::vector<std::string>{"a.example", "10.0.0.1", "*", "b"}));
    // Leading zeros are read as decimal and not as octal: "001" is 1, and the whole is C0 A8 01
    // FF. Four digits in one part are refused, even though three may include zeros.
    EXPECT_EQ(TrustedPeers::parseAddress("192.168.001.255"), 0xC0A801FFu);
    for (const char* bad :
         {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "a.b.c.d", "1..2.3", "1.2.3.1234"}) {
        EXPECT_FALSE(TrustedPeers::parseAddress(bad).has_value()) << bad;
    }
}

TEST(TrustedPeersTable, RefusalsAreReportedOnceAMinuteFromABoundedTable) {
    std::int64_t now = 0;
    TrustedPeers trusted([](const std::string&) { return std::vector<std::uint32_t>{}; },
                         [&now] { return now; });
    EXPECT_TRUE(trusted.shouldWarn(1));
    EXPECT_FALSE(trusted.shouldWarn(1));
    // One millisecond short of the interval the address is still silenced; at exactly the interval
    // it is reported again. The boundary belongs to the new period.
    now += TrustedPeers::WARNING_INTERVAL_MS - 1;
    EXPECT_FALSE(trusted.shouldWarn(1));
    now += 1;
    EXPECT_TRUE(trusted.shouldWarn(1));
    // A scan of many addresses: the first of the minute are reported, the
    // rest counted; the table stays bounded, and a recent one is still
    // remembered (not counted twice).
    now += TrustedPeers::WARNING_INTERVAL_MS;
    constexpr std::uint32_t scanned = 10 * TrustedPeers::MAX_WARNED;
    std::uint32_t reported = 0;
    // Ten times as many distinct addresses as the table remembers, all within one moment of the
    // simulated time. They start at 100 to stay clear of address 1 used above.
    for (std::uint32_t a = 100; a < 100 + scanned; ++a) reported += trusted.shouldWarn(a) ? 1 : 0;
    EXPECT_EQ(reported, TrustedPeers::MAX_WARNINGS_PER_MINUTE);
    EXPECT_FALSE(trusted.shouldWarn(100 + scanned - 1));
    now += TrustedPeers::WARNING_INTERVAL_MS;
    // The last address was asked about twice but is counted once. Had it been forgotten, the
    // number held back would be one higher.
    EXPECT_EQ(trusted.takeHeldBack(), scanned - TrustedPeers::MAX_WARNINGS_PER_MINUTE);
}

TEST(TrustedPeersTable, RefusalsFromManyAddressesAreBoundedForAllTogether) {
    std::int64_t now = 1000;
    TrustedPeers trusted([](const std::string&) { return std::vector<std::uint32_t>{}; },
                         [&now] { return now; });
    constexpr std::uint32_t bound = TrustedPeers::MAX_WARNINGS_PER_MINUTE;
    // -1 stands for nothing held back, as opposed to 0 for a count that is due now.
    EXPECT_EQ(trusted.heldBackDueIn(), -1);
    for (std::uint32_t a = 1; a <= bound; ++a) EXPECT_TRUE(trusted.shouldWarn(a)) << a;
    EXPECT_EQ(trusted.heldBackDueIn(), -1);
    now += 1000;
    // Held back and counted: new addresses; one reported already is not counted.
    for (std::uint32_t a = bound + 1; a <= 3 * bound; ++a) EXPECT_FALSE(trusted.shouldWarn(a)) << a;
    EXPECT_FALSE(trusted.shouldWarn(1));
    // The minute runs from the first report at 1000 and the clock is now at 2000, so one second of
    // the interval is used up. Refusals that come later do not push the due time back.
    EXPECT_EQ(trusted.heldBackDueIn(), TrustedPeers::WARNING_INTERVAL_MS - 1000);
    // Taking too early gives 0 and must not discard the count: the same 2 * bound refusals are
    // still there when the minute is over.
    EXPECT_EQ(trusted.takeHeldBack(), 0u);
    now += TrustedPeers::WARNING_INTERVAL_MS - 1001;
    EXPECT_EQ(trusted.takeHeldBack(), 0u);
    now += 1;
    EXPECT_EQ(trusted.heldBackDueIn(), 0);
    // Addresses bound + 1 to 3 * bound were held back, which makes 2 * bound. Taking resets the
    // count, hence the 0 and the -1 that follow.
    EXPECT_EQ(trusted.takeHeldBack(), 2 * bound);
    EXPECT_EQ(trusted.takeHeldBack(), 0u);
    EXPECT_EQ(trusted.heldBackDueIn(), -1);
    // A new minute: the first refusals are reported again, each address once.
    EXPECT_TRUE(trusted.shouldWarn(1));
    EXPECT_FALSE(trusted.shouldWarn(1));
    EXPECT_TRUE(trusted.shouldWarn(3 * bound + 1));
    // Counted in the minute that was over, taken only later: not lost.
    for (std::uint32_t a = 1000; a < 1000 + bound; ++a) trusted.shouldWarn(a);
    // Two reports of this minute went to the addresses 1 and 3 * bound + 1, so of the bound new
    // addresses bound - 2 were reported and 2 held back. The report for 5000 then opens another
    // minute, and the 2 must survive that change.
    now += 2 * TrustedPeers::WARNING_INTERVAL_MS;
    EXPECT_TRUE(trusted.shouldWarn(5000));
    EXPECT_EQ(trusted.takeHeldBack(), 2u);
}

}  // namespace
