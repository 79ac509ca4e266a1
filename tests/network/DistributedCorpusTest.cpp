#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DistributedFuzzBody.h"
#include "NetworkFixture.h"
#include "platform/Clock.h"

namespace {

class DistributedCorpus : public VexaroTest::NetworkTest {};

// Every name the fuzzer kept (and the hand-written seeds) goes through the
// name check and the placement again in each normal test run.
TEST_F(DistributedCorpus, ReplaysThroughTheCheckAndThePlacement) {
    Vexaro::Platform::SimulatedClock clock(1'000'000'000'000);
    Vexaro::Platform::ScopedClock scoped(clock);
    const std::filesystem::path corpus = std::filesystem::path(VEXARO_TEST_DATA_DIR) / "distributed-corpus";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 20u);
    const std::string root = dir / "root";
    for (const auto& file : files) {
        std::filesystem::create_directories(root);
        EXPECT_EQ(VexaroTest::exerciseDistributedName(VexaroTest::readFile(file.string()), root), "") << file;
        std::filesystem::remove_all(root);
    }
}

}  // namespace
