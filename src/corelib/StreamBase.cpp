/*
 * Turns typed values into tokens of a type number and a text, and back again. Writers format the
 * value and pass it to put; readers pull one token with get and convert it only if its type fits,
 * so reads must follow the order and types of the writes. Texts are escaped on writing and
 * unescaped on reading, and wide texts are also packed into bytes. The prepare hooks see a text
 * before escaping and the finish hooks after unescaping, so both work on plain text.
 */
#include "corelib/StreamBase.h"

#include <utility>

#include "corelib/InternedString.h"
#include "corelib/TextUtils.h"

namespace VexaroCorelib {

namespace {

// Replaces line feeds by an escape sequence; unescapeText takes the same pair in reverse order and
// must stay its mirror.
std::string escapeText(const std::string& text) { return escape(text, '\n', 'n', '\\'); }

std::string unescapeText(const std::string& text) { return unescape(text, 'n', '\n', '\\'); }

// Each unit is written low byte first whatever the machine's byte order: U+20AC gives the bytes AC
// 20. Escaping works on whole units before the split, so a unit such as U+010A still puts a 0A
// byte into the token.
std::string encodeWide(const std::u16string& text) {
    const std::u16string escaped = escape(text, u'\n', u'n', u'\\');
    std::string bytes;
    bytes.reserve(escaped.size() * 2);
    for (const char16_t c : escaped) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

std::u16string decodeWide(const std::string& bytes) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    // Stops before a lone last byte, so an odd length loses that byte instead of reading past the
    // end.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Going through unsigned char prevents sign extension: where char is signed, AC would
        // widen to FFFFFFAC and overwrite the high byte.
        const auto low = static_cast<unsigned char>(bytes[i]);
        const auto high = static_cast<unsigned char>(bytes[i + 1]);
        text += static_cast<char16_t>(low | (high << 8));
    }
    return unescape(text, u'n', u'\n', u'\\');
}

}  // namespace

// The result of put is dropped, so a refused token leaves no trace for the caller and the next
// write goes on as usual.
StreamBase& StreamBase::putToken(std::int32_t type, std::string text) {
    put(StreamToken{type, std::move(text)});
    return *this;
}

// The caller's text is written only on a match, which lets the readers keep their old value on any
// failure.
bool StreamBase::takeToken(std::int32_t type, std::string& text) {
    StreamToken token;
    if (!get(token) || token.type != type) return false;
    text = std::move(token.text);
    return true;
}

// The value is replaced only once the token has matched, and the hook then edits it in place.
bool StreamBase::takeText(std::string& value) {
    std::string text;
    if (!takeToken(StreamToken::Text, text)) return false;
    value = unescapeText(text);
    finishGet(value);
    return true;
}

bool StreamBase::takeWideText(std::u16string& value) {
    std::string bytes;
    if (!takeToken(StreamToken::WideText, bytes)) return false;
    value = decodeWide(bytes);
    finishGetWide(value);
    return true;
}

// Pooled texts are written without the prepare hooks. A handle that holds nothing is not wide, so
// it writes an empty narrow text.
StreamBase& StreamBase::operator<<(const InternedString& value) {
    if (value.isWide()) return putToken(StreamToken::WideText, encodeWide(value.wideText()));
    return putToken(StreamToken::Text, escapeText(value.text()));
}

StreamBase& StreamBase::operator<<(const std::u16string& value) {
    std::u16string copy = value;
    preparePutWide(copy);
    return putToken(StreamToken::WideText, encodeWide(copy));
}

// The hook may rewrite the text, so it gets a copy and the caller's string stays unchanged.
StreamBase& StreamBase::operator<<(const std::string& value) {
    std::string copy = value;
    preparePut(copy);
    return putToken(StreamToken::Text, escapeText(copy));
}

StreamBase& StreamBase::operator<<(const char16_t* value) {
    return putToken(StreamToken::WideText,
                    encodeWide(value != nullptr ? std::u16string(value) : std::u16string()));
}

// The text ends at the first null character, and like the wide pointer version this one skips the
// prepare hook.
StreamBase& StreamBase::operator<<(const char* value) {
    return putToken(StreamToken::Text, escapeText(value != nullptr ? std::string(value) : std::string()));
}

