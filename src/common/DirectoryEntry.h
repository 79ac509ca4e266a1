#pragma once

#include <string>

namespace Vexaro {

// One element of a directory listing.
struct DirectoryEntry {
    std::string name;     // without the directory
    bool isFile = false;  // false for a directory

    bool operator==(const DirectoryEntry&) const = default;
};

}  // namespace Vexaro
