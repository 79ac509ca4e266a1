#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ConfFuzzBody.h"
#include "support/TestDir.h"

namespace {

// Every input the fuzzer kept (and the hand-written seeds) goes through the
// whole reader again in each normal test run.
TEST(Corpus, ReplaysThroughLexerLoaderAndGetters) {
    const std::filesystem::path dir = std::filesystem::path(VEXARO_TEST_DATA_DIR) / "corpus";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 10u);
    for (const auto& file : files) {
        EXPECT_EQ(VexaroTest::exerciseConfText(VexaroTest::readFile(file.string())), "") << file;
    }
}

}  // namespace
