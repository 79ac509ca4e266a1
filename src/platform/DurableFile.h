#pragma once

#include <cstdint>
#include <string>

// What a crash-safe writer needs beyond the plain file-system layer: small
// files that appear complete or not at all, and names taken by one process
// only. Every function answers 0 or the errno of the failure.
namespace Vexaro::Platform::DurableFile {

// Creates path holding content, only when the name is free (EEXIST when it is
// taken), so of two processes racing for one name exactly one wins, and the
// file is complete the moment its name appears. The content is written to an
// anonymous file of the directory first, so a process killed on the way
// leaves nothing behind.
int createExclusive(const std::string& path, const std::string& content);

// Replaces (or creates) path with content in one step: a reader sees the old
// file or the new one, never a part.
int replaceAtomically(const std::string& path, const std::string& content);

// Renames path to a fresh name beside it (returned in aside): of several
// processes doing this at once, exactly one gets the file.
int moveAside(const std::string& path, std::string& aside);

// Gives an existing file a second name; EEXIST when that name is taken.
int link(const std::string& existing, const std::string& newName);

// Removes what a process killed half-way through replaceAtomically or
// moveAside leaves beside path: files named path + "." + 16 hex digits whose
// name or status last changed more than ageSeconds ago (by the process's
// clock). A live writer's lasts microseconds. 0 or the errno of the listing.
int removeLeftovers(const std::string& path, std::int64_t ageSeconds);

}  // namespace Vexaro::Platform::DurableFile
