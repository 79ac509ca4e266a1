#include "common/TimeZoneInfo.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/DateTime.h"
#include "common/StringOps.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/LocalTime.h"

namespace Vexaro {

namespace {

constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

std::int64_t utcYear(std::int64_t t) {
    std::int64_t year = 1970;
    std::int32_t month = 1;
    std::int32_t day = 1;
    DateTime::civilFromDays(floorDiv(t, DAY), year, month, day);
    return year;
}

// The wall-clock instant (seconds read as UTC) of a rule in a year.
std::int64_t ruleWall(const DstRule& rule, std::int64_t year) {
    const std::int32_t month = rule.month < 1 ? 1 : (rule.month > 12 ? 12 : rule.month);
    const std::int32_t hour = rule.hour < 0 ? 0 : (rule.hour > 23 ? 23 : rule.hour);
    const std::int64_t first = DateTime::daysFromCivil(year, month, 1);
    const std::int32_t days = DateTime::daysInMonth(month, static_cast<std::int32_t>(year));
    std::int32_t day = 1;
    if (rule.weekday >= 0 && rule.weekday <= 6) {
        // First day of the month on the rule's weekday (Monday 0), how many
        // such days the month has, and the n-th of them (5: the last).
        const std::int32_t firstMatch =
            1 + static_cast<std::int32_t>(floorMod(rule.weekday - (first + 3), 7));
        const std::int32_t count = firstMatch > days ? 0 : (days - firstMatch) / 7 + 1;
        const std::int32_t n = rule.week < count ? rule.week : count;
        if (n > 0) day = firstMatch + (n - 1) * 7;
    }
    return (first + day - 1) * DAY + hour * HOUR;
}

// The rule that names the wall-clock time w as the n-th weekday of its month:
// "last" when no such weekday follows in the month.
DstRule ruleOf(std::int64_t w) {
    const std::int64_t days = floorDiv(w, DAY);
    std::int64_t year = 1970;
    std::int32_t month = 1;
    std::int32_t day = 1;
    DateTime::civilFromDays(days, year, month, day);
    const std::int32_t week =
        day + 7 > DateTime::daysInMonth(month, static_cast<std::int32_t>(year)) ? 5 : (day - 1) / 7 + 1;
    return DstRule(month, week, static_cast<std::int32_t>(floorMod(days + 3, 7)),
                   static_cast<std::int32_t>(floorMod(w, DAY) / HOUR));
}

// The transition instants of the last zone and UTC year this thread asked
// about: every time stamp needs them, and they change once a year.
struct YearTransitions {
    TimeZoneInfo zone;
    std::int64_t yearBegin = 1;  // empty range: nothing cached yet
    std::int64_t yearEnd = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

thread_local YearTransitions lastYear;

// The start and end instants of summer time in the UTC year of t.
void transitionsAround(const TimeZoneInfo& zone, std::int64_t t, std::int64_t& s, std::int64_t& e) {
    YearTransitions& c = lastYear;
    if (t < c.yearBegin || t >= c.yearEnd || c.zone.stdOffset != zone.stdOffset ||
        c.zone.dstShift != zone.dstShift || c.zone.start != zone.start || c.zone.end != zone.end) {
        const std::int64_t year = utcYear(t);
        c.zone = zone;
        c.yearBegin = DateTime::daysFromCivil(year, 1, 1) * DAY;
        c.yearEnd = DateTime::daysFromCivil(year + 1, 1, 1) * DAY;
        c.start = zone.startInstant(year);
        c.end = zone.endInstant(year);
    }
    s = c.start;
    e = c.end;
}

struct Change {
    std::int64_t when;  // first second of the new offset
    std::int32_t from;
    std::int32_t to;
};

// Works the local zone out of the system's conversion: every change of the UTC
// offset in the local year after now's, found hour by hour and pinned to the
// second. The first rise of the offset starts summer time, the first fall ends
// it, each rule read from the wall-clock date of its own change (in the old
// offset), so clocks that change around midnight and shifts of half an hour
// come out right.
//
// What the record cannot hold: rules that are not an n-th or last weekday of a
// month (a "Sunday on or after the 2nd" taken in a year where it is the first
// Sunday holds only in such years; a transition after 24:00 of a weekday is read
// as 00:00 of the next day); minutes of a transition's wall-clock time (the
// hour is kept); more than one pair of changes in a year (the first rise and
// the first fall are kept); falls and rises of different sizes (the rise gives
// the shift). A year with a rise or a fall alone (a zone changing its standard
// offset) gives a zone without summer time at the offset of now.
TimeZoneInfo scanLocalZone(std::int64_t now) {
    TimeZoneInfo zone;
    zone.set = true;
    const std::int64_t hourStart = floorDiv(now, HOUR) * HOUR;
    zone.stdOffset = Platform::localOffsetAt(hourStart);

    std::tm current{};
    if (!Platform::localFields(now, current)) return zone;
    std::tm first{};
    first.tm_year = current.tm_year + 1;
    first.tm_mday = 1;
    std::tm after = first;
    after.tm_year += 1;
    const std::int64_t begin = Platform::instantOfLocal(first);
    const std::int64_t end = Platform::instantOfLocal(after);
    if (begin == -1 || end == -1 || end <= begin) return zone;

    std::vector<Change> changes;
    std::int32_t prev = Platform::localOffsetAt(begin);
    for (std::int64_t t = begin + HOUR; t <= end; t += HOUR) {
        const std::int32_t cur = Platform::localOffsetAt(t);
        if (cur == prev) continue;
        std::int64_t lo = t - HOUR;
        std::int64_t hi = t;
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            (Platform::localOffsetAt(mid) == prev ? lo : hi) = mid;
        }
        changes.push_back({hi, prev, cur});
        prev = cur;
    }

