/*
 * Turns stat records into FileIdentity values, from a record at hand or from a path, with or
 * without following a final symbolic link.
 */
#include "platform/FileIdentity.h"

#include <sys/stat.h>

#include <cerrno>

namespace Vexaro::Platform {

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
    // Widened before multiplying; 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// st comes by reference, so the stat call in the argument list has filled it before the body runs;
// on failure out is untouched.
int identityFromStat(int result, const struct stat& st, FileIdentity& out) {
    if (result != 0) return errno;
    out = FileIdentity::ofStatus(st);
    return 0;
}

}  // namespace

FileIdentity FileIdentity::ofStatus(const struct ::stat& st) {
    FileIdentity out;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified = nanoseconds(st.st_mtim);
    out.changed = nanoseconds(st.st_ctim);
    return out;
}

int FileIdentity::of(const std::string& path, FileIdentity& out) {
    struct stat st {};
    return identityFromStat(::stat(path.c_str(), &st), st, out);
}

int FileIdentity::ofEntry(const std::string& path, FileIdentity& out) {
    struct stat st {};
    return identityFromStat(::lstat(path.c_str(), &st), st, out);
}

}  // namespace Vexaro::Platform
