#include "corelib/Calendar.h"

#include <limits>

namespace VexaroCorelib {

namespace {

// Days of the months before each month of a common year.
constexpr std::int64_t daysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// 1970-01-01 is day 25568 of the 1900-based count.
constexpr std::int64_t unixEpochDayNumber = 25568;

WideInt floorDiv(WideInt a, WideInt b) {
    WideInt q = a / b;
    if (a % b != 0 && (a < 0) != (b < 0)) --q;
    return q;
}

std::int64_t narrow(WideInt value) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value < lo ? lo : (value > hi ? hi : value));
}

bool isLeapWide(WideInt year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

bool isLeapYear(std::int64_t year) { return isLeapWide(year); }

std::int64_t daysInMonth(std::int64_t year, std::int64_t month) {
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            return isLeapYear(year) ? 29 : 28;
        default:
            return 31;
    }
}

std::int64_t leapDaysBefore(std::int64_t year) {
    const WideInt y = WideInt{year} - 1;
    return narrow(y / 400 - y / 100 + y / 4 - 460);
}

std::int64_t daysBeforeYear(std::int64_t year) {
    return narrow((WideInt{year} - 1900) * 365 + leapDaysBefore(year));
}

std::int64_t dayOfYear(std::int64_t year, std::int64_t month, std::int64_t day) {
    if (month < 1) return day;
    WideInt before = 0;
    if (month <= 12) {
        before = daysBeforeMonth[month] + (month > 2 && isLeapYear(year) ? 1 : 0);
    } else {
        // The months past December count 31 days each.
        before = 365 + (isLeapYear(year) ? 1 : 0) + (WideInt{month} - 13) * 31;
    }
    return narrow(before + day);
}

std::int64_t dayNumber(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Years before 1900 count back from it as well, so that the last day of
    // 1899 (counts below one day) converts back to where it came from.
    return narrow(WideInt{dayOfYear(year, month, day)} + daysBeforeYear(year));
}

std::int64_t weekdayOf(std::int64_t dayNumber) {
    return static_cast<std::int64_t>(WideInt{dayNumber} + 6 - floorDiv(WideInt{dayNumber} + 6, 7) * 7);
}

std::int64_t weekOfYear(std::int64_t year, std::int64_t month, std::int64_t day) {
    const auto firstMonday = [](std::int64_t y) {
        const std::int64_t fourth = dayNumber(y, 1, 4);
        return fourth - weekdayOf(fourth);
    };
    const std::int64_t n = dayNumber(year, month, day);
    const std::int64_t monday = firstMonday(year);
    if (month == 1 && n < monday) {
        const std::int64_t lastDay = dayNumber(year - 1, 12, 31);
        return (lastDay - firstMonday(year - 1)) / 7 + 1;
    }
    return (n - monday) / 7 + 1;
}

WideInt wideDayNumber(WideInt year, std::int64_t month, WideInt day) {
    // Floor division keeps the count right for years before 1 as well.
    const WideInt y = year - 1;
    const WideInt before = (year - 1900) * 365 + (floorDiv(y, 400) - floorDiv(y, 100) + floorDiv(y, 4) - 460);
    const std::int64_t m = month < 1 ? 1 : (month > 12 ? 12 : month);
    return before + daysBeforeMonth[m] + (m > 2 && isLeapWide(year) ? 1 : 0) + day;
}

void dateOfDayNumber(WideInt dayNumber, std::int64_t& year, std::int64_t& month, std::int64_t& day) {
    // Civil date of a day count from 1970-01-01, in 400-year eras starting on 1 March.
    const WideInt z = dayNumber - unixEpochDayNumber + 719468;
    const WideInt era = floorDiv(z, 146097);
    const WideInt doe = z - era * 146097;
    const WideInt yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const WideInt doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const WideInt mp = (5 * doy + 2) / 153;
    const WideInt d = doy - (153 * mp + 2) / 5 + 1;
    const WideInt m = mp < 10 ? mp + 3 : mp - 9;
    year = narrow(yoe + era * 400 + (m <= 2 ? 1 : 0));
    month = static_cast<std::int64_t>(m);
    day = static_cast<std::int64_t>(d);
}

}  // namespace VexaroCorelib
