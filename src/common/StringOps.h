#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Byte-string helpers. Texts are plain bytes (no character set); nothing here
// throws or keeps state. Several rules are deliberately odd because stored
// files and callers depend on them; each is noted where it applies.
namespace Vexaro::StringOps {

// Trimming removes every byte that is 32 or less when read as a signed byte:
// the control bytes, the blank and also 0x80-0xFF. Each returns the number of
// bytes removed.
std::size_t trimLeft(std::string& text);
std::size_t trimRight(std::string& text);
std::size_t trim(std::string& text);
// Removes trailing CR and LF bytes in any number and order.
std::size_t chomp(std::string& text);

// Lowers only A-Z, whatever locale the process has set.
void toLower(std::string& text);
std::string toLowerCopy(const std::string& text);

// Fill to width with ch; a text already that long (or longer) stays.
void padRight(std::string& text, std::size_t width, char ch);
void padLeft(std::string& text, std::size_t width, char ch);

// Removes one pair of enclosing double quotes or apostrophes (a text that is a
// single quote character becomes empty).
void unquote(std::string& text);
std::string unquoteCopy(const std::string& text);

// Occurrences of ch in text[pos, pos + n), the range cut at the text's end.
std::size_t countChar(char ch, const std::string& text, std::size_t pos, std::size_t n);
// part stands in text at pos (false when it would reach past the end).
bool matchesAt(const std::string& text, const std::string& part, std::size_t pos);
// Replaces every occurrence left to right, never rescanning inserted text;
// returns the count. An empty search text changes nothing and returns 0.
std::size_t replaceAll(std::string& text, const std::string& from, const std::string& to);
// "*" any run of bytes, "?" one byte. Greedy and without backtracking beyond
// the last star: "*aab" does not match "aaab". Bytes compare exactly.
bool wildcardMatch(const std::string& pattern, const std::string& text);

// Returns the text before the first sep (all of it when there is none) and
// removes it and the separator from text.
std::string cutToken(std::string& text, char sep);
// Splits at sep into at most maxCount pieces (0: no limit); a trailing empty
// piece is dropped, so "a," gives one piece and "," one empty piece.
void split(const std::string& text, char sep, std::vector<std::string>& out, std::size_t maxCount,
           bool skipEmpty);
// Pairs separated by pairSep, each split at its first keySep. A pair without
// keySep is a key with an empty value; pairs with an empty key are skipped; a
// later equal key replaces the earlier value.
void parseKeyValues(const std::string& text, char pairSep, char keySep,
                    std::map<std::string, std::string>& out);

std::string fromLong(std::int32_t value);
std::string fromULong(std::uint32_t value);
std::string fromUInt64(std::uint64_t value);
// "%.13f" cut to its first 19 characters, then stripTrailingZeros: values of
// 19 or more integer digits lose their last digits.
std::string fromDouble(double value);
// "12.500" -> "12.5", "12.000" -> "12", ".000" -> "0"; texts with bytes other
// than digits, "." and "-", or without ".", stay.
void stripTrailingZeros(std::string& s);

}  // namespace Vexaro::StringOps
