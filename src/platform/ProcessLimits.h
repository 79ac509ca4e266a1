#pragma once

#include <cstdint>

namespace Vexaro::Platform {

// Raises the soft limit of open descriptors to the hard one: the listener
// keeps a descriptor per waiting connection. False when it could not.
bool raiseDescriptorLimit();

// The soft limit of open descriptors now (a large number when unlimited).
std::uint64_t descriptorLimit();

}  // namespace Vexaro::Platform
