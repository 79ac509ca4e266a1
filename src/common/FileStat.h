#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "common/DateTime.h"
#include "common/DateTimeFields.h"

namespace Vexaro {

// What FileOps::stat learns about a path.
struct FileStat {
    // Attribute bits.
    static constexpr std::uint16_t ARCHIVE = 0x0001;
    static constexpr std::uint16_t COMPRESSED = 0x0002;
    static constexpr std::uint16_t DIRECTORY = 0x0004;
    static constexpr std::uint16_t ENCRYPTED = 0x0008;
    static constexpr std::uint16_t HIDDEN = 0x0010;
    static constexpr std::uint16_t OFFLINE = 0x0020;
    static constexpr std::uint16_t READONLY = 0x0040;
    static constexpr std::uint16_t SYSTEM = 0x0080;
    static constexpr std::uint16_t TEMPORARY = 0x0100;
    static constexpr std::uint16_t NORMAL = 0x0200;
    static constexpr std::uint16_t SPARSE_FILE = 0x1000;

    bool exists = false;
    std::string fullPath;  // absolute, with "." and ".." resolved (links are not)
    std::uint64_t size = 0;  // 0 for a directory
    std::uint16_t attributes = 0;
    // UTC fields with the local zone attached (its flag clear): DateTime(f) is
    // the exact instant, also in the repeated hour when summer time ends;
    // localise() gives the wall-clock time. Instant 0 when unknown.
    DateTimeFields created = DateTime(std::time_t{0}).fields();
    DateTimeFields accessed = DateTime(std::time_t{0}).fields();
    DateTimeFields modified = DateTime(std::time_t{0}).fields();
};

}  // namespace Vexaro
