#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "config/ConfReader.h"

namespace Vexaro {

// The six directories the service works in, Vexaro.directories.*: one
// judgement for the start, which makes those that are missing, and for a
// configuration received from the server, which must name directories that
// start could use. Whether the service can write into an existing one is not
// asked (the installation's own bin/ may stay root's).
class ConfiguredDirectories {
  public:
    static constexpr std::array<const char*, 6> KEYS = {
        "Vexaro.directories.root", "Vexaro.directories.bin",  "Vexaro.directories.conf",
        "Vexaro.directories.log",  "Vexaro.directories.temp", "Vexaro.directories.data",
    };

    // What is done about a directory that does not exist: the start makes it
    // (with its parents), a received configuration only asks whether it
    // could be made.
    enum class Missing { Make, Foresee };

    struct Verdict {
        const char* key = "";
        // The reader's status for the key (OK, NOT_FOUND, WRONG_TYPE...).
        int status = ConfReader::OK;
        // As the start uses it: separators cleaned up, none trailing; empty
        // when the key gives no value.
        std::string path;
        // 0 when usable; else the errno of why it cannot be made or used
        // (ENOTDIR for something else in its place). Not set for an empty path.
        int error = 0;

        bool usable() const { return !path.empty() && error == 0; }
    };

    // The six keys in order, read through reader (an empty handle reads
    // nothing).
    static std::vector<Verdict> judge(const SmartPointer<ConfReader>& reader, Missing missing);
};

}  // namespace Vexaro
