#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Conversions between texts and numbers and small text operations of the core
// library. None of them throws; unparsable numbers give 0.
namespace VexaroCorelib {

// False only for an empty text and for exactly "0".
bool toBool(const std::string& text);
// Decimal with leading blanks and a sign; clamps to the 32-bit limits.
std::int32_t toInt(const std::string& text);
// Decimal as a 32-bit strtoul: a magnitude above 4294967295 gives 4294967295,
// a negative one is negated modulo 2^32.
std::uint32_t toUInt(const std::string& text);
// An optional "-" first, then the digits at the start; clamps to the 64-bit limits.
std::int64_t toInt64(const std::string& text);
// The digits at the start; clamps to the 64-bit limit.
std::uint64_t toUInt64(const std::string& text);
// Positive infinity becomes the largest finite double.
double toDouble(const std::string& text);

std::string toString(bool value);
std::string toString(std::int16_t value);
std::string toString(std::int32_t value);
std::string toString(std::uint32_t value);
std::string toString(std::int64_t value);
std::string toString(std::uint64_t value);
// Fixed point without trailing zeros, or "%.15e" with a three-digit exponent
// for magnitudes above 1e15 or below 1e-15.
std::string toString(double value);

std::string& toLower(std::string& text);
// 0 when the texts are equal ignoring case.
std::int32_t compareNoCase(const std::string& a, const std::string& b);
// Reverses count characters from position (clipped at the end) in place.
void reverse(std::string& text, std::size_t position, std::size_t count);

// The part before the first separator; the text keeps what follows it.
// Without a separator: the whole text, and the text is left empty.
std::string cutAtFirst(std::string& text, char separator);
// The part after the last separator; the text keeps what precedes it.
// Without a separator: the whole text, and the text is left empty.
std::string cutAtLast(std::string& text, char separator);

// maxParts 0 and 0xFFFFFFFF mean no limit; at the limit the rest of the text
// (separators included) is the last part. A text ending in a separator has no
// empty last part.
std::vector<std::string> split(const std::string& text, char separator, std::uint32_t maxParts,
                               bool skipEmpty);

// special becomes escapeChar + code, escapeChar is doubled.
std::string escape(const std::string& text, char special, char code, char escapeChar);
std::u16string escape(const std::u16string& text, char16_t special, char16_t code, char16_t escapeChar);
// The reverse of escape; unknown or trailing escapes are copied as they are.
std::string unescape(const std::string& text, char code, char special, char escapeChar);
std::u16string unescape(const std::u16string& text, char16_t code, char16_t special, char16_t escapeChar);

}  // namespace VexaroCorelib
