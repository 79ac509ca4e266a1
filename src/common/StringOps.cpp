/*
 * Edits byte strings in place, splits and matches them, and turns numbers into text. The functions
 * share no state: those that take a non-const text change the caller's string, while the Copy
 * variants run the same edit on a copy. trimLeft, trimRight and chomp find the cut first and erase
 * once, so the count they return is the size of that cut. fromDouble sends its result through
 * stripTrailingZeros.
 */
#include "common/StringOps.h"

#include <cstdio>

namespace Vexaro::StringOps {

namespace {

// 32 or less as a signed byte: controls, blank and the whole upper half.
bool trimmable(char c) { return static_cast<signed char>(c) <= 32; }

// Both buffers are cleared even when the key is empty; otherwise the value of a skipped pair such
// as "=x" would run into the next pair.
void storePair(std::map<std::string, std::string>& out, std::string& key, std::string& value) {
    if (!key.empty()) {
        out[key] = value;
    }
    key.clear();
    value.clear();
}

}  // namespace

std::size_t trimLeft(std::string& text) {
    std::size_t n = 0;
    while (n < text.size() && trimmable(text[n])) {
        ++n;
    }
    text.erase(0, n);
    return n;
}

std::size_t trimRight(std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && trimmable(text[end - 1])) {
        --end;
    }
    const std::size_t n = text.size() - end;
    text.erase(end);
    return n;
}

std::size_t trim(std::string& text) {
    const std::size_t right = trimRight(text);
    return right + trimLeft(text);
}

std::size_t chomp(std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) {
        --end;
    }
    const std::size_t n = text.size() - end;
    text.erase(end);
    return n;
}

void toLower(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

std::string toLowerCopy(const std::string& text) {
    std::string copy = text;
    toLower(copy);
    return copy;
}

void padRight(std::string& text, std::size_t width, char ch) {
    if (text.size() < width) {
        text.append(width - text.size(), ch);
    }
}

void padLeft(std::string& text, std::size_t width, char ch) {
    if (text.size() < width) {
        text.insert(0, width - text.size(), ch);
    }
}

void unquote(std::string& text) {
    if (text.empty()) {
        return;
    }
    const char first = text.front();
    if ((first == '"' || first == '\'') && text.back() == first) {
        text.erase(text.size() - 1);
        if (!text.empty()) {
            text.erase(0, 1);
        }
    }
}

std::string unquoteCopy(const std::string& text) {
    std::string copy = text;
    unquote(copy);
    return copy;
}

std::size_t countChar(char ch, const std::string& text, std::size_t pos, std::size_t n) {
    if (pos >= text.size()) {
        return 0;
    }
    // n is compared with what is left after pos, so a huge n such as npos cannot overflow pos + n.
    const std::size_t end = n >= text.size() - pos ? text.size() : pos + n;
    std::size_t count = 0;
    for (std::size_t i = pos; i < end; ++i) {
        if (text[i] == ch) {
            ++count;
        }
    }
    return count;
}

bool matchesAt(const std::string& text, const std::string& part, std::size_t pos) {
    if (pos > text.size() || part.size() > text.size() - pos) {
        return false;
    }
    return text.compare(pos, part.size(), part) == 0;
}

std::size_t replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text would match everywhere and, replaced by nothing, never advance.
    if (from.empty()) {
        return 0;
    }
    std::size_t count = 0;
    std::size_t pos = text.find(from);
    while (pos != std::string::npos) {
        text.replace(pos, from.size(), to);
        ++count;
        // The search resumes behind the inserted text: "aaa" with "aa" replaced by "a" becomes
        // "aa" and counts 1, and a replacement that contains the search text cannot loop.
        pos = text.find(from, pos + to.size());
    }
    return count;
}

