#include "network/UploadFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "network/UploadChecksum.h"

namespace Vexaro {

int UploadFile::open() {
    Platform::FileHandle::OpenFlags flags;
    flags.access = Platform::FileHandle::Access::Read;
    // A name swapped for a link or a device must not send (or endlessly read) another file.
    flags.regularOnly = true;
    if (const int error = file_.open(path_, flags, identity_)) return error;
    size_ = identity_.size;
    sized_ = true;
    atStart_ = true;
    return 0;
}

bool UploadFile::sizeUnchanged() const {
    std::int64_t now = 0;
    return sized_ && file_.size(now) == 0 && static_cast<std::uint64_t>(now) == size_;
}

int UploadFile::retakeVersion() {
    Platform::FileIdentity now;
    if (const int error = file_.identity(now)) return error;
    identity_ = now;
    return 0;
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
    if (size_ > MAX_SIZE) return EFBIG;
    if (const int error = rewind()) return error;
    std::size_t got = 0;
    if (const int error = file_.read(buffer.data(), Buffer::CAPACITY, got)) return error;
    if (got < Buffer::CAPACITY) {
        // A read of a regular file returns less than asked only at its end.
        if (got != size_) return EAGAIN;
        sum = UploadChecksum::fold(0, buffer.data(), got);
        inBuffer_ = got <= SMALL_BODY;
        return 0;
    }
    std::uint64_t s = UploadChecksum::fold(0, buffer.data(), got);
    std::uint64_t total = got;
    // A file that grows as fast as it is read would keep this loop going.
    while (total <= size_) {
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

int UploadFile::stillInBuffer(Buffer& buffer) {
    static_assert(2 * SMALL_BODY + 1 <= Buffer::CAPACITY, "room for a second copy of a small body");
    if (!inBuffer_) return EAGAIN;
    // One byte more than the size, behind the buffered copy: a file that grew fills it.
    char* again = buffer.data() + SMALL_BODY;
    std::size_t got = 0;
    if (const int error = file_.readAt(again, static_cast<std::size_t>(size_) + 1, 0, got)) return error;
    return got == size_ && std::memcmp(again, buffer.data(), got) == 0 ? 0 : EAGAIN;
}

}  // namespace Vexaro
