// The core runner's result for each class of exception that ends it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "common/ConfigException.h"
#include "common/CoreException.h"
#include "common/CronException.h"
#include "common/FileException.h"
#include "common/IPCException.h"
#include "common/JobException.h"
#include "common/JobSpecException.h"
#include "common/ProtocolException.h"
#include "common/TimeException.h"
#include "support/TestDir.h"
#include "vexaro-client/CoreRunner.h"

using namespace Vexaro;

namespace {

TEST(CoreRunnerTest, AnExceptionEndsTheRunWithTheResultOfItsClass) {
    VexaroTest::TestDir dir;
    dir.isolateEnvironment();
    const struct {
        const char* name;
        std::function<void()> raise;
        int result;
    } cases[] = {
        {"CoreException", [] { throw CoreException(CoreException::CO_INSTANCE); }, 2},
        {"TimeException", [] { throw TimeException(1); }, 3},
        {"JobSpecException", [] { throw JobSpecException(1); }, 5},
        {"JobException", [] { throw JobException(1); }, 6},
        {"IPCException", [] { throw IPCException(1); }, 7},
        {"CronException", [] { throw CronException(1); }, 8},
        {"ConfigException", [] { throw ConfigException(1); }, 9},
        {"ProtocolException", [] { throw ProtocolException(1); }, 10},
        {"FileException", [] { throw FileException(1); }, 11},
        {"Exception", [] { throw Exception(1); }, 12},
        {"std::runtime_error", [] { throw std::runtime_error("x"); }, 12},
        {"bare code", [] { throw 4; }, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ticks = 0;
        CoreRunner runner([&] { return ++ticks < 0; },
                          [&]() -> std::unique_ptr<Core> {
                              c.raise();
                              return nullptr;
                          });
        EXPECT_EQ(runner.run(), c.result);
        EXPECT_EQ(runner.operation(), "create core");
        EXPECT_EQ(ticks, 0) << "an exception never restarts the Core";
    }
}

TEST(CoreRunnerTest, NoCoreMeansResultTwo) {
    VexaroTest::TestDir dir;
    dir.isolateEnvironment();
    int made = 0;
    CoreRunner runner([] { return true; },
                      [&]() -> std::unique_ptr<Core> {
                          ++made;
                          return nullptr;
                      });
    EXPECT_EQ(runner.run(), 2);
    EXPECT_EQ(made, 1);
}

}  // namespace