    const Change* rise = nullptr;
    const Change* fall = nullptr;
    for (const Change& c : changes) {
        if (c.to > c.from && !rise) rise = &c;
        if (c.to < c.from && !fall) fall = &c;
    }
    if (!rise || !fall) return zone;
    zone.stdOffset = rise->from;
    zone.dstShift = rise->to - rise->from;
    zone.start = ruleOf(rise->when + rise->from);
    zone.end = ruleOf(fall->when + fall->from);
    return zone;
}

struct ZoneState {
    std::optional<TimeZoneInfo> fromEnvironment;  // VEXARO_TZ, set once
    std::mutex lock;                              // guards the cache below
    TimeZoneInfo cache;
    std::int64_t stamp = 0;  // start of the clock hour the cache was made in
    bool valid = false;
    std::atomic<std::uint64_t> generation{0};  // counts publications of the cache
    std::mutex scan;                           // one year scan at a time
};

// Each thread's copy of the cache, taken under the lock: stamps of log lines
// need no lock while the hour lasts and nothing new was published.
struct ThreadZone {
    TimeZoneInfo zone;
    std::int64_t stamp = 0;
    std::uint64_t generation = 0;
    bool valid = false;
};

thread_local ThreadZone threadZone;

ZoneState& state() {
    static ZoneState s;
    return s;
}

}  // namespace

void TimeZoneInfo::initialise() {
    static const bool done = [] {
        const std::optional<std::string> text = Platform::getEnv("VEXARO_TZ");
        if (text && !text->empty()) {
            TimeZoneInfo zone;
            zone.parse(*text);
            state().fromEnvironment = zone;
        } else {
            Platform::loadLocalZone();
        }
        return true;
    }();
    (void)done;
}

TimeZoneInfo TimeZoneInfo::local() {
    initialise();
    ZoneState& s = state();
    if (s.fromEnvironment) return *s.fromEnvironment;
    // The cache is kept per clock hour: the cheap clock is exact enough.
    const std::int64_t now = floorDiv(Platform::currentClock().coarseWallMillis(), 1000);
    const auto freshAt = [now](std::int64_t stamp) { return stamp <= now && now - stamp < HOUR; };
    ThreadZone& mine = threadZone;
    if (mine.valid && freshAt(mine.stamp) &&
        mine.generation == s.generation.load(std::memory_order_acquire)) {
        return mine.zone;
    }
    const auto take = [&] {
        mine.zone = s.cache;
        mine.stamp = s.stamp;
        mine.generation = s.generation.load(std::memory_order_relaxed);
        mine.valid = true;
        return mine.zone;
    };
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.valid && freshAt(s.stamp)) return take();
    }
    std::lock_guard<std::mutex> scanning(s.scan);
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.valid && freshAt(s.stamp)) return take();
    }
    // Built aside and published whole: readers never see half a record.
    const TimeZoneInfo zone = scanLocalZone(now);
    std::lock_guard<std::mutex> g(s.lock);
    s.cache = zone;
    s.stamp = floorDiv(now, HOUR) * HOUR;
    s.valid = true;
    s.generation.fetch_add(1, std::memory_order_release);
    return take();
}

std::string TimeZoneInfo::toString() const {
    std::string text = offsetToString(stdOffset);
    if (dstShift != 0) {
        text += " (" + offsetToString(dstShift) + " " + start.toString() + "-" + end.toString() + ")";
    }
    return text;
}

void TimeZoneInfo::parse(const std::string& text) {
    std::string rest = text;
    stdOffset = parseOffset(StringOps::cutToken(rest, ' '));
    StringOps::cutToken(rest, '(');
    dstShift = parseOffset(StringOps::cutToken(rest, ' '));
    start = DstRule::parse(StringOps::cutToken(rest, '-'));
    end = DstRule::parse(StringOps::cutToken(rest, ')'));
    if (!start.valid() || !end.valid()) {
        start = DstRule();
        end = DstRule();
        dstShift = 0;
    }
    set = true;
}

std::string TimeZoneInfo::offsetToString(std::int32_t seconds) {
    const std::int64_t magnitude = seconds < 0 ? -static_cast<std::int64_t>(seconds) : seconds;
    std::string hours = std::to_string(magnitude / 3600);
    std::string minutes = std::to_string(magnitude % 3600 / 60);
    StringOps::padLeft(hours, 2, '0');
    StringOps::padLeft(minutes, 2, '0');
    return (seconds < 0 ? "-" : "+") + hours + ":" + minutes;
}

