#include "corelib/TickTimer.h"

#include <atomic>
#include <mutex>

#include "platform/Clock.h"

namespace VexaroCorelib {

namespace {

constexpr std::int64_t defaultTicksPerSecond = 1000;

struct TickState {
    std::atomic<std::int64_t> ticksPerSecond{0};
    // The tick is read under the lock, so the ticks that the wrap check compares
    // come in the order they were read and a late caller cannot count a false wrap.
    std::mutex lock;
    std::uint64_t wraps = 0;
    std::uint32_t lastTick = 0;
};

TickState& state() {
    static TickState s;
    return s;
}

std::uint32_t rawTick() {
    return static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(Vexaro::Platform::currentClock().monotonicMillis()));
}

}  // namespace

TickTimer::TickTimer() {
    std::int64_t unset = 0;
    state().ticksPerSecond.compare_exchange_strong(unset, defaultTicksPerSecond);
}

TickTimer::~TickTimer() = default;

std::uint64_t TickTimer::getTicks() {
    TickState& s = state();
    const std::lock_guard guard(s.lock);
    const std::uint32_t tick = rawTick();
    if (tick < s.lastTick) ++s.wraps;
    s.lastTick = tick;
    return (s.wraps << 32) + tick;
}

std::uint64_t TickTimer::toMilliseconds(std::uint64_t ticks) {
    std::int64_t perSecond = state().ticksPerSecond.load();
    // Before any instance set the rate there is nothing to divide by: take the rate every instance sets.
    if (perSecond == 0) perSecond = defaultTicksPerSecond;
    const auto rate = static_cast<std::uint64_t>(perSecond);
    // Split so that ticks × 1000 cannot overflow before the division.
    return ticks / rate * 1000 + ticks % rate * 1000 / rate;
}

}  // namespace VexaroCorelib
