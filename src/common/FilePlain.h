#pragma once

#include <cstdint>
#include <string>

#include "common/BasicFile.h"
#include "common/FileBase.h"

namespace Vexaro {

// An ordinary file behind the file interface, over one BasicFile. Writes are
// safe unless ACCESS_UNSAFE is given (see FileBase). The destructor of an
// open file commits it, or discards it when reached while an exception
// unwinds the stack.
class FilePlain : public FileBase {
  public:
    explicit FilePlain(const std::string& path);
    ~FilePlain() override;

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
    int systemError() const override;

  private:
    // "<name> - BFile error: <code> - Access: <mode>"
    std::string writeMessage() const;
    void writeFailedNow();

    BasicFile stream;
};

}  // namespace Vexaro
