#pragma once

#include <cstdint>
#include <string>

namespace VexaroCorelib {

// One typed value of a parameter stream, held as text.
struct StreamToken {
    // Types 1, 2, 8 and 11 are valid but no operator writes or reads them.
    static constexpr std::int32_t Bool = 0;
    static constexpr std::int32_t Int32 = 3;
    static constexpr std::int32_t UInt32 = 4;
    static constexpr std::int32_t Int64 = 5;
    static constexpr std::int32_t UInt64 = 6;
    static constexpr std::int32_t Double = 7;
    static constexpr std::int32_t Text = 9;       // escaped
    static constexpr std::int32_t WideText = 10;  // escaped, then 16-bit units as bytes, low byte first
    static constexpr std::int32_t Int8 = 12;
    static constexpr std::int32_t UInt16 = 13;
    static constexpr std::int32_t LastValid = 13;
    static constexpr std::int32_t None = 14;  // a reader's scratch token before anything was read

    std::int32_t type = None;
    std::string text;
};

}  // namespace VexaroCorelib
