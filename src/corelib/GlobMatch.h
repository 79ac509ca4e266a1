#pragma once

#include <cstdint>
#include <string>

namespace VexaroCorelib {

// Whether the text from position to its end matches the whole pattern: "*" any
// run of characters, "?" one character, everything else itself (case matters,
// no escapes). A length of 0 fails unless position is past the text; otherwise
// length is not looked at. Callers pass 0 and 0xFFFFFFFF.
// An empty rest of the text matches only "" and "*" as written (not "**").
bool globMatch(const std::string& text, const std::string& pattern, std::uint32_t position = 0,
               std::uint32_t length = 0xFFFFFFFFu);

// The pattern with every run of "*" made one "*".
std::string collapseStars(const std::string& pattern);

}  // namespace VexaroCorelib
