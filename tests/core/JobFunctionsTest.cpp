// What the Core hands the interpreter: every statement function is reachable.
#include <gtest/gtest.h>

#include "core/CoreNeighbours.h"
#include "jobs/StatementTable.h"
#include "jobs/Summarizer.h"

using namespace Vexaro;

namespace {

TEST(JobFunctionsTest, SummarizeIsRegisteredAtStartUp) {
    StatementTable::clear();
    ASSERT_EQ(StatementTable::statementFunction(19), nullptr);
    const JobFunctions functions = CoreNeighbours::jobFunctions();
    EXPECT_EQ(StatementTable::statementFunction(19), &summarizeFiles);
    EXPECT_NE(functions.interpreter, nullptr);
    StatementTable::clear();
}

}  // namespace
