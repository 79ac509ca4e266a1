/*
 * Converts between a DateTime count and calendar fields: setFrom splits a count into UTC fields,
 * and toMilliseconds joins fields into a count again. Fields out of range are brought in by
 * normalize, which acts only while normalized is false; toMilliseconds runs it on a copy, so the
 * caller's fields stay as set.
 */
#include "corelib/DateTimeDetails.h"

#include <limits>

#include "corelib/Calendar.h"
#include "corelib/DateTime.h"
#include "platform/Clock.h"

namespace VexaroCorelib {

namespace {

constexpr std::int64_t msPerDay = 86400000;

// Moves whole units of size out of a negative low field into high (floored).
void borrow(WideInt& low, WideInt& high, WideInt size) {
    if (low >= 0) return;
    // Rounds up, so that low ends between 0 and size - 1: -1 ms takes one second and leaves 999,
    // -1000 takes one and leaves 0.
    const WideInt units = (-low + size - 1) / size;
    high -= units;
    low += units * size;
}

// Expects a low that is not negative, which the borrow calls ensure.
void carry(WideInt& low, WideInt& high, WideInt size) {
    if (low < size) return;
    high += low / size;
    low %= size;
}

}  // namespace

DateTimeDetails::DateTimeDetails(const DateTime& time) { setFrom(time); }

DateTimeDetails::~DateTimeDetails() = default;

void DateTimeDetails::resetDate() {
    year = 1900;
    month = 1;
    day = 1;
    hour = 0;
    minute = 0;
    second = 0;
    millisecond = 0;
    week = 1;
    weekday = 0;
    yearDay = 1;
}

void DateTimeDetails::setDate(std::int64_t y, std::int64_t m, std::int64_t d) {
    year = y;
    month = m;
    day = d;
    week = weekOfYear(y, m, d);
    weekday = weekdayOf(dayNumber(y, m, d));
    yearDay = dayOfYear(y, m, d);
}

void DateTimeDetails::setFrom(const DateTime& time) {
    resetDate();
    normalized = true;
    local = false;
    zone.clear();
    const TimeZone timeZone = time.zone();
    if (timeZone.isValid()) zone.assign(timeZone);
    // The unset time keeps the reset fields, which are also those of count 86400000, the start of
    // day 1.
    if (time.value() == 0) return;

    // Read as unsigned, a negative count becomes a date far in the future.
    const auto count = static_cast<std::uint64_t>(time.value());
    std::uint64_t rest = count % msPerDay;
    std::int64_t y = 0;
    std::int64_t m = 0;
    std::int64_t d = 0;
    dateOfDayNumber(WideInt{count / msPerDay}, y, m, d);
    hour = static_cast<std::int64_t>(rest / 3600000);
    rest %= 3600000;
    minute = static_cast<std::int64_t>(rest / 60000);
    rest %= 60000;
    second = static_cast<std::int64_t>(rest / 1000);
    millisecond = static_cast<std::int64_t>(rest % 1000);
    setDate(y, m, d);
}

void DateTimeDetails::normalize() {
    if (normalized) return;
    WideInt ms = millisecond;
    WideInt s = second;
    WideInt mi = minute;
    WideInt h = hour;
    WideInt d = day;
    WideInt mo = month;
    WideInt y = year;

    // Smallest unit first, since each borrow can turn the next field negative: -1 ms at midnight
    // ends as 23:59:59.999 of the day before.
    borrow(ms, s, 1000);
    borrow(s, mi, 60);
    borrow(mi, h, 60);
    borrow(h, d, 24);
    // Months counted from 0, so that month 0 is December of the year before.
    // They go into years before days are borrowed, so that a borrowed day
    // takes the length of a real month.
    WideInt m0 = mo - 1;
    borrow(m0, y, 12);
    carry(m0, y, 12);
    mo = m0 + 1;
    std::int64_t ny = 0;
    std::int64_t nm = 0;
    std::int64_t nd = 0;
    // Day 0 of March 2024 becomes 29 February; day 0 of January 1900 gives 1899, which the next
    // check resets.
    if (y >= 1900 && d < 1) {
        dateOfDayNumber(wideDayNumber(y, static_cast<std::int64_t>(mo), d), ny, nm, nd);
        y = ny;
        mo = nm;
        d = nd;
    }
    // Runs before the carries, so 24:00 on 31 December 1899 is reset too. The zone and local are
    // kept.
    if (y < 1900) {
        resetDate();
        normalized = true;
        return;
    }

    carry(ms, s, 1000);
    carry(s, mi, 60);
    carry(mi, h, 60);
    carry(h, d, 24);
    // Carried hours can push the day past its month: 30 April 25:00 becomes day 31, then 1 May
    // 01:00.
    if (d > daysInMonth(static_cast<std::int64_t>(y), static_cast<std::int64_t>(mo))) {
        dateOfDayNumber(wideDayNumber(y, static_cast<std::int64_t>(mo), d), ny, nm, nd);
    } else {
        ny = y > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                          : static_cast<std::int64_t>(y);
        nm = static_cast<std::int64_t>(mo);
        nd = static_cast<std::int64_t>(d);
    }
    hour = static_cast<std::int64_t>(h);
    minute = static_cast<std::int64_t>(mi);
    second = static_cast<std::int64_t>(s);
    millisecond = static_cast<std::int64_t>(ms);
    setDate(ny, nm, nd);
    normalized = true;
}

std::int64_t DateTimeDetails::toMilliseconds() const {
    if (!normalized) {
        DateTimeDetails copy(*this);
        copy.normalize();
        return copy.toMilliseconds();
    }
    const WideInt days = dayNumber(year, month, day);
    WideInt count = (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
    if (local) {
        TimeZone z(zone);
        if (!z.loaded()) z.loadProcessZone();
        // The daylight check takes a UTC count, so the standard offset comes off first and the
        // shift only after its answer.
        count -= z.standardOffset();
        const std::uint32_t status =
            z.dstStatus(DateTime(static_cast<std::int64_t>(static_cast<std::uint64_t>(count)), z));
        if (status == TimeZone::statusDst || status == TimeZone::statusNearEnd) count -= z.dstShift();
    }
    // Out of the count's range the value wraps, as the count is read back unsigned.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(count));
}

void DateTimeDetails::setNow() {
    // setFrom sets normalized and drops an invalid zone, so both are saved here and put back.
    const bool wasNormalized = normalized;
    const TimeZone keep(zone);
    setFrom(DateTime(DateTime::now(), keep));
    zone.assign(keep);
    normalized = wasNormalized;
    // The fields are UTC now: left set, the zone offset would be taken off them again.
    local = false;
}

}  // namespace VexaroCorelib
