#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "RequestsFixture.h"
#include "network/DispatchFuzzBody.h"
#include "platform/Clock.h"

namespace {

class FullDispatchCorpus : public VexaroTest::JobRequestsTest {};

// The dispatch fuzzer's corpus served again over the whole request table, the
// rows of the job functions included, as the fuzzer serves it.
TEST_F(FullDispatchCorpus, ReplaysThroughTheWholeRequestTable) {
    // The send-data requests poll their job thread once a second.
    useSimulatedClock();
    Settings s;
    // Poll and pull find no server.
    s.network = "server-name(String)=\"127.0.0.1\"{} server-port(NetworkPort)=1{}";
    s.other = "Vexaro()=\"\"{ directories()=\"\"{ conf(DirName)=\"" + confDir + "\"{} } }";
    configureListener(s);
    Vexaro::CoreHooks::install(hookHandle);
    { Vexaro::ClientProtocolHandler handler(cron, reader, {}); }
    ASSERT_EQ(Vexaro::ProtocolHandler::requestTable().size(), 53u);
    const std::filesystem::path dir =
        std::filesystem::path(VEXARO_SOURCE_DIR) / "tests" / "network" / "data" / "dispatch-corpus";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 25u);
    for (const auto& file : files) {
        EXPECT_EQ(VexaroTest::exerciseDispatch(VexaroTest::readFile(file.string())), "") << file;
    }
    // The pushed seed arrived; the hostile names were refused.
    EXPECT_EQ(VexaroTest::readFile(confDir + "a.conf"), "new");
    EXPECT_GE(countMessages(11), 3);
}

}  // namespace
