#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/FileHandle.h"

namespace Vexaro {

// The lowest file layer: one buffered binary stream opened by path, with line
// reading and a numbered last error instead of exceptions. Owned by one holder
// and used by one thread at a time.
class BasicFile {
public:
    // Modes: 1 "rb", 2 "wb", 3 "ab", 4 "r+b", 5 "w+b", 6 "a+b"; 0 is closed.
    static constexpr std::int32_t MODE_CLOSED = 0;
    static constexpr std::int32_t MODE_READ = 1;
    static constexpr std::int32_t MODE_WRITE = 2;
    static constexpr std::int32_t MODE_APPEND = 3;
    static constexpr std::int32_t MODE_READ_UPDATE = 4;
    static constexpr std::int32_t MODE_WRITE_UPDATE = 5;
    static constexpr std::int32_t MODE_APPEND_UPDATE = 6;

    // Seek origins of this class: 1 is the end and 2 the current position.
    static constexpr std::int32_t SEEK_FROM_BEGIN = 0;
    static constexpr std::int32_t SEEK_FROM_END = 1;
    static constexpr std::int32_t SEEK_FROM_CURRENT = 2;

    // Values of lastError().
    static constexpr std::int32_t ERR_NOT_OPEN = 1;
    static constexpr std::int32_t ERR_ALREADY_OPEN = 2;
    static constexpr std::int32_t ERR_BAD_MODE = 3;
    static constexpr std::int32_t ERR_OPEN_FAILED = 4;
    static constexpr std::int32_t ERR_BAD_ORIGIN = 5;
    static constexpr std::int32_t ERR_NOT_READABLE = 6;
    static constexpr std::int32_t ERR_READ_FAILED = 7;
    static constexpr std::int32_t ERR_NOT_WRITABLE = 8;  // also: flushing or closing failed
    static constexpr std::int32_t ERR_SHORT_WRITE = 9;
    static constexpr std::int32_t ERR_SEEK_FAILED = 12;

    BasicFile();
    virtual ~BasicFile();
    BasicFile(const BasicFile&) = delete;
    BasicFile& operator=(const BasicFile&) = delete;

    bool open(const std::string& name, std::int32_t mode);
    // Flushes and closes; false (lastError 8, systemError the errno) when either
    // fails. The object is closed afterwards in every case.
    bool close();

    bool read(std::string& out, std::uint64_t count);
    std::string read(std::uint64_t count);
    // The next line without its LF and without any CR; "" at the end (see eof()).
    std::string readLine();
    bool write(const std::string& data);
    bool writeLine(const std::string& text);
    // Hands buffered bytes to the system.
    bool flush();
    // flush() and then makes the data durable on the storage device.
    bool sync();
    bool seek(std::int64_t offset, std::int32_t origin);
    std::int64_t tell();
    bool eof();

    std::int32_t lastError() const { return lastError_; }
    // The errno behind the last failure that the system reported; 0 when none.
    int systemError() const { return systemError_; }
    std::int32_t mode() const { return mode_; }
    const std::string& name() const { return name_; }

private:
    bool readable() const;
    bool writable() const;
    void computeSize();
    // These answer 0 or the errno of the failure and leave lastError_ alone.
    // Hands the pending output to the system.
    int flushPending();
    // Gives back read-ahead bytes so the descriptor stands at tell().
    int dropReadAhead();
    int fillBuffer();
    // Descriptor calls that keep filePos_, so tell() and eof() need no system call.
    int sysRead(char* buf, std::size_t count, std::size_t& got);
    int sysWrite(const char* buf, std::size_t count, std::size_t& written);
    int sysSeek(std::int64_t offset, int whence, std::int64_t& pos);
    void fail(std::int32_t code, int err = 0);

    std::string name_;
    std::int32_t mode_ = 0;
    Platform::FileHandle file_;
    std::int64_t size_ = 0;
    bool sizeKnown_ = false;
    std::int32_t lastError_ = 0;
    int systemError_ = 0;
    std::unique_ptr<char[]> buffer_;
    // Read-ahead: bytes [readPos_, fill_) of buffer_ are read and not yet handed out.
    std::uint32_t readPos_ = 0;
    std::uint32_t fill_ = 0;
    // Pending output: bytes [0, pending_) of buffer_ are written but not yet handed over.
    std::uint32_t pending_ = 0;
    // The descriptor's offset; -1 when only the system knows it.
    std::int64_t filePos_ = -1;
};

}  // namespace Vexaro
