// Checks the local zone against the tables that oracle.py wrote for the zone
// file named by TZ (one executable per zone, TZ set by CTest to a file in
// tzdata/; the table is data/<Area>_<City>.txt).

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/TimeZoneInfo.h"
#include "platform/Clock.h"

using namespace Vexaro;

namespace {

// The offset holds from this instant until the next row's, and for the last row until Table::end.
// Rows must be in ascending order, as the lookup in the offset test relies on it.
struct OffsetRow {
    std::int64_t from;
    std::int32_t offset;
    bool summer;
};

// For a skipped wall time, shown differs from wall, because no instant has that local time.
struct LocalRow {
    std::string wall;
    std::int64_t utc;
    std::string shown;
};

struct ParseRow {
    std::string text;
    std::int64_t utc;
};

// Instant t rounded down to a grid of span seconds must give expected.
struct RoundRow {
    std::int64_t t;
    std::int32_t span;
    std::int64_t expected;
};

// An empty zone means that no table was read; SetUp checks for it.
struct Table {
    std::string zone;
    std::string text;
    std::vector<OffsetRow> offsets;
    std::int64_t end = 0;
    std::vector<LocalRow> locals;
    std::vector<ParseRow> parses;
    std::vector<RoundRow> rounds;
};

// Parsed on the first call and kept until the program ends, so references into it stay valid. A
// missing file is no error here: the loop reads nothing and the table stays empty.
const Table& table() {
    static const Table t = [] {
        Table tab;
        const char* tz = std::getenv("TZ");
        std::string name = tz ? tz : "";
        // Keeps what follows the last "/tzdata/", which is 8 characters long: a path ending in
        // "/tzdata/Europe/Berlin" becomes "Europe/Berlin" and then the file name
        // "Europe_Berlin.txt". A plain zone name passes through unchanged.
        const std::size_t files = name.rfind("/tzdata/");
        if (files != std::string::npos) name = name.substr(files + 8);
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        std::ifstream in(std::string(VEXARO_TEST_DATA_DIR) + "/" + name + ".txt");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            // The first word of a line selects the row type; a line with an unknown word is
            // ignored.
            std::istringstream row(line);
            std::string kind;
            row >> kind;
            if (kind == "zone") {
                row >> tab.zone;
            } else if (kind == "text") {
                // The record can contain spaces, as in "+01:00 (+01:00 ...)", so the rest of the
                // line is taken whole, less the leading blanks.
                std::getline(row >> std::ws, tab.text);
            } else if (kind == "offset") {
                OffsetRow r{};
                int summer = 0;
                row >> r.from >> r.offset >> summer;
                r.summer = summer != 0;
                tab.offsets.push_back(r);
            } else if (kind == "end") {
                row >> tab.end;
            } else if (kind == "local") {
                LocalRow r;
                // Fields end at white space, so the date and time in a row must be joined without
                // a space.
                row >> r.wall >> r.utc >> r.shown;
                tab.locals.push_back(r);
            } else if (kind == "parse") {
                ParseRow r;
                row >> r.text >> r.utc;
                tab.parses.push_back(r);
            } else if (kind == "round") {
                RoundRow r{};
                row >> r.t >> r.span >> r.expected;
                tab.rounds.push_back(r);
            }
        }
        return tab;
    }();
    return t;
}

// 2026-06-15 12:00:00 UTC: the zone scan then reads 2027.
constexpr std::int64_t NOW_2026 = 1781524800;

