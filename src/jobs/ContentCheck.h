#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/FileHandle.h"

struct z_stream_s;

namespace Vexaro {

// Reads data files once, in large blocks, and finds what makes one damaged:
// a byte below 0x20 other than TAB, LF and CR (NUL included), or content that
// cannot be read to its end. A file that starts with the gzip magic bytes is
// checked in its decompressed form, all its members; one that ends early or
// fails its check is damaged. The same verdicts as reading the file line by
// line through its file object, without its per-file buffers.
//
// One object checks any number of files in turn, on one thread.
class ContentCheck {
  public:
    ContentCheck();
    ~ContentCheck();
    ContentCheck(const ContentCheck&) = delete;
    ContentCheck& operator=(const ContentCheck&) = delete;

    // Opens the file for the check, without following a symbolic link and
    // without waiting on a FIFO. False, with nothing open, when the path is
    // not a regular file. FileException FL_EXISTS_NOT (no such file) or
    // FL_CANNOT_OPEN.
    bool open(const std::string& path);
    // Reads the open file to its end and closes it. FileException
    // FileBase::TEXT_CHARS at the first control byte, FL_READ when the file
    // cannot be read to its end.
    void verify();

  private:
    void checkText(const char* data, std::size_t size) const;
    void readMore(bool& end);
    void verifyPlain(bool end);
    void verifyGzip(bool end);
    // Another gzip member follows the one that ended.
    bool nextMember(bool& end);
    [[noreturn]] void readFailed() const;

    static constexpr std::size_t BLOCK = 64 * 1024;

    Platform::FileHandle file_;
    std::string path_;
    std::unique_ptr<char[]> in_;
    std::unique_ptr<char[]> out_;
    // in_[inPos_, inEnd_) is read and not yet used.
    std::size_t inPos_ = 0;
    std::size_t inEnd_ = 0;
    // Made on the first gzip file, reset for each further one.
    std::unique_ptr<z_stream_s> stream_;
    bool inflating_ = false;
};

}  // namespace Vexaro
