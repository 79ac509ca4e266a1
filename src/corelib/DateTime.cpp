/*
 * Pairs a millisecond count with a time zone and leaves the conversion to and from calendar fields
 * to DateTimeDetails.
 */
#include "corelib/DateTime.h"

#include "corelib/DateTimeDetails.h"
#include "platform/Clock.h"

namespace VexaroCorelib {

DateTime::DateTime() { zone_.loadProcessZone(); }

DateTime::DateTime(std::int64_t count, const TimeZone& zone) : count_(count) {
    // An invalid zone leaves zone_ as default-constructed; the process zone is not loaded.
    if (zone.isValid()) zone_.assign(zone);
}

DateTime::DateTime(const DateTimeDetails& details) : count_(details.toMilliseconds()) {
    zone_.assign(details.zone);
}

DateTime::~DateTime() = default;

DateTimeDetails DateTime::details() const { return DateTimeDetails(*this); }

std::int64_t DateTime::now() { return Vexaro::Platform::currentClock().wallMillis() + unixEpoch; }

}  // namespace VexaroCorelib
