#pragma once

#include <cstdint>
#include <string>

#include "common/TimeBase.h"
#include "common/TimeSpanParts.h"

namespace Vexaro {

// A signed duration in whole seconds. Text form: "P", "-" when negative, then
// each non-zero part as a number followed by D, H, M or S; "P0" for zero.
// Every computation runs in 64 bits and is clamped into the 32-bit range.
class TimeSpan : public TimeBase {
  public:
    TimeSpan() = default;
    explicit TimeSpan(std::int32_t count) : TimeBase(count) {}
    TimeSpan(const TimeSpan&) = default;
    TimeSpan& operator=(const TimeSpan&) = default;
    // No range check on the parts: ((days * 24 + hours) * 60 + minutes) * 60 + seconds.
    TimeSpan(std::int32_t days, std::int32_t hours, std::int32_t minutes, std::int32_t secs);
    // The same sum, negated when the parts say so.
    explicit TimeSpan(const TimeSpanParts& parts);

    using TimeBase::set;
    // Range-checked: days within +-24855, hours 0-23, minutes and seconds 0-59;
    // throws TimeException (TM_DAYS, TM_HOURS, TM_MINUTES, TM_SECONDS, checked in
    // that order) and leaves the span unchanged. Negative days combine with the
    // rest by the same sum: -1 day and 2 hours is minus 22 hours.
    TimeSpan& set(std::int32_t days, std::uint32_t hours, std::uint32_t minutes, std::uint32_t secs);

    // The absolute value split into days, hours, minutes and seconds.
    TimeSpanParts parts() const;
    std::string toString() const;

    // "" is zero. Otherwise the text must start with "P" (TimeException
    // TM_INPUT); "-" right after it makes it negative; each of D, H, M, S takes
    // the digits just before its first occurrence. Anything else is ignored,
    // so "PT1H" is an hour and "P1Y" is zero. Long digit runs saturate.
    static TimeSpanParts parse(const std::string& text);
    static std::string format(const TimeSpanParts& parts);
};

TimeSpan operator+(const TimeSpan& a, const TimeSpan& b);
// Divides by the divisor truncated toward zero; a divisor whose integer part
// is 0, not a number or beyond 32 bits leaves the span as it is.
TimeSpan operator/(const TimeSpan& span, double divisor);

}  // namespace Vexaro
