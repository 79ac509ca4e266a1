/*
 * Anchors the abstract lexer's vtable here through its out-of-line virtual destructor.
 */
#include "config/StringSearcher.h"

namespace Vexaro {

StringSearcher::~StringSearcher() = default;

}  // namespace Vexaro
