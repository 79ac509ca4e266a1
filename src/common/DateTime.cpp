/*
 * Converts between UTC seconds, calendar fields and text, taking time zones into account. Parsed
 * text becomes fields, which are clamped and turned into seconds before a zone's offset is
 * removed. Formatting runs the other way: the offset is added, the day is split into a date and
 * the digits are written into a stack buffer. The split of the last day is cached per thread and
 * shared by the formatting and field methods. The constructors defined here initialise the zone
 * data before doing anything else.
 */
#include "common/DateTime.h"

#include <charconv>
#include <limits>
#include <optional>

#include "common/StringOps.h"
#include "platform/Clock.h"
#include "platform/Sleep.h"

namespace Vexaro {

namespace {

constexpr std::int64_t DAY = 86400;
constexpr std::int64_t WEEK = 7 * DAY;

// Rounds toward minus infinity, where plain division rounds toward zero. Second -1 belongs to day
// -1: -1 / 86400 is 0 with a remainder, the signs differ, so q drops to -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// For a positive b the result lies in 0 to b - 1, also for negative a: -1 modulo 86400 is 86399.
std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

// The UTC day of the last instant this thread split: the date work is done
// once a day, the time of day is plain arithmetic. Per thread, so no thread
// ever sees a mixture of two entries.
struct DaySplit {
    // Not a multiple of 86400, so it matches no real day and the first call on a thread fills the
    // entry.
    std::int64_t start = std::numeric_limits<std::int64_t>::min();
    std::int64_t year = 1970;
    std::int32_t month = 1;
    std::int32_t day = 1;
    std::int32_t weekday = 3;  // Monday 0
    std::int32_t yearDay = 0;
};

thread_local DaySplit lastDay;

// The reference points to this thread's single entry. Another call for a different day overwrites
// it, so callers must finish with it or copy it first.
const DaySplit& splitDay(std::int64_t t) {
    const std::int64_t days = floorDiv(t, DAY);
    const std::int64_t start = days * DAY;
    if (lastDay.start != start) {
        DaySplit d;
        DateTime::civilFromDays(days, d.year, d.month, d.day);
        // Day 0, 1970-01-01, was a Thursday, which is 3 when Monday is 0. The floored modulo keeps
        // days before 1970 in the range 0 to 6.
        d.weekday = static_cast<std::int32_t>(floorMod(days + 3, 7));
        d.yearDay = static_cast<std::int32_t>(days - DateTime::daysFromCivil(d.year, 1, 1));
        d.start = start;
        lastDay = d;
    }
    return lastDay;
}

// Digits of a non-negative value, at least two.
char* putTwo(char* p, std::int32_t v) {
    if (v >= 0 && v < 100) {
        *p++ = static_cast<char>('0' + v / 10);
        *p++ = static_cast<char>('0' + v % 10);
        return p;
    }
    // Values of 100 and more keep all their digits instead of being cut to two.
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    const std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    if (n < 2) *p++ = '0';
    for (std::size_t i = 0; i < n; ++i) *p++ = buf[i];
    return p;
}

// Needs 24 free bytes at p. The longest 64-bit value takes 20 characters with its sign, so the
// conversion cannot run out of room.
char* putNumber(char* p, std::int64_t v) { return std::to_chars(p, p + 24, v).ptr; }

// Date "YYYY-MM-DD" or "YYYYMMDD" plus "T" and time: at most 48 bytes for any
// 32-bit fields.
char* putStamp(char* p, std::int64_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
               std::int32_t minute, std::int32_t second, bool compact) {
    p = putNumber(p, year);
    if (!compact) *p++ = '-';
    p = putTwo(p, month);
    if (!compact) *p++ = '-';
    p = putTwo(p, day);
    *p++ = 'T';
    p = putTwo(p, hour);
    if (!compact) *p++ = ':';
    p = putTwo(p, minute);
    if (!compact) *p++ = ':';
    p = putTwo(p, second);
    return p;
}

// "+hh:mm" / "+hhmm", as TimeZoneInfo::offsetString writes it.
char* putOffset(char* p, std::int32_t offset, bool compact) {
    // Widened before negating, because the lowest 32-bit value has no positive counterpart. An
    // offset of -19800 gives "-05:30"; seconds beyond whole minutes are dropped.
    const std::int64_t magnitude = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
    *p++ = offset < 0 ? '-' : '+';
    p = putTwo(p, static_cast<std::int32_t>(magnitude / 3600));
    if (!compact) *p++ = ':';
    return putTwo(p, static_cast<std::int32_t>(magnitude % 3600 / 60));
}

bool allDigits(const std::string& text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Three numbers from "a<sep>b<sep>c" or from fixed-width digits.
void readTriple(const std::string& text, char sep, std::size_t firstWidth, std::int32_t& a, std::int32_t& b,
                std::int32_t& c) {
    // Fields the text does not reach keep the caller's values. With a first width of 4, "20240315"
    // gives 2024, 3 and 15, while "2024" sets only the first. Text with neither the separator nor
    // pure digits changes nothing, and digits after the third field are ignored.
    if (text.empty()) return;
    if (text.find(sep) != std::string::npos) {
        std::string rest = text;
        a = DateTime::leadingNumber(StringOps::cutToken(rest, sep));
        if (rest.empty()) return;
        b = DateTime::leadingNumber(StringOps::cutToken(rest, sep));
        if (rest.empty()) return;
        c = DateTime::leadingNumber(rest);
        return;
    }
    if (!allDigits(text)) return;
    a = DateTime::leadingNumber(text.substr(0, firstWidth));
    if (text.size() <= firstWidth) return;
    b = DateTime::leadingNumber(text.substr(firstWidth, 2));
    if (text.size() <= firstWidth + 2) return;
    c = DateTime::leadingNumber(text.substr(firstWidth + 2, 2));
}

// Clamps fields as DateTime::set describes and gives their UTC seconds; false
// when the clamped fields still lie beyond the maximum instant.
bool utcOfFields(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                 std::int32_t minute, std::int32_t second, std::int64_t& out) {
    // The maximum instant's fields: 2038-01-19 03:14:07.
    bool lowered = false;
    if (year < 1970) year = 1970;
    // The flag stays set only while each field in turn had to be lowered. 2040-05-25 10:20:30 is
    // lowered all the way to the maximum instant. For 2040-01-25 the month needs no lowering, so
    // the flag drops, the day stays 25 and the function returns false.
    if (year > 2038) {
        year = 2038;
        lowered = true;
    }
    month = month < 1 ? 1 : (month > 12 ? 12 : month);
    if (lowered && month > 1) {
        month = 1;
    } else {
        lowered = false;
    }
    // Must follow the clamping of year and month, as the limit depends on both: 2023-02-31 becomes
    // 2023-02-28.
    const std::int32_t days = DateTime::daysInMonth(month, year);
    day = day < 1 ? 1 : (day > days ? days : day);
    if (lowered && day > 19) {
        day = 19;
    } else {
        lowered = false;
    }
    hour = hour < 0 ? 0 : (hour > 23 ? 23 : hour);
    if (lowered && hour > 3) {
        hour = 3;
    } else {
        lowered = false;
    }
    minute = minute < 0 ? 0 : (minute > 59 ? 59 : minute);
    if (lowered && minute > 14) {
        minute = 14;
    } else {
        lowered = false;
    }
    second = second < 0 ? 0 : (second > 59 ? 59 : second);
    if (lowered && second > 7) second = 7;

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // The clamped year gives a tm_year between 70 and 138, the range tmToSeconds() accepts.
    out = DateTime::tmToSeconds(tm);
    return out >= 0 && out <= DateTime::MAX_SECONDS;
}

// The parser proper; `offset` receives the offset a designator named, if any.
void readFields(const std::string& text, DateTimeFields& fields, std::optional<std::int32_t>& offset) {
    offset.reset();
    // A 'T' takes precedence over a space. A separator that is missing or stands first makes the
    // whole text a date.
    std::size_t p = text.find('T');
    if (p == std::string::npos) p = text.find(' ');
    if (p == 0 || p == std::string::npos) p = text.size();
    DateTime::parseDate(text.substr(0, p), fields);
    // A date alone means midnight in the local zone.
    if (p >= text.size()) {
        fields.zone = TimeZoneInfo::local();
        fields.hour = fields.minute = fields.second = 0;
        return;
    }
    // Searching from the separator keeps the hyphens of the date from being taken for an offset's
    // sign. In "2024-03-15T10:00:00+02:00" p is 10 and z is 19.
    std::size_t z = text.find_first_of("+-Z", p);
    if (z == std::string::npos) z = text.size();
    DateTime::parseTime(text.substr(p + 1, z - p - 1), fields);
    if (z >= text.size()) {
        fields.zone = TimeZoneInfo::local();
    } else if (text[z] == 'Z') {
        fields.zone = TimeZoneInfo();
    } else {
        // Gives the designator parser the written fields as an instant, with no summer shift
        // applied.
        DateTime reference(static_cast<std::time_t>(0));
        reference.set(fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second,
                      TimeZoneInfo(), false);
        fields.zone = TimeZoneInfo::parseDesignator(text.substr(z), reference, &offset);
    }
}

}  // namespace

DateTime::DateTime() {
    TimeZoneInfo::initialise();
    setNow();
}

DateTime::DateTime(std::time_t t) {
    TimeZoneInfo::initialise();
    setCount(static_cast<std::int64_t>(t));
}

DateTime::DateTime(const DateTimeFields& f) {
    TimeZoneInfo::initialise();
    set(f.year, f.month, f.day, f.hour, f.minute, f.second, f.zone, true);
}

DateTime::DateTime(const std::string& text) {
    TimeZoneInfo::initialise();
    parse(text);
}

// Limits the value while it is still 64 bits wide; narrowing first could turn a far future instant
// into an unrelated one.
std::int32_t DateTime::clampInstant(std::int64_t t) {
    return static_cast<std::int32_t>(t < 0 ? 0 : (t > MAX_SECONDS ? MAX_SECONDS : t));
}

void DateTime::setNow() {
    std::int64_t now = Platform::currentClock().wallSeconds();
    if (now == MAX_SECONDS) now = Platform::currentClock().wallSeconds();
    setCount(now);
}

DateTime& DateTime::operator+=(const TimeSpan& span) {
    // The sum is formed in 64 bits, so a large span cannot overflow it before the count is stored.
    setCount(static_cast<std::int64_t>(seconds) + span.getSeconds());
    return *this;
}

DateTime operator+(const DateTime& t, const TimeSpan& span) {
    DateTime r(t);
    r += span;
    return r;
}

DateTime operator-(const DateTime& t, const TimeSpan& span) {
    DateTime r(t);
    // Negating the lowest 32-bit count would overflow, so it is widened, negated and then
    // saturated.
    r += TimeSpan(TimeBase::saturate(-static_cast<std::int64_t>(span.getSeconds())));
    return r;
}

TimeSpan operator-(const DateTime& a, const DateTime& b) {
    return TimeSpan(TimeBase::saturate(static_cast<std::int64_t>(a.getSeconds()) - b.getSeconds()));
}

// An object without a zone of its own follows the local zone at the time of the call.
TimeZoneInfo DateTime::timeZone() const { return zone.set ? zone : TimeZoneInfo::local(); }

DateTimeFields DateTime::fields() const {
    DateTimeFields f;
    utcDate(f);
    utcTime(f);
    f.zone = timeZone();
    // The fields are in UTC. With the flag cleared, set() subtracts no offset, so building a
    // DateTime from these fields returns to the same instant.
    f.zone.set = false;
    return f;
}

std::string DateTime::toString(bool compact, bool withOffset) const {
    // fields() and localise() in one pass: the same offset, looked up once.
    const TimeZoneInfo tz = timeZone();
    const std::int32_t offset = tz.offsetAtInstant(seconds);
    // Clamping keeps the printed date from falling before 1970: instant 1000 at an offset of -3600
    // prints as 1970-01-01T00:00:00.
    const std::int64_t wall = clampInstant(static_cast<std::int64_t>(seconds) + offset);
    const DaySplit& d = splitDay(wall);
    const std::int32_t inDay = static_cast<std::int32_t>(wall - d.start);
    char buf[80];
    // For example, 45296 seconds into the day are 12 hours, 34 minutes and 56 seconds.
    char* p = putStamp(buf, d.year, d.month, d.day, inDay / 3600, inDay % 3600 / 60, inDay % 60, compact);
    if (withOffset) p = putOffset(p, offset, compact);
    return std::string(buf, p);
}

std::string DateTime::toUtcString(bool compact, bool withOffset) const {
    const DaySplit& d = splitDay(seconds);
    const std::int32_t inDay = static_cast<std::int32_t>(seconds - d.start);
    char buf[64];
    char* p = putStamp(buf, d.year, d.month, d.day, inDay / 3600, inDay % 3600 / 60, inDay % 60, compact);
    *p++ = 'Z';
    std::string text(buf, p);
    // Uses the object's own zone as it stands, without the fallback to the local zone that
    // toString() makes.
    if (withOffset) text += zone.offsetString(*this, compact);
    return text;
}

std::string DateTime::formatDate(const DateTimeFields& date, bool compact) {
    char buf[48];
    char* p = putNumber(buf, date.year);
    if (!compact) *p++ = '-';
    p = putTwo(p, date.month);
    if (!compact) *p++ = '-';
    p = putTwo(p, date.day);
    return std::string(buf, p);
}

std::string DateTime::formatTime(const DateTimeFields& time, bool compact) {
    char buf[48];
    char* p = putTwo(buf, time.hour);
    if (!compact) *p++ = ':';
    p = putTwo(p, time.minute);
    if (!compact) *p++ = ':';
    p = putTwo(p, time.second);
    return std::string(buf, p);
}

void DateTime::parseDate(const std::string& text, DateTimeFields& date) {
    readTriple(text, '-', 4, date.year, date.month, date.day);
}

// "0930" sets hour 9 and minute 30 and leaves the second unchanged.
void DateTime::parseTime(const std::string& text, DateTimeFields& time) {
    readTriple(text, ':', 2, time.hour, time.minute, time.second);
}

void DateTime::parseFields(const std::string& text, DateTimeFields& fields) {
    std::optional<std::int32_t> offset;
    readFields(text, fields, offset);
}

void DateTime::parse(const std::string& text) {
    // Set first, so empty text and fields beyond the maximum instant both leave the epoch.
    seconds = 0;
    if (text.empty()) return;
    DateTimeFields f;
    f.zone = TimeZoneInfo();
    std::optional<std::int32_t> offset;
    readFields(text, f, offset);
    if (!offset) {
        set(f.year, f.month, f.day, f.hour, f.minute, f.second, f.zone, true);
        return;
    }
    // An explicit offset names one instant: reading the fields against the
    // local rules instead would put times near a clock change an hour off.
    std::int64_t utc = 0;
    if (!utcOfFields(f.year, f.month, f.day, f.hour, f.minute, f.second, utc)) return;
    // 10:00 at +02:00 is first counted as if it were UTC; taking off 7200 seconds gives the true
    // instant, 08:00 UTC.
    setCount(utc - *offset);
    zone = f.zone;
}

std::tm DateTime::utcTm(std::time_t t) {
    // Far beyond any calendar in use; keeps the year inside an int.
    constexpr std::int64_t limit = std::int64_t{1} << 46;
    std::int64_t v = static_cast<std::int64_t>(t);
    v = v < -limit ? -limit : (v > limit ? limit : v);
    const DaySplit& d = splitDay(v);
    const std::int64_t inDay = v - d.start;
    std::tm tm{};
    tm.tm_year = static_cast<int>(d.year - 1900);
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = static_cast<int>(inDay / 3600);
    tm.tm_min = static_cast<int>(inDay % 3600 / 60);
    tm.tm_sec = static_cast<int>(inDay % 60);
    // Shifts from Monday as 0 to the Sunday as 0 of std::tm: Thursday goes from 3 to 4, Sunday
    // from 6 to 0.
    tm.tm_wday = (d.weekday + 1) % 7;
    tm.tm_yday = d.yearDay;
    tm.tm_isdst = 0;
    tm.tm_gmtoff = 0;
    tm.tm_zone = "GMT";
    return tm;
}

void DateTime::utcDate(DateTimeFields& date) const {
    const DaySplit& d = splitDay(seconds);
    date.year = static_cast<std::int32_t>(d.year);
    date.month = d.month;
    date.day = d.day;
    date.weekday = d.weekday;
}

void DateTime::utcTime(DateTimeFields& time) const {
    const std::int32_t inDay = static_cast<std::int32_t>(seconds - splitDay(seconds).start);
    time.hour = inDay / 3600;
    time.minute = inDay % 3600 / 60;
    time.second = inDay % 60;
}

// Returns -1 for years outside 1970 to 2038. The other fields are not range-checked, so
// out-of-range days or hours simply carry over in the sum.
std::int64_t DateTime::tmToSeconds(const std::tm& tm) {
    if (tm.tm_year < 70 || tm.tm_year > 138) return -1;
    // The leap-day term of the sum counts finished years only: it is 0 for 1972 and 1 for 1973. A
    // running leap year's own day comes from daysInMonth() in the loop.
    const std::int64_t year = tm.tm_year + 1900;
    // Leap years as (year - 1968) divisible by 4: right for 1901 to 2099.
    std::int64_t days = 365 * (year - 1970) + (year - 1969) / 4;
    // A negative month counts as January, and months past the twelfth add 31 days each.
    const std::int32_t months = tm.tm_mon < 0 ? 0 : tm.tm_mon;
    for (std::int32_t m = 1; m <= months && m <= 12; ++m)
        days += daysInMonth(m, static_cast<std::int32_t>(year));
    if (months > 12) days += static_cast<std::int64_t>(months - 12) * 31;
    // Days of the month start at 1, hence the -1: 1970-01-02 00:00:01 gives 86401.
    return (((days + tm.tm_mday - 1) * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
}

std::int32_t DateTime::daysInMonth(std::int32_t month, std::int32_t year) {
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            // The simple four-year rule agrees with tmToSeconds(), and the two must stay in step.
            // Widening keeps the subtraction from overflowing for any year.
            return (static_cast<std::int64_t>(year) - 1968) % 4 == 0 ? 29 : 28;
        default:
            return 31;
    }
}

void DateTime::set(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                   std::int32_t minute, std::int32_t second, const TimeZoneInfo& z, bool applyDst) {
    std::int64_t t = 0;
    // Fields beyond the maximum instant leave both the count and the zone of this object
    // unchanged.
    if (!utcOfFields(year, month, day, hour, minute, second, t)) return;
    zone = z;
    if (z.set) {
        // The standard offset comes off first, because the zone classifies an instant and not a
        // wall time. Noon at +3600 becomes 11:00 UTC and, if that falls in summer with a shift of
        // 3600, 10:00 UTC.
        t -= z.stdOffset;
        if (applyDst) {
            const int c = z.classifyInstant(t);
            if (c == TimeZoneInfo::IN_SUMMER || c == TimeZoneInfo::NEAR_END) t -= z.dstShift;
        }
    }
    setCount(t);
}

// Sleeps rather than spins. The remaining time is worked out anew after each sleep, so waking
// early leads to another sleep, and the monotonic clock keeps changes of the wall time out of it.
// Zero or negative seconds return at once.
void DateTime::busyWait(std::int32_t secs) {
    const std::int64_t deadline = Platform::currentClock().monotonicMillis() + std::int64_t{secs} * 1000;
    for (;;) {
        const std::int64_t left = deadline - Platform::currentClock().monotonicMillis();
        if (left <= 0) return;
        Platform::sleepMillis(left);
    }
}

DateTime& DateTime::roundDown(const TimeSpan& span, const TimeZoneInfo& z) {
    const std::int64_t n = span.getSeconds();
    // Also keeps a zero span from reaching the modulo below as a divisor.
    if (n <= 1) return *this;
    if (n == WEEK) {
        // Monday 00:00 of the local date, read in the zone: going back whole
        // days of 86400 s would miss an offset change inside the week.
        const std::int64_t wall =
            clampInstant(static_cast<std::int64_t>(seconds) + z.offsetAtInstant(seconds));
        // Adding 3 modulo 7 gives the weekday with Monday as 0. Day 10, Sunday 1970-01-11, has
        // weekday 6 and so goes back to day 4, Monday 1970-01-05.
        const std::int64_t monday = floorDiv(wall, DAY) - floorMod(floorDiv(wall, DAY) + 3, 7);
        std::int64_t y = 1970;
        std::int32_t m = 1;
        std::int32_t d = 1;
        civilFromDays(monday, y, m, d);
        TimeZoneInfo local = z;
        // Without the flag, set() would read the fields as UTC and ignore the zone's offset.
        local.set = true;
        DateTime r(static_cast<std::time_t>(0));
        r.set(static_cast<std::int32_t>(y), m, d, 0, 0, 0, local, true);
        // Only the count is taken over, so this object keeps its own zone.
        seconds = r.seconds;
        return *this;
    }
    const bool before = z.isDstInstant(seconds);
    const std::int64_t offset = z.offsetAtInstant(seconds);
    const std::int64_t wall = static_cast<std::int64_t>(seconds) + offset;
    // Rounds in local time, so a day starts at local midnight. With offset 3600 and a span of one
    // day, 90000 has wall time 93600, loses 7200 and the offset, and gives 82800, which is 00:00
    // local.
    std::int64_t r = wall - floorMod(wall, n) - offset;
    const bool after = z.isDstInstant(r);
    // The offset used belongs to the original instant. If rounding crossed a clock change, the
    // result is one shift off: going back from summer into standard time adds the shift, the other
    // way subtracts it.
    if (before != after) r += before ? z.dstShift : -z.dstShift;
    setCount(r);
    return *this;
}

DateTime& DateTime::roundDown(const TimeSpan& span) { return roundDown(span, TimeZoneInfo::local()); }

// Skips leading blanks, takes one optional sign and stops at the first character that is not a
// digit, so "15abc" gives 15 and text without digits gives 0.
std::int32_t DateTime::leadingNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The cap keeps any number of digits from overflowing, yet still lies outside 32 bits, so
        // saturate() yields the limit.
        if (value > std::int64_t{1} << 32) value = std::int64_t{1} << 32;
    }
    return TimeBase::saturate(negative ? -value : value);
}

std::int64_t DateTime::daysFromCivil(std::int64_t year, std::int32_t month, std::int32_t day) {
    // Months outside 1 to 12 carry into the year: month 14 of 2023 becomes February 2024.
    year += floorDiv(month - 1, 12);
    const std::int64_t m = floorMod(month - 1, 12) + 1;
    // Years are counted from March, so a leap day is the last day of its year and does not shift
    // the months before it.
    year -= m <= 2 ? 1 : 0;
    const std::int64_t era = floorDiv(year, 400);
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Each 400-year era has 146097 days, and 719468 moves day 0 to 1970-01-01. That date has era 4
    // and day 135080 within it: 584388 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil(), with the same March-based years; a change to one needs the
// matching change to the other.
void DateTime::civilFromDays(std::int64_t days, std::int64_t& year, std::int32_t& month, std::int32_t& day) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For day 0, doe is 135080, and 135080 - 92 +
    // 3 - 0 divided by 365 gives year 369 of the era.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<std::int32_t>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<std::int32_t>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the previous March-based year, so they get one year back: 369
    // + 1600 + 1 is 1970.
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace Vexaro
