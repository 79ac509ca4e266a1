#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/DirectoryEntry.h"
#include "common/FileStat.h"

// The operating-system layer beneath FileUtils: one small function per file
// operation. Paths may use '\' or '/'. No function throws; after a false
// result errno tells the reason.
namespace Vexaro::FileOps {

// Copies content, permission bits and times. The target is replaced as a
// whole (never seen half-written) and only when overwrite is set; copying a
// file onto itself is refused.
bool copy(const std::string& src, const std::string& dst, bool overwrite);
// Renames (across file systems: copies, syncs, unlinks the source). Without
// replace an existing target is never replaced. A failed try is repeated up
// to 5 times, 2000 ms apart.
bool move(const std::string& src, const std::string& dst, bool replace);
// Whether a failed try (its errno) is worth another.
using RetryWhen = bool (*)(int error);
// The same; durable false: moved, but its directories could not be synced, so
// a power cut may undo it (errno tells why). Such a move counts as done and is
// not repeated. retryWhen: only the failures it accepts are tried again
// (null: every one).
bool move(const std::string& src, const std::string& dst, bool replace, bool& durable,
          RetryWhen retryWhen = nullptr);
// Files only.
bool remove(const std::string& path);
// One level.
bool makeDirectory(const std::string& path);
// FileStat attribute bits; only the read-only bit has an effect here: set, it
// clears every write bit; clear, it gives the owner write permission.
bool setAttributes(const std::string& path, std::uint16_t bits);
// With a trailing '/'; empty on failure.
std::string currentDirectory();
bool stat(const std::string& path, FileStat& rec);
bool exists(std::string path);
// The entries of dir whose names match pattern (FileUtils::matchesWildcard),
// "." and ".." included, sorted by name in byte order. The pattern may carry a
// directory part of its own ("sub/*.dat"). Empty when dir cannot be read.
std::list<DirectoryEntry> listDirectory(const std::string& dir, const std::string& pattern);

}  // namespace Vexaro::FileOps
