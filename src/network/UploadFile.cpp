#include "network/UploadFile.h"

#include <cerrno>
#include <cstdio>

#include "network/UploadChecksum.h"

namespace Vexaro {

int UploadFile::open() {
    Platform::FileHandle::OpenFlags flags;
    flags.access = Platform::FileHandle::Access::Read;
    std::int64_t size = 0;
    if (const int error = file_.open(path_, flags, size)) return error;
    size_ = static_cast<std::uint64_t>(size);
    sized_ = true;
    atStart_ = true;
    return 0;
}

int UploadFile::openUnsized() {
    Platform::FileHandle::OpenFlags flags;
    flags.access = Platform::FileHandle::Access::Read;
    flags.unchecked = true;
    if (const int error = file_.open(path_, flags)) return error;
    atStart_ = true;
    return 0;
}

bool UploadFile::sizeUnchanged() const {
    std::int64_t now = 0;
    return sized_ && file_.size(now) == 0 && static_cast<std::uint64_t>(now) == size_;
}

int UploadFile::rewind() {
    if (atStart_) {
        atStart_ = false;
        return 0;
    }
    std::int64_t at = 0;
    return file_.seek(0, SEEK_SET, at);
}

int UploadFile::checksum(Buffer& buffer, std::uint64_t& sum) {
    inBuffer_ = false;
    if (const int error = rewind()) return error;
    std::size_t got = 0;
    if (const int error = file_.read(buffer.data(), Buffer::CAPACITY, got)) return error;
    if (got < Buffer::CAPACITY) {
        // A read of a regular file returns less than asked only at its end:
        // this is the whole file, and its size when it was not known.
        if (!sized_) {
            size_ = got;
            sized_ = true;
        } else if (got != size_) {
            return EAGAIN;
        }
        sum = UploadChecksum::fold(0, buffer.data(), got);
        inBuffer_ = got <= SMALL_BODY;
        return 0;
    }
    if (!sized_) {
        std::int64_t size = 0;
        if (const int error = file_.size(size)) return error;
        size_ = static_cast<std::uint64_t>(size);
        sized_ = true;
    }
    if (size_ > MAX_SIZE) return EFBIG;
    std::uint64_t s = UploadChecksum::fold(0, buffer.data(), got);
    std::uint64_t total = got;
    for (;;) {
        if (const int error = file_.read(buffer.data(), Buffer::CAPACITY, got)) return error;
        if (got == 0) break;
        s = UploadChecksum::fold(s, buffer.data(), got);
        total += got;
    }
    // A file changed while it was read has no single checksum.
    if (total != size_) return EAGAIN;
    sum = s;
    return 0;
}

int UploadFile::readSmall(Buffer& buffer) {
    inBuffer_ = false;
    if (const int error = rewind()) return error;
    // One byte more than the size: a file that grew meanwhile fills it.
    std::size_t got = 0;
    if (const int error = file_.read(buffer.data(), static_cast<std::size_t>(size_) + 1, got)) return error;
    return got == size_ ? 0 : EAGAIN;
}

}  // namespace Vexaro
