/*
 * Runs one file through a BasicFile stream and leaves the safe replacing of the target to the base
 * class. open checks the flags, picks a stream mode and, for writing, lets prepareWrite settle
 * which path is really opened. close brings the data out, closes the stream and only then commits,
 * while discard drops the written data. A failed write or flush sets writeFailed, and the next
 * close then drops the data and throws instead of committing.
 */
#include "common/FilePlain.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/FileException.h"
#include "common/FileUtils.h"

namespace Vexaro {

FilePlain::FilePlain(const std::string& path) : FileBase(path) {}

// Called here and not left to the base destructor, because by then stream and this class's
// overrides would be gone.
FilePlain::~FilePlain() { closeOnDestruction(); }

void FilePlain::open(std::uint16_t flags) {
    if (!closed) throw FileException(FileException::FL_IS_OPEN, name, __FILE__, __LINE__);
    const bool reading = (flags & ACCESS_READ) != 0;
    const bool writing = (flags & ACCESS_WRITE) != 0;
    // Refuses flags without a direction, truncate together with append, and read-only access
    // combined with any flag that would change the file.
    if ((reading && !writing && (flags & (ACCESS_TRUNCATE | ACCESS_CREATE | ACCESS_APPEND)) != 0) ||
        ((flags & ACCESS_TRUNCATE) != 0 && (flags & ACCESS_APPEND) != 0) || (!reading && !writing)) {
        throw FileException(FileException::FL_ACCESS_COMB, name, __FILE__, __LINE__);
    }
    if (reading && !writing) {
        // Cleared so that a nonzero value afterwards comes from this check. An empty name is
        // turned down without touching errno, and ENOENT is then reported below.
        errno = 0;
        if (!FileUtils::fileExists(name)) {
            FileException e(FileException::FL_EXISTS_NOT, name + "-->File does not exist.", __FILE__,
                            __LINE__);
            // Why it was not found, for a line that names the cause.
            e.setSystemError(errno != 0 ? errno : ENOENT);
            throw e;
        }
    }
    std::int32_t mode = BasicFile::MODE_READ;
    if (reading && writing) {
        // Append is looked at first, then truncate; reading and writing with neither keeps the old
        // content.
        mode = (flags & ACCESS_APPEND) != 0     ? BasicFile::MODE_APPEND_UPDATE
               : (flags & ACCESS_TRUNCATE) != 0 ? BasicFile::MODE_WRITE_UPDATE
                                                : BasicFile::MODE_READ_UPDATE;
    } else if (writing) {
        // Writing without reading or append starts a new content, even when ACCESS_TRUNCATE is not
        // given.
        mode = (flags & ACCESS_APPEND) != 0 ? BasicFile::MODE_APPEND : BasicFile::MODE_WRITE;
    }
    std::string path = name;
    if (writing) {
        // Only the modes that keep the old content need a copy of it.
        const bool keepsOld = mode == BasicFile::MODE_READ_UPDATE || mode == BasicFile::MODE_APPEND ||
                              mode == BasicFile::MODE_APPEND_UPDATE;
        const bool holdTarget = (flags & ACCESS_UNSAFE) == 0;
        // path goes in as the file's own name and may come back as another one, which is then the
        // path opened below. Exceptions from here still carry name, the file the caller knows.
        if (const int code = prepareWrite(flags, holdTarget, keepsOld, FileException::FL_MEM, path); code != 0) {
            throw FileException(code, name, __FILE__, __LINE__);
        }
    }
    if (!stream.open(path, mode)) {
        // Both values are fetched before the clean-up, so that nothing it does can disturb them.
        const std::int32_t err = stream.lastError();
        const int systemError = stream.systemError();
        // Has to happen here: the file was never marked open, so a later close or discard would
        // return at once.
        cleanUpFailedOpen();
        // The system's words belong to the detail: the code's text stays the code's.
        FileException e(FileException::FL_CANNOT_OPEN,
                        path + " (" +
                            (systemError != 0 ? std::generic_category().message(systemError)
                                              : "#" + std::to_string(err)) +
                            ")",
                        __FILE__, __LINE__);
        e.setSystemError(systemError);
        throw e;
    }
    // Must precede the seek, which throws on a file that still counts as closed.
    markOpen(flags);
    if ((flags & ACCESS_APPEND) != 0) {
        // Brings pos in line with the end of the kept content: appending to a file of 120 bytes
        // starts at 120.
        seek(0, 2);
    } else {
        pos = 0;
    }
}

// Closing twice is harmless. For a written file the order is fixed: bring the data out, close the
// stream, then commit.
void FilePlain::close() {
    if (closed) return;
    if ((access & ACCESS_WRITE) == 0) {
        stream.close();
        markClosed();
        return;
    }
    // After a failed write the content may be incomplete, so it must not reach commit. The caller
    // gets an exception here even if it swallowed the one from the write.
    if (writeFailed) {
        stream.close();
        dropWrite();
        throw FileException(FileException::FL_WRITE, name, __FILE__, __LINE__);
    }
    // Every byte must be on the device before the copy may replace the file.
    bool done = usesTemp ? stream.sync() : stream.flush();
    // The stream's close stands first in the condition so that it also runs when the sync or flush
    // failed.
    done = stream.close() && done;
    if (!done) {
        dropWrite();
        throw FileException(FileException::FL_CANNOT_CLOSE, name, __FILE__, __LINE__);
    }
    const int code = commit(false);
    if (code == FileException::FL_RENAME) {
        throw FileException(code, "Failed to update the file \"" + name + "\"", __FILE__, __LINE__);
    }
    if (code != 0) throw FileException(code, name, __FILE__, __LINE__);
}

void FilePlain::discard() {
    if (closed) return;
    // The result is ignored, since written data is about to be dropped anyway.
    stream.close();
    if ((access & ACCESS_WRITE) == 0) {
        markClosed();
        return;
    }
    if (const int code = dropWrite(); code != 0) throw FileException(code, name, __FILE__, __LINE__);
}

// A short read is no exception: asking for 100 bytes with 40 left gives false and 40 bytes in out.
// pos is not updated here; position() asks the stream.
bool FilePlain::readBytes(std::string& out, std::uint64_t count) {
    if (!stream.read(out, count)) throw FileException(FileException::FL_READ, name, __FILE__, __LINE__);
    return out.size() == count;
}

std::uint64_t FilePlain::read(void* buffer, std::uint64_t count) {
    if (closed) throw FileException(FileException::FL_IS_CLOSED, name, __FILE__, __LINE__);
    if ((access & ACCESS_READ) == 0) throw FileException(FileException::FL_READ, name, __FILE__, __LINE__);
    // Throws only when the end was already reached before the call; a read that runs into the end
    // returns the smaller count.
    if (stream.eof()) throw FileException(FileException::FL_EOF, name, __FILE__, __LINE__);
    std::string bytes;
    if (!stream.read(bytes, count)) throw FileException(FileException::FL_READ, name, __FILE__, __LINE__);
    // Skipped for zero bytes because memcpy must not be given a null pointer, even with length 0.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    pos = stream.tell();
    return bytes.size();
}

std::string FilePlain::writeMessage() const {
    return name + " - BFile error: " + std::to_string(stream.lastError()) +
           " - Access: " + std::to_string(stream.mode());
}

// Always throws, so callers need no return after it. The file stays open; the flag is what makes a
// later close drop the data.
void FilePlain::writeFailedNow() {
    writeFailed = true;
    throw FileException(FileException::FL_WRITE, writeMessage(), __FILE__, __LINE__);
}

bool FilePlain::writeString(const std::string& text) {
    if (!stream.write(text)) writeFailedNow();
    return true;
}

std::uint64_t FilePlain::write(const void* data, std::uint64_t count) {
    if (closed) throw FileException(FileException::FL_IS_CLOSED, name, __FILE__, __LINE__);
    if ((access & ACCESS_WRITE) == 0) {
        throw FileException(FileException::FL_CANNOT_WRITE, name, __FILE__, __LINE__);
    }
    // Placed after the checks, so an empty write to a closed or read-only file still throws.
    if (count == 0) return 0;
    if (!stream.write(std::string(static_cast<const char*>(data), count))) writeFailedNow();
    pos += static_cast<std::int64_t>(count);
    return count;
}

std::string FilePlain::readLine() {
    if (closed) throw FileException(FileException::FL_IS_CLOSED, name, __FILE__, __LINE__);
    if ((access & ACCESS_READ) == 0) {
        throw FileException(FileException::FL_CANNOT_READ, name, __FILE__, __LINE__);
    }
    if (stream.eof()) throw FileException(FileException::FL_EOF, name, __FILE__, __LINE__);
    std::string line = stream.readLine();
    // The text alone cannot show a failure, as a blank line is empty too; the stream's error code
    // decides.
    if (stream.lastError() != 0) throw FileException(FileException::FL_READ, name, __FILE__, __LINE__);
    return line;
}

void FilePlain::writeLine(const std::string& text) {
    if (!stream.writeLine(text)) writeFailedNow();
}

void FilePlain::flush() {
    if (closed) throw FileException(FileException::FL_IS_CLOSED, name, __FILE__, __LINE__);
    if ((access & ACCESS_WRITE) == 0) {
        throw FileException(FileException::FL_CANNOT_WRITE, name, __FILE__, __LINE__);
    }
    if (!stream.flush()) {
        // Buffered data may be lost after this, so the flag keeps close from committing the file.
        writeFailed = true;
        throw FileException(FileException::FL_FLUSH, name, __FILE__, __LINE__);
    }
}

// 0 counts from the start and 2 from the end; any other whence counts from the current position.
// The result is the absolute position: seek(-10, 2) in a file of 100 bytes gives 90.
std::int64_t FilePlain::seek(std::int64_t offset, std::int32_t whence) {
    if (closed) throw FileException(FileException::FL_IS_CLOSED, name, __FILE__, __LINE__);
    const std::int32_t origin = whence == 0   ? BasicFile::SEEK_FROM_BEGIN
                                : whence == 2 ? BasicFile::SEEK_FROM_END
                                              : BasicFile::SEEK_FROM_CURRENT;
    if (!stream.seek(offset, origin)) throw FileException(FileException::FL_POSITION, name, __FILE__, __LINE__);
    pos = stream.tell();
    return pos;
}

std::int64_t FilePlain::position() {
    pos = stream.tell();
    return pos;
}

bool FilePlain::eof() { return stream.eof(); }

int FilePlain::systemError() const { return stream.systemError(); }

}  // namespace Vexaro
