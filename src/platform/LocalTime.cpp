#include "platform/LocalTime.h"

#include <time.h>

#include <mutex>

namespace Vexaro::Platform {

namespace {

// tzset writes the runtime's zone globals.
std::mutex zoneGuard;

}  // namespace

void loadLocalZone() {
    std::lock_guard<std::mutex> hold(zoneGuard);
    ::tzset();
}

std::string standardZoneName() {
    std::lock_guard<std::mutex> hold(zoneGuard);
    ::tzset();
    return ::tzname[0] == nullptr ? std::string() : std::string(::tzname[0]);
}

bool localFields(std::int64_t t, std::tm& out) {
    const time_t tt = static_cast<time_t>(t);
    return ::localtime_r(&tt, &out) != nullptr;
}

std::int32_t localOffsetAt(std::int64_t t) {
    std::tm tm{};
    if (!localFields(t, tm)) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

std::int64_t instantOfLocal(const std::tm& fields) {
    std::tm tm = fields;
    // Never trust a summer flag: some zones define a negative summer time.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(::mktime(&tm));
}

}  // namespace Vexaro::Platform
