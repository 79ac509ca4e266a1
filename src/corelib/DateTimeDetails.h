#pragma once

#include <cstdint>

#include "corelib/TimeZone.h"

namespace VexaroCorelib {

class DateTime;

// The calendar fields of a millisecond count (UTC, or local time of the zone
// when `local` is set). Fields may be set out of range; normalize brings them
// back, and toMilliseconds converts a normalized copy.
class DateTimeDetails {
  public:
    DateTimeDetails() = default;
    explicit DateTimeDetails(const DateTime& time);
    DateTimeDetails(const DateTimeDetails&) = default;
    DateTimeDetails& operator=(const DateTimeDetails&) = default;
    virtual ~DateTimeDetails();

    // The UTC fields of the count; 0 gives the defaults. The zone is the
    // time's own when it is valid, else cleared.
    void setFrom(const DateTime& time);
    // Borrows from the next larger unit where a field is negative, carries
    // where one is too large. A date before 1900 after borrowing becomes
    // 1900-01-01 00:00:00.000.
    void normalize();
    // With `local`, the fields are wall-clock time of the zone (the process
    // zone when it is not loaded); a wall time that the clock skips or shows
    // twice is read as summer time.
    std::int64_t toMilliseconds() const;
    // The current UTC date and time (not local); `normalized` is left as it is.
    void setNow();

    std::int64_t year = 1900;
    std::int64_t month = 1;
    std::int64_t day = 1;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
    std::int64_t millisecond = 0;
    std::int64_t week = 1;
    std::int64_t weekday = 0;  // Monday 0
    std::int64_t yearDay = 1;
    bool normalized = true;
    bool local = false;
    TimeZone zone;

  private:
    void resetDate();
    void setDate(std::int64_t y, std::int64_t m, std::int64_t d);
};

}  // namespace VexaroCorelib
