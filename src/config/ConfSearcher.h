#pragma once

#include "config/StringSearcher.h"

namespace Vexaro {

// The lexer of the configuration language (also read by the job definitions).
//
// A blank is any byte that is 32 or less read as a signed byte, so 0x80-0xFF
// separate tokens outside quotes and comments. Tokens: a run of one repeated
// blank (not significant); "#..." to the line end; a quoted text up to its
// closing quote, a backslash keeping the next byte from closing it; "//..."
// to the line end without a CR before it; "/*...*/"; each of "=(){}" and LF
// on its own; and words, ended by a blank, a quote, a comment start or a
// delimiter. An unclosed quote or block comment runs to the end of the text.
class ConfSearcher : public StringSearcher {
  public:
    ConfSearcher();
    ConfSearcher(const ConfSearcher&) = default;
    ConfSearcher& operator=(const ConfSearcher&) = default;
    ~ConfSearcher() override;

    std::size_t skipBlanks(const std::string& text, std::size_t& count, std::size_t pos,
                           std::size_t n) const override;
    std::size_t findTokenEnd(const std::string& text, bool& significant, std::size_t pos,
                             std::size_t n) const override;

    // The one-byte delimiters "=(){}" and LF.
    static bool isDelimiter(char c);
    static bool isBlank(char c) { return static_cast<signed char>(c) <= 32; }
};

}  // namespace Vexaro
