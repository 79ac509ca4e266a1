#pragma once

#include <cstdint>
#include <string>

#include "corelib/PrimitiveStream.h"

namespace VexaroCorelib {

class InternedString;

// Typed writing and reading over the token transport. A read takes the next
// token whatever its type: when the type is not the one asked for, the value
// is left unchanged and the token is gone all the same. Whether a value was
// written or read is not reported.
class StreamBase : public PrimitiveStream {
  public:
    virtual StreamBase& operator<<(const InternedString& value);
    virtual StreamBase& operator<<(const std::u16string& value);
    virtual StreamBase& operator<<(const std::string& value);
    virtual StreamBase& operator<<(const char16_t* value);  // null writes an empty text
    virtual StreamBase& operator<<(const char* value);      // null writes an empty text
    virtual StreamBase& operator<<(double value);
    virtual StreamBase& operator<<(std::uint64_t value);
    virtual StreamBase& operator<<(std::int64_t value);
    virtual StreamBase& operator<<(std::uint32_t value);
    virtual StreamBase& operator<<(std::int32_t value);
    virtual StreamBase& operator<<(std::uint16_t value);
    virtual StreamBase& operator<<(std::int8_t value);
    virtual StreamBase& operator<<(bool value);

    // Takes a narrow or a wide text.
    virtual StreamBase& operator>>(InternedString& value);
    virtual StreamBase& operator>>(std::u16string& value);
    virtual StreamBase& operator>>(std::string& value);
    virtual StreamBase& operator>>(double& value);
    virtual StreamBase& operator>>(std::uint64_t& value);
    virtual StreamBase& operator>>(std::int64_t& value);
    virtual StreamBase& operator>>(std::uint32_t& value);
    virtual StreamBase& operator>>(std::int32_t& value);
    virtual StreamBase& operator>>(std::uint16_t& value);
    virtual StreamBase& operator>>(std::int8_t& value);
    virtual StreamBase& operator>>(bool& value);

  protected:
    StreamBase() = default;
    StreamBase(const StreamBase&) = default;
    StreamBase& operator=(const StreamBase&) = default;

  private:
    StreamBase& putToken(std::int32_t type, std::string text);
    // The text of the next token when it has the type; the token is consumed either way.
    bool takeToken(std::int32_t type, std::string& text);
    bool takeText(std::string& value);
    bool takeWideText(std::u16string& value);
};

}  // namespace VexaroCorelib
