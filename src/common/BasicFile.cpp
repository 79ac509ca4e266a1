/*
 * Implements a buffered byte stream on top of a platform file handle, with a single buffer that
 * serves both directions. At one time that buffer holds either bytes read ahead or output not yet
 * handed over, so reading first flushes pending output, writing first gives back the read-ahead,
 * and seeking settles both. Reads, writes and seeks of the descriptor go through three small
 * wrappers that maintain the cached offset behind tell() and eof(). Failures come back as return
 * values, with a class code and the system's error number kept for the caller to query.
 */
#include "common/BasicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace Vexaro {

namespace {

// Larger than the system's block size so that line reading and small writes
// cost one system call per block; the size itself is not observable.
constexpr std::uint32_t BUFFER_SIZE = 64 * 1024;

// The braces fill OpenFlags in its declaration order, so reordering that struct would change the
// modes without a compile error. The default case is not reached from open(), which turns away
// other mode numbers beforehand.
Platform::FileHandle::OpenFlags flagsFor(std::int32_t mode) {
    using Access = Platform::FileHandle::Access;
    Platform::FileHandle::OpenFlags f;
    switch (mode) {
        case BasicFile::MODE_READ: f.access = Access::Read; break;
        case BasicFile::MODE_WRITE: f = {Access::Write, true, true, false, false}; break;
        case BasicFile::MODE_APPEND: f = {Access::Write, true, false, true, false}; break;
        case BasicFile::MODE_READ_UPDATE: f.access = Access::ReadWrite; break;
        case BasicFile::MODE_WRITE_UPDATE: f = {Access::ReadWrite, true, true, false, false}; break;
        case BasicFile::MODE_APPEND_UPDATE: f = {Access::ReadWrite, true, false, true, false}; break;
        default: break;
    }
    return f;
}

// Every CR is dropped wherever it stands in a line.
void appendWithoutCr(std::string& line, const char* p, std::size_t n) {
    // Copies the runs between CRs in one piece each: for "a\rb\r" it appends "a", then "b", and
    // stops with n at 0.
    while (n > 0) {
        const void* cr = std::memchr(p, '\r', n);
        const std::size_t part = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - p) : n;
        line.append(p, part);
        if (!cr) return;
        p += part + 1;
        n -= part + 1;
    }
}

}  // namespace

BasicFile::BasicFile() = default;

// The result of close() is lost here, so a holder that must know whether the last bytes went out
// has to call close() itself.
BasicFile::~BasicFile() { close(); }

bool BasicFile::readable() const {
    return mode_ == MODE_READ || mode_ == MODE_READ_UPDATE || mode_ == MODE_WRITE_UPDATE ||
           mode_ == MODE_APPEND_UPDATE;
}

// Relies on the numbering of the modes: 2 to 6 all allow output, while closed (0) and read (1) lie
// below the range.
bool BasicFile::writable() const { return mode_ >= MODE_WRITE && mode_ <= MODE_APPEND_UPDATE; }

// Both values are replaced together, so a failure without a system cause also resets the system
// error to 0.
void BasicFile::fail(std::int32_t code, int err) {
    lastError_ = code;
    systemError_ = err;
}

// Mode 0 succeeds at once and changes nothing, even on an open object. The members are set only
// after the handle has opened, so a failed attempt leaves name and mode as they were.
bool BasicFile::open(const std::string& name, std::int32_t mode) {
    if (mode == MODE_CLOSED) return true;
    if (mode_ != MODE_CLOSED) {
        fail(ERR_ALREADY_OPEN);
        return false;
    }
    if (mode < MODE_CLOSED || mode > MODE_APPEND_UPDATE) {
        fail(ERR_BAD_MODE);
        return false;
    }
    if (const int err = file_.open(name, flagsFor(mode)); err != 0) {
        fail(ERR_OPEN_FAILED, err);
        return false;
    }
    // Allocated at the first successful open and kept for later ones. It may stay uninitialised
    // because only the ranges marked by fill_ and pending_ are ever read.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(BUFFER_SIZE);
    name_ = name;
    mode_ = mode;
    readPos_ = fill_ = pending_ = 0;
    filePos_ = 0;
    size_ = 0;
    sizeKnown_ = false;
    if (mode == MODE_APPEND) {
        // As the standard streams do: a write-only append stream starts at the end.
        std::int64_t pos = 0;
        if (const int err = sysSeek(0, SEEK_END, pos); err != 0) fail(ERR_SEEK_FAILED, err);
    }
    // Measured up front so that eof() has a size to compare with and a large read() can size its
    // first chunk. It needs mode_ to be set already.
    if (readable()) computeSize();
    return true;
}