bool wildcardMatch(const std::string& pattern, const std::string& text) {
    if (pattern == "*") {
        return true;
    }
    if (pattern == "?") {
        return text.size() == 1;
    }
    // Of all patterns only "*" matches an empty text; "**" and an empty pattern end here with
    // false.
    if (text.empty()) {
        return false;
    }
    if (pattern == "?*") {
        return true;
    }

    // Runs of stars become one and a "?" right after a star is dropped; a star
    // after "?" is kept without becoming the remembered byte.
    std::string q;
    char prev = '\0';
    bool havePrev = false;
    // "a**?b" becomes "a*b", while "?**" stays as it is because prev still holds "?" at the second
    // star.
    for (const char c : pattern) {
        if (havePrev && prev == '*' && (c == '*' || c == '?')) {
            continue;
        }
        q.push_back(c);
        if (c == '*' && havePrev && prev == '?') {
            continue;
        }
        prev = c;
        havePrev = true;
    }

    constexpr std::size_t none = std::string::npos;
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t star = none;
    std::size_t mark = 0;
    // i walks the pattern and j the text; star is the last star passed, and a mismatch sends i
    // back to the byte after it. A round ends when either side is used up.
    for (;;) {
        while (i < q.size() && j < text.size()) {
            if (q[i] == '*') {
                star = i++;
            } else if (q[i] == '?') {
                ++i;
                ++j;
            } else if (text[j++] == q[i]) {
                ++i;
            } else {
                if (star == none) {
                    return false;
                }
                i = star + 1;
                // Try the byte once more against the start of the piece after the star.
                if (j != mark) {
                    // The failed comparison has already moved j on, so it steps back once; mark
                    // remembers the spot, and a second failure there lets j go past the byte.
                    // Without mark, "*b" on "ab" would compare "a" with "b" for ever.
                    mark = j;
                    --j;
                }
            }
        }
        if (j >= text.size()) {
            return i == q.size() || (i + 1 == q.size() && q[i] == '*');
        }
        if (!q.empty() && q.back() == '*') {
            return true;
        }
        if (star == none) {
            return false;
        }
        // The pattern ran out first, so the piece after the last star is tried again on the
        // remaining text: "*ab" on "abab" matches the second "ab" this way.
        i = star + 1;
    }
}

std::string cutToken(std::string& text, char sep) {
    const std::size_t pos = text.find(sep);
    std::string token;
    if (pos == std::string::npos) {
        token.swap(text);
    } else {
        token = text.substr(0, pos);
        text.erase(0, pos + 1);
    }
    return token;
}

void split(const std::string& text, char sep, std::vector<std::string>& out, std::size_t maxCount,
           bool skipEmpty) {
    out.clear();
    if (text.empty()) {
        return;
    }
    // Unsigned on purpose: maxCount 0 wraps to no limit.
    const std::size_t limit = maxCount - 1;
    std::size_t start = 0;
    for (std::size_t pos = text.find(sep); pos != std::string::npos; pos = text.find(sep, start)) {
        // One place is kept for the rest, which is added below with its separators: "a,b,c" with
        // maxCount 2 gives "a" and "b,c". Pieces dropped by skipEmpty do not count.
        if (out.size() == limit) {
            break;
        }
        if (!(skipEmpty && pos == start)) {
            out.push_back(text.substr(start, pos - start));
        }
        start = pos + 1;
    }
    if (start < text.size()) {
        out.push_back(text.substr(start));
    }
}

void parseKeyValues(const std::string& text, char pairSep, char keySep,
                    std::map<std::string, std::string>& out) {
    out.clear();
    std::string key;
    std::string value;
    bool inValue = false;
    // "a=1;b;c=2=3" with ";" and "=" gives a the value "1", b an empty one and c "2=3", because
    // keySep is not looked for once inValue is set.
    for (const char c : text) {
        if (!inValue) {
            if (c == keySep) {
                inValue = true;
            } else if (c == pairSep) {
                // A line without a key separator ends here, so it never glues onto the next key.
                storePair(out, key, value);
            } else {
                key.push_back(c);
            }
        } else if (c == pairSep) {
            storePair(out, key, value);
            inValue = false;
        } else {
            value.push_back(c);
        }
    }
    // The last pair may have no separator behind it; after a closing pairSep the key is empty and
    // nothing is stored.
    storePair(out, key, value);
}

std::string fromLong(std::int32_t value) { return std::to_string(value); }

std::string fromULong(std::uint32_t value) { return std::to_string(value); }

std::string fromUInt64(std::uint64_t value) { return std::to_string(value); }

std::string fromDouble(double value) {
    // Room for 19 characters: the longer rest is cut off on purpose.
    char buffer[20];
    // 12.5 prints as "12.5000000000000" and ends as "12.5"; with 18 integer digits the cut falls
    // right after the dot, which the stripping removes. Infinity and NaN print as letters and pass
    // through.
    std::snprintf(buffer, sizeof buffer, "%.13f", value);
    std::string s(buffer);
    stripTrailingZeros(s);
    return s;
}

void stripTrailingZeros(std::string& s) {
    if (s == "." || s.find_first_not_of("0123456789.-") != std::string::npos) {
        return;
    }
    const std::size_t dot = s.rfind('.');
    if (dot == std::string::npos) {
        return;
    }
    if (dot + 1 == s.size()) {
        s.erase(dot);
        return;
    }
    // k cannot be npos, since the dot itself is not a zero. If k is the dot, the fraction was all
    // zeros and the dot goes too.
    const std::size_t k = s.find_last_not_of('0');
    if (k + 1 == s.size()) {
        return;
    }
    if (k == dot) {
        if (dot == 0) {
            s = "0";
        } else {
            s.erase(dot);
        }
        return;
    }
    s.erase(k + 1);
}

}  // namespace Vexaro::StringOps
