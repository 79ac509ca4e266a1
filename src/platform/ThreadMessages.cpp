/*
 * Posting finds the target's record by id, while peeking and the descriptor use the caller's own
 * record, which current() makes if there is none yet.
 */
#include "platform/ThreadMessages.h"

#include "platform/ThreadControl.h"

namespace Vexaro::Platform {

bool postThreadMessage(ThreadId to, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
    auto c = ThreadControl::find(to);
    return c && c->post(ThreadMessage{message, wParam, lParam});
}

std::optional<ThreadMessage> peekThreadMessage(PeekMode mode) {
    return ThreadControl::current()->peek(mode == PeekMode::Remove);
}

int messageDescriptor() { return ThreadControl::current()->messageFd(); }

}  // namespace Vexaro::Platform
