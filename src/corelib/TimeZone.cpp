/*
 * Holds a time zone as a standard offset, a summer-time shift and two yearly change rules, and
 * tells from them whether an instant falls in summer time. A zone comes from a text, from
 * VEXARO_TZ or from probing the platform's local time. The process-wide zone lives in
 * processState_: the first constructor to run reads the environment, and without a value there
 * loadProcessZone probes the system and reuses the result for an hour. Offsets and instants are in
 * milliseconds, while the probing functions count in seconds.
 */
#include "corelib/TimeZone.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "common/SystemInfo.h"
#include "corelib/Calendar.h"
#include "corelib/DateTime.h"
#include "corelib/DateTimeDetails.h"
#include "corelib/GlobMatch.h"
#include "corelib/TextUtils.h"
#include "corelib/TickTimer.h"
#include "platform/Clock.h"
#include "platform/LocalTime.h"

namespace VexaroCorelib {

namespace {

constexpr std::int64_t msPerHour = 3600000;
constexpr std::int64_t msPerDay = 86400000;
constexpr std::int64_t secondsPerDay = 86400;
constexpr std::int64_t unixEpochDayNumber = 25568;
constexpr std::int64_t probeLifetimeMs = 3600000;

// Rounds towards negative infinity, where C++ division truncates: second -1 belongs to day -1, not
// to day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if (a % b != 0 && (a < 0) != (b < 0)) --q;
    return q;
}

bool isFullForm(const std::string& text) {
    // Each of the two offsets with or without its colon.
    static const char* const forms[] = {
        "???:?? (???:?? *M*W*D*H-*M*W*D*H)",
        "????? (???:?? *M*W*D*H-*M*W*D*H)",
        "???:?? (????? *M*W*D*H-*M*W*D*H)",
        "????? (????? *M*W*D*H-*M*W*D*H)",
    };
    for (const char* form : forms) {
        if (globMatch(text, form)) return true;
    }
    return false;
}

// The rule that names wall-clock time w (seconds, read as UTC fields): the
// n-th weekday of its month, days 22 to 28 taken as the last one.
DstRule ruleAt(std::int64_t wall) {
    const std::int64_t days = floorDiv(wall, secondsPerDay);
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
    dateOfDayNumber(WideInt{days + unixEpochDayNumber}, year, month, day);
    // Day 8 gives week 2 and day 25 gives 4, which is stored as 5. transitionTime cuts 5 down to
    // the number of such weekdays in the month, so it lands on the last one in each year.
    std::int64_t week = (day - 1) / 7 + 1;
    if (week == 4) week = 5;
    DstRule rule;
    rule.month = static_cast<std::int8_t>(month);
    rule.week = static_cast<std::int8_t>(week);
    rule.weekday = static_cast<std::int8_t>(weekdayOf(days + unixEpochDayNumber));
    rule.hour = static_cast<std::int8_t>((wall - days * secondsPerDay) / 3600);
    return rule;
}

}  // namespace

// One instance serves the whole process. environmentRead stays outside the mutex because it is
// tested by constructors that run while the environment text is being parsed.
struct TimeZone::ProcessState {
    // Guards the fields below; never held while a zone is built or parsed.
    std::mutex lock;
    // Either the zone given by VEXARO_TZ or the result of the latest probe; fromEnvironment tells
    // which.
    Record zone;
    bool probed = false;
    std::uint64_t probeTicks = 0;
    bool fromEnvironment = false;
    // Set before VEXARO_TZ is parsed: parsing builds zones, which must not read it again.
    std::atomic<bool> environmentRead{false};
};

// constinit guarantees constant initialisation, so zones built by static initialisers in other
// translation units find this state ready.
constinit TimeZone::ProcessState TimeZone::processState_;

TimeZone::TimeZone() {
    // The first zone of the process (processZone, at start-up) keeps what VEXARO_TZ gave.
    if (readEnvironment()) {
        const std::lock_guard guard(processState_.lock);
        r_ = processState_.zone;
    }
}

// Reads the environment too, so that this happens whichever constructor runs first; the copied
// record is not affected.
TimeZone::TimeZone(const TimeZone& other) : r_(other.r_) { readEnvironmentZone(); }

TimeZone::TimeZone(const std::string& text) {
    readEnvironmentZone();
    DateTime reference;
    reference.setValue(DateTime::now());
    parse(text, reference);
}

TimeZone& TimeZone::operator=(const TimeZone& other) {
    assign(other);
    return *this;
}

TimeZone::~TimeZone() = default;

void TimeZone::clear() { r_ = Record(); }

void TimeZone::assign(const TimeZone& other) { r_ = other.r_; }

