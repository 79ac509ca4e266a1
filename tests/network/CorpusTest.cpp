#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "MessageFuzzBody.h"
#include "NetworkFixture.h"

namespace {

class MessageCorpus : public VexaroTest::NetworkTest {};

// Every input the fuzzer kept (and the hand-written seeds) goes through the
// message layer's reader again in each normal test run.
TEST_F(MessageCorpus, ReplaysThroughTheReaderAndTheDispatchLoop) {
    const std::filesystem::path dir = std::filesystem::path(VEXARO_TEST_DATA_DIR) / "corpus";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 10u);
    for (const auto& file : files) {
        EXPECT_EQ(VexaroTest::exerciseMessageStream(VexaroTest::readFile(file.string())), "") << file;
    }
}

}  // namespace