bool BasicFile::close() {
    if (!file_.isOpen()) {
        mode_ = MODE_CLOSED;
        return true;
    }
    bool ok = true;
    if (const int err = flushPending(); err != 0) {
        fail(ERR_NOT_WRITABLE, err);
        ok = false;
    }
    // Output that could not be flushed is given up here, so a later open() starts with an empty
    // buffer.
    pending_ = readPos_ = fill_ = 0;
    // A close error is recorded only if the flush went well; otherwise the earlier failure stays
    // the reported one.
    if (const int err = file_.close(); err != 0 && ok) {
        fail(ERR_NOT_WRITABLE, err);
        ok = false;
    }
    mode_ = MODE_CLOSED;
    sizeKnown_ = false;
    return ok;
}

int BasicFile::flushPending() {
    if (pending_ == 0) return 0;
    std::size_t written = 0;
    const int err = sysWrite(buffer_.get(), pending_, written);
    if (err != 0) {
        // Keep what did not go out, so a later flush can still deliver it.
        std::memmove(buffer_.get(), buffer_.get() + written, pending_ - written);
        pending_ -= static_cast<std::uint32_t>(written);
        return err;
    }
    pending_ = 0;
    return 0;
}

// With 4096 bytes in the buffer and 100 of them handed out, this seeks back by 3996. Without
// read-ahead it makes no system call, which keeps runs of small writes cheap.
int BasicFile::dropReadAhead() {
    const std::uint32_t ahead = fill_ - readPos_;
    readPos_ = fill_ = 0;
    if (ahead == 0) return 0;
    std::int64_t pos = 0;
    return sysSeek(-static_cast<std::int64_t>(ahead), SEEK_CUR, pos);
}

// Overwrites the buffer from its start, so callers must have flushed pending output and used up
// the read-ahead. A result of 0 with fill_ at 0 means the end of the file.
int BasicFile::fillBuffer() {
    readPos_ = fill_ = 0;
    std::size_t got = 0;
    const int err = sysRead(buffer_.get(), BUFFER_SIZE, got);
    fill_ = static_cast<std::uint32_t>(got);
    return err;
}

int BasicFile::sysRead(char* buf, std::size_t count, std::size_t& got) {
    const int err = file_.read(buf, count, got);
    if (err != 0) {
        // After a failed read the offset is uncertain. It then stays at -1 through later reads and
        // writes until a seek succeeds.
        filePos_ = -1;
    } else if (filePos_ >= 0) {
        filePos_ += static_cast<std::int64_t>(got);
    }
    return err;
}

int BasicFile::sysWrite(const char* buf, std::size_t count, std::size_t& written) {
    const int err = file_.write(buf, count, written);
    // Appended output moves the descriptor to an end only the system knows.
    if (err != 0 || mode_ == MODE_APPEND || mode_ == MODE_APPEND_UPDATE) {
        filePos_ = -1;
    } else if (filePos_ >= 0) {
        filePos_ += static_cast<std::int64_t>(written);
    }
    return err;
}

int BasicFile::sysSeek(std::int64_t offset, int whence, std::int64_t& pos) {
    const int err = file_.seek(offset, whence, pos);
    filePos_ = err == 0 ? pos : -1;
    return err;
}

void BasicFile::computeSize() {
    if (!file_.isOpen()) {
        fail(ERR_NOT_OPEN);
        return;
    }
    // Output still in the buffer belongs to the file's size.
    if (const int err = flushPending(); err != 0) fail(ERR_NOT_WRITABLE, err);
    std::int64_t s = 0;
    if (const int err = file_.size(s); err != 0) {
        fail(ERR_SEEK_FAILED, err);
    } else {
        size_ = s;
    }
    sizeKnown_ = true;
}

