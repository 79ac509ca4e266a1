#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/FileBase.h"

struct gzFile_s;

namespace Vexaro {

// A gzip-compressed file behind the file interface, read and written as its
// uncompressed content. Opened either for reading or for writing, never both;
// the lock, copy and commit rules are those of FileBase. Appending
// recompresses the old content into a new single-member file first (in the
// copy, in place or not, so the old file survives a failure). Seeking
// backwards is refused while writing.
//
// The content ends where the compressed data ends: files of several members
// and content of 2 GiB or more read whole. A file cut short or damaged is a
// read error, never a clean end of file.
//
// The destructor of an open file commits it (or discards it when reached
// while an exception unwinds the stack) and drops any exception of that.
class FileGZ : public FileBase {
  public:
    explicit FileGZ(const std::string& path);
    ~FileGZ() override;

    void open(std::uint16_t access) override;
    void close() override;
    void discard() override;
    bool readBytes(std::string& out, std::uint64_t count) override;
    std::uint64_t read(void* buffer, std::uint64_t count) override;
    bool writeString(const std::string& text) override;
    std::uint64_t write(const void* data, std::uint64_t count) override;
    std::string readLine() override;
    void writeLine(const std::string& text) override;
    void flush() override;
    std::int64_t seek(std::int64_t offset, std::int32_t whence) override;
    std::int64_t position() override;
    bool eof() override;

  private:
    // Reads more uncompressed bytes into carry: their number, 0 at the end of
    // the content, -1 when the stream is cut short or damaged.
    long fill();
    // Reads to the end once to learn the content's size.
    void learnSize();
    // Writes the old content of an append; the open fails with FL_CANNOT_COPY
    // when that fails, the file left as it was.
    void recompress();
    void closeStream();
    std::size_t available() const { return carry.size() - carryPos; }

    gzFile_s* gzHandle = nullptr;
    // The uncompressed size: for reading -1 until the end has been reached;
    // for writing the bytes written.
    std::int64_t size = -1;
    // Uncompressed bytes read ahead: carry[carryPos, end) is not yet handed out.
    std::string carry;
    std::size_t carryPos = 0;
};

}  // namespace Vexaro
