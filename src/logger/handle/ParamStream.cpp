#include "logger/handle/ParamStream.h"

#include <charconv>
#include <cstring>

namespace Vexaro {

namespace {
constexpr char RECORD_SEPARATOR = '\x1C';
}

void ParamStream::appendText(const char* s, std::size_t n) {
    std::size_t keep = n;
    if (n > MAX_TEXT_LENGTH) {
        keep = MAX_TEXT_LENGTH;
        // Not inside a UTF-8 sequence: back to the byte that starts it.
        while (keep > MAX_TEXT_LENGTH - 3 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    }
    text_.reserve(text_.size() + keep + 32);
    text_ += 's';
    // A value must not be able to split its record (0x1C) or shift the
    // parameters after it (an inner 0x1A). A trailing 0x1A stays and serves as
    // the parameter's own separator.
    for (std::size_t i = 0; i < keep; ++i) {
        const char c = s[i];
        if (c == RECORD_SEPARATOR || (c == SEPARATOR && i + 1 < n)) {
            text_ += ' ';
        } else {
            text_ += c;
        }
    }
    if (keep < n) {
        text_ += " [... " + std::to_string(n) + " bytes]";
        text_ += SEPARATOR;
    } else if (n == 0 || s[n - 1] != SEPARATOR) {
        text_ += SEPARATOR;
    }
}

template <typename T>
void ParamStream::appendNumber(T n) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    text_ += 'n';
    text_.append(buf, res.ptr);
    text_ += SEPARATOR;
}

ParamStream& ParamStream::operator<<(const std::string& s) {
    appendText(s.data(), s.size());
    return *this;
}

ParamStream& ParamStream::operator<<(const char* s) {
    if (s == nullptr) {
        appendText("", 0);
    } else {
        appendText(s, std::strlen(s));
    }
    return *this;
}

ParamStream& ParamStream::operator<<(int n) {
    appendNumber(n);
    return *this;
}

ParamStream& ParamStream::operator<<(unsigned int n) {
    appendNumber(n);
    return *this;
}

ParamStream& ParamStream::operator<<(long n) {
    appendNumber(n);
    return *this;
}

ParamStream& ParamStream::operator<<(unsigned long n) {
    appendNumber(n);
    return *this;
}

ParamStream& ParamStream::operator<<(const ParamStream& other) {
    text_ += other.text_;
    return *this;
}

}  // namespace Vexaro
