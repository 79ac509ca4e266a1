#pragma once

#include <cstdint>

// The Gregorian calendar of the core library, on 64-bit values. Day numbers
// count 1900-01-01 as day 1; the weekday of a day number n is (n + 6) mod 7,
// Monday 0 to Sunday 6.
namespace VexaroCorelib {

bool isLeapYear(std::int64_t year);
// 31 for every month outside 1-12.
std::int64_t daysInMonth(std::int64_t year, std::int64_t month);
// Leap years from 1900 to year - 1.
std::int64_t leapDaysBefore(std::int64_t year);
// Days from 1900-01-01 to the first day of the year (negative before 1900).
std::int64_t daysBeforeYear(std::int64_t year);
// The day plus the lengths of the months before it in that year.
std::int64_t dayOfYear(std::int64_t year, std::int64_t month, std::int64_t day);
std::int64_t dayNumber(std::int64_t year, std::int64_t month, std::int64_t day);
// Weeks begin on Monday and week 1 holds 4 January. January days before it
// belong to the last week of the year before; the last days of December
// count on to week 53 instead of starting week 1 of the next year.
std::int64_t weekOfYear(std::int64_t year, std::int64_t month, std::int64_t day);
// Monday 0 to Sunday 6.
std::int64_t weekdayOf(std::int64_t dayNumber);

// Wide enough that sums of any 64-bit fields cannot overflow in it.
__extension__ using WideInt = __int128;

// The day number of (year, month 1-12, day), where day may lie outside the
// month (day 0 is the last day of the month before).
WideInt wideDayNumber(WideInt year, std::int64_t month, WideInt day);
// The date of a day number (years beyond the 64-bit range are cut to it).
void dateOfDayNumber(WideInt dayNumber, std::int64_t& year, std::int64_t& month, std::int64_t& day);

}  // namespace VexaroCorelib
