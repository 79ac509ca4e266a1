#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DefinitionsFuzzBody.h"
#include "support/TestDir.h"

namespace {

// Every input the fuzzer kept (and the hand-written seeds) goes through the
// definitions parser again in each normal test run.
TEST(DefinitionsCorpus, ReplaysThroughTheParser) {
    const std::filesystem::path dir = std::filesystem::path(VEXARO_TEST_DATA_DIR) / "definitions-corpus";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 10u);
    for (const auto& file : files) {
        EXPECT_EQ(VexaroTest::exerciseDefinitionsText(VexaroTest::readFile(file.string())), "") << file;
    }
}

}  // namespace
