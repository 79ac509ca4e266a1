#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/ThreadWait.h"

namespace VexaroTest {

// A thread body's script: it waits until the test opens the gate (or the
// thread is asked to end), then returns `result`.
struct Gate {
    Gate() {
        if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    }
    ~Gate() {
        open();
        if (fds[0] >= 0) ::close(fds[0]);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void open() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }

    int fds[2];
    std::uint32_t result = 0;
    std::atomic<int> entered{0};
};

inline std::uint32_t waitAtGate(void* arg) {
    auto* gate = static_cast<Gate*>(arg);
    ++gate->entered;
    Vexaro::Platform::waitReadable(gate->fds[0], -1);
    return gate->result;
}

// Returns at once with the code the argument points to.
inline std::uint32_t returnAtOnce(void* arg) { return *static_cast<std::uint32_t*>(arg); }

}  // namespace VexaroTest
