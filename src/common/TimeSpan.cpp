/*
 * Converts durations between a signed count of seconds, split parts and text. Parts become a count
 * through sum and saturate; a count becomes text through parts and then format. parse stops at the
 * split form, so its result needs the TimeSpanParts constructor to become a span. Only the
 * four-argument set rejects out-of-range parts; the constructors and operators clamp instead.
 */
#include "common/TimeSpan.h"

#include <cmath>
#include <limits>

#include "common/TimeException.h"

namespace Vexaro {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int32_t MAX_DAYS = 24855;

// The 64-bit parameters widen the callers' 32-bit parts before any multiplication, so even extreme
// day counts cannot overflow here.
std::int64_t sum(std::int64_t days, std::int64_t hours, std::int64_t minutes, std::int64_t seconds) {
    return ((days * 24 + hours) * 60 + minutes) * 60 + seconds;
}

// The digits right before the first `letter`; 0 when there are none.
std::int32_t partBefore(const std::string& text, char letter) {
    const std::size_t at = text.find(letter);
    if (at == std::string::npos) {
        return 0;
    }
    // Walks back from the letter over its digits: for 'H' in "P1DT12H" it stops at 'T' and yields
    // 12.
    std::size_t start = at;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') {
        --start;
    }
    constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
    std::int64_t value = 0;
    for (std::size_t i = start; i < at; ++i) {
        value = value * 10 + (text[i] - '0');
        // Checked after every digit, so value stays below 22 billion and cannot overflow however
        // long the run is.
        if (value > highest) {
            return static_cast<std::int32_t>(highest);
        }
    }
    return static_cast<std::int32_t>(value);
}

void appendPart(std::string& out, std::int32_t value, char letter) {
    if (value > 0) {
        out += std::to_string(value);
        out += letter;
    }
}

}  // namespace

TimeSpan::TimeSpan(std::int32_t days, std::int32_t hours, std::int32_t minutes, std::int32_t secs)
    : TimeBase(saturate(sum(days, hours, minutes, secs))) {}

TimeSpan::TimeSpan(const TimeSpanParts& parts) {
    const std::int64_t total = sum(parts.days, parts.hours, parts.minutes, parts.seconds);
    seconds = saturate(parts.negative ? -total : total);
}

TimeSpan& TimeSpan::set(std::int32_t days, std::uint32_t hours, std::uint32_t minutes, std::uint32_t secs) {
    if (days < -MAX_DAYS || days > MAX_DAYS) {
        throw TimeException(TimeException::TM_DAYS, "", __FILE__, __LINE__);
    }
    if (hours > 23) {
        throw TimeException(TimeException::TM_HOURS, "", __FILE__, __LINE__);
    }
    if (minutes > 59) {
        throw TimeException(TimeException::TM_MINUTES, "", __FILE__, __LINE__);
    }
    if (secs > 59) {
        throw TimeException(TimeException::TM_SECONDS, "", __FILE__, __LINE__);
    }
    // The clamp still matters after the checks: 24855 days 23:59:59 is 2147558399 seconds, which
    // is stored as 2147483647.
    seconds = saturate(sum(days, hours, minutes, secs));
    return *this;
}

TimeSpanParts TimeSpan::parts() const {
    // 64 bits: the magnitude of the smallest count does not fit in 32.
    const std::int64_t s = seconds;
    const std::int64_t magnitude = s < 0 ? -s : s;
    TimeSpanParts p;
    // For 90061 seconds this gives 1 day, and the remainders below give 1 hour, 1 minute and 1
    // second.
    p.days = static_cast<std::int32_t>(magnitude / SECONDS_PER_DAY);
    p.hours = static_cast<std::int32_t>((magnitude / 3600) % 24);
    p.minutes = static_cast<std::int32_t>((magnitude / 60) % 60);
    p.seconds = static_cast<std::int32_t>(magnitude % 60);
    p.negative = s < 0;
    return p;
}

std::string TimeSpan::toString() const { return format(parts()); }

TimeSpanParts TimeSpan::parse(const std::string& text) {
    TimeSpanParts p;
    if (text.empty()) {
        return p;
    }
    if (text[0] != 'P') {
        throw TimeException(TimeException::TM_INPUT, "Expected 'P' in beginning of time span.", __FILE__,
                            __LINE__);
    }
    // The sign counts only at index 1 and covers the whole span: "P-1DT2H" means minus 26 hours.
    p.negative = text.size() > 1 && text[1] == '-';
    p.days = partBefore(text, 'D');
    p.hours = partBefore(text, 'H');
    p.minutes = partBefore(text, 'M');
    p.seconds = partBefore(text, 'S');
    return p;
}

std::string TimeSpan::format(const TimeSpanParts& parts) {
    std::string out = "P";
    if (parts.negative) {
        out += '-';
    }
    appendPart(out, parts.days, 'D');
    appendPart(out, parts.hours, 'H');
    appendPart(out, parts.minutes, 'M');
    appendPart(out, parts.seconds, 'S');
    if (out == "P") {
        out = "P0";
    }
    return out;
}

TimeSpan operator+(const TimeSpan& a, const TimeSpan& b) {
    return TimeSpan(TimeBase::saturate(std::int64_t{a.getSeconds()} + b.getSeconds()));
}

TimeSpan operator/(const TimeSpan& span, double divisor) {
    const double n = std::trunc(divisor);
    // These tests must precede the integer cast, which is undefined for NaN or a value out of
    // range, and they keep zero from reaching the division.
    if (std::isnan(n) || n == 0.0 || n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max()) {
        return span;
    }
    // A divisor of 2.9 acts as 2, so 11 seconds become 5. Dividing the lowest count by -1 exceeds
    // 32 bits and is clamped.
    return TimeSpan(TimeBase::saturate(std::int64_t{span.getSeconds()} / static_cast<std::int64_t>(n)));
}

}  // namespace Vexaro
