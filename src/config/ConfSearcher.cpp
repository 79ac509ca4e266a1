/*
 * Cuts configuration text into tokens for a caller that walks it by position. findTokenEnd picks
 * the kind of token from the bytes at pos and returns the position just past it, where the next
 * call can start. skipBlanks jumps over mixed blanks but stops at a line feed, which is a token of
 * its own. Both limit the scan to n bytes through rangeEnd and keep no state between calls; the
 * delimiter tables are shared and only read.
 */
#include "config/ConfSearcher.h"

#include <set>
#include <string_view>

namespace Vexaro {

namespace {

// Built once per process, on first use (function-local statics are thread-safe).
struct Tables {
    std::string delimiters{"=(){}\n"};
    // Runs of delimiters are looked up here, longest first; every entry is one
    // byte long, so each delimiter stays a token of its own.
    std::set<std::string, std::less<>> operators{"=", "(", ")", "{", "}", "\n"};
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

// pos must not lie beyond the text, or the subtraction wraps; both callers test that first.
// Comparing n with what is left, before adding, keeps a huge n from overflowing: with 10 bytes and
// pos 4, n = 20 gives 10 and n = 3 gives 7.
std::size_t rangeEnd(const std::string& text, std::size_t pos, std::size_t n) {
    if (n == std::string::npos || n > text.size() - pos) {
        return text.size();
    }
    return pos + n;
}

bool isQuote(char c) { return c == '"' || c == '\''; }

}  // namespace

ConfSearcher::ConfSearcher() { (void)tables(); }

ConfSearcher::~ConfSearcher() = default;

bool ConfSearcher::isDelimiter(char c) {
    return c != '\0' && tables().delimiters.find(c) != std::string::npos;
}

std::size_t ConfSearcher::skipBlanks(const std::string& text, std::size_t& count, std::size_t pos,
                                     std::size_t n) const {
    count = 0;
    if (pos >= text.size()) {
        return std::string::npos;
    }
    const std::size_t end = rangeEnd(text, pos, n);
    std::size_t i = pos;
    while (i < end && isBlank(text[i]) && text[i] != '\n') {
        ++i;
    }
    count = i - pos;
    // npos tells that the text ran out, not merely the range; count is set either way.
    return i == text.size() ? std::string::npos : i;
}

std::size_t ConfSearcher::findTokenEnd(const std::string& text, bool& significant, std::size_t pos,
                                       std::size_t n) const {
    if (pos >= text.size()) {
        return std::string::npos;
    }
    const std::size_t end = rangeEnd(text, pos, n);
    if (pos >= end) {
        return std::string::npos;
    }
    const char c = text[pos];

    if (isBlank(c) && c != '\n') {
        significant = false;
        std::size_t i = pos + 1;
        while (i < end && text[i] == c) {
            ++i;
        }
        return i;
    }

    significant = true;
    // Tested on the first byte only, so "a#b" stays one word.
    if (c == '#') {
        const std::size_t lf = text.find('\n', pos);
        return lf == std::string::npos || lf > end ? end : lf;
    }

    for (std::size_t i = pos; i < end; ++i) {
        const char b = text[i];
        if (isQuote(b)) {
            if (i > pos) {
                return i;
            }
            std::size_t j = pos + 1;
            while (j < end) {
                if (text[j] == '\\') {
                    // This can step past end when a backslash is the last byte; the loop then
                    // stops and end is returned.
                    j += 2;
                    continue;
                }
                if (text[j] == c) {
                    return j + 1;
                }
                ++j;
            }
            return end;
        }
        if (i > pos && isBlank(b)) {
            return i;
        }
        if (b == '/' && i + 1 < end && (text[i + 1] == '/' || text[i + 1] == '*')) {
            if (i > pos) {
                return i;
            }
            if (text[i + 1] == '/') {
                std::size_t e = text.find('\n', i);
                if (e == std::string::npos || e > end) {
                    e = end;
                }
                if (e > i + 2 && text[e - 1] == '\r') {
                    --e;
                }
                return e;
            }
            const std::size_t close = std::string_view(text).substr(0, end).find("*/", i + 2);
            return close == std::string::npos ? end : close + 2;
        }
        if (isDelimiter(b)) {
            if (i > pos) {
                return i;
            }
            // Longest operator first: three bytes, then two, then one.
            for (std::size_t len = 3; len > 1; --len) {
                if (end - pos >= len &&
                    tables().operators.count(std::string_view(text).substr(pos, len)) != 0) {
                    return pos + len;
                }
            }
            return pos + 1;
        }
    }
    return end;
}

}  // namespace Vexaro
