#pragma once

#include <cstddef>
#include <string>

namespace Vexaro {

// A lexer: where blanks end and where a token that starts at a position ends.
// Every operation looks at text[pos, pos + n) only, n == npos meaning up to
// the end of the text.
class StringSearcher {
  public:
    StringSearcher() = default;
    StringSearcher(const StringSearcher&) = default;
    StringSearcher& operator=(const StringSearcher&) = default;
    virtual ~StringSearcher();

    // The first position at or after pos that does not hold a blank (or holds
    // a line end); count receives the bytes passed over; npos at the end.
    virtual std::size_t skipBlanks(const std::string& text, std::size_t& count, std::size_t pos,
                                   std::size_t n) const = 0;
    // One past the last byte of the token that begins at pos, never beyond the
    // range; significant tells whether the token matters to a grammar. npos
    // when no token begins at pos.
    virtual std::size_t findTokenEnd(const std::string& text, bool& significant, std::size_t pos,
                                     std::size_t n) const = 0;
};

}  // namespace Vexaro
