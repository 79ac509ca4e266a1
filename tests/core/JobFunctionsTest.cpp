// What the Core hands the interpreter: every statement function is reachable.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/CoreNeighbours.h"
#include "jobs/StatementTable.h"
#include "jobs/Summarizer.h"

using namespace Vexaro;

namespace {

// The table is static state shared by the whole process, so it is emptied before and after;
// otherwise a registration left by another test could hide a missing one here.
TEST(JobFunctionsTest, SummarizeIsRegisteredAtStartUp) {
    StatementTable::clear();
    // The empty slot shows that the pointer found two lines further on was put there by
    // jobFunctions() and not earlier.
    ASSERT_EQ(StatementTable::statementFunction(19), nullptr);
    const JobFunctions functions = CoreNeighbours::jobFunctions();
    EXPECT_EQ(StatementTable::statementFunction(19), &summarizeFiles);
    EXPECT_NE(functions.interpreter, nullptr);
    StatementTable::clear();
}

// Walks both routes to a function: the named built-ins that are returned, and the table slots that
// the same call fills.
TEST(JobFunctionsTest, EveryBuiltInFunctionAndJobStatementHasItsFunction) {
    StatementTable::clear();
    const JobFunctions functions = CoreNeighbours::jobFunctions();
    const std::set<std::string> expected = {
        "hello",      "ping",          "HostPerf",     "ProgMeter",   "AssetSweep", "VolumeSurvey",
        "DiskRoom",   "PollDist",      "PullDist",     "GrantBalancer", "StallWatch", "SeatProbe",
        "OfflineSynch", "TestProgram", "LmJournal",    "KeyServerReader", "AppStarter", "GrantReport"};
    std::set<std::string> names;
    for (const auto& [name, routine] : functions.builtIns) {
        names.insert(name);
        EXPECT_NE(routine, nullptr) << name;
    }
    // Comparing sets fails on a missing name as well as on an extra one, so a new built-in has to
    // be added to the list above.
    EXPECT_EQ(names, expected);
    // Job kinds are looked up through jobFunction and plain statements through statementFunction;
    // a code of another kind is passed over.
    for (std::int32_t code = 0; code < StatementTable::CODES; ++code) {
        const StatementTable::Entry entry = StatementTable::entry(code);
        if (entry.kind == StatementTable::Kind::JobWithProcess ||
            entry.kind == StatementTable::Kind::JobWithoutProcess) {
            EXPECT_NE(StatementTable::jobFunction(code), nullptr) << "statement " << code << " " << entry.logWord;
        } else if (entry.kind == StatementTable::Kind::Statement) {
            EXPECT_NE(StatementTable::statementFunction(code), nullptr) << "statement " << code << " " << entry.logWord;
        }
    }
    StatementTable::clear();
}

}  // namespace
