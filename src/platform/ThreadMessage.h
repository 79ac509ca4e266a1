#pragma once

#include <cstdint>

namespace Vexaro::Platform {

// Message numbers of the thread queues; the values are the ones the service's
// peers and log lines know them by.
constexpr std::uint32_t WM_DESTROY = 0x0002;  // "please end": ThreadInstance::kill posts it
constexpr std::uint32_t WM_CLOSE = 0x0010;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_USER = 0x0400;  // first value free for the service's own messages

// One entry of a thread's message queue.
struct ThreadMessage {
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;  // ThreadInstance::kill puts the exit code asked for here
    std::int64_t lParam = 0;
};

}  // namespace Vexaro::Platform
