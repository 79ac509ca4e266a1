#pragma once

#include <cstdint>

namespace Vexaro::Platform {

// The service's pseudo-random numbers: 0 to 32767, the range the scheduling
// arithmetic was written for. One generator for the whole process, shared by
// all threads; tests install a source of their own to script the values.
class RandomSource {
  public:
    static constexpr int MAX = 32767;

    virtual ~RandomSource() = default;
    // A number from 0 to MAX.
    virtual int next() = 0;
};

// The next number of the installed source (the process's generator unless a
// test installed another). Values outside 0..MAX from a source are folded in.
int randomNumber();

// Restarts the process's own generator from seed (the core seeds it with the
// current time at each start-up).
void seedRandom(std::uint32_t seed);

// Installs a source for the whole process (nullptr restores the generator)
// and returns the previous one. The source must outlive every user.
RandomSource* installRandomSource(RandomSource* source);

// RAII installation for the length of a scope (tests).
class ScopedRandomSource {
  public:
    explicit ScopedRandomSource(RandomSource& s) : previous_(installRandomSource(&s)) {}
    ~ScopedRandomSource() { installRandomSource(previous_); }
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

  private:
    RandomSource* previous_;
};

}  // namespace Vexaro::Platform
