#pragma once

#include <cstdint>
#include <string>

// File size and the canonical form of a path as the core library writes it:
// with '\' separators. Nothing here reports an error.
namespace VexaroCorelib {

// Size of a regular file; 0 when it cannot be opened or is anything else
// (a FIFO or a device is never waited for).
std::int64_t fileSize(const std::string& path);

// Every '/' becomes '\'.
std::string& toBackslashes(std::string& path);
// %NAME% and $NAME\ references to environment variables, then the whole-text
// forms "\c:", "\systemroot" and "\??".
std::string& expandPathReferences(std::string& path);
// Drops "." parts, lets ".." cancel the part before it, folds separator runs.
std::string& normalizePath(std::string& path);
// There are no short names to expand here: only the separators change.
std::string& longPathName(std::string& path);
// The three steps above, in order.
std::string& canonicalPath(std::string& path);

}  // namespace VexaroCorelib
