#include "platform/LocalTime.h"

#include <time.h>

namespace Vexaro::Platform {

void loadLocalZone() { ::tzset(); }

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
