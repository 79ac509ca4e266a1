/*
 * Gives time errors their text and category: toString hands one table of code, name and message
 * rows to the base class formatter, with the label "Time".
 */
#include "common/TimeException.h"

namespace Vexaro {

namespace {

// A code added to the header needs a row here too, because this table is what toString passes on
// as the source of names and messages.
constexpr Exception::CodeRow kCodes[] = {
    {TimeException::TM_NONE, "TM_NONE", "No exception!"},
    {TimeException::TM_DAYS, "TM_DAYS", "Days out of range: (0 - 24,855)."},
    {TimeException::TM_HOURS, "TM_HOURS", "Hours out of range: (0-23)."},
    {TimeException::TM_MINUTES, "TM_MINUTES", "Minutes out of range: (0-59)."},
    {TimeException::TM_SECONDS, "TM_SECONDS", "Seconds out of range: (0-59)."},
    {TimeException::TM_YEAR, "TM_YEAR", "Year out of range: (1970 - 2037)."},
    {TimeException::TM_MONTH, "TM_MONTH", "Month out of range: (1 - 12)."},
    {TimeException::TM_DAY, "TM_DAY", "Day out of range: (1 - days of the month in question)."},
    {TimeException::TM_DATETIME, "TM_DATETIME", "Illegal date and/or time."},
    {TimeException::TM_ANCIENT, "TM_ANCIENT",
     "Illegal date/time. Cannot have date before 01.01.1970 0:00:00!"},
    {TimeException::TM_INPUT, "TM_INPUT", "Illegal input format."},
};

}  // namespace

std::string TimeException::toString() const { return formatFromTable("Time", kCodes); }

int TimeException::category() const { return CATEGORY; }

}  // namespace Vexaro
