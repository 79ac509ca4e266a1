#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/DateTimeFields.h"
#include "common/DirectoryEntry.h"

// File functions the rest of the system calls, and the path text functions.
// Paths are written with '/'; '\' and '/' are both accepted on input. No
// function throws: they answer with booleans, empty texts or zero values.
namespace Vexaro::FileUtils {

bool fileExists(std::string path);
// Sorted by name in byte order; the pattern ('*', '?') ignores ASCII case.
std::list<DirectoryEntry> listDirectory(const std::string& dir, const std::string& pattern);
// The folder part of a listing's pattern, as the listing joins it to its
// directory: up to and including the last separator, '\' written as '/',
// taken as it stands ("..", an absolute folder); empty when there is none.
// A listed entry's path is the directory (with its separator) + this + its name.
std::string patternFolder(const std::string& pattern);
bool renameFile(const std::string& from, const std::string& to, bool replace);
// durable false: renamed, but not yet safe from a power cut (FileOps::move;
// errno tells why).
bool renameFile(const std::string& from, const std::string& to, bool replace, bool& durable);
bool copy(const std::string& from, const std::string& to, bool overwrite);
// Without force a read-only file (owner write bit clear) is left alone.
bool removeFile(const std::string& path, bool force);
std::uint64_t fileSize(const std::string& path);
// UTC fields of the time stamp (see FileStat); those of instant 0 when the
// path cannot be looked at. DateTime(fields) is the exact instant.
DateTimeFields lastModified(const std::string& path);
DateTimeFields lastAccessed(const std::string& path);
std::string currentDirectory();
bool readFile(const std::string& path, std::string& out);
// Every byte is 0x20 or above, TAB, LF or CR; true for an empty text.
bool hasOnlyTextChars(const std::string& text);

// '*' any run of characters, '?' one; ASCII letters match either case. A
// pattern ending in ".*" also matches the names its part before ".*" matches,
// so "*.*" matches names without a dot too.
bool matchesWildcard(const std::string& name, const std::string& pattern);

// Every '\' becomes '/'; from the second character on, each run of separators
// becomes one (so a leading "//" stays).
void normalizeSeparators(std::string& path);
// Removes trailing separators, but never the last character of the text.
void removeTrailingSeparators(std::string& path);
// Appends '/' unless the text is empty or already ends in a separator.
void addTrailingSeparator(std::string& path);
// The text after the last separator; all of it when there is none.
std::string baseName(const std::string& path);
// The text up to and including the last separator; empty when there is none.
std::string directoryPart(const std::string& path);
// One trailing separator is ignored; then the text up to and including the
// last separator: a/b/c and a/b/c/ both give a/b/.
std::string parentDirectory(const std::string& path);
// The text after the last dot of the base name; empty when it has none.
std::string extension(const std::string& path);
// False when the name holds '?' or '*' or ends in a separator.
bool isValidFileName(const std::string& name);
// Creates the directory part of path, parents first: a/b/c creates a/b at most,
// a/b/c/ creates a/b/c. False, with the path that failed, when one cannot be
// made or a part exists as something other than a directory.
bool createDirectories(const std::string& path, std::string& failedPath);
// The same with the system's error number of the failure (ENOTDIR for a part
// that is no directory).
bool createDirectories(const std::string& path, std::string& failedPath, int& error);
bool createDirectories(const std::string& path);
// Resolves "." and ".." in place without looking at the disk; never climbs
// above the root ("/../x" is "/x"); a path that cancels out entirely is ".".
void canonicalPath(std::string& path);

}  // namespace Vexaro::FileUtils
