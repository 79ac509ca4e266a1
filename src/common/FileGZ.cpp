#include "common/FileGZ.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/FileException.h"
#include "common/FileUtils.h"
#include "common/StringOps.h"

namespace Vexaro {

namespace {

static_assert(sizeof(z_off_t) >= 8, "positions beyond 2 GiB need a 64-bit z_off_t");

// Uncompressed bytes read ahead per call, and zlib's own buffer.
constexpr std::size_t kChunk = 64 * 1024;
constexpr unsigned kZlibBuffer = 128 * 1024;
// zlib counts in unsigned int and answers in int: larger requests go in pieces.
constexpr std::uint64_t kMaxPiece = 1u << 30;

}  // namespace

FileGZ::FileGZ(const std::string& path) : FileBase(path) {}

FileGZ::~FileGZ() { closeOnDestruction(); }

void FileGZ::open(std::uint16_t flags) {
    if (!closed) throw FileException(FileException::FL_IS_OPEN, name, __FILE__, __LINE__);
    carry.clear();
    carryPos = 0;
    size = -1;
    const bool reading = (flags & ACCESS_READ) != 0;
    const bool writing = (flags & ACCESS_WRITE) != 0;
    if (reading && writing) {
        throw FileException(FileException::FL_ACCESS_COMB,
                            "Cannot open gzip file: " + name + "\tfor both reading and writing.", __FILE__, __LINE__);
    }
    if (!reading && !writing) {
        throw FileException(FileException::FL_ACCESS_COMB,
                            "Only ACCESS_READ or ACCESS_WRITE or ACCESS_WRITE + ACCESS_UNSAFE allowed for gzip file: " +
                                name,
                            __FILE__, __LINE__);
    }
    if (reading) {
        errno = 0;
        if (!FileUtils::fileExists(name)) {
            FileException e(FileException::FL_EXISTS_NOT, name, __FILE__, __LINE__);
            e.setSystemError(errno != 0 ? errno : ENOENT);
            throw e;
        }
        gzHandle = gzopen(name.c_str(), "rbe");
        if (gzHandle == nullptr) throw FileException(FileException::FL_CANNOT_OPEN, name, __FILE__, __LINE__);
        gzbuffer(gzHandle, kZlibBuffer);
        markOpen(flags);
        pos = 0;
        return;
    }

    std::string path;
    if (const int code = prepareWrite(flags, true, false, FileException::FL_CANNOT_LOCK, path); code != 0) {
        throw FileException(code, name, __FILE__, __LINE__);
    }
    // An append recompresses the old content first, into the copy while
    // the file itself stays untouched: a safe write commits that copy at
    // close; an in-place write puts it in place as soon as it is complete and
    // goes on writing there. So a failure or a kill during the recompression
    // never costs the old content.
    const bool recompressing = (flags & ACCESS_APPEND) != 0 && FileUtils::fileExists(name);
    if (recompressing) path = tempName();
    gzHandle = gzopen(path.c_str(), "wbe");
    if (gzHandle == nullptr) {
        if (recompressing && !usesTemp) FileUtils::removeFile(path, true);
        cleanUpFailedOpen();
        throw FileException(FileException::FL_CANNOT_OPEN, path, __FILE__, __LINE__);
    }
    gzbuffer(gzHandle, kZlibBuffer);
    markOpen(flags);
    pos = 0;
    size = 0;
    if (recompressing) recompress();
}

void FileGZ::recompress() {
    const bool inPlace = !usesTemp;
    try {
        FileGZ old(name);
        old.open(ACCESS_READ);
        std::string piece;
        while (!old.eof()) {
            old.readBytes(piece, kChunk);
            write(piece.data(), piece.size());
        }
        old.close();
        // Complete: from now on the in-place writer writes the file itself.
        if (inPlace) {
            keepPermissions();
            if (!FileUtils::renameFile(tempName(), name, true)) {
                throw FileException(FileException::FL_RENAME, name, __FILE__, __LINE__);
            }
        }
    } catch (FileException& e) {
        // A cut-off or unreadable old file, or a full disk, fails the open
        // and leaves the file as it was.
        closeStream();
        if (inPlace) FileUtils::removeFile(tempName(), true);
        dropWrite();
        FileException failed(FileException::FL_CANNOT_COPY, name, __FILE__, __LINE__);
        for (const auto& where : e.locations()) failed.addLocation(where.name, where.line);
        throw failed;
    }
    // The writer stands at the end of the content, where it appends.
}

void FileGZ::closeStream() {
    if (gzHandle != nullptr) {
        gzclose(gzHandle);
        gzHandle = nullptr;
    }
}

void FileGZ::close() {
    if (closed) return;
    if ((access & ACCESS_WRITE) == 0) {
        closeStream();
        markClosed();
        return;
    }
    if (writeFailed) {
        closeStream();
        dropWrite();
        throw FileException(FileException::FL_WRITE, name, __FILE__, __LINE__);
    }
    // gzclose writes what zlib still holds and the trailer: a full disk shows here.
    const int result = gzclose(gzHandle);
    gzHandle = nullptr;
    if (result != Z_OK) {
        dropWrite();
        throw FileException(FileException::FL_CANNOT_CLOSE, name, __FILE__, __LINE__);
    }
    const int code = commit(true);
    if (code == FileException::FL_RENAME) {
        throw FileException(code, "Failed to update the file: " + name, __FILE__, __LINE__);
    }
    if (code != 0) throw FileException(code, name, __FILE__, __LINE__);
}

void FileGZ::discard() {
    if (closed) return;
    // Nothing of this writer's output is kept, so a failing close changes nothing.
    closeStream();
    if ((access & ACCESS_WRITE) == 0) {
        markClosed();
        return;
    }
    if (const int code = dropWrite(); code != 0) throw FileException(code, name, __FILE__, __LINE__);
}

long FileGZ::fill() {
    if (carryPos > 0 && (carryPos == carry.size() || carryPos >= kChunk)) {
        carry.erase(0, carryPos);
        carryPos = 0;
    }
    const std::size_t old = carry.size();
    carry.resize(old + kChunk);
    const int got = gzread(gzHandle, carry.data() + old, static_cast<unsigned>(kChunk));
    carry.resize(old + static_cast<std::size_t>(std::max(got, 0)));
    if (got < 0) return -1;
    if (got == 0) {
        // zlib ends quietly also when the data stops in the middle of a
        // member; only its error state tells a cut-off file from a whole one.
        int err = Z_OK;
        gzerror(gzHandle, &err);
        if (err != Z_OK) return -1;
        size = gztell(gzHandle);
    }
    return got;
}

bool FileGZ::eof() {
    if (closed) throw FileException(FileException::FL_IS_CLOSED, name, __FILE__, __LINE__);
    if ((access & ACCESS_READ) == 0) return pos >= size;
    if (available() > 0) return false;
    if (size >= 0 && pos >= size) return true;
    // Peek: a broken stream is not an end; the next read reports it.
    return fill() == 0;
}

std::uint64_t FileGZ::read(void* buffer, std::uint64_t count) {
    if (closed) throw FileException(FileException::FL_IS_CLOSED, name, __FILE__, __LINE__);
    if ((access & ACCESS_READ) == 0) throw FileException(FileException::FL_READ, name, __FILE__, __LINE__);
    if (eof()) throw FileException(FileException::FL_EOF, name, __FILE__, __LINE__);
    auto* out = static_cast<char*>(buffer);
    std::uint64_t got = std::min<std::uint64_t>(available(), count);
    if (got > 0) std::memcpy(out, carry.data() + carryPos, got);
    carryPos += got;
    while (got < count) {
        int n = 0;
        if (count - got >= kChunk) {
            // Large requests go straight into the caller's buffer.
            n = gzread(gzHandle, out + got, static_cast<unsigned>(std::min(count - got, kMaxPiece)));
            int err = Z_OK;
            if (n == 0) gzerror(gzHandle, &err);
            if (n < 0 || err != Z_OK) n = -1;
            if (n == 0) size = gztell(gzHandle);
        } else {
            n = static_cast<int>(fill());
            if (n > 0) {
                n = static_cast<int>(std::min<std::uint64_t>(available(), count - got));
                std::memcpy(out + got, carry.data() + carryPos, static_cast<std::size_t>(n));
                carryPos += static_cast<std::size_t>(n);
            }
        }
        if (n < 0) {
            // Hand out what came before the damage; the next read reports it.
            if (got > 0) break;
            throw FileException(FileException::FL_READ, name, __FILE__, __LINE__);
        }
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    pos += static_cast<std::int64_t>(got);
    return got;
}

bool FileGZ::readBytes(std::string& out, std::uint64_t count) {
    std::string bytes;
    try {
        bytes.resize(count);
    } catch (const std::bad_alloc&) {
        throw FileException(FileException::FL_MEM, "Unable to read from the file: " + name, __FILE__, __LINE__);
    } catch (const std::length_error&) {
        throw FileException(FileException::FL_MEM, "Unable to read from the file: " + name, __FILE__, __LINE__);
    }
    std::uint64_t got = 0;
    try {
        got = read(bytes.data(), count);
    } catch (FileException& e) {
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
    bytes.resize(got);
    out = std::move(bytes);
    return got == count;
}

std::uint64_t FileGZ::write(const void* data, std::uint64_t count) {
    if (closed) throw FileException(FileException::FL_IS_CLOSED, name, __FILE__, __LINE__);
    if ((access & ACCESS_WRITE) == 0) {
        throw FileException(FileException::FL_CANNOT_WRITE, name, __FILE__, __LINE__);
    }
    const auto* in = static_cast<const char*>(data);
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t piece = std::min(count - done, kMaxPiece);
        const int n = gzwrite(gzHandle, in + done, static_cast<unsigned>(piece));
        if (n <= 0) {
            writeFailed = true;
            throw FileException(FileException::FL_WRITE, name, __FILE__, __LINE__);
        }
        done += static_cast<std::uint64_t>(n);
    }
    pos += static_cast<std::int64_t>(done);
    size += static_cast<std::int64_t>(done);
    return done;
}

bool FileGZ::writeString(const std::string& text) {
    try {
        return write(text.data(), text.size()) == text.size();
    } catch (FileException& e) {
        e.addLocation(__FILE__, __LINE__);
        throw;
    }
}

void FileGZ::writeLine(const std::string& text) {
    write(text.data(), text.size());
    write("\n", 1);
}

void FileGZ::flush() {}

std::string FileGZ::readLine() {
    if (closed) throw FileException(FileException::FL_IS_CLOSED, name, __FILE__, __LINE__);
    if ((access & ACCESS_READ) == 0) {
        throw FileException(FileException::FL_CANNOT_READ, name, __FILE__, __LINE__);
    }
    std::size_t searched = 0;  // bytes after carryPos known to hold no LF
    const char* lf = nullptr;
    for (;;) {
        lf = static_cast<const char*>(
            std::memchr(carry.data() + carryPos + searched, '\n', available() - searched));
        if (lf != nullptr) break;
        searched = available();
        const long got = fill();
        if (got < 0) throw FileException(FileException::FL_CANNOT_READ, name, __FILE__, __LINE__);
        if (got == 0) break;
    }
    if (lf == nullptr && available() == 0) throw FileException(FileException::FL_EOF, name, __FILE__, __LINE__);
    const std::size_t length = lf != nullptr ? static_cast<std::size_t>(lf - (carry.data() + carryPos)) : available();
    std::string line = carry.substr(carryPos, length);
    const std::size_t used = lf != nullptr ? length + 1 : length;
    carryPos += used;
    pos += static_cast<std::int64_t>(used);
    StringOps::chomp(line);
    return line;
}

void FileGZ::learnSize() {
    if (size >= 0) return;
    std::string scratch(kChunk, '\0');
    for (;;) {
        const int n = gzread(gzHandle, scratch.data(), static_cast<unsigned>(kChunk));
        int err = Z_OK;
        if (n == 0) gzerror(gzHandle, &err);
        if (n < 0 || err != Z_OK) throw FileException(FileException::FL_READ, name, __FILE__, __LINE__);
        if (n == 0) break;
    }
    size = gztell(gzHandle);
}

std::int64_t FileGZ::seek(std::int64_t offset, std::int32_t whence) {
    if (closed) throw FileException(FileException::FL_IS_CLOSED, name, __FILE__, __LINE__);
    const bool writing = (access & ACCESS_WRITE) != 0;
    std::int64_t target = pos + offset;
    if (whence == 0) {
        target = offset;
    } else if (whence == 1) {
        if (offset == 0) return pos;
        if (target < 0) throw FileException(FileException::FL_ERROR, "FileGZ seek underflow.", __FILE__, __LINE__);
    } else if (whence == 2) {
        // Counted back from the true end of the content.
        if (!writing) learnSize();
        if (offset > size) throw FileException(FileException::FL_ERROR, "FileGZ seek overflow.", __FILE__, __LINE__);
        target = size - offset;
    }
    if (writing && target < pos && whence >= 0 && whence <= 2) {
        throw FileException(FileException::FL_ERROR, "FileGZ negative seek for FILE_WRITE.", __FILE__, __LINE__);
    }
    // zlib counts from what it handed out, read-ahead included.
    if (gzseek(gzHandle, static_cast<z_off_t>(target), SEEK_SET) < 0) {
        throw FileException(FileException::FL_POSITION, name, __FILE__, __LINE__);
    }
    carry.clear();
    carryPos = 0;
    pos = gztell(gzHandle);
    if (writing) size = std::max(size, pos);
    return pos;
}

std::int64_t FileGZ::position() { return pos; }

}  // namespace Vexaro
