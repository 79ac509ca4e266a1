/*
 * Overwrites both fields together, so a reused token keeps nothing stale.
 */
#include "config/Token.h"

#include <utility>

namespace Vexaro {

void Token::set(std::string text, bool significant) {
    text_ = std::move(text);
    significant_ = significant;
}

}  // namespace Vexaro