// The local text of t at a given offset, made without the code under test.
std::string shownAt(std::int64_t t, std::int32_t offset) {
    // Adding the offset first lets gmtime_r print local time without consulting any zone: t = 0 at
    // -18000 gives 1969-12-31T19:00:00.
    const time_t wall = static_cast<time_t>(t + offset);
    std::tm tm{};
    gmtime_r(&wall, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // The sign is split off because / and % on a negative offset would give negative parts. For
    // -12600, a is 12600, which gives 3 hours and 1800 / 60 = 30 minutes: "-03:30".
    const std::int32_t a = offset < 0 ? -offset : offset;
    char off[16];
    snprintf(off, sizeof off, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    return std::string(buf) + off;
}

// Reports the first few mismatches of a table in full, then only counts them.
class Mismatches {
  public:
    // Keeps the pointer only, so the text must outlive the object; the tests pass literals.
    explicit Mismatches(const char* what) : what_(what) {}
    // The total is checked when the object goes out of scope at the end of the test, so a test
    // needs no final check of its own.
    ~Mismatches() { EXPECT_EQ(count_, 0) << count_ << " mismatches in " << what_; }
    void operator()(const std::string& detail) {
        if (++count_ <= 15) ADD_FAILURE() << what_ << ": " << detail;
    }

  private:
    const char* what_;
    int count_ = 0;
};

class ZoneTable : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on a loaded
    // table. An empty VEXARO_TZ counts as unset.
    void SetUp() override {
        ASSERT_FALSE(table().zone.empty())
            << "no table for TZ=" << (std::getenv("TZ") ? std::getenv("TZ") : "");
        const char* over = std::getenv("VEXARO_TZ");
        ASSERT_TRUE(over == nullptr || *over == '\0') << "VEXARO_TZ would replace the zone under test";
    }

    Platform::SimulatedClock clock{NOW_2026 * 1000};
    Platform::ScopedClock scope{clock};
};

TEST_F(ZoneTable, LocalZoneRecordIsFoundFromTheSystemConversion) {
    EXPECT_EQ(TimeZoneInfo::local().toString(), table().text);
    EXPECT_TRUE(TimeZoneInfo::local().set);
    // A year later the scan reads the year after; n-th weekday rules hold alike.
    clock.advance(365LL * 86400 * 1000);
    EXPECT_EQ(TimeZoneInfo::local().toString(), table().text);
}

TEST_F(ZoneTable, OffsetAndSummerTimeEveryHourAndAtEachChange) {
    const Table& tab = table();
    ASSERT_FALSE(tab.offsets.empty());
    std::vector<std::int64_t> instants;
    // Hourly steps cover the whole range, but a change can fall between two of them. The loop
    // below therefore adds the last second of the old offset and the first of the new one.
    for (std::int64_t t = tab.offsets.front().from; t < tab.end; t += 3600) instants.push_back(t);
    for (std::size_t i = 1; i < tab.offsets.size(); ++i) {
        instants.push_back(tab.offsets[i].from - 1);
        instants.push_back(tab.offsets[i].from);
    }
    Mismatches bad("offset");
    for (const std::int64_t t : instants) {
        // Finds the last row that starts at or before t. The search restarts at row 0 each time
        // because the instants added for the changes follow the hourly ones and are out of order.
        std::size_t k = 0;
        while (k + 1 < tab.offsets.size() && tab.offsets[k + 1].from <= t) ++k;
        const OffsetRow& want = tab.offsets[k];
        const DateTime at(static_cast<std::time_t>(t));
        const TimeZoneInfo zone = at.timeZone();
        const std::int32_t offset = zone.offsetAt(at);
        const bool summer = zone.isDst(at);
        const std::string shown = at.toString(false, true);
        // The offset, the summer flag and the printed text are compared separately, since a right
        // offset can come with a wrong flag.
        if (offset != want.offset || summer != want.summer || shown != shownAt(t, want.offset)) {
            std::ostringstream s;
            s << "at " << t << ": offset " << offset << " summer " << summer << " shown " << shown
              << ", want " << want.offset << " " << want.summer << " " << shownAt(t, want.offset);
            bad(s.str());
        }
    }
}

TEST_F(ZoneTable, WallClockTimesIncludingSkippedAndRepeatedOnesReadAsTheTableSays) {
    Mismatches bad("local");
    for (const LocalRow& row : table().locals) {
        // The wall time is read in two ways, directly and through parsed fields, and both must
        // give the same instant. That instant is also printed twice, from the bare count and from
        // the parsed object, to show that both end up with the same zone.
        const DateTime parsed(row.wall);
        DateTimeFields f;
        DateTime::parseFields(row.wall, f);
        const DateTime fromFields(f);
        const DateTime fromCount(static_cast<std::time_t>(row.utc));
        const std::string shown = fromCount.toString(false, true);
        const std::string shownOwnZone = parsed.toString(false, true);
        if (parsed.getSeconds() != row.utc || fromFields.getSeconds() != row.utc || shown != row.shown ||
            shownOwnZone != row.shown) {
            std::ostringstream s;
            s << row.wall << ": " << parsed.getSeconds() << " / " << fromFields.getSeconds() << " shown "
              << shown << " / " << shownOwnZone << ", want " << row.utc << " " << row.shown;
            bad(s.str());
        }
    }
}

// The offset in the text decides the instant, so the local zone must have no influence on the
// result.
TEST_F(ZoneTable, TextsWithAnExplicitOffsetNameTheirInstant) {
    Mismatches bad("parse");
    for (const ParseRow& row : table().parses) {
        const DateTime parsed(row.text);
        if (parsed.getSeconds() != row.utc) {
            std::ostringstream s;
            s << row.text << ": " << parsed.getSeconds() << ", want " << row.utc;
            bad(s.str());
        }
    }
}

TEST_F(ZoneTable, RoundingDownOntoHourDayAndWeekGrids) {
    Mismatches bad("round");
    const TimeZoneInfo local = TimeZoneInfo::local();
    for (const RoundRow& row : table().rounds) {
        // roundDown changes its object, so each overload gets a fresh copy of t. Without a zone
        // argument it must round as it does with the local zone passed in.
        DateTime viaLocal(static_cast<std::time_t>(row.t));
        viaLocal.roundDown(TimeSpan(row.span));
        DateTime viaZone(static_cast<std::time_t>(row.t));
        viaZone.roundDown(TimeSpan(row.span), local);
        if (viaLocal.getSeconds() != row.expected || viaZone.getSeconds() != row.expected) {
            std::ostringstream s;
            // The local time of t is added to the message because the grids follow the wall clock,
            // which a bare count does not show.
            s << row.t << " (" << shownAt(row.t, local.offsetAt(DateTime(static_cast<std::time_t>(row.t))))
              << ") by " << row.span << ": " << viaLocal.getSeconds() << " / " << viaZone.getSeconds()
              << ", want " << row.expected;
            bad(s.str());
        }
    }
}

}  // namespace