std::int32_t TimeZoneInfo::parseOffset(const std::string& text) {
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    if (StringOps::wildcardMatch("+??:??", text) || StringOps::wildcardMatch("-??:??", text)) {
        hours = DateTime::leadingNumber(text.substr(1, 2));
        minutes = DateTime::leadingNumber(text.substr(4, 2));
    } else if (StringOps::wildcardMatch("+????", text) || StringOps::wildcardMatch("-????", text)) {
        hours = DateTime::leadingNumber(text.substr(1, 2));
        minutes = DateTime::leadingNumber(text.substr(3, 2));
    } else {
        return 0;
    }
    const std::int64_t value = hours * 3600 + minutes * 60;
    return static_cast<std::int32_t>(text[0] == '-' ? -value : value);
}

std::int64_t TimeZoneInfo::startInstant(std::int64_t year) const {
    if (stdOffset == 0 && dstShift == 0) return 0;
    return ruleWall(start, year) - stdOffset;
}

std::int64_t TimeZoneInfo::endInstant(std::int64_t year) const {
    if (stdOffset == 0 && dstShift == 0) return 0;
    // The end hour is summer time.
    return ruleWall(end, year) - stdOffset - dstShift;
}

DateTime TimeZoneInfo::dstStart(std::int32_t year) const {
    DateTime t(static_cast<std::time_t>(DateTime::clampInstant(startInstant(year))));
    if (stdOffset != 0 || dstShift != 0) t.zone = *this;
    return t;
}

DateTime TimeZoneInfo::dstEnd(std::int32_t year) const {
    DateTime t(static_cast<std::time_t>(DateTime::clampInstant(endInstant(year))));
    if (stdOffset != 0 || dstShift != 0) t.zone = *this;
    return t;
}

int TimeZoneInfo::classifyInstant(std::int64_t t) const {
    if (start.month == 0 || end.month == 0) return NOT_IN_SUMMER;
    std::int64_t s = 0;
    std::int64_t e = 0;
    transitionsAround(*this, t, s, e);
    const std::int64_t h = dstShift;
    if (s == e) return NOT_IN_SUMMER;
    if (s < e) {
        if (t + h < s) return NOT_IN_SUMMER;
        if (t >= s && t - h < e) return IN_SUMMER;
        if (t - h >= e) return NOT_IN_SUMMER;
    } else {
        // Summer time across the turn of the year. A wall time exactly at the
        // end of summer time is after it, as in the branch above.
        if (t >= s) return IN_SUMMER;
        if (t + h < e) return IN_SUMMER;
        if (t - h >= e && t + h < s) return NOT_IN_SUMMER;
    }
    const std::int64_t toStart = t > s ? t - s : s - t;
    const std::int64_t toEnd = t > e ? t - e : e - t;
    return toStart < toEnd ? NEAR_START : NEAR_END;
}

int TimeZoneInfo::classify(const DateTime& t) const { return classifyInstant(t.getSeconds()); }

bool TimeZoneInfo::isDstInstant(std::int64_t t) const {
    if (start.month == 0 || end.month == 0 || dstShift == 0) return false;
    std::int64_t s = 0;
    std::int64_t e = 0;
    transitionsAround(*this, t, s, e);
    if (s == e) return false;
    return s < e ? (s <= t && t < e) : (t >= s || t < e);
}

bool TimeZoneInfo::isDst(const DateTime& t) const { return isDstInstant(t.getSeconds()); }

std::int32_t TimeZoneInfo::offsetAtInstant(std::int64_t t) const {
    if (stdOffset == 0 && dstShift == 0) return 0;
    return TimeBase::saturate(std::int64_t{stdOffset} + (isDstInstant(t) ? dstShift : 0));
}

std::int32_t TimeZoneInfo::offsetAt(const DateTime& t) const { return offsetAtInstant(t.getSeconds()); }

std::string TimeZoneInfo::offsetString(const DateTime& t, bool compact) const {
    std::string text = offsetToString(offsetAt(t));
    if (compact) text.erase(text.size() - 3, 1);
    return text;
}

TimeZoneInfo TimeZoneInfo::parseDesignator(const std::string& text, const DateTime& reference,
                                           std::optional<std::int32_t>* explicitOffset) {
    if (explicitOffset) explicitOffset->reset();
    if (StringOps::wildcardMatch("???:?? (???:?? *M*W*D*H-*M*W*D*H)", text)) {
        TimeZoneInfo zone;
        zone.parse(text);
        return zone;
    }
    TimeZoneInfo zone = local();
    std::int32_t offset = 0;
    if (StringOps::wildcardMatch("+????*", text) || StringOps::wildcardMatch("-????*", text)) {
        offset = parseOffset(text);
    } else {
        offset = TimeBase::saturate(std::int64_t{DateTime::leadingNumber(text)} * 60);
    }
    if (explicitOffset) *explicitOffset = offset;
    zone.stdOffset = offset;
    if (zone.isDst(reference)) zone.stdOffset = TimeBase::saturate(std::int64_t{offset} - zone.dstShift);
    zone.set = true;
    return zone;
}

}  // namespace Vexaro
