#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/DstRule.h"

namespace Vexaro {

class DateTime;

// A zone: standard offset, summer-time shift and the rules of its start and
// end. Text form "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)", or only the standard
// offset when the zone has no summer time. In a DateTime, `set` says that the
// instant carries this zone; in DateTimeFields, that the fields are wall-clock
// time of it. "Summer" is always the higher of the two offsets.
class TimeZoneInfo {
  public:
    // Results of classify.
    static constexpr int IN_SUMMER = 1;
    static constexpr int NOT_IN_SUMMER = 2;
    static constexpr int NEAR_START = 3;
    static constexpr int NEAR_END = 4;

    // The process's zone: VEXARO_TZ when it was set (read once, at the first
    // instant made), else the system's zone, worked out from a year of its
    // local-time conversion and kept for the rest of the clock hour.
    static TimeZoneInfo local();
    // The once-per-process set-up every DateTime constructor makes sure of.
    static void initialise();

    std::string toString() const;
    // Reads a zone text into the record. A rule with a field out of range
    // drops the summer time but keeps the standard offset.
    void parse(const std::string& text);

    // "+hh:mm" ("-" when negative); leftover seconds are dropped.
    static std::string offsetToString(std::int32_t seconds);
    // Signed seconds of "+hh:mm", "-hh:mm", "+hhmm" or "-hhmm"; 0 for any other text.
    static std::int32_t parseOffset(const std::string& text);

    // The UTC instants at which summer time starts and ends in a year (0 for a
    // zone of offset 0 without summer time).
    DateTime dstStart(std::int32_t year) const;
    DateTime dstEnd(std::int32_t year) const;

    // Where a provisional instant (wall-clock time less the standard offset)
    // stands against the summer-time rules: IN_SUMMER, NOT_IN_SUMMER, or near a
    // transition (NEAR_START, NEAR_END). Skipped and repeated wall times both
    // read as summer time.
    int classify(const DateTime& t) const;
    bool isDst(const DateTime& t) const;
    // Standard offset plus the shift while summer time holds.
    std::int32_t offsetAt(const DateTime& t) const;
    // offsetAt as "+hh:mm" (compact "+hhmm").
    std::string offsetString(const DateTime& t, bool compact) const;

    // The zone named by the designator of a date text: a whole zone text, an
    // offset "+hhmm"/"+hh:mm", or a signed number of minutes; the latter two
    // keep the local rules, and an offset given while the reference instant is
    // in summer time by them names the summer offset. `explicitOffset`, when
    // given, receives the offset the text names (none for a whole zone text).
    static TimeZoneInfo parseDesignator(const std::string& text, const DateTime& reference,
                                        std::optional<std::int32_t>* explicitOffset = nullptr);

    // The same computations on 64-bit instants, which may lie outside the
    // DateTime range while a wall-clock time is being converted.
    std::int64_t startInstant(std::int64_t year) const;
    std::int64_t endInstant(std::int64_t year) const;
    int classifyInstant(std::int64_t t) const;
    bool isDstInstant(std::int64_t t) const;
    std::int32_t offsetAtInstant(std::int64_t t) const;

    bool operator==(const TimeZoneInfo&) const = default;

    bool set = false;
    std::int32_t stdOffset = 0;
    std::int32_t dstShift = 0;
    DstRule start;
    DstRule end;
};

}  // namespace Vexaro