bool TimeZone::isValid() const {
    if (r_.offset < -12 * msPerHour || r_.offset > 14 * msPerHour) return false;
    if (r_.shift == 0) return true;
    if (!r_.start.inRange() || !r_.end.inRange()) return false;
    // The rules must lie 2 to 10 months apart. March and October are 7 apart and pass; January and
    // December are 11 apart, which makes them neighbours across the year's end, and are refused.
    const int distance =
        r_.start.month > r_.end.month ? r_.start.month - r_.end.month : r_.end.month - r_.start.month;
    return distance >= 2 && distance <= 10;
}

std::int64_t TimeZone::transitionTime(const DstRule& rule, std::int64_t year) const {
    const std::int64_t first = dayNumber(year, rule.month, 1);
    // Adding 7 keeps the difference from going negative before the remainder. In a 31-day month
    // starting on weekday 3, a rule for weekday 0 first matches on day 5; there are (31 - 5) / 7 +
    // 1 = 4 matches, so week 5 is cut to 4 and gives day 26.
    const std::int64_t firstMatch = 1 + (rule.weekday - weekdayOf(first) + 7) % 7;
    const std::int64_t count = (daysInMonth(year, rule.month) - firstMatch) / 7 + 1;
    const std::int64_t wanted = rule.week > count ? count : rule.week;
    const WideInt day = first + firstMatch - 1 + (wanted - 1) * 7;
    // The rule's hour is wall-clock time, so subtracting the offset gives UTC. The arithmetic
    // stays in WideInt until the final cast.
    return static_cast<std::int64_t>((day * 24 + rule.hour) * msPerHour - r_.offset);
}

std::int64_t TimeZone::dstStart(std::int64_t year) const {
    // Zero stands for no summer time. dstEnd returns it under the same condition, so callers see
    // equal start and end.
    if (r_.shift == 0 || !isValid()) return 0;
    return transitionTime(r_.start, year);
}

std::int64_t TimeZone::dstEnd(std::int64_t year) const {
    if (r_.shift == 0 || !isValid()) return 0;
    // The end rule is written in summer time, so the shift comes off as well. With offset and
    // shift of one hour each, an end at hour 3 is 01:00 UTC.
    return transitionTime(r_.end, year) - r_.shift;
}

std::int64_t TimeZone::utcYear(std::int64_t count) {
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
    // Read unsigned, as the date fields of a count are.
    dateOfDayNumber(WideInt{static_cast<std::uint64_t>(count) / msPerDay}, year, month, day);
    return year;
}

bool TimeZone::isDst(DateTime instant) const {
    if (!r_.start.isSet() || !r_.end.isSet() || r_.shift == 0 || !isValid()) return false;
    const std::int64_t v = instant.value();
    const std::int64_t year = utcYear(v);
    const std::int64_t s = dstStart(year);
    const std::int64_t e = dstEnd(year);
    if (s == e) return false;
    // Where summer time spans the turn of the year, the end precedes the start within one calendar
    // year, and the two outer parts of the year count. The start instant is included, the end is
    // not.
    return s < e ? (s <= v && v < e) : (v >= s || v < e);
}

// Unlike isDst, this has separate results for instants close to a change, measured by the shift.
std::uint32_t TimeZone::dstStatus(const DateTime& instant) const {
    if (!isValid()) return statusInvalid;
    if (!r_.start.isSet() || !r_.end.isSet()) return statusStandard;
    const std::int64_t v = instant.value();
    const std::int64_t year = utcYear(v);
    const std::int64_t s = dstStart(year);
    const std::int64_t e = dstEnd(year);
    const std::int64_t h = r_.shift;
    if (s == e) return statusStandard;
    if (s < e) {
        if (v + h < s) return statusStandard;
        if (v >= s && v - h < e) return statusDst;
        if (v - h >= e) return statusStandard;
    } else {
        if (v >= s) return statusDst;
        if (v + h < e) return statusDst;
        // The end itself is standard time, as in the northern case.
        if (v - h >= e && v + h < s) return statusStandard;
    }
    // With a positive shift, what is left lies within one shift of a change, and the nearer change
    // decides; a tie goes to the end. In the northern case with a one-hour shift, an instant 30
    // minutes before the start gives statusNearStart.
    const std::int64_t toStart = v > s ? v - s : s - v;
    const std::int64_t toEnd = v > e ? v - e : e - v;
    return toStart < toEnd ? statusNearStart : statusNearEnd;
}

