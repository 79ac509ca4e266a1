#pragma once

#include <cstdint>

#include "corelib/TimeZone.h"

namespace VexaroCorelib {

class DateTimeDetails;

// Milliseconds in a signed 64-bit count, day 1 being 1900-01-01 (UTC):
// ((((day × 24 + hour) × 60 + minute) × 60 + second) × 1000 + millisecond.
// 0 is the unset time. The zone travels with the count; only a valid one is taken.
class DateTime {
  public:
    // 1970-01-01T00:00:00Z.
    static constexpr std::int64_t unixEpoch = 2209075200000;

    // Count 0 (not now) in the process zone.
    DateTime();
    DateTime(std::int64_t count, const TimeZone& zone);
    explicit DateTime(const DateTimeDetails& details);
    DateTime(const DateTime&) = default;
    DateTime& operator=(const DateTime&) = default;
    virtual ~DateTime();

    std::int64_t value() const { return count_; }
    void setValue(std::int64_t count) { count_ = count; }
    std::int64_t& valueRef() { return count_; }

    // The UTC fields.
    DateTimeDetails details() const;
    TimeZone zone() const { return zone_; }

    // The platform clock's wall time as a count (UTC).
    static std::int64_t now();

  private:
    std::int64_t count_ = 0;
    TimeZone zone_;
};

}  // namespace VexaroCorelib
