#include "platform/FileIdentity.h"

#include <sys/stat.h>

#include <cerrno>

namespace Vexaro::Platform {

int FileIdentity::of(const std::string& path, FileIdentity& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

}  // namespace Vexaro::Platform