void TimeZone::parse(const std::string& text, const DateTime& reference) {
    clear();
    if (isFullForm(text)) {
        std::string rest = text;
        // Each cut removes what it returns, so the order of these calls follows the text. "+01:00
        // (+01:00 3M5W0D2H-10M5W0D3H)" yields offset 3600000, shift 3600000 and the rule texts
        // "3M5W0D2H" and "10M5W0D3H".
        r_.offset = parseOffset(cutAtFirst(rest, ' '));
        cutAtFirst(rest, '(');
        r_.shift = parseOffset(cutAtFirst(rest, ' '));
        r_.start = DstRule::parse(cutAtFirst(rest, '-'));
        r_.end = DstRule::parse(cutAtFirst(rest, ')'));
        // One rule without the other is useless, so both go together with the shift. The offset is
        // kept, leaving a zone without summer time.
        if (!r_.start.inRange() || !r_.end.inRange()) {
            r_.start = DstRule();
            r_.end = DstRule();
            r_.shift = 0;
        }
        r_.loaded = true;
        return;
    }
    if (globMatch(text, "+????*") || globMatch(text, "-????*")) {
        r_.offset = parseOffset(text);
        r_.loaded = true;
        return;
    }
    const std::int64_t n = toInt64(text);
    // Numbers up to a million in magnitude are minutes, larger ones milliseconds. "120" becomes
    // 7200000; with a one-hour shift taken from the reference's zone, the stored standard offset
    // is 3600000.
    const bool minutes = n >= -1000000 && n <= 1000000;
    const std::int64_t value = minutes ? n * 60000 : n;
    const TimeZone rules = reference.zone();
    r_.shift = rules.r_.shift;
    r_.start = rules.r_.start;
    r_.end = rules.r_.end;
    // The number is the offset in effect with summer time.
    r_.offset =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(r_.shift));
    r_.loaded = true;
}

// "+05:30" and "+0530" both give 19800000, and a leading minus negates it. Other shapes give 0,
// and so does a pair that does not begin with a digit.
std::int64_t TimeZone::parseOffset(const std::string& text) {
    std::uint64_t hours = 0;
    std::uint64_t minutes = 0;
    if (globMatch(text, "+??:??") || globMatch(text, "-??:??")) {
        hours = toUInt64(text.substr(1, 2));
        minutes = toUInt64(text.substr(4, 2));
    } else if (globMatch(text, "+????") || globMatch(text, "-????")) {
        hours = toUInt64(text.substr(1, 2));
        minutes = toUInt64(text.substr(3, 2));
    } else {
        return 0;
    }
    const auto value = static_cast<std::int64_t>(hours * 3600000 + minutes * 60000);
    return text[0] == '-' ? -value : value;
}

void TimeZone::readEnvironmentZone() { readEnvironment(); }

// True just for the one call that stored a zone from VEXARO_TZ. Later or nested calls return false
// at once.
bool TimeZone::readEnvironment() {
    ProcessState& s = processState_;
    if (s.environmentRead.exchange(true)) return false;
    try {
        std::string text;
        if (Vexaro::SystemInfo::getEnv("VEXARO_TZ", text) && !text.empty()) {
            // Built before the mutex is taken, because this constructor comes back into
            // readEnvironment, where the exchange above ends the recursion.
            const TimeZone zone(text);
            const std::lock_guard guard(s.lock);
            s.zone = zone.r_;
            s.fromEnvironment = true;
            return true;
        }
    } catch (const std::exception&) {
        // The process zone is read during static initialisation, where nothing
        // may escape: the system's zone stands in.
    }
    Vexaro::Platform::loadLocalZone();
    return false;
}

void TimeZone::loadProcessZone() {
    ProcessState& s = processState_;
    // Held during the probe as well, so threads arriving together wait for one result instead of
    // each scanning the year.
    const std::lock_guard guard(s.lock);
    if (!s.fromEnvironment) {
        TickTimer timer;
        const std::uint64_t ticks = timer.getTicks();
        // The order check comes before the unsigned subtraction, which would wrap if ticks were
        // smaller than probeTicks.
        const bool fresh = s.probed && s.zone.loaded && ticks >= s.probeTicks &&
                           TickTimer::toMilliseconds(ticks - s.probeTicks) <= probeLifetimeMs;
        if (!fresh) {
            s.probeTicks = ticks;
            s.probed = true;
            s.zone = probe();
        }
    }
    r_ = s.zone;
}

// Probes anew on each call, without consulting or updating the process-wide zone.
TimeZone TimeZone::probeSystemZone() {
    TimeZone zone;
    zone.r_ = probe();
    return zone;
}

