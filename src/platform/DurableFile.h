#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/UniqueFd.h"

// What a crash-safe writer needs beyond the plain file-system layer: small
// files that appear complete or not at all, and names taken by one process
// only. Every function answers 0 or the errno of the failure.
//
// Files made beside a path ("<name>.<16 hex digits>") keep their name within
// the file system's name limit: for a long name the part before the point is
// cut short (removeLeftovers knows both forms).
namespace Vexaro::Platform::DurableFile {

// Creates path holding content, only when the name is free (EEXIST when it is
// taken), so of two processes racing for one name exactly one wins, and the
// file is complete the moment its name appears. The content is written to an
// anonymous file of the directory first, so a process killed on the way
// leaves nothing behind. The new file is under an exclusive flock held
// through held from before its name appears (where the file system has no
// flock, held is open all the same).
int createExclusive(const std::string& path, const std::string& content, UniqueFd& held);

// Replaces (or creates) path with content in one step: a reader sees the old
// file or the new one, never a part. The new file's flock is taken before it
// gets the name, and held then holds it instead of the old one (unchanged on
// failure).
int replaceAtomically(const std::string& path, const std::string& content, UniqueFd& held);

// A file opened through its name, for the one process that may remove it.
struct Claim {
    UniqueFd fd;          // the file the name had
    bool locked = false;  // its flock is ours: no other open of it holds one
    std::string content;  // its start, read through fd
};
// Opens path (no link followed, never waiting on a FIFO), takes its flock
// without waiting and reads its start. 0 with out filled (where the file
// system has no flock, locked stays false); ENOENT when there is no such
// file; EWOULDBLOCK when another open of it (in any process) holds its
// flock; ENOTSUP when the name is not a regular file; else the errno of the
// failed open or read. Only a 0 lets the caller judge, or remove, the file.
int claim(const std::string& path, Claim& out);

// Removes path only while it still names the claimed file: ESTALE when it
// names another one by now, ENOENT when none.
int removeClaimed(const std::string& path, const Claim& claimed);
// The same for a file held as createExclusive holds it.
int removeHeld(const std::string& path, const UniqueFd& held);

// Removes what a process killed half-way through replaceAtomically leaves
// beside path: files named path + "." + 16 hex digits (or the cut-short form
// of a long name) whose name or status last changed more than ageSeconds ago
// (by the process's clock). A live writer's lasts microseconds. A younger
// one goes too when its flock can be had and writerGone, given its start as
// claim reads it, says the process that wrote it is gone. 0 or the errno of
// the listing.
int removeLeftovers(const std::string& path, std::int64_t ageSeconds,
                    const std::function<bool(const std::string& content)>& writerGone = {});

// Tests: called by replaceAtomically between writing the new file (under its
// flock) and renaming it over path, in the thread that replaces. None: 0.
using ReplacePause = void (*)();
void setReplacePause(ReplacePause pause);

}  // namespace Vexaro::Platform::DurableFile
