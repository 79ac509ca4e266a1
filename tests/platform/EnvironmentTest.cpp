#include "platform/Environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/TestDir.h"

using namespace Vexaro::Platform;

TEST(Environment, ExactNameFirstThenAnyCase) {
    setenv("VexaroEnvProbe", "mixed", 1);
    EXPECT_EQ(getEnv("VexaroEnvProbe"), "mixed");
    EXPECT_EQ(getEnv("VEXAROENVPROBE"), "mixed");
    setenv("VEXAROENVPROBE", "upper", 1);
    EXPECT_EQ(getEnv("VEXAROENVPROBE"), "upper");
    EXPECT_EQ(getEnv("VexaroEnvProbe"), "mixed");
    EXPECT_FALSE(getEnv("VexaroEnvProbeMissing").has_value());
    EXPECT_FALSE(getEnv("").has_value());
    EXPECT_FALSE(getEnv("A=B").has_value());
}

TEST(Environment, RuntimeDirectoryFollowsTheVariableAndIsPrivate) {
    VexaroTest::TestDir dir;
    const std::string want = dir / "rt/nested";
    setenv("VEXARO_RUNTIME_DIR", (want + "/").c_str(), 1);
    EXPECT_EQ(runtimeDir(), want);
    const std::string sub = runtimeSubdir("lock");
    EXPECT_EQ(sub, want + "/lock");
    struct stat st {};
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
