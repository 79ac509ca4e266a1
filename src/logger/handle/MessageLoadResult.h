#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace Vexaro {

// What loading the message files reports.
struct MessageLoadResult {
    // Every file could be processed.
    bool ok = false;
    // Why not: the failing file's exception code text, "OUT OF MEMORY" or "Unknown".
    std::string error;
    // File names without extension of the modules read, in the order read.
    std::list<std::string> loaded;
    // File names without extension that were not read.
    std::list<std::string> rejected;
    // For each entry of loaded, the number of message lines found.
    std::list<std::int32_t> counts;
};

}  // namespace Vexaro
