#pragma once

#include <cstdint>

#include "common/TimeZoneInfo.h"

namespace Vexaro {

// An instant split into calendar fields. With zone.set false the fields are
// UTC; with it true they are wall-clock time of that zone.
class DateTimeFields {
  public:
    // Turns UTC fields into wall-clock fields of their zone (weekday included)
    // and sets the zone's flag; fields already local stay as they are.
    void localise();

    std::int32_t year = 1970;
    std::int32_t month = 1;    // 1-12
    std::int32_t day = 1;      // 1-31
    std::int32_t weekday = 3;  // 0 Monday - 6 Sunday
    std::int32_t hour = 0;
    std::int32_t minute = 0;
    std::int32_t second = 0;
    TimeZoneInfo zone;
};

}  // namespace Vexaro
