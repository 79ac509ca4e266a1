#include "corelib/TextUtils.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace VexaroCorelib {

namespace {

// Compares with the ASCII range directly, so the locale plays no part and a negative char needs no
// cast, unlike std::isspace and std::tolower below.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits from pos, or limit (with saturated set) when it is larger.
std::uint64_t readDigits(const std::string& text, std::size_t pos, std::uint64_t limit, bool& saturated) {
    std::uint64_t value = 0;
    saturated = false;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
        // Tested before the multiplication, so that value * 10 + digit can neither pass limit nor
        // wrap. With limit 4294967295 and value 429496729, digit 5 gives 4294967290 / 10 =
        // 429496729 and is accepted; digit 6 gives 429496728 and saturates. The subtraction needs
        // a limit of at least 9.
        if (value > (limit - digit) / 10) {
            saturated = true;
            return limit;
        }
        value = value * 10 + digit;
    }
    return value;
}

// With special ',', code 'c' and escapeChar '/', the text "a,b/" becomes "a/cb//". Doubling
// escapeChar is what lets unescapeText tell a real '/' followed by 'c' from an escaped comma.
template <typename Text>
Text escapeText(const Text& text, typename Text::value_type special, typename Text::value_type code,
                typename Text::value_type escapeChar) {
    Text out;
    out.reserve(text.size());
    for (const auto c : text) {
        if (c == special) {
            out += escapeChar;
            out += code;
        } else if (c == escapeChar) {
            out += escapeChar;
            out += escapeChar;
        } else {
            out += c;
        }
    }
    return out;
}

template <typename Text>
Text unescapeText(const Text& text, typename Text::value_type code, typename Text::value_type special,
                  typename Text::value_type escapeChar) {
    Text out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = text[i];
        // An escape character at the very end has no partner to read, so it is copied like an
        // ordinary character.
        if (c != escapeChar || i + 1 == text.size()) {
            out += c;
            continue;
        }
        // Both characters of a pair are consumed together. With the characters used above, "//c"
        // therefore yields "/c" and not "/,", because the second '/' cannot start a new escape.
        const auto next = text[++i];
        if (next == code) {
            out += special;
        } else if (next == escapeChar) {
            out += escapeChar;
        } else {
            out += c;
            out += next;
        }
    }
    return out;
}

}  // namespace

// There is no parsing here: "00", " 0" and "false" are all true.
bool toBool(const std::string& text) { return !(text.empty() || text == "0"); }

