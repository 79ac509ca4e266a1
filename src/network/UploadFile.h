#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/FileHandle.h"
#include "platform/FileIdentity.h"

namespace Vexaro {

// A data file opened for an upload before it is offered: read as the bytes
// stored on disk (a gzip file too). Used by one thread.
class UploadFile {
  public:
    // The body's size travels as a 32-bit scalar.
    static constexpr std::uint64_t MAX_SIZE = 0xFFFFFFFFull;
    // A body of at most this many bytes goes out with its size in one send, from a Buffer.
    static constexpr std::size_t SMALL_BODY = 65536;

    // Read space for the files of one conversation, made once: room for the
    // size scalar, then the file's bytes. Not cleared: only bytes read are sent.
    class Buffer {
      public:
        static constexpr std::size_t HEAD = 4;
        static constexpr std::size_t CAPACITY = 256 * 1024;
        Buffer() : bytes_(std::make_unique_for_overwrite<char[]>(HEAD + CAPACITY)) {}
        char* head() { return bytes_.get(); }
        char* data() { return bytes_.get() + HEAD; }

      private:
        std::unique_ptr<char[]> bytes_;
    };

    explicit UploadFile(const std::string& path) : path_(path) {}

    // Opens a regular file only and takes its size and identity: 0, or the
    // errno of the failure (EISDIR for a directory; ELOOP for a symbolic link
    // and ENOTSUP for a FIFO or device, both refused without waiting).
    int open();
    bool isOpen() const { return file_.isOpen(); }
    const std::string& path() const { return path_; }
    // Whether the size is known (after open()).
    bool sized() const { return sized_; }
    std::uint64_t size() const { return size_; }
    // The file opened: its path may name another one by now.
    const Platform::FileIdentity& identity() const { return identity_; }
    // False when the file is now of another size than it was known to have.
    bool sizeUnchanged() const;
    // Takes the file's size and modification time again into identity(), for
    // its bytes read again (after a RESEND): 0 or the errno of the look.
    int retakeVersion();
    // The upload checksum of the whole file: 0, or the errno of a read error
    // (EAGAIN: the file held another number of bytes than its size, found by
    // the end or as soon as more were read; EFBIG: too large for the size
    // scalar, left unread). A file of at most SMALL_BODY bytes stays in the
    // buffer (inBuffer()).
    int checksum(Buffer& buffer, std::uint64_t& sum);
    // The buffer holds the bytes checksum() read, size() of them.
    bool inBuffer() const { return inBuffer_; }
    // Reads the whole of a body of at most SMALL_BODY bytes into the buffer,
    // from the start: 0, EAGAIN when the file now holds another number of
    // bytes, or the errno of the read.
    int readSmall(Buffer& buffer);
    // Reads the file again and compares it with the bytes checksum() left in
    // the buffer: 0 when it still holds exactly those, EAGAIN when it holds
    // others, or the errno of the read. The buffered bytes stay as they were.
    int stillInBuffer(Buffer& buffer);
    int descriptor() const { return file_.fd(); }

  private:
    int rewind();

    std::string path_;
    Platform::FileHandle file_;
    Platform::FileIdentity identity_;
    std::uint64_t size_ = 0;
    bool sized_ = false;
    // The file's position is its start (no seek needed).
    bool atStart_ = false;
    bool inBuffer_ = false;
};

}  // namespace Vexaro
