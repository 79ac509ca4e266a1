#include "platform/FileIdentity.h"

#include <sys/stat.h>

#include <cerrno>

namespace Vexaro::Platform {

namespace {

int identityFromStat(int result, const struct stat& st, FileIdentity& out) {
    if (result != 0) return errno;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return 0;
}

}  // namespace

int FileIdentity::of(const std::string& path, FileIdentity& out) {
    struct stat st {};
    return identityFromStat(::stat(path.c_str(), &st), st, out);
}

int FileIdentity::ofEntry(const std::string& path, FileIdentity& out) {
    struct stat st {};
    return identityFromStat(::lstat(path.c_str(), &st), st, out);
}

}  // namespace Vexaro::Platform