StreamBase& StreamBase::operator<<(double value) { return putToken(StreamToken::Double, toString(value)); }

StreamBase& StreamBase::operator<<(std::uint64_t value) {
    return putToken(StreamToken::UInt64, toString(value));
}

StreamBase& StreamBase::operator<<(std::int64_t value) {
    return putToken(StreamToken::Int64, toString(value));
}

StreamBase& StreamBase::operator<<(std::uint32_t value) {
    return putToken(StreamToken::UInt32, toString(value));
}

StreamBase& StreamBase::operator<<(std::int32_t value) {
    return putToken(StreamToken::Int32, toString(value));
}

StreamBase& StreamBase::operator<<(std::uint16_t value) {
    return putToken(StreamToken::UInt16, toString(static_cast<std::int32_t>(value)));
}

// int8_t is normally a character type, so widening it makes sure that -5 is formatted as a number
// and not as a character.
StreamBase& StreamBase::operator<<(std::int8_t value) {
    return putToken(StreamToken::Int8, toString(static_cast<std::int32_t>(value)));
}

StreamBase& StreamBase::operator<<(bool value) { return putToken(StreamToken::Bool, toString(value)); }

// The token decides which pool the handle ends up in, whatever it held before. Assigning also
// gives up the handle's earlier reference; with a token of another type, or none, it keeps its
// text and reference.
StreamBase& StreamBase::operator>>(InternedString& value) {
    StreamToken token;
    if (!get(token)) return *this;
    if (token.type == StreamToken::Text) {
        std::string text = unescapeText(token.text);
        finishGet(text);
        value.assign(text);
    } else if (token.type == StreamToken::WideText) {
        std::u16string text = decodeWide(token.text);
        finishGetWide(text);
        value.assign(text);
    }
    return *this;
}

StreamBase& StreamBase::operator>>(std::u16string& value) {
    takeWideText(value);
    return *this;
}

StreamBase& StreamBase::operator>>(std::string& value) {
    takeText(value);
    return *this;
}

// As in the other numeric readers, the conversion runs only on a token of exactly this type; an
// Int32 token is not widened to a double.
StreamBase& StreamBase::operator>>(double& value) {
    std::string text;
    if (takeToken(StreamToken::Double, text)) value = toDouble(text);
    return *this;
}

StreamBase& StreamBase::operator>>(std::uint64_t& value) {
    std::string text;
    if (takeToken(StreamToken::UInt64, text)) value = toUInt64(text);
    return *this;
}

StreamBase& StreamBase::operator>>(std::int64_t& value) {
    std::string text;
    if (takeToken(StreamToken::Int64, text)) value = toInt64(text);
    return *this;
}

StreamBase& StreamBase::operator>>(std::uint32_t& value) {
    std::string text;
    if (takeToken(StreamToken::UInt32, text)) value = toUInt(text);
    return *this;
}

StreamBase& StreamBase::operator>>(std::int32_t& value) {
    std::string text;
    if (takeToken(StreamToken::Int32, text)) value = toInt(text);
    return *this;
}

StreamBase& StreamBase::operator>>(std::uint16_t& value) {
    std::string text;
    // Keeps the low 16 bits, so 65537 reads as 1 and -1 as 65535.
    if (takeToken(StreamToken::UInt16, text)) value = static_cast<std::uint16_t>(toInt(text) & 0xFFFF);
    return *this;
}

StreamBase& StreamBase::operator>>(std::int8_t& value) {
    std::string text;
    if (takeToken(StreamToken::Int8, text)) {
        // Keeps the low 8 bits and reads them as signed: -5 masks to 251 and comes back as -5,
        // while 200 becomes -56.
        value = static_cast<std::int8_t>(static_cast<std::uint8_t>(toInt(text) & 0xFF));
    }
    return *this;
}

StreamBase& StreamBase::operator>>(bool& value) {
    std::string text;
    if (takeToken(StreamToken::Bool, text)) value = toBool(text);
    return *this;
}

}  // namespace VexaroCorelib
