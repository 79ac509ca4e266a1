#pragma once

#include <cstdint>
#include <string>

#include "platform/FileHandle.h"

namespace Vexaro {

// A data file opened for an upload before it is offered: read as the bytes
// stored on disk (a gzip file too), its size taken at the open. Used by one
// thread.
class UploadFile {
  public:
    // The body's size travels as a 32-bit scalar.
    static constexpr std::uint64_t MAX_SIZE = 0xFFFFFFFFull;

    explicit UploadFile(const std::string& path) : path_(path) {}

    // 0, or the errno of the failure (EISDIR for a directory).
    int open();
    bool isOpen() const { return file_.isOpen(); }
    const std::string& path() const { return path_; }
    // At the open.
    std::uint64_t size() const { return size_; }
    // False when the file is now of another size than at the open.
    bool sizeUnchanged() const;
    // The upload checksum of the whole file: 0, or the errno of a read error
    // (EAGAIN: the file holds another number of bytes than at the open).
    int checksum(std::uint64_t& sum);
    // All size() bytes from the start into out; errors as checksum.
    int readAll(char* out);
    int descriptor() const { return file_.fd(); }

  private:
    std::string path_;
    Platform::FileHandle file_;
    std::uint64_t size_ = 0;
    // The file's position is its start (no seek needed).
    bool atStart_ = false;
};

}  // namespace Vexaro