std::int32_t toInt(const std::string& text) {
    // long is 64 bits here; on overflow strtol itself saturates, so the clamp covers every case.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long>(value, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t toUInt(const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    bool saturated = false;
    const std::uint64_t magnitude =
        readDigits(text, pos, std::numeric_limits<std::uint32_t>::max(), saturated);
    // Saturation is checked before the sign, so a too large magnitude gives 4294967295 with a
    // minus in front as well. A magnitude that fits is negated: "-1" becomes 4294967295 and "-5"
    // becomes 4294967291.
    if (saturated) return std::numeric_limits<std::uint32_t>::max();
    const auto value = static_cast<std::uint32_t>(magnitude);
    return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

std::int64_t toInt64(const std::string& text) {
    const bool negative = !text.empty() && text[0] == '-';
    bool saturated = false;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further than the positive one, so the limit is raised by 1
    // for a minus sign.
    const std::uint64_t magnitude = readDigits(text, negative ? 1 : 0, max + (negative ? 1 : 0), saturated);
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // The magnitude 9223372036854775808 has no positive counterpart in 64 bits; casting and
    // negating it would not work, so the minimum is returned directly.
    if (magnitude > max) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

std::uint64_t toUInt64(const std::string& text) {
    bool saturated = false;
    return readDigits(text, 0, std::numeric_limits<std::uint64_t>::max(), saturated);
}

double toDouble(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    if (value == std::numeric_limits<double>::infinity()) return std::numeric_limits<double>::max();
    return value;
}

std::string toString(bool value) { return value ? "1" : "0"; }

std::string toString(std::int16_t value) { return toString(static_cast<std::int32_t>(value)); }

std::string toString(std::int32_t value) {
    char buf[15];
    std::snprintf(buf, sizeof buf, "%d", value);
    return buf;
}

std::string toString(std::uint32_t value) {
    char buf[15];
    std::snprintf(buf, sizeof buf, "%u", value);
    return buf;
}

std::string toString(std::int64_t value) {
    char buf[30];
    std::snprintf(buf, sizeof buf, "%" PRId64, value);
    return buf;
}

std::string toString(std::uint64_t value) {
    char buf[30];
    std::snprintf(buf, sizeof buf, "%" PRIu64, value);
    return buf;
}

std::string toString(double value) {
    if (value == 0.0) return "0";
    const bool exponent =
        (value > 0 && (value > 1e15 || value < 1e-15)) || (value < 0 && (value < -1e15 || value > -1e-15));
    // Fixed point is used up to a magnitude of 1e15, which needs 16 digits, a point, 14 decimals
    // and a sign, far less than the buffer holds.
    char buf[330];
    std::snprintf(buf, sizeof buf, exponent ? "%.15e" : "%.14f", value);
    std::string text = buf;
    if (exponent) {
        // The text form has always carried three exponent digits; the C library here prints two.
        const std::size_t e = text.find('e');
        // Infinity also takes the exponent branch but prints without an 'e', so it is returned
        // unchanged. For 1.5e20 the text ends in "e+20"; e + 2 skips the letter and the sign, and
        // one zero is inserted to give "e+020".
        if (e != std::string::npos && e + 2 < text.size()) {
            const std::size_t digits = text.size() - (e + 2);
            if (digits < 3) text.insert(e + 2, 3 - digits, '0');
        }
        return text;
    }
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        // The zeros are removed back to the point at most, so those of the whole part survive:
        // "100.00000000000000" shrinks to "100." and then to "100".
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

std::string& toLower(std::string& text) {
    // Works byte by byte. The cast to unsigned char is required because std::tolower is undefined
    // for negative values other than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::int32_t compareNoCase(const std::string& a, const std::string& b) {
    // toLower works in place, so both texts are copied first. The sign of the result gives the
    // order of the lower-cased texts.
    std::string la = a;
    std::string lb = b;
    return toLower(la).compare(toLower(lb));
}

void reverse(std::string& text, std::size_t position, std::size_t count) {
    if (position >= text.size()) return;
    // Clipping against the remaining length avoids computing position + count, which could wrap
    // for a very large count such as npos.
    const std::size_t n = std::min(count, text.size() - position);
    if (n < 2) return;
    const auto first = text.begin() + static_cast<std::ptrdiff_t>(position);
    std::reverse(first, first + static_cast<std::ptrdiff_t>(n));
}

// Cutting "a=b=c" at '=' returns "a" and leaves "b=c", so repeated calls walk through the fields
// from the left. The separator itself is dropped.
std::string cutAtFirst(std::string& text, char separator) {
    const std::size_t at = text.find(separator);
    if (at == std::string::npos) return std::exchange(text, std::string());
    std::string head = text.substr(0, at);
    text.erase(0, at + 1);
    return head;
}

// The counterpart from the right: "a=b=c" returns "c" and leaves "a=b".
std::string cutAtLast(std::string& text, char separator) {
    const std::size_t at = text.rfind(separator);
    if (at == std::string::npos) return std::exchange(text, std::string());
    std::string tail = text.substr(at + 1);
    text.erase(at);
    return tail;
}

std::vector<std::string> split(const std::string& text, char separator, std::uint32_t maxParts,
                               bool skipEmpty) {
    std::vector<std::string> parts;
    const std::uint32_t limit = maxParts - 1;  // 0 wraps to "no limit"
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Parts dropped by skipEmpty do not count towards the limit, and the rest is taken as it
        // stands. "a,,b" with maxParts 2 and skipEmpty gives "a" and ",b".
        if (parts.size() >= limit) {
            parts.push_back(text.substr(pos));
            break;
        }
        const std::size_t at = text.find(separator, pos);
        if (at == std::string::npos) {
            parts.push_back(text.substr(pos));
            break;
        }
        if (at > pos || !skipEmpty) parts.push_back(text.substr(pos, at - pos));
        pos = at + 1;
    }
    return parts;
}

std::string escape(const std::string& text, char special, char code, char escapeChar) {
    return escapeText(text, special, code, escapeChar);
}

std::u16string escape(const std::u16string& text, char16_t special, char16_t code, char16_t escapeChar) {
    return escapeText(text, special, code, escapeChar);
}

std::string unescape(const std::string& text, char code, char special, char escapeChar) {
    return unescapeText(text, code, special, escapeChar);
}

std::u16string unescape(const std::u16string& text, char16_t code, char16_t special, char16_t escapeChar) {
    return unescapeText(text, code, special, escapeChar);
}

}  // namespace VexaroCorelib
