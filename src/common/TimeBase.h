#pragma once

#include <cstdint>

namespace Vexaro {

// Whole seconds in a signed 32-bit count: the common base of durations
// (TimeSpan) and instants (DateTime). Comparisons look at the counts only.
class TimeBase {
  public:
    TimeBase() = default;
    TimeBase(const TimeBase&) = default;
    TimeBase& operator=(const TimeBase&) = default;
    virtual ~TimeBase() = default;

    // A negative value stores 0.
    void set(std::int32_t value);
    std::int32_t getSeconds() const { return seconds; }
    bool isZero() const { return seconds == 0; }

    // 64-bit arithmetic results clamped into the count's range, so sums and
    // products of seconds never wrap.
    static std::int32_t saturate(std::int64_t value);

    // No operator>=: callers use the others.
    friend bool operator<(const TimeBase& a, const TimeBase& b) { return a.seconds < b.seconds; }
    friend bool operator<=(const TimeBase& a, const TimeBase& b) { return a.seconds <= b.seconds; }
    friend bool operator>(const TimeBase& a, const TimeBase& b) { return a.seconds > b.seconds; }
    friend bool operator==(const TimeBase& a, const TimeBase& b) { return a.seconds == b.seconds; }
    friend bool operator!=(const TimeBase& a, const TimeBase& b) { return a.seconds != b.seconds; }

  protected:
    explicit TimeBase(std::int32_t value) : seconds(value) {}

    std::int32_t seconds = 0;
};

}  // namespace Vexaro
