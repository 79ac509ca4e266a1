#pragma once

#include <cstdint>
#include <string>

#include "common/DateTime.h"

namespace Vexaro {

// One suppressed message of the log engine's archive.
struct ArchivedMessage {
    // The record's id text, ":" and its encoded parameters as received.
    std::string key;
    // Repeats are suppressed while the clock is before this instant.
    DateTime expiry{std::time_t{0}};
    // Repeats suppressed since the entry was made.
    std::int32_t count = 0;
};

}  // namespace Vexaro
