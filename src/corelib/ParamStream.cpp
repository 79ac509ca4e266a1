#include "corelib/ParamStream.h"

namespace VexaroCorelib {

ParamStream::ParamStream() : cursor_(tokens_.end()) {}

// The cursor is an iterator into this stream's own list: copies rebuild it,
// never take it over from the other stream.
ParamStream::ParamStream(const ParamStream& other)
    : StreamBase(other), tokens_(other.tokens_), cursor_(tokens_.begin()) {}

ParamStream::ParamStream(ParamStream&& other) noexcept : cursor_(tokens_.end()) { takeOver(other); }

ParamStream& ParamStream::operator=(const ParamStream& other) {
    assign(other);
    return *this;
}

ParamStream& ParamStream::operator=(ParamStream&& other) noexcept {
    if (this != &other) {
        tokens_.clear();
        takeOver(other);
    }
    return *this;
}

void ParamStream::assign(const ParamStream& other) {
    if (this != &other) tokens_ = other.tokens_;
    cursor_ = tokens_.begin();
}

void ParamStream::takeOver(ParamStream& other) noexcept {
    const bool atEnd = other.cursor_ == other.tokens_.end();
    const auto position = other.cursor_;
    // splice keeps iterators to the moved tokens valid, now inside this list.
    tokens_.splice(tokens_.end(), other.tokens_);
    cursor_ = atEnd ? tokens_.end() : position;
    other.cursor_ = other.tokens_.end();
}

bool ParamStream::get(StreamToken& out) {
    if (cursor_ == tokens_.end()) return false;
    out = *cursor_;
    ++cursor_;
    return true;
}

bool ParamStream::put(const StreamToken& token) {
    if (token.type < 0 || token.type > StreamToken::LastValid) return false;
    if (token.text.empty() && token.type != StreamToken::Text && token.type != StreamToken::WideText)
        return false;
    tokens_.push_back(token);
    if (tokens_.size() == 1) cursor_ = tokens_.begin();
    return true;
}

}  // namespace VexaroCorelib
