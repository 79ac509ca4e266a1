/*
 * Both functions ask the kernel afresh, so a successful raise shows in the next limit read.
 */
#include "platform/ProcessLimits.h"

#include <sys/resource.h>

namespace Vexaro::Platform {

bool raiseDescriptorLimit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
    if (l.rlim_cur == l.rlim_max) return true;
    // Going up to the hard limit needs no privilege.
    l.rlim_cur = l.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

std::uint64_t descriptorLimit() {
    rlimit l{};
    // Callers cannot tell this fallback from a real limit.
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 1024;
    if (l.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<std::uint64_t>(l.rlim_cur);
}

}  // namespace Vexaro::Platform
