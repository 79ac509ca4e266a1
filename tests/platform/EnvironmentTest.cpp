/*
 * Checks how getEnv looks a name up: the exact spelling wins, another case is the fallback, and a
 * missing, empty or '='-bearing name yields no value.
 */
#include "platform/Environment.h"

#include <gtest/gtest.h>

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
