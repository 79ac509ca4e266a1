// Every wait of the stop against the unit's stop limit and the operator's guide.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/StopBudget.h"
#include "platform/ServiceUnit.h"
#include "support/TestDir.h"

using namespace Vexaro;

namespace {

std::string seconds(std::int64_t ms) {
    std::ostringstream out;
    out << ms / 1000;
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        out << "." << fraction;
    }
    return out.str();
}

}  // namespace

TEST(StopBudgetTest, TheStopsWaitsFitTheUnitsLimitWithAMargin) {
    std::int64_t sum = 0;
    for (const StopBudget::Wait& wait : StopBudget::WAITS) {
        EXPECT_GT(wait.ms, 0) << wait.what;
        sum += wait.ms;
    }
    EXPECT_EQ(sum, StopBudget::total());
    EXPECT_LE(sum + StopBudget::MARGIN_MS, StopBudget::UNIT_LIMIT_MS);
    // The scheduler's kill of every job ends within its stop's wait.
    EXPECT_LT(Cron::KILL_PASS_LIMIT_MS, Cron::STOP_WAITS * Cron::STOP_WAIT_MS);
    // The unit the installer writes gives the stop that limit.
    const std::string unit = Platform::ServiceUnit::text("/opt/vexaro/vexaro-client", "Vexaro Client");
    EXPECT_NE(unit.find("\nTimeoutStopSec=" + seconds(StopBudget::UNIT_LIMIT_MS) + "\n"), std::string::npos)
        << unit;
}

// The guide's "How long a stop takes" gives each wait, in the stop's order, and
// their sum against the unit's limit.
TEST(StopBudgetTest, TheGuideGivesEveryWaitOfTheStop) {
    const std::string guide = VexaroTest::readFile(std::string(VEXARO_SOURCE_DIR) + "/docs/operating.md");
    const std::size_t at = guide.find("**How long a stop takes.**");
    ASSERT_NE(at, std::string::npos) << "docs/operating.md has no \"How long a stop takes\"";
    std::istringstream section(guide.substr(at));
    std::string line;
    std::vector<std::string> rows;
    bool inTable = false;
    while (std::getline(section, line)) {
        if (line.rfind("|", 0) != 0) {
            if (inTable) break;
            continue;
        }
        inTable = true;
        rows.push_back(line);
    }
    ASSERT_GE(rows.size(), 2u) << "no table of waits";
    rows.erase(rows.begin(), rows.begin() + 2);  // the header and its rule
    std::vector<std::string> given;
    for (const std::string& row : rows) {
        const std::size_t last = row.rfind('|', row.size() - 2);
        std::string cell = row.substr(last + 1, row.size() - last - 2);
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        given.push_back(cell);
    }
    std::vector<std::string> expected;
    for (const StopBudget::Wait& wait : StopBudget::WAITS) expected.push_back(seconds(wait.ms) + " s");
    EXPECT_EQ(given, expected);
    const std::string rest = guide.substr(at);
    EXPECT_NE(rest.find("That is " + seconds(StopBudget::total()) + " s at most"), std::string::npos);
    EXPECT_NE(rest.find("`TimeoutStopSec=" + seconds(StopBudget::UNIT_LIMIT_MS) + "`"), std::string::npos);
    EXPECT_NE(rest.find("leaves at least " + seconds(StopBudget::MARGIN_MS) + " s"), std::string::npos);
}
