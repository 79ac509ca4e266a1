#include "network/UploadFile.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "network/UploadChecksum.h"

namespace Vexaro {

int UploadFile::open() {
    Platform::FileHandle::OpenFlags flags;
    flags.access = Platform::FileHandle::Access::Read;
    if (const int error = file_.open(path_, flags)) return error;
    std::int64_t size = 0;
    if (const int error = file_.size(size)) {
        file_.close();
        return error;
    }
    size_ = static_cast<std::uint64_t>(size);
    atStart_ = true;
    return 0;
}

bool UploadFile::sizeUnchanged() const {
    std::int64_t now = 0;
    return file_.size(now) == 0 && static_cast<std::uint64_t>(now) == size_;
}

int UploadFile::checksum(std::uint64_t& sum) {
    std::int64_t at = 0;
    if (!atStart_) {
        if (const int error = file_.seek(0, SEEK_SET, at)) return error;
    }
    atStart_ = false;
    std::vector<char> buffer(256 * 1024);
    std::uint64_t total = 0;
    std::uint64_t s = 0;
    for (;;) {
        std::size_t got = 0;
        if (const int error = file_.read(buffer.data(), buffer.size(), got)) return error;
        if (got == 0) break;
        s = UploadChecksum::fold(s, buffer.data(), got);
        total += got;
    }
    // A file changed while it was read has no single checksum.
    if (total != size_) return EAGAIN;
    sum = s;
    return 0;
}

int UploadFile::readAll(char* out) {
    std::int64_t at = 0;
    if (!atStart_) {
        if (const int error = file_.seek(0, SEEK_SET, at)) return error;
    }
    atStart_ = false;
    std::uint64_t total = 0;
    while (total < size_) {
        std::size_t got = 0;
        if (const int error = file_.read(out + total, static_cast<std::size_t>(size_ - total), got)) return error;
        if (got == 0) return EAGAIN;
        total += got;
    }
    return 0;
}

}  // namespace Vexaro
