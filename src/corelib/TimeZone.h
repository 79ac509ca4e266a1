#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "corelib/DstRule.h"

namespace VexaroCorelib {

class DateTime;

// A zone: standard offset (local standard time = UTC + offset, milliseconds,
// positive east), summer-time shift and the rules of its start (an hour of
// standard time) and end (an hour of summer time). Zone texts:
//   "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)"  the full form (offsets also "+0100");
//   "+hh:mm", "-hh:mm", "+hhmm", "-hhmm"  a standard offset without summer time;
//   anything else                         a number: minutes up to 1,000,000 in
//                                         magnitude, milliseconds beyond, taken
//                                         as the offset in effect with summer
//                                         time of the reference zone's rules.
//
// The process zone is VEXARO_TZ (read once, by the first zone made in the
// process) or else the system's zone, probed through the local-time
// functions and probed again when the copy is more than an hour old.
class TimeZone {
  public:
    // The results of dstStatus.
    static constexpr std::uint32_t statusInvalid = 0;
    static constexpr std::uint32_t statusDst = 1;
    static constexpr std::uint32_t statusStandard = 2;
    static constexpr std::uint32_t statusNearStart = 3;
    static constexpr std::uint32_t statusNearEnd = 4;

    // A cleared zone, not loaded; the first zone of the process (processZone)
    // reads VEXARO_TZ and holds that zone when it is set.
    TimeZone();
    TimeZone(const TimeZone& other);
    // Parsed against a reference time that carries the process zone.
    explicit TimeZone(const std::string& text);
    TimeZone& operator=(const TimeZone& other);
    virtual ~TimeZone();

    void clear();
    void assign(const TimeZone& other);

    // The standard offset from -12 h to +14 h; with a shift, both rules in
    // range and their months 2 to 10 apart.
    bool isValid() const;

    // UTC millisecond counts of the year's transitions; 0 without a shift or
    // for a zone that is not valid.
    std::int64_t dstStart(std::int64_t year) const;
    std::int64_t dstEnd(std::int64_t year) const;

    // Whether the instant lies in summer time.
    bool isDst(DateTime instant) const;
    // Where a provisional instant (a wall-clock time less the standard
    // offset) stands: statusDst, statusStandard, within one shift before a
    // transition (statusNearStart, statusNearEnd by the nearer one), or
    // statusInvalid. A wall time that the clock skips or shows twice counts
    // as summer time (statusDst or statusNearEnd).
    std::uint32_t dstStatus(const DateTime& instant) const;

    // Never fails: see the zone texts above.
    void parse(const std::string& text, const DateTime& reference);
    // Milliseconds of exactly "+hh:mm", "-hh:mm", "+hhmm" or "-hhmm"; 0 for any other text.
    static std::int64_t parseOffset(const std::string& text);

    // Makes this zone a copy of the process zone, probing the system first when due.
    void loadProcessZone();
    // Once per process: VEXARO_TZ becomes the process zone for good, or the
    // local-time functions are set up for the system's zone.
    static void readEnvironmentZone();

    // The system's zone, read from the local-time conversion of the current
    // year: its first rise of the offset starts summer time and its first fall
    // ends it, each rule read from the wall-clock time of the change itself in
    // the offset before it (a year without both has no summer time); the
    // standard offset is the one of the month before summer time starts
    // (December without rules).
    static TimeZone probeSystemZone();
    // Broken-down fields (tm layout) read as UTC: seconds since 1970; -1 before 1970.
    static std::int64_t utcSeconds(const std::tm& fields);

    bool loaded() const { return r_.loaded; }
    std::int64_t standardOffset() const { return r_.offset; }
    std::int64_t dstShift() const { return r_.shift; }
    const DstRule& startRule() const { return r_.start; }
    const DstRule& endRule() const { return r_.end; }

    bool operator==(const TimeZone& other) const { return r_ == other.r_; }

  private:
    struct Record {
        bool loaded = false;
        std::int64_t offset = 0;
        std::int64_t shift = 0;
        DstRule start;
        DstRule end;
        bool operator==(const Record&) const = default;
    };
    // The process zone and what its cache needs. It lives apart from every
    // TimeZone object, so that no constructor can wipe what the reading of
    // VEXARO_TZ (which itself builds zones) wrote into it.
    struct ProcessState;
    static ProcessState processState_;

    // readEnvironmentZone: true when this call set the process zone from VEXARO_TZ.
    static bool readEnvironment();
    static Record probe();
    static void probeDstRules(Record& zone);
    static void probeStandardOffset(Record& zone);

    // The UTC count of a rule's wall-clock time in a year, less the standard offset.
    std::int64_t transitionTime(const DstRule& rule, std::int64_t year) const;
    // The UTC year of a count: the year whose transitions apply to it.
    static std::int64_t utcYear(std::int64_t count);

    Record r_;
};

}  // namespace VexaroCorelib
