/*
 * Shifts UTC fields to wall-clock time by adding the zone's offset to the instant's count and
 * splitting the sum as if it were UTC.
 */
#include "common/DateTimeFields.h"

#include "common/DateTime.h"

namespace Vexaro {

void DateTimeFields::localise() {
    if (zone.set) return;
    DateTime u(static_cast<std::time_t>(0));
    u.set(year, month, day, hour, minute, second, TimeZoneInfo(), false);
    const DateTime shifted(
        static_cast<std::time_t>(static_cast<std::int64_t>(u.getSeconds()) + zone.offsetAt(u)));
    shifted.utcDate(*this);
    shifted.utcTime(*this);
    zone.set = true;
}

}  // namespace Vexaro