TimeZone::Record TimeZone::probe() {
    Record zone;
    // The rules must come first: probeStandardOffset uses the start month to choose a time outside
    // summer time.
    probeDstRules(zone);
    probeStandardOffset(zone);
    zone.loaded = true;
    return zone;
}

// Scans the current local year hour by hour for changes of the offset, keeping the first rise and
// the first fall in whichever order they come. Unless both are found, the record keeps its
// defaults, so a single permanent change is not taken for summer time.
void TimeZone::probeDstRules(Record& zone) {
    namespace P = Vexaro::Platform;
    const std::int64_t now = P::currentClock().wallSeconds();
    std::tm current{};
    if (!P::localFields(now, current)) return;
    std::tm first{};
    first.tm_year = current.tm_year;
    first.tm_mon = 0;
    first.tm_mday = 1;
    std::tm last = first;
    last.tm_mon = 11;
    last.tm_mday = 31;
    last.tm_hour = 23;
    const std::int64_t begin = P::instantOfLocal(first);
    const std::int64_t end = P::instantOfLocal(last);
    if (begin == -1 || end == -1 || end <= begin) return;

    bool haveStart = false;
    bool haveEnd = false;
    DstRule start;
    DstRule finish;
    std::int64_t shift = 0;
    std::int32_t before = P::localOffsetAt(begin);
    for (std::int64_t t = begin + 3600; t <= end && !(haveStart && haveEnd); t += 3600) {
        const std::int32_t after = P::localOffsetAt(t);
        if (after == before) continue;
        // The second of the change, and its wall-clock time in the old offset:
        // a change at midnight is read on the new day, never as hour 24.
        std::int64_t lo = t - 3600;
        std::int64_t hi = t;
        // The offset at lo is the old one and at hi a different one; halving the hour ends with hi
        // as the first second of the new offset.
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            (P::localOffsetAt(mid) == before ? lo : hi) = mid;
        }
        // A change at 01:00 UTC from offset 3600 to 7200 is read as 02:00, hour 2. This matches
        // transitionTime, which takes start rules in standard time, and dstEnd, which takes end
        // rules in summer time.
        const DstRule rule = ruleAt(hi + before);
        if (after > before && !haveStart) {
            start = rule;
            shift = std::int64_t{after} - before;
            haveStart = true;
        } else if (after < before && !haveEnd) {
            finish = rule;
            haveEnd = true;
        }
        before = after;
    }
    if (!haveStart || !haveEnd) return;
    zone.shift = shift * 1000;
    zone.start = start;
    zone.end = finish;
}

void TimeZone::probeStandardOffset(Record& zone) {
    namespace P = Vexaro::Platform;
    const std::int64_t now = floorDiv(P::currentClock().wallSeconds(), 3600) * 3600;
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
    const std::int64_t days = floorDiv(now, secondsPerDay);
    dateOfDayNumber(WideInt{days + unixEpochDayNumber}, year, month, day);
    // The month before summer time begins is in standard time: a start in March gives February. A
    // start month of 1 or lower gives December.
    const std::int64_t probeMonth = zone.start.month <= 1 ? 12 : zone.start.month - 1;
    std::tm fields{};
    fields.tm_year = static_cast<int>(year - 1900);
    fields.tm_mon = static_cast<int>(probeMonth - 1);
    // A day the month does not have would run into the next one.
    fields.tm_mday =
        static_cast<int>(day > daysInMonth(year, probeMonth) ? daysInMonth(year, probeMonth) : day);
    fields.tm_hour = static_cast<int>((now - days * secondsPerDay) / 3600);
    const std::int64_t a = utcSeconds(fields);
    if (a == -1) return;
    std::tm local{};
    if (!P::localFields(a, local)) return;
    local.tm_isdst = 0;
    const std::int64_t b = utcSeconds(local);
    if (b == -1) return;
    // The local fields of instant a are read back as if they were UTC, so the difference is the
    // offset. If a is noon UTC and the local clock shows 13:00, b - a is 3600 and the offset
    // 3600000. The early returns leave the offset as it was.
    zone.offset = (b - a) * 1000;
}

// Computes the seconds from the calendar alone, so the local zone does not enter as it would with
// mktime. Years before 1970 give -1, which callers take as failure.
std::int64_t TimeZone::utcSeconds(const std::tm& fields) {
    const std::int64_t year = std::int64_t{fields.tm_year} + 1900;
    if (year < 1970) return -1;
    const std::int64_t days =
        dayNumber(year, std::int64_t{fields.tm_mon} + 1, fields.tm_mday) - unixEpochDayNumber;
    return fields.tm_sec + 60 * (fields.tm_min + 60 * (fields.tm_hour + 24 * days));
}

}  // namespace VexaroCorelib
