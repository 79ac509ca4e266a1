#include "jobs/ContentCheck.h"

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/FileBase.h"
#include "common/FileException.h"

namespace Vexaro {

namespace {

bool isTextByte(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\r'; }

// Eight bytes at a time: a word without any byte below 0x20 (the common
// case, even in text with line ends) needs no look at its bytes.
bool hasControlByte(const char* data, std::size_t size) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, 8);
        if (((word - ONES * 0x20) & ~word & HIGH) == 0) continue;
        for (std::size_t k = i; k < i + 8; ++k) {
            if (!isTextByte(static_cast<unsigned char>(data[k]))) return true;
        }
    }
    for (; i < size; ++i) {
        if (!isTextByte(static_cast<unsigned char>(data[i]))) return true;
    }
    return false;
}

}  // namespace

ContentCheck::ContentCheck()
    : in_(std::make_unique_for_overwrite<char[]>(BLOCK)),
      out_(std::make_unique_for_overwrite<char[]>(BLOCK)) {}

ContentCheck::~ContentCheck() {
    if (inflating_) inflateEnd(stream_.get());
}

bool ContentCheck::open(const std::string& path) {
    file_.close();
    path_ = path;
    Platform::FileHandle::OpenFlags flags;
    flags.regularOnly = true;
    const int err = file_.open(path, flags);
    if (err == 0) return true;
    if (err == ELOOP || err == ENOTSUP || err == EISDIR) return false;
    if (err == ENOENT) throw FileException(FileException::FL_EXISTS_NOT, path, __FILE__, __LINE__);
    throw FileException(FileException::FL_CANNOT_OPEN, path, __FILE__, __LINE__);
}

void ContentCheck::verify() {
    struct Closer {
        Platform::FileHandle& file;
        ~Closer() { file.close(); }
    } closer{file_};
    inPos_ = inEnd_ = 0;
    bool end = false;
    // The kind is told by the first two bytes, as the file factory does.
    while (inEnd_ < 2 && !end) readMore(end);
    if (inEnd_ >= 2 && static_cast<unsigned char>(in_[0]) == 0x1f &&
        static_cast<unsigned char>(in_[1]) == 0x8b) {
        verifyGzip(end);
    } else {
        verifyPlain(end);
    }
}

void ContentCheck::checkText(const char* data, std::size_t size) const {
    if (hasControlByte(data, size)) throw FileException(FileBase::TEXT_CHARS, path_, __FILE__, __LINE__);
}

void ContentCheck::readFailed() const {
    throw FileException(FileException::FL_READ, path_, __FILE__, __LINE__);
}

// Appends what the file gives to the unused input (moved to the front).
void ContentCheck::readMore(bool& end) {
    if (inPos_ > 0) {
        std::memmove(in_.get(), in_.get() + inPos_, inEnd_ - inPos_);
        inEnd_ -= inPos_;
        inPos_ = 0;
    }
    std::size_t got = 0;
    if (file_.read(in_.get() + inEnd_, BLOCK - inEnd_, got) != 0) readFailed();
    if (got == 0) end = true;
    inEnd_ += got;
}

void ContentCheck::verifyPlain(bool end) {
    for (;;) {
        checkText(in_.get() + inPos_, inEnd_ - inPos_);
        inPos_ = inEnd_;
        if (end) return;
        readMore(end);
    }
}

void ContentCheck::verifyGzip(bool end) {
    if (!inflating_) {
        stream_ = std::make_unique<z_stream_s>();
        // A gzip wrapper only: the magic bytes were seen.
        if (inflateInit2(stream_.get(), 15 + 16) != Z_OK) readFailed();
        inflating_ = true;
    } else if (inflateReset(stream_.get()) != Z_OK) {
        readFailed();
    }
    z_stream_s& z = *stream_;
    for (;;) {
        if (inPos_ == inEnd_ && !end) readMore(end);
        z.next_in = reinterpret_cast<Bytef*>(in_.get() + inPos_);
        z.avail_in = static_cast<uInt>(inEnd_ - inPos_);
        z.next_out = reinterpret_cast<Bytef*>(out_.get());
        z.avail_out = static_cast<uInt>(BLOCK);
        const int ret = inflate(&z, Z_NO_FLUSH);
        inPos_ = inEnd_ - z.avail_in;
        checkText(out_.get(), BLOCK - z.avail_out);
        if (ret == Z_STREAM_END) {
            if (!nextMember(end)) return;
            if (inflateReset(&z) != Z_OK) readFailed();
            continue;
        }
        if (ret == Z_OK) continue;
        // No progress: the stream wants input the file does not have.
        if (ret == Z_BUF_ERROR && !(end && inPos_ == inEnd_)) continue;
        readFailed();
    }
}

bool ContentCheck::nextMember(bool& end) {
    while (inEnd_ - inPos_ < 2 && !end) readMore(end);
    // Anything else after a member is ignored, as the gzip reader does.
    return inEnd_ - inPos_ >= 2 && static_cast<unsigned char>(in_[inPos_]) == 0x1f &&
           static_cast<unsigned char>(in_[inPos_ + 1]) == 0x8b;
}

}  // namespace Vexaro
