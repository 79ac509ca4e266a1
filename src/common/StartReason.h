#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace Vexaro {

// The reason a failed start gives ("Vexaro Client cannot start: <reason>").
// Only startReason makes one, and the start-failure path (CoreException, the
// runner, StartFailure, the Core's closing line) takes nothing else: a reason
// built by hand does not compile there.
//
// Build every reason in one startReason call that begins with its first
// fixed words as a string literal, the other fixed words as literals among
// the pieces: the operator's guide has a row for each reason, and
// tests/config/OperatingGuideTest.cpp reads these calls in src/ to check that
// every one has its row.
class StartReason {
  public:
    // No reason.
    StartReason() = default;

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    void clear() { text_.clear(); }
    // "Vexaro Client cannot start: <reason>"
    std::string line() const { return "Vexaro Client cannot start: " + text_; }
    // This reason with a tail of its own ("; see <log>"), made by startReason too.
    StartReason followedBy(const StartReason& tail) const { return StartReason(text_ + tail.text_); }

  private:
    explicit StartReason(std::string text) : text_(std::move(text)) {}

    template <std::size_t N, typename... Pieces>
    friend StartReason startReason(const char (&words)[N], const Pieces&... pieces);

    std::string text_;
};

// A piece of a reason: texts as they are, whole numbers in decimal.
template <typename Piece>
void appendStartReasonPiece(std::string& text, const Piece& piece) {
    if constexpr (std::integral<Piece> && !std::same_as<Piece, char> && !std::same_as<Piece, bool>) {
        text += std::to_string(piece);
    } else {
        text += std::string_view(piece);
    }
}

// The reason joined from its pieces, beginning with fixed words.
template <std::size_t N, typename... Pieces>
StartReason startReason(const char (&words)[N], const Pieces&... pieces) {
    std::string text(words);
    (appendStartReasonPiece(text, pieces), ...);
    return StartReason(std::move(text));
}

}  // namespace Vexaro
