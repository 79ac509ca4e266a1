#pragma once

#include <cstddef>
#include <string>

#include "config/StringSearcher.h"
#include "config/Token.h"

namespace Vexaro {

// Walks a text token by token with a lexer. Neither the text nor the lexer is
// owned; both must outlive the tokenizer.
class Tokenizer {
  public:
    Tokenizer(const std::string* text, const StringSearcher* searcher);
    Tokenizer(const Tokenizer&) = default;
    Tokenizer& operator=(const Tokenizer&) = default;
    virtual ~Tokenizer() = default;

    // False at the end of the text, without a text or lexer, or when the lexer
    // finds no token; otherwise out gets the next token.
    bool next(Token& out);
    // The end of the last token handed out; never beyond the end of the text.
    std::size_t getPosition() const { return position_; }

  private:
    const std::string* text_;
    std::size_t position_ = 0;
    const StringSearcher* searcher_;
};

}  // namespace Vexaro
