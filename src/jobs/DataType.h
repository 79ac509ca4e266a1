#pragma once

#include <cstdint>
#include <string>

namespace Vexaro {

// The kinds of data file: the number readdir gives a run's files, the type
// word sendfiles sends them under, and the name log lines show.
class DataType {
  public:
    static constexpr std::int32_t NONE = 0;
    static constexpr std::int32_t FIRST = 1;
    static constexpr std::int32_t LAST = 19;

    // The 13-character type word and the display name of a type from FIRST
    // to LAST; empty texts for any other number. Two pairs of types share a
    // word and differ only in their names.
    static std::string typeWord(std::int32_t type);
    static std::string displayName(std::int32_t type);

    // The type of the files a directory and pattern list, from words anywhere
    // in their texts (ignoring case, also inside longer words), by a fixed
    // order of tests; NONE when none holds.
    static std::int32_t choose(const std::string& directory, const std::string& pattern);
    // The same, with the words looked for only in the part of the directory
    // below the data directory when it lies under it (the installation's own
    // path is the operator's choice and may hold any word): as written, or
    // else as the file system resolves both (links, relative paths), the words
    // then taken from the directory's own names after the point where it
    // reaches the data directory (a folder there that is a link counts by its
    // name, not its target's). The whole directory otherwise, when either
    // cannot be resolved that far, or when dataDirectory is empty.
    static std::int32_t choose(const std::string& directory, const std::string& pattern,
                               const std::string& dataDirectory);
};

}  // namespace Vexaro
