#pragma once

#include "common/Exception.h"

namespace Vexaro {

// Failures of the file classes and file utilities.
class FileException : public Exception {
  public:
    static constexpr int FL_NONE = 0;
    static constexpr int FL_MEM = 1;
    static constexpr int FL_EXISTS_NOT = 2;
    static constexpr int FL_EXISTS = 3;
    static constexpr int FL_IS_OPEN = 4;
    static constexpr int FL_CANNOT_OPEN = 5;
    static constexpr int FL_IS_CLOSED = 6;
    static constexpr int FL_CANNOT_CLOSE = 7;
    static constexpr int FL_ACCESS_COMB = 8;
    static constexpr int FL_CANNOT_READ = 9;
    static constexpr int FL_READ = 10;
    static constexpr int FL_CANNOT_WRITE = 11;
    static constexpr int FL_WRITE = 12;
    static constexpr int FL_FLUSH = 13;
    static constexpr int FL_EOF = 14;
    static constexpr int FL_POSITION = 15;
    static constexpr int FL_CANNOT_UNLOCK = 16;
    static constexpr int FL_CANNOT_LOCK = 17;
    static constexpr int FL_IS_LOCKED = 18;
    static constexpr int FL_CANNOT_COPY = 19;
    static constexpr int FL_RENAME = 20;
    static constexpr int FL_REMOVE = 21;
    static constexpr int FL_CREATE_DIR = 22;
    static constexpr int FL_GET_DIR = 23;
    static constexpr int FL_NO_DIR = 24;
    static constexpr int FL_SPACE = 25;
    static constexpr int FL_ACCESS = 26;
    static constexpr int FL_ERROR = 28;

    static constexpr int CATEGORY = 60;

    using Exception::Exception;

    // The operating system's error number behind the failure; 0 when unknown.
    int systemError() const { return systemError_; }
    void setSystemError(int error) { systemError_ = error; }

    std::string toString() const override;
    // codeText() and, when the system's error is known, its words:
    // "60.2 (No such file or directory)". For a line that keeps the code.
    std::string codeTextWithCause() const;
    // The code's text alone ("File does not exist."), for a line that names the file itself.
    std::string reason() const;
    int category() const override;

  private:
    int systemError_ = 0;
};

}  // namespace Vexaro
