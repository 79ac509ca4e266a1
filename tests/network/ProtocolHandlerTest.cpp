/*
 * Checks ProtocolHandler, which hands out process-wide logger, configuration and cron handles, and
 * CoreHooks, through which calls reach an installed object. The handler tests replace or drop the
 * handles the fixture holds, then look at what a getter, a directory lookup or a version lookup
 * gives back and which messages it leaves. The hook tests install a stub, call it through the
 * static functions and take it out again. Both classes keep static state, so the order of set,
 * reset and install calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "NetworkFixture.h"
#include "common/SystemInfo.h"
#include "network/CoreHooks.h"
#include "network/ProtocolHandler.h"
#include "platform/Thread.h"
#include "platform/ThreadTerminated.h"

using namespace Vexaro;
using VexaroTest::NetMessage;

namespace {

// Limit given to waitEnded, so that a thread that never ends fails an assertion instead of holding
// up the run.
constexpr std::int64_t kBound = 60 * 1000;

class ProtocolHandlerTest : public VexaroTest::NetworkTest {
  protected:
    // Wraps the entries in the Vexaro and directories blocks. An empty string still gives a
    // directories block, only with nothing in it.
    void configureDirectories(const std::string& entries) {
        configure("Vexaro()=\"\"{ directories()=\"\"{ " + entries + " } }");
    }
};

TEST_F(ProtocolHandlerTest, AGetterWaitsUntilItsHandleIsSet) {
    // Drops the handles before the thread starts; otherwise its getters could return at once with
    // the old ones.
    ProtocolHandler::reset();
    EXPECT_FALSE(ProtocolHandler::hasLogger());
    EXPECT_TRUE(ProtocolHandler::loggerIfSet().isNull());
    std::atomic<LoggerUnit*> got{nullptr};
    std::atomic<ConfReader*> gotConfig{nullptr};
    Platform::Thread t;
    ASSERT_EQ(t.start([&]() -> std::uint32_t {
        got = ProtocolHandler::getLogger().get();
        gotConfig = ProtocolHandler::getConfig().get();
        return 0;
    }),
              0);
    // The logger alone lets the thread past its first getter but not its second. The test holds
    // whether the thread is already waiting or only arrives after the handles are set.
    ProtocolHandler::setLogger(logger);
    reader = SmartPointer<ConfReader>::make(centre);
    ProtocolHandler::setHandles({}, reader, {});
    ASSERT_TRUE(t.waitEnded(kBound));
    EXPECT_EQ(got.load(), logger.get());
    EXPECT_EQ(gotConfig.load(), reader.get());
    EXPECT_TRUE(ProtocolHandler::hasLogger());
}

TEST_F(ProtocolHandlerTest, AThreadAskedToEndStopsWaiting) {
    Platform::Thread t;
    ASSERT_EQ(t.start([]() -> std::uint32_t {
        ProtocolHandler::getCron();  // never set here
        return 0;
    }),
              0);
    // The number given here becomes the thread's exit code. An exit code of 0 would mean that
    // getCron had returned.
    EXPECT_TRUE(t.requestTermination(42));
    ASSERT_TRUE(t.waitEnded(kBound));
    EXPECT_EQ(t.exitCode(), 42u);
}

TEST_F(ProtocolHandlerTest, AHandleHandedOutOutlivesAReset) {
    configure("a(String)=b{}");
    SmartPointer<ConfReader> held = ProtocolHandler::getConfig();
    SmartPointer<LoggerUnit> heldLogger = ProtocolHandler::getLogger();
    // The fixture's own handles go too, so that the later calls depend on the two local handles.
    reader.reset();
    logger.reset();
    ProtocolHandler::reset();
    EXPECT_FALSE(ProtocolHandler::hasLogger());
    std::string value;
    EXPECT_EQ(held->getString("a", value, false, false), ConfReader::OK);
    EXPECT_EQ(value, "b");
    EXPECT_TRUE(heldLogger->debug(1, "still usable"));
    // The reset said so through the logger before letting it go.
    EXPECT_EQ(debugLines().back(), (std::pair<int, std::string>{1, "still usable"}));
    // The last line is the one written after the reset, so the reset's own line has to be searched
    // for among the earlier ones.
    bool sawReset = false;
    for (const auto& [level, text] : debugLines()) sawReset |= level == 1 && text == "ProtocolHandler: Reset.";
    EXPECT_TRUE(sawReset);
}

TEST_F(ProtocolHandlerTest, DirectoriesComeWithOneTrailingSeparator) {
    // The configuration text holds /var//x\\y, which comes out as /var/x/y/: runs of either
    // separator end up as one slash and a final one is added. The value /d/ already ends in one
    // and stays.
    configureDirectories("temp(DirName)=\"/var//x\\\\y\"{} data(DirName)=\"/d/\"{}");
    std::string out = "untouched";
    EXPECT_TRUE(ProtocolHandler::getDirectory("temp", out));
    EXPECT_EQ(out, "/var/x/y/");
    EXPECT_TRUE(ProtocolHandler::getDirectory("data", out));
    EXPECT_EQ(out, "/d/");
    EXPECT_TRUE(messages().empty());

    // The marker shows that a failed lookup leaves the caller's string alone.
    out = "untouched";
    EXPECT_FALSE(ProtocolHandler::getDirectory("bin", out));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(messages(), (std::vector<NetMessage>{{14, LoggerUnit::ERROR, "Vexaro.directories.bin"}}));
}

TEST_F(ProtocolHandlerTest, TheVersionComesFromTheRegistryThenTheFile) {
    struct Case {
        const char* what;
        const char* registry;   // null: no value
        const char* file;       // null: no file
        bool confDirectory;
        std::string version;
        std::vector<NetMessage> messages;
    };
    // Trimming works from the end only and takes blanks, control bytes and high bytes: "  6 5  "
    // becomes "  6 5". A registry value wins over the file and keeps even its trailing blank.
    const Case cases[] = {
        {"file with CR LF", nullptr, "6.5.1\r\n", true, "6.5.1", {}},
        {"file with trailing high and control bytes", nullptr, "6.5\x01\t \x80\xFF", true, "6.5", {}},
        {"inner blanks stay", nullptr, "  6 5  ", true, "  6 5", {}},
        // The code as the message gives it, then the file and the cause.
        {"no file", nullptr, nullptr, true, "UNKNOWN",
         {{56, LoggerUnit::ERROR, "60.2"}, {91, LoggerUnit::ERROR, "@/version|File does not exist."}}},
        {"no directory", nullptr, "6.5.1", false, "UNKNOWN", {{14, LoggerUnit::ERROR, "Vexaro.directories.conf"}}},
        // Last: the value stays for the rest of the test.
        {"registry, untrimmed", "6.5.1 ", "7.0", true, "6.5.1 ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VexaroTest::TestDir conf;
        if (c.file != nullptr) VexaroTest::writeFile(conf / "version", c.file);
        configureDirectories(c.confDirectory ? "conf(DirName)=\"" + conf.path() + "\"{}" : "");
        if (c.registry != nullptr) {
            ASSERT_EQ(SystemInfo::setString("InstallVersion", c.registry), 0);
        }
        // Clears after the configuration step, so that only what getVersion reports is compared.
        capture().clear();
        EXPECT_EQ(ProtocolHandler::getVersion(), c.version);
        std::vector<NetMessage> expected = c.messages;
        for (NetMessage& m : expected) {
            // The directory's path is known only at run time, so "@/version|..." becomes that path
            // followed by "/version|...".
            if (m.params.starts_with("@")) m.params = conf.path() + m.params.substr(1);
        }
        EXPECT_EQ(messages(), expected);
    }
}

// Stands in for the Core.
class StubCore final : public CoreHooks {
  public:
    // Refuses just 0xFF, which lets the test see that the hook's answer is passed back.
    bool configure(std::uint8_t flags) override {
        configured.push_back(flags);
        return flags != 0xFF;
    }
    void requestRestart() override { ++restarts; }
    std::vector<int> configured;
    int restarts = 0;
};

TEST(CoreHooksTest, CallsReachTheInstalledHooksAndNothingWithoutThem) {
    EXPECT_FALSE(CoreHooks::callConfigure(CoreHooks::RECONFIGURE_JOBS));
    CoreHooks::callRequestRestart();

    SmartPointer<CoreHooks> stub = SmartPointer<CoreHooks>::make<StubCore>();
    // The plain pointer stays usable after stub.reset() because the installed handle, and later
    // held, still own the object.
    auto* core = static_cast<StubCore*>(stub.get());
    EXPECT_TRUE(CoreHooks::install(stub).isNull());
    // The two flags combine to 3, the first value recorded below.
    EXPECT_TRUE(CoreHooks::callConfigure(CoreHooks::RECONFIGURE_LOGGER | CoreHooks::RECONFIGURE_JOBS));
    EXPECT_TRUE(CoreHooks::callConfigure(0));
    EXPECT_FALSE(CoreHooks::callConfigure(0xFF));
    CoreHooks::callRequestRestart();
    EXPECT_EQ(core->configured, (std::vector<int>{3, 0, 0xFF}));
    EXPECT_EQ(core->restarts, 1);

    // A handle taken before the hooks are removed keeps them alive.
    SmartPointer<CoreHooks> held = CoreHooks::installed();
    stub.reset();
    // Installing an empty handle returns the previous one. That temporary is gone at the end of
    // the statement, which leaves held as the test's only owner.
    EXPECT_EQ(CoreHooks::install({}).get(), core);
    EXPECT_TRUE(CoreHooks::installed().isNull());
    EXPECT_TRUE(held->configure(2));
    EXPECT_EQ(core->configured.back(), 2);
}

TEST(CoreHooksTest, TheFlagsAreSharedAcrossThreads) {
    // The flag is static and may carry a value from elsewhere, so it starts from a known one.
    CoreHooks::listenerAlive = false;
    Platform::Thread t;
    ASSERT_EQ(t.start([]() -> std::uint32_t {
        CoreHooks::listenerAlive = true;
        CoreHooks::progMeterDumped = true;
        return 0;
    }),
              0);
    ASSERT_TRUE(t.waitEnded(kBound));
    EXPECT_TRUE(CoreHooks::listenerAlive.load());
    EXPECT_TRUE(CoreHooks::progMeterDumped.load());
    EXPECT_FALSE(CoreHooks::hostPerfDumped.load());
}

}  // namespace
