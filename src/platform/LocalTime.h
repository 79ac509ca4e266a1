#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Vexaro::Platform {

// The operating system's local-time conversion (the zone of TZ, else the
// system's). Thread-safe; never the runtime's shared static buffer.

// Reads the zone set-up once more (TZ or the system zone file).
void loadLocalZone();

// Broken-down local time of instant t (seconds since 1970, UTC). False when the
// runtime cannot convert it.
bool localFields(std::int64_t t, std::tm& out);

// Local time minus UTC, in seconds, at instant t (0 when it cannot be converted).
std::int32_t localOffsetAt(std::int64_t t);

// The instant of local wall-clock fields (tm layout: years since 1900, months
// 0-11), the zone deciding on summer time by itself; -1 when it cannot.
std::int64_t instantOfLocal(const std::tm& fields);

// The runtime's name of the zone's standard time ("CET", "UTC"; "" when it
// has none), read after the zone set-up is loaded again.
std::string standardZoneName();

}  // namespace Vexaro::Platform
