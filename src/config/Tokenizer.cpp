#include "config/Tokenizer.h"

#include <algorithm>

namespace Vexaro {

Tokenizer::Tokenizer(const std::string* text, const StringSearcher* searcher)
    : text_(text), searcher_(searcher) {}

bool Tokenizer::next(Token& out) {
    if (text_ == nullptr || searcher_ == nullptr || position_ >= text_->size()) {
        return false;
    }
    bool significant = false;
    const std::size_t end = searcher_->findTokenEnd(*text_, significant, position_, std::string::npos);
    // A lexer that does not move forward would make every caller loop for ever.
    if (end == std::string::npos || end <= position_) {
        return false;
    }
    const std::size_t clipped = std::min(end, text_->size());
    out.set(text_->substr(position_, clipped - position_), significant);
    position_ = clipped;
    return true;
}

}  // namespace Vexaro
