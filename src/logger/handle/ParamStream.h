#pragma once

#include <cstddef>
#include <string>

namespace Vexaro {

// The parameters of one numbered log message, encoded as they travel in a
// record: per parameter a type letter ("s" text, "n" number), the value and
// the separator 0x1A.
//
// A text longer than MAX_TEXT_LENGTH keeps its first MAX_TEXT_LENGTH bytes
// (fewer where that would split a UTF-8 sequence), followed by
// " [... <n> bytes]" with its whole length n: a text from outside (a job
// argument, a distributed file) must not put megabytes into every log line.
// A path (at most 4,095 bytes) is never cut.
class ParamStream {
  public:
    static constexpr char SEPARATOR = '\x1A';
    static constexpr std::size_t MAX_TEXT_LENGTH = 4096;

    ParamStream() = default;
    ParamStream(const ParamStream&) = default;
    ParamStream(ParamStream&&) noexcept = default;
    ParamStream& operator=(const ParamStream&) = default;
    ParamStream& operator=(ParamStream&&) noexcept = default;
    virtual ~ParamStream() = default;

    // The start of every chain: ParamStream::create() << a << b.
    static ParamStream create() { return ParamStream(); }

    ParamStream& operator<<(const std::string& s);
    // A null pointer counts as an empty text.
    ParamStream& operator<<(const char* s);
    ParamStream& operator<<(int n);
    ParamStream& operator<<(unsigned int n);
    ParamStream& operator<<(long n);
    ParamStream& operator<<(unsigned long n);
    // Appends the other stream's parameters in their order.
    ParamStream& operator<<(const ParamStream& other);

    std::string str() const { return text_; }
    const std::string& text() const { return text_; }

  private:
    void appendText(const char* s, std::size_t n);
    template <typename T>
    void appendNumber(T n);

    std::string text_;
};

}  // namespace Vexaro
