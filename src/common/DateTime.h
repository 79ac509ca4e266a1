#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "common/DateTimeFields.h"
#include "common/TimeBase.h"
#include "common/TimeSpan.h"
#include "common/TimeZoneInfo.h"

namespace Vexaro {

// An instant: whole seconds since 1970-01-01 00:00:00 UTC, always within 0 to
// MAX_SECONDS (2038-01-19 03:14:07 UTC), plus the zone it is shown in. An
// instant from the clock, a count or arithmetic is shown in the local zone
// (zone.set false); one built from wall-clock fields or text carries its own.
// Every "now" comes from the platform clock.
class DateTime : public TimeBase {
  public:
    static constexpr std::int32_t MAX_SECONDS = 2147483647;

    // Now.
    DateTime();
    DateTime(const DateTime&) = default;
    DateTime& operator=(const DateTime&) = default;
    ~DateTime() override = default;
    // A count of seconds since 1970, clamped into 0..MAX_SECONDS.
    explicit DateTime(std::time_t t);
    // Wall-clock or UTC fields (by their zone's flag), summer time applied.
    explicit DateTime(const DateTimeFields& fields);
    // A date text (see parse).
    explicit DateTime(const std::string& text);

    // The clock's current second.
    void setNow();

    DateTime& operator+=(const TimeSpan& span);

    // Its own zone when it carries one, else the local zone.
    TimeZoneInfo timeZone() const;
    // The UTC fields, with timeZone() attached (flag cleared).
    DateTimeFields fields() const;

    // "2026-12-10T08:15:40" in the instant's zone (compact "20261210T081540"),
    // followed by "+01:00" (compact "+0100") when withOffset is true.
    std::string toString(bool compact, bool withOffset) const;
    // "2026-12-10T07:15:40Z" (compact "20261210T071540Z"); withOffset appends
    // the offset of the instant's own zone.
    std::string toUtcString(bool compact, bool withOffset) const;

    // "2026-12-10" / "20261210"; "07:15:40" / "071540".
    static std::string formatDate(const DateTimeFields& date, bool compact);
    static std::string formatTime(const DateTimeFields& time, bool compact);
    // Year, month, day from "2026-12-10" or "20261210"; hour, minute, second
    // from "07:15:40" or "071540". Pieces missing or unreadable leave their
    // fields; a text in neither form changes nothing.
    static void parseDate(const std::string& text, DateTimeFields& date);
    static void parseTime(const std::string& text, DateTimeFields& time);
    // "date[T| ]time[designator|Z]": without a time or designator the fields
    // are local time, with "Z" UTC, else in the designated zone.
    static void parseFields(const std::string& text, DateTimeFields& fields);
    // Sets the instant from a date text; "" gives 0. A text with an explicit
    // offset names exactly the instant fields minus that offset.
    void parse(const std::string& text);

    // Broken-down UTC time of any count (tm layout).
    static std::tm utcTm(std::time_t t);
    // Year, month (1-12), day and weekday (0 Monday) of the instant in UTC.
    void utcDate(DateTimeFields& date) const;
    // Hour, minute and second in UTC.
    void utcTime(DateTimeFields& time) const;
    // Seconds since 1970 of UTC fields in tm layout, not normalised; -1 for a
    // year outside 1970-2038. May exceed MAX_SECONDS.
    static std::int64_t tmToSeconds(const std::tm& tm);
    static std::int32_t daysInMonth(std::int32_t month, std::int32_t year);

    using TimeBase::set;
    // Clamps the fields into 1970-01-01 00:00:00 .. the maximum's fields
    // (lowering later fields only along the maximum's chain); fields still
    // beyond the maximum leave the instant unchanged. Otherwise the instant
    // becomes the fields read in `zone` (UTC when its flag is false; summer
    // time applied when applyDst is true) and carries that zone.
    void set(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour, std::int32_t minute,
             std::int32_t second, const TimeZoneInfo& zone, bool applyDst);

    // Waits the given number of seconds (sleeping, against the monotonic clock).
    static void busyWait(std::int32_t seconds);

    // Moves the instant down onto a grid of the zone's wall clock: a week goes
    // to Monday 00:00, any other span to the start of its cell counted from
    // 1970-01-01 00:00 wall-clock time. Spans of 1 s or less change nothing.
    DateTime& roundDown(const TimeSpan& span, const TimeZoneInfo& zone);
    DateTime& roundDown(const TimeSpan& span);

    // The leading decimal integer of a text as the date, time, rule and zone
    // readers take it (blanks, a sign, digits), saturating at the 32-bit
    // limits; 0 when there is none.
    static std::int32_t leadingNumber(const std::string& text);
    // Proleptic Gregorian calendar arithmetic on day numbers since 1970-01-01.
    static std::int64_t daysFromCivil(std::int64_t year, std::int32_t month, std::int32_t day);
    static void civilFromDays(std::int64_t days, std::int64_t& year, std::int32_t& month, std::int32_t& day);
    // Clamps a 64-bit count into 0..MAX_SECONDS.
    static std::int32_t clampInstant(std::int64_t t);

    TimeZoneInfo zone;

  private:
    void setCount(std::int64_t t) { seconds = clampInstant(t); }
};

// A moved copy (zone kept), clamped into the instant range.
DateTime operator+(const DateTime& t, const TimeSpan& span);
DateTime operator-(const DateTime& t, const TimeSpan& span);
// The span between two instants.
TimeSpan operator-(const DateTime& a, const DateTime& b);

}  // namespace Vexaro
