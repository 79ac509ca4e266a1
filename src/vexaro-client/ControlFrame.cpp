/*
 * Joins a prefix and the text into a local line that is dropped on return.
 */
#include "vexaro-client/ControlFrame.h"

namespace Vexaro {

void ControlFrame::notice(const std::string& text) {
    [[maybe_unused]] const std::string line = "ControlFrame::notice: " + text;
}

void ControlFrame::error(const std::string& text) {
    [[maybe_unused]] const std::string line = "ControlFrame::error: " + text;
}

}  // namespace Vexaro
