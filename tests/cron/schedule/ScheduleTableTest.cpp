// Runs the scheduling arithmetic of a job against the tables that oracle.py
// wrote for the zone file named by TZ (one executable per zone): the grid
// point a reset picks and the run times of the runs after it, across the
// summer-time changes, with the random part scripted to the oracle's draws.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../ScriptedRandom.h"
#include "../StubJob.h"
#include "common/DateTime.h"
#include "common/TimeSpan.h"
#include "platform/Clock.h"
#include "platform/Random.h"

using namespace Vexaro;

namespace {

// One "at" line: the wall time of a step and the base and run time wanted then, each as seconds
// and as text. Comparing the text as well catches a right instant shown with a wrong local time.
struct Step {
    std::int64_t now = 0;
    std::int64_t base = 0;
    std::string baseText;
    std::int64_t run = 0;
    std::string runText;
};

// One "row" line with the "at" lines that follow it. The steps build on each other, since one job
// runs through them in order.
struct Row {
    std::int32_t period = 0;
    std::int32_t offset = 0;
    std::int32_t spread = 0;
    std::int32_t late = 0;
    std::int64_t reset = 0;
    std::vector<int> draws;
    std::vector<Step> steps;
    std::string line;
};

// Turns TZ into a file name: a path ending in "/tzdata/Europe/Berlin" gives "Europe_Berlin", as 8
// is the length of "/tzdata/". An unset TZ gives an empty name.
std::string tableName() {
    const char* tz = std::getenv("TZ");
    std::string name = tz ? tz : "";
    const std::size_t files = name.rfind("/tzdata/");
    if (files != std::string::npos) name = name.substr(files + 8);
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name;
}

// A file that cannot be opened gives no rows and no error here; the test's check on the row count
// reports it.
std::vector<Row> readTable() {
    std::vector<Row> rows;
    std::ifstream in(std::string(VEXARO_TEST_DATA_DIR) + "/" + tableName() + ".txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "row") {
            Row r;
            std::string draws;
            fields >> r.period >> r.offset >> r.spread >> r.late >> r.reset >> draws;
            if (draws != "-") {
                std::istringstream values(draws);
                std::string v;
                while (std::getline(values, v, ',')) r.draws.push_back(std::stoi(v));
            }
            r.line = line;
            rows.push_back(r);
        } else if (kind == "at" && !rows.empty()) {
            Step s;
            std::string bar, word;
            // The fields are split at white space, so the two texts must hold no blanks. The bars
            // and the label after each are read only to step over them.
            fields >> s.now >> bar >> word >> s.base >> s.baseText >> bar >> word >> s.run >> s.runText;
            rows.back().steps.push_back(s);
        }
    }
    return rows;
}

// Reports the first few mismatches in full, then only counts them.
class Mismatches {
  public:
    // Runs when the test body is left, also by a failed ASSERT, so the total is reported either
    // way.
    ~Mismatches() { EXPECT_EQ(count_, 0) << count_ << " mismatches"; }
    void operator()(const std::string& detail) {
        if (++count_ <= 15) ADD_FAILURE() << detail;
    }

  private:
    int count_ = 0;
};

std::string describe(const DateTime& t) {
    return std::to_string(t.getSeconds()) + " " + t.toString(false, true);
}

}  // namespace

TEST(ScheduleTable, ResetAndRunsFollowTheOracle) {
    const char* over = std::getenv("VEXARO_TZ");
    // Checked before the table is read, because the table is chosen by TZ alone.
    ASSERT_TRUE(over == nullptr || *over == '\0') << "VEXARO_TZ would replace the zone under test";
    const std::vector<Row> rows = readTable();
    ASSERT_GT(rows.size(), 100u) << "no table for TZ=" << tableName();

    Mismatches mismatch;
    for (const Row& row : rows) {
        ASSERT_FALSE(row.steps.empty()) << row.line;
        // The table holds seconds and the clock takes milliseconds. Clock and draws are declared
        // before the guards that install them, and the job last, so destruction runs job first,
        // then guards, then what they were given.
        Platform::SimulatedClock clock(row.reset * 1000);
        Platform::ScopedClock useClock(clock);
        VexaroTest::ScriptedRandom draws(row.draws);
        Platform::ScopedRandomSource useDraws(draws);

        VexaroTest::StubJob job;
        job.setPeriod(TimeSpan(row.period));
        job.setOffset(TimeSpan(row.offset));
        job.setSpread(TimeSpan(row.spread));
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const Step& want = row.steps[i];
            // The clock must be moved before the call, as the job computes from the current time.
            // Only step 0 resets; the later steps go on from the state the step before left.
            clock.setWall(want.now * 1000);
            if (i == 0) {
                job.reset();
            } else {
                job.computeNextRunTime(false);
            }
            const DateTime base = job.getBase();
            const DateTime run = job.getRunTime();
            if (base.getSeconds() != want.base || base.toString(false, true) != want.baseText ||
                run.getSeconds() != want.run || run.toString(false, true) != want.runText) {
                mismatch(row.line + "\n  step " + std::to_string(i) + " at " + std::to_string(want.now) +
                         ": base " + describe(base) + ", run " + describe(run) + "; expected base " +
                         std::to_string(want.base) + " " + want.baseText + ", run " +
                         std::to_string(want.run) + " " + want.runText);
                // Later steps would start from the wrong state and only repeat the failure.
                break;
            }
        }
        // With a spread each step takes exactly one draw, without one none: four steps need four
        // draws or zero. This catches a draw whose value happened not to matter.
        const std::size_t expectedDraws = row.spread > 0 ? row.steps.size() : 0;
        if (draws.drawn() != expectedDraws) {
            mismatch(row.line + "\n  " + std::to_string(draws.drawn()) + " draws, expected " +
                     std::to_string(expectedDraws));
        }
    }
}
