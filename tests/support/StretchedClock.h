#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>

#include "platform/Clock.h"

namespace VexaroTest {

// Simulated time on a busy machine: every sleep runs `factor` times longer
// than asked (both clocks move by that much); nothing else moves time. A
// wake descriptor that is readable ends a sleep at once, as on the other
// simulated clocks.
class StretchedClock final : public Vexaro::Platform::Clock {
  public:
    StretchedClock(std::int64_t startWallMillis, int factor) : wall_(startWallMillis), factor_(factor) {}

    std::int64_t wallMillis() override { return wall_.load(); }
    std::int64_t monotonicMillis() override { return mono_.load(); }
    bool sleepFor(std::int64_t ms, int wakeFd) override {
        pollfd p{wakeFd, POLLIN, 0};
        if (wakeFd >= 0 && ::poll(&p, 1, 0) > 0) return true;
        if (ms > 0) {
            wall_ += ms * factor_;
            mono_ += ms * factor_;
            ++sleeps_;
        }
        return false;
    }

    // How many sleeps ran.
    int sleeps() const { return sleeps_.load(); }

  private:
    std::atomic<std::int64_t> wall_;
    std::atomic<std::int64_t> mono_{0};
    std::atomic<int> sleeps_{0};
    const int factor_;
};

}  // namespace VexaroTest