// Reaching the end of the file early is a success with a shorter result. After a read error the
// result is false, but out still holds the bytes obtained before it. Unlike readLine() and
// write(), this does not clear lastError_ on entry.
bool BasicFile::read(std::string& out, std::uint64_t count) {
    if (!readable()) {
        fail(ERR_NOT_READABLE);
        return false;
    }
    if (count == 0) {
        out.clear();
        return true;
    }
    if (const int err = flushPending(); err != 0) {
        out.clear();
        fail(ERR_NOT_WRITABLE, err);
        return false;
    }
    // out's old bytes serve as room to read into, so a string reused for
    // every call is not filled with zeros each time; len is the result's length.
    std::size_t len = 0;
    const auto take = [&](const char* from, std::size_t n) {
        if (out.size() < len + n) out.resize(len + n);
        std::memcpy(out.data() + len, from, n);
        len += n;
        count -= n;
    };
    const std::uint32_t avail = fill_ - readPos_;
    if (avail > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(avail, count));
        take(buffer_.get() + readPos_, n);
        readPos_ += n;
    }
    bool ok = true;
    while (count > 0) {
        if (count >= BUFFER_SIZE) {
            // Large requests go straight into the result: as far as the file is
            // known to reach, and growing geometrically beyond that.
            const std::uint64_t known =
                sizeKnown_ && filePos_ >= 0 && size_ > filePos_ ? static_cast<std::uint64_t>(size_ - filePos_) : 0;
            // Keeps a huge count from allocating that much memory at once. Asked for 1,000,000,000
            // bytes with 200,000 left in the file, the first chunk is 200,000; the next has the
            // same size because len is now 200,000, gets nothing and ends the loop.
            const std::uint64_t want = std::max<std::uint64_t>({BUFFER_SIZE, len, known});
            const auto chunk = static_cast<std::size_t>(std::min(count, want));
            readPos_ = fill_ = 0;
            if (out.size() < len + chunk) out.resize(len + chunk);
            std::size_t got = 0;
            if (const int err = sysRead(out.data() + len, chunk, got); err != 0) {
                fail(ERR_READ_FAILED, err);
                ok = false;
                break;
            }
            if (got == 0) break;
            len += got;
            count -= got;
            continue;
        }
        if (const int err = fillBuffer(); err != 0) {
            fail(ERR_READ_FAILED, err);
            ok = false;
            break;
        }
        if (fill_ == 0) break;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(fill_, count));
        take(buffer_.get(), n);
        // Bytes of the buffer after the first n stay as read-ahead for the next call.
        readPos_ = n;
    }
    // Cuts off old content and unused room beyond what was really read.
    out.resize(len);
    return ok;
}

// Drops the partial data that the other overload keeps when a read fails.
std::string BasicFile::read(std::uint64_t count) {
    std::string out;
    if (!read(out, count)) out.clear();
    return out;
}

// Clearing the error first lets a caller tell a failure from an empty line, since both give "".
std::string BasicFile::readLine() {
    lastError_ = 0;
    if (!readable()) {
        fail(ERR_NOT_READABLE);
        return {};
    }
    if (const int err = flushPending(); err != 0) {
        fail(ERR_NOT_WRITABLE, err);
        return {};
    }
    std::string line;
    for (;;) {
        if (readPos_ >= fill_) {
            if (const int err = fillBuffer(); err != 0) {
                fail(ERR_READ_FAILED, err);
                return {};
            }
            if (fill_ == 0) break;
        }
        // Takes the buffered bytes up to the LF or, without one, all of them and refills. From
        // "ab\r\ncd" the first call gives "ab" and leaves readPos_ at 4; the second gives "cd", a
        // last line needing no LF.
        const char* start = buffer_.get() + readPos_;
        const std::size_t n = fill_ - readPos_;
        const void* lf = std::memchr(start, '\n', n);
        const std::size_t seg = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : n;
        appendWithoutCr(line, start, seg);
        if (lf) {
            readPos_ += static_cast<std::uint32_t>(seg + 1);
            break;
        }
        readPos_ = fill_ = 0;
    }
    return line;
}

