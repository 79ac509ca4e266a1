#pragma once

#include "platform/ThreadId.h"
#include "platform/ThreadMessage.h"

#include <cstdint>
#include <optional>

namespace Vexaro::Platform {

// Thread message queues. Every thread started through the layer has a queue
// from before its body runs; a foreign thread (the main thread) gets one when
// it first uses the layer. Messages are kept in the order posted. Posting
// never wakes a waiting thread: bodies look at their queue between waits.

// Appends a message to the queue of thread `to`. False when that thread is
// unknown to the layer or has ended, or its queue is full.
bool postThreadMessage(ThreadId to, std::uint32_t message, std::uint64_t wParam = 0,
                       std::int64_t lParam = 0);

enum class PeekMode { Keep, Remove };

// The first message of the calling thread's queue, if any; with
// PeekMode::Remove it is also taken off the queue. Never blocks.
std::optional<ThreadMessage> peekThreadMessage(PeekMode mode);

// A descriptor of the calling thread that is readable while its queue holds a
// message: for waits that must also end on a post (WM_DESTROY), through the
// layer's waits or a poll set of one's own. -1 when it cannot be made.
int messageDescriptor();

}  // namespace Vexaro::Platform
