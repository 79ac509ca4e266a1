// Runs with TZ set to a zone with summer time (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>

#include "NetworkFixture.h"
#include "network/ProtocolHandler.h"
#include "platform/Clock.h"

using namespace Vexaro;

namespace {

class DateAnswer : public VexaroTest::NetworkTest {};

// The zone name stays CET in summer too; the shift shows in the offset and as 60 minutes in DST.
// The epoch is the clock's milliseconds divided by 1000.
TEST_F(DateAnswer, NamesTheStandardZoneTheSummerShiftAndTZ) {
    struct Case {
        std::int64_t wallMillis;
        const char* text;
    };
    const Case cases[] = {
        {1714565002000,
         "2024-05-01T14:03:22+02:00 (CET) -- DST=60 TZ=CET-1CEST,M3.5.0,M10.5.0/3 epoch=1714565002"},
        {1704110400000,
         "2024-01-01T13:00:00+01:00 (CET) -- DST=0 TZ=CET-1CEST,M3.5.0,M10.5.0/3 epoch=1704110400"},
    };
    for (const Case& c : cases) {
        Platform::SimulatedClock clock(c.wallMillis);
        // Makes dateText read the simulated time. Declared after the clock, it is destroyed first.
        Platform::ScopedClock scoped(clock);
        EXPECT_EQ(ProtocolHandler::dateText(), c.text);
    }
}

}  // namespace
