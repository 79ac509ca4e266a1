/*
 * Matches text against a glob in one forward pass with backtracking to a single star. The pattern
 * is first reduced so that stars never stand side by side, then a literal prefix is checked, and
 * then a loop advances through both strings.
 */
#include "corelib/GlobMatch.h"

namespace VexaroCorelib {

std::string collapseStars(const std::string& pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (const char c : pattern) {
        if (c == '*' && !out.empty() && out.back() == '*') continue;
        out += c;
    }
    return out;
}

bool globMatch(const std::string& text, const std::string& pattern, std::uint32_t position,
               std::uint32_t length) {
    const std::string p = collapseStars(pattern);
    if (position >= text.size()) return pattern.empty() || pattern == "*";
    if (length == 0) return false;
    if (p.empty()) return false;
    // At least one character is left here, which is what the "?" needs.
    if (p == "*" || p == "?*") return true;

    const std::size_t te = text.size();
    const std::size_t pe = p.size();
    std::size_t t = position;
    std::size_t k = 0;
    const auto same = [&](std::size_t ti, std::size_t pi) { return p[pi] == '?' || p[pi] == text[ti]; };

    // Up to the first "*" there is nothing to backtrack to.
    for (; t < te && k < pe && p[k] != '*'; ++t, ++k) {
        if (!same(t, k)) return false;
    }

    // Only the latest "*" is retried: with runs collapsed that is enough.
    bool canRetry = false;
    std::size_t retryText = 0;
    std::size_t afterStar = 0;
    // Lets the star take one more character. For "abab" and "*ab" the first "ab" ends too early,
    // so t restarts at 1, then at 2, where the match reaches the end.
    const auto retry = [&] {
        k = afterStar;
        t = retryText++;
    };
    for (;;) {
        while (t < te && k < pe) {
            if (p[k] == '*') {
                if (++k == pe) return true;
                canRetry = true;
                retryText = t + 1;
                afterStar = k;
            } else if (same(t, k)) {
                ++t;
                ++k;
            } else if (canRetry) {
                retry();
            } else {
                return false;
            }
        }
        // The text has run out, and a later start would leave even less of it, so only a final
        // star can still match.
        if (k < pe) return t == te && k + 1 == pe && p[k] == '*';
        if (t == te || p[pe - 1] == '*') return true;
        if (!canRetry) return false;
        retry();
    }
}

}  // namespace VexaroCorelib
