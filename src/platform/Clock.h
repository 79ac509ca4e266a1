#pragma once

#include <atomic>
#include <cstdint>

namespace Vexaro::Platform {

// Every "now" and every sleep of the service goes through the installed clock,
// so tests can run a day of scheduling in milliseconds on a simulated one.
class Clock {
public:
    virtual ~Clock() = default;

    // Wall time in milliseconds since 1970-01-01 00:00:00 UTC.
    virtual std::int64_t wallMillis() = 0;
    // Wall time that may lag by a few milliseconds but is cheaper to read, for
    // caches that only look at the hour.
    virtual std::int64_t coarseWallMillis() { return wallMillis(); }
    // Monotonic time in milliseconds from an arbitrary origin; never goes back.
    virtual std::int64_t monotonicMillis() = 0;
    // Sleeps for ms milliseconds, or less when wakeFd (if >= 0) becomes readable.
    // Returns true when the sleep was cut short by wakeFd.
    virtual bool sleepFor(std::int64_t ms, int wakeFd) = 0;

    std::int64_t wallSeconds() {
        const std::int64_t ms = wallMillis();
        return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    }
};

// The process's clock: the system clock unless a test installed another.
Clock& currentClock();

// Installs a clock for the whole process (nullptr restores the system clock)
// and returns the previous one. Tests call it before they start threads; the
// installed clock must outlive every user.
Clock* installClock(Clock* c);

class SystemClock final : public Clock {
public:
    std::int64_t wallMillis() override;
    std::int64_t coarseWallMillis() override;
    std::int64_t monotonicMillis() override;
    bool sleepFor(std::int64_t ms, int wakeFd) override;
};

// Simulated time: it stands still until someone sleeps or the test moves it.
// A sleep of n ms moves both wall and monotonic time forward by n ms and
// returns at once (earlier only if wakeFd is already readable).
class SimulatedClock final : public Clock {
public:
    explicit SimulatedClock(std::int64_t startWallMillis);

    std::int64_t wallMillis() override;
    std::int64_t monotonicMillis() override;
    bool sleepFor(std::int64_t ms, int wakeFd) override;

    // Moves time forward by ms (both clocks).
    void advance(std::int64_t ms);
    // Sets the wall clock (forward or back, as an operator would); monotonic time is untouched.
    void setWall(std::int64_t wallMillis);
    // Total milliseconds slept through this clock, for tests.
    std::int64_t sleptMillis() const { return slept_.load(); }

private:
    std::atomic<std::int64_t> wall_;
    std::atomic<std::int64_t> mono_{0};
    std::atomic<std::int64_t> slept_{0};
};

// RAII installation of a clock for the length of a scope (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) : previous_(installClock(&c)) {}
    ~ScopedClock() { installClock(previous_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

}  // namespace Vexaro::Platform
