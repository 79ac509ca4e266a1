#pragma once

#include <cstdint>
#include <string>

namespace Vexaro {

// A change of the clock on the n-th weekday of a month: "3M5W6D2H" is the last
// Sunday of March at 02:00 wall-clock time (the start in standard time, the end
// in summer time). Week 5 means the last; weekday 0 is Monday.
class DstRule {
  public:
    DstRule() = default;
    DstRule(std::int32_t month, std::int32_t week, std::int32_t weekday, std::int32_t hour)
        : month(month), week(week), weekday(weekday), hour(hour) {}

    std::string toString() const;
    // Each of the letters M, W, D, H takes the leading number of what came
    // since the previous letter; absent letters leave 0, characters after the
    // last letter are ignored. "2H6D5W3M" is the same rule as "3M5W6D2H".
    static DstRule parse(const std::string& text);

    // Every field within its range (month 1-12, week 1-5, weekday 0-6, hour 0-23).
    bool valid() const;

    bool operator==(const DstRule&) const = default;

    std::int32_t month = 0;
    std::int32_t week = 0;
    std::int32_t weekday = 0;
    std::int32_t hour = 0;
};

}  // namespace Vexaro