bool BasicFile::write(const std::string& data) {
    lastError_ = 0;
    if (!writable()) {
        fail(ERR_NOT_WRITABLE);
        return false;
    }
    // The file may grow, so eof() has to measure it again.
    sizeKnown_ = false;
    // A write after a read lands at tell(), not after the bytes read ahead.
    if (const int err = dropReadAhead(); err != 0) {
        fail(ERR_SEEK_FAILED, err);
        return false;
    }
    // With 65,000 bytes pending there is room for 536, so a write of 600 flushes first and is then
    // buffered. Data of a full buffer or more that did not fit goes straight to the system, after
    // the flush so that the order of bytes is kept.
    if (data.size() > BUFFER_SIZE - pending_) {
        if (const int err = flushPending(); err != 0) {
            fail(ERR_SHORT_WRITE, err);
            return false;
        }
        if (data.size() >= BUFFER_SIZE) {
            std::size_t written = 0;
            if (const int err = sysWrite(data.data(), data.size(), written); err != 0) {
                fail(ERR_SHORT_WRITE, err);
                return false;
            }
            return true;
        }
    }
    std::memcpy(buffer_.get() + pending_, data.data(), data.size());
    pending_ += static_cast<std::uint32_t>(data.size());
    return true;
}

// These are two separate writes: if the second fails, the text has already been accepted without
// its line end.
bool BasicFile::writeLine(const std::string& text) { return write(text) && write("\n"); }

bool BasicFile::flush() {
    if (!writable()) {
        fail(ERR_NOT_WRITABLE);
        return false;
    }
    if (const int err = flushPending(); err != 0) {
        fail(ERR_NOT_WRITABLE, err);
        return false;
    }
    return true;
}

bool BasicFile::sync() {
    if (!flush()) return false;
    if (const int err = file_.sync(); err != 0) {
        fail(ERR_NOT_WRITABLE, err);
        return false;
    }
    return true;
}

bool BasicFile::seek(std::int64_t offset, std::int32_t origin) {
    if (!file_.isOpen()) {
        fail(ERR_NOT_OPEN);
        return false;
    }
    int whence;
    switch (origin) {
        case SEEK_FROM_BEGIN: whence = SEEK_SET; break;
        case SEEK_FROM_END: whence = SEEK_END; break;
        case SEEK_FROM_CURRENT: whence = SEEK_CUR; break;
        default: fail(ERR_BAD_ORIGIN); return false;
    }
    // Pending output belongs at the old position, so it must go out before the descriptor moves.
    if (const int err = flushPending(); err != 0) {
        fail(ERR_NOT_WRITABLE, err);
        return false;
    }
    if (whence == SEEK_CUR) {
        // Relative to tell(), not to the descriptor, which stands past the read-ahead.
        const std::int64_t ahead = fill_ - readPos_;
        // Rejects offsets for which the subtraction below would overflow.
        if (offset < std::numeric_limits<std::int64_t>::min() + ahead) {
            fail(ERR_SEEK_FAILED, EINVAL);
            return false;
        }
        // With the descriptor at 4096 and 100 bytes handed out, an offset of 10 becomes -3986 and
        // lands at 110, ten past tell().
        offset -= ahead;
    }
    std::int64_t pos = 0;
    if (const int err = sysSeek(offset, whence, pos); err != 0) {
        fail(ERR_SEEK_FAILED, err);
        return false;
    }
    // Dropped only after the seek succeeded, so a refused seek keeps the unread bytes.
    readPos_ = fill_ = 0;
    return true;
}

std::int64_t BasicFile::tell() {
    if (!file_.isOpen()) {
        fail(ERR_NOT_OPEN);
        return -1;
    }
    // Appended output goes to wherever the end is when it is handed over.
    if (pending_ > 0 && (mode_ == MODE_APPEND || mode_ == MODE_APPEND_UPDATE)) {
        if (const int err = flushPending(); err != 0) {
            fail(ERR_NOT_WRITABLE, err);
            return -1;
        }
    }
    if (filePos_ < 0) {
        std::int64_t pos = 0;
        if (const int err = sysSeek(0, SEEK_CUR, pos); err != 0) {
            fail(ERR_SEEK_FAILED, err);
            return -1;
        }
    }
    // At most one correction is nonzero. Reading with the descriptor at 4096 and 100 bytes handed
    // out gives 100; writing from offset 0 with 50 bytes pending gives 50.
    return filePos_ - static_cast<std::int64_t>(fill_ - readPos_) + pending_;
}

// A stream that cannot be read counts as being at its end. The size is measured at opening and
// again after a write, so growth caused by others in between is not noticed.
bool BasicFile::eof() {
    if (!readable()) return true;
    if (!sizeKnown_) computeSize();
    return tell() >= size_;
}

}  // namespace Vexaro
