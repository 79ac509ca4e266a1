#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DispatchFuzzBody.h"
#include "ListenerFixture.h"

namespace {

class DispatchCorpus : public VexaroTest::ListenerTest {};

// Every input the dispatch fuzzer kept (and the hand-written seeds) is served
// again over the real request table in each normal test run.
TEST_F(DispatchCorpus, ReplaysThroughTheRequestTable) {
    configureListener({});
    cron = Vexaro::SmartPointer<Vexaro::Cron>::make(centre);
    Vexaro::CoreHooks::install(hookHandle);
    { Vexaro::ClientProtocolHandler handler(cron, reader, {}); }
    const std::filesystem::path dir = std::filesystem::path(VEXARO_TEST_DATA_DIR) / "dispatch-corpus";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 15u);
    for (const auto& file : files) {
        EXPECT_EQ(VexaroTest::exerciseDispatch(VexaroTest::readFile(file.string())), "") << file;
    }
    // The reconfigure and restart seeds reached the (stubbed) Core.
    EXPECT_GE(hooks->configures.load(), 1);
    EXPECT_GE(hooks->restarts.load(), 1);
}

}  // namespace
