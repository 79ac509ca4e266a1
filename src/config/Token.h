#pragma once

#include <string>

namespace Vexaro {

// One piece of a text as a Tokenizer cut it: the bytes exactly as they stand
// (quotes and comment markers included).
class Token {
  public:
    Token() = default;
    Token(const Token&) = default;
    Token& operator=(const Token&) = default;
    virtual ~Token() = default;

    const std::string& getText() const { return text_; }
    // False only for a run of blanks; comments are significant.
    bool isSignificant() const { return significant_; }

    void set(std::string text, bool significant);

  private:
    std::string text_;
    bool significant_ = false;
};

}  // namespace Vexaro
