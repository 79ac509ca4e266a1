#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace Vexaro {

// The reason a failed start gives ("Vexaro Client cannot start: <reason>"),
// joined from its pieces: texts as they are, whole numbers in decimal.
//
// Build every reason in one such call, its fixed words as string literals
// among the pieces: the operator's guide has a row for each reason, and
// tests/config/OperatingGuideTest.cpp reads these calls in src/ to check that
// every one has its row.
template <typename Piece>
void appendStartReasonPiece(std::string& text, const Piece& piece) {
    if constexpr (std::integral<Piece> && !std::same_as<Piece, char> && !std::same_as<Piece, bool>) {
        text += std::to_string(piece);
    } else {
        text += std::string_view(piece);
    }
}

template <typename... Pieces>
std::string startReason(const Pieces&... pieces) {
    std::string text;
    (appendStartReasonPiece(text, pieces), ...);
    return text;
}

}  // namespace Vexaro
